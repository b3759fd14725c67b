// Recent and pinned journeys, kept in this browser only: pinned ones first and kept until
// unpinned, then the recent ones, newest first. Storage can be missing or full (private
// windows, quotas): then the list simply stays empty.
const KEY = 'quorvane.recent';
const LIMIT = 6; // recent journeys besides the pinned ones
const PINS = 6;

const valid = (j) => j && /^[A-Z]{3}$/.test(j.from) && /^[A-Z]{3}$/.test(j.to);
const same = (a, b) => a.from === b.from && a.to === b.to;

function read() {
  try {
    const list = JSON.parse(localStorage.getItem(KEY) || '[]');
    return Array.isArray(list) ? list.filter(valid) : [];
  } catch {
    return [];
  }
}

// Pinned first (in the order they were pinned), then the recent ones, each list at its limit.
const ordered = (list) => [...list.filter((j) => j.pinned).slice(0, PINS), ...list.filter((j) => !j.pinned).slice(0, LIMIT)];

export const readRecent = () => ordered(read());

function write(list) {
  try {
    localStorage.setItem(KEY, JSON.stringify(ordered(list)));
  } catch {
    // Nothing to do: the journey still works, it is just not remembered.
  }
}

export function rememberJourney(j) {
  const list = read();
  const pinned = list.find((r) => same(r, j) && r.pinned);
  const entry = { from: j.from, to: j.to, fromName: j.fromName, toName: j.toName, ...(pinned ? { pinned: true } : {}) };
  // A pinned journey keeps its place; a recent one moves to the front of the recent ones.
  write(pinned ? list.map((r) => (same(r, j) ? entry : r)) : [entry, ...list.filter((r) => !same(r, j))]);
}

export const isPinned = (j) => read().some((r) => same(r, j) && r.pinned);

// Pins or unpins a journey; false when it could not be pinned (the pins are full).
export function setPinned(j, pinned) {
  const list = read();
  if (pinned && !isPinned(j) && list.filter((r) => r.pinned).length >= PINS) return false;
  const entry = { from: j.from, to: j.to, fromName: j.fromName, toName: j.toName, ...(pinned ? { pinned: true } : {}) };
  const rest = list.filter((r) => !same(r, j));
  write(pinned ? [...rest.filter((r) => r.pinned), entry, ...rest.filter((r) => !r.pinned)] : [entry, ...rest]);
  return true;
}

export function forgetJourney(from, to) {
  write(read().filter((r) => r.from !== from || r.to !== to));
}
