// The clock helpers of dist/time.js under node's test runner, with "now" passed in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  clockMinutes, formatAge, formatMade, formatUkClock, isStale, minutesUntil, parseTimestamp, wrapMinutes,
} from '../../dist/time.js';

const at = (iso) => new Date(iso).getTime();

test('clock texts become minutes after midnight; anything else is no time', () => {
  const cases = [
    ['00:00', 0], ['14:44', 884], [' 23:59 ', 1439], ['24:00', null], ['9:05', null],
    ['On time', null], ['', null], [null, null], [undefined, null],
  ];
  for (const [text, minutes] of cases) assert.equal(clockMinutes(text), minutes, String(text));
});

test('a difference of clock times goes the short way round midnight', () => {
  const cases = [[5, 5], [-5, -5], [720, 720], [721, -719], [-721, 719], [-1435, 5], [1435, -5]];
  for (const [diff, wrapped] of cases) assert.equal(wrapMinutes(diff), wrapped, String(diff));
});

test('minutes until a clock time are counted in UK time, across midnight and summer time', () => {
  const cases = [
    { name: 'winter: UK time is UTC', now: '2025-03-14T14:37:30Z', time: '14:44', minutes: 7 },
    { name: 'summer: UK time is an hour ahead', now: '2025-07-01T13:00:00Z', time: '14:10', minutes: 10 },
    { name: 'just past midnight is tomorrow', now: '2025-03-14T23:58:00Z', time: '00:03', minutes: 5 },
    { name: 'a train just gone is negative', now: '2025-03-14T00:02:00Z', time: '23:59', minutes: -3 },
    { name: 'no clock time', now: '2025-03-14T14:37:30Z', time: 'Delayed', minutes: null },
  ];
  for (const c of cases) assert.equal(minutesUntil(c.time, at(c.now)), c.minutes, c.name);
});

test('the UK clock shows summer time whatever the device zone', () => {
  assert.equal(formatUkClock(new Date('2025-03-14T14:37:21Z')), '14:37');
  assert.equal(formatUkClock(new Date('2025-07-01T14:37:21Z')), '15:37');
});

test('ages are told in whole minutes, then hours and minutes', () => {
  const made = at('2025-03-14T14:37:21Z');
  const cases = [
    [-5_000, 'just now'], // a board a little ahead of the device clock
    [0, 'just now'],
    [59_999, 'just now'],
    [60_000, '1 min ago'],
    [2 * 60_000 + 9_000, '2 min ago'],
    [59 * 60_000, '59 min ago'],
    [60 * 60_000, '1 h 0 min ago'],
    [125 * 60_000, '2 h 5 min ago'],
  ];
  for (const [later, text] of cases) assert.equal(formatAge(made, made + later), text, String(later));
});

test('a board up to 12 hours old is read by clock and age, an older one by its date', () => {
  const made = at('2025-03-14T14:37:21Z');
  const hour = 3_600_000;
  assert.deepEqual(formatMade(made, made + 2 * 60_000), { at: '14:37', age: '2 min ago' });
  assert.deepEqual(formatMade(made, made + 12 * hour), { at: '14:37', age: '12 h 0 min ago' });
  assert.deepEqual(formatMade(made, made + 12 * hour + 1), { at: '14 Mar 2025, 14:37', age: '' });
  assert.deepEqual(formatMade(made, made + 20 * hour), { at: '14 Mar 2025, 14:37', age: '' });
  // The date is the UK one: 23:30 UTC on 30 June is already 1 July in London.
  const summer = at('2025-06-30T23:30:00Z');
  assert.deepEqual(formatMade(summer, summer + 13 * hour), { at: '1 Jul 2025, 00:30', age: '' });
});

test('a board is stale when more than three minutes older than the last refresh attempt', () => {
  const made = at('2025-03-14T14:37:21Z');
  assert.equal(isStale(made, made + 3 * 60_000), false);
  assert.equal(isStale(made, made + 3 * 60_000 + 1), true);
  assert.equal(isStale(made, made - 60_000), false);
});

test('board timestamps with seven fraction digits and an offset parse', () => {
  assert.equal(parseTimestamp('2025-03-14T14:37:21.1234567+00:00').toISOString(), '2025-03-14T14:37:21.123Z');
  assert.equal(parseTimestamp('2025-07-01T15:37:21+01:00').toISOString(), '2025-07-01T14:37:21.000Z');
  for (const bad of ['', 'yesterday', null, 42]) assert.equal(parseTimestamp(bad), null, String(bad));
});
