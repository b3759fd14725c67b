// Clock helpers. Board times are British local times, so "now" and "Updated" are read in the
// Europe/London zone whatever zone the device is set to.

const ukClock = new Intl.DateTimeFormat('en-GB', {
  timeZone: 'Europe/London',
  hour: '2-digit',
  minute: '2-digit',
  hourCycle: 'h23',
});

export function formatUkClock(date) {
  return ukClock.format(date);
}

// "14:44" → minutes after midnight; anything else (On time, Delayed, empty) → null.
export function clockMinutes(text) {
  const m = /^([01]\d|2[0-3]):([0-5]\d)$/.exec(String(text ?? '').trim());
  return m ? Number(m[1]) * 60 + Number(m[2]) : null;
}

export function ukNowMinutes(now = Date.now()) {
  return clockMinutes(ukClock.format(now));
}

// Minutes from now until a clock time of the coming hours; a time just past midnight counts as
// tomorrow, one a few minutes ago as negative. Null when the time is no clock time.
export function minutesUntil(text, now = Date.now()) {
  const target = clockMinutes(text);
  if (target === null) return null;
  let diff = target - ukNowMinutes(now);
  if (diff < -720) diff += 1440;
  if (diff > 720) diff -= 1440;
  return diff;
}

// The upstream writes up to seven fraction digits, more than Date.parse promises to read.
export function parseTimestamp(text) {
  if (typeof text !== 'string') return null;
  const t = Date.parse(text.replace(/(\.\d{3})\d+/, '$1'));
  return Number.isNaN(t) ? null : new Date(t);
}
