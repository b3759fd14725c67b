// The page's controller: the journey form and address, the load cycle in three steps (fetch
// both answers, or the saved board without network; turn them into state; render the state),
// the refresh cycle, the recent journeys and the offline shell.
import { attachCombobox } from './combobox.js';
import { isKnownCode, loadStations, nameOf, resolve } from './stations.js';
import { getJson, failureText } from './api.js';
import { renderBoard, renderMessages, renderNext, renderUpdated } from './render.js';
import { readRecent, rememberJourney, forgetJourney } from './recent.js';
import { keepBoardsOf, saveBoard, savedBoard } from './boards.js';
import { formatUkClock, isStale, parseTimestamp } from './time.js';

const REFRESH_MS = 60_000;
const SLOW_MS = 5_000; // then the page says it is still waiting
const GIVE_UP_MS = 20_000; // then it stops and offers Try again
const $ = (id) => document.getElementById(id);
const root = document.documentElement;
const [form, from, to, board, updated, rows, summary, recent, recentList, nextBody] = [
  'journey', 'from', 'to', 'board', 'updated', 'departures-body', 'summary', 'recent', 'recent-list', 'next-body',
].map($);
const combos = { from: attachCombobox(from, $('from-list')), to: attachCombobox(to, $('to-list')) };

// Everything shown follows from this record, and only render() writes it to the page.
const state = {
  phase: 'intro', // intro | loading | failed | shown
  journey: null, // journeyOf() of the journey on show
  slow: false, // the load in progress has waited longer than SLOW_MS
  attemptAt: 0, // when the last load started
  loadedAt: 0, // when the last load ended
  failure: null, // { text, details } in the failed phase
  shown: null, // { board, next, boardAt, offline } in the shown phase
};
let inflight = null; // AbortController of the load in progress
let refreshTimer = 0;
let tickNext = () => {};

// A journey and everything derived from its codes, computed once.
function journeyOf(f, t, fromName = nameOf(f), toName = nameOf(t)) {
  const route = `${fromName} to ${toName}`;
  return { from: f, to: t, fromName, toName, route, query: `from=${encodeURIComponent(f)}&to=${encodeURIComponent(t)}`, title: `${route} · Quorvane` };
}
const sameJourney = (a, b) => a && b && a.from === b.from && a.to === b.to;

// --- Fetch: both answers, checked for their shape; the saved ones when there is no network.

const checked = (valid) => (r) => (r.ok && !valid(r.data) ? { ok: false, kind: 'format', status: 200 } : r);
const isList = (d) => d && typeof d === 'object' && 'trainServices' in d;
const isNext = (d) => d && typeof d.sta === 'string';

async function fetchJourney(j, signal) {
  const [list, next] = await Promise.all([
    getJson(`gettrains?${j.query}`, signal).then(checked(isList)),
    getJson(`getnexttraintimes?${j.query}`, signal).then(checked(isNext)),
  ]);
  if (list.ok) saveBoard(j, list.data, next.ok ? next.data : null);
  return list.kind === 'network' ? orSaved(j, { list, next }) : { list, next };
}

// The saved board of a journey in place of answers that never came, if there is one.
async function orSaved(j, answers) {
  const saved = await savedBoard(j);
  if (!saved) return answers;
  return { list: { ok: true, data: saved.list }, next: { ok: Boolean(saved.next), data: saved.next }, offline: saved.savedAt };
}

// --- State: what the answers mean for the page.

function applyAnswers(j, { list, next, offline }) {
  state.loadedAt = Date.now();
  state.slow = false;
  if (!list.ok) {
    const unknown = list.kind === 'timeout' ? [] : [j.from, j.to].filter((c) => !isKnownCode(c));
    Object.assign(state, { phase: 'failed', failure: failureText(list, unknown), shown: null });
    return;
  }
  const b = list.data;
  const made = parseTimestamp(b.generatedAt);
  // Our list's names first (they match the form); the board's own for codes the list lacks.
  state.journey = journeyOf(j.from, j.to, j.fromName !== j.from ? j.fromName : b.locationName || j.from, j.toName !== j.to ? j.toName : b.filterLocationName || j.to);
  state.phase = 'shown';
  state.failure = null;
  state.shown = { board: b, next: next.ok ? next.data : null, boardAt: made ? made.getTime() : offline || state.loadedAt, offline: Boolean(offline) };
  rememberJourney(state.journey);
  keepBoardsOf(readRecent());
}

// --- Render.

function render() {
  const j = state.journey;
  root.dataset.phase = state.phase;
  document.title = j ? j.title : 'Quorvane · live train times';
  $('folded-route').textContent = j ? `${j.fromName} → ${j.toName}` : '';
  if (j) $('board-title').textContent = j.route;
  const busy = Boolean(inflight);
  $('refresh').disabled = $('retry').disabled = busy;
  if (busy) board.setAttribute('aria-busy', 'true');
  else board.removeAttribute('aria-busy');
  $('waiting-text').textContent = state.slow ? 'Still waiting for the departure service...' : 'Loading train times…';
  if (state.phase === 'failed') {
    const { text, details } = state.failure;
    $('failure-text').textContent = text;
    $('failure-details').textContent = details;
    $('failure-details').hidden = !details;
    summary.textContent = `Train times are not available. ${text}`;
  }
  if (state.phase === 'shown') {
    if (!busy) renderShown(j, state.shown);
    renderAge();
  }
  renderRecent();
}

function renderShown(j, { board: b, next, boardAt, offline }) {
  const card = renderNext(nextBody, next, j);
  tickNext = card.tick;
  $('board-caption').textContent = `Departures from ${j.fromName} calling at ${j.toName}`;
  const count = renderBoard(rows, b);
  const notices = renderMessages($('messages'), b.nrccMessages);
  $('departures').hidden = !count.total;
  $('board-empty').hidden = Boolean(count.total);
  $('board-empty').textContent = count.total ? '' : `No trains from ${j.route} are on the board at the moment.`;
  const delayed = count.late + count.delayed;
  const s = (n) => (n === 1 ? '' : 's');
  summary.textContent = [
    `${count.total} departure${s(count.total)} from ${j.route}.`,
    card.summary && `The ${card.summary}.`,
    count.cancelled && `${count.cancelled} cancelled.`,
    delayed && `${delayed} delayed.`,
    notices && `${notices} disruption notice${s(notices)}.`,
    `${offline ? 'Offline: board from' : 'Updated'} ${formatUkClock(boardAt)}.`,
  ].filter(Boolean).join(' ');
}

// The age line, kept current between refreshes; a slow refresh says so in its place.
function renderAge() {
  if (state.slow) {
    updated.textContent = 'Still waiting for the departure service...';
    return;
  }
  const { boardAt, offline } = state.shown;
  renderUpdated(updated, { boardAt, offline, stale: isStale(boardAt, state.attemptAt) });
}

function button(className, label, ...content) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = className;
  b.setAttribute('aria-label', label);
  b.append(...content);
  return b;
}

function renderRecent() {
  const list = readRecent().filter((r) => !sameJourney(r, state.journey));
  recentList.replaceChildren(
    ...list.map((r) => {
      const li = document.createElement('li');
      const label = `${r.fromName || r.from} to ${r.toName || r.to}`;
      const arrow = document.createElement('span');
      arrow.className = 'arrow';
      arrow.textContent = '→';
      const open = button('recent-go', label, r.fromName || r.from, arrow, r.toName || r.to);
      open.addEventListener('click', () => go(journeyOf(r.from, r.to), 'push'));
      const remove = button('recent-remove', `Remove ${label} from recent journeys`, '×');
      remove.addEventListener('click', () => {
        // Keep the keyboard user in the list: focus moves to the chip that takes this one's place.
        const at = [...recentList.children].indexOf(li);
        forgetJourney(r.from, r.to);
        keepBoardsOf(readRecent());
        renderRecent();
        const left = recentList.querySelectorAll('.recent-remove');
        (left[Math.min(at, left.length - 1)] || from).focus();
      });
      li.append(open, remove);
      return li;
    }),
  );
  recent.hidden = !list.length;
}

// --- The load cycle.

async function load(j) {
  if (!sameJourney(j, state.journey) || state.phase !== 'shown') Object.assign(state, { phase: 'loading', shown: null });
  Object.assign(state, { journey: j, attemptAt: Date.now(), slow: false });
  clearTimeout(refreshTimer);
  inflight?.abort();
  const ctl = (inflight = new AbortController());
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
    // A signal too weak to answer at all is treated like none.
    answers = await orSaved(j, { list: { ok: false, kind: 'timeout' } });
  } finally {
    clearTimeout(slow);
    clearTimeout(giveUp);
  }
  if (inflight !== ctl) return;
  inflight = null;
  applyAnswers(j, answers);
  render();
  schedule();
}

// Refreshes only while the tab is visible; a hidden tab catches up when it comes back.
function schedule() {
  clearTimeout(refreshTimer);
  if (!state.journey || inflight || state.phase === 'intro' || document.visibilityState !== 'visible') return;
  refreshTimer = setTimeout(() => load(state.journey), Math.max(0, REFRESH_MS - (Date.now() - state.loadedAt)));
}

function go(j, how) {
  const search = `?${j.query}`;
  if (how === 'push' && location.search !== search) history.pushState(null, '', search);
  if (how === 'replace') history.replaceState(null, '', search);
  fillInput(from, j.from, j.fromName);
  fillInput(to, j.to, j.toName);
  root.classList.remove('editing');
  load(j);
}

function showIntro(fromText, toText) {
  clearTimeout(refreshTimer);
  inflight?.abort();
  inflight = null;
  Object.assign(state, { phase: 'intro', journey: null, slow: false, failure: null, shown: null });
  if (fromText) from.value = fromText;
  if (toText) to.value = toText;
  render();
}

// --- The form.

function setFieldError(input, text) {
  const note = $(`${input.id}-error`);
  note.textContent = text;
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

// The station a field stands for, or null after marking the field with the reason. A code that
// is not in the list is questioned once: sent again unchanged it goes through.
function stationOf(input, combo) {
  if (input.dataset.code) return input.dataset.code;
  const text = input.value.trim();
  const hit = resolve(text);
  if (!text) {
    setFieldError(input, `Enter a station for ${input.labels[0].textContent}.`);
    return null;
  }
  if (hit.unknown && input.dataset.unknown !== hit.code) {
    input.dataset.unknown = hit.code;
    setFieldError(input, `${hit.code} is not a station code we know. Check it, or press Enter again to search for it anyway.`);
    return null;
  }
  if (hit.code) return hit.code;
  if (!hit.choices) {
    setFieldError(input, `No station matches “${text}”. Try its name or its three-letter code.`);
    return null;
  }
  setFieldError(input, `More than one station matches “${text}”: pick one from the list.`);
  input.focus();
  combo.offer(hit.choices);
  return null;
}

async function submit(event) {
  event?.preventDefault();
  await loadStations();
  combos.from.close();
  combos.to.close();
  setFieldError(from, '');
  setFieldError(to, '');
  const f = stationOf(from, combos.from);
  const t = f && stationOf(to, combos.to);
  if (!f || !t) return (f ? to : from).focus();
  if (f === t) {
    setFieldError(to, 'From and To are the same station. Choose another destination.');
    return to.focus();
  }
  go(journeyOf(f, t), 'push');
}

function swap() {
  const [a, b] = [from, to].map((i) => ({ value: i.value, code: i.dataset.code }));
  for (const [input, v] of [[from, b], [to, a]]) {
    input.value = v.value;
    if (v.code) input.dataset.code = v.code;
    else delete input.dataset.code;
    delete input.dataset.unknown;
    setFieldError(input, '');
  }
  // With a board on show the swap is a new journey; otherwise it only edits the form.
  if (state.journey && from.value && to.value) submit();
}

// The journey in the address; a link written with names or in lower case gets its codes.
async function fromAddress(how) {
  const q = new URLSearchParams(location.search);
  const [f, t] = [q.get('from'), q.get('to')];
  if (!f || !t) return showIntro(f, t);
  await loadStations();
  const [fc, tc] = [resolve(f).code, resolve(t).code];
  if (!fc || !tc) return showIntro(f, t);
  go(journeyOf(fc, tc), how);
}

form.addEventListener('submit', submit);
$('swap').addEventListener('click', swap);
for (const id of ['refresh', 'retry']) $(id).addEventListener('click', () => state.journey && load(state.journey));
$('change').addEventListener('click', () => {
  root.classList.add('editing');
  from.focus();
});
for (const input of [from, to]) {
  input.addEventListener('input', () => {
    delete input.dataset.unknown;
    setFieldError(input, '');
  });
}
addEventListener('popstate', () => fromAddress(null));
// Back in signal: an offline board or a failure is replaced at once.
addEventListener('online', () => state.journey && (state.shown?.offline || state.phase === 'failed') && load(state.journey));
document.addEventListener('visibilitychange', schedule);
setInterval(() => {
  if (state.phase !== 'shown') return;
  tickNext();
  renderAge();
}, 15_000);

fromAddress('replace');
// Registered once the page has loaded, so that the shell's copies never slow the first visit.
addEventListener('load', () => navigator.serviceWorker?.register('sw.js', { updateViaCache: 'none' }).catch(() => {}));
