// The editor's first load as a browser sees it, against the real server: bytes on the
// wire and time until the page is usable (a document shown in the editor and the preview,
// and the page answering), with an empty cache and again with a warm one. The cold load's
// bytes include the service worker keeping its copy of the shell; a third load without
// the worker shows the page's own share. Also lists the
// first-load files with their plain, brotli and gzip sizes as built.
//
//   node scripts/first-load.js          (FIRST_LOAD_RUNS runs each, median; default 5)
import { existsSync, statSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { firstLoad, defaultStaticDir } from './first-load-size.js';
import { startServer, launchBrowser } from '../tests/harness.js';

const RUNS = Number(process.env.FIRST_LOAD_RUNS) || 5;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;

function builtSizes() {
  const rows = [];
  // The render worker is started by the page at once, so it belongs to the first load.
  const worker = readdirSync(join(defaultStaticDir, 'assets')).filter((f) => /^render-worker-.*\.js$/.test(f));
  for (const url of [...firstLoad().files.map(([u]) => u), ...worker.map((f) => `/static/assets/${f}`)]) {
    const file = join(defaultStaticDir, url.slice('/static/'.length));
    const size = (suffix) => (existsSync(file + suffix) ? statSync(file + suffix).size : null);
    rows.push([url, size(''), size('.br'), size('.gz')]);
  }
  return rows;
}

// One load of `url` in `page`: bytes received (headers and bodies as encoded on the wire;
// the browser reports no body size for the worker's script) and milliseconds from the navigation's start until the page is
// usable.
async function load(page, url) {
  const sizes = [];
  const encodings = new Set();
  const onFinished = (r) => sizes.push(
    r.sizes().then((s) => s.responseBodySize + s.responseHeadersSize),
    r.response().then((res) => res && encodings.add(res.headers()['content-encoding'] || 'identity')),
  );
  page.context().on('requestfinished', onFinished);
  await page.goto(url, { waitUntil: 'commit' });
  await page.waitForFunction(
    () =>
      document.querySelector('#editor-pane .cm-line')?.textContent.startsWith('# First load') &&
      document.querySelector('#preview h1')?.textContent === 'First load',
    null,
    { polling: 'raf', timeout: 60000 },
  );
  const ms = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0))));
  // Late requests of the load (lazy chunks) count too.
  await page.waitForLoadState('networkidle');
  page.context().off('requestfinished', onFinished);
  const all = await Promise.all(sizes);
  const bytes = all.filter((x) => typeof x === 'number').reduce((a, x) => a + x, 0);
  return { bytes, ms, encodings: [...encodings] };
}

const server = await startServer();
const browser = await launchBrowser();
try {
  await server.write('first.md', '# First load\n\nA short document with a [link](https://example.com/) and *emphasis*.\n');
  const url = `${server.url}/docs/first.md`;
  const cold = [];
  const warm = [];
  const bare = [];
  let encodings = new Set();
  for (let i = 0; i < RUNS; i++) {
    const context = await browser.newContext();
    const c = await load(await context.newPage(), url);
    cold.push(c);
    // A later visit: same browser cache, a fresh page.
    warm.push(await load(await context.newPage(), url));
    for (const e of c.encodings) encodings.add(e);
    await context.close();
    // The page alone: the service worker's copy of the shell is fetched on top of it.
    const blocked = await browser.newContext({ serviceWorkers: 'block' });
    bare.push(await load(await blocked.newPage(), url));
    await blocked.close();
  }
  console.log('| first-load file | plain | brotli | gzip |\n|---|---|---|---|');
  let totals = [0, 0, 0];
  for (const [u, plain, br, gz] of builtSizes()) {
    console.log(`| ${u} | ${kib(plain)} | ${br === null ? '-' : kib(br)} | ${gz === null ? '-' : kib(gz)} |`);
    totals = [totals[0] + plain, totals[1] + (br ?? plain), totals[2] + (gz ?? plain)];
  }
  console.log(`| total | ${kib(totals[0])} | ${kib(totals[1])} | ${kib(totals[2])} |`);
  console.log(`\n| load (median of ${RUNS}) | bytes on the wire | time to usable |\n|---|---|---|`);
  console.log(`| cold | ${kib(median(cold.map((r) => r.bytes)))} | ${median(cold.map((r) => r.ms)).toFixed(0)} ms |`);
  console.log(`| warm | ${kib(median(warm.map((r) => r.bytes)))} | ${median(warm.map((r) => r.ms)).toFixed(0)} ms |`);
  console.log(`| cold, no service worker | ${kib(median(bare.map((r) => r.bytes)))} | ${median(bare.map((r) => r.ms)).toFixed(0)} ms |`);
  console.log(`\ncontent encodings seen: ${[...encodings].join(', ')}`);
} finally {
  await browser.close();
  await server.dispose();
}
