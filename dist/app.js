// The page's controller: the journey form, the journey in the address bar, and the load cycle
// in three steps: fetching both answers (with the saved board when there is no network),
// turning them into the page's state, and rendering that state. Also the refresh cycle, the
// recent journeys and the offline shell's registration.
import { attachCombobox } from './combobox.js';
import { isKnownCode, loadStations, nameOf, resolve } from './stations.js';
import { getJson, failureText } from './api.js';
import { renderBoard, renderMessages, renderNext, renderUpdated } from './render.js';
import { readRecent, rememberJourney, forgetJourney } from './recent.js';
import { keepBoardsOf, saveBoard, savedBoard } from './boards.js';
import { formatUkClock, isStale, parseTimestamp } from './time.js';

const REFRESH_MS = 60_000;
const SLOW_MS = 5_000; // then the page says it is still waiting
const GIVE_UP_MS = 20_000; // then it stops waiting and offers Try again
const TICK_MS = 15_000; // countdown and age
const HOME_TITLE = 'Quorvane · live train times';
const $ = (id) => document.getElementById(id);
const root = document.documentElement;

const ui = {
  form: $('journey'),
  from: $('from'),
  to: $('to'),
  swap: $('swap'),
  folded: $('folded-route'),
  change: $('change'),
  failureText: $('failure-text'),
  failureDetails: $('failure-details'),
  retry: $('retry'),
  waiting: $('waiting-text'),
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

// Everything the page shows follows from this record; only render() writes it to the DOM.
const state = {
  phase: 'intro', // intro | loading | failed | shown
  journey: null, // { from, to, fromName, toName, query, title } of the board on show
  slow: false, // the current load has waited longer than SLOW_MS
  attemptAt: 0, // when the last load started
  loadedAt: 0, // when the last load ended, whatever its outcome
  failure: null, // { text, details } while phase is failed
  shown: null, // { board, next, boardAt, offline } while phase is shown
};

let inflight = null; // AbortController of the load in progress
let refreshTimer = 0;
let tickNext = () => {};

const combos = {
  from: attachCombobox(ui.from, $('from-list')),
  to: attachCombobox(ui.to, $('to-list')),
};

// A journey with everything derived from its two codes, computed once here.
function journeyOf(from, to, fromName = nameOf(from), toName = nameOf(to)) {
  const query = `from=${encodeURIComponent(from)}&to=${encodeURIComponent(to)}`;
  return { from, to, fromName, toName, query, title: `${fromName} to ${toName} · Quorvane` };
}

const sameJourney = (a, b) => a && b && a.from === b.from && a.to === b.to;
const unknownCodes = (j) => [j.from, j.to].filter((c) => !isKnownCode(c));

// --- Fetch step: both answers, checked for their shape; the saved board without network.

const validList = (r) => (r.ok && !(r.data && typeof r.data === 'object' && 'trainServices' in r.data) ? { ok: false, kind: 'format' } : r);
const validNext = (r) => (r.ok && !(r.data && typeof r.data.sta === 'string') ? { ok: false, kind: 'format' } : r);

async function fetchJourney(j, signal) {
  const [list, next] = await Promise.all([
    getJson(`gettrains?${j.query}`, signal).then(validList),
    getJson(`getnexttraintimes?${j.query}`, signal).then(validNext),
  ]);
  if (list.ok) {
    saveBoard(j, list.data, next.ok ? next.data : null);
    return { list, next };
  }
  if (list.kind !== 'network') return { list, next };
  const saved = await savedBoard(j);
  if (!saved) return { list, next };
  return { list: { ok: true, data: saved.list }, next: saved.next ? { ok: true, data: saved.next } : { ok: false }, offline: saved.savedAt };
}

// --- State step: what the answers mean for the page.

function applyAnswers(j, { list, next, offline }) {
  state.loadedAt = Date.now();
  state.slow = false;
  if (!list.ok) {
    state.phase = 'failed';
    state.failure = failureText(list, list.kind === 'timeout' ? [] : unknownCodes(j));
    state.shown = null;
    return;
  }
  const board = list.data;
  // Our list's names first (they match the form); the board's own for codes the list lacks.
  state.journey = journeyOf(
    j.from,
    j.to,
    j.fromName !== j.from ? j.fromName : board.locationName || j.from,
    j.toName !== j.to ? j.toName : board.filterLocationName || j.to,
  );
  const made = parseTimestamp(board.generatedAt);
  state.phase = 'shown';
  state.failure = null;
  state.shown = {
    board,
    next: next.ok ? next.data : null,
    boardAt: made ? made.getTime() : offline || state.loadedAt,
    offline: Boolean(offline),
  };
  rememberJourney(state.journey);
}

// --- Render step.

function render() {
  const j = state.journey;
  root.dataset.phase = state.phase;
  document.title = j ? j.title : HOME_TITLE;
  ui.folded.textContent = j ? `${j.fromName} → ${j.toName}` : '';
  if (j) ui.boardTitle.textContent = `${j.fromName} to ${j.toName}`;
  const busy = Boolean(inflight);
  ui.refresh.disabled = busy;
  ui.retry.disabled = busy;
  if (busy) ui.board.setAttribute('aria-busy', 'true');
  else ui.board.removeAttribute('aria-busy');
  ui.waiting.textContent = state.slow ? 'Still waiting for the departure service...' : 'Loading train times…';

  if (state.phase === 'failed') {
    ui.failureText.textContent = state.failure.text;
    ui.failureDetails.textContent = state.failure.details;
    ui.failureDetails.hidden = !state.failure.details;
    ui.summary.textContent = `Train times are not available. ${state.failure.text}`;
  }
  if (state.phase === 'shown' && !busy) renderShown(j, state.shown);
  if (state.phase === 'shown') renderAge();
  renderRecent();
}

function renderShown(j, { board, next }) {
  const nextCard = renderNext(ui.nextBody, next, j);
  tickNext = nextCard.tick;
  const heading = `${j.fromName} to ${j.toName}`;
  ui.caption.textContent = `Departures from ${j.fromName} calling at ${j.toName}`;
  const count = renderBoard(ui.rows, board);
  const messages = renderMessages(ui.messages, board.nrccMessages);
  ui.table.hidden = count.total === 0;
  ui.empty.textContent = count.total ? '' : `No trains from ${heading} are on the board at the moment.`;
  ui.empty.hidden = count.total > 0;

  const parts = [`${count.total} departure${count.total === 1 ? '' : 's'} from ${heading}.`];
  if (nextCard.summary) parts.push(`The ${nextCard.summary}.`);
  if (count.cancelled) parts.push(`${count.cancelled} cancelled.`);
  if (count.late + count.delayed) parts.push(`${count.late + count.delayed} delayed.`);
  if (messages) parts.push(`${messages} disruption notice${messages === 1 ? '' : 's'}.`);
  const made = formatUkClock(state.shown.boardAt);
  parts.push(state.shown.offline ? `Offline: board from ${made}.` : `Updated ${made}.`);
  ui.summary.textContent = parts.join(' ');
}

// The age line, kept current between refreshes; a slow refresh says so in its place.
function renderAge() {
  if (state.slow) {
    ui.updated.textContent = 'Still waiting for the departure service...';
    return;
  }
  const { boardAt, offline } = state.shown;
  renderUpdated(ui.updated, { boardAt, offline, stale: isStale(boardAt, state.attemptAt) });
}

function renderRecent() {
  const list = readRecent().filter((r) => !sameJourney(r, state.journey));
  ui.recentList.replaceChildren(...list.map(recentItem));
  ui.recent.hidden = list.length === 0;
}

function recentItem(r) {
  const li = document.createElement('li');
  const open = document.createElement('button');
  open.type = 'button';
  open.className = 'recent-go';
  const label = `${r.fromName || r.from} to ${r.toName || r.to}`;
  open.setAttribute('aria-label', label);
  const arrow = document.createElement('span');
  arrow.className = 'arrow';
  arrow.textContent = '→';
  open.append(r.fromName || r.from, arrow, r.toName || r.to);
  open.addEventListener('click', () => go(journeyOf(r.from, r.to), 'push'));
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'recent-remove';
  remove.setAttribute('aria-label', `Remove ${label} from recent journeys`);
  remove.textContent = '×';
  remove.addEventListener('click', () => {
    // Keep the keyboard user in the list: focus moves to the chip that takes this one's place.
    const at = [...ui.recentList.children].indexOf(li);
    forgetJourney(r.from, r.to);
    keepBoardsOf(readRecent());
    renderRecent();
    const left = ui.recentList.querySelectorAll('.recent-remove');
    (left[Math.min(at, left.length - 1)] || ui.from).focus();
  });
  li.append(open, remove);
  return li;
}

// --- The load cycle.

async function load(j) {
  const changed = !sameJourney(j, state.journey);
  state.journey = j;
  state.attemptAt = Date.now();
  state.slow = false;
  if (changed || state.phase !== 'shown') {
    state.phase = 'loading';
    state.shown = null;
  }
  clearTimeout(refreshTimer);
  if (inflight) inflight.abort();
  const ctl = new AbortController();
  inflight = ctl;
  const slow = setTimeout(() => {
    state.slow = true;
    render();
  }, SLOW_MS);
  const giveUp = setTimeout(() => ctl.abort('timeout'), GIVE_UP_MS);
  render();

  let answers;
  try {
    answers = await fetchJourney(j, ctl.signal);
  } catch {
    if (ctl.signal.reason !== 'timeout') return; // superseded by a newer load
    answers = { list: { ok: false, kind: 'timeout' } };
  } finally {
    clearTimeout(slow);
    clearTimeout(giveUp);
  }
  if (inflight !== ctl) return;
  inflight = null;
  applyAnswers(j, answers);
  if (state.phase === 'shown') keepBoardsOf(readRecent());
  render();
  schedule();
}

// Refreshes only while the tab is visible; a hidden tab catches up when it comes back. A
// load in progress has its own timers.
function schedule() {
  clearTimeout(refreshTimer);
  if (!state.journey || inflight || document.visibilityState !== 'visible') return;
  if (state.phase !== 'shown' && state.phase !== 'failed') return;
  const wait = Math.max(0, REFRESH_MS - (Date.now() - state.loadedAt));
  refreshTimer = setTimeout(() => load(state.journey), wait);
}

function go(j, how) {
  const search = `?${j.query}`;
  if (how === 'push' && location.search !== search) history.pushState(null, '', search);
  if (how === 'replace') history.replaceState(null, '', search);
  fillInput(ui.from, j.from, j.fromName);
  fillInput(ui.to, j.to, j.toName);
  root.classList.remove('editing');
  load(j);
}

function showIntro() {
  clearTimeout(refreshTimer);
  if (inflight) inflight.abort();
  inflight = null;
  Object.assign(state, { phase: 'intro', journey: null, slow: false, failure: null, shown: null });
  render();
}

// --- The form.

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
  delete input.dataset.unknown;
  setFieldError(input, '');
}

// The station a field stands for, or null after marking the field with the reason. A code
// that is not in the list is questioned once: the same code sent again goes through, since
// the list holds only the busier stations.
function stationOf(input, combo) {
  if (input.dataset.code) return input.dataset.code;
  const text = input.value.trim();
  const label = input.id === 'from' ? 'From' : 'To';
  if (!text) {
    setFieldError(input, `Enter a station for ${label}.`);
    return null;
  }
  const hit = resolve(text);
  if (hit.unknown && input.dataset.unknown !== hit.code) {
    input.dataset.unknown = hit.code;
    setFieldError(input, `${hit.code} is not a station code we know. Check it, or press Enter again to search for it anyway.`);
    return null;
  }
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

async function submit(event) {
  if (event) event.preventDefault();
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
  go(journeyOf(from, to), 'push');
}

function swap() {
  const a = { value: ui.from.value, code: ui.from.dataset.code };
  const b = { value: ui.to.value, code: ui.to.dataset.code };
  for (const [input, v] of [[ui.from, b], [ui.to, a]]) {
    input.value = v.value;
    if (v.code) input.dataset.code = v.code;
    else delete input.dataset.code;
    delete input.dataset.unknown;
    setFieldError(input, '');
  }
  // With a board on show the swap is a new journey; otherwise it only edits the form.
  if (state.journey && ui.from.value && ui.to.value) submit();
}

// The journey in the address; a link written with names or in lower case gets its codes.
async function fromAddress(how) {
  const q = new URLSearchParams(location.search);
  const raw = { from: q.get('from'), to: q.get('to') };
  if (!raw.from || !raw.to) {
    showIntro();
    if (raw.from) ui.from.value = raw.from;
    if (raw.to) ui.to.value = raw.to;
    return;
  }
  await loadStations();
  const from = resolve(raw.from).code;
  const to = resolve(raw.to).code;
  if (!from || !to) {
    showIntro();
    ui.from.value = raw.from;
    ui.to.value = raw.to;
    return;
  }
  go(journeyOf(from, to), how);
}

ui.form.addEventListener('submit', submit);
ui.swap.addEventListener('click', swap);
ui.refresh.addEventListener('click', () => state.journey && load(state.journey));
ui.retry.addEventListener('click', () => state.journey && load(state.journey));
ui.change.addEventListener('click', () => {
  root.classList.add('editing');
  ui.from.focus();
});
for (const input of [ui.from, ui.to]) {
  input.addEventListener('input', () => {
    delete input.dataset.unknown;
    setFieldError(input, '');
  });
}
window.addEventListener('popstate', () => fromAddress(null));
// Back in signal: an offline board is replaced at once, whatever the refresh timer says.
window.addEventListener('online', () => state.journey && (state.shown?.offline || state.phase === 'failed') && load(state.journey));
document.addEventListener('visibilitychange', schedule);
setInterval(() => {
  if (state.phase !== 'shown') return;
  tickNext();
  renderAge();
}, TICK_MS);

fromAddress('replace');
if ('serviceWorker' in navigator) {
  // After the page has loaded, so that the shell's copies never compete with the first visit.
  addEventListener('load', () => navigator.serviceWorker.register('sw.js', { updateViaCache: 'none' }).catch(() => {}));
}
