// The station list and the rules that turn what a person types into a three-letter code. The
// list (stations.json: every station as "CODE Name|other name;…", busiest first, which settles
// ties) is fetched once, when a field is first used or a link names a station in words, so a
// page opened with or without a journey does not pay for it.
let stations = null;
let loading = null;
let failed = false; // the last fetch of the list failed (offline before it was ever kept)

// Lower case, "&" as "and", no punctuation: "King's Cross" and "kings cross" are the same key.
export const normalise = (text) =>
  text.toLowerCase().replace(/&/g, ' and ').replace(/['’.()]/g, '').replace(/[^a-z0-9]+/g, ' ').trim();

// A list that could not be fetched is asked for again at the next use.
export function loadStations() {
  if (stations) return Promise.resolve(stations);
  loading ??= fetch('stations.json')
    .then((response) => (response.ok ? response.json() : Promise.reject(new Error(`status ${response.status}`))))
    .then((text) => {
      failed = false;
      return useStations(text);
    })
    .catch(() => {
      failed = true;
      loading = null;
      return [];
    });
  return loading;
}

export const stationsFailed = () => failed;

// Takes the text of stations.json as the list; anything but a text is an empty list.
export function useStations(text) {
  stations = (typeof text === 'string' && text ? text.split(';') : []).map((row) => {
    const [name, ...aliases] = row.slice(4).split('|');
    return { code: row.slice(0, 3), name, keys: [name, ...aliases].map(normalise) };
  });
  return stations;
}

const find = (code) => stations && stations.find((station) => station.code === code);
export const isKnownCode = (code) => Boolean(find(code));
export const nameOf = (code) => find(code)?.name ?? code;

// The fewest letters wrong, missing, added or swapped between the typed text and the start of
// a key at `at` (over every length of that start), or Infinity once it is more than `limit`.
function editsToStart(typed, key, at, limit) {
  const length = typed.length;
  const span = Math.min(key.length - at, length + limit);
  let before = null;
  let prev = Array.from({ length: span + 1 }, (_, j) => j);
  for (let i = 1; i <= length; i += 1) {
    const row = [i];
    let best = i;
    for (let j = 1; j <= span; j += 1) {
      const same = typed[i - 1] === key[at + j - 1];
      let edits = Math.min(prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (same ? 0 : 1));
      if (before && i > 1 && j > 1 && typed[i - 1] === key[at + j - 2] && typed[i - 2] === key[at + j - 1]) edits = Math.min(edits, before[j - 2] + 1);
      row.push(edits);
      best = Math.min(best, edits);
    }
    if (best > limit) return Infinity;
    [before, prev] = [prev, row];
  }
  return Math.min(...prev.slice(Math.max(0, length - limit)));
}

// A slip in a name of five letters or more still finds it: one edit, two from seven letters,
// at the start of the name or of one of its words.
function slips(typed, key) {
  const letters = typed.replace(/ /g, '').length;
  if (letters < 5) return Infinity;
  const limit = letters >= 7 ? 2 : 1;
  let best = Infinity;
  for (let at = 0; at < key.length && best > 0; at = key.indexOf(' ', at) + 1 || key.length) {
    best = Math.min(best, editsToStart(typed, key, at, limit));
  }
  return best;
}

// Ranks the list for the typed text: a whole name first, then the names (and codes) that start
// with it, then names with a word that starts with it, then the rest, then names it misses by a
// letter or two (one wrong before two); within each, the list's order, busiest first. A code is
// no better than a name start: "cam" means Cambridge more often than Camberley (CAM).
export function suggest(text, limit = 8) {
  const typed = normalise(text);
  if (!stations || !typed) return [];
  const upper = text.trim().toUpperCase();
  const rankOf = (key) => (key === typed ? 0 : key.startsWith(typed) ? 1 : key.includes(' ' + typed) ? 2 : key.includes(typed) ? 3 : 3 + slips(typed, key));
  const scored = [];
  stations.forEach((station, at) => {
    const rank = Math.min(station.code === upper ? 1 : Infinity, ...station.keys.map(rankOf));
    if (rank < Infinity) scored.push([rank, at, station]);
  });
  scored.sort((one, other) => one[0] - other[0] || one[1] - other[1]);
  return scored.slice(0, limit).map(([, , station]) => station);
}

// What a typed value stands for: { code } for one station, { choices } when ambiguous, {} for
// nothing. A bare code that is not in the list (a station opened since it was made, or a typing
// slip) comes back as { code, unknown: true }, so that the form can ask once before sending it.
export function resolve(text) {
  const trimmed = text.trim();
  if (!trimmed) return {};
  const typed = normalise(trimmed);
  const list = stations || [];
  const exact = list.filter((station) => station.keys.includes(typed));
  if (exact.length === 1) return { code: exact[0].code };
  // A code in brackets is the station; three bare letters are its code only when the list
  // shows that station first ("kgx", "man"), otherwise they are read as a name ("cam").
  const bracketed = /\(([A-Za-z]{3})\)\s*$/.exec(trimmed);
  const code = bracketed || /^([A-Za-z]{3})$/.exec(trimmed);
  if (code) {
    const upper = code[1].toUpperCase();
    if (!isKnownCode(upper)) return { code: upper, unknown: true };
    if (bracketed || suggest(trimmed, 1)[0]?.code === upper) return { code: upper };
  }
  const matches = exact.length ? exact : list.filter((station) => station.keys.some((key) => key.includes(typed)));
  // Nothing holds the text: a name with a slip in it, when only one comes near.
  const near = matches.length ? matches : suggest(trimmed, 2);
  if (near.length === 1) return { code: near[0].code };
  return near.length > 1 ? { choices: suggest(trimmed) } : {};
}
