// Clock helpers. Board times are British, so clocks are read in Europe/London whatever the
// device's zone. "now" is a parameter (the real clock by default), so every rule can be tested.
const ukClock = new Intl.DateTimeFormat('en-GB', { timeZone: 'Europe/London', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
const ukDay = new Intl.DateTimeFormat('en-GB', { timeZone: 'Europe/London', day: 'numeric', month: 'short', year: 'numeric' });
const MINUTE = 60_000;
// Up to this age a board is read by its clock time and age; older, by its date.
const DATED_AFTER = 12 * 60 * MINUTE;

export const formatUkClock = (date) => ukClock.format(date);

// When a board was made, as the page writes it: "14:37" with its age ("14:37, 2 min ago"), or
// for a board older than 12 hours its date and time ("14 Mar 2025, 14:37"), an age in hours
// telling nobody anything by then.
export function formatMade(then, now = Date.now()) {
  if (now - then > DATED_AFTER) return { at: `${ukDay.format(then)}, ${formatUkClock(then)}`, age: '' };
  return { at: formatUkClock(then), age: formatAge(then, now) };
}

// "14:44" → minutes after midnight; anything else (On time, Delayed, empty) → null.
export function clockMinutes(text) {
  const clock = /^([01]\d|2[0-3]):([0-5]\d)$/.exec(String(text ?? '').trim());
  return clock ? Number(clock[1]) * 60 + Number(clock[2]) : null;
}

// A difference of clock times the short way round midnight: 23:58 to 00:03 is 5 minutes.
export const wrapMinutes = (diff) => (diff < -720 ? diff + 1440 : diff > 720 ? diff - 1440 : diff);

// Minutes from now until a clock time (negative for one just gone); null for no clock time.
export function minutesUntil(text, now = Date.now()) {
  const target = clockMinutes(text);
  return target === null ? null : wrapMinutes(target - clockMinutes(ukClock.format(now)));
}

// "just now", "2 min ago", "1 h 5 min ago"; a moment a little ahead of the device is just now.
export function formatAge(then, now = Date.now()) {
  const mins = Math.floor((now - then) / MINUTE);
  if (mins < 1) return 'just now';
  return mins < 60 ? `${mins} min ago` : `${Math.floor(mins / 60)} h ${mins % 60} min ago`;
}

// Stale: more than three minutes old at the last refresh attempt, whether that attempt failed
// or the service sent the same old board again.
export const isStale = (boardAt, attemptAt) => attemptAt - boardAt > 3 * MINUTE;

// The upstream writes up to seven fraction digits, more than Date.parse promises to read.
export function parseTimestamp(text) {
  if (typeof text !== 'string') return null;
  const parsed = Date.parse(text.replace(/(\.\d{3})\d+/, '$1'));
  return Number.isNaN(parsed) ? null : new Date(parsed);
}
