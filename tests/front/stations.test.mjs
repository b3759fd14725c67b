// The station matching of dist/stations.js under node's test runner, on the shipped list and
// on small lists that show one rule each.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { isKnownCode, nameOf, normalise, resolve, suggest, useStations } from '../../dist/stations.js';

// One text: "CODE Name|other name;…", busiest first.
const shipped = JSON.parse(fs.readFileSync(new URL('../../dist/stations.json', import.meta.url), 'utf8'));
const codes = (list) => list.map((s) => s.code);

test('names are compared without case, punctuation or the difference of & and and', () => {
  const cases = [
    ["King's Cross", 'kings cross'], ['Highbury & Islington', 'highbury and islington'],
    ['Stratford (London)', 'stratford london'], ['  St. Pancras  ', 'st pancras'], ['Bristol—Parkway', 'bristol parkway'],
  ];
  for (const [text, key] of cases) assert.equal(normalise(text), key, text);
});

test('suggestions rank name starts, then word starts, then the rest; ties keep the list order', () => {
  // Word starts are listed before name starts, so that only the ranking can put them after.
  useStations(['AAA Old Camden Yard', 'BBB Top Camp', 'EEE Scampton', 'CCC Camden Road', 'DDD Cambridge'].join(';'));
  assert.deepEqual(codes(suggest('cam')), ['CCC', 'DDD', 'AAA', 'BBB', 'EEE']);
  assert.deepEqual(codes(suggest('cam', 2)), ['CCC', 'DDD']);
  // The code comes first, then a whole name, whatever their places in the list.
  useStations(['AAA Ely Park', 'BBB Ely', 'ELY Somewhere'].join(';'));
  assert.deepEqual(codes(suggest('ely')), ['ELY', 'BBB', 'AAA']);
  // Other names of a station match like its name.
  useStations(['WAT London Waterloo|Waterloo', 'WAE London Waterloo East'].join(';'));
  assert.deepEqual(codes(suggest('water')), ['WAT', 'WAE']);
  assert.deepEqual(suggest(''), []);
  assert.deepEqual(suggest(' ,. '), []);
});

test('on the shipped list, "cam" offers Cambridge before Camden Road', () => {
  useStations(shipped);
  const names = suggest('cam').map((s) => s.name);
  assert.equal(names[0], 'Cambridge');
  assert.ok(names.indexOf('Cambridge') < names.indexOf('Camden Road'), names.join(', '));
  const rows = shipped.split(';');
  assert.ok(rows.length > 500);
  assert.equal(new Set(rows.map((r) => r.slice(0, 3))).size, rows.length, 'each code once');
  for (const row of rows) assert.match(row, /^[A-Z]{3} [^|;]+(\|[^|;]+)*$/, row);
});

test('a typed value resolves to one code, a choice, or nothing; unknown codes are marked', () => {
  useStations(shipped);
  const cases = [
    { text: 'Cambridge', want: { code: 'CBG' } },
    { text: 'kings cross', want: { code: 'KGX' } },
    { text: 'cbg', want: { code: 'CBG' } },
    { text: 'London Kings Cross (KGX)', want: { code: 'KGX' } },
    { text: 'XYZ', want: { code: 'XYZ', unknown: true } },
    { text: 'xyz', want: { code: 'XYZ', unknown: true } },
    { text: 'Xyzzy Halt', want: {} },
    { text: '   ', want: {} },
  ];
  for (const c of cases) assert.deepEqual(resolve(c.text), c.want, c.text);
  const london = resolve('London');
  assert.ok(london.choices.length > 1);
  assert.ok(london.choices.every((s) => s.keys.some((k) => k.includes('london'))));
  assert.equal(isKnownCode('CBG'), true);
  assert.equal(isKnownCode('XYZ'), false);
  assert.equal(nameOf('CBG'), 'Cambridge');
  assert.equal(nameOf('XYZ'), 'XYZ');
});

test('a list that is not a text is an empty list', () => {
  for (const bad of [null, {}, ['KGX London Kings Cross'], '']) {
    useStations(bad);
    assert.deepEqual(suggest('london'), []);
    assert.deepEqual(resolve('London'), {});
  }
});
