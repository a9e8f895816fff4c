// The document list: a listbox that renders only the rows in view, so ten thousand names
// scroll and filter as fast as ten.

const OVERSCAN = 8;

export function matchesFilter(name, words) {
  const lower = name.toLowerCase();
  return words.every((w) => lower.includes(w));
}

export class DocList {
  constructor(el, { onOpen, rowHeight = 30 }) {
    this.el = el;
    this.onOpen = onOpen;
    this.rowHeight = rowHeight;
    this.names = [];
    this.shown = [];
    this.filter = '';
    this.keep = null; // a further filter: the names it returns true for are shown
    this.current = null;
    this.marked = new Set();
    this.active = -1;
    this.spacer = document.createElement('div');
    this.spacer.className = 'list-spacer';
    this.empty = document.createElement('p');
    this.empty.className = 'list-empty';
    el.append(this.spacer, this.empty);
    this.frame = 0;

    // True while the list shows the open document's row and the user has not scrolled
    // away from it: then it stays in view when the list shrinks (the outline below grows).
    this.pinned = false;
    this.ownTop = 0;
    el.addEventListener(
      'scroll',
      () => {
        if (Math.abs(el.scrollTop - this.ownTop) > 1) this.pinned = false;
        this.schedule();
      },
      { passive: true },
    );
    new ResizeObserver(() => {
      if (this.pinned) this.reveal();
      this.schedule();
    }).observe(el);
    el.addEventListener('click', (e) => {
      const row = e.target.closest('[data-index]');
      if (!row) return;
      this.active = Number(row.dataset.index);
      this.onOpen(this.shown[this.active], { viaKeyboard: false });
    });
    // Focus from the keyboard starts at the open document, scrolling to it; focus from a
    // click must not move the list, or the row under the pointer changes before the
    // button is released and the click is lost.
    let pointing = false;
    el.addEventListener('mousedown', () => (pointing = true));
    el.addEventListener('mouseup', () => (pointing = false));
    el.addEventListener('focus', () => {
      if (this.active < 0 && this.shown.length && !pointing) this.setActive(Math.max(0, this.shown.indexOf(this.current)));
      else this.renderRows();
    });
    el.addEventListener('keydown', (e) => this.onKey(e));
  }

  setNames(names) {
    this.names = names;
    this.refilter();
  }

  setFilter(text) {
    this.filter = text;
    this.refilter();
    this.el.scrollTop = 0;
  }

  /** Shows only the names `keep(name)` is true for (null: every name). */
  setKeep(keep) {
    this.keep = keep;
    this.refilter();
    this.el.scrollTop = 0;
  }

  setCurrent(name) {
    this.current = name;
    this.reveal();
    this.renderRows();
  }

  reveal() {
    const i = this.shown.indexOf(this.current);
    if (i < 0) return;
    this.scrollIntoView(i);
    this.ownTop = this.el.scrollTop;
    this.pinned = true;
  }

  setMarked(set) {
    this.marked = set;
    this.renderRows();
  }

  refilter() {
    const words = this.filter.toLowerCase().split(/\s+/).filter(Boolean);
    const activeName = this.shown[this.active];
    const keep = this.keep;
    this.shown = words.length || keep ? this.names.filter((n) => (!keep || keep(n)) && matchesFilter(n, words)) : this.names;
    this.active = activeName ? this.shown.indexOf(activeName) : -1;
    this.spacer.style.height = `${this.shown.length * this.rowHeight}px`;
    this.empty.textContent = this.names.length === 0 ? 'No documents yet.' : this.shown.length === 0 ? 'No document matches.' : '';
    this.empty.hidden = this.shown.length > 0;
    this.renderRows();
  }

  first() {
    return this.shown[0];
  }

  schedule() {
    if (!this.frame) this.frame = requestAnimationFrame(() => this.renderRows());
  }

  // Rows are kept by name and only updated, never rebuilt, so a click that starts on a
  // row still lands on it when a render happens in between (focus renders).
  renderRows() {
    this.frame = 0;
    const h = this.rowHeight;
    const top = this.el.scrollTop;
    const view = this.el.clientHeight || h * 20;
    const from = Math.max(0, Math.floor(top / h) - OVERSCAN);
    const to = Math.min(this.shown.length, Math.ceil((top + view) / h) + OVERSCAN);
    const keep = new Map();
    for (let i = from; i < to; i++) {
      const name = this.shown[i];
      let row = this.rows?.get(name);
      if (!row) {
        row = document.createElement('div');
        row.className = 'list-row';
        row.setAttribute('role', 'option');
        const label = document.createElement('span');
        label.className = 'list-name';
        label.textContent = name;
        const mark = document.createElement('span');
        mark.className = 'unsaved-mark';
        mark.textContent = '●';
        mark.title = 'Unsaved changes';
        mark.setAttribute('aria-label', 'unsaved');
        row.title = name;
        row.append(label, mark);
        this.spacer.append(row);
      }
      keep.set(name, row);
      row.id = `doc-option-${i}`;
      row.dataset.index = String(i);
      row.setAttribute('aria-selected', String(name === this.current));
      row.setAttribute('aria-setsize', String(this.shown.length));
      row.setAttribute('aria-posinset', String(i + 1));
      row.classList.toggle('active', i === this.active);
      row.classList.toggle('current', name === this.current);
      row.lastChild.hidden = !this.marked.has(name);
      row.style.transform = `translateY(${i * h}px)`;
    }
    for (const [name, row] of this.rows || []) if (!keep.has(name)) row.remove();
    this.rows = keep;
    if (this.active >= from && this.active < to) this.el.setAttribute('aria-activedescendant', `doc-option-${this.active}`);
    else this.el.removeAttribute('aria-activedescendant');
  }

  scrollIntoView(i) {
    const h = this.rowHeight;
    const top = i * h;
    if (top < this.el.scrollTop) this.el.scrollTop = top;
    else if (top + h > this.el.scrollTop + this.el.clientHeight) this.el.scrollTop = top + h - this.el.clientHeight;
  }

  setActive(i) {
    if (!this.shown.length) return;
    this.active = Math.max(0, Math.min(this.shown.length - 1, i));
    this.scrollIntoView(this.active);
    this.renderRows();
  }

  onKey(e) {
    const page = Math.max(1, Math.floor(this.el.clientHeight / this.rowHeight) - 1);
    const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
    if (e.key in moves) this.setActive(this.active + moves[e.key]);
    else if (e.key === 'Home') this.setActive(0);
    else if (e.key === 'End') this.setActive(this.shown.length - 1);
    else if (e.key === 'Enter' || e.key === ' ') {
      if (this.active >= 0) this.onOpen(this.shown[this.active], { viaKeyboard: true });
    } else return;
    e.preventDefault();
  }
}
