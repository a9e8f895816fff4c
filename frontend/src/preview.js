// The live preview: renders on a short, adaptive delay, hands links to in-app documents
// back to the app, ticks task boxes in the source, and maps between source lines and
// preview positions for scroll sync.
import { render, setHighlighter, hasHighlighter } from './markdown.js';
import { sanitize } from './sanitize.js';

let highlightLoading = null;

export class Preview {
  constructor(el, { onOpenDocument, onToggleTask, onRendered }) {
    this.el = el;
    this.onRendered = onRendered;
    this.timer = 0;
    this.delay = 60;
    this.source = null;
    this.anchors = null; // [{ line, top }] sorted, built lazily after each render

    el.addEventListener('click', (e) => {
      const box = e.target.closest('input.task-list-item-checkbox');
      if (box) {
        e.preventDefault();
        const item = box.closest('[data-line]');
        if (item) onToggleTask(Number(item.dataset.line));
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
        const target = [...el.querySelectorAll('[data-slug]')].find((h) => h.dataset.slug === slug);
        target?.scrollIntoView({ block: 'start' });
        return;
      }
      const url = new URL(a.href, location.href);
      if (url.origin === location.origin && url.pathname.startsWith('/docs/')) {
        e.preventDefault();
        onOpenDocument(url.pathname.slice(6), url.hash);
      }
    });
  }

  /** Renders `text` soon; the delay follows how long the last render took. */
  update(text) {
    this.source = text;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.renderNow(), this.delay);
  }

  renderNow() {
    clearTimeout(this.timer);
    const text = this.source ?? '';
    const t0 = performance.now();
    const { html, outline, languages } = render(text);
    this.el.replaceChildren(sanitize(html));
    this.anchors = null;
    const spent = performance.now() - t0;
    this.delay = Math.min(600, Math.max(60, spent * 2));
    this.onRendered?.({ outline, text });
    if (languages.size && !hasHighlighter()) this.loadHighlighter();
  }

  loadHighlighter() {
    if (!highlightLoading) {
      highlightLoading = import('./highlight.js').then((m) => setHighlighter(m.highlight));
    }
    highlightLoading.then(() => this.renderNow()).catch(() => {});
  }

  clear() {
    clearTimeout(this.timer);
    this.source = null;
    this.el.replaceChildren();
    this.anchors = null;
  }

  // Positions of the blocks that carry a source line, top to bottom. Blocks that do not
  // move the position forward (nested items, hidden elements) are skipped so the map stays
  // monotonic.
  buildAnchors() {
    const base = this.el.getBoundingClientRect().top - this.el.scrollTop;
    const list = [];
    for (const node of this.el.querySelectorAll('[data-line]')) {
      const line = Number(node.dataset.line);
      const top = node.getBoundingClientRect().top - base;
      const last = list[list.length - 1];
      if (last && (line <= last.line || top < last.top)) continue;
      list.push({ line, top });
    }
    this.anchors = list;
    return list;
  }

  /** Scrolls so that source line `line` (plus fraction) is at the top. */
  scrollToLine(line, frac = 0) {
    const a = this.anchors || this.buildAnchors();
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
    const a = this.anchors || this.buildAnchors();
    if (!a.length) return { line: 0, frac: 0 };
    const y = this.el.scrollTop + 8;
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

  invalidateLayout() {
    this.anchors = null;
  }
}
