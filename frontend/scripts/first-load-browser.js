// The editor's first load in Chromium against the real server: bytes on the wire and the
// time until the page is usable (the document list shown), cold (empty cache) and warm
// (the same browser profile opening the editor again), on the loopback and over an emulated
// slower link. A measurement, not a test: it prints medians and asserts nothing.
//
//   node scripts/first-load-browser.js [runs]      (INKPOT_SERVER picks the binary)
import { launchBrowser, startServer } from '../tests/harness.js';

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
  let requests = 0;
  const encodings = new Set();
  cdp.on('Network.loadingFinished', (e) => {
    bytes += e.encodedDataLength;
    requests += 1;
  });
  cdp.on('Network.responseReceived', (e) => {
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

const server = await startServer();
const browser = await launchBrowser();
try {
  await server.write('welcome.md', '# Welcome\n\nSome text.\n');
  for (const { name, conditions } of links) {
    const cold = [];
    const warm = [];
    for (let i = 0; i < runs; i++) {
      const context = await browser.newContext();
      cold.push(await load(context, server.url + '/', conditions));
      warm.push(await load(context, server.url + '/docs/welcome.md', conditions));
      await context.close();
    }
    for (const [kind, xs] of [['cold', cold], ['warm', warm]]) {
      console.log(
        `${name.padEnd(18)} ${kind}: ${(median(xs.map((x) => x.bytes)) / 1024).toFixed(1).padStart(7)} KiB on the wire, ` +
          `${median(xs.map((x) => x.requests))} requests, usable after ${median(xs.map((x) => x.usable)).toFixed(0)} ms ` +
          `(min ${Math.min(...xs.map((x) => x.usable)).toFixed(0)}, max ${Math.max(...xs.map((x) => x.usable)).toFixed(0)}; ` +
          `encodings ${xs[0].encodings})`,
      );
    }
  }
} finally {
  await browser.close();
  await server.dispose();
}
