// The editor's first load in Chromium against the real server: bytes on the wire and the
// time until the page is usable (the document list shown), cold (empty cache), warm (the same
// browser profile opening the editor again at once) and later (again, once a cache's own
// guess at freshness from Last-Modified has run out: the files are made 20 s old and the
// visit comes 3 s after the first), on the loopback and over an emulated slower link. A
// measurement, not a test: it prints medians and asserts nothing.
//
//   node scripts/first-load-browser.js [runs]      (INKPOT_SERVER picks the binary)
import { cp, mkdtemp, mkdir, readdir, rm, utimes } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, startServer, staticDir } from '../tests/harness.js';

const runs = Number(process.argv[2] || 7);
const links = [
  { name: 'loopback', conditions: null },
  // A modest home link: 20 Mbit/s down, 5 up, 40 ms round trip.
  { name: '20 Mbit/s, 40 ms', conditions: { latency: 40, downloadThroughput: 2.5e6, uploadThroughput: 625e3 } },
];

// Records, inside the page, when the document list first says how many documents there are.
function markUsable() {
  const check = () => {
    const count = document.getElementById('doc-count');
    if (count && /document/.test(count.textContent) && !window.__usableAt) {
      window.__usableAt = performance.now();
      return true;
    }
    return false;
  };
  new MutationObserver((_, observer) => check() && observer.disconnect()).observe(document, {
    subtree: true,
    childList: true,
    characterData: true,
  });
}

async function load(context, url, conditions) {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  if (conditions) await cdp.send('Network.emulateNetworkConditions', { offline: false, ...conditions });
  let bytes = 0;
  let requests = 0; // answered by the server, not from the cache
  const encodings = new Set();
  cdp.on('Network.loadingFinished', (e) => {
    bytes += e.encodedDataLength;
  });
  cdp.on('Network.responseReceived', (e) => {
    if (e.response.fromDiskCache || e.response.fromPrefetchCache || e.response.fromServiceWorker) return;
    requests += 1;
    const enc = Object.entries(e.response.headers).find(([k]) => k.toLowerCase() === 'content-encoding');
    if (enc) encodings.add(enc[1]);
  });
  await page.addInitScript(markUsable);
  await page.goto(url);
  await page.waitForFunction(() => window.__usableAt !== undefined, null, { timeout: 60000 });
  const usable = await page.evaluate(() => window.__usableAt);
  await page.close();
  return { bytes, requests, usable, encodings: [...encodings].join(',') || 'none' };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// A copy of the built front end, so that its files' times can be set.
async function makeDir() {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'inkpot-first-load-'));
  await cp(staticDir, path.join(dir, 'static'), { recursive: true });
  await mkdir(path.join(dir, 'data'));
  return dir;
}

async function age(dir, seconds) {
  const when = new Date(Date.now() - seconds * 1000);
  for (const entry of await readdir(dir, { recursive: true, withFileTypes: true })) {
    if (entry.isFile()) await utimes(path.join(entry.parentPath ?? entry.path, entry.name), when, when);
  }
}

const server = await startServer({ dir: await makeDir() });
const browser = await launchBrowser();
try {
  await server.write('welcome.md', '# Welcome\n\nSome text.\n');
  for (const { name, conditions } of links) {
    const cold = [];
    const warm = [];
    const later = [];
    for (let i = 0; i < runs; i++) {
      await age(path.join(server.dir, 'static'), 20);
      const context = await browser.newContext();
      cold.push(await load(context, server.url + '/', conditions));
      warm.push(await load(context, server.url + '/docs/welcome.md', conditions));
      await new Promise((r) => setTimeout(r, 3000));
      later.push(await load(context, server.url + '/', conditions));
      await context.close();
    }
    for (const [kind, xs] of [['cold', cold], ['warm', warm], ['later', later]]) {
      console.log(
        `${name.padEnd(18)} ${kind.padEnd(5)}: ${(median(xs.map((x) => x.bytes)) / 1024).toFixed(1).padStart(7)} KiB on the wire, ` +
          `${median(xs.map((x) => x.requests))} requests answered by the server, usable after ${median(xs.map((x) => x.usable)).toFixed(0)} ms ` +
          `(min ${Math.min(...xs.map((x) => x.usable)).toFixed(0)}, max ${Math.max(...xs.map((x) => x.usable)).toFixed(0)}; ` +
          `encodings ${xs[0].encodings})`,
      );
    }
  }
} finally {
  await browser.close();
  await server.dispose();
  await rm(server.dir, { recursive: true, force: true });
}
