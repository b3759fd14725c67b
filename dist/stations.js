// The station list (stations.json) and the matching rules that turn what a person types into a
// three-letter station code. The list is fetched once, on first need, so a page opened without
// a journey does not pay for it. It is ordered busiest first, which settles ties in the ranking.

let stations = null;
let loading = null;

// Lower case, "&" as "and", no punctuation: "King's Cross" and "kings cross" are the same key.
export function normalise(text) {
  return text
    .toLowerCase()
    .replace(/&/g, ' and ')
    .replace(/['’.()]/g, '')
    .replace(/[^a-z0-9]+/g, ' ')
    .trim();
}

export function loadStations() {
  if (stations) return Promise.resolve(stations);
  if (!loading) {
    loading = fetch('stations.json')
      .then((r) => (r.ok ? r.json() : []))
      .catch(() => [])
      .then(useStations);
  }
  return loading;
}

// Takes the rows of stations.json as the list. Each row is "CODE Name|other name|…", the most
// compact form JSON allows; anything but an array counts as an empty list.
export function useStations(rows) {
  stations = (Array.isArray(rows) ? rows : []).map((row) => {
    const [name, ...aliases] = String(row).slice(4).split('|');
    return { code: String(row).slice(0, 3), name, keys: [name, ...aliases].map(normalise) };
  });
  return stations;
}

export function isKnownCode(code) {
  return Boolean(stations && stations.some((s) => s.code === code));
}

export function nameOf(code) {
  const hit = stations && stations.find((s) => s.code === code);
  return hit ? hit.name : code;
}

// Ranks the list for the typed text: the code, then the whole name, names that start with it,
// names with a word that starts with it, then names that hold it anywhere; ties keep the list's
// order (busiest first), so "cam" offers Cambridge before Camden Road.
export function suggest(text, limit = 8) {
  if (!stations) return [];
  const q = normalise(text);
  if (!q) return [];
  const upper = text.trim().toUpperCase();
  const scored = [];
  for (const [i, s] of stations.entries()) {
    let rank = 99;
    if (s.code === upper) rank = 0;
    for (const k of s.keys) {
      if (k === q) rank = Math.min(rank, 1);
      else if (k.startsWith(q)) rank = Math.min(rank, 2);
      else if (k.includes(' ' + q)) rank = Math.min(rank, 3);
      else if (k.includes(q)) rank = Math.min(rank, 4);
    }
    if (rank < 99) scored.push([rank, i, s]);
  }
  scored.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  return scored.slice(0, limit).map(([, , s]) => s);
}

// What a typed value stands for: { code } when it names one station, { choices } when it is
// ambiguous, {} when nothing matches. A bare three-letter code is accepted even when it is
// not in the list, since the list holds only the busier stations; { code, unknown: true } then
// lets the form ask once before it sends such a code.
export function resolve(text) {
  const trimmed = text.trim();
  if (!trimmed) return {};
  const q = normalise(trimmed);
  const list = stations || [];
  const exact = list.filter((s) => s.keys.includes(q));
  if (exact.length === 1) return { code: exact[0].code };
  const code = /\(([A-Za-z]{3})\)\s*$/.exec(trimmed) || /^([A-Za-z]{3})$/.exec(trimmed);
  if (code) {
    const upper = code[1].toUpperCase();
    return isKnownCode(upper) ? { code: upper } : { code: upper, unknown: true };
  }
  const matches = exact.length ? exact : list.filter((s) => s.keys.some((k) => k.includes(q)));
  if (matches.length === 1) return { code: matches[0].code };
  if (matches.length > 1) return { choices: suggest(trimmed) };
  return {};
}
