// The offline shell: the page's own files, answered from the network while it answers and from
// the copy kept here when it does not. The endpoints pass untouched (the page keeps the saved
// boards itself, in quorvane-boards).
const SHELL = 'quorvane-shell';
const KEEP = [SHELL, 'quorvane-boards'];
// The page's files, written in by front/build.mjs from what it puts in dist/: "./" (the page
// itself) and every other file but this worker and the station list.
const FILES = '';
// Kept once the page has used it, not fetched at install: the station list is most of the
// page's weight and is needed only when a station is typed.
const LATER = 'stations.json';
const home = new URL('./', registration.scope).href;
const installed = [home, ...FILES.split(' ').filter((file) => file && file !== './').map((file) => new URL(file, registration.scope).href)];
const urls = new Set([...installed, new URL(LATER, registration.scope).href]);
// On a weak signal the kept copy is answered after this wait; the network's still replaces it.
const PATIENCE_MS = 3000;

// The files come with Last-Modified and no caching rule, which lets the browser take an old
// copy for fresh for days; revalidating every time makes a new deployment show on the next visit.
const fresh = (url) => fetch(url, { cache: 'no-cache' });

// The page itself has no validator to revalidate with: the copy the browser has just loaded
// (at its own address, the journey in the query) is taken from the browser's cache rather than
// fetched again in full; the next visit refreshes it.
async function atInstall(url) {
  if (url !== home) return fresh(url);
  const open = await clients.matchAll({ type: 'window', includeUncontrolled: true });
  const page = open.map((client) => new URL(client.url)).find((address) => address.origin + address.pathname === home);
  return fetch(page ? page.origin + page.pathname + page.search : home, { cache: 'force-cache' });
}

addEventListener('install', (event) => {
  const keep = (cache, url) => atInstall(url).then((response) => response.ok && cache.put(url, response));
  event.waitUntil(
    caches
      .open(SHELL)
      .then((cache) => Promise.all(installed.map((url) => keep(cache, url))))
      .then(() => skipWaiting()),
  );
});

addEventListener('activate', (event) => {
  const drop = (store, keys, wanted) => Promise.all(keys.filter((key) => !wanted(key)).map((key) => store.delete(key)));
  event.waitUntil(
    caches
      .keys()
      .then((names) => drop(caches, names, (name) => KEEP.includes(name)))
      .then(() => caches.open(SHELL))
      .then((cache) => cache.keys().then((requests) => drop(cache, requests, (request) => urls.has(request.url))))
      .then(() => clients.claim()),
  );
});

addEventListener('fetch', (event) => {
  const { request } = event;
  const url = new URL(request.url);
  // Every address of the page is "/" with a journey in its query.
  const navigation = request.mode === 'navigate';
  const key = navigation ? registration.scope : url.origin + url.pathname;
  if (request.method !== 'GET' || !urls.has(key) || (!navigation && url.search)) return;
  event.respondWith(answer(event, key, navigation ? request.url : key));
});

async function answer(event, key, url) {
  const cache = await caches.open(SHELL);
  const network = fresh(url).then(async (response) => (response.ok && (await cache.put(key, response.clone())), response));
  event.waitUntil(network.catch(() => {}));
  const kept = await cache.match(key);
  if (!kept) return network;
  return Promise.race([network.catch(() => kept), new Promise((ok) => setTimeout(ok, PATIENCE_MS, kept))]);
}
