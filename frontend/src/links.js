// Links between documents in the editor: wiki links `[[name]]` / `[[name|label]]` in the
// preview (a missing target is marked, and opening it offers to create it), and the
// "Linked from" section under the outline.
import { docPath } from './names.js';

/** The document a wiki link's target names: ".md" implied, "#part" dropped. */
export function wikiTarget(inner) {
  const target = inner.split('|')[0].split('#')[0].trim();
  const base = target.slice(target.lastIndexOf('/') + 1);
  if (!base || base === '.' || base === '..') return null;
  return base.endsWith('.md') ? base : `${base}.md`;
}

/** The documents that the wiki links of a text name. */
export function wikiTargets(text) {
  const out = [];
  for (const m of text.matchAll(/\[\[([^\[\]\n]+)\]\]/g)) {
    const name = wikiTarget(m[1]);
    if (name) out.push(name);
  }
  return out;
}

/** markdown-it plugin; `exists(name)` tells whether a document is there. */
export function wikiLinks(md, { exists }) {
  md.inline.ruler.before('link', 'wikilink', (state, silent) => {
    const src = state.src;
    const start = state.pos;
    if (src.charCodeAt(start) !== 0x5b || src.charCodeAt(start + 1) !== 0x5b) return false;
    const end = src.indexOf(']]', start + 2);
    if (end < 0) return false;
    const inner = src.slice(start + 2, end);
    if (inner.includes('\n') || inner.includes('[')) return false;
    const name = wikiTarget(inner);
    if (!name) return false;
    if (!silent) {
      const bar = inner.indexOf('|');
      const label = (bar >= 0 ? inner.slice(bar + 1) : inner).trim() || name;
      const missing = !exists(name);
      const open = state.push('link_open', 'a', 1);
      open.attrSet('href', docPath(name));
      open.attrSet('class', missing ? 'wikilink missing' : 'wikilink');
      if (missing) open.attrSet('title', `“${name}” does not exist yet: open it to create it`);
      const text = state.push('text', '', 0);
      text.content = label;
      state.push('link_close', 'a', -1);
    }
    state.pos = end + 2;
    return true;
  });
}

/** The "Linked from" list of the open document. */
export class LinkedFrom {
  constructor(section, { onOpen }) {
    this.section = section;
    this.list = section.querySelector('ul');
    this.name = null;
    this.seq = 0;
    this.list.addEventListener('click', (e) => {
      const b = e.target.closest('button[data-name]');
      if (b) onOpen(b.dataset.name);
    });
  }

  /** Shows the documents that link to `name` (null: none open). */
  async show(name) {
    this.name = name;
    const seq = ++this.seq;
    if (!name) {
      this.section.hidden = true;
      return;
    }
    let incoming = [];
    try {
      const r = await fetch(`/api/links/${encodeURIComponent(name)}`);
      if (!r.ok) throw new Error(String(r.status));
      incoming = (await r.json()).incoming || [];
    } catch {
      if (seq === this.seq) this.section.hidden = true;
      return;
    }
    if (seq !== this.seq) return;
    this.section.hidden = false;
    this.list.replaceChildren(
      ...incoming.map((n) => {
        const li = document.createElement('li');
        const b = document.createElement('button');
        b.type = 'button';
        b.dataset.name = n;
        b.textContent = n;
        li.append(b);
        return li;
      }),
    );
    if (!incoming.length) {
      const li = document.createElement('li');
      li.className = 'muted';
      li.textContent = 'No document links here.';
      this.list.append(li);
    }
  }

  refresh() {
    return this.show(this.name);
  }
}
