// The page's controller: the journey form and address, the load cycle in three steps (fetch
// both answers, or the saved board when they do not come; turn them into state; render the
// state), the refresh cycle, the pinned and recent journeys and the offline shell.
import { attachCombobox } from './combobox.js';
import { isKnownCode, loadStations, nameOf, resolve, stationsFailed } from './stations.js';
import { getJson, failureCause, failureText } from './api.js';
import { chooseNext, renderBoard, renderMessages, renderNext, renderUpdated, servicesOf } from './render.js';
import { alertsOn, changesOf, raise, toggleAlerts, watchOf } from './alerts.js';
import { readRecent, rememberJourney, forgetJourney, isPinned, setPinned } from './recent.js';
import { keepBoardsOf, saveBoard, savedBoard } from './boards.js';
import { formatMade, formatUkClock, isStale, parseTimestamp } from './time.js';

const REFRESH_MS = 60_000;
const SLOW_MS = 5_000; // then the page says it is still waiting
const GIVE_UP_MS = 20_000; // then it stops and offers Try again
// After a failed attempt the next comes sooner than a refresh, then later and later.
const RETRY_MS = [15_000, 30_000, 60_000, 120_000, 300_000];
const BLIP_MS = 5 * 60_000; // a board this young keeps its countdown through failed refreshes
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
  failures: 0, // failed attempts in a row
  failure: null, // { text, details } in the failed phase
  // In the shown phase: { board, next, boardAt, offline, failedAt, cause }. offline: the saved
  // board, shown with no network; failedAt: the last attempt failed (with that cause).
  shown: null,
};
let inflight = null; // AbortController of the load in progress
let refreshTimer = 0;
let tickNext = () => {};
let spoken = ''; // what the live region last announced, as the facts it was made of
const watched = new Map(); // journey query → watchOf() its last board, for the alerts
let pinsAt = 0; // when the pinned journeys were last refreshed for their alerts

// A station's name: from the list when it is loaded, else from the journeys kept here, else
// the code itself (the board then brings the name).
function knownName(code) {
  const listed = nameOf(code);
  if (listed !== code) return listed;
  for (const r of readRecent()) {
    if (r.from === code && r.fromName) return r.fromName;
    if (r.to === code && r.toName) return r.toName;
  }
  return code;
}

// A journey and everything derived from its codes, computed once.
function journeyOf(f, t, fromName = knownName(f), toName = knownName(t)) {
  const route = `${fromName} to ${toName}`;
  return { from: f, to: t, fromName, toName, route, query: `from=${encodeURIComponent(f)}&to=${encodeURIComponent(t)}`, title: `${route} · Quorvane` };
}
const sameJourney = (a, b) => a && b && a.from === b.from && a.to === b.to;

// --- Fetch: both answers, checked for their shape.

const checked = (valid) => (r) => (r.ok && !valid(r.data) ? { ok: false, kind: 'format', status: 200 } : r);
const isList = (d) => d && typeof d === 'object' && 'trainServices' in d;
const isNext = (d) => d && typeof d.sta === 'string';

async function fetchJourney(j, signal) {
  const [list, next] = await Promise.all([
    getJson(`gettrains?${j.query}`, signal).then(checked(isList)),
    getJson(`getnexttraintimes?${j.query}`, signal).then(checked(isNext)),
  ]);
  if (list.ok) saveBoard(j, list.data, next.ok ? next.data : null);
  return { list, next };
}

// --- State: what the answers mean for the page.

const madeAt = (b, fallback) => parseTimestamp(b.generatedAt)?.getTime() ?? fallback;

function show(j, b, next, marks) {
  // Our list's names first (they match the form); the board's own for codes it lacks.
  state.journey = journeyOf(j.from, j.to, j.fromName !== j.from ? j.fromName : b.locationName || j.from, j.toName !== j.to ? j.toName : b.filterLocationName || j.to);
  state.phase = 'shown';
  state.failure = null;
  state.shown = { board: b, next, ...marks };
  rememberJourney(state.journey);
  keepBoardsOf(readRecent());
  // A board that names a station only by its code (the demo's stand-in boards do): the list names it.
  if ([state.journey.fromName, state.journey.toName].some((n) => /^[A-Z]{3}$/.test(n))) nameFromList(state.journey);
}

async function nameFromList(j) {
  await loadStations();
  if (!sameJourney(j, state.journey)) return;
  const named = journeyOf(j.from, j.to, j.fromName === j.from ? nameOf(j.from) : j.fromName, j.toName === j.to ? nameOf(j.to) : j.toName);
  if (named.route === j.route) return;
  state.journey = named;
  rememberJourney(named);
  nameFields(named);
  render();
}

// A failed attempt keeps what the passenger has: the board on show, or else the board saved
// for the journey; a full-page failure only when there is neither. "Offline" only when the
// device says the network is gone.
async function applyFailure(j, list) {
  state.failures += 1;
  const offline = list.kind === 'network' && navigator.onLine === false;
  const marks = { offline, failedAt: offline ? 0 : Date.now(), cause: failureCause(list) };
  if (state.phase === 'shown' && sameJourney(state.shown && state.journey, j)) {
    Object.assign(state.shown, marks);
    return;
  }
  const saved = await savedBoard(j);
  if (saved) {
    show(j, saved.list, saved.next, { boardAt: madeAt(saved.list, saved.savedAt), ...marks });
    return;
  }
  // With no board to name the stations, the list does (it also tells a mistyped code).
  await loadStations();
  const unknown = list.kind === 'timeout' ? [] : [j.from, j.to].filter((c) => !isKnownCode(c));
  Object.assign(state, { phase: 'failed', failure: failureText(list, unknown), shown: null, journey: journeyOf(j.from, j.to) });
  nameFields(state.journey);
}

function applyAnswers(j, { list, next }) {
  state.failures = 0;
  const b = list.data;
  show(j, b, next.ok ? next.data : null, { boardAt: madeAt(b, state.loadedAt), offline: false, failedAt: 0, cause: '' });
  nameFields(state.journey);
  compare(state.journey, b, next.ok ? next.data : null);
}

// This board of a journey against its last one: a banner (and a notification, when they are
// on) for each change the passenger should hear of.
function compare(j, b, next) {
  const now = watchOf(chooseNext(next, b));
  const changes = changesOf(watched.get(j.query), now, j.route);
  watched.set(j.query, now);
  raise($('alerts'), changes);
}

// With alerts on, the pinned journeys are refreshed too, once a refresh period, for theirs.
async function refreshPins() {
  if (!alertsOn() || Date.now() - pinsAt < REFRESH_MS - 1_000) return;
  pinsAt = Date.now();
  for (const r of readRecent().filter((p) => p.pinned && !sameJourney(p, state.journey))) {
    const j = journeyOf(r.from, r.to, r.fromName || r.from, r.toName || r.to);
    try {
      const { list, next } = await fetchJourney(j);
      if (list.ok) compare(j, list.data, next.ok ? next.data : null);
    } catch {
      // The next round tries again.
    }
  }
}

// A field still holding a code the page could not name before gets the station's name.
function nameFields(j) {
  for (const [input, code, name] of [[from, j.from, j.fromName], [to, j.to, j.toName]]) {
    if (document.activeElement !== input && input.dataset.code === code && input.value === code) fillInput(input, code, name);
  }
}

// --- Render.

function render() {
  const j = state.journey;
  root.dataset.phase = state.phase;
  root.classList.toggle('sample', state.shown?.board?.sampleBoard === true);
  document.title = j ? j.title : 'Quorvane · live train times';
  $('folded-from').textContent = j ? j.fromName : '';
  $('folded-to').textContent = j ? j.toName : '';
  if (j) {
    $('board-title').textContent = j.route;
    $('return').setAttribute('aria-label', `Return journey: ${j.toName} to ${j.fromName}`);
    $('pin').setAttribute('aria-pressed', String(isPinned(j)));
    $('alerts-button').setAttribute('aria-pressed', String(alertsOn()));
  }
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
    spoken = '';
  }
  if (state.phase === 'shown') {
    if (!busy) renderShown(j, state.shown);
    renderAge();
  }
  renderRecent();
}

function renderShown(j, { board: b, next, boardAt, offline, failedAt, cause }) {
  const count = renderBoard(rows, servicesOf(b));
  const card = renderNext(nextBody, $('next-title'), next, j, b);
  tickNext = card.tick;
  $('board-caption').textContent = `Departures from ${j.fromName} calling at ${j.toName}`;
  const notices = renderMessages($('messages'), b.nrccMessages);
  $('departures').hidden = !count.total;
  // With no train on the board, the board says so, and what runs instead.
  const instead = count.bus ? `Buses replace the trains from ${j.route}: the departures below are ${count.ferry ? 'buses and ferries' : 'buses'}.` : `No trains from ${j.route} are on the board: the departures below are ferries.`;
  const note = !count.total ? `No trains from ${j.route} are on the board at the moment.` : count.train ? '' : instead;
  $('board-empty').hidden = !note;
  $('board-empty').textContent = note;
  const delayed = count.late + count.delayed;
  const s = (n) => (n === 1 ? '' : 's');
  const others = [count.bus && `${count.bus} bus${count.bus === 1 ? '' : 'es'}`, count.ferry && `${count.ferry} ferr${count.ferry === 1 ? 'y' : 'ies'}`].filter(Boolean).join(' and ');
  const made = formatMade(boardAt).at;
  const stale = isStale(boardAt, state.attemptAt);
  const status = offline ? 'offline' : failedAt ? 'failed' : stale ? 'stale' : 'fresh';
  // The live region speaks on the first board and when something that matters changes: the
  // next train (time, platform, delay, cancellation), the cancellations, a failure or recovery,
  // the board going out of date. An unchanged refresh says nothing.
  const facts = [j.query, card.summary, count.cancelled, status].join('|');
  if (facts === spoken) return;
  spoken = facts;
  summary.textContent = [
    b.sampleBoard === true && 'Sample board, not live times.',
    count.total ? `${count.total} departure${s(count.total)} from ${j.route}${others ? ` (${others})` : ''}.` : `No departures from ${j.route} are on the board.`,
    count.total && !count.train && (count.bus ? 'Buses replace the trains.' : 'No trains, only ferries.'),
    card.summary,
    count.cancelled && `${count.cancelled} cancelled.`,
    delayed && `${delayed} delayed.`,
    notices && `${notices} disruption notice${s(notices)}.`,
    {
      offline: `Offline: board from ${made}.`,
      failed: `Could not update at ${formatUkClock(failedAt)} (${cause}); showing the board from ${made}.`,
      stale: `Out of date: board from ${made}.`,
      fresh: `Updated ${made}.`,
    }[status],
  ].filter(Boolean).join(' ');
}

// The age line and the card's countdown, kept current between refreshes; a slow refresh says
// so in the age line's place. A refresh that fails is often a blip: the countdown stays while
// the board is younger than BLIP_MS, and gives way to "Out of date" after.
function renderAge() {
  const { boardAt, offline, failedAt } = state.shown;
  const outdated = offline || failedAt ? Date.now() - boardAt > BLIP_MS : isStale(boardAt, state.attemptAt);
  // The card has room for one short line: the clock, or for a dated board its day.
  tickNext(outdated ? formatMade(boardAt).at.split(',')[0] : null);
  if (state.slow) {
    updated.textContent = 'Still waiting for the departure service...';
    return;
  }
  renderUpdated(updated, { boardAt, offline, failedAt, stale: isStale(boardAt, state.attemptAt) });
}

function button(className, label, ...content) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = className;
  if (label) b.setAttribute('aria-label', label);
  b.append(...content);
  return b;
}

const span = (className, text, hide) => {
  const s = document.createElement('span');
  s.className = className;
  s.textContent = text;
  if (hide) s.setAttribute('aria-hidden', 'true');
  return s;
};

// The pin of the Pin button, small, before a pinned journey's name.
function pinMark() {
  const mark = $('pin').querySelector('svg').cloneNode(true);
  mark.setAttribute('class', 'pin-mark');
  mark.setAttribute('width', '14');
  mark.setAttribute('height', '14');
  return mark;
}

function renderRecent() {
  const list = readRecent().filter((r) => !sameJourney(r, state.journey));
  const pins = readRecent().some((r) => r.pinned);
  $('recent-title').textContent = pins ? 'Your journeys' : 'Recent journeys';
  recentList.replaceChildren(
    ...list.map((r) => {
      const li = document.createElement('li');
      const [f, t] = [r.fromName || r.from, r.toName || r.to];
      const label = `${f} to ${t}`;
      // The name is the visible text, the arrow read as "to".
      const open = button('recent-go', null, ...(r.pinned ? [pinMark(), span('visually-hidden', 'Pinned: ')] : []), f, span('arrow', '→', true), span('visually-hidden', ' to '), t);
      open.addEventListener('click', () => go(journeyOf(r.from, r.to), 'push'));
      const remove = button('recent-remove', r.pinned ? `Unpin ${label}` : `Remove ${label} from recent journeys`, '×');
      remove.addEventListener('click', () => {
        // Keep the keyboard user in the list: focus moves to the chip that takes this one's place.
        const at = [...recentList.children].indexOf(li);
        if (r.pinned) setPinned(r, false);
        else forgetJourney(r.from, r.to);
        keepBoardsOf(readRecent());
        render();
        const left = recentList.querySelectorAll('.recent-remove');
        (left[Math.min(at, left.length - 1)] || from).focus();
      });
      li.classList.toggle('pinned', Boolean(r.pinned));
      li.append(open, remove);
      return li;
    }),
  );
  recent.hidden = !list.length;
}

// --- The load cycle.

async function load(j) {
  if (!sameJourney(j, state.journey) || state.phase !== 'shown') Object.assign(state, { phase: 'loading', shown: null, failures: 0 });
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
    answers = { list: { ok: false, kind: 'timeout' } };
  } finally {
    clearTimeout(slow);
    clearTimeout(giveUp);
  }
  if (inflight !== ctl) return;
  state.loadedAt = Date.now();
  state.slow = false;
  if (answers.list.ok) applyAnswers(j, answers);
  else await applyFailure(j, answers.list);
  if (inflight !== ctl) return;
  inflight = null;
  render();
  schedule();
  refreshPins();
}

// Refreshes only while the tab is visible, or with alerts on (they matter most when the page is
// in the background); a hidden tab catches up when it comes back. After a failure the next
// attempt comes after a growing wait.
function schedule() {
  clearTimeout(refreshTimer);
  if (!state.journey || inflight || state.phase === 'intro' || (document.visibilityState !== 'visible' && !alertsOn())) return;
  const wait = state.failures ? RETRY_MS[Math.min(state.failures, RETRY_MS.length) - 1] : REFRESH_MS;
  refreshTimer = setTimeout(() => load(state.journey), Math.max(0, wait - (Date.now() - state.loadedAt)));
}

function go(j, how, { focus = false } = {}) {
  const search = `?${j.query}`;
  if (how === 'push' && location.search !== search) history.pushState(null, '', search);
  if (how === 'replace') history.replaceState(null, '', search);
  fillInput(from, j.from, j.fromName);
  fillInput(to, j.to, j.toName);
  root.classList.remove('editing');
  load(j);
  // After a submit, focus goes to the first heading of the answer, not to the page's top.
  if (focus) $('next-title').focus({ preventScroll: false });
}

function showIntro(fromText, toText) {
  clearTimeout(refreshTimer);
  inflight?.abort();
  inflight = null;
  Object.assign(state, { phase: 'intro', journey: null, slow: false, failure: null, shown: null, failures: 0 });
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
  // Without the list (offline before it was ever kept) only a code can be taken, as it is.
  if (stationsFailed()) {
    if (hit.code) return hit.code;
    setFieldError(input, 'The station list could not load, so names cannot be looked up. Type the station’s three-letter code (KGX for London Kings Cross), or try again when you are online.');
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

async function submit(event, { focus = true } = {}) {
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
  go(journeyOf(f, t), 'push', { focus });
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
  if (state.journey && from.value && to.value) submit(null, { focus: false });
}

// The journey in the address; a link written with names or in lower case gets its codes. Two
// codes need no station list: the board names them.
async function fromAddress(how) {
  const q = new URLSearchParams(location.search);
  const [f, t] = [q.get('from'), q.get('to')];
  if (!f || !t) return showIntro(f, t);
  const code = (text) => (/^[A-Z]{3}$/.test(text) ? text : resolve(text).code);
  if (!(code(f) && code(t))) await loadStations();
  const [fc, tc] = [code(f), code(t)];
  if (!fc || !tc) return showIntro(f, t);
  go(journeyOf(fc, tc), how);
}

// Share: the system's share sheet where the browser has one, else the link copied.
async function share() {
  const j = state.journey;
  if (!j) return;
  const url = new URL(`?${j.query}`, location.href).href;
  if (navigator.share) {
    try {
      await navigator.share({ title: j.title, text: `Trains from ${j.route}`, url });
      return;
    } catch (e) {
      if (e?.name === 'AbortError') return;
    }
  }
  try {
    await navigator.clipboard.writeText(url);
    say('Link copied.');
  } catch {
    say(`Copy this link: ${url}`);
  }
}

// A short note under the journey's tools (a polite status), gone after a while.
let sayTimer = 0;
function say(text) {
  const note = $('share-note');
  note.textContent = text;
  note.hidden = false;
  clearTimeout(sayTimer);
  sayTimer = setTimeout(() => {
    note.hidden = true;
  }, 8_000);
}

form.addEventListener('submit', submit);
$('swap').addEventListener('click', swap);
$('folded-swap').addEventListener('click', () => state.journey && go(journeyOf(state.journey.to, state.journey.from), 'push'));
$('return').addEventListener('click', () => state.journey && go(journeyOf(state.journey.to, state.journey.from), 'push'));
$('pin').addEventListener('click', () => {
  const j = state.journey;
  if (!j) return;
  if (!setPinned(j, !isPinned(j))) say('You can pin up to six journeys: unpin one of them to pin this one.');
  render();
});
$('alerts-button').addEventListener('click', async () => {
  say(await toggleAlerts());
  render();
  schedule();
});
// Pins and recent journeys changed in another tab.
addEventListener('storage', (e) => (e.key === null || e.key.startsWith('quorvane.')) && render());
$('share').addEventListener('click', share);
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
// Back in signal: a board that could not be updated or a failure is tried again at once.
addEventListener('online', () => state.journey && (state.shown?.offline || state.shown?.failedAt || state.phase === 'failed') && load(state.journey));
document.addEventListener('visibilitychange', schedule);
setInterval(() => {
  if (state.phase !== 'shown') return;
  renderAge();
}, 15_000);

fromAddress('replace');
// Registered once the page has loaded, so that the shell's copies never slow the first visit.
addEventListener('load', () => navigator.serviceWorker?.register('sw.js', { updateViaCache: 'none' }).catch(() => {}));
