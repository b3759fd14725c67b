// Turns the two answers into DOM nodes. Upstream text is only ever placed with textContent or
// as attributes we build ourselves; the disruption messages, which arrive as HTML, are read by
// an inert parser and rebuilt as plain text with http(s) links.
import { clockMinutes, formatAge, formatUkClock, minutesUntil, wrapMinutes } from './time.js';

const el = (tag, className, text) => {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
};

const hidden = (text) => el('span', 'visually-hidden', text);

// What a service's expected time means: its state, the words shown and a short reason.
export function serviceState(s) {
  const etd = String(s.etd ?? s.eta ?? '').trim();
  const std = String(s.std ?? s.sta ?? '').trim();
  if (s.isCancelled || /^cancelled$/i.test(etd)) {
    return { state: 'cancelled', label: 'Cancelled', reason: s.cancelReason };
  }
  if (/^on time$/i.test(etd)) return { state: 'ontime', label: 'On time', reason: s.delayReason };
  if (/^delayed$/i.test(etd)) return { state: 'delayed', label: 'Delayed', reason: s.delayReason };
  const at = clockMinutes(etd);
  if (at !== null) {
    const sched = clockMinutes(std);
    const late = sched === null ? 0 : wrapMinutes(at - sched);
    if (late > 0) return { state: 'late', label: etd, late, reason: s.delayReason };
    return { state: 'ontime', label: etd, reason: s.delayReason };
  }
  return { state: 'other', label: etd || 'No report', reason: s.delayReason };
}

function destinationCell(s) {
  const td = el('td', 'c-dest');
  const places = Array.isArray(s.destination) ? s.destination : [];
  const names = places.map((p) => p.locationName).filter(Boolean);
  td.append(el('span', 'dest', names.join(' and ') || 'Unknown'));
  const via = places.map((p) => p.via).filter(Boolean).join(', ');
  if (via) td.append(' ', el('span', 'via', via));
  if (s.length > 0 || s.operator) {
    // The operator has its own column on wide screens; on narrow ones it is shown here.
    const line = el('span', 'meta');
    if (s.length > 0) line.append(el('span', null, `${s.length} coaches`));
    if (s.operator) line.append(el('span', 'meta-op', s.operator));
    td.append(line);
  }
  return td;
}

// The state is carried by the words; the mark beside them only repeats it in shape and colour.
function statusBadge(state, label) {
  const badge = el('span', `status status-${state}`);
  const mark = el('span', 'status-mark');
  mark.setAttribute('aria-hidden', 'true');
  badge.append(mark, el('span', null, label));
  return badge;
}

function expectedCell(st) {
  const td = el('td', 'c-exp');
  td.append(statusBadge(st.state, st.label));
  if (st.state === 'late') td.append(el('span', 'late-by', `${st.late} min late`));
  return td;
}

export function renderBoard(rows, board) {
  const services = Array.isArray(board.trainServices) ? board.trainServices : [];
  const out = [];
  const counts = { cancelled: 0, late: 0, delayed: 0 };
  for (const s of services) {
    const st = serviceState(s);
    if (st.state in counts) counts[st.state] += 1;
    const tr = el('tr', `service state-${st.state}`);
    tr.dataset.state = st.state;
    tr.append(el('td', 'c-time', String(s.std ?? s.sta ?? '')));
    tr.append(destinationCell(s));
    const plat = el('td', 'c-plat');
    if (s.platform) {
      plat.textContent = s.platform;
    } else {
      const dash = el('span', 'none', '–');
      dash.setAttribute('aria-hidden', 'true');
      plat.append(dash, hidden('not yet known'));
    }
    tr.append(plat, expectedCell(st), el('td', 'c-op', s.operator ?? ''));
    out.push(tr);
    if (st.reason && st.state !== 'ontime') {
      const why = el('tr', `reason state-${st.state}`);
      const td = el('td', null);
      td.colSpan = 5;
      td.append(el('span', 'reason-kind', st.state === 'cancelled' ? 'Cancelled: ' : 'Delay: '), String(st.reason));
      why.append(td);
      out.push(why);
    }
  }
  rows.replaceChildren(...out);
  return { total: services.length, ...counts };
}

function safeUrl(href) {
  try {
    const url = new URL(String(href ?? '').trim());
    return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : null;
  } catch {
    return null;
  }
}

const blockTags = new Set(['p', 'div', 'li', 'ul', 'ol', 'br', 'tr', 'h1', 'h2', 'h3', 'h4']);

// One disruption message (HTML from the upstream) as a paragraph of text and safe links.
export function safeMessage(html) {
  const doc = new DOMParser().parseFromString(String(html ?? ''), 'text/html');
  const p = el('p', 'message');
  const walk = (node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) {
        p.append(child.data);
      } else if (child.nodeType === Node.ELEMENT_NODE) {
        const tag = child.localName;
        if (tag === 'script' || tag === 'style' || tag === 'template') continue;
        const url = tag === 'a' ? safeUrl(child.getAttribute('href')) : null;
        if (url) {
          const a = el('a', null, child.textContent.trim() || url);
          a.href = url;
          a.rel = 'noopener noreferrer external';
          p.append(a);
        } else {
          walk(child);
        }
        if (blockTags.has(tag)) p.append(' ');
      }
    }
  };
  walk(doc.body);
  p.normalize();
  return p.textContent.trim() ? p : null;
}

export function renderMessages(box, list) {
  const items = (Array.isArray(list) ? list : [])
    .map((m) => safeMessage(typeof m === 'string' ? m : m && m.value))
    .filter(Boolean);
  box.replaceChildren(...items);
  box.hidden = items.length === 0;
  return items.length;
}

// The next-train card: the scheduled time large, the expected state beside it, a countdown.
// Returns the card's sentence for the live region and a tick that brings the countdown up to
// date; next is null when the next-train answer failed.
export function renderNext(body, next, journey) {
  const route = `${journey.fromName} to ${journey.toName}`;
  if (!next) {
    body.replaceChildren(el('p', 'no-service', 'The next-train time is not available right now.'));
    return { summary: null, tick() {} };
  }
  if (next.sta === 'No Service' || !next.sta) {
    body.replaceChildren(el('p', 'no-service', `No Service: there is no train from ${route} on the board right now.`));
    return { summary: 'no service', tick() {} };
  }
  const st = serviceState({ std: next.sta, etd: next.eta });
  const time = el('p', 'next-time');
  time.append(el('span', 'big', next.sta));
  time.append(statusBadge(st.state, st.state === 'late' ? `Expected ${st.label}` : st.label));
  const countdown = el('p', 'countdown');
  body.replaceChildren(time, countdown, el('p', 'next-route', route));
  const tick = () => updateCountdown(countdown, next, st);
  tick();
  return { summary: `next train ${next.sta}, ${st.state === 'late' ? 'expected ' + st.label : st.label}`, tick };
}

function updateCountdown(node, next, st) {
  let text = '';
  if (st.state !== 'cancelled' && st.state !== 'delayed') {
    const mins = minutesUntil(st.state === 'late' ? st.label : next.sta);
    if (mins !== null && mins >= -1 && mins <= 180) {
      if (mins <= 0) text = 'Due now';
      else if (mins < 60) text = `Leaves in ${mins} min`;
      else text = `Leaves in ${Math.floor(mins / 60)} h ${mins % 60} min`;
    }
  }
  node.textContent = text;
}

// The line beside the board's title: when the board was made and how old it is, "Offline:
// board from 14:37" when it is the saved copy shown without network, and "Out of date" when
// it was already old at the last refresh attempt.
export function renderUpdated(node, { boardAt, offline, stale, now = Date.now() }) {
  const clock = el('time', null, formatUkClock(boardAt));
  clock.dateTime = new Date(boardAt).toISOString();
  const lead = el('span', offline ? 'mark mark-offline' : null, offline ? 'Offline: board from ' : 'Updated ');
  lead.append(clock);
  const parts = [lead, `, ${formatAge(boardAt, now)}`];
  if (stale) parts.push(' ', el('span', 'mark mark-stale', 'Out of date'));
  node.replaceChildren(...parts);
}
