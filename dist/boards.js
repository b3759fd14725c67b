// The last board of each recent journey, kept in the browser's cache storage so that the page
// can show it with no network. Only journeys on the recent list keep their board; storage may
// be missing (an address that is not a secure context) or full, and then nothing is kept.
const STORE = 'quorvane-boards';

const keyOf = (j) => `saved-board?from=${encodeURIComponent(j.from)}&to=${encodeURIComponent(j.to)}`;
const store = () => (globalThis.caches ? caches.open(STORE) : Promise.reject(new Error('no cache storage')));

// Keeps both answers of a journey with the time they arrived.
export function saveBoard(j, list, next) {
  const body = JSON.stringify({ savedAt: Date.now(), list, next });
  return store()
    .then((c) => c.put(keyOf(j), new Response(body, { headers: { 'Content-Type': 'application/json' } })))
    .catch(() => {});
}

// The saved answers of a journey ({ savedAt, list, next }), or null.
export function savedBoard(j) {
  return store()
    .then((c) => c.match(keyOf(j)))
    .then((res) => (res ? res.json() : null))
    .catch(() => null);
}

// Drops the boards of journeys that have left the recent list.
export function keepBoardsOf(journeys) {
  const keep = new Set(journeys.map((j) => new URL(keyOf(j), location.href).href));
  return store()
    .then((c) => c.keys().then((keys) => Promise.all(keys.filter((r) => !keep.has(r.url)).map((r) => c.delete(r)))))
    .catch(() => {});
}
