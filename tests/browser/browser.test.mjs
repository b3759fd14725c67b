// The front end in a real browser, against the real server and the fake upstream that serves
// the shared fixture boards (London Kings Cross towards Cambridge, 14:37 on 14 March 2025), and
// against a second pair set up as the demo runs them (the same boards moved to the present).
// run.sh starts them and passes their addresses in QV_* variables.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { chromium } from 'playwright-core';

const base = process.env.QV_BASE_URL;
const demo = process.env.QV_DEMO_URL;
const upstream = process.env.QV_UPSTREAM_URL;
const shots = process.env.QV_SCREENSHOTS;
// The boards were generated at 14:37:21 UK time; with the page's clock at 14:37:30 the 14:44
// train is due in 7 minutes.
const boardTime = new Date('2025-03-14T14:37:30Z');
const desktop = { width: 1280, height: 900 };
const mobile = { width: 360, height: 740 };
const fixtureStates = ['ontime', 'late', 'cancelled', 'delayed', 'ontime', 'ontime'];

const axeSource = fs.readFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), 'node_modules/axe-core/axe.min.js'), 'utf8');

let browser;

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

before(async () => {
  assert.ok(base && demo && upstream, 'run through tests/browser/run.sh');
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    // The sandbox needs user namespaces that a root session does not get.
    chromiumSandbox: process.getuid() !== 0,
    args: [
      '--headless',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
});

after(async () => {
  await browser?.close();
});

// A fresh context (own profile storage) per test. Requests that leave our origin are refused
// and recorded, since the page must make none.
async function openPage({ viewport = desktop, colorScheme = 'light', clock = 'fixed', serviceWorkers = 'allow' } = {}) {
  const context = await browser.newContext({
    viewport,
    serviceWorkers,
    colorScheme,
    locale: 'en-GB',
    timezoneId: 'Europe/London',
    reducedMotion: 'reduce',
  });
  const external = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(base + '/') || url.startsWith(demo + '/')) return route.continue();
    external.push(url);
    return route.abort();
  });
  const page = await context.newPage();
  const consoleErrors = [];
  const pageErrors = [];
  page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  if (clock === 'fixed') await page.clock.setFixedTime(boardTime);
  if (clock === 'fake') await page.clock.install({ time: boardTime });
  // Every layout shift of the page's life, for noShift(), with the elements that moved and
  // their boxes before and after, so that a failure names its cause.
  await page.addInitScript(() => {
    window.__shifts = [];
    const name = (n) => (n ? `${n.nodeName.toLowerCase()}${n.id ? `#${n.id}` : ''}${n.className && typeof n.className === 'string' ? `.${n.className.trim().split(/\s+/).join('.')}` : ''}` : 'gone');
    const box = (r) => `${Math.round(r.x)},${Math.round(r.y)} ${Math.round(r.width)}x${Math.round(r.height)}`;
    const described = (e) => `${e.value.toFixed(4)} at ${Math.round(e.startTime)} ms (${document.readyState}): ${e.sources.map((s) => `${name(s.node)} ${box(s.previousRect)} -> ${box(s.currentRect)}`).join('; ')}`;
    new PerformanceObserver((list) => window.__shifts.push(...list.getEntries().filter((e) => !e.hadRecentInput).map(described))).observe({ type: 'layout-shift', buffered: true });
  });
  return { context, page, consoleErrors, pageErrors, external };
}

// axe-core, injected into the page as it stands: no violation of the WCAG A and AA rules.
async function noAxeViolations(page, where) {
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.addScriptTag({ content: axeSource });
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'] } });
    return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  assert.deepEqual(found, [], `axe at ${where}`);
}

// No layout shift so far that was not caused by input.
async function noShift(page, where) {
  const shifts = await page.evaluate(() => window.__shifts);
  assert.deepEqual(shifts, [], `layout shifts at ${where}`);
}

const rows = (page) => page.locator('#departures-body tr.service');
// The two ends of the journey on the folded bar, as shown.
const foldedEnds = (page) => Promise.all(['#folded-from', '#folded-to'].map((id) => page.locator(id).innerText()));

async function waitForBoard(page, count = 6) {
  await page.waitForFunction((n) => document.querySelectorAll('#departures-body tr.service').length === n && !document.querySelector('#board').hidden, count);
}

async function enterJourney(page, from, to) {
  await page.getByLabel('From', { exact: true }).fill(from);
  await page.getByLabel('To', { exact: true }).fill(to);
  await page.getByRole('button', { name: 'Show trains' }).click();
}

// The fake upstream's controls: the next n requests fail (500), or wait ms before answering.
const failNext = (n) => control(`fail-next/${n}`);
const delayNext = (n, ms) => control(`delay-next/${n}/${ms}`);

function control(what) {
  return new Promise((resolve, reject) => {
    const req = https.get(`${upstream}/__control/${what}`, { ca: fs.readFileSync(process.env.QV_UPSTREAM_CA) }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`control answered ${res.statusCode}`))));
    });
    req.on('error', reject);
  });
}

// The whole page, or with firstScreen only what the viewport shows.
async function screenshot(page, name, { firstScreen = false } = {}) {
  if (!shots) return;
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: !firstScreen });
}

// Boards built for the page's present (boardTime): a service leaving in `in` minutes, and the
// board of a journey with its trains, buses and notices, in the upstream's shape.
const ukClock = (mins) => new Intl.DateTimeFormat('en-GB', { timeZone: 'Europe/London', hour: '2-digit', minute: '2-digit' }).format(boardTime.getTime() + mins * 60_000);
function service(inMinutes, { etd = 'On time', platform = null, cancelled = false, reason = null, operator = 'Great Northern', to = 'Cambridge', bus = false } = {}) {
  const std = ukClock(inMinutes);
  return {
    std, etd: cancelled ? 'Cancelled' : etd, platform: bus ? 'BUS' : platform, operator, isCancelled: cancelled, serviceType: bus ? 1 : 0,
    cancelReason: cancelled ? reason : null, delayReason: cancelled ? null : reason, serviceID: `${bus ? 'B' : 'T'}${std}`,
    destination: [{ locationName: to, crs: 'CBG', via: null }], length: bus ? null : 8,
  };
}
const builtBoard = ({ trains = null, buses = null, messages = null, minutesLater = 0 } = {}) => ({
  trainServices: trains, busServices: buses, ferryServices: null, generatedAt: new Date(boardTime.getTime() + minutesLater * 60_000).toISOString(),
  locationName: 'London Kings Cross', crs: 'KGX', filterLocationName: 'Cambridge', filtercrs: 'CBG', nrccMessages: messages,
});

// Answers the journey's two requests from functions of the request count (0 for the first),
// so that a test can change the board between refreshes.
async function serveBoards(page, boardAt, nextAt) {
  const asked = { trains: 0, next: 0 };
  const json = (route, body) => route.fulfill({ status: 200, body: JSON.stringify(body), contentType: 'application/json' });
  // A board of null stands for an answer that failed.
  await page.route('**/gettrains?*', (route) => {
    const board = boardAt(asked.trains++);
    return board ? json(route, board) : route.fulfill({ status: 502, body: '' });
  });
  await page.route('**/getnexttraintimes?*', (route) => json(route, nextAt(asked.next++)));
  return asked;
}

// The text of the element with the largest type on the page that is shown.
const largestText = (page) =>
  page.evaluate(() => {
    let best = { size: 0, text: '' };
    for (const node of document.querySelectorAll('body *')) {
      if (!node.childNodes.length || ![...node.childNodes].some((c) => c.nodeType === 3 && c.data.trim()) || !node.checkVisibility()) continue;
      const size = Number.parseFloat(getComputedStyle(node).fontSize);
      if (size > best.size) best = { size, text: node.textContent.trim() };
    }
    return best.text;
  });

test('the start page loads cleanly, small and self-contained', async (t) => {
  // "/" goes through the server's template engine, where two opening braces start an action.
  const dist = path.join(path.dirname(new URL(import.meta.url).pathname), '../../dist');
  for (const f of fs.readdirSync(dist, { recursive: true }).filter((f) => f.endsWith('.html'))) {
    assert.ok(!fs.readFileSync(path.join(dist, f), 'utf8').includes('{' + '{'), `${f} holds a template action`);
  }
  const { context, page, consoleErrors, pageErrors, external } = await openPage();
  // path → body bytes; a file asked for twice (by the page, then by the offline shell) counts once
  const sizes = new Map();
  const pending = [];
  context.on('response', (res) => {
    if (!res.url().startsWith(base)) return;
    // An answer the worker gives from its copy has no body here: the network answer counts.
    const file = new URL(res.url()).pathname;
    pending.push(res.body().then((b) => sizes.set(file, Math.max(sizes.get(file) ?? 0, b.length)), () => {}));
  });
  await page.goto(base + '/', { waitUntil: 'networkidle' });
  await page.evaluate(() => navigator.serviceWorker.ready);
  await page.waitForLoadState('networkidle');
  await Promise.all(pending);
  // The worker script and the page's files reach the test through the worker's own
  // requests in some browser versions only; whatever was not seen is fetched here.
  for (const file of ['/sw.js', '/manifest.json']) {
    if (!(sizes.get(file) > 0)) sizes.set(file, (await (await page.request.get(base + file)).body()).length);
  }
  // Every file of dist/ is part of the first visit, "/" standing for index.html, except the
  // station list: it comes when a station field is first used.
  const later = ['stations.json'];
  for (const f of fs.readdirSync(dist)) {
    if (later.includes(f)) assert.ok(!sizes.has(`/${f}`), `${f} was loaded before any input`);
    else assert.ok(sizes.get(f === 'index.html' ? '/' : `/${f}`) > 0, `${f} was not counted`);
  }
  const bytes = [...sizes.values()].reduce((a, b) => a + b, 0);
  const files = [...sizes].map(([p, n]) => `${p} ${n}`).join(', ');
  t.diagnostic(`first visit ${bytes} bytes before any input: ${files}`);
  console.log(`first visit: ${bytes} bytes uncompressed in ${sizes.size} files before any input`);
  assert.ok(bytes <= 60_000, `first visit ${bytes} bytes`);
  assert.equal(await page.title(), 'Quorvane · live train times');
  assert.ok(await page.locator('#intro').isVisible());
  assert.equal(await page.locator('link[rel=manifest]').getAttribute('href'), 'manifest.json');
  assert.ok(await page.locator('meta[name=theme-color]').count());
  const manifest = await (await page.request.get(base + '/manifest.json')).json();
  assert.equal(manifest.short_name, 'Quorvane');
  assert.ok(manifest.icons.length > 0);
  await noAxeViolations(page, 'the start page at 1280');
  // The first use of a field brings the whole list, which the offline shell then keeps.
  await page.getByLabel('From', { exact: true }).fill('cam');
  await page.locator('#from-list li').first().waitFor();
  await noAxeViolations(page, 'suggestions at 1280');
  await page.waitForFunction(async () => Boolean(await (await caches.open('quorvane-shell')).match('stations.json')));
  assert.deepEqual(consoleErrors, []);
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(external, []);
  await context.close();
});

test('station names find the journey: next train and all six services with their states', async () => {
  const { context, page, consoleErrors, pageErrors, external } = await openPage();
  await page.goto(base + '/');
  await enterJourney(page, "King's Cross", 'Cambridge');
  await waitForBoard(page);
  assert.equal(new URL(page.url()).search, '?from=KGX&to=CBG');

  const card = page.locator('#next');
  assert.equal(await card.locator('.big').textContent(), '14:44');
  assert.match(await card.textContent(), /On time/);
  assert.match(await card.locator('.countdown').textContent(), /Leaves in 7 min/);

  assert.deepEqual(await rows(page).evaluateAll((trs) => trs.map((tr) => tr.dataset.state)), fixtureStates);
  const cells = await rows(page).evaluateAll((trs) =>
    trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.innerText.replace(/\s+/g, ' ').trim())),
  );
  assert.deepEqual(cells.map((c) => c[0]), ['14:44', '14:52', '15:02', '15:12', '15:14', '15:44']);
  assert.deepEqual(cells.map((c) => c[3]), ['On time', '15:03 11 min late', 'Cancelled', 'Delayed', 'On time', 'On time']);
  assert.match(cells[0][1], /^Cambridge/);
  assert.match(cells[4][1], /Cambridge via Hitchin/);
  assert.match(cells[5][1], /12 coaches/);
  assert.equal(cells[0][2], '10');
  assert.match(cells[2][2], /none/, 'a cancelled train has no platform to wait for');

  const reasons = await page.locator('#departures-body tr.reason').allInnerTexts();
  assert.deepEqual(reasons.map((r) => r.trim()), [
    'Delay: This train has been delayed by a points failure',
    'Cancelled: This train has been cancelled because of a shortage of train crew',
    'Delay: This train has been delayed by a fault with the signalling system',
  ]);

  // The disruption notice keeps its link, rebuilt as our own element, and nothing else.
  const notice = page.locator('#messages p');
  assert.equal(await notice.count(), 1);
  assert.match(await notice.textContent(), /signalling fault at Royston/);
  assert.equal(await notice.locator('a').getAttribute('href'), 'https://www.nationalrail.co.uk/service-disruptions/royston-20250314/');
  assert.equal(await notice.locator('*').count(), 1);

  assert.equal(await page.locator('#updated').textContent(), 'Updated 14:37, just now');
  assert.equal(await page.locator('#departures th').count(), 5);
  assert.match(await page.locator('#summary').textContent(), /^6 departures from London Kings Cross to Cambridge\. .*1 cancelled\. 2 delayed\./);
  assert.equal(await page.title(), 'London Kings Cross to Cambridge · Quorvane');
  assert.deepEqual(consoleErrors, []);
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(external, []);
  await context.close();
});

test('swap reverses the journey, and back and forward move between journeys', async () => {
  const { context, page, pageErrors } = await openPage();
  await page.goto(base + '/?from=KGX&to=CBG');
  await waitForBoard(page);
  await page.getByRole('button', { name: 'Swap From and To' }).click();
  await page.waitForURL((u) => u.search === '?from=CBG&to=KGX');
  assert.equal(await page.getByLabel('From', { exact: true }).inputValue(), 'Cambridge');
  assert.equal(await page.getByLabel('To', { exact: true }).inputValue(), 'London Kings Cross');
  await page.waitForFunction(() => document.querySelector('#board-title').textContent === 'Cambridge to London Kings Cross');

  await page.goBack();
  await page.waitForURL((u) => u.search === '?from=KGX&to=CBG');
  await page.waitForFunction(() => document.querySelector('#board-title').textContent === 'London Kings Cross to Cambridge');
  assert.equal(await page.getByLabel('From', { exact: true }).inputValue(), 'London Kings Cross');
  await page.goForward();
  await page.waitForURL((u) => u.search === '?from=CBG&to=KGX');
  await page.waitForFunction(() => document.querySelector('#from').value === 'Cambridge');
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('the address holds the journey and a reload restores it', async () => {
  const { context, page, consoleErrors, pageErrors } = await openPage();
  // A hand-written link with a name and a lower-case code is rewritten to the two codes.
  await page.goto(base + "/?from=King's%20Cross&to=cbg");
  await waitForBoard(page);
  assert.equal(new URL(page.url()).search, '?from=KGX&to=CBG');
  await page.reload();
  await waitForBoard(page);
  assert.equal(await page.getByLabel('From', { exact: true }).inputValue(), 'London Kings Cross');
  assert.equal(await page.getByLabel('To', { exact: true }).inputValue(), 'Cambridge');
  assert.equal(new URL(page.url()).search, '?from=KGX&to=CBG');
  assert.deepEqual(consoleErrors, []);
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('an upstream failure with nothing to show is a failure state, and retry recovers', async () => {
  for (const viewport of [desktop, mobile]) {
    const { context, page, pageErrors } = await openPage({ viewport });
    await failNext(2); // the board and the next-train request of the first load
    await page.goto(base + '/?from=KGX&to=CBG');
    const alert = page.getByRole('alert');
    await alert.waitFor({ state: 'visible' });
    assert.match(await alert.textContent(), /Train times are not available right now/);
    assert.equal(await page.locator('#failure-text').textContent(), 'The departure service failed to give Quorvane this board.');
    assert.equal(await page.locator('#failure-details').textContent(), 'Details: the server answered with status 502.');
    assert.ok(await page.locator('#board').isHidden(), 'no stale or raw board under the failure');
    assert.doesNotMatch(await page.locator('body').innerText(), /[{}]|usually brief/);
    await noAxeViolations(page, `the failure at ${viewport.width}`);
    await screenshot(page, `${viewport === desktop ? 'desktop' : 'mobile'}-light-failure`);
    await page.getByRole('button', { name: 'Try again' }).click();
    await waitForBoard(page);
    assert.ok(await alert.isHidden());
    assert.deepEqual(pageErrors, []);
    await context.close();
  }
});

test('a failed refresh keeps the board, says so, retries sooner then later, and clears on success', async () => {
  const { context, page, pageErrors } = await openPage({ clock: 'fake' });
  const boards = [];
  page.on('request', (r) => r.url().includes('/gettrains?') && boards.push(r.url()));
  await page.goto(base + '/?from=KGX&to=CBG');
  await waitForBoard(page);
  const idle = () => page.waitForFunction(() => !document.querySelector('#board').hasAttribute('aria-busy'));
  // Two refreshes in a row fail: the minute's refresh, then the first retry.
  await failNext(4);
  await page.clock.runFor(60_000);
  await idle();
  await page.waitForFunction(() => document.querySelector('#updated').textContent.startsWith('Could not'));
  assert.equal(await page.locator('#updated').textContent(), 'Could not update at 14:38; board from 14:37');
  assert.equal(await rows(page).count(), 6, 'the board stays');
  assert.equal(await page.locator('#next .big').textContent(), '14:44');
  // A board a minute old keeps its countdown through a blip.
  assert.equal(await page.locator('#next .countdown').textContent(), 'Leaves in 6 min');
  assert.ok(await page.getByRole('alert').isHidden(), 'no full-page failure');
  assert.match(await page.locator('#summary').textContent(), /Could not update at 14:38 \(the departure service failed\); showing the board from 14:37\.$/);
  await screenshot(page, 'desktop-light-refresh-failed');
  assert.equal(boards.length, 2);
  await page.clock.runFor(15_000); // the first retry, sooner than a refresh; it fails too
  await idle();
  assert.equal(boards.length, 3);
  await page.clock.runFor(29_000);
  assert.equal(boards.length, 3, 'the second retry waits longer');
  await page.clock.runFor(2_000);
  await idle();
  assert.equal(boards.length, 4);
  await page.waitForFunction(() => document.querySelector('#updated').textContent.startsWith('Updated'));
  assert.match(await page.locator('#next .countdown').textContent(), /^Leaves in/);
  // Failing on past five minutes of age, the countdown gives way.
  await failNext(20);
  await page.clock.runFor(60_000);
  await idle();
  assert.match(await page.locator('#next .countdown').textContent(), /^Leaves in/);
  await page.clock.runFor(180_000); // 14:43:30, the board 6 minutes old; retries at 15 s and 30 s
  await idle();
  assert.equal(await page.locator('#next .countdown').textContent(), 'Out of date (from 14:37)');
  await failNext(0);
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('a failed, slow or recovered refresh moves nothing on a board in view, 320 to 1280 px', async () => {
  for (const width of [320, 360, 412, 640, 1280]) {
    const { context, page, pageErrors } = await openPage({ viewport: { width, height: 640 }, clock: 'fake' });
    await page.goto(base + '/?from=KGX&to=CBG');
    await waitForBoard(page);
    const idle = () => page.waitForFunction(() => !document.querySelector('#board').hasAttribute('aria-busy'));
    // From here, every layout shift, those just after input included.
    await page.evaluate(() => {
      document.querySelector('#board').scrollIntoView();
      window.__every = [];
      const box = (r) => `${Math.round(r.x)},${Math.round(r.y)} ${Math.round(r.width)}x${Math.round(r.height)}`;
      const moved = (x) => `${x.node?.id || x.node?.className || x.node?.nodeName} ${box(x.previousRect)} -> ${box(x.currentRect)}`;
      new PerformanceObserver((l) => window.__every.push(...l.getEntries().map((e) => `${e.value.toFixed(4)}: ${e.sources.map(moved).join('; ')}`))).observe({ type: 'layout-shift' });
    });
    const line = () => page.locator('#updated').textContent();
    await failNext(2);
    await page.clock.runFor(60_000);
    await idle();
    assert.match(await line(), /^Could not update/);
    if (width === 320) {
      await noAxeViolations(page, 'a failed refresh at 320');
      await screenshot(page, 'mobile-320-refresh-failed', { firstScreen: true });
    }
    // The first retry is slow, then answers: recovered.
    await delayNext(2, 1_500);
    await page.clock.runFor(15_000);
    await page.clock.runFor(5_000);
    assert.equal(await line(), 'Still waiting for the departure service...');
    await idle();
    assert.match(await line(), /^Updated/);
    // A frame for the observer to report the last change.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
    assert.deepEqual(await page.evaluate(() => window.__every), [], `layout shifts at ${width} px`);
    assert.deepEqual(pageErrors, []);
    await context.close();
  }
});

test('the layout has no horizontal scroll at 360 and 320 pixels wide', async () => {
  for (const width of [360, 320]) {
    const { context, page } = await openPage({ viewport: { width, height: 740 } });
    await page.goto(base + '/?from=KGX&to=CBG');
    await waitForBoard(page);
    const sizes = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
    assert.ok(sizes[0] <= sizes[1], `at ${width}px the page is ${sizes[0]}px wide`);
    const table = await page.evaluate(() => {
      const w = document.querySelector('.table-wrap');
      return [w.scrollWidth, w.clientWidth];
    });
    assert.ok(table[0] <= table[1], `at ${width}px the board is ${table[0]}px wide in ${table[1]}px`);
    await context.close();
  }
});

test('keyboard alone can choose stations and submit', async () => {
  const { context, page, consoleErrors } = await openPage();
  await page.goto(base + '/');
  const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.className);
  await page.keyboard.press('Tab'); // the skip link comes first
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'from');
  await page.keyboard.type('kgx');
  await page.locator('#from-list li').first().waitFor();
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'swap');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'to');
  await page.keyboard.type('Cambri');
  await page.locator('#to-list li').first().waitFor();
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.locator('#to').getAttribute('aria-activedescendant'), 'to-list-0');
  await page.keyboard.press('Enter'); // picks the suggestion
  assert.equal(await page.locator('#to').inputValue(), 'Cambridge');
  await page.keyboard.press('Enter'); // submits
  await waitForBoard(page);
  assert.equal(new URL(page.url()).search, '?from=KGX&to=CBG');
  // The refresh button is reachable and works from the keyboard too.
  await page.locator('#refresh').focus();
  const again = page.waitForRequest((r) => r.url().includes('/gettrains?'));
  await page.keyboard.press('Enter');
  await again;
  assert.deepEqual(consoleErrors, []);
  await context.close();
});

test('a station the form cannot place is explained at its field', async () => {
  const { context, page, consoleErrors } = await openPage();
  await page.goto(base + '/');
  const cases = [
    { name: 'ambiguous name', from: 'London', to: 'Cambridge', field: 'from', text: /More than one station matches “London”/, list: true },
    { name: 'unknown name', from: 'Kings Cross', to: 'Xyzzy Halt', field: 'to', text: /No station matches “Xyzzy Halt”/ },
    { name: 'empty field', from: '', to: 'CBG', field: 'from', text: /Enter a station for From/ },
    { name: 'same station twice', from: 'CBG', to: 'Cambridge', field: 'to', text: /same station/ },
  ];
  for (const c of cases) {
    await enterJourney(page, c.from, c.to);
    const note = page.locator(`#${c.field}-error`);
    await note.waitFor({ state: 'visible' });
    assert.match(await note.textContent(), c.text, c.name);
    assert.equal(await page.locator(`#${c.field}`).getAttribute('aria-invalid'), 'true', c.name);
    assert.equal(await page.evaluate(() => document.activeElement.id), c.field, c.name);
    if (c.list) assert.ok((await page.locator('#from-list li').count()) > 1, c.name);
    assert.equal(new URL(page.url()).search, '', `${c.name}: no journey was started`);
  }
  assert.deepEqual(consoleErrors, []);
  await context.close();
});

test('recent journeys are remembered, reopened with one tap and removable', async () => {
  const { context, page } = await openPage();
  await page.goto(base + '/?from=KGX&to=CBG');
  await waitForBoard(page);
  await enterJourney(page, 'EUS', 'Manchester');
  await page.waitForURL((u) => u.search === '?from=EUS&to=MAN');
  await waitForBoard(page);
  await page.reload();
  await waitForBoard(page);
  const chip = page.getByRole('button', { name: 'London Kings Cross to Cambridge', exact: true });
  await chip.click();
  await page.waitForURL((u) => u.search === '?from=KGX&to=CBG');
  await waitForBoard(page);
  await page.getByRole('button', { name: 'Remove London Euston to Manchester Piccadilly from recent journeys' }).click();
  assert.ok(await page.locator('#recent').isHidden());
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('quorvane.recent')));
  assert.deepEqual(stored.map((j) => `${j.from}-${j.to}`), ['KGX-CBG']);
  await context.close();
});

test('the board refreshes every minute while visible and pauses while hidden', async () => {
  const { context, page } = await openPage({ clock: 'fake' });
  const boards = [];
  page.on('request', (r) => r.url().includes('/gettrains?') && boards.push(Date.now()));
  await page.goto(base + '/?from=KGX&to=CBG');
  await waitForBoard(page);
  assert.equal(boards.length, 1);
  await page.clock.runFor(59_000);
  assert.equal(boards.length, 1);
  await page.clock.runFor(2_000);
  await page.waitForFunction(() => !document.querySelector('#board').hasAttribute('aria-busy'));
  assert.equal(boards.length, 2);

  const setVisibility = (state) =>
    page.evaluate((s) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
      document.dispatchEvent(new Event('visibilitychange'));
    }, state);
  await setVisibility('hidden');
  await page.clock.runFor(180_000);
  assert.equal(boards.length, 2, 'no refresh while hidden');
  await setVisibility('visible');
  await page.clock.runFor(100);
  await page.waitForFunction(() => !document.querySelector('#board').hasAttribute('aria-busy'));
  assert.equal(boards.length, 3, 'a stale board catches up when the tab is shown again');
  await context.close();
});

// Answers the server does not give for the fixtures, fed to the page through request routing.
test('unusual answers are shown as sentences, never raw', async () => {
  const hostile = JSON.stringify({
    trainServices: null,
    generatedAt: '2025-03-14T14:37:21+00:00',
    locationName: 'London Kings Cross',
    filterLocationName: 'Cambridge',
    nrccMessages: [
      { value: 'Read <a href="javascript:alert(1)">this</a> <img src=x onerror="window.pwned=1"><script>window.pwned=2</script><b>now</b>.' },
    ],
  });
  const cases = [
    {
      name: 'empty board and a hostile notice',
      trains: { status: 200, body: hostile },
      next: { status: 200, body: '{"sta":"No Service","eta":"No Service"}' },
      expect: async (page) => {
        assert.match(await page.locator('#board-empty').textContent(), /No trains from London Kings Cross to Cambridge/);
        assert.ok(await page.locator('#departures').isHidden());
        assert.equal(await page.locator('#messages p').textContent(), 'Read this now.');
        assert.equal(await page.locator('#messages *').count(), 1, 'only the paragraph: no link, image or script');
        assert.equal(await page.evaluate(() => window.pwned), undefined);
        assert.match(await page.locator('#next').textContent(), /No Service: there is no train from London Kings Cross to Cambridge/);
        assert.match(await page.locator('#summary').textContent(), /^No departures from London Kings Cross to Cambridge are on the board\. 1 disruption notice\./);
      },
    },
    {
      name: 'a gateway timeout',
      trains: { status: 504, body: 'upstream timed out' },
      next: { status: 504, body: '' },
      expect: async (page) => {
        // Passenger words in the message; the status code only in the details line.
        assert.equal(await page.locator('#failure-text').textContent(), 'The departure service did not answer Quorvane in time.');
        assert.doesNotMatch(await page.locator('#failure-text').textContent(), /\d{3}/);
        assert.equal(await page.locator('#failure-details').textContent(), 'Details: the server answered with status 504.');
      },
    },
    {
      name: 'a body that is not JSON',
      trains: { status: 200, body: '<html><body>Service Unavailable</body></html>' },
      next: { status: 200, body: '{"sta":"14:44","eta":"On time"}' },
      expect: async (page) => {
        assert.match(await page.getByRole('alert').textContent(), /could not be read/);
        assert.ok(await page.locator('#failure-details').isHidden(), 'no "status 200" for an answer that came');
        assert.ok(await page.locator('#next').isHidden());
      },
    },
    {
      name: 'the connection is lost',
      trains: 'abort',
      next: 'abort',
      expect: async (page) => {
        assert.match(await page.getByRole('alert').textContent(), /could not be reached/);
      },
    },
    {
      name: 'the next train fails alone',
      trains: 'pass',
      next: { status: 502, body: '' },
      expect: async (page) => {
        await waitForBoard(page);
        assert.match(await page.locator('#next').textContent(), /next-train time is not available/);
      },
    },
  ];
  for (const c of cases) {
    const { context, page, pageErrors } = await openPage();
    for (const [endpoint, answer] of [['gettrains', c.trains], ['getnexttraintimes', c.next]]) {
      await page.route(`**/${endpoint}?*`, (route) => {
        if (answer === 'pass') return route.continue();
        if (answer === 'abort') return route.abort('connectionreset');
        return route.fulfill({ status: answer.status, body: answer.body, contentType: 'text/plain; charset=utf-8' });
      });
    }
    await page.goto(base + '/?from=KGX&to=CBG');
    await page.waitForFunction(() => document.querySelector('#summary').textContent !== '');
    try {
      await c.expect(page);
    } catch (e) {
      e.message = `${c.name}: ${e.message}`;
      throw e;
    }
    assert.deepEqual(pageErrors, [], c.name);
    await context.close();
  }
});

test('screenshots: desktop and mobile, light and dark', async () => {
  for (const [name, viewport] of [['desktop', desktop], ['mobile', mobile]]) {
    for (const colorScheme of ['light', 'dark']) {
      const { context, page, consoleErrors } = await openPage({ viewport, colorScheme });
      await page.goto(base + '/?from=KGX&to=CBG');
      await waitForBoard(page);
      await page.evaluate(() => document.activeElement.blur());
      await screenshot(page, `${name}-${colorScheme}`);
      // Nothing moved on the way: the first paint held the space of what came.
      await noShift(page, `${name} ${colorScheme}`);
      await noAxeViolations(page, `the board, ${name} ${colorScheme}`);
      if (name === 'mobile' && colorScheme === 'light') {
        await page.goto(base + '/');
        await page.getByLabel('From', { exact: true }).fill('cam');
        await page.locator('#from-list li').first().waitFor();
        await screenshot(page, 'mobile-light-suggestions');
      }
      assert.deepEqual(consoleErrors, []);
      await context.close();
    }
  }
});

test('an unknown code is questioned at its field, and a second Enter sends it', async () => {
  const { context, page, consoleErrors, pageErrors } = await openPage();
  const asked = [];
  page.on('request', (r) => r.url().includes('/gettrains?') && asked.push(new URL(r.url()).search));
  await page.goto(base + '/');
  await page.getByLabel('From', { exact: true }).fill('xyz');
  await page.getByLabel('To', { exact: true }).fill('Cambridge');
  await page.getByLabel('To', { exact: true }).press('Enter');
  const note = page.locator('#from-error');
  await note.waitFor({ state: 'visible' });
  assert.match(await note.textContent(), /^XYZ is not a station code we know\./);
  assert.equal(await page.locator('#from').getAttribute('aria-invalid'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'from');
  assert.equal(new URL(page.url()).search, '', 'nothing was sent');
  assert.deepEqual(asked, []);
  await screenshot(page, 'desktop-light-unknown-code');

  // The service then fails for it: the message points at the code, not at the service.
  await failNext(2);
  await page.keyboard.press('Enter');
  await page.waitForURL((u) => u.search === '?from=XYZ&to=CBG');
  const alert = page.getByRole('alert');
  await alert.waitFor({ state: 'visible' });
  assert.equal(
    await page.locator('#failure-text').textContent(),
    'There is no board for XYZ. Check the station code: XYZ is not a station code we know.',
  );
  assert.equal(await page.locator('#failure-details').textContent(), 'Details: the server answered with status 502.');
  assert.ok(await note.isHidden(), 'the field note has done its work');
  assert.deepEqual(asked, ['?from=XYZ&to=CBG']);
  await screenshot(page, 'desktop-light-unknown-code-failure');

  // A known code and a changed field are never questioned.
  await page.goto(base + '/');
  await page.getByLabel('From', { exact: true }).fill('XYZ');
  await page.getByLabel('To', { exact: true }).fill('CBG');
  await page.getByRole('button', { name: 'Show trains' }).click();
  await note.waitFor({ state: 'visible' });
  await page.getByLabel('From', { exact: true }).fill('KGX');
  await page.getByRole('button', { name: 'Show trains' }).click();
  await page.waitForURL((u) => u.search === '?from=KGX&to=CBG');
  await waitForBoard(page);
  assert.deepEqual(consoleErrors.filter((e) => !e.includes('status of 502')), []);
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('suggestions for "cam" put Cambridge first: ArrowDown and Enter pick it', async () => {
  const { context, page } = await openPage();
  await page.goto(base + '/');
  await page.getByLabel('From', { exact: true }).fill('cam');
  await page.locator('#from-list li').first().waitFor();
  const offered = await page.locator('#from-list li > span:first-child').allTextContents();
  assert.equal(offered[0], 'Cambridge');
  assert.ok(offered.indexOf('Cambridge') < offered.indexOf('Camden Road'), offered.join(', '));
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#from').inputValue(), 'Cambridge');
  await context.close();
});

test('the age of the board is kept current, and an old board is marked out of date', async () => {
  // A fixed clock two minutes after the board was made.
  {
    const { context, page } = await openPage({ clock: 'none' });
    await page.clock.setFixedTime(new Date('2025-03-14T14:39:30Z'));
    await page.goto(base + '/?from=KGX&to=CBG');
    await waitForBoard(page);
    assert.equal(await page.locator('#updated').textContent(), 'Updated 14:37, 2 min ago');
    assert.match(await page.locator('#updated time').getAttribute('datetime'), /^2025-03-14T14:37:21\./);
    await context.close();
  }
  // A running clock: every refresh brings the same board back, so it grows old on screen.
  const { context, page } = await openPage({ clock: 'fake' });
  await page.goto(base + '/?from=KGX&to=CBG');
  await waitForBoard(page);
  assert.equal(await page.locator('#updated').textContent(), 'Updated 14:37, just now');
  // Minute by minute, so that each refresh is answered before the page's clock moves on.
  const minutes = async (n) => {
    for (let i = 0; i < n; i += 1) {
      await page.clock.runFor(60_000);
      await page.waitForFunction(() => !document.querySelector('#board').hasAttribute('aria-busy'));
    }
    await page.clock.runFor(15_000); // the next tick of the age line
  };
  await minutes(2); // 14:39:45, the last refresh at 14:39:30
  assert.equal(await page.locator('#updated').textContent(), 'Updated 14:37, 2 min ago');
  assert.equal(await page.locator('.mark-stale').count(), 0);
  await minutes(2); // 14:42:00, the last refresh at 14:41:30: the board was 4 min 9 s old
  assert.equal(await page.locator('#updated').textContent(), 'Updated 14:37, 4 min ago Out of date');
  // The live region says it too, once.
  assert.match(await page.locator('#summary').textContent(), /Out of date: board from 14:37\.$/);
  await screenshot(page, 'desktop-light-stale');
  await context.close();
});

test('on a narrow screen the form folds once a journey is shown, and the next train is on the first screen', async () => {
  const { context, page, consoleErrors } = await openPage({ viewport: mobile });
  await page.goto(base + '/');
  assert.ok(await page.locator('#journey').isVisible(), 'the form is open before any journey');
  assert.ok(await page.locator('#folded').isHidden());
  await page.getByLabel('From', { exact: true }).fill('KGX');
  await page.getByLabel('To', { exact: true }).fill('CBG');
  await page.keyboard.press('Enter'); // the open suggestions cover the button on a phone
  await waitForBoard(page);
  // After a submit the answer's first heading has the focus, not the page.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'next-title');
  await page.evaluate(() => document.activeElement.blur());
  assert.ok(await page.locator('#journey').isHidden());
  assert.deepEqual(await foldedEnds(page), ['London Kings Cross', 'Cambridge']);
  const card = await page.locator('#next').boundingBox();
  assert.ok(card.y >= 0 && card.y + card.height <= mobile.height, `next-train card at ${card.y}..${card.y + card.height}px`);
  await screenshot(page, 'mobile-light-folded', { firstScreen: true });

  await page.getByRole('button', { name: 'Change journey' }).click();
  assert.ok(await page.locator('#journey').isVisible());
  assert.equal(await page.evaluate(() => document.activeElement.id), 'from');
  await page.getByLabel('From', { exact: true }).fill('CBG');
  await page.getByLabel('To', { exact: true }).fill('KGX');
  await page.keyboard.press('Enter'); // the open suggestions cover the button on a phone
  await page.waitForURL((u) => u.search === '?from=CBG&to=KGX');
  await waitForBoard(page);
  assert.ok(await page.locator('#journey').isHidden(), 'folded again for the new journey');
  // Swap and the other journeys are one tap away on the folded bar.
  await page.getByRole('button', { name: 'London Kings Cross to Cambridge', exact: true }).click();
  await page.waitForURL((u) => u.search === '?from=KGX&to=CBG');
  await page.getByRole('button', { name: 'Swap From and To' }).click();
  await page.waitForURL((u) => u.search === '?from=CBG&to=KGX');
  await page.waitForFunction(() => document.querySelector('#board-title').textContent === 'Cambridge to London Kings Cross');
  assert.deepEqual(consoleErrors, []);
  await context.close();

  // Wide screens keep the form open.
  const wide = await openPage();
  await wide.page.goto(base + '/?from=KGX&to=CBG');
  await waitForBoard(wide.page);
  assert.ok(await wide.page.locator('#journey').isVisible());
  assert.ok(await wide.page.locator('#folded').isHidden());
  await wide.context.close();
});

test('a slow service: still waiting after 5 s, giving up at 20 s with Try again', async () => {
  const { context, page, pageErrors } = await openPage({ clock: 'fake' });
  // Longer than the test needs in real time; the page's clock is moved by hand.
  await delayNext(2, 10_000);
  await page.goto(base + '/?from=KGX&to=CBG');
  const waiting = page.locator('#waiting');
  await waiting.waitFor({ state: 'visible' });
  assert.equal(await page.locator('#waiting-text').textContent(), 'Loading train times…');
  await page.clock.runFor(5_000);
  assert.equal(await page.locator('#waiting-text').textContent(), 'Still waiting for the departure service...');
  await screenshot(page, 'desktop-light-slow');
  await page.clock.runFor(15_000);
  const alert = page.getByRole('alert');
  await alert.waitFor({ state: 'visible' });
  assert.equal(
    await page.locator('#failure-text').textContent(),
    'The departure service is slow: no answer came within 20 seconds. Try again in a moment.',
  );
  assert.ok(await page.locator('#failure-details').isHidden());
  await screenshot(page, 'desktop-light-gave-up');
  await page.getByRole('button', { name: 'Try again' }).click();
  await waitForBoard(page);

  // A slow refresh over a board says so in the age line; giving up, it keeps the board and
  // says it could not be updated (not "Offline": the network is there).
  await delayNext(2, 10_000);
  await page.getByRole('button', { name: 'Refresh train times' }).click();
  await page.clock.runFor(5_000);
  assert.equal(await page.locator('#updated').textContent(), 'Still waiting for the departure service...');
  await page.clock.runFor(15_000);
  await page.waitForFunction(() => document.querySelector('#updated').textContent.startsWith('Could not update at 14:38'));
  assert.match(await page.locator('#summary').textContent(), /\(no answer in time\)/);
  assert.equal(await rows(page).count(), 6);
  assert.ok(await page.getByRole('alert').isHidden());
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('offline: the saved board with its mark, and a fresh board when the network is back', async () => {
  const { context, page, consoleErrors, pageErrors } = await openPage();
  await page.goto(base + '/?from=KGX&to=CBG');
  await waitForBoard(page);
  // The shell is in place once the worker controls the page; the board is saved after it shows.
  await page.evaluate(() => navigator.serviceWorker.ready);
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
  await page.waitForFunction(async () => Boolean(await (await caches.open('quorvane-boards')).match('saved-board?from=KGX&to=CBG')));

  await context.setOffline(true);
  await page.reload();
  await waitForBoard(page);
  assert.equal(await page.locator('#updated').textContent(), 'Offline: board from 14:37, just now');
  assert.equal(await page.locator('#board-title').textContent(), 'London Kings Cross to Cambridge');
  assert.equal(await page.locator('#next .big').textContent(), '14:44');
  assert.ok(await page.getByRole('alert').isHidden());
  await screenshot(page, 'desktop-light-offline');
  const mobileShot = await context.newPage();
  await mobileShot.setViewportSize(mobile);
  await mobileShot.clock.setFixedTime(boardTime);
  await mobileShot.goto(base + '/?from=KGX&to=CBG');
  await waitForBoard(mobileShot);
  await screenshot(mobileShot, 'mobile-light-offline', { firstScreen: true });
  await mobileShot.close();

  const fresh = page.waitForResponse((r) => r.url().includes('/gettrains?') && r.status() === 200);
  await context.setOffline(false);
  await fresh;
  await page.waitForFunction(() => document.querySelector('#updated').textContent.startsWith('Updated '));
  assert.equal(await page.locator('#updated').textContent(), 'Updated 14:37, just now');
  // Nothing but the shell and the saved board is kept.
  const kept = await page.evaluate(async () => {
    const out = {};
    for (const name of await caches.keys()) out[name] = (await (await caches.open(name)).keys()).map((r) => new URL(r.url).pathname + new URL(r.url).search);
    return out;
  });
  assert.deepEqual(Object.keys(kept).sort(), ['quorvane-boards', 'quorvane-shell']);
  assert.deepEqual(kept['quorvane-boards'], ['/saved-board?from=KGX&to=CBG']);
  assert.ok(kept['quorvane-shell'].every((p) => !p.includes('?') && !p.startsWith('/get')), kept['quorvane-shell'].join(', '));
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(consoleErrors.filter((e) => !/ERR_INTERNET_DISCONNECTED|Failed to load resource/.test(e)), []);
  await context.close();
});

test('at 320 pixels the folded bar shows both ends of a long journey', async () => {
  const { context, page } = await openPage({ viewport: { width: 320, height: 640 } });
  await page.goto(base + '/?from=EUS&to=MAN');
  await waitForBoard(page);
  const route = page.locator('#folded-route');
  assert.deepEqual(await foldedEnds(page), ['London Euston', 'Manchester Piccadilly']);
  // Nothing of it is cut off: no overflow, and each end's box lies inside the bar.
  const fits = await route.evaluate((p) => {
    const bar = p.getBoundingClientRect();
    return [...p.querySelectorAll('span:not(.visually-hidden)')].every((s) => {
      const r = s.getBoundingClientRect();
      return r.left >= bar.left - 0.5 && r.right <= bar.right + 0.5 && r.width > 0;
    }) && p.scrollWidth <= p.clientWidth;
  });
  assert.ok(fits, 'both ends are whole');
  assert.ok(await page.getByRole('button', { name: 'Swap From and To' }).isVisible());
  await screenshot(page, 'mobile-320-folded', { firstScreen: true });
  await context.close();
});

test('suggestions offer the busiest matching station first, and every station can be found', async () => {
  const { context, page } = await openPage();
  await page.goto(base + '/');
  const offered = async (text) => {
    await page.getByLabel('From', { exact: true }).fill(text);
    await page.locator('#from-list li').first().waitFor();
    return page.locator('#from-list li > span:first-child').allTextContents();
  };
  const cases = [
    ['kings', 'London Kings Cross'], ['padd', 'London Paddington'], ['wat', 'London Waterloo'],
    ['liverpool st', 'London Liverpool Street'], ['man', 'Manchester Piccadilly'], ['birm', 'Birmingham New Street'],
    ['Kings X', 'London Kings Cross'],
    // A small station, and one that the old list of the busier stations did not hold.
    ['achnashel', 'Achnashellach'], ['shepr', 'Shepreth'],
    // Slips and nicknames.
    ['cambrdge', 'Cambridge'], ['edinbrugh', 'Edinburgh Waverley'], ['manchster', 'Manchester Piccadilly'],
    ['brum', 'Birmingham New Street'], ['bham', 'Birmingham New Street'], ['mk', 'Milton Keynes Central'],
  ];
  for (const [text, first] of cases) assert.equal((await offered(text))[0], first, text);
  await offered('cambrdge');
  await noAxeViolations(page, 'suggestions for a slip');
  await screenshot(page, 'desktop-light-suggestions-slip', { firstScreen: true });
  const liv = await offered('liv');
  assert.ok(liv.slice(0, 4).includes('London Liverpool Street'), liv.join(', '));
  // ArrowDown and Enter take the first: "kings" to Cambridge is the Kings Cross board.
  await offered('kings');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.getByLabel('To', { exact: true }).fill('Cambridge');
  await page.getByLabel('To', { exact: true }).press('Enter');
  await page.waitForURL((u) => u.search === '?from=KGX&to=CBG');
  await waitForBoard(page);
  await context.close();
});

test('a board older than 12 hours is dated, and the card says it is out of date', async () => {
  // The longer lines have their room from the start, at every width.
  for (const viewport of [desktop, mobile, { width: 320, height: 640 }]) {
    const { context, page } = await openPage({ viewport, clock: 'none' });
    await page.clock.setFixedTime(new Date(boardTime.getTime() + 20 * 3_600_000));
    await page.goto(base + '/?from=KGX&to=CBG');
    await waitForBoard(page);
    assert.equal(await page.locator('#updated').textContent(), 'Updated 14 Mar 2025, 14:37 Out of date');
    assert.equal(await page.locator('#next .countdown').textContent(), 'Out of date (from 14 Mar 2025)');
    assert.match(await page.locator('#summary').textContent(), /Out of date: board from 14 Mar 2025, 14:37\.$/);
    await noShift(page, `a dated board at ${viewport.width}`);
    await screenshot(page, `dated-${viewport.width}`, { firstScreen: true });
    await context.close();
  }
});

test('the next-train card shows the platform, and for a late train the expected time beside the booked one', async () => {
  const cases = [
    { next: { sta: '14:52', eta: '15:03' }, big: '14:52', status: 'Expected 15:03', late: '11 min late', platform: 'Platform 11', countdown: 'Leaves in 26 min' },
    { next: { sta: '15:12', eta: 'Delayed' }, big: '15:12', status: 'Delayed', late: null, platform: 'Platform not known yet', countdown: '' },
  ];
  for (const c of cases) {
    for (const viewport of [desktop, mobile]) {
      const { context, page } = await openPage({ viewport });
      await page.route('**/getnexttraintimes?*', (route) => route.fulfill({ status: 200, body: JSON.stringify(c.next), contentType: 'application/json' }));
      await page.goto(base + '/?from=KGX&to=CBG');
      await waitForBoard(page);
      const card = page.locator('#next');
      assert.equal(await card.locator('.big').innerText(), c.big);
      assert.equal(await card.locator('.status').innerText(), c.status);
      assert.equal(await card.locator('.platform').innerText(), c.platform);
      assert.equal(await card.locator('.countdown').innerText(), c.countdown);
      if (c.late) assert.equal(await card.locator('.late-by').innerText(), c.late);
      assert.match(await page.locator('#summary').textContent(), new RegExp(c.platform.toLowerCase()));
      if (c.late) await screenshot(page, `${viewport === desktop ? 'desktop' : 'mobile'}-light-card-late`, { firstScreen: true });
      await context.close();
    }
  }
});

test('the demo opens on a countdown and says its boards are samples', async () => {
  for (const viewport of [desktop, mobile, { width: 320, height: 640 }]) {
    const { context, page, consoleErrors } = await openPage({ viewport, clock: 'none' });
    await page.goto(demo + '/?from=KGX&to=CBG');
    await waitForBoard(page);
    const countdown = await page.locator('#next .countdown').innerText();
    const mins = Number(/^Leaves in (\d+) min$/.exec(countdown)?.[1]);
    assert.ok(mins >= 5 && mins <= 8, countdown);
    assert.match(await page.locator('#updated').innerText(), /^Updated \d\d:\d\d, just now$/);
    assert.equal(await page.locator('.tagline').innerText(), 'Sample boards, not live');
    const footer = await page.locator('footer').innerText();
    assert.match(footer, /sample boards/);
    assert.doesNotMatch(footer, /come live/);
    assert.match(await page.locator('#summary').textContent(), /^Sample board, not live times\./);
    await noShift(page, `the demo at ${viewport.width}`);
    await screenshot(page, `demo-${viewport.width}`, { firstScreen: viewport.width < 640 });
    assert.deepEqual(consoleErrors, []);
    await context.close();
  }
  // Off the demo, the page claims live times.
  const { context, page } = await openPage();
  await page.goto(base + '/?from=KGX&to=CBG');
  await waitForBoard(page);
  assert.equal(await page.locator('.tagline').innerText(), 'Live train times');
  assert.match(await page.locator('footer').innerText(), /come live/);
  await context.close();
});

test('pin a journey, take the return journey in one tap, and share it', async () => {
  const { context, page } = await openPage();
  await page.goto(base + '/?from=KGX&to=CBG');
  await waitForBoard(page);
  const pin = page.getByRole('button', { name: 'Pin', exact: true });
  assert.equal(await pin.getAttribute('aria-pressed'), 'false');
  await pin.click();
  assert.equal(await pin.getAttribute('aria-pressed'), 'true');
  await page.getByRole('button', { name: 'Return journey: Cambridge to London Kings Cross' }).click();
  await page.waitForURL((u) => u.search === '?from=CBG&to=KGX');
  await page.waitForFunction(() => document.querySelector('#board-title').textContent === 'Cambridge to London Kings Cross');
  assert.equal(await pin.getAttribute('aria-pressed'), 'false');
  // The pinned journey stays first however many others come after it.
  for (const [f, t] of [['EUS', 'MAN'], ['KGX', 'EDB'], ['CBG', 'EDB'], ['EUS', 'EDB'], ['MAN', 'EUS'], ['EDB', 'KGX'], ['EDB', 'CBG']]) {
    await page.goto(`${base}/?from=${f}&to=${t}`);
    await page.waitForFunction(() => document.documentElement.dataset.phase === 'shown');
  }
  // The first chip, as it reads on screen.
  const first = await page.locator('#recent-list li').first().evaluate((li) => {
    const shown = li.querySelector('.recent-go').cloneNode(true);
    shown.querySelectorAll('.visually-hidden').forEach((n) => n.remove());
    return [li.classList.contains('pinned'), Boolean(shown.querySelector('svg.pin-mark')), shown.textContent];
  });
  assert.deepEqual(first, [true, true, 'London Kings Cross→Cambridge']);
  assert.ok(await page.getByRole('button', { name: 'Pinned: London Kings Cross to Cambridge', exact: true }).isVisible());
  assert.equal(await page.locator('#recent-title').textContent(), 'Your journeys');
  await noAxeViolations(page, 'pinned and recent journeys');
  await page.getByRole('button', { name: 'Unpin London Kings Cross to Cambridge' }).click();
  assert.ok(await page.getByRole('button', { name: 'London Kings Cross to Cambridge', exact: true }).isVisible());

  // Share: the system's share sheet where there is one...
  await page.goto(base + '/?from=KGX&to=CBG');
  await waitForBoard(page);
  await page.evaluate(() => {
    navigator.share = (data) => {
      window.shared = data;
      return Promise.resolve();
    };
  });
  await page.getByRole('button', { name: 'Share' }).click();
  await page.waitForFunction(() => window.shared);
  const shared = await page.evaluate(() => window.shared);
  assert.equal(shared.url, `${base}/?from=KGX&to=CBG`);
  assert.equal(shared.title, 'London Kings Cross to Cambridge · Quorvane');
  await context.close();
  // ...otherwise the link is copied, and the page says so.
  const plain = await openPage();
  await plain.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  await plain.page.addInitScript(() => delete Navigator.prototype.share);
  await plain.page.goto(base + '/?from=KGX&to=CBG');
  await waitForBoard(plain.page);
  await plain.page.getByRole('button', { name: 'Share' }).click();
  await plain.page.locator('#share-note').waitFor({ state: 'visible' });
  assert.equal(await plain.page.locator('#share-note').innerText(), 'Link copied.');
  assert.equal(await plain.page.evaluate(() => navigator.clipboard.readText()), `${base}/?from=KGX&to=CBG`);
  await screenshot(plain.page, 'desktop-light-shared', { firstScreen: true });
  await plain.context.close();
});

// WCAG's contrast ratio of two CSS colours ("rgb(r, g, b)").
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, b2] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const s = Number(v) / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b2;
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

test('the focus ring stands out at least 3:1 from what it sits on, in light and dark', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const { context, page } = await openPage({ colorScheme });
    await page.goto(base + '/?from=KGX&to=CBG');
    await waitForBoard(page);
    await page.goto(base + '/?from=EUS&to=MAN'); // a recent journey, for its chip
    await waitForBoard(page);
    const rings = [];
    for (const target of ['.skip', '#from', '#swap', '#go', '.recent-go', '.recent-remove', '#return', '#pin', '#refresh', '#messages a, #departures-body td']) {
      await page.keyboard.press('Escape');
      const found = await page.evaluate((sel) => {
        const node = document.querySelector(sel);
        if (!node) return null;
        node.focus();
        const style = getComputedStyle(node);
        // What the ring sits on: the masthead under the skip link; otherwise the first
        // ancestor (the chip's own face for a ring drawn inside it) with a colour of its own.
        if (node.classList.contains('skip')) {
          return { ring: style.outlineColor, under: ['rgb(28, 63, 168)', 'rgb(42, 86, 212)'], width: style.outlineWidth };
        }
        let at = Number.parseFloat(style.outlineOffset) < 0 ? node : node.parentElement;
        while (at && /rgba\(0, 0, 0, 0\)|transparent/.test(getComputedStyle(at).backgroundColor)) at = at.parentElement;
        return { ring: style.outlineColor, under: [getComputedStyle(at ?? document.body).backgroundColor], width: style.outlineWidth };
      }, target);
      if (!found || !found.ring) continue;
      rings.push(target);
      assert.ok(Number.parseFloat(found.width) >= 2, `${colorScheme} ${target}: ring ${found.width} wide`);
      for (const under of found.under) {
        const ratio = contrast(found.ring, under);
        assert.ok(ratio >= 3, `${colorScheme} ${target}: ring ${found.ring} on ${under} is ${ratio.toFixed(2)}:1`);
      }
    }
    assert.ok(rings.length >= 8, rings.join(', '));
    await context.close();
  }
});

test('replacement buses are on the board and the card, named as buses', async () => {
  for (const viewport of [mobile, desktop]) {
    const { context, page, pageErrors } = await openPage({ viewport });
    const buses = [8, 23, 38].map((m) => service(m, { bus: true, operator: 'Greater Anglia', to: 'Ely' }));
    await serveBoards(page, () => builtBoard({ buses }), () => ({ sta: buses[0].std, eta: 'On time' }));
    await page.goto(base + '/?from=KGX&to=CBG');
    await waitForBoard(page, 3);
    const cells = await rows(page).evaluateAll((trs) => trs.map((tr) => [tr.dataset.kind, ...[...tr.querySelectorAll('td')].slice(0, 3).map((td) => td.innerText.trim())]));
    assert.deepEqual(cells.map((c) => c.slice(0, 2)), buses.map((b) => ['bus', b.std]));
    assert.ok(cells.every((c) => /^BUS$/i.test(c[3])), cells.join(' | '));
    assert.match(await page.locator('#board-empty').innerText(), /^Buses replace the trains from London Kings Cross to Cambridge/);
    assert.equal(await page.locator('#next-title').innerText(), 'NEXT DEPARTURE'); // set in small capitals
    assert.equal(await page.locator('#next .big').innerText(), buses[0].std);
    assert.equal(await page.locator('#next .platform').innerText(), 'Bus · Greater Anglia');
    assert.match(await page.locator('#next .countdown').innerText(), /^Leaves in 8 min$/);
    assert.doesNotMatch(await page.locator('#next').innerText(), /Platform not known/);
    const said = await page.locator('#summary').textContent();
    assert.match(said, /^3 departures from London Kings Cross to Cambridge \(3 buses\)\. Buses replace the trains\. Next departure: bus at \d\d:\d\d, On time\./);
    await noAxeViolations(page, `a bus-only board at ${viewport.width}`);
    await screenshot(page, `${viewport === desktop ? 'desktop' : 'mobile'}-light-buses`, { firstScreen: viewport === mobile });
    assert.deepEqual(pageErrors, []);
    await context.close();
  }
});

test('past a cancelled first train the card shows the next that runs; all cancelled, it says so', async () => {
  const fault = 'This train has been cancelled because of a fault on this train';
  const running = [service(16, { platform: '9' }), service(23, { platform: '10' }), service(38, { etd: ukClock(41) })];
  const notice = [{ value: 'Disruption between Hitchin and Cambridge.' }];
  const cases = [
    { name: 'first cancelled', trains: [service(8, { cancelled: true, reason: fault }), ...running], shot: 'cancelled-first' },
    { name: 'all cancelled', trains: [service(8, { cancelled: true, reason: fault }), service(16, { cancelled: true })], shot: 'all-cancelled' },
  ];
  for (const c of cases) {
    const { context, page, pageErrors } = await openPage({ viewport: mobile });
    await serveBoards(page, () => builtBoard({ trains: c.trains, messages: notice }), () => ({ sta: c.trains[0].std, eta: 'Cancelled' }));
    await page.goto(base + '/?from=KGX&to=CBG');
    await waitForBoard(page, c.trains.length);
    const card = page.locator('#next');
    assert.doesNotMatch(await card.innerText(), /Platform not known/, c.name);
    if (c.name === 'first cancelled') {
      assert.equal(await largestText(page), running[0].std, 'the largest time is the train that runs');
      assert.equal(await card.locator('.passed').innerText(), `${c.trains[0].std} cancelled: a fault on this train`);
      assert.equal(await card.locator('.platform').innerText(), 'Platform 9');
      assert.equal(await card.locator('.countdown').innerText(), 'Leaves in 16 min');
      assert.equal(await card.locator('.then').innerText(), `Then ${running[1].std}, ${running[2].std}`);
      assert.match(await page.locator('#summary').textContent(), new RegExp(`The ${c.trains[0].std} is cancelled\\. The next train is the ${running[0].std}, On time, platform 9\\.`));
    } else {
      assert.equal(await card.locator('.all-cancelled').innerText(), 'Every departure on the board is cancelled.');
      assert.match(await card.innerText(), /Reason given: a fault on this train/);
      assert.equal(await card.getByRole('link', { name: 'See the disruption notices on the board' }).getAttribute('href'), '#messages');
      assert.equal(await card.locator('.big').count(), 0, 'no time to go for');
    }
    await noAxeViolations(page, c.name);
    await screenshot(page, `mobile-light-${c.shot}`, { firstScreen: true });
    assert.deepEqual(pageErrors, [], c.name);
    await context.close();
  }
});

test('Enter opens the station the list shows first; a code opens when the list shows it first', async () => {
  const { context, page } = await openPage();
  const cases = [['cam'], ['liv'], ['car'], ['bri'], ['she'], ['dun'], ['kgx', 'KGX'], ['cbg', 'CBG'], ['man', 'MAN']];
  for (const [typed, code] of cases) {
    await page.goto(base + '/');
    await page.getByLabel('From', { exact: true }).fill(typed === 'kgx' ? 'EUS' : 'KGX');
    await page.getByLabel('To', { exact: true }).fill(typed);
    const first = page.locator('#to-list li').first();
    await first.waitFor();
    const shown = await first.locator('.code').innerText();
    if (code) assert.equal(shown, code, typed);
    await page.getByLabel('To', { exact: true }).press('Enter');
    await page.waitForURL((u) => u.searchParams.get('to') === shown, { timeout: 5_000 }).catch(() => {
      throw new Error(`${typed}: the list showed ${shown} first, Enter opened ${new URL(page.url()).search}`);
    });
  }
  await context.close();
});

test('long notices are folded to two lines under the card, and More opens one', async () => {
  const long = (n) => ({ value: `Notice ${n}: ${'Engineering work between Hitchin and Cambridge means that buses replace some trains, and journeys take longer. '.repeat(3)}<a href="https://www.nationalrail.co.uk/">Plan ahead</a>.` });
  const { context, page } = await openPage({ viewport: { width: 320, height: 640 }, clock: 'fake' });
  await serveBoards(page, () => builtBoard({ trains: [service(8, { platform: '9' })], messages: [long(1), long(2)] }), () => ({ sta: ukClock(8), eta: 'On time' }));
  await page.goto(base + '/?from=KGX&to=CBG');
  await waitForBoard(page, 1);
  const notices = page.locator('#messages p');
  const lines = (p) => p.evaluate((n) => Math.round(n.clientHeight / Number.parseFloat(getComputedStyle(n).lineHeight)));
  assert.deepEqual([await lines(notices.nth(0)), await lines(notices.nth(1))], [2, 2]);
  const cardBottom = (await page.locator('#next').boundingBox()).y + (await page.locator('#next').boundingBox()).height;
  assert.ok(cardBottom < (await page.locator('#messages').boundingBox()).y, 'the card comes first');
  const more = page.getByRole('button', { name: 'More' });
  assert.equal(await more.count(), 2);
  assert.equal(await more.first().getAttribute('aria-expanded'), 'false');
  await screenshot(page, 'mobile-320-notices-folded', { firstScreen: true });
  await more.first().click();
  const less = page.getByRole('button', { name: 'Less' });
  assert.equal(await less.getAttribute('aria-expanded'), 'true');
  assert.ok((await lines(notices.nth(0))) > 4, 'opened in full');
  await noAxeViolations(page, 'folded notices');
  // A refresh keeps the opened notice open and the other folded.
  await page.clock.runFor(60_000);
  await page.waitForFunction(() => !document.querySelector('#board').hasAttribute('aria-busy'));
  assert.deepEqual(await page.locator('#messages .more').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-expanded'))), ['true', 'false']);
  await context.close();
});

test('the live region speaks only of change; alerts tell of a new platform, a delay and a cancellation', async () => {
  const { context, page, pageErrors } = await openPage({ viewport: mobile, clock: 'fake' });
  await context.grantPermissions(['notifications'], { origin: base });
  // The page's notifications, and its requests for permission, recorded.
  await page.addInitScript(() => {
    const Real = window.Notification;
    Object.assign(window, { notified: [], asked: 0 });
    const Recorded = function (title, options) {
      window.notified.push(options.body);
    };
    Object.defineProperty(Recorded, 'permission', { get: () => Real.permission });
    Recorded.requestPermission = () => (window.asked++, Real.requestPermission());
    window.Notification = Recorded;
    window.said = [];
    addEventListener('DOMContentLoaded', () => {
      const region = document.querySelector('#summary');
      new MutationObserver(() => window.said.push(region.textContent)).observe(region, { childList: true, characterData: true, subtree: true });
    });
  });
  const first = (more) => service(8, more);
  const later = [service(16, { platform: '10' }), service(23, { platform: '11' })];
  const boards = [
    [first()], [first()], // unchanged
    [first({ platform: '9' })], // platform announced
    [first({ platform: '7', etd: ukClock(14) })], // platform changed, now 6 min late
    [first({ cancelled: true, reason: 'This train has been cancelled because of a fault on this train' })],
    null, // the refresh fails
    [first({ cancelled: true })], // and recovers
  ];
  // Each board made at its refresh, so that none is out of date.
  const boardAt = (n) => boards[Math.min(n, boards.length - 1)] && builtBoard({ trains: [...boards[Math.min(n, boards.length - 1)], ...later], minutesLater: n });
  await serveBoards(page, boardAt, () => ({ sta: ukClock(8), eta: 'On time' }));
  await page.goto(base + '/?from=KGX&to=CBG');
  await waitForBoard(page, 3);
  assert.equal(await page.evaluate(() => window.asked), 0, 'no permission asked on load');
  await page.getByRole('button', { name: 'Alerts' }).click();
  await page.locator('#share-note').filter({ hasText: 'Alerts are on' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Alerts' }).getAttribute('aria-pressed'), 'true');
  const idle = () => page.waitForFunction(() => !document.querySelector('#board').hasAttribute('aria-busy'));
  const said = () => page.evaluate(() => window.said);
  const route = 'London Kings Cross to Cambridge';
  const [a, b] = [ukClock(8), later[0].std];
  const steps = [
    { spoken: null, alerts: [] },
    { spoken: new RegExp(`The next train is the ${a}, On time, platform 9\\.`), alerts: [`${route}: the ${a} leaves from platform 9.`] },
    { spoken: /expected \d\d:\d\d, 6 min late, platform 7\./, alerts: [`${route}: platform change, the ${a} now leaves from platform 7, not 9.`, `${route}: the ${a} is now 6 min late, expected ${ukClock(14)}.`] },
    { spoken: new RegExp(`The ${a} is cancelled\\. The next train is the ${b}`), alerts: [`${route}: the ${a} is cancelled. The next train is the ${b} from platform 10.`] },
    { spoken: /Could not update at \d\d:\d\d \(the departure service failed\)/, alerts: [] },
    { spoken: /Updated \d\d:\d\d\.$/, alerts: [] },
  ];
  let count = (await said()).length;
  assert.equal(count, 1, 'the first board is announced once');
  const raised = [];
  for (const [n, step] of steps.entries()) {
    await page.clock.runFor(n === 5 ? 15_000 : 60_000); // after the failure, the retry
    await idle();
    const now = await said();
    if (step.spoken) {
      assert.equal(now.length, count + 1, `step ${n}: one announcement`);
      assert.match(now.at(-1), step.spoken, `step ${n}`);
    } else {
      assert.equal(now.length, count, `step ${n}: an unchanged refresh says nothing`);
    }
    count = now.length;
    raised.push(...step.alerts);
    assert.deepEqual(await page.evaluate(() => window.notified), raised, `step ${n}: notifications`);
    if (n === 3) {
      assert.deepEqual(await page.locator('#alerts .alert-item p').allInnerTexts(), raised.slice(-2).reverse(), 'the newest two, newest first');
      await noAxeViolations(page, 'alerts');
      await screenshot(page, 'mobile-light-alerts', { firstScreen: true });
    }
  }
  assert.ok(!(await said()).some((t) => /The no service/.test(t)));
  await page.getByRole('button', { name: 'Dismiss alert' }).first().click();
  assert.equal(await page.locator('#alerts .alert-item').count(), 1);
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('without the station list a code still works, and the form says why a name does not', async () => {
  // No worker: its kept copy would answer for the list.
  const { context, page } = await openPage({ serviceWorkers: 'block' });
  await page.route('**/stations.json', (route) => route.abort('internetdisconnected'));
  await page.goto(base + '/');
  await enterJourney(page, 'London Kings Cross', 'CBG');
  const note = page.locator('#from-error');
  await note.waitFor({ state: 'visible' });
  assert.match(await note.textContent(), /^The station list could not load/);
  assert.doesNotMatch(await note.textContent(), /does not match|not a station code/);
  await noAxeViolations(page, 'no station list');
  await screenshot(page, 'desktop-light-no-station-list', { firstScreen: true });
  // A code goes through as it is, with no question.
  await enterJourney(page, 'kgx', 'CBG');
  await page.waitForURL((u) => u.search === '?from=KGX&to=CBG');
  await waitForBoard(page);
  await context.close();
});

test('pins: the seventh says the limit, and pins made in another tab show here', async () => {
  const { context, page } = await openPage();
  const pins = ['EUS-MAN', 'KGX-EDB', 'CBG-EDB', 'EUS-EDB', 'MAN-EUS', 'EDB-KGX'].map((j) => ({ from: j.slice(0, 3), to: j.slice(4), pinned: true }));
  await page.goto(base + '/');
  await page.evaluate((list) => localStorage.setItem('quorvane.recent', JSON.stringify(list)), pins);
  await page.goto(base + '/?from=KGX&to=CBG');
  await waitForBoard(page);
  const pin = page.getByRole('button', { name: 'Pin', exact: true });
  await pin.click();
  assert.equal(await pin.getAttribute('aria-pressed'), 'false');
  assert.equal(await page.locator('#share-note').innerText(), 'You can pin up to six journeys: unpin one of them to pin this one.');
  await screenshot(page, 'desktop-light-pin-limit', { firstScreen: true });
  // Another tab unpins one and pins this journey: this tab follows.
  const other = await context.newPage();
  await other.clock.setFixedTime(boardTime);
  await other.goto(base + '/?from=KGX&to=CBG');
  await waitForBoard(other);
  await other.getByRole('button', { name: 'Unpin EUS to MAN' }).click();
  await other.getByRole('button', { name: 'Pin', exact: true }).click();
  await page.waitForFunction(() => document.querySelector('#pin').getAttribute('aria-pressed') === 'true');
  assert.ok(await page.getByRole('button', { name: 'Pinned: EUS to MAN' }).isHidden());
  await context.close();
});

test('a journey the board names only by code is named from the station list', async () => {
  const { context, page } = await openPage();
  await page.goto(base + '/?from=BHM&to=EUS');
  await page.waitForFunction(() => document.querySelector('#board-title').textContent === 'Birmingham New Street to London Euston');
  assert.deepEqual(await foldedEnds(page), ['Birmingham New Street', 'London Euston']);
  await context.close();
});

test('the offline shell installs with the page the browser already has, not a second download', async () => {
  // A context of its own with no request routing, which would turn the browser's cache off.
  const context = await browser.newContext({ locale: 'en-GB', timezoneId: 'Europe/London' });
  const page = await context.newPage();
  const served = () => fs.readFileSync(process.env.QV_ACCESS_LOG, 'utf8').split('\n').filter(Boolean).map((l) => /"GET (\S+)/.exec(l)?.[1]);
  const before = served().length;
  await page.goto(base + '/?from=KGX&to=CBG');
  await page.evaluate(() => navigator.serviceWorker.ready);
  await page.waitForFunction(async () => Boolean(await (await caches.open('quorvane-shell')).match('./')));
  await context.close();
  const pages = served().slice(before).filter((p) => p === '/' || p.startsWith('/?'));
  assert.deepEqual(pages, ['/?from=KGX&to=CBG'], 'the page once, by the browser');
});
