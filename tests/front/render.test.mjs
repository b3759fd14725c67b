// The choice of what the next-departure card shows, from dist/render.js under node's test
// runner: the services of a board in the order they leave, and the one a passenger can take.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chooseNext, servicesOf } from '../../dist/render.js';

const run = (std, more = {}) => ({ std, etd: 'On time', platform: '9', serviceID: `T${std}`, ...more });
const cancelled = (std, reason) => run(std, { etd: 'Cancelled', isCancelled: true, platform: null, cancelReason: reason });
const board = (more) => ({ generatedAt: '2025-03-14T23:50:00+00:00', trainServices: null, busServices: null, ferryServices: null, ...more });
const times = (list) => list.map((s) => `${s.kind} ${s.std}`);

test('a board’s trains, buses and ferries come as one list in leaving order, across midnight', () => {
  const b = board({
    trainServices: [run('23:58'), run('00:20')],
    busServices: [run('00:05', { platform: 'BUS' }), run('23:49', { etd: '23:56' })],
    ferryServices: [run('00:20')],
  });
  // A bus of 23:49 still on the board (late) leaves first; equal times keep trains first.
  assert.deepEqual(times(servicesOf(b)), ['bus 23:49', 'train 23:58', 'bus 00:05', 'train 00:20', 'ferry 00:20']);
  for (const empty of [board(), {}, null, board({ trainServices: [null, 'x'] })]) assert.deepEqual(servicesOf(empty), []);
});

test('the card takes the next answer’s service, past cancelled ones, or the board’s first', () => {
  const services = [cancelled('23:55', 'a fault'), cancelled('23:58'), run('00:10'), cancelled('00:12'), run('00:20'), run('00:40'), run('01:00')];
  const cases = [
    { name: 'first runs', next: { sta: '00:10', eta: 'On time' }, b: board({ trainServices: services.slice(2) }), service: '00:10', skipped: [], then: ['00:20', '00:40'] },
    { name: 'first two cancelled', next: { sta: '23:55', eta: 'Cancelled' }, b: board({ trainServices: services }), service: '00:10', skipped: ['23:55', '23:58'], then: ['00:20', '00:40'] },
    { name: 'answer is a later train', next: { sta: '00:20', eta: 'On time' }, b: board({ trainServices: services }), service: '00:20', skipped: [], then: ['00:40', '01:00'] },
    // The next-train answer may know nothing of replacement buses: the board's first is taken.
    { name: 'buses only, answer says no service', next: { sta: 'No Service', eta: 'No Service' }, b: board({ busServices: [run('23:59', { platform: 'BUS' }), run('00:29')] }), service: '23:59', skipped: [], then: ['00:29'], kind: 'bus' },
    // A train missing from the board is shown from the answer alone, as before.
    { name: 'answer not on the board', next: { sta: '00:01', eta: '00:03' }, b: board({ trainServices: [run('00:10')] }), service: '00:01', skipped: [], then: [] },
  ];
  for (const c of cases) {
    const pick = chooseNext(c.next, c.b);
    assert.equal(pick.service?.std, c.service, c.name);
    assert.equal(pick.service.kind, c.kind ?? 'train', c.name);
    assert.deepEqual(pick.skipped.map((s) => s.std), c.skipped, c.name);
    assert.deepEqual(pick.then.map((s) => s.std), c.then, c.name);
    assert.equal(pick.allCancelled, false, c.name);
  }
  const all = chooseNext({ sta: '23:55', eta: 'Cancelled' }, board({ trainServices: [cancelled('23:55'), cancelled('00:10')] }));
  assert.deepEqual([all.allCancelled, all.skipped.length, all.service], [true, 2, undefined]);
  assert.deepEqual(chooseNext({ sta: 'No Service' }, board()), { none: true });
  assert.deepEqual(chooseNext(null, board({ trainServices: [run('00:10')] })), { unavailable: true });
});
