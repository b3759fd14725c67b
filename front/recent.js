// Recent journeys, newest first, kept in this browser only. Storage can be missing or full
// (private windows, quotas): then the list simply stays empty.
const KEY = 'quorvane.recent';
const LIMIT = 6;

const valid = (j) => j && /^[A-Z]{3}$/.test(j.from) && /^[A-Z]{3}$/.test(j.to);

export function readRecent() {
  try {
    const list = JSON.parse(localStorage.getItem(KEY) || '[]');
    return Array.isArray(list) ? list.filter(valid).slice(0, LIMIT) : [];
  } catch {
    return [];
  }
}

function write(list) {
  try {
    localStorage.setItem(KEY, JSON.stringify(list));
  } catch {
    // Nothing to do: the journey still works, it is just not remembered.
  }
}

export function rememberJourney(j) {
  const entry = { from: j.from, to: j.to, fromName: j.fromName, toName: j.toName };
  const rest = readRecent().filter((r) => r.from !== j.from || r.to !== j.to);
  write([entry, ...rest].slice(0, LIMIT));
}

export function forgetJourney(from, to) {
  write(readRecent().filter((r) => r.from !== from || r.to !== to));
}
