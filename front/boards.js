// The last board of each recent journey, kept in cache storage so that it can be shown with no
// network. Storage may be missing (an address that is not a secure context) or full: then
// nothing is kept and nothing fails.
const keyOf = (journey) => new URL(`saved-board?from=${encodeURIComponent(journey.from)}&to=${encodeURIComponent(journey.to)}`, location.href).href;
const withStore = (use, none) => (self.caches ? caches.open('quorvane-boards').then(use) : Promise.resolve()).catch(() => none);

// Keeps both answers of a journey (next may be null) with the time they arrived.
export const saveBoard = (journey, list, next) =>
  withStore((cache) => cache.put(keyOf(journey), new Response(JSON.stringify({ savedAt: Date.now(), list, next }))));

// The saved answers of a journey, { savedAt, list, next }, or null.
export const savedBoard = (journey) =>
  withStore((cache) => cache.match(keyOf(journey)).then((response) => (response ? response.json() : null)), null).then((saved) => saved ?? null);

// Drops the boards of journeys that have left the recent list.
export function keepBoardsOf(journeys) {
  const keep = new Set(journeys.map(keyOf));
  return withStore((cache) => cache.keys().then((keys) => Promise.all(keys.filter((request) => !keep.has(request.url)).map((request) => cache.delete(request)))));
}
