// The offline shell. The page's own files are answered from the network whenever it answers
// (revalidated, so a new deployment of dist/ shows on the next visit) and from the copy kept
// here when it does not. The train endpoints are never cached here: the page keeps the last
// board of each recent journey itself, in cache storage under quorvane-boards.
const SHELL_CACHE = 'quorvane-shell';
const BOARDS_CACHE = 'quorvane-boards';
const SHELL = [
  './', 'style.css', 'app.js', 'api.js', 'boards.js', 'combobox.js', 'recent.js', 'render.js',
  'stations.js', 'time.js', 'stations.json', 'icon.svg', 'manifest.json',
];
// On a weak signal the kept copy is answered after this wait, and the network copy still
// replaces it for the next visit when it arrives.
const PATIENCE_MS = 3000;

const shellUrls = new Set(SHELL.map((u) => new URL(u, self.registration.scope).href));

// The static files come with Last-Modified and no caching rule of their own, so the browser's
// cache may consider an old copy fresh for days: every fetch here revalidates.
const fresh = (url) => fetch(url, { cache: 'no-cache', credentials: 'same-origin' });

self.addEventListener('install', (event) => {
  event.waitUntil(
    caches
      .open(SHELL_CACHE)
      .then((cache) => Promise.all([...shellUrls].map((url) => fresh(url).then((res) => res.ok && cache.put(url, res)))))
      .then(() => self.skipWaiting()),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) => Promise.all(names.filter((n) => n !== SHELL_CACHE && n !== BOARDS_CACHE).map((n) => caches.delete(n))))
      .then(() => caches.open(SHELL_CACHE))
      .then((cache) => cache.keys().then((keys) => Promise.all(keys.filter((r) => !shellUrls.has(r.url)).map((r) => cache.delete(r)))))
      .then(() => self.clients.claim()),
  );
});

self.addEventListener('fetch', (event) => {
  const { request } = event;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  // Every address of the page is "/" with a journey in its query.
  const key = request.mode === 'navigate' ? new URL('./', self.registration.scope).href : url.origin + url.pathname;
  if (!shellUrls.has(key) || (request.mode !== 'navigate' && url.search)) return;
  event.respondWith(shellAnswer(event, key, request.mode === 'navigate' ? request.url : key));
});

async function shellAnswer(event, key, url) {
  const cache = await caches.open(SHELL_CACHE);
  const network = fresh(url).then(async (res) => {
    if (res.ok) await cache.put(key, res.clone());
    return res;
  });
  event.waitUntil(network.catch(() => {}));
  const kept = await cache.match(key);
  if (!kept) return network;
  const patience = new Promise((resolve) => setTimeout(resolve, PATIENCE_MS, kept));
  return Promise.race([network.catch(() => kept), patience]);
}
