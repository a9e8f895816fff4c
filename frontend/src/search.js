// The search panel (Ctrl+Shift+F): full-text search over every document as you type, with
// the matches highlighted; Enter or a click opens the document at the matching line.
import './search.css';

/** The words of a query as the server splits them: white space, "double-quoted phrases". */
export function queryWords(q) {
  const words = [];
  const re = /"([^"]*)"?|(\S+)/g;
  let m;
  while ((m = re.exec(q))) {
    const w = m[1] ?? m[2];
    if (w) words.push(w);
  }
  return words;
}

/** `text` as DOM nodes with every occurrence of the words in <mark> (case-insensitive). */
export function highlight(text, words) {
  const nodes = [];
  if (!words.length) return [document.createTextNode(text)];
  const escaped = words.map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
  // The "u" and "i" flags together compare by simple case folding, as the server does.
  const re = new RegExp(escaped.join('|'), 'giu');
  let last = 0;
  for (const m of text.matchAll(re)) {
    if (!m[0]) continue;
    if (m.index > last) nodes.push(document.createTextNode(text.slice(last, m.index)));
    const mark = document.createElement('mark');
    mark.textContent = m[0];
    nodes.push(mark);
    last = m.index + m[0].length;
  }
  if (last < text.length) nodes.push(document.createTextNode(text.slice(last)));
  return nodes;
}

export class SearchPanel {
  constructor({ onOpen }) {
    this.onOpen = onOpen;
    this.dlg = document.createElement('dialog');
    this.dlg.id = 'dlg-search';
    this.dlg.setAttribute('aria-label', 'Search in documents');
    this.input = document.createElement('input');
    Object.assign(this.input, { type: 'search', placeholder: 'Search in every document…', autocomplete: 'off', spellcheck: false });
    this.input.setAttribute('role', 'combobox');
    this.input.setAttribute('aria-label', 'Search text');
    this.input.setAttribute('aria-controls', 'search-results');
    this.input.setAttribute('aria-autocomplete', 'list');
    this.status = document.createElement('p');
    this.status.className = 'search-status muted';
    this.status.setAttribute('aria-live', 'polite');
    this.list = document.createElement('ul');
    this.list.id = 'search-results';
    this.list.setAttribute('role', 'listbox');
    this.list.setAttribute('aria-label', 'Search results');
    this.dlg.append(this.input, this.status, this.list);
    document.body.append(this.dlg);
    this.options = [];
    this.active = -1;
    this.timer = 0;
    this.controller = null;
    this.input.addEventListener('input', () => this.schedule());
    this.input.addEventListener('keydown', (e) => this.onKey(e));
    this.list.addEventListener('click', (e) => {
      const li = e.target.closest('[data-index]');
      if (li) this.choose(Number(li.dataset.index));
    });
    this.dlg.addEventListener('click', (e) => {
      if (e.target === this.dlg) this.dlg.close();
    });
  }

  open(text) {
    if (!this.dlg.open) this.dlg.showModal();
    if (typeof text === 'string' && text) this.input.value = text;
    this.input.select();
    this.input.focus();
    this.schedule(0);
  }

  schedule(delay = 120) {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.run(), delay);
  }

  async run() {
    const q = this.input.value;
    this.controller?.abort();
    if (!q.trim()) {
      this.controller = null;
      this.render([], []);
      this.status.textContent = '';
      return;
    }
    const controller = new AbortController();
    this.controller = controller;
    let results;
    try {
      const r = await fetch(`/api/search?q=${encodeURIComponent(q)}&limit=50`, { signal: controller.signal });
      if (!r.ok) throw new Error(`status ${r.status}`);
      results = await r.json();
    } catch (e) {
      if (controller.signal.aborted) return;
      this.status.textContent = 'Search is not available right now.';
      return;
    }
    if (controller !== this.controller) return;
    this.render(results, queryWords(q));
    this.status.textContent = results.length
      ? `${results.length}${results.length === 50 ? '+' : ''} document${results.length === 1 ? '' : 's'}`
      : 'No document matches.';
  }

  render(results, words) {
    this.options = [];
    const items = [];
    for (const doc of results) {
      const head = document.createElement('li');
      head.className = 'search-doc';
      head.setAttribute('role', 'presentation');
      head.append(...highlight(doc.name, words));
      items.push(head);
      const lines = doc.matches.length ? doc.matches : [{ line: 1, text: '' }];
      for (const m of lines) {
        const index = this.options.length;
        this.options.push({ name: doc.name, line: m.line });
        const li = document.createElement('li');
        li.id = `search-option-${index}`;
        li.setAttribute('role', 'option');
        li.dataset.index = String(index);
        const num = document.createElement('span');
        num.className = 'search-line';
        num.textContent = m.text ? String(m.line) : '';
        li.append(num, ...highlight(m.text || '(matches the name)', words));
        items.push(li);
      }
    }
    this.list.replaceChildren(...items);
    this.setActive(this.options.length ? 0 : -1);
  }

  setActive(i) {
    this.active = i;
    this.list.querySelectorAll('[role="option"]').forEach((li) => {
      const on = Number(li.dataset.index) === i;
      li.setAttribute('aria-selected', String(on));
      if (on) li.scrollIntoView({ block: 'nearest' });
    });
    if (i >= 0) this.input.setAttribute('aria-activedescendant', `search-option-${i}`);
    else this.input.removeAttribute('aria-activedescendant');
    this.input.setAttribute('aria-expanded', String(this.options.length > 0));
  }

  onKey(e) {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (!this.options.length) return;
      const step = e.key === 'ArrowDown' ? 1 : -1;
      this.setActive((this.active + step + this.options.length) % this.options.length);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (this.active >= 0) this.choose(this.active);
    }
  }

  choose(i) {
    const o = this.options[i];
    if (!o) return;
    this.dlg.close();
    this.onOpen(o.name, o.line);
  }
}
