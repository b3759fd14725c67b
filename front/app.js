// The page's controller: the journey form and address, the load cycle in three steps (fetch
// both answers, or the saved board when they do not come; turn them into state; render the
// state), the refresh cycle, the pinned and recent journeys and the offline shell.
import { attachCombobox } from './combobox.js';
import { isKnownCode, loadStations, nameOf, resolve, stationsFailed } from './stations.js';
import { getJson, failureCause, failureText } from './api.js';
import { chooseNext, renderBoard, renderJourneys, renderMessages, renderNext, renderUpdated, servicesOf } from './render.js';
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

// Every element of index.html the controller touches, looked up once and checked: a missing
// one fails here, as the page starts, not on some passenger's tap.
function elementsById(ids) {
  const found = {};
  for (const [name, id] of Object.entries(ids)) {
    found[name] = document.getElementById(id);
    if (!found[name]) throw new Error(`index.html has no element #${id}`);
  }
  return found;
}
const ui = elementsById({
  form: 'journey', from: 'from', to: 'to', fromList: 'from-list', toList: 'to-list', fromError: 'from-error', toError: 'to-error',
  swap: 'swap', foldedFrom: 'folded-from', foldedTo: 'folded-to', foldedSwap: 'folded-swap', change: 'change',
  recent: 'recent', recentTitle: 'recent-title', recentList: 'recent-list', summary: 'summary',
  failureText: 'failure-text', failureDetails: 'failure-details', retry: 'retry',
  nextTitle: 'next-title', waitingText: 'waiting-text', nextBody: 'next-body',
  returnButton: 'return', pin: 'pin', share: 'share', alertsButton: 'alerts-button', note: 'share-note',
  board: 'board', boardTitle: 'board-title', updated: 'updated', refresh: 'refresh', messages: 'messages',
  boardEmpty: 'board-empty', departures: 'departures', boardCaption: 'board-caption', rows: 'departures-body', alerts: 'alerts',
});
const root = document.documentElement;
const fieldError = new Map([[ui.from, ui.fromError], [ui.to, ui.toError]]);
const combos = { from: attachCombobox(ui.from, ui.fromList), to: attachCombobox(ui.to, ui.toList) };

// The board, the card, the phase and the journey's names follow from this record, and only
// render() writes them to the page. The form is the passenger's own: its fields and their notes
// are written where the passenger acts (the suggestions, submit, swap, a journey opened), and
// the short note under the journey's tools by say().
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
  for (const kept of readRecent()) {
    if (kept.from === code && kept.fromName) return kept.fromName;
    if (kept.to === code && kept.toName) return kept.toName;
  }
  return code;
}

// A journey and everything derived from its codes, computed once.
function journeyOf(fromCode, toCode, fromName = knownName(fromCode), toName = knownName(toCode)) {
  const route = `${fromName} to ${toName}`;
  const query = `from=${encodeURIComponent(fromCode)}&to=${encodeURIComponent(toCode)}`;
  return { from: fromCode, to: toCode, fromName, toName, route, query, title: `${route} · Quorvane` };
}
const sameJourney = (one, other) => one && other && one.from === other.from && one.to === other.to;

// --- Fetch: both answers, checked for their shape.

const checked = (valid) => (answer) => (answer.ok && !valid(answer.data) ? { ok: false, kind: 'format', status: 200 } : answer);
const isList = (data) => data && typeof data === 'object' && 'trainServices' in data;
const isNext = (data) => data && typeof data.sta === 'string';

async function fetchJourney(journey, signal) {
  const [list, next] = await Promise.all([
    getJson(`gettrains?${journey.query}`, signal).then(checked(isList)),
    getJson(`getnexttraintimes?${journey.query}`, signal).then(checked(isNext)),
  ]);
  if (list.ok) saveBoard(journey, list.data, next.ok ? next.data : null);
  return { list, next };
}

// --- State: what the answers mean for the page.

const madeAt = (board, fallback) => parseTimestamp(board.generatedAt)?.getTime() ?? fallback;

function show(journey, board, next, marks) {
  // Our list's names first (they match the form); the board's own for codes it lacks.
  const fromName = journey.fromName !== journey.from ? journey.fromName : board.locationName || journey.from;
  const toName = journey.toName !== journey.to ? journey.toName : board.filterLocationName || journey.to;
  state.journey = journeyOf(journey.from, journey.to, fromName, toName);
  state.phase = 'shown';
  state.failure = null;
  state.shown = { board, next, ...marks };
  rememberJourney(state.journey);
  keepBoardsOf(readRecent());
  // A board that names a station only by its code (the demo's stand-in boards do): the list names it.
  if ([fromName, toName].some((name) => /^[A-Z]{3}$/.test(name))) nameFromList(state.journey);
}

async function nameFromList(journey) {
  await loadStations();
  if (!sameJourney(journey, state.journey)) return;
  const { from: fromCode, to: toCode, fromName, toName } = journey;
  const named = journeyOf(fromCode, toCode, fromName === fromCode ? nameOf(fromCode) : fromName, toName === toCode ? nameOf(toCode) : toName);
  if (named.route === journey.route) return;
  state.journey = named;
  rememberJourney(named);
  nameFields(named);
  render();
}

// A failed attempt keeps what the passenger has: the board on show, or else the board saved
// for the journey; a full-page failure only when there is neither. "Offline" only when the
// device says the network is gone.
async function applyFailure(journey, list) {
  state.failures += 1;
  const offline = list.kind === 'network' && navigator.onLine === false;
  const marks = { offline, failedAt: offline ? 0 : Date.now(), cause: failureCause(list) };
  if (state.phase === 'shown' && sameJourney(state.shown && state.journey, journey)) {
    Object.assign(state.shown, marks);
    return;
  }
  const saved = await savedBoard(journey);
  if (saved) {
    show(journey, saved.list, saved.next, { boardAt: madeAt(saved.list, saved.savedAt), ...marks });
    return;
  }
  // With no board to name the stations, the list does (it also tells a mistyped code).
  await loadStations();
  const unknown = list.kind === 'timeout' ? [] : [journey.from, journey.to].filter((code) => !isKnownCode(code));
  Object.assign(state, { phase: 'failed', failure: failureText(list, unknown), shown: null, journey: journeyOf(journey.from, journey.to) });
  nameFields(state.journey);
}

function applyAnswers(journey, { list, next }) {
  state.failures = 0;
  const nextTrain = next.ok ? next.data : null;
  show(journey, list.data, nextTrain, { boardAt: madeAt(list.data, state.loadedAt), offline: false, failedAt: 0, cause: '' });
  nameFields(state.journey);
  compare(state.journey, list.data, nextTrain);
}

// This board of a journey against its last one: a banner (and a notification, when they are
// on) for each change the passenger should hear of.
function compare(journey, board, next) {
  const now = watchOf(chooseNext(next, board));
  const changes = changesOf(watched.get(journey.query), now, journey.route);
  watched.set(journey.query, now);
  raise(ui.alerts, changes);
}

// With alerts on, the pinned journeys are refreshed too, once a refresh period, for theirs.
async function refreshPins() {
  if (!alertsOn() || Date.now() - pinsAt < REFRESH_MS - 1_000) return;
  pinsAt = Date.now();
  for (const pinned of readRecent().filter((kept) => kept.pinned && !sameJourney(kept, state.journey))) {
    const journey = journeyOf(pinned.from, pinned.to, pinned.fromName || pinned.from, pinned.toName || pinned.to);
    try {
      const { list, next } = await fetchJourney(journey);
      if (list.ok) compare(journey, list.data, next.ok ? next.data : null);
    } catch {
      // The next round tries again.
    }
  }
}

// A field still holding a code the page could not name before gets the station's name.
function nameFields(journey) {
  for (const [input, code, name] of [[ui.from, journey.from, journey.fromName], [ui.to, journey.to, journey.toName]]) {
    if (document.activeElement !== input && input.dataset.code === code && input.value === code) fillInput(input, code, name);
  }
}

// --- Render.

function render() {
  const journey = state.journey;
  root.dataset.phase = state.phase;
  root.classList.toggle('sample', state.shown?.board?.sampleBoard === true);
  document.title = journey ? journey.title : 'Quorvane · live train times';
  ui.foldedFrom.textContent = journey ? journey.fromName : '';
  ui.foldedTo.textContent = journey ? journey.toName : '';
  if (journey) {
    ui.boardTitle.textContent = journey.route;
    ui.returnButton.setAttribute('aria-label', `Return journey: ${journey.toName} to ${journey.fromName}`);
    ui.pin.setAttribute('aria-pressed', String(isPinned(journey)));
    ui.alertsButton.setAttribute('aria-pressed', String(alertsOn()));
  }
  const busy = Boolean(inflight);
  ui.refresh.disabled = ui.retry.disabled = busy;
  if (busy) ui.board.setAttribute('aria-busy', 'true');
  else ui.board.removeAttribute('aria-busy');
  ui.waitingText.textContent = state.slow ? 'Still waiting for the departure service...' : 'Loading train times…';
  if (state.phase === 'failed') {
    const { text, details } = state.failure;
    ui.failureText.textContent = text;
    ui.failureDetails.textContent = details;
    ui.failureDetails.hidden = !details;
    ui.summary.textContent = `Train times are not available. ${text}`;
    spoken = '';
  }
  if (state.phase === 'shown') {
    if (!busy) renderShown(journey, state.shown);
    renderAge();
  }
  renderRecent();
}

const plural = (n, one, many) => (n === 1 ? one : many);

function renderShown(journey, { board, next, boardAt, offline, failedAt, cause }) {
  const { route } = journey;
  const count = renderBoard(ui.rows, servicesOf(board));
  const card = renderNext(ui.nextBody, ui.nextTitle, next, journey, board);
  tickNext = card.tick;
  ui.boardCaption.textContent = `Departures from ${journey.fromName} calling at ${journey.toName}`;
  const notices = renderMessages(ui.messages, board.nrccMessages);
  ui.departures.hidden = !count.total;
  // With no train on the board, the board says so, and what runs instead.
  const instead = count.bus
    ? `Buses replace the trains from ${route}: the departures below are ${count.ferry ? 'buses and ferries' : 'buses'}.`
    : `No trains from ${route} are on the board: the departures below are ferries.`;
  const boardNote = !count.total ? `No trains from ${route} are on the board at the moment.` : count.train ? '' : instead;
  ui.boardEmpty.hidden = !boardNote;
  ui.boardEmpty.textContent = boardNote;
  const delayed = count.late + count.delayed;
  const others = [count.bus && `${count.bus} ${plural(count.bus, 'bus', 'buses')}`, count.ferry && `${count.ferry} ${plural(count.ferry, 'ferry', 'ferries')}`].filter(Boolean).join(' and ');
  const made = formatMade(boardAt).at;
  const stale = isStale(boardAt, state.attemptAt);
  const status = offline ? 'offline' : failedAt ? 'failed' : stale ? 'stale' : 'fresh';
  // The live region speaks on the first board and when something that matters changes: the
  // next train (time, platform, delay, cancellation), the cancellations, a failure or recovery,
  // the board going out of date. An unchanged refresh says nothing.
  const facts = [journey.query, card.summary, count.cancelled, status].join('|');
  if (facts === spoken) return;
  spoken = facts;
  ui.summary.textContent = [
    board.sampleBoard === true && 'Sample board, not live times.',
    count.total ? `${count.total} ${plural(count.total, 'departure', 'departures')} from ${route}${others ? ` (${others})` : ''}.` : `No departures from ${route} are on the board.`,
    count.total && !count.train && (count.bus ? 'Buses replace the trains.' : 'No trains, only ferries.'),
    card.summary,
    count.cancelled && `${count.cancelled} cancelled.`,
    delayed && `${delayed} delayed.`,
    notices && `${notices} disruption ${plural(notices, 'notice', 'notices')}.`,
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
    ui.updated.textContent = 'Still waiting for the departure service...';
    return;
  }
  renderUpdated(ui.updated, { boardAt, offline, failedAt, stale: isStale(boardAt, state.attemptAt) });
}

function renderRecent() {
  const shown = readRecent().filter((kept) => !sameJourney(kept, state.journey));
  ui.recentTitle.textContent = readRecent().some((kept) => kept.pinned) ? 'Your journeys' : 'Recent journeys';
  renderJourneys(ui.recentList, shown, ui.pin.querySelector('svg'), {
    open: (kept) => go(journeyOf(kept.from, kept.to), 'push'),
    remove: (kept, at) => {
      if (kept.pinned) setPinned(kept, false);
      else forgetJourney(kept.from, kept.to);
      keepBoardsOf(readRecent());
      render();
      // Keep the keyboard user in the list: focus moves to the chip that takes this one's place.
      const left = ui.recentList.querySelectorAll('.recent-remove');
      (left[Math.min(at, left.length - 1)] || ui.from).focus();
    },
  });
  ui.recent.hidden = !shown.length;
}

// --- The load cycle.

async function load(journey) {
  if (!sameJourney(journey, state.journey) || state.phase !== 'shown') Object.assign(state, { phase: 'loading', shown: null, failures: 0 });
  Object.assign(state, { journey, attemptAt: Date.now(), slow: false });
  clearTimeout(refreshTimer);
  inflight?.abort();
  const control = (inflight = new AbortController());
  const slow = setTimeout(() => {
    state.slow = true;
    render();
  }, SLOW_MS);
  const giveUp = setTimeout(() => control.abort('timeout'), GIVE_UP_MS);
  render();
  let answers;
  try {
    answers = await fetchJourney(journey, control.signal);
  } catch {
    if (control.signal.reason !== 'timeout') return; // superseded by a newer load
    answers = { list: { ok: false, kind: 'timeout' } };
  } finally {
    clearTimeout(slow);
    clearTimeout(giveUp);
  }
  if (inflight !== control) return;
  state.loadedAt = Date.now();
  state.slow = false;
  if (answers.list.ok) applyAnswers(journey, answers);
  else await applyFailure(journey, answers.list);
  if (inflight !== control) return;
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

function go(journey, how, { focus = false } = {}) {
  const search = `?${journey.query}`;
  if (how === 'push' && location.search !== search) history.pushState(null, '', search);
  if (how === 'replace') history.replaceState(null, '', search);
  fillInput(ui.from, journey.from, journey.fromName);
  fillInput(ui.to, journey.to, journey.toName);
  root.classList.remove('editing');
  load(journey);
  // After a submit, focus goes to the first heading of the answer, not to the page's top.
  if (focus) ui.nextTitle.focus({ preventScroll: false });
}

function showIntro(fromText, toText) {
  clearTimeout(refreshTimer);
  inflight?.abort();
  inflight = null;
  Object.assign(state, { phase: 'intro', journey: null, slow: false, failure: null, shown: null, failures: 0 });
  if (fromText) ui.from.value = fromText;
  if (toText) ui.to.value = toText;
  render();
}

// --- The form.

function setFieldError(input, text) {
  const note = fieldError.get(input);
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
  setFieldError(ui.from, '');
  setFieldError(ui.to, '');
  const fromCode = stationOf(ui.from, combos.from);
  const toCode = fromCode && stationOf(ui.to, combos.to);
  if (!fromCode || !toCode) return (fromCode ? ui.to : ui.from).focus();
  if (fromCode === toCode) {
    setFieldError(ui.to, 'From and To are the same station. Choose another destination.');
    return ui.to.focus();
  }
  go(journeyOf(fromCode, toCode), 'push', { focus });
}

function swap() {
  const [fromField, toField] = [ui.from, ui.to].map((input) => ({ value: input.value, code: input.dataset.code }));
  for (const [input, field] of [[ui.from, toField], [ui.to, fromField]]) {
    input.value = field.value;
    if (field.code) input.dataset.code = field.code;
    else delete input.dataset.code;
    delete input.dataset.unknown;
    setFieldError(input, '');
  }
  // With a board on show the swap is a new journey; otherwise it only edits the form.
  if (state.journey && ui.from.value && ui.to.value) submit(null, { focus: false });
}

// The journey in the address; a link written with names or in lower case gets its codes. Two
// codes need no station list: the board names them.
async function fromAddress(how) {
  const query = new URLSearchParams(location.search);
  const [fromText, toText] = [query.get('from'), query.get('to')];
  if (!fromText || !toText) return showIntro(fromText, toText);
  const code = (text) => (/^[A-Z]{3}$/.test(text) ? text : resolve(text).code);
  if (!(code(fromText) && code(toText))) await loadStations();
  const [fromCode, toCode] = [code(fromText), code(toText)];
  if (!fromCode || !toCode) return showIntro(fromText, toText);
  go(journeyOf(fromCode, toCode), how);
}

// Share: the system's share sheet where the browser has one, else the link copied.
async function share() {
  const journey = state.journey;
  if (!journey) return;
  const url = new URL(`?${journey.query}`, location.href).href;
  if (navigator.share) {
    try {
      await navigator.share({ title: journey.title, text: `Trains from ${journey.route}`, url });
      return;
    } catch (error) {
      if (error?.name === 'AbortError') return;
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
  ui.note.textContent = text;
  ui.note.hidden = false;
  clearTimeout(sayTimer);
  sayTimer = setTimeout(() => {
    ui.note.hidden = true;
  }, 8_000);
}

const returnJourney = () => state.journey && go(journeyOf(state.journey.to, state.journey.from), 'push');

ui.form.addEventListener('submit', submit);
ui.swap.addEventListener('click', swap);
ui.foldedSwap.addEventListener('click', returnJourney);
ui.returnButton.addEventListener('click', returnJourney);
ui.pin.addEventListener('click', () => {
  const journey = state.journey;
  if (!journey) return;
  if (!setPinned(journey, !isPinned(journey))) say('You can pin up to six journeys: unpin one of them to pin this one.');
  render();
});
ui.alertsButton.addEventListener('click', async () => {
  say(await toggleAlerts());
  render();
  schedule();
});
// Pins and recent journeys changed in another tab.
addEventListener('storage', (event) => (event.key === null || event.key.startsWith('quorvane.')) && render());
ui.share.addEventListener('click', share);
for (const button of [ui.refresh, ui.retry]) button.addEventListener('click', () => state.journey && load(state.journey));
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
