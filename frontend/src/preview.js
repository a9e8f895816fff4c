// The live preview: renders in a worker, puts into the page only the blocks that changed,
// hands links to in-app documents back to the app, ticks task boxes in the source, and
// maps between source lines and preview positions for scroll sync.
//
// The preview is a list of blocks (div.md-block), one per block of the source, in pages
// (div.md-page). `nodes` knows each block's first source line; `data-line` inside a
// block is relative to it, so a block whose text did not change is kept as it is even
// when it moves down.
import { sanitize } from './sanitize.js';
import { countWords } from './words.js';
import { docPath } from './names.js';

const DEBOUNCE_MS = 40;
// Work on the page is cut into slices of this length, so a huge first render never holds
// the page for long.
const SLICE_MS = 12;
const BATCH_HTML = 64 * 1024;
// Above this many blocks, blocks out of view are not laid out (see .many-blocks).
const MANY_BLOCKS = 2000;
const PAGE_MAX = 128;
const SETTLE_MS = 150;

const yieldToPage = () => new Promise((r) => setTimeout(r, 0));
// The typesetting's style sheet and fonts, fetched when math first shows.
let mathStyle = null;

// Drawn diagrams by theme and source, so a block rendered again does not draw again.
// Each is a promise of { svg } or { error }; the oldest go first past DIAGRAMS_KEPT.
const diagrams = new Map();
const DIAGRAMS_KEPT = 200;
let diagramChunk = null;
const darkScheme = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;
const isDark = () => Boolean(darkScheme?.matches);
// The source each drawing was made from, for drawing it again in the other theme.
const diagramSources = new WeakMap();

function drawDiagram(source, dark) {
  const key = `${dark ? 'dark' : 'light'}\n${source}`;
  let result = diagrams.get(key);
  if (result) {
    diagrams.delete(key);
  } else {
    diagramChunk ||= import('./diagrams.js');
    result = diagramChunk.then(
      (m) => m.draw(source, dark),
      (e) => {
        // Not loaded (offline, say): the next render tries again.
        diagramChunk = null;
        diagrams.delete(key);
        return { error: String(e?.message || e) };
      },
    );
    if (diagrams.size >= DIAGRAMS_KEPT) diagrams.delete(diagrams.keys().next().value);
  }
  diagrams.set(key, result);
  return result;
}

// Where workers are missing the same renderer runs in the page, on a timer; it is loaded
// only then, so the first load stays small.
class InPageRenderer {
  constructor(onMessage) {
    this.onMessage = onMessage;
    this.loading = null;
    this.ready = import('./markdown.js').then((md) => {
      this.md = md;
      this.renderer = new md.BlockRenderer();
    });
  }
  postMessage(m) {
    this.ready.then(() => this.handle(m));
  }
  handle(m) {
    if (m.type === 'reset') return this.renderer.reset();
    if (m.type === 'names') return this.md.setKnownNames(m.names);
    const result = this.renderer.render(m.text);
    const msg = { type: 'rendered', seq: m.seq, epoch: m.epoch, ...result, words: countWords(m.text) };
    setTimeout(() => this.onMessage({ data: msg }), 0);
    if (result.math && !this.mathLoading) {
      this.mathLoading = import('./math.js').then((mod) => {
        this.md.enableMath(mod.enableMath);
        this.renderer.reset();
        this.handle(m);
      });
    }
    if (result.languages.length && !this.md.hasHighlighter() && !this.loading) {
      this.loading = import('./highlight.js').then((mod) => {
        this.md.setHighlighter(mod.highlight);
        this.renderer.reset();
        this.handle(m);
      });
    }
    return undefined;
  }
}

export class Preview {
  constructor(el, { onOpenDocument, onToggleTask, onRendered, onReflow, onTag }) {
    this.el = el;
    this.onRendered = onRendered;
    this.onReflow = onReflow;
    darkScheme?.addEventListener?.('change', () => this.redrawDiagrams());
    this.timer = 0;
    this.source = null;
    this.seq = 0;
    this.epoch = 0;
    this.sent = null; // the text last sent to the renderer
    this.store = new Map(); // block id -> { html, refs }, for the blocks of the last render
    this.nodes = []; // [{ id, line, el, placed }] in document order
    this.hint = 0; // every node before it is placed
    this.index = null; // block element -> index in nodes, built when needed
    this.realizing = false;
    this.changedAt = 0; // when blocks last went in or out
    this.latest = null;
    this.waiters = [];
    this.outline = [];
    this.worker = null;
    try {
      this.worker = new Worker(new URL('./render-worker.js', import.meta.url), { type: 'module' });
      this.worker.onmessage = (e) => this.received(e.data);
      this.worker.onerror = () => this.fallBack();
    } catch {
      this.fallBack();
    }

    el.addEventListener('click', (e) => {
      const box = e.target.closest('input.task-list-item-checkbox');
      if (box) {
        e.preventDefault();
        const item = box.closest('[data-line]');
        const line = this.lineOf(item);
        if (line !== null) onToggleTask(line);
        return;
      }
      const chip = e.target.closest('a.tag[data-tag]');
      if (chip && onTag && e.button === 0 && !e.metaKey && !e.ctrlKey && !e.shiftKey && !e.altKey) {
        e.preventDefault();
        onTag(chip.dataset.tag);
        return;
      }
      const a = e.target.closest('a[href]');
      if (!a || e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
      const href = a.getAttribute('href');
      if (href.startsWith('#')) {
        e.preventDefault();
        let slug = href.slice(1);
        try {
          slug = decodeURIComponent(slug);
        } catch {
          // keep it as written
        }
        const target = this.outline.find((h) => h.slug === slug);
        if (target) this.scrollToLine(target.line, 0);
        return;
      }
      const url = new URL(a.href, location.href);
      if (url.origin === location.origin && url.pathname.startsWith('/docs/')) {
        e.preventDefault();
        onOpenDocument(url.pathname.slice(6), url.hash);
      }
    });
  }

  /**
   * Fills the saved views of the front matter (`query: tag:x -tag:y`) with the notes the query
   * finds; `again`: every one, not only those not filled for their query yet (a note changed).
   */
  fillSavedViews(again) {
    for (const view of this.el.querySelectorAll('.saved-view[data-query]')) {
      const query = view.dataset.query;
      if (!again && view.dataset.filled === query) continue;
      view.dataset.filled = query;
      const seq = (view.seq = (view.seq || 0) + 1);
      fetch(`/api/search?q=${encodeURIComponent(query)}&limit=200`, { cache: 'no-store', credentials: 'same-origin' })
        .then((res) => (res.ok ? res.json() : Promise.reject(new Error(`the server answered ${res.status}`))))
        .then((hits) => {
          if (seq !== view.seq) return;
          const list = document.createElement('ul');
          list.className = 'saved-view-results';
          for (const hit of hits) {
            const li = document.createElement('li');
            const a = document.createElement('a');
            a.href = docPath(hit.name);
            a.textContent = hit.name.replace(/\.md$/, '');
            li.append(a);
            list.append(li);
          }
          const head = document.createElement('div');
          head.className = 'saved-view-query';
          head.textContent = hits.length ? `${query} (${hits.length})` : `${query}: no notes match`;
          view.replaceChildren(head, list);
        })
        .catch((err) => {
          if (seq !== view.seq) return;
          view.textContent = `${query}: ${err.message}`;
        });
    }
  }

  /** The notes changed: saved views ask again. */
  refreshSavedViews() {
    this.fillSavedViews(true);
  }

  fallBack() {
    this.worker?.terminate?.();
    this.worker = new InPageRenderer((e) => this.received(e.data));
    // Whatever was sent to the dead worker is sent again.
    this.store.clear();
    this.latest = null;
    if (this.sent !== null) this.send(this.sent);
  }

  /** The documents that exist, for wiki links; blocks render with them from the next render. */
  setKnownNames(names) {
    this.worker.postMessage({ type: 'names', names: [...names] });
  }

  /** Renders `text` soon. */
  update(text) {
    this.source = text;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.send(this.source), DEBOUNCE_MS);
  }

  send(text) {
    clearTimeout(this.timer);
    this.timer = 0;
    this.sent = text ?? '';
    this.worker.postMessage({ type: 'render', seq: ++this.seq, epoch: this.epoch, text: this.sent });
    return this.seq;
  }

  /** Renders the current text now; resolves once the page shows it. */
  renderNow() {
    const seq = this.send(this.source);
    return new Promise((resolve) => this.waiters.push({ seq, resolve }));
  }

  received(msg) {
    if (msg.epoch !== this.epoch) return;
    if (msg.type === 'failed') {
      this.settle(msg.seq);
      return;
    }
    if (msg.full) this.dropAll();
    for (const [id, html] of Object.entries(msg.html)) {
      this.store.set(Number(id), { html, refs: 0 });
      if (!mathStyle && html.includes('class="katex')) mathStyle = import('katex/dist/katex.min.css');
    }
    const added = [];
    for (let i = 0; i < msg.blocks.length; i += 2) {
      const id = msg.blocks[i];
      this.store.get(id).refs++;
      added.push({ id, line: msg.blocks[i + 1], el: null, placed: false });
    }
    const removed = this.nodes.slice(msg.start, msg.start + msg.removed);
    // A removed block's element serves again for an added block with the same text.
    const pool = new Map();
    for (const node of removed) {
      if (node.el) pool.set(node.id, [...(pool.get(node.id) || []), node.el]);
      const entry = this.store.get(node.id);
      if (entry && --entry.refs === 0) this.store.delete(node.id);
    }
    for (const node of added) node.el = pool.get(node.id)?.pop() || null;
    for (const node of removed) this.unplace(node.el);
    const after = msg.start + msg.removed;
    const rest = this.nodes.slice(after);
    if (msg.delta) for (const node of rest) node.line += msg.delta;
    this.nodes = this.nodes.slice(0, msg.start).concat(added, rest);
    this.hint = Math.min(this.hint, msg.start);
    this.index = null;
    if (msg.outline) this.outline = msg.outline;
    this.latest = msg;
    this.realize();
  }

  settle(seq) {
    const done = this.waiters.filter((w) => w.seq <= seq);
    this.waiters = this.waiters.filter((w) => w.seq > seq);
    for (const w of done) w.resolve();
  }

  dropAll() {
    this.nodes = [];
    this.store.clear();
    this.hint = 0;
    this.index = null;
    this.el.replaceChildren();
  }

  // Takes a block's element out of the page; its page goes when it empties.
  unplace(el) {
    if (!el || !el.parentNode) return;
    this.changedAt = performance.now();
    const page = el.parentNode;
    el.remove();
    if (!page.firstChild) page.remove();
  }

  // One sanitizer pass for a whole batch of blocks; a block whose own HTML could upset the
  // wrappers (a stray </div>) is sanitized alone.
  makeBlocks(htmls) {
    const alone = (h) => {
      const div = document.createElement('div');
      div.className = 'md-block';
      div.append(sanitize(h));
      return div;
    };
    const plain = htmls.map((h) => !/<\/?div|md-block/i.test(h));
    const joined = htmls.map((h, i) => (plain[i] ? `<div class="md-block">${h}</div>` : '<div class="md-block"></div>')).join('');
    const els = [...sanitize(joined).children];
    if (els.length !== htmls.length) return htmls.map(alone);
    return els.map((el, i) => (plain[i] ? el : alone(htmls[i])));
  }

  // Puts the blocks that are not yet in the page into it, in slices: the first slice at
  // once, so the top of a huge document shows at once, the rest between other work.
  async realize() {
    if (this.realizing) return;
    this.realizing = true;
    const epoch = this.epoch;
    let stale = false;
    try {
      let deadline = performance.now() + SLICE_MS;
      for (;;) {
        const batch = this.nextBatch();
        if (!batch.length) break;
        const fresh = batch.filter((x) => !x.node.el);
        const htmls = fresh.map((x) => this.store.get(x.node.id)?.html ?? '');
        const els = this.makeBlocks(htmls);
        fresh.forEach((x, j) => {
          x.node.el = els[j] || document.createElement('div');
          if (htmls[j].includes('language-mermaid')) this.upgradeDiagrams(x.node.el);
        });
        const touched = new Set();
        for (const { node, after } of batch) {
          let page;
          if (after) {
            page = after.el.parentNode;
            page.insertBefore(node.el, after.el.nextSibling);
          } else {
            page = this.el.firstChild || this.newPage(null);
            page.insertBefore(node.el, page.firstChild);
          }
          node.placed = true;
          touched.add(page);
        }
        for (const page of touched) this.split(page);
        this.changedAt = performance.now();
        // Done: the page learns of the render in the same task that showed its last block.
        if (!this.hasUnplaced()) break;
        if (performance.now() > deadline) {
          await yieldToPage();
          // Another document came in meanwhile; its blocks are placed below, not skipped.
          if (epoch !== this.epoch) {
            stale = true;
            break;
          }
          deadline = performance.now() + SLICE_MS;
        }
      }
      this.el.classList.toggle('many-blocks', this.nodes.length > MANY_BLOCKS);
      const msg = this.latest;
      if (msg && !stale) {
        this.fillSavedViews(false);
        this.onRendered?.({ outline: this.outline, text: this.sent, words: msg.words });
        this.settle(msg.seq);
      }
    } finally {
      this.realizing = false;
    }
    // Work that came in during the last slice.
    if (this.hasUnplaced()) this.realize();
  }

  // Diagram sources in a new block become drawings once drawn; one that cannot be drawn
  // stays as its source with a line saying why. The block's element is the one that
  // stays (or returns from the pool), so the drawing goes into it even when out of the page.
  upgradeDiagrams(block) {
    for (const code of block.querySelectorAll('pre > code.language-mermaid')) this.placeDiagram(block, code.parentElement, code.textContent);
  }

  // `target` is the <pre> of the source the first time, then the drawing's own element,
  // which a change of theme draws into again.
  placeDiagram(block, target, source) {
    const dark = isDark();
    drawDiagram(source, dark).then((r) => {
      if (!target.parentNode) return;
      // The theme turned while this one was drawn.
      if (dark !== isDark()) return this.placeDiagram(block, target, source);
      if (r.svg && target.classList.contains('diagram')) {
        target.replaceChildren(r.svg.cloneNode(true));
      } else if (r.svg) {
        const figure = document.createElement('div');
        figure.className = 'diagram';
        if (target.dataset.line) figure.dataset.line = target.dataset.line;
        diagramSources.set(figure, source);
        figure.append(r.svg.cloneNode(true));
        target.replaceWith(figure);
      } else if (!target.classList.contains('diagram')) {
        const note = document.createElement('p');
        note.className = 'diagram-error';
        note.textContent = `This diagram could not be drawn: ${r.error}`;
        target.after(note);
      }
      if (block.isConnected) {
        this.changedAt = performance.now();
        this.onReflow?.();
      }
      return undefined;
    });
  }

  redrawDiagrams() {
    for (const figure of this.el.querySelectorAll('.md-block > .diagram')) {
      const source = diagramSources.get(figure);
      if (source !== undefined) this.placeDiagram(figure.parentElement, figure, source);
    }
  }

  hasUnplaced() {
    for (let k = this.hint; k < this.nodes.length; k++) if (!this.nodes[k].placed) return true;
    return false;
  }

  // The next blocks to put in, in document order, each with the block it goes after.
  nextBatch() {
    const batch = [];
    let size = 0;
    let k = this.hint;
    while (k < this.nodes.length && this.nodes[k].placed) k++;
    this.hint = k;
    for (; k < this.nodes.length && size < BATCH_HTML; k++) {
      const node = this.nodes[k];
      if (node.placed) continue;
      batch.push({ node, after: k > 0 ? this.nodes[k - 1] : null });
      if (!node.el) size += this.store.get(node.id)?.html.length ?? 0;
    }
    return batch;
  }

  split(page) {
    if (!page.isConnected || page.children.length <= PAGE_MAX) return;
    const kids = [...page.children];
    const size = PAGE_MAX / 2;
    const after = page.nextSibling;
    for (let from = size; from < kids.length; from += size) this.newPage(after).append(...kids.slice(from, from + size));
  }

  newPage(before) {
    const page = document.createElement('div');
    page.className = 'md-page';
    this.el.insertBefore(page, before);
    return page;
  }

  clear() {
    clearTimeout(this.timer);
    this.timer = 0;
    this.source = null;
    this.sent = null;
    this.epoch++;
    this.worker.postMessage({ type: 'reset' });
    this.dropAll();
    this.latest = null;
    this.outline = [];
    this.settle(Infinity);
  }

  /** The absolute source line of an element inside a block, or null. */
  lineOf(node) {
    const block = node?.closest('.md-block');
    const k = block ? this.indexOf(block) : -1;
    if (k < 0) return null;
    return this.nodes[k].line + Number(node.dataset.line || 0);
  }

  indexOf(block) {
    if (!this.index) {
      this.index = new Map();
      this.nodes.forEach((n, k) => n.el && this.index.set(n.el, k));
    }
    return this.index.get(block) ?? -1;
  }

  topOf(el, base) {
    return el.getBoundingClientRect().top - base;
  }

  // Positions of the lines that block k marks, top to bottom, ending with the start of the
  // block after it. Marks that do not move forward (nested items, hidden elements) are
  // skipped so the map stays monotonic.
  anchorsOf(k) {
    const base = this.el.getBoundingClientRect().top - this.el.scrollTop;
    while (k > 0 && !this.nodes[k].placed) k--;
    const { el, line, placed } = this.nodes[k];
    if (!placed) return [];
    const list = [{ line, top: this.topOf(el, base) }];
    for (const node of el.querySelectorAll('[data-line]')) {
      const l = line + Number(node.dataset.line);
      const top = this.topOf(node, base);
      const last = list[list.length - 1];
      if (l <= last.line || top < last.top) continue;
      list.push({ line: l, top });
    }
    const after = this.nodes[k + 1];
    if (after?.placed) list.push({ line: after.line, top: this.topOf(after.el, base) });
    return list;
  }

  // The last block starting at or before `line`.
  blockAtLine(line) {
    let lo = 0;
    let hi = this.nodes.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.nodes[mid].line <= line) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  // The last block whose top is at or above `y` (in scroll coordinates): the page first,
  // so only that page needs laying out.
  blockAtY(y) {
    const base = this.el.getBoundingClientRect().top - this.el.scrollTop;
    const last = (list) => {
      let lo = 0;
      let hi = list.length - 1;
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (this.topOf(list[mid], base) <= y) lo = mid;
        else hi = mid - 1;
      }
      return list[lo];
    };
    const page = last(this.el.children);
    const block = page && page.children.length ? last(page.children) : null;
    return block ? Math.max(0, this.indexOf(block)) : 0;
  }

  /** Scrolls so that source line `line` (plus fraction) is at the top. */
  scrollToLine(line, frac = 0) {
    if (!this.nodes.length) return;
    const a = this.anchorsOf(this.blockAtLine(line));
    if (!a.length) return;
    const pos = line + frac;
    let i = 0;
    while (i + 1 < a.length && a[i + 1].line <= pos) i++;
    const cur = a[i];
    const next = a[i + 1];
    let top = cur.top;
    if (pos < cur.line) top = (cur.top * pos) / Math.max(1, cur.line);
    else if (next) top += ((next.top - cur.top) * (pos - cur.line)) / (next.line - cur.line);
    else top += (this.el.scrollHeight - cur.top) * Math.min(1, (pos - cur.line) / 20);
    this.el.scrollTop = top - 8;
  }

  /** The source line (with fraction) at the top of the preview. */
  topLine() {
    if (!this.nodes.length) return { line: 0, frac: 0 };
    const y = this.el.scrollTop + 8;
    const a = this.anchorsOf(this.blockAtY(y));
    if (!a.length) return { line: 0, frac: 0 };
    let i = 0;
    while (i + 1 < a.length && a[i + 1].top <= y) i++;
    const cur = a[i];
    const next = a[i + 1];
    if (y < cur.top) return { line: 0, frac: 0 };
    const span = next ? next.line - cur.line : 1;
    const height = next ? next.top - cur.top : Math.max(1, this.el.scrollHeight - cur.top);
    const pos = cur.line + Math.min(span, (span * (y - cur.top)) / Math.max(1, height));
    return { line: Math.floor(pos), frac: pos - Math.floor(pos) };
  }

  /** True just after blocks changed: a scroll now comes from the layout, not the user. */
  justChanged() {
    return performance.now() - this.changedAt < SETTLE_MS;
  }
}
