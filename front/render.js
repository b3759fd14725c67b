// Turns the two answers into DOM nodes. Upstream text is only ever placed with textContent or
// as attributes we build ourselves; the disruption messages, which arrive as HTML, are read by
// an inert parser and rebuilt as plain text with http(s) links.
import { clockMinutes, formatMade, formatUkClock, minutesUntil, parseTimestamp, wrapMinutes } from './time.js';

const el = (tag, className, text) => {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
};

const hidden = (text) => el('span', 'visually-hidden', text);

// What a service's expected time means: its state, the words shown and a short reason.
export function serviceState(service) {
  const etd = String(service.etd ?? service.eta ?? '').trim();
  const std = bookedTime(service);
  if (service.isCancelled || /^cancelled$/i.test(etd)) {
    return { state: 'cancelled', label: 'Cancelled', reason: service.cancelReason };
  }
  if (/^on time$/i.test(etd)) return { state: 'ontime', label: 'On time', reason: service.delayReason };
  if (/^delayed$/i.test(etd)) return { state: 'delayed', label: 'Delayed', reason: service.delayReason };
  const at = clockMinutes(etd);
  if (at !== null) {
    const sched = clockMinutes(std);
    const late = sched === null ? 0 : wrapMinutes(at - sched);
    if (late > 0) return { state: 'late', label: etd, late, reason: service.delayReason };
    return { state: 'ontime', label: etd, reason: service.delayReason };
  }
  return { state: 'other', label: etd || 'No report', reason: service.delayReason };
}

const bookedTime = (service) => String(service?.std ?? service?.sta ?? '').trim();
const kinds = [['trainServices', 'train'], ['busServices', 'bus'], ['ferryServices', 'ferry']];
export const kindWord = { train: 'Train', bus: 'Bus', ferry: 'Ferry' };

// Every service of a board, trains, replacement buses and ferries alike, each with its kind, in
// the order they leave: by booked time from the board's own clock, so that a 00:05 comes after a
// 23:55 and a train just gone (still listed, late) comes first.
export function servicesOf(board) {
  const all = [];
  for (const [key, kind] of kinds) {
    for (const service of Array.isArray(board?.[key]) ? board[key] : []) if (service && typeof service === 'object') all.push({ ...service, kind });
  }
  const made = parseTimestamp(board?.generatedAt);
  const from = made ? clockMinutes(formatUkClock(made)) : clockMinutes(bookedTime(all[0]));
  const order = (service) => {
    const at = clockMinutes(bookedTime(service));
    return at === null || from === null ? Infinity : wrapMinutes(at - from);
  };
  return all
    .map((service, at) => [order(service), at, service])
    .sort((one, other) => one[0] - other[0] || one[1] - other[1])
    .map(([, , service]) => service);
}

const runs = (service) => serviceState(service).state !== 'cancelled';

// The service the card is about: the next-train answer's train as the board lists it, or the
// board's first service when that answer has none; past a cancelled one, the next that runs.
// { unavailable } when the next-train answer failed; { none } when nothing is on the board;
// otherwise { service, skipped (the cancelled ones passed over), then (the two after it that
// run), allCancelled }. A train the board does not list is shown from the answer alone.
export function chooseNext(next, board) {
  if (!next) return { unavailable: true };
  const services = servicesOf(board);
  const asked = clockMinutes(next.sta) === null ? null : String(next.sta).trim();
  let at = asked ? services.findIndex((service) => bookedTime(service) === asked) : 0;
  if (asked && at < 0) return { service: { std: asked, etd: next.eta, kind: 'train' }, skipped: [], then: [], allCancelled: false };
  if (!services.length) return { none: true };
  const skipped = [];
  while (at < services.length && !runs(services[at])) skipped.push(services[at++]);
  if (at === services.length) return { skipped, then: [], allCancelled: true };
  return { service: services[at], skipped, then: services.slice(at + 1).filter(runs).slice(0, 2), allCancelled: false };
}

// "This train has been cancelled because of a fault on this train" → "a fault on this train".
const shortReason = (reason) =>
  String(reason ?? '').trim().replace(/^this (train|bus|service|ferry) has been cancelled (because of|due to|by) /i, '') || '';

function destinationCell(service) {
  const td = el('td', 'c-dest');
  const places = Array.isArray(service.destination) ? service.destination : [];
  const names = places.map((place) => place.locationName).filter(Boolean);
  td.append(el('span', 'dest', names.join(' and ') || 'Unknown'));
  const via = places.map((place) => place.via).filter(Boolean).join(', ');
  if (via) td.append(' ', el('span', 'via', via));
  if (service.length > 0 || service.operator) {
    // The operator has its own column on wide screens; on narrow ones it is shown here.
    const line = el('span', 'meta');
    if (service.length > 0) line.append(el('span', null, `${service.length} coaches`));
    if (service.operator) line.append(el('span', 'meta-op', service.operator));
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

// The board's rows, one a service in the order they leave; a bus or a ferry says so in the
// platform's place. Returns the counts the page's sentences need.
export function renderBoard(rows, services) {
  const out = [];
  const counts = { total: services.length, train: 0, bus: 0, ferry: 0, cancelled: 0, late: 0, delayed: 0 };
  for (const service of services) {
    const st = serviceState(service);
    counts[service.kind] += 1;
    if (st.state in counts) counts[st.state] += 1;
    const tr = el('tr', `service state-${st.state}`);
    tr.dataset.state = st.state;
    tr.dataset.kind = service.kind;
    tr.append(el('td', 'c-time', bookedTime(service)));
    tr.append(destinationCell(service));
    const plat = el('td', 'c-plat');
    if (service.kind !== 'train') {
      plat.append(el('span', 'kind', kindWord[service.kind]));
    } else if (service.platform) {
      plat.textContent = service.platform;
    } else {
      const dash = el('span', 'none', '–');
      dash.setAttribute('aria-hidden', 'true');
      plat.append(dash, hidden(st.state === 'cancelled' ? 'none' : 'not yet known'));
    }
    tr.append(plat, expectedCell(st), el('td', 'c-op', service.operator ?? ''));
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
  return counts;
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
  const paragraph = el('p', 'message');
  const walk = (node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) {
        paragraph.append(child.data);
      } else if (child.nodeType === Node.ELEMENT_NODE) {
        const tag = child.localName;
        if (tag === 'script' || tag === 'style' || tag === 'template') continue;
        const url = tag === 'a' ? safeUrl(child.getAttribute('href')) : null;
        if (url) {
          const link = el('a', null, child.textContent.trim() || url);
          link.href = url;
          link.rel = 'noopener noreferrer external';
          paragraph.append(link);
        } else {
          walk(child);
        }
        if (blockTags.has(tag)) paragraph.append(' ');
      }
    }
  };
  walk(doc.body);
  paragraph.normalize();
  return paragraph.textContent.trim() ? paragraph : null;
}

// The notices the passenger has opened, by their text, kept open across refreshes.
const opened = new Set();

// The disruption notices, each folded to its first two lines when it is longer, with a More
// button (its state in aria-expanded) that opens it. Returns how many there are.
export function renderMessages(box, list) {
  const items = (Array.isArray(list) ? list : [])
    .map((message) => safeMessage(typeof message === 'string' ? message : message && message.value))
    .filter(Boolean);
  box.replaceChildren(...items);
  box.hidden = items.length === 0;
  items.forEach((notice, at) => {
    const text = notice.textContent;
    notice.id = `notice-${at}`;
    notice.classList.add('clamped');
    // Measured before the frame is drawn: a notice that fits keeps no button.
    if (notice.scrollHeight <= notice.clientHeight + 1) return notice.classList.remove('clamped');
    const more = el('button', 'more ghost', 'More');
    more.type = 'button';
    more.setAttribute('aria-controls', notice.id);
    const show = (open) => {
      notice.classList.toggle('clamped', !open);
      more.setAttribute('aria-expanded', String(open));
      more.textContent = open ? 'Less' : 'More';
      if (open) opened.add(text);
      else opened.delete(text);
    };
    more.addEventListener('click', () => show(more.getAttribute('aria-expanded') !== 'true'));
    show(opened.has(text));
    notice.after(more);
  });
  return items.length;
}

// The next-departure card: the booked time large, the expected state beside it (for a late
// train the expected time), the platform (a bus or ferry says so instead), a countdown, and the
// two departures after it. A cancelled first service is named above the one that runs; with
// everything cancelled the card says so and points to the notices. Returns the card's sentence
// for the live region and a tick that brings the countdown up to date; given the clock of an
// out-of-date board, the tick says that in the countdown's place. next is null when the
// next-train answer failed.
export function renderNext(body, title, next, journey, board) {
  const route = `${journey.fromName} to ${journey.toName}`;
  const pick = chooseNext(next, board);
  const quiet = { tick() {} };
  const kind = pick.service?.kind ?? 'train';
  title.textContent = kind === 'train' ? 'Next train' : 'Next departure';
  if (pick.unavailable) {
    body.replaceChildren(el('p', 'no-service', 'The next-train time is not available right now.'));
    return { summary: 'The next-train time is not available.', ...quiet };
  }
  if (pick.none) {
    body.replaceChildren(el('p', 'no-service', `No Service: there is no train from ${route} on the board right now.`));
    // The board's own sentence says it: no departures.
    return { summary: null, ...quiet };
  }
  const passed = pick.skipped.slice(0, 2).map((service) => {
    const why = shortReason(service.cancelReason);
    return el('p', 'passed', `${bookedTime(service)} ${service.kind === 'train' ? '' : `${service.kind} `}cancelled${why ? `: ${why}` : ''}`);
  });
  if (pick.skipped.length > 2) passed.push(el('p', 'passed', `and ${pick.skipped.length - 2} more cancelled`));
  const spoken = pick.skipped.map((service) => `The ${bookedTime(service)} is cancelled.`).join(' ');
  if (pick.allCancelled) {
    const first = pick.skipped[0];
    const why = shortReason(first.cancelReason);
    const notices = el('p', 'all-cancelled-see');
    if (Array.isArray(board?.nrccMessages) && board.nrccMessages.length) {
      const link = el('a', null, 'See the disruption notices on the board');
      link.href = '#messages';
      notices.append(link, ' and check before you travel.');
    } else {
      notices.append('Check with the operator before you travel.');
    }
    body.replaceChildren(
      el('p', 'all-cancelled', 'Every departure on the board is cancelled.'),
      ...(why ? [el('p', 'passed', `Reason given: ${why}`)] : []),
      notices,
    );
    return { summary: `Every departure from ${route} on the board is cancelled.${why ? ` Reason: ${why}.` : ''}`, ...quiet };
  }
  const service = pick.service;
  const st = serviceState(service);
  const booked = bookedTime(service);
  const platform = service.kind === 'train' && service.platform ? String(service.platform) : null;
  const time = el('p', 'next-time');
  if (st.state === 'late') time.append(hidden('Booked '));
  time.append(el('span', 'big', booked), statusBadge(st.state, st.state === 'late' ? `Expected ${st.label}` : st.label));
  if (st.state === 'late') time.append(el('span', 'late-by', `${st.late} min late`));
  const where = service.kind !== 'train' ? [kindWord[service.kind], service.operator].filter(Boolean).join(' · ') : platform ? `Platform ${platform}` : 'Platform not known yet';
  const plat = el('p', platform || service.kind !== 'train' ? 'platform' : 'platform platform-unknown', where);
  const countdown = el('p', 'countdown');
  const later = pick.then.map((after) => `${bookedTime(after)}${after.kind === 'train' ? '' : ` ${after.kind}`}`);
  const then = el('p', 'then', later.length ? `Then ${later.join(', ')}` : '');
  body.replaceChildren(...passed, time, plat, countdown, then, el('p', 'next-route', route));
  const tick = (outdatedFrom) => updateCountdown(countdown, booked, st, outdatedFrom);
  tick();
  const expected = st.state === 'late' ? `expected ${st.label}, ${st.late} min late` : st.label;
  const lead = service.kind === 'train' ? `The next train is the ${booked}` : `Next departure: ${service.kind} at ${booked}`;
  const placed = service.kind === 'train' ? `, ${platform ? `platform ${platform}` : 'platform not known yet'}` : '';
  return { summary: [spoken, `${lead}, ${expected}${placed}.`].filter(Boolean).join(' '), tick };
}

function updateCountdown(node, booked, st, outdatedFrom) {
  if (outdatedFrom) {
    node.replaceChildren(el('span', 'mark mark-stale', `Out of date (from ${outdatedFrom})`));
    return;
  }
  let text = '';
  if (st.state !== 'cancelled' && st.state !== 'delayed') {
    const mins = minutesUntil(st.state === 'late' ? st.label : booked);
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
// no network; "Could not update at 14:38; board from 14:37" when the last attempt failed; "Out
// of date" when it was already old at the last refresh attempt. Every one of them fits in two
// lines beside the Refresh button, from 320 px wide, so the board never moves when it changes.
export function renderUpdated(node, { boardAt, offline, failedAt, stale, now = Date.now() }) {
  const made = formatMade(boardAt, now);
  const clock = el('time', null, made.at);
  clock.dateTime = new Date(boardAt).toISOString();
  const age = made.age ? `, ${made.age}` : '';
  // A new element each time: the line's box stays where it is, only its content changes.
  const line = el('span');
  node.replaceChildren(line);
  if (offline) {
    const lead = el('span', 'mark mark-offline', 'Offline: board from ');
    lead.append(clock);
    line.append(lead, age);
  } else if (failedAt) {
    const lead = el('span', 'mark mark-failed', `Could not update at ${formatUkClock(failedAt)}; `);
    line.append(lead, 'board from ', clock);
  } else {
    line.append('Updated ', clock, age, ...(stale ? [' ', el('span', 'mark mark-stale', 'Out of date')] : []));
  }
}

function button(className, label, ...content) {
  const node = el('button', className);
  node.type = 'button';
  if (label) node.setAttribute('aria-label', label);
  node.append(...content);
  return node;
}

const span = (className, text, hide) => {
  const node = el('span', className, text);
  if (hide) node.setAttribute('aria-hidden', 'true');
  return node;
};

// The journeys kept here, as chips: the journey's name (pinned ones after a small copy of the
// Pin button's icon) opens it, × unpins or removes it. actions.open(entry) and
// actions.remove(entry, its place in the list) do the work.
export function renderJourneys(list, entries, pinIcon, actions) {
  list.replaceChildren(
    ...entries.map((entry, at) => {
      const item = el('li');
      const [fromName, toName] = [entry.fromName || entry.from, entry.toName || entry.to];
      const label = `${fromName} to ${toName}`;
      const mark = () => {
        const icon = pinIcon.cloneNode(true);
        icon.setAttribute('class', 'pin-mark');
        icon.setAttribute('width', '14');
        icon.setAttribute('height', '14');
        return icon;
      };
      // The name is the visible text, the arrow read as "to".
      const pinned = entry.pinned ? [mark(), span('visually-hidden', 'Pinned: ')] : [];
      const open = button('recent-go', null, ...pinned, fromName, span('arrow', '→', true), span('visually-hidden', ' to '), toName);
      open.addEventListener('click', () => actions.open(entry));
      const remove = button('recent-remove', entry.pinned ? `Unpin ${label}` : `Remove ${label} from recent journeys`, '×');
      remove.addEventListener('click', () => actions.remove(entry, at));
      item.classList.toggle('pinned', Boolean(entry.pinned));
      item.append(open, remove);
      return item;
    }),
  );
}

// One alert banner at the top of box, with its dismiss button; at most `keep` are kept.
export function addAlert(box, text, keep) {
  const item = el('div', 'alert-item');
  const dismiss = button('alert-dismiss', 'Dismiss alert', '×');
  dismiss.addEventListener('click', () => {
    item.remove();
    box.hidden = !box.children.length;
  });
  item.append(el('p', null, text), dismiss);
  box.prepend(item);
  while (box.children.length > keep) box.lastElementChild.remove();
  box.hidden = false;
}
