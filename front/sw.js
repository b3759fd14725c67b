// The offline shell: the page's own files, answered from the network while it answers and from
// the copy kept here when it does not. The endpoints pass untouched (the page keeps the saved
// boards itself, in quorvane-boards).
const SHELL = 'quorvane-shell';
const KEEP = [SHELL, 'quorvane-boards'];
const FILES = './ style.css app.js alerts.js api.js boards.js combobox.js recent.js render.js stations.js time.js icon.svg manifest.json';
// Kept once the page has used it, not fetched at install: the station list is most of the
// page's weight and is needed only when a station is typed.
const LATER = 'stations.json';
const installed = FILES.split(' ').map((f) => new URL(f, registration.scope).href);
const urls = new Set([...installed, new URL(LATER, registration.scope).href]);
// On a weak signal the kept copy is answered after this wait; the network's still replaces it.
const PATIENCE_MS = 3000;

// The files come with Last-Modified and no caching rule, which lets the browser take an old
// copy for fresh for days; revalidating every time makes a new deployment show on the next visit.
const fresh = (url) => fetch(url, { cache: 'no-cache' });

// The page itself has no validator to revalidate with: the copy the browser has just loaded
// (at its own address, the journey in the query) is taken from the browser's cache rather than
// fetched again in full; the next visit refreshes it.
const home = installed[0];
async function atInstall(url) {
  if (url !== home) return fresh(url);
  const open = await clients.matchAll({ type: 'window', includeUncontrolled: true });
  const page = open.map((c) => new URL(c.url)).find((u) => u.origin + u.pathname === home);
  return fetch(page ? page.origin + page.pathname + page.search : home, { cache: 'force-cache' });
}

addEventListener('install', (e) => {
  e.waitUntil(
    caches.open(SHELL).then((c) => Promise.all(installed.map((u) => atInstall(u).then((r) => r.ok && c.put(u, r))))).then(() => skipWaiting()),
  );
});

addEventListener('activate', (e) => {
  const drop = (c, keys, keep) => Promise.all(keys.filter((k) => !keep(k)).map((k) => c.delete(k)));
  e.waitUntil(
    caches
      .keys()
      .then((names) => drop(caches, names, (n) => KEEP.includes(n)))
      .then(() => caches.open(SHELL))
      .then((c) => c.keys().then((reqs) => drop(c, reqs, (r) => urls.has(r.url))))
      .then(() => clients.claim()),
  );
});

addEventListener('fetch', (e) => {
  const { request: req } = e;
  const url = new URL(req.url);
  // Every address of the page is "/" with a journey in its query.
  const nav = req.mode === 'navigate';
  const key = nav ? registration.scope : url.origin + url.pathname;
  if (req.method !== 'GET' || !urls.has(key) || (!nav && url.search)) return;
  e.respondWith(answer(e, key, nav ? req.url : key));
});

async function answer(e, key, url) {
  const cache = await caches.open(SHELL);
  const network = fresh(url).then(async (r) => (r.ok && (await cache.put(key, r.clone())), r));
  e.waitUntil(network.catch(() => {}));
  const kept = await cache.match(key);
  if (!kept) return network;
  return Promise.race([network.catch(() => kept), new Promise((ok) => setTimeout(ok, PATIENCE_MS, kept))]);
}
