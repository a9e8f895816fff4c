// The quick switcher (Ctrl/Cmd+P): a combobox over every document name.
import { rank } from './fuzzy.js';

export class Switcher {
  constructor(dlg, { getNames, getRecent, onOpen }) {
    this.dlg = dlg;
    this.input = dlg.querySelector('input');
    this.list = dlg.querySelector('[role="listbox"]');
    this.getNames = getNames;
    this.getRecent = getRecent;
    this.onOpen = onOpen;
    this.results = [];
    this.active = 0;
    this.input.addEventListener('input', () => this.update());
    this.input.addEventListener('keydown', (e) => this.onKey(e));
    this.list.addEventListener('click', (e) => {
      const li = e.target.closest('[data-index]');
      if (li) this.choose(Number(li.dataset.index));
    });
    dlg.addEventListener('click', (e) => {
      if (e.target === dlg) dlg.close();
    });
  }

  open() {
    if (this.dlg.open) return;
    this.input.value = '';
    this.update();
    this.dlg.showModal();
    this.input.focus();
  }

  update() {
    const q = this.input.value.trim();
    const names = this.getNames();
    if (q) this.results = rank(names, q);
    else {
      const have = new Set(names);
      const recent = this.getRecent().filter((n) => have.has(n));
      const seen = new Set(recent);
      this.results = [...recent, ...names.filter((n) => !seen.has(n)).slice(0, 50 - recent.length)];
    }
    this.active = 0;
    this.render();
  }

  render() {
    const items = this.results.map((name, i) => {
      const li = document.createElement('li');
      li.id = `switch-option-${i}`;
      li.setAttribute('role', 'option');
      li.dataset.index = String(i);
      li.setAttribute('aria-selected', String(i === this.active));
      li.textContent = name;
      return li;
    });
    if (!items.length) {
      const li = document.createElement('li');
      li.className = 'none';
      li.textContent = 'No document matches.';
      items.push(li);
    }
    this.list.replaceChildren(...items);
    this.input.setAttribute('aria-expanded', 'true');
    if (this.results.length) {
      this.input.setAttribute('aria-activedescendant', `switch-option-${this.active}`);
      this.list.children[this.active].scrollIntoView({ block: 'nearest' });
    } else this.input.removeAttribute('aria-activedescendant');
  }

  onKey(e) {
    const n = this.results.length;
    if (e.key === 'ArrowDown' && n) this.active = (this.active + 1) % n;
    else if (e.key === 'ArrowUp' && n) this.active = (this.active - 1 + n) % n;
    else if (e.key === 'Enter') {
      if (n) this.choose(this.active);
    } else return;
    e.preventDefault();
    this.render();
  }

  choose(i) {
    const name = this.results[i];
    this.dlg.close();
    if (name) this.onOpen(name);
  }
}
