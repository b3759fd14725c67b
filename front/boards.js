// The last board of each recent journey, kept in cache storage so that it can be shown with no
// network. Storage may be missing (an address that is not a secure context) or full: then
// nothing is kept and nothing fails.
const keyOf = (j) => new URL(`saved-board?from=${encodeURIComponent(j.from)}&to=${encodeURIComponent(j.to)}`, location.href).href;
const withStore = (use, none) => (self.caches ? caches.open('quorvane-boards').then(use) : Promise.resolve()).catch(() => none);

// Keeps both answers of a journey (next may be null) with the time they arrived.
export const saveBoard = (j, list, next) =>
  withStore((c) => c.put(keyOf(j), new Response(JSON.stringify({ savedAt: Date.now(), list, next }))));

// The saved answers of a journey, { savedAt, list, next }, or null.
export const savedBoard = (j) => withStore((c) => c.match(keyOf(j)).then((r) => (r ? r.json() : null)), null).then((v) => v ?? null);

// Drops the boards of journeys that have left the recent list.
export function keepBoardsOf(journeys) {
  const keep = new Set(journeys.map(keyOf));
  return withStore((c) => c.keys().then((keys) => Promise.all(keys.filter((r) => !keep.has(r.url)).map((r) => c.delete(r)))));
}
