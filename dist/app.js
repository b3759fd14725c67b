// The page's controller: the journey form, the journey in the address bar, loading both
// endpoints, the refresh cycle and the recent journeys.
import { attachCombobox } from './combobox.js';
import { loadStations, nameOf, resolve } from './stations.js';
import { getJson, failureText } from './api.js';
import { renderBoard, renderMessages, renderNext, updateCountdown } from './render.js';
import { readRecent, rememberJourney, forgetJourney } from './recent.js';
import { formatUkClock, parseTimestamp } from './time.js';

const REFRESH_MS = 60_000;
const $ = (id) => document.getElementById(id);

const ui = {
  form: $('journey'),
  from: $('from'),
  to: $('to'),
  swap: $('swap'),
  intro: $('intro'),
  loading: $('loading'),
  failure: $('failure'),
  failureText: $('failure-text'),
  retry: $('retry'),
  next: $('next'),
  nextBody: $('next-body'),
  board: $('board'),
  boardTitle: $('board-title'),
  caption: $('board-caption'),
  updated: $('updated'),
  refresh: $('refresh'),
  messages: $('messages'),
  empty: $('board-empty'),
  table: $('departures'),
  rows: $('departures-body'),
  summary: $('summary'),
  recent: $('recent'),
  recentList: $('recent-list'),
};

let journey = null; // { from, to, fromName, toName } of the board on show
let inflight = null; // AbortController of the load in progress
let timer = 0;
let loadedAt = 0;
let lastNext = null;

const combos = {
  from: attachCombobox(ui.from, $('from-list')),
  to: attachCombobox(ui.to, $('to-list')),
};

function setFieldError(input, text) {
  const note = $(`${input.id}-error`);
  note.textContent = text || '';
  note.hidden = !text;
  if (text) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
}

function fillInput(input, code, name) {
  input.value = name && name !== code ? name : code;
  input.dataset.code = code;
  setFieldError(input, '');
}

// The station a field stands for, or null after marking the field with the reason.
function stationOf(input, combo) {
  if (input.dataset.code) return input.dataset.code;
  const text = input.value.trim();
  const label = input.id === 'from' ? 'From' : 'To';
  if (!text) {
    setFieldError(input, `Enter a station for ${label}.`);
    return null;
  }
  const hit = resolve(text);
  if (hit.code) return hit.code;
  if (hit.choices) {
    setFieldError(input, `More than one station matches “${text}”: pick one from the list.`);
    input.focus();
    combo.offer(hit.choices);
    return null;
  }
  setFieldError(input, `No station matches “${text}”. Try its name or its three-letter code.`);
  return null;
}

function journeyFromUrl() {
  const q = new URLSearchParams(location.search);
  const read = (v) => {
    if (!v) return null;
    const hit = resolve(v);
    return hit.code || null;
  };
  const from = read(q.get('from'));
  const to = read(q.get('to'));
  return from && to ? { from, to } : null;
}

const named = (j) => ({ ...j, fromName: nameOf(j.from), toName: nameOf(j.to) });
const sameJourney = (a, b) => a && b && a.from === b.from && a.to === b.to;

function show(section, on) {
  section.hidden = !on;
}

function showIntro() {
  journey = null;
  clearTimeout(timer);
  show(ui.intro, true);
  [ui.failure, ui.next, ui.board, ui.loading].forEach((s) => show(s, false));
  document.title = 'Quorvane · live train times';
}

async function load(j) {
  const changed = !sameJourney(j, journey);
  journey = j;
  clearTimeout(timer);
  if (inflight) inflight.abort();
  const ctl = new AbortController();
  inflight = ctl;

  document.title = `${j.fromName} to ${j.toName} · Quorvane`;
  show(ui.intro, false);
  if (changed || !ui.failure.hidden) {
    [ui.failure, ui.next, ui.board].forEach((s) => show(s, false));
    show(ui.loading, true);
  }
  ui.refresh.disabled = true;
  ui.retry.disabled = true;
  ui.board.setAttribute('aria-busy', 'true');

  const query = `from=${encodeURIComponent(j.from)}&to=${encodeURIComponent(j.to)}`;
  let list;
  let next;
  try {
    [list, next] = await Promise.all([
      getJson(`gettrains?${query}`, ctl.signal),
      getJson(`getnexttraintimes?${query}`, ctl.signal),
    ]);
  } catch {
    return; // superseded by a newer load
  }
  if (inflight !== ctl) return;
  inflight = null;
  loadedAt = Date.now();
  ui.refresh.disabled = false;
  ui.retry.disabled = false;
  ui.board.removeAttribute('aria-busy');
  show(ui.loading, false);

  if (list.ok && !(list.data && typeof list.data === 'object' && 'trainServices' in list.data)) {
    list = { ok: false, kind: 'format' };
  }
  if (next.ok && !(next.data && typeof next.data.sta === 'string')) next = { ok: false, kind: 'format' };

  if (!list.ok) {
    [ui.next, ui.board].forEach((s) => show(s, false));
    ui.failureText.textContent = failureText(list);
    show(ui.failure, true);
    ui.summary.textContent = `Train times are not available. ${failureText(list)}`;
    schedule();
    return;
  }
  show(ui.failure, false);
  const board = list.data;
  // Our list's names first (they match the form); the board's own for codes the list lacks.
  const names = {
    ...j,
    fromName: j.fromName !== j.from ? j.fromName : board.locationName || j.from,
    toName: j.toName !== j.to ? j.toName : board.filterLocationName || j.to,
  };
  journey = names;
  document.title = `${names.fromName} to ${names.toName} · Quorvane`;

  const nextSummary = next.ok ? renderNext(ui.nextBody, next.data, names) : null;
  if (!next.ok) {
    ui.nextBody.replaceChildren();
    const p = document.createElement('p');
    p.className = 'no-service';
    p.textContent = 'The next-train time is not available right now.';
    ui.nextBody.append(p);
  }
  lastNext = next.ok ? next.data : null;
  show(ui.next, true);

  const heading = `${names.fromName} to ${names.toName}`;
  ui.boardTitle.textContent = heading;
  ui.caption.textContent = `Departures from ${names.fromName} calling at ${names.toName}`;
  const when = parseTimestamp(board.generatedAt);
  ui.updated.replaceChildren();
  if (when) {
    const t = document.createElement('time');
    t.dateTime = board.generatedAt;
    t.textContent = formatUkClock(when);
    ui.updated.append('Updated ', t);
  }
  const count = renderBoard(ui.rows, board);
  const messages = renderMessages(ui.messages, board.nrccMessages);
  show(ui.table, count.total > 0);
  ui.empty.textContent = count.total
    ? ''
    : `No trains from ${names.fromName} to ${names.toName} are on the board at the moment.`;
  show(ui.empty, count.total === 0);
  show(ui.board, true);

  const parts = [`${count.total} departure${count.total === 1 ? '' : 's'} from ${heading}.`];
  if (nextSummary) parts.push(`The ${nextSummary}.`);
  if (count.cancelled) parts.push(`${count.cancelled} cancelled.`);
  if (count.late + count.delayed) parts.push(`${count.late + count.delayed} delayed.`);
  if (messages) parts.push(`${messages} disruption notice${messages === 1 ? '' : 's'}.`);
  if (when) parts.push(`Updated ${formatUkClock(when)}.`);
  ui.summary.textContent = parts.join(' ');

  rememberJourney(names);
  renderRecent();
  schedule();
}

// Refreshes only while the tab is visible; a hidden tab catches up when it comes back.
function schedule() {
  clearTimeout(timer);
  if (!journey || document.visibilityState !== 'visible') return;
  const wait = Math.max(0, REFRESH_MS - (Date.now() - loadedAt));
  timer = setTimeout(() => journey && load(journey), wait);
}

function go(j, how) {
  const url = `?from=${encodeURIComponent(j.from)}&to=${encodeURIComponent(j.to)}`;
  if (how === 'push' && location.search !== url) history.pushState(null, '', url);
  if (how === 'replace') history.replaceState(null, '', url);
  fillInput(ui.from, j.from, j.fromName);
  fillInput(ui.to, j.to, j.toName);
  load(j);
}

async function submit(event) {
  event && event.preventDefault();
  await loadStations();
  combos.from.close();
  combos.to.close();
  setFieldError(ui.from, '');
  setFieldError(ui.to, '');
  const from = stationOf(ui.from, combos.from);
  const to = from && stationOf(ui.to, combos.to);
  if (!from) {
    ui.from.focus();
    return;
  }
  if (!to) {
    ui.to.focus();
    return;
  }
  if (from === to) {
    setFieldError(ui.to, 'From and To are the same station. Choose another destination.');
    ui.to.focus();
    return;
  }
  go(named({ from, to }), 'push');
}

function swap() {
  const a = { value: ui.from.value, code: ui.from.dataset.code };
  const b = { value: ui.to.value, code: ui.to.dataset.code };
  for (const [input, v] of [[ui.from, b], [ui.to, a]]) {
    input.value = v.value;
    if (v.code) input.dataset.code = v.code;
    else delete input.dataset.code;
    setFieldError(input, '');
  }
  // With a board on show the swap is a new journey; otherwise it only edits the form.
  if (journey && ui.from.value && ui.to.value) submit();
}

function renderRecent() {
  const list = readRecent().filter((r) => !sameJourney(r, journey));
  ui.recentList.replaceChildren(
    ...list.map((r) => {
      const li = document.createElement('li');
      const open = document.createElement('button');
      open.type = 'button';
      open.className = 'recent-go';
      const label = `${r.fromName || r.from} to ${r.toName || r.to}`;
      open.setAttribute('aria-label', label);
      open.append(r.fromName || r.from);
      const arrow = document.createElement('span');
      arrow.className = 'arrow';
      arrow.textContent = '→';
      open.append(arrow, r.toName || r.to);
      open.addEventListener('click', () => go(named(r), 'push'));
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'recent-remove';
      remove.setAttribute('aria-label', `Remove ${label} from recent journeys`);
      remove.textContent = '×';
      remove.addEventListener('click', () => {
        // Keep the keyboard user in the list: focus moves to the chip that takes this one's place.
        const at = [...ui.recentList.children].indexOf(li);
        forgetJourney(r.from, r.to);
        renderRecent();
        const left = ui.recentList.querySelectorAll('.recent-remove');
        (left[Math.min(at, left.length - 1)] || ui.from).focus();
      });
      li.append(open, remove);
      return li;
    }),
  );
  show(ui.recent, list.length > 0);
}

async function fromAddress(how) {
  const raw = new URLSearchParams(location.search);
  if (!raw.get('from') && !raw.get('to')) {
    showIntro();
    return;
  }
  await loadStations();
  const j = journeyFromUrl();
  if (!j) {
    showIntro();
    if (raw.get('from')) ui.from.value = raw.get('from');
    if (raw.get('to')) ui.to.value = raw.get('to');
    return;
  }
  go(named(j), how);
}

ui.form.addEventListener('submit', submit);
ui.swap.addEventListener('click', swap);
ui.refresh.addEventListener('click', () => journey && load(journey));
ui.retry.addEventListener('click', () => journey && load(journey));
for (const input of [ui.from, ui.to]) {
  input.addEventListener('input', () => setFieldError(input, ''));
}
window.addEventListener('popstate', () => fromAddress(null));
document.addEventListener('visibilitychange', schedule);
setInterval(() => lastNext && updateCountdown($('countdown'), lastNext), 15_000);

renderRecent();
// A link written with names or in lower case is rewritten to its codes.
fromAddress('replace');
