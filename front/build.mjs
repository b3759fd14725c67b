// Builds dist/ from front/: scripts and the style sheet minified (the page's weight is counted
// uncompressed), every other file copied as it is, the station list generated (below), and the
// service worker given the list of the page's files to keep.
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
  const text = name === 'sw.js' ? withShellFiles(source.toString('utf8')) : source.toString('utf8');
  // No format change: modules stay modules and the worker stays a classic script.
  return Buffer.from(transformSync(text, { loader, minify: true, target: 'es2022', legalComments: 'none' }).code);
}

// The worker's FILES: every file copied to dist/, "./" for the page (index.html), but the worker
// itself and the generated files (the station list, kept only once it is used).
function withShellFiles(source) {
  const files = ['./', ...copied.filter((name) => name !== 'index.html' && name !== 'sw.js').sort()];
  const marker = "const FILES = '';";
  if (source.split(marker).length !== 2) throw new Error(`sw.js: expected one ${marker}`);
  return source.replace(marker, `const FILES = '${files.join(' ')}';`);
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
  const byCode = new Map(stations.map((station) => [station.crsCode, station]));
  for (const code of Object.keys(aliases)) if (!byCode.has(code)) throw new Error(`station-aliases.json: ${code} is not a station`);
  for (const station of stations) {
    if (!/^[A-Z]{3}$/.test(station.crsCode) || !station.stationName || /[|;]/.test(station.stationName)) throw new Error(`unusable station ${JSON.stringify(station)}`);
  }
  const busy = (station) => usage.get(station.crsCode) ?? [0, 0];
  const sorted = [...byCode.values()].sort((one, other) => busy(other)[0] - busy(one)[0] || busy(other)[1] - busy(one)[1] || one.stationName.localeCompare(other.stationName, 'en-GB'));
  const text = sorted.map((station) => [`${station.crsCode} ${station.stationName.trim()}`, ...(aliases[station.crsCode] ?? [])].join('|')).join(';');
  return Buffer.from(JSON.stringify(text));
}

const generated = { 'stations.json': stationList };
const copied = fs.readdirSync(here).filter((name) => name !== path.basename(import.meta.url) && fs.statSync(path.join(here, name)).isFile());
const outputs = new Map([...copied.map((name) => [name, () => build(name)]), ...Object.entries(generated)]);
const names = [...outputs.keys()];
if (process.argv.includes('--check')) {
  const stale = names.filter((name) => !fs.existsSync(path.join(out, name)) || !outputs.get(name)().equals(fs.readFileSync(path.join(out, name))));
  const extra = fs.readdirSync(out).filter((name) => !outputs.has(name));
  for (const name of stale) console.error(`dist/${name} is not the build of front/`);
  for (const name of extra) console.error(`dist/${name} has no source in front/`);
  if (stale.length || extra.length) {
    console.error('run: node front/build.mjs');
    process.exit(1);
  }
} else {
  fs.mkdirSync(out, { recursive: true });
  for (const [name, make] of outputs) fs.writeFileSync(path.join(out, name), make());
  for (const name of fs.readdirSync(out).filter((name) => !outputs.has(name))) fs.rmSync(path.join(out, name));
}
