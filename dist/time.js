// Clock helpers. Board times are British local times, so "now" and "Updated" are read in the
// Europe/London zone whatever zone the device is set to. Every helper takes "now" as an
// argument with the real clock as its default, so the rules can be checked at any hour.

const ukClock = new Intl.DateTimeFormat('en-GB', {
  timeZone: 'Europe/London',
  hour: '2-digit',
  minute: '2-digit',
  hourCycle: 'h23',
});

const MINUTE = 60_000;
// A board whose age at the last refresh attempt passes this is no longer current.
export const STALE_AFTER_MS = 3 * MINUTE;

export function formatUkClock(date) {
  return ukClock.format(date);
}

// "14:44" → minutes after midnight; anything else (On time, Delayed, empty) → null.
export function clockMinutes(text) {
  const m = /^([01]\d|2[0-3]):([0-5]\d)$/.exec(String(text ?? '').trim());
  return m ? Number(m[1]) * 60 + Number(m[2]) : null;
}

// A difference of two clock times in minutes, taken the short way round midnight: 23:58 to
// 00:03 is 5 minutes, not -1435.
export function wrapMinutes(diff) {
  if (diff < -720) return diff + 1440;
  if (diff > 720) return diff - 1440;
  return diff;
}

export function ukNowMinutes(now = Date.now()) {
  return clockMinutes(ukClock.format(now));
}

// Minutes from now until a clock time of the coming hours; a time just past midnight counts as
// tomorrow, one a few minutes ago as negative. Null when the time is no clock time.
export function minutesUntil(text, now = Date.now()) {
  const target = clockMinutes(text);
  return target === null ? null : wrapMinutes(target - ukNowMinutes(now));
}

// How long ago a moment was, in the words of the "Updated" line: "just now", "2 min ago",
// "1 h 5 min ago". A moment slightly ahead of the device clock counts as just now.
export function formatAge(then, now = Date.now()) {
  const mins = Math.floor((now - then) / MINUTE);
  if (mins < 1) return 'just now';
  if (mins < 60) return `${mins} min ago`;
  return `${Math.floor(mins / 60)} h ${mins % 60} min ago`;
}

// A board is stale when it was already more than three minutes old at the last attempt to
// refresh it: a refresh that fails, or a service that keeps sending an old board, shows so.
export function isStale(boardAt, attemptAt) {
  return attemptAt - boardAt > STALE_AFTER_MS;
}

// The upstream writes up to seven fraction digits, more than Date.parse promises to read.
export function parseTimestamp(text) {
  if (typeof text !== 'string') return null;
  const t = Date.parse(text.replace(/(\.\d{3})\d+/, '$1'));
  return Number.isNaN(t) ? null : new Date(t);
}
