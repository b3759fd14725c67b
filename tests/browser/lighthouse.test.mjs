// Lighthouse (its default mobile profile: a mid-range phone on a slow 4G network, simulated)
// over the demo journey, on a first visit. Scores move a little from run to run, so the page
// is audited three times and the run with the median performance score is judged; every
// report is kept under build/lighthouse/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const base = process.env.QV_BASE_URL;
const reports = process.env.QV_REPORTS;
const here = path.dirname(new URL(import.meta.url).pathname);
const aims = { performance: 0.98, accessibility: 1, 'best-practices': 1, seo: 1 };
const RUNS = 3;

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

function audit(run) {
  const out = path.join(reports, `demo-journey-${run}`);
  // The sandbox needs user namespaces that a root session does not get.
  const flags = ['--headless=new', '--disable-gpu', '--no-first-run', ...(process.getuid() === 0 ? ['--no-sandbox'] : [])];
  execFileSync(
    path.join(here, 'node_modules/.bin/lighthouse'),
    [
      `${base}/?from=KGX&to=CBG`,
      '--quiet',
      `--chrome-flags=${flags.join(' ')}`,
      `--only-categories=${Object.keys(aims).join(',')}`,
      '--output=json',
      '--output=html',
      `--output-path=${out}`,
    ],
    { env: { ...process.env, CHROME_PATH: chromiumPath() }, stdio: ['ignore', 'ignore', 'inherit'], timeout: 120_000 },
  );
  return JSON.parse(fs.readFileSync(`${out}.report.json`, 'utf8'));
}

test('Lighthouse on the demo journey meets the aims', (t) => {
  assert.ok(base && reports, 'run through tests/browser/run.sh');
  fs.mkdirSync(reports, { recursive: true });
  const runs = [];
  for (let run = 1; run <= RUNS; run += 1) runs.push(audit(run));
  runs.sort((a, b) => a.categories.performance.score - b.categories.performance.score);
  const median = runs[Math.floor(RUNS / 2)];
  const scores = Object.fromEntries(Object.keys(aims).map((k) => [k, median.categories[k].score]));
  const metric = (id) => median.audits[id].numericValue;
  const cls = metric('cumulative-layout-shift');
  const summary = {
    scores,
    performanceOfEachRun: runs.map((r) => r.categories.performance.score),
    firstContentfulPaintMs: Math.round(metric('first-contentful-paint')),
    largestContentfulPaintMs: Math.round(metric('largest-contentful-paint')),
    totalBlockingTimeMs: Math.round(metric('total-blocking-time')),
    cumulativeLayoutShift: Number(cls.toFixed(4)),
    speedIndexMs: Math.round(metric('speed-index')),
    lighthouse: median.lighthouseVersion,
    chromium: median.environment.hostUserAgent,
  };
  fs.writeFileSync(path.join(reports, 'summary.json'), JSON.stringify(summary, null, 2) + '\n');
  t.diagnostic(JSON.stringify(summary));
  console.log(`lighthouse: ${JSON.stringify(summary)}`);
  // An audit that failed in the judged run, named so that a low score explains itself.
  const failed = Object.keys(aims)
    .flatMap((k) => median.categories[k].auditRefs.filter((r) => r.weight > 0).map((r) => median.audits[r.id]))
    .filter((a) => a.score !== null && a.score < 1)
    .map((a) => `${a.id} ${a.displayValue ?? a.score}`);
  for (const [k, aim] of Object.entries(aims)) assert.ok(scores[k] >= aim, `${k} ${scores[k]} < ${aim}: ${failed.join('; ')}`);
  assert.ok(cls < 0.05, `cumulative layout shift ${cls}`);
});
