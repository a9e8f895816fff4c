// The live preview: renders in a worker, puts into the page only the blocks that changed,
// hands links to in-app documents back to the app, ticks task boxes in the source, and
// maps between source lines and preview positions for scroll sync.
//
// The preview is a list of blocks (div.md-block), one per block of the source. `nodes`
// knows each block's first source line; `data-line` inside a block is relative to it, so a
// block whose text did not change is kept as it is even when it moves down. In a long
// document only the blocks near the view are in the page, between two spacers that stand
// for the heights of the others (estimated, then measured once a block has shown).
import { sanitize } from './sanitize.js';
import { countWords } from './words.js';
import { docPath } from './names.js';
import { editBetween, applyEdit } from './edits.js';

const DEBOUNCE_MS = 40;
// A document of up to this many blocks is in the page whole; a longer one has only the
// blocks near the view in it, the others standing in as heights.
const WHOLE_BLOCKS = 400;
// How far beyond the view blocks are put in, and how close to the view's edge the blocks in
// the page may come before more go in.
const OVERSCAN_PX = 1200;
const MARGIN_PX = 300;
const SETTLE_MS = 150;
// Texts longer than this go to the renderer as changes.
const EDITS_FROM = 64 * 1024;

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
    if (m.type === 'reset') {
      this.current = null;
      return this.renderer.reset();
    }
    if (m.type === 'names') return this.md.setKnownNames(m.names);
    if (m.type === 'render') {
      this.current = m.edit ? applyEdit(this.current, m.edit) : m.text;
      m = { ...m, text: this.current, edit: undefined };
    }
    const result = this.renderer.render(m.text);
    const msg = { type: 'rendered', seq: m.seq, epoch: m.epoch, ...result, words: result.words ?? countWords(m.text) };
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
    this.held = null; // the text the renderer holds, when it holds one
    this.store = new Map(); // block id -> { html, refs, proto }, for the blocks of the last render
    this.nodes = []; // [{ id, line, el, h, measured }] in document order
    this.first = 0; // nodes[first, last) are in the page
    this.last = 0;
    this.tops = null; // tops[k]: where block k starts, from the heights; null when stale
    this.perByte = 0.3; // a block's height per byte of html, learned from the measured ones
    this.width = 0;
    this.visible = null; // null until first known
    this.changedAt = 0; // when blocks last went in or out
    this.latest = null;
    this.waiters = [];
    this.outline = [];
    this.frame = 0;
    this.printing = false;
    this.topSpace = document.createElement('div');
    this.bottomSpace = document.createElement('div');
    this.topSpace.className = this.bottomSpace.className = 'md-spacer';
    this.topSpace.setAttribute('aria-hidden', 'true');
    this.bottomSpace.setAttribute('aria-hidden', 'true');
    this.topSpace.hidden = true;
    el.replaceChildren(this.topSpace, this.bottomSpace);
    this.worker = null;
    try {
      this.worker = new Worker(new URL('./render-worker.js', import.meta.url), { type: 'module' });
      this.worker.onmessage = (e) => this.received(e.data);
      this.worker.onerror = () => this.fallBack();
    } catch {
      this.fallBack();
    }

    // Blocks out of view are not in the page: scrolling brings them in before it paints.
    el.addEventListener('scroll', () => this.layout(), { passive: true });
    // An image or a drawing that lands changes its block's height.
    el.addEventListener('load', () => this.layoutSoon(), true);
    if (typeof ResizeObserver === 'function') {
      new ResizeObserver(() => {
        const was = this.visible;
        this.visible = el.clientWidth > 0 || el.clientHeight > 0;
        if (this.visible && el.clientWidth !== this.width) {
          // Another width wraps every block anew: the heights kept are estimates again.
          this.width = el.clientWidth;
          for (const node of this.nodes) node.measured = false;
        }
        if (this.visible && !was) this.catchUp();
        this.layoutSoon();
      }).observe(el);
    }
    // Paper shows the whole document.
    window.addEventListener('beforeprint', () => {
      this.printing = true;
      this.layout();
    });
    window.addEventListener('afterprint', () => {
      this.printing = false;
      this.layout();
    });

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
    this.held = null;
    // Whatever was sent to the dead worker is sent again.
    this.dropAll();
    this.latest = null;
    if (this.sent !== null) this.send(this.sent);
  }

  /** The documents that exist, for wiki links; blocks render with them from the next render. */
  setKnownNames(names) {
    this.worker.postMessage({ type: 'names', names: [...names] });
  }

  // Whether the preview is on screen. A hidden preview does nothing while the text changes.
  shown(fresh = false) {
    if (fresh || this.visible === null) {
      const was = this.visible;
      this.visible = this.el.getClientRects().length > 0;
      if (this.visible && was === false) this.catchUp();
    }
    return this.visible;
  }

  // Shown again: the text typed meanwhile is rendered now.
  catchUp() {
    if (this.source !== null && this.source !== this.sent && !this.timer) this.send(this.source);
  }

  /** Renders `text` soon (once shown, while the preview is hidden). */
  update(text) {
    this.source = text;
    clearTimeout(this.timer);
    this.timer = 0;
    if (this.shown()) this.timer = setTimeout(() => this.send(this.source), DEBOUNCE_MS);
  }

  send(text) {
    clearTimeout(this.timer);
    this.timer = 0;
    const before = this.held;
    this.sent = this.held = text ?? '';
    const msg = { type: 'render', seq: ++this.seq, epoch: this.epoch };
    // A long text goes as the change from the one the renderer holds.
    if (before !== null && this.sent.length > EDITS_FROM) msg.edit = editBetween(before, this.sent);
    else msg.text = this.sent;
    this.worker.postMessage(msg);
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
      this.store.set(Number(id), { html, refs: 0, proto: null });
      if (!mathStyle && html.includes('class="katex')) mathStyle = import('katex/dist/katex.min.css');
    }
    const added = [];
    for (let i = 0; i < msg.blocks.length; i += 2) {
      const id = msg.blocks[i];
      const entry = this.store.get(id);
      entry.refs++;
      added.push({ id, line: msg.blocks[i + 1], el: null, h: Math.max(20, entry.html.length * this.perByte), measured: false });
    }
    const removed = this.nodes.slice(msg.start, msg.start + msg.removed);
    // A removed block's element (and height) serves again for an added block with the same text.
    const pool = new Map();
    for (const node of removed) {
      if (node.el || node.measured) pool.set(node.id, [...(pool.get(node.id) || []), node]);
      const entry = this.store.get(node.id);
      if (entry && --entry.refs === 0) this.store.delete(node.id);
    }
    for (const node of added) {
      const old = pool.get(node.id)?.pop();
      if (!old) continue;
      node.el = old.el;
      old.el = null;
      node.h = old.h;
      node.measured = old.measured;
    }
    for (const node of removed) if (node.el && this.unplace(node)) this.changedAt = performance.now();
    const rest = this.nodes.slice(msg.start + msg.removed);
    if (msg.delta) for (const node of rest) node.line += msg.delta;
    this.nodes = this.nodes.slice(0, msg.start).concat(added, rest);
    // The blocks in the page stay in it where they still are.
    if (this.first >= msg.start + msg.removed) this.first += added.length - msg.removed;
    else if (this.first > msg.start) this.first = msg.start;
    if (this.last >= msg.start + msg.removed) this.last += added.length - msg.removed;
    else if (this.last > msg.start) this.last = msg.start + added.length;
    this.first = Math.min(this.first, this.last);
    this.tops = null;
    if (msg.outline) this.outline = msg.outline;
    this.latest = msg;
    this.layout({ changed: true });
    this.fillSavedViews(false);
    this.onRendered?.({ outline: this.outline, text: this.sent, words: msg.words });
    this.settle(msg.seq);
  }

  settle(seq) {
    const done = this.waiters.filter((w) => w.seq <= seq);
    this.waiters = this.waiters.filter((w) => w.seq > seq);
    for (const w of done) w.resolve();
  }

  dropAll() {
    for (let k = this.first; k < this.last; k++) this.nodes[k].el?.remove();
    this.nodes = [];
    this.store.clear();
    this.first = this.last = 0;
    this.tops = null;
    this.el.replaceChildren(this.topSpace, this.bottomSpace);
    this.topSpace.hidden = true;
    this.topSpace.style.height = this.bottomSpace.style.height = '';
  }

  // Takes a block's element out of the page; true when it was in it.
  unplace(node) {
    const was = Boolean(node.el?.isConnected);
    node.el?.remove();
    node.el = null;
    return was;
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

  // Elements for the blocks nodes[a, b) that have none. Each distinct block is sanitized once,
  // the first time it shows; later it is copied from that first one.
  makeElements(a, b) {
    const fresh = [];
    for (let k = a; k < b; k++) {
      const entry = this.store.get(this.nodes[k].id);
      if (!this.nodes[k].el && entry && !entry.proto && !fresh.includes(entry)) fresh.push(entry);
    }
    if (fresh.length) this.makeBlocks(fresh.map((e) => e.html)).forEach((el, j) => (fresh[j].proto = el));
    for (let k = a; k < b; k++) {
      const node = this.nodes[k];
      if (node.el) continue;
      const entry = this.store.get(node.id);
      node.el = entry?.proto ? entry.proto.cloneNode(true) : document.createElement('div');
      node.el.classList.add('md-block');
      if (entry?.html.includes('language-mermaid')) this.upgradeDiagrams(node.el);
    }
  }

  layoutSoon() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.layout();
    });
  }

  // Where each block starts, from the heights measured or estimated.
  topsNow() {
    if (this.tops) return this.tops;
    const n = this.nodes.length;
    const tops = new Float64Array(n + 1);
    for (let k = 0; k < n; k++) tops[k + 1] = tops[k] + this.nodes[k].h;
    this.tops = tops;
    return tops;
  }

  // The first block whose start is past `y`, less one: the block at `y`.
  indexAtTop(y) {
    const tops = this.topsNow();
    let lo = 0;
    let hi = this.nodes.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (tops[mid] <= y) lo = mid;
      else hi = mid - 1;
    }
    return Math.max(0, lo);
  }

  // Heights of the blocks in the page, from where each starts to where the next does.
  measure() {
    let sum = 0;
    let bytes = 0;
    let next = this.bottomSpace.getBoundingClientRect().top;
    for (let k = this.last - 1; k >= this.first; k--) {
      const node = this.nodes[k];
      // A block new since the last layout has no element yet, nor has the one after it a height.
      if (!node.el?.isConnected) {
        next = null;
        continue;
      }
      const top = node.el.getBoundingClientRect().top;
      const h = next === null ? null : Math.max(0, next - top);
      next = top;
      if (h === null) continue;
      if (!node.measured || Math.abs(h - node.h) > 0.5) {
        node.h = h;
        node.measured = true;
        this.tops = null;
      }
      sum += h;
      bytes += this.store.get(node.id)?.html.length ?? 0;
    }
    if (bytes > 4096) this.perByte = sum / bytes;
  }

  /**
   * Puts into the page the blocks near the view (near block `around`, when given) and takes
   * the others out, their heights standing in for them; what the user sees does not move.
   * A short document is in the page whole.
   */
  layout({ around = null, changed = false } = {}) {
    if (!this.visible && !this.shown(true)) return;
    const n = this.nodes.length;
    const el = this.el;
    let a = 0;
    let b = n;
    const whole = n <= WHOLE_BLOCKS || this.printing;
    if (!whole) {
      if (this.last > this.first) this.measure();
      const tops = this.topsNow();
      const view = el.clientHeight;
      const top = around === null ? el.scrollTop : tops[around];
      // Nothing to do while the view stays well inside what is in the page.
      if (!changed && around === null && this.last > this.first && tops[this.first] <= Math.max(0, top - MARGIN_PX) && (this.last === n || tops[this.last] >= top + view + MARGIN_PX)) return;
      a = this.indexAtTop(top - OVERSCAN_PX);
      b = Math.min(n, this.indexAtTop(top + view + OVERSCAN_PX) + 1);
    }
    if (!changed && a === this.first && b === this.last) return;
    // The block at the top of the view stays where it is on the screen.
    let anchor = null;
    if (around === null && !whole) {
      const viewTop = el.getBoundingClientRect().top;
      for (let k = Math.max(a, this.first); k < Math.min(b, this.last); k++) {
        const r = this.nodes[k].el?.getBoundingClientRect();
        if (r && r.bottom > viewTop) {
          anchor = { node: this.nodes[k], y: r.top };
          break;
        }
      }
    }
    let moved = false;
    for (let k = this.first; k < this.last; k++) if ((k < a || k >= b) && this.unplace(this.nodes[k])) moved = true;
    this.makeElements(a, b);
    let cursor = this.topSpace.nextSibling;
    for (let k = a; k < b; k++) {
      const node = this.nodes[k];
      if (node.el === cursor) cursor = cursor.nextSibling;
      else {
        el.insertBefore(node.el, cursor);
        moved = true;
      }
    }
    // Left over: elements of blocks that went while hidden.
    while (cursor && cursor !== this.bottomSpace) {
      const next = cursor.nextSibling;
      cursor.remove();
      cursor = next;
    }
    this.first = a;
    this.last = b;
    // A new render may move what is in view; blocks that only came into view do not.
    if (changed && moved) this.changedAt = performance.now();
    const tops = this.topsNow();
    this.topSpace.hidden = a === 0;
    this.topSpace.style.height = `${tops[a]}px`;
    this.bottomSpace.style.height = `${tops[n] - tops[b]}px`;
    if (!whole) {
      this.measure();
      const t = this.topsNow();
      this.topSpace.style.height = `${t[a]}px`;
      this.bottomSpace.style.height = `${t[n] - t[b]}px`;
    }
    if (anchor?.node.el?.isConnected) {
      const shift = anchor.node.el.getBoundingClientRect().top - anchor.y;
      if (Math.abs(shift) >= 0.5) el.scrollTop += shift;
    }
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
        this.layoutSoon();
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

  clear() {
    clearTimeout(this.timer);
    this.timer = 0;
    this.source = null;
    this.sent = null;
    this.epoch++;
    this.held = null;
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
    for (let k = this.first; k < this.last; k++) if (this.nodes[k].el === block) return k;
    return -1;
  }

  topOf(el, base) {
    return el.getBoundingClientRect().top - base;
  }

  // Positions of the lines that block k marks, top to bottom, ending with the start of the
  // block after it. Marks that do not move forward (nested items, hidden elements) are
  // skipped so the map stays monotonic.
  anchorsOf(k) {
    const base = this.el.getBoundingClientRect().top - this.el.scrollTop;
    const node = this.nodes[k];
    if (!node?.el?.isConnected) return [];
    const { el, line } = node;
    const list = [{ line, top: this.topOf(el, base) }];
    for (const mark of el.querySelectorAll('[data-line]')) {
      const l = line + Number(mark.dataset.line);
      const top = this.topOf(mark, base);
      const last = list[list.length - 1];
      if (l <= last.line || top < last.top) continue;
      list.push({ line: l, top });
    }
    const after = this.nodes[k + 1];
    if (after?.el?.isConnected) list.push({ line: after.line, top: this.topOf(after.el, base) });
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

  // The last block in the page whose top is at or above `y` (in scroll coordinates).
  blockAtY(y) {
    const base = this.el.getBoundingClientRect().top - this.el.scrollTop;
    let lo = this.first;
    let hi = this.last - 1;
    if (hi < lo) return -1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.topOf(this.nodes[mid].el, base) <= y) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  /** Scrolls so that source line `line` (plus fraction) is at the top. */
  scrollToLine(line, frac = 0) {
    if (!this.nodes.length || !this.shown(true)) return;
    const k = this.blockAtLine(line);
    // The place goes into the page first, with what surrounds it.
    if (k < this.first || k >= this.last) this.layout({ around: k });
    const a = this.anchorsOf(k);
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
    // Blocks that the new view needs as well, put in before the scroll event would.
    this.layout();
  }

  /** The source line (with fraction) at the top of the preview. */
  topLine() {
    if (!this.nodes.length) return { line: 0, frac: 0 };
    const y = this.el.scrollTop + 8;
    this.layout();
    const k = this.blockAtY(y);
    const a = k < 0 ? [] : this.anchorsOf(k);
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
