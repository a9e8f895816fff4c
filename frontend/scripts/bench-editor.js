// How the editor's cost grows with the document, in one browser run against the real
// server: key to painted editor, key to painted preview, and opening a document until the
// page answers. Prints medians and the growth ratios; it asserts nothing.
//
//   node scripts/bench-editor.js            (BENCH_KEYS keys per case, default 15)
import { performance } from 'node:perf_hooks';
import { render } from '../src/markdown.js';
import { startServer, launchBrowser, newPage, eventually } from '../tests/harness.js';

const KEYS = Number(process.env.BENCH_KEYS) || 15;
const OPENS = Number(process.env.BENCH_OPENS) || 3;

// Markdown of about `bytes` bytes: a title, an intro paragraph to type into, then sections
// as notes tend to have them.
function makeDoc(bytes) {
  const parts = ['# Benchmark\n\nIntro paragraph to type into\n'];
  let size = parts[0].length;
  for (let i = 0; size < bytes; i++) {
    const s =
      `\n## Section ${i}\n\nSome *words* in a paragraph with a [link](https://example.com/${i}) and \`code\`, ` +
      `number ${i}, and more words to make it a paragraph of a usual length.\n\n- item one\n- item **two**\n`;
    parts.push(s);
    size += s.length;
  }
  return parts.join('').slice(0, Math.max(bytes, parts[0].length));
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

// In the page: times from each keydown to the frame after the editor and the preview show it.
function installProbe() {
  window.__bench = { pending: null };
  const afterPaint = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const introOf = () => document.querySelector('#preview p')?.textContent ?? '';
  window.addEventListener(
    'keydown',
    (e) => {
      if (e.key.length !== 1) return;
      const t0 = e.timeStamp;
      const want = e.key;
      const before = introOf().length;
      const result = { editor: null, preview: null };
      window.__bench.pending = result;
      afterPaint().then(() => (result.editor = performance.now() - t0));
      const check = () => {
        const text = introOf();
        if (text.length > before && text.endsWith(want)) {
          afterPaint().then(() => (result.preview = performance.now() - t0));
          return true;
        }
        return false;
      };
      const obs = new MutationObserver(() => check() && obs.disconnect());
      obs.observe(document.querySelector('#preview'), { childList: true, subtree: true, characterData: true });
    },
    true,
  );
}

async function typingCase(context, server, name, { preview }) {
  // A page of its own: the one before holds unsaved text and would ask before leaving.
  const page = await newPage(context);
  await page.goto(`${server.url}/docs/${name}`);
  // Typing is measured once the preview shows the whole document.
  await page.locator('#preview h1', { hasText: 'Benchmark' }).waitFor({ timeout: 600000 });
  await page.waitForFunction(
    (n) => document.querySelectorAll('#preview h2').length >= n && /word/.test(document.querySelector('#st-words').textContent),
    headings[name],
    { timeout: 600000, polling: 200 },
  );
  await page.locator('#editor-pane .cm-line', { hasText: 'Intro paragraph' }).first().click();
  await page.keyboard.press('End');
  const editor = [];
  const shown = [];
  for (let i = 0; i < KEYS + 2; i++) {
    const key = 'abcdefghijklmnopqrstuvwxyz'[i % 26];
    await page.keyboard.press(key);
    const r = await eventually(
      () => page.evaluate((p) => {
        const b = window.__bench.pending;
        return b && b.editor !== null && (!p || b.preview !== null) ? b : null;
      }, preview),
      { timeout: 600000, interval: 20, message: 'key measured' },
    );
    // The first two keys warm up the caches and the highlighter of both sides.
    if (i >= 2) {
      editor.push(r.editor);
      if (preview) shown.push(r.preview);
    }
    // About a typist's pace between keys.
    await page.waitForTimeout(120);
  }
  await page.close();
  return { editor: median(editor), preview: preview ? median(shown) : null };
}

async function openCase(context, server, name) {
  const times = [];
  const longest = [];
  for (let i = 0; i < OPENS; i++) {
    const page = await newPage(context);
    await page.addInitScript(() => {
      window.__longest = 0;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
      }).observe({ type: 'longtask', buffered: true });
    });
    await page.goto(`${server.url}/docs/${name}`, { waitUntil: 'commit' });
    await page.waitForFunction(
      () =>
        document.querySelector('#editor-pane .cm-line')?.textContent.startsWith('# Benchmark') &&
        document.querySelector('#preview h1')?.textContent === 'Benchmark',
      null,
      { timeout: 900000, polling: 50 },
    );
    // Usable: the page paints and then runs a task, measured from the navigation's start.
    const t = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0))));
    times.push(t);
    longest.push(await page.evaluate(() => window.__longest));
    await page.close();
  }
  return { open: median(times), longestTask: median(longest) };
}

function anchors() {
  const time = (src) => {
    render(src);
    const t0 = performance.now();
    render(src);
    return performance.now() - t0;
  };
  const same = Array.from({ length: 8000 }, () => '## Notes\n\ntext\n').join('\n');
  const unique = Array.from({ length: 8000 }, (_, i) => `## Notes ${i}\n\ntext\n`).join('\n');
  return { same: time(same), unique: time(unique) };
}

const headings = {};
const fmt = (ms) => `${ms.toFixed(ms < 100 ? 1 : 0)} ms`;
const sizes = { '1k': 1024, '100k': 100 * 1024, '1m': 1024 * 1024, '5m': 5 * 1024 * 1024 };

const server = await startServer();
const browser = await launchBrowser();
try {
  for (const [label, bytes] of Object.entries(sizes)) {
    const doc = makeDoc(bytes);
    headings[`bench-${label}.md`] = (doc.match(/^## /gm) || []).length;
    await server.write(`bench-${label}.md`, doc);
  }
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  // Autosave held back: a save in the middle of a measurement is not what is measured.
  await context.addInitScript(() => localStorage.setItem('inkpot.autosaveMs', String(24 * 3600 * 1000)));
  await context.addInitScript(installProbe);

  const typing = {};
  for (const label of ['1k', '1m', '5m']) {
    typing[label] = await typingCase(context, server, `bench-${label}.md`, { preview: label !== '5m' });
    console.error(`typed into ${label}: editor ${fmt(typing[label].editor)}${typing[label].preview !== null ? `, preview ${fmt(typing[label].preview)}` : ''}`);
  }
  const opening = {};
  for (const label of ['100k', '5m']) {
    opening[label] = await openCase(context, server, `bench-${label}.md`);
    console.error(`opened ${label}: ${fmt(opening[label].open)}, longest task ${fmt(opening[label].longestTask)}`);
  }
  await context.close();
  const a = anchors();

  const rows = [
    ['key to editor, 1 KB', fmt(typing['1k'].editor)],
    ['key to editor, 5 MB', fmt(typing['5m'].editor)],
    ['key to preview, 1 KB', fmt(typing['1k'].preview)],
    ['key to preview, 1 MB', fmt(typing['1m'].preview)],
    ['open, 100 KB', `${fmt(opening['100k'].open)} (longest task ${fmt(opening['100k'].longestTask)})`],
    ['open, 5 MB', `${fmt(opening['5m'].open)} (longest task ${fmt(opening['5m'].longestTask)})`],
    ['render 8,000 "## Notes" headings', fmt(a.same)],
    ['render 8,000 distinct headings', fmt(a.unique)],
  ];
  console.log('| editor case | median |\n|---|---|');
  for (const [k, v] of rows) console.log(`| ${k} | ${v} |`);
  const ratio = (x, y, target) => `${(x / y).toFixed(2)}x (target at most ${target}x)`;
  console.log('\n| growth | ratio |\n|---|---|');
  console.log(`| key to editor, 5 MB / 1 KB | ${ratio(typing['5m'].editor, typing['1k'].editor, 3)} |`);
  console.log(`| key to preview, 1 MB / 1 KB | ${ratio(typing['1m'].preview, typing['1k'].preview, 5)} |`);
  console.log(`| open, 5 MB / 100 KB | ${ratio(opening['5m'].open, opening['100k'].open, 20)} |`);
  console.log(`| repeated / distinct headings | ${(a.same / a.unique).toFixed(2)}x |`);
} finally {
  await browser.close();
  await server.dispose();
}
