// The station matching of dist/stations.js under node's test runner, on the shipped list and
// on small lists that show one rule each.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { isKnownCode, nameOf, normalise, resolve, suggest, useStations } from '../../dist/stations.js';

// One text: "CODE Name|other name;…", every station, busiest first.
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
  // A whole name comes first; a code counts as a name start, in the list's order.
  useStations(['AAA Ely Park', 'BBB Ely', 'ELY Somewhere', 'CCC Elyton'].join(';'));
  assert.deepEqual(codes(suggest('ely')), ['BBB', 'AAA', 'ELY', 'CCC']);
  // Other names of a station match like its name.
  useStations(['WAT London Waterloo|Waterloo', 'WAE London Waterloo East'].join(';'));
  assert.deepEqual(codes(suggest('water')), ['WAT', 'WAE']);
  assert.deepEqual(suggest(''), []);
  assert.deepEqual(suggest(' ,. '), []);
});

test('a slip of a letter or two still finds a name, after every match of the text itself', () => {
  // The slips are listed first, so that only the ranking can put them after.
  useStations(['AAA Cambrdge Lane', 'BBB Upper Cambridge', 'CCC Cambridge', 'DDD Mancehster', 'EEE Leeds', 'FFF Fridge Lane'].join(';'));
  const cases = [
    ['cambrdge', ['AAA', 'BBB', 'CCC']], // a name start, then names one letter off, at a word's start too
    ['cambrigde', ['BBB', 'CCC', 'AAA']], // two letters swapped (one edit) before two edits
    ['manchester', ['DDD']], // a swap in a name
    ['leedz', ['EEE']], // five letters, one wrong
    ['leez', []], // four letters: no slips allowed
    ['lxxds', []], // five letters, two wrong: one too many
    ['bridge', ['BBB', 'CCC', 'FFF']], // inside a name before a name one letter off
  ];
  for (const [text, want] of cases) assert.deepEqual(codes(suggest(text)), want, text);
});

test('on the shipped list, what people type offers the busiest matching station first', () => {
  useStations(shipped);
  const cases = [
    ['cam', 'CBG'], ['kings', 'KGX'], ['Kings X', 'KGX'], ["king's cross", 'KGX'], ['padd', 'PAD'], ['wat', 'WAT'],
    ['liv', 'LST'], ['liverpool st', 'LST'], ['man', 'MAN'], ['birm', 'BHM'], ['new street', 'BHM'], ['st pancras', 'STP'],
    ['euston', 'EUS'], ['marylebone', 'MYB'], ['cannon st', 'CST'], ['fenchurch', 'FST'], ['blackfriars', 'BFR'],
    ['edinburgh', 'EDB'], ['glasgow', 'GLC'],
    // Small stations and ones that opened after the usage figures are there too.
    ['achnashellach', 'ACH'], ['shepreth', 'STH'], ['cambridge south', 'CMS'],
    // Slips and nicknames.
    ['cambrdge', 'CBG'], ['edinbrugh', 'EDB'], ['manchster', 'MAN'], ['peterbrough', 'PBO'],
    ['brum', 'BHM'], ['bham', 'BHM'], ['mk', 'MKC'], ['soton', 'SOU'],
  ];
  for (const [text, code] of cases) assert.equal(suggest(text)[0]?.code, code, `${text}: ${suggest(text).map((s) => s.name).join(', ')}`);
  const names = suggest('cam').map((s) => s.name);
  assert.ok(names.indexOf('Cambridge') < names.indexOf('Camden Road'), names.join(', '));
  // "london" offers the London terminals before any other London station.
  const terminals = ['BFR', 'CST', 'CHX', 'EUS', 'FST', 'KGX', 'LST', 'LBG', 'MYB', 'PAD', 'STP', 'VIC', 'WAT', 'WAE'];
  assert.deepEqual(codes(suggest('london', 14)).sort(), terminals.sort());
  // Kingston and Kings Lynn still come, after the busier Kings Cross.
  assert.ok(codes(suggest('kings')).includes('KLN'));
  const rows = shipped.split(';');
  assert.ok(rows.length > 2500, `${rows.length} stations`);
  assert.equal(new Set(rows.map((r) => r.slice(0, 3))).size, rows.length, 'each code once');
  for (const row of rows) assert.match(row, /^[A-Z]{3} [^|;]+(\|[^|;]+)*$/, row);
});

test('a typed value resolves to one code, a choice, or nothing; unknown codes are marked', () => {
  useStations(shipped);
  const cases = [
    { text: 'Cambridge', want: { code: 'CBG' } },
    { text: 'kings cross', want: { code: 'KGX' } },
    { text: 'Kings X', want: { code: 'KGX' } },
    { text: 'Achnashellach', want: { code: 'ACH' } },
    { text: 'cbg', want: { code: 'CBG' } },
    // Three letters are a code when the list shows that station first, as Enter would take it.
    { text: 'man', want: { code: 'MAN' } },
    { text: 'KGX', want: { code: 'KGX' } },
    { text: 'London Kings Cross (KGX)', want: { code: 'KGX' } },
    { text: 'XYZ', want: { code: 'XYZ', unknown: true } },
    { text: 'xyz', want: { code: 'XYZ', unknown: true } },
    { text: 'Xyzzy Halt', want: {} },
    { text: '   ', want: {} },
  ];
  for (const c of cases) assert.deepEqual(resolve(c.text), c.want, c.text);
  // "cam" is Camberley's code, but the list shows Cambridge first: the list decides.
  assert.deepEqual(codes(resolve('cam').choices.slice(0, 1)), ['CBG']);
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
