// Builds dist/ from front/: scripts and the style sheet minified (the page's weight is counted
// uncompressed), every other file copied as it is. index.html is copied unchanged because the
// server renders it through its template engine.
//   node front/build.mjs           writes dist/
//   node front/build.mjs --check   exits 1 when dist/ is not the build of front/
// esbuild comes from tests/browser/node_modules (tests/browser/install.sh puts it there).
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const here = path.dirname(new URL(import.meta.url).pathname);
const out = path.join(here, '../dist');
const { transformSync } = createRequire(path.join(here, '../tests/browser/package.json'))('esbuild');
const loaders = { '.js': 'js', '.css': 'css' };

function build(name) {
  const source = fs.readFileSync(path.join(here, name));
  const loader = loaders[path.extname(name)];
  if (!loader) return source;
  // No format change: modules stay modules and the worker stays a classic script.
  return Buffer.from(transformSync(source.toString('utf8'), { loader, minify: true, target: 'es2022', legalComments: 'none' }).code);
}

const names = fs.readdirSync(here).filter((n) => n !== path.basename(import.meta.url) && fs.statSync(path.join(here, n)).isFile());
if (process.argv.includes('--check')) {
  const stale = names.filter((n) => !fs.existsSync(path.join(out, n)) || !build(n).equals(fs.readFileSync(path.join(out, n))));
  const extra = fs.readdirSync(out).filter((n) => !names.includes(n));
  for (const n of stale) console.error(`dist/${n} is not the build of front/${n}`);
  for (const n of extra) console.error(`dist/${n} has no source in front/`);
  if (stale.length || extra.length) {
    console.error('run: node front/build.mjs');
    process.exit(1);
  }
} else {
  fs.mkdirSync(out, { recursive: true });
  for (const n of names) fs.writeFileSync(path.join(out, n), build(n));
  for (const n of fs.readdirSync(out).filter((n) => !names.includes(n))) fs.rmSync(path.join(out, n));
}
