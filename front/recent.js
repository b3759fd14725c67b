// Recent and pinned journeys, kept in this browser only: pinned ones first and kept until
// unpinned, then the recent ones, newest first. Storage can be missing or full (private
// windows, quotas): then the list simply stays empty.
const KEY = 'quorvane.recent';
const LIMIT = 6; // recent journeys besides the pinned ones
const PINS = 6;

const valid = (journey) => journey && /^[A-Z]{3}$/.test(journey.from) && /^[A-Z]{3}$/.test(journey.to);
const same = (one, other) => one.from === other.from && one.to === other.to;

function read() {
  try {
    const list = JSON.parse(localStorage.getItem(KEY) || '[]');
    return Array.isArray(list) ? list.filter(valid) : [];
  } catch {
    return [];
  }
}

// Pinned first (in the order they were pinned), then the recent ones, each list at its limit.
const ordered = (list) => [...list.filter((journey) => journey.pinned).slice(0, PINS), ...list.filter((journey) => !journey.pinned).slice(0, LIMIT)];

export const readRecent = () => ordered(read());

function write(list) {
  try {
    localStorage.setItem(KEY, JSON.stringify(ordered(list)));
  } catch {
    // Nothing to do: the journey still works, it is just not remembered.
  }
}

export function rememberJourney(journey) {
  const list = read();
  const pinned = list.find((kept) => same(kept, journey) && kept.pinned);
  const entry = { from: journey.from, to: journey.to, fromName: journey.fromName, toName: journey.toName, ...(pinned ? { pinned: true } : {}) };
  // A pinned journey keeps its place; a recent one moves to the front of the recent ones.
  write(pinned ? list.map((kept) => (same(kept, journey) ? entry : kept)) : [entry, ...list.filter((kept) => !same(kept, journey))]);
}

export const isPinned = (journey) => read().some((kept) => same(kept, journey) && kept.pinned);

// Pins or unpins a journey; false when it could not be pinned (the pins are full).
export function setPinned(journey, pinned) {
  const list = read();
  if (pinned && !isPinned(journey) && list.filter((kept) => kept.pinned).length >= PINS) return false;
  const entry = { from: journey.from, to: journey.to, fromName: journey.fromName, toName: journey.toName, ...(pinned ? { pinned: true } : {}) };
  const rest = list.filter((kept) => !same(kept, journey));
  write(pinned ? [...rest.filter((kept) => kept.pinned), entry, ...rest.filter((kept) => !kept.pinned)] : [entry, ...rest]);
  return true;
}

export function forgetJourney(from, to) {
  write(read().filter((kept) => kept.from !== from || kept.to !== to));
}
