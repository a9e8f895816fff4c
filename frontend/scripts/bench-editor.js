// How the editor in split view copes with big notes, in one browser run against the real
// server, each figure also as a ratio against a 1 KB note measured in the same run:
//  - key to paint (keydown to the next painted frame) at the top, middle and end of the note;
//  - key to preview: until the typed text is in the preview, at the same places;
//  - frame times while the editor scrolls, and while the preview scrolls;
//  - whether the two panes show the same heading after a jump, after each scroll.
// It prints a table with the targets and whether each is met; it asserts nothing.
//
//   node scripts/bench-editor.js      (BENCH_KEYS keys per place, default 20;
//                                      BENCH_SIZES, default "2m,5m")
import { startServer, launchBrowser, newPage } from '../tests/harness.js';

const KEYS = Number(process.env.BENCH_KEYS) || 20;
const SIZES = (process.env.BENCH_SIZES || '2m,5m').split(',');
const BYTES = { '1k': 1024, '2m': 2 * 1024 * 1024, '5m': 5 * 1024 * 1024 };
// A key whose text is not in the preview by then counts as never shown.
const PREVIEW_WAIT_MS = 15000;
const SCROLL_FRAMES = 60;
const TARGET = { paint50: 3, paint95: 5, frames: 2, preview: 300 };

// Markdown of about `bytes` bytes: a title, an intro paragraph to type into, then sections
// as notes tend to have them; every paragraph names its section, so a place can be found.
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
  return { text: parts.join(''), sections: parts.length - 1 };
}

// Where to type: the end of the paragraph of section `i` (-1: the intro), and the line of
// its heading, as the editor's remembered place (opening the note returns to it).
function placeIn(text, i) {
  const marker = i < 0 ? 'Intro paragraph to type into' : `number ${i}, and more words to make it a paragraph of a usual length.`;
  const at = text.indexOf(marker);
  const end = text.indexOf('\n', at);
  const heading = i < 0 ? 0 : text.slice(0, text.indexOf(`## Section ${i}\n`)).split('\n').length - 1;
  return { marker: i < 0 ? 'Intro paragraph' : `number ${i},`, anchor: end, topLine: heading, section: i };
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.ceil(p * s.length) - 1)] : NaN;
};

// In the page: for each key, the time to the next painted frame and the time until the
// paragraph typed into shows the text typed so far in the preview.
function installProbe() {
  window.__bench = { keys: [], typed: '', original: null };
  const afterPaint = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  // How much of the typed text an element of the preview shows: its text is the paragraph's
  // as it was, then a part of what was typed.
  const shown = (node) => {
    const b = window.__bench;
    const text = node.textContent.trim();
    if (!text.startsWith(b.original)) return 0;
    const tail = text.slice(b.original.length);
    return tail && b.typed.startsWith(tail) ? tail.length : 0;
  };
  window.__bench.start = (marker) => {
    const b = window.__bench;
    if (marker === null) {
      b.original = '';
      return;
    }
    b.original = [...document.querySelectorAll('#preview p')].find((p) => p.textContent.includes(marker)).textContent.trim();
    new MutationObserver((records) => {
      let most = 0;
      for (const r of records) {
        const nodes = r.type === 'characterData' ? [r.target.parentElement] : [...r.addedNodes];
        for (const n of nodes) {
          if (!n || n.nodeType !== 1) continue;
          for (const p of n.matches('p') ? [n] : n.querySelectorAll('p')) most = Math.max(most, shown(p));
        }
      }
      for (const k of b.keys) {
        if (k.preview === null && k.pending === false && k.len <= most) {
          k.pending = true;
          afterPaint().then(() => (k.preview = performance.now() - k.t0));
        }
      }
    }).observe(document.querySelector('#preview'), { childList: true, subtree: true, characterData: true });
  };
  window.addEventListener(
    'keydown',
    (e) => {
      const b = window.__bench;
      if (e.key.length !== 1 || b.original === null) return;
      b.typed += e.key;
      const key = { t0: e.timeStamp, len: b.typed.length, paint: null, preview: null, pending: false };
      b.keys.push(key);
      afterPaint().then(() => (key.paint = performance.now() - key.t0));
    },
    true,
  );
}

// The section of the first heading whose top is in view in each pane.
function topSections() {
  const first = (scroller, nodes) => {
    const top = scroller.getBoundingClientRect().top;
    const hit = nodes.find((n) => n.getBoundingClientRect().bottom > top + 4);
    const m = hit && /Section (\d+)|Benchmark/.exec(hit.textContent);
    return m ? Number(m[1] ?? -1) : null;
  };
  const scroller = document.querySelector('#editor-pane .cm-scroller');
  const lines = [...document.querySelectorAll('#editor-pane .cm-line')].filter((l) => /^#{1,2} /.test(l.textContent));
  const preview = document.querySelector('#preview');
  return { editor: first(scroller, lines), preview: first(preview, [...preview.querySelectorAll('h1, h2')]) };
}

// Frame intervals while `selector` scrolls down by `step` pixels a frame.
function scrollFrames({ selector, frames, step }) {
  const el = document.querySelector(selector);
  return new Promise((resolve) => {
    const times = [];
    let last = null;
    const tick = (t) => {
      if (last !== null) times.push(t - last);
      last = t;
      if (times.length >= frames) return resolve(times);
      el.scrollTop += step;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 300)))));

async function sameHeading(page) {
  let t = null;
  for (let i = 0; i < 20; i++) {
    await settle(page);
    t = await page.evaluate(topSections);
    if (t.editor !== null && t.editor === t.preview) break;
  }
  return t;
}

// A context of its own for every case: what one case typed stays unsaved in its storage.
async function freshPage(browser, mode = 'split') {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  // Split view, and autosave held back: a save in the middle of a measurement is not what is measured.
  await context.addInitScript((m) => {
    localStorage.setItem('inkpot.autosaveMs', String(24 * 3600 * 1000));
    localStorage.setItem('inkpot.mode', m);
    localStorage.setItem('inkpot.sync', 'on');
  }, mode);
  await context.addInitScript(installProbe);
  const page = await newPage(context);
  page.done = () => context.close();
  return page;
}

// Every case has a note of its own: a case before may have saved what it typed as its page closed.
// `editorOnly`: the preview hidden, for what typing costs without it.
async function placeCase(browser, server, name, doc, place, { editorOnly = false } = {}) {
  await server.write(name, doc.text);
  const page = await freshPage(browser, editorOnly ? 'editor' : 'split');
  await page.addInitScript(
    ([key, pos]) => localStorage.setItem(key, JSON.stringify(pos)),
    [`inkpot.pos:${name}`, { anchor: place.anchor, topLine: place.topLine }],
  );
  await page.goto(`${server.url}/docs/${name}`);
  const line = page.locator('#editor-pane .cm-line', { hasText: place.marker }).first();
  await line.waitFor({ timeout: 120000 });
  // Typing starts once the preview shows the place.
  const heading = place.section < 0 ? page.locator('#preview h1') : page.locator('#preview h2', { hasText: new RegExp(`^Section ${place.section}$`) });
  let ready = true;
  if (!editorOnly) await heading.waitFor({ timeout: 60000 }).catch(() => (ready = false));
  await settle(page);
  const afterJump = editorOnly ? null : await sameHeading(page);
  // The remembered place put the cursor at the paragraph's end (End would stop at a wrap).
  await page.locator('#editor-pane .cm-content').focus();
  await page.evaluate((m) => window.__bench.start(m), editorOnly ? null : place.marker);
  for (let i = 0; i < KEYS + 2; i++) {
    await page.keyboard.press('abcdefghijklmnopqrstuvwxyz'[i % 26]);
    await page.waitForFunction((n) => window.__bench.keys[n]?.paint !== null, i, { timeout: 120000, polling: 10 });
    // About a typist's pace between keys.
    await page.waitForTimeout(120);
  }
  const deadline = editorOnly ? 0 : Date.now() + PREVIEW_WAIT_MS;
  while (Date.now() < deadline && (await page.evaluate(() => window.__bench.keys.some((k) => k.preview === null)))) await page.waitForTimeout(100);
  // The first two keys warm up the caches and the highlighter of both sides.
  const keys = (await page.evaluate(() => window.__bench.keys.map(({ paint, preview }) => ({ paint, preview })))).slice(2);
  const result = {
    ready,
    afterJump,
    paint: keys.map((k) => k.paint),
    preview: keys.map((k) => k.preview ?? Infinity),
  };
  await page.done();
  return result;
}

async function scrollCase(browser, server, name, doc, place) {
  await server.write(name, doc.text);
  const page = await freshPage(browser);
  await page.addInitScript(([key, pos]) => localStorage.setItem(key, JSON.stringify(pos)), [`inkpot.pos:${name}`, { anchor: place.anchor, topLine: place.topLine }]);
  await page.goto(`${server.url}/docs/${name}`);
  await page.locator('#editor-pane .cm-line', { hasText: place.marker }).first().waitFor({ timeout: 120000 });
  await page.locator('#preview h1, #preview h2').first().waitFor({ timeout: 60000 }).catch(() => {});
  await settle(page);
  const editor = await page.evaluate(scrollFrames, { selector: '#editor-pane .cm-scroller', frames: SCROLL_FRAMES, step: 150 });
  const afterEditor = await sameHeading(page);
  const preview = await page.evaluate(scrollFrames, { selector: '#preview', frames: SCROLL_FRAMES, step: 150 });
  const afterPreview = await sameHeading(page);
  await page.done();
  return { editor, preview, afterEditor, afterPreview };
}

const ms = (x) => (Number.isFinite(x) ? `${x.toFixed(x < 100 ? 1 : 0)} ms` : `> ${PREVIEW_WAIT_MS / 1000} s`);
const ratio = (x, y) => (Number.isFinite(x) ? `${(x / y).toFixed(2)}x` : 'n/a');
const met = (ok) => (ok ? 'met' : 'not met');

const server = await startServer();
const browser = await launchBrowser();
try {
  const docs = {};
  for (const label of ['1k', ...SIZES]) {
    docs[label] = makeDoc(BYTES[label]);
    await server.write(`bench-${label}.md`, docs[label].text);
  }
  const base = await placeCase(browser, server, 'bench-1k.md', docs['1k'], placeIn(docs['1k'].text, -1));
  const baseScroll = await scrollCase(browser, server, 'bench-1k-scroll.md', docs['1k'], placeIn(docs['1k'].text, -1));
  const b = {
    paint50: pct(base.paint, 0.5),
    paint95: pct(base.paint, 0.95),
    preview50: pct(base.preview, 0.5),
    editorFrames: pct(baseScroll.editor, 0.5),
    previewFrames: pct(baseScroll.preview, 0.5),
  };
  console.error(`1 KB: key to paint ${ms(b.paint50)} / ${ms(b.paint95)}, key to preview ${ms(b.preview50)}, frames ${ms(b.editorFrames)} / ${ms(b.previewFrames)}`);

  const rows = [];
  const syncRows = [];
  for (const label of SIZES) {
    const { text, sections } = docs[label];
    const places = { top: -1, middle: Math.floor(sections / 2), end: sections - 2 };
    for (const [where, section] of Object.entries(places)) {
      const r = await placeCase(browser, server, `bench-${label}-${where}.md`, docs[label], placeIn(text, section));
      const row = {
        label,
        where,
        paint50: pct(r.paint, 0.5),
        paint95: pct(r.paint, 0.95),
        preview50: pct(r.preview, 0.5),
        preview95: pct(r.preview, 0.95),
        previewMax: Math.max(...r.preview),
      };
      rows.push(row);
      syncRows.push({ label, what: `after opening at the ${where}${r.ready ? '' : ' (preview never showed the place)'}`, t: r.afterJump, want: section });
      console.error(`${label} ${where}: paint ${ms(row.paint50)} / ${ms(row.paint95)}, preview ${ms(row.preview50)} / ${ms(row.preview95)} (max ${ms(row.previewMax)})`);
    }
    const hidden = await placeCase(browser, server, `bench-${label}-hidden.md`, docs[label], placeIn(text, places.end), { editorOnly: true });
    rows.push({ label, hidden: true, paint50: pct(hidden.paint, 0.5), paint95: pct(hidden.paint, 0.95) });
    console.error(`${label} end, preview hidden: paint ${ms(pct(hidden.paint, 0.5))} / ${ms(pct(hidden.paint, 0.95))}`);
    const s = await scrollCase(browser, server, `bench-${label}-scroll.md`, docs[label], placeIn(text, places.middle));
    rows.push({ label, scroll: true, editor50: pct(s.editor, 0.5), editor95: pct(s.editor, 0.95), preview50: pct(s.preview, 0.5), preview95: pct(s.preview, 0.95) });
    syncRows.push({ label, what: 'after scrolling the editor from the middle', t: s.afterEditor });
    syncRows.push({ label, what: 'after scrolling the preview', t: s.afterPreview });
    console.error(`${label} scroll: editor ${ms(pct(s.editor, 0.5))}, preview ${ms(pct(s.preview, 0.5))}`);
  }

  console.log(`Split view, 1280x800, ${KEYS} keys per place at about a typist's pace; ratios against the 1 KB note of the same run.\n`);
  console.log(
    `1 KB: key to paint ${ms(b.paint50)} (p50), ${ms(b.paint95)} (p95); key to preview ${ms(b.preview50)}; ` +
      `scroll frames ${ms(b.editorFrames)} (editor), ${ms(b.previewFrames)} (preview)\n`,
  );
  console.log('| note | place | key to paint p50 | p95 | key to preview p50 | p95 | max | targets (3x, 5x, 300 ms) |');
  console.log('|---|---|---|---|---|---|---|---|');
  for (const r of rows.filter((x) => !x.scroll && !x.hidden)) {
    const ok = r.paint50 / b.paint50 <= TARGET.paint50 && r.paint95 / b.paint95 <= TARGET.paint95 && r.previewMax <= TARGET.preview;
    console.log(
      `| ${r.label} | ${r.where} | ${ms(r.paint50)} (${ratio(r.paint50, b.paint50)}) | ${ms(r.paint95)} (${ratio(r.paint95, b.paint95)}) | ` +
        `${ms(r.preview50)} | ${ms(r.preview95)} | ${ms(r.previewMax)} | ${met(ok)} |`,
    );
  }
  console.log('\nFor comparison, the editor alone (preview hidden) at the end of the note:\n');
  console.log('| note | key to paint p50 | p95 |\n|---|---|---|');
  for (const r of rows.filter((x) => x.hidden)) console.log(`| ${r.label} | ${ms(r.paint50)} (${ratio(r.paint50, b.paint50)}) | ${ms(r.paint95)} (${ratio(r.paint95, b.paint95)}) |`);
  console.log('\n| note | scrolling | frame p50 | p95 | target (2x p50) |\n|---|---|---|---|---|');
  for (const r of rows.filter((x) => x.scroll)) {
    console.log(`| ${r.label} | editor | ${ms(r.editor50)} (${ratio(r.editor50, b.editorFrames)}) | ${ms(r.editor95)} | ${met(r.editor50 / b.editorFrames <= TARGET.frames)} |`);
    console.log(`| ${r.label} | preview | ${ms(r.preview50)} (${ratio(r.preview50, b.previewFrames)}) | ${ms(r.preview95)} | ${met(r.preview50 / b.previewFrames <= TARGET.frames)} |`);
  }
  console.log('\n| note | scroll sync | editor shows | preview shows | same heading |\n|---|---|---|---|---|');
  const sec = (n) => (n === null ? 'none' : n < 0 ? 'title' : `Section ${n}`);
  for (const r of syncRows) console.log(`| ${r.label} | ${r.what} | ${sec(r.t.editor)} | ${sec(r.t.preview)} | ${met(r.t.editor !== null && r.t.editor === r.t.preview)} |`);
} finally {
  await browser.close();
  await server.dispose();
}
