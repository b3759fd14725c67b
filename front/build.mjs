// Builds dist/ from front/: scripts and the style sheet minified (the page's weight is counted
// uncompressed), every other file copied as it is, and the station list generated (below).
// index.html is copied unchanged because the server renders it through its template engine.
//   node front/build.mjs           writes dist/
//   node front/build.mjs --check   exits 1 when dist/ is not the build of front/
// esbuild and the station package come from tests/browser/node_modules (tests/browser/install.sh
// puts them there, pinned by its lock file).
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const here = path.dirname(new URL(import.meta.url).pathname);
const out = path.join(here, '../dist');
const require = createRequire(path.join(here, '../tests/browser/package.json'));
const { transformSync } = require('esbuild');
const loaders = { '.js': 'js', '.css': 'css' };

function build(name) {
  const source = fs.readFileSync(path.join(here, name));
  const loader = loaders[path.extname(name)];
  if (!loader) return source;
  // No format change: modules stay modules and the worker stays a classic script.
  return Buffer.from(transformSync(source.toString('utf8'), { loader, minify: true, target: 'es2022', legalComments: 'none' }).code);
}

// stations.json: every station of the network as one text, "CODE Name|other name;…", busiest
// first (by data/station-usage.csv; the page's ranking keeps this order among equal matches).
function stationList() {
  const stations = require('uk-railway-stations');
  const usage = new Map();
  const [head, ...lines] = fs.readFileSync(path.join(here, 'data/station-usage.csv'), 'utf8').trim().split('\n');
  if (head.trim() !== 'crs,name,entries_exits_2019_20,entries_exits_2021_22') throw new Error(`station-usage.csv: unexpected columns ${head}`);
  for (const line of lines) {
    const cells = line.trim().split(',');
    usage.set(cells[0], [Number(cells.at(-2)) || 0, Number(cells.at(-1)) || 0]);
  }
  const aliases = JSON.parse(fs.readFileSync(path.join(here, 'data/station-aliases.json'), 'utf8'));
  const byCode = new Map(stations.map((s) => [s.crsCode, s]));
  for (const code of Object.keys(aliases)) if (!byCode.has(code)) throw new Error(`station-aliases.json: ${code} is not a station`);
  for (const s of stations) {
    if (!/^[A-Z]{3}$/.test(s.crsCode) || !s.stationName || /[|;]/.test(s.stationName)) throw new Error(`unusable station ${JSON.stringify(s)}`);
  }
  const busy = (s) => usage.get(s.crsCode) ?? [0, 0];
  const sorted = [...byCode.values()].sort((a, b) => busy(b)[0] - busy(a)[0] || busy(b)[1] - busy(a)[1] || a.stationName.localeCompare(b.stationName, 'en-GB'));
  const text = sorted.map((s) => [`${s.crsCode} ${s.stationName.trim()}`, ...(aliases[s.crsCode] ?? [])].join('|')).join(';');
  return Buffer.from(JSON.stringify(text));
}

const generated = { 'stations.json': stationList };
const copied = fs.readdirSync(here).filter((n) => n !== path.basename(import.meta.url) && fs.statSync(path.join(here, n)).isFile());
const outputs = new Map([...copied.map((n) => [n, () => build(n)]), ...Object.entries(generated)]);
const names = [...outputs.keys()];
if (process.argv.includes('--check')) {
  const stale = names.filter((n) => !fs.existsSync(path.join(out, n)) || !outputs.get(n)().equals(fs.readFileSync(path.join(out, n))));
  const extra = fs.readdirSync(out).filter((n) => !outputs.has(n));
  for (const n of stale) console.error(`dist/${n} is not the build of front/`);
  for (const n of extra) console.error(`dist/${n} has no source in front/`);
  if (stale.length || extra.length) {
    console.error('run: node front/build.mjs');
    process.exit(1);
  }
} else {
  fs.mkdirSync(out, { recursive: true });
  for (const [n, make] of outputs) fs.writeFileSync(path.join(out, n), make());
  for (const n of fs.readdirSync(out).filter((n) => !outputs.has(n))) fs.rmSync(path.join(out, n));
}
