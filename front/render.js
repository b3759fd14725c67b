// Turns the two answers into DOM nodes. Upstream text is only ever placed with textContent or
// as attributes we build ourselves; the disruption messages, which arrive as HTML, are read by
// an inert parser and rebuilt as plain text with http(s) links.
import { clockMinutes, formatMade, formatUkClock, minutesUntil, wrapMinutes } from './time.js';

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

// The platform of the next train, from the board's own row for it (the next-train answer has
// none): the first service booked at the same time. null when the board does not say.
function platformOf(board, sta) {
  const services = Array.isArray(board?.trainServices) ? board.trainServices : [];
  const row = services.find((s) => String(s.std ?? s.sta ?? '').trim() === sta);
  return row?.platform ? String(row.platform) : null;
}

// The next-train card: the booked time large, the expected state beside it (for a late train
// the expected time), the platform, and a countdown. Returns the card's sentence for the live
// region and a tick that brings the countdown up to date; given the clock of an out-of-date
// board, the tick says that in the countdown's place. next is null when the next-train answer
// failed.
export function renderNext(body, next, journey, board) {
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
  const platform = platformOf(board, next.sta);
  const time = el('p', 'next-time');
  if (st.state === 'late') time.append(hidden('Booked '));
  time.append(el('span', 'big', next.sta), statusBadge(st.state, st.state === 'late' ? `Expected ${st.label}` : st.label));
  if (st.state === 'late') time.append(el('span', 'late-by', `${st.late} min late`));
  const plat = el('p', platform ? 'platform' : 'platform platform-unknown', platform ? `Platform ${platform}` : 'Platform not known yet');
  const countdown = el('p', 'countdown');
  body.replaceChildren(time, plat, countdown, el('p', 'next-route', route));
  const tick = (outdatedFrom) => updateCountdown(countdown, next, st, outdatedFrom);
  tick();
  const expected = st.state === 'late' ? `expected ${st.label}, ${st.late} min late` : st.label;
  return { summary: `next train ${next.sta}, ${expected}, ${platform ? `platform ${platform}` : 'platform not known yet'}`, tick };
}

function updateCountdown(node, next, st, outdatedFrom) {
  if (outdatedFrom) {
    node.replaceChildren(el('span', 'mark mark-stale', `Out of date (from ${outdatedFrom})`));
    return;
  }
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

// The line beside the board's title: when the board was made and how old it is (its date once
// it is older than 12 hours); "Offline: board from 14:37" when it is the saved copy shown with
// no network; "Could not update at 14:38; showing the board from 14:37" when the last attempt
// failed; "Out of date" when it was already old at the last refresh attempt.
export function renderUpdated(node, { boardAt, offline, failedAt, stale, now = Date.now() }) {
  const made = formatMade(boardAt, now);
  const clock = el('time', null, made.at);
  clock.dateTime = new Date(boardAt).toISOString();
  const age = made.age ? `, ${made.age}` : '';
  if (offline) {
    const lead = el('span', 'mark mark-offline', 'Offline: board from ');
    lead.append(clock);
    node.replaceChildren(lead, age);
  } else if (failedAt) {
    const lead = el('span', 'mark mark-failed', `Could not update at ${formatUkClock(failedAt)}; `);
    node.replaceChildren(lead, 'showing the board from ', clock);
  } else {
    node.replaceChildren('Updated ', clock, age, ...(stale ? [' ', el('span', 'mark mark-stale', 'Out of date')] : []));
  }
}
