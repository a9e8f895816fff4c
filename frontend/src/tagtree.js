// The sidebar's tag tree: the tags the notes use, "a/b" under "a", each with its count of
// notes; a tag's button filters the document list, its arrow opens or closes what is under it.
// Tags compare without case, as the server's do.

const foldTag = (tag) => tag.toLowerCase();

/**
 * The tree of `list` (`[{ tag, count }]`, a parent before its children as the server sorts
 * them): nodes `{ key, tag, label, count, children }`. A parent the list lacks gets no count.
 */
export function buildTree(list) {
  const root = { children: [] };
  const byKey = new Map();
  const nodeFor = (tag) => {
    const key = foldTag(tag);
    let node = byKey.get(key);
    if (node) return node;
    const cut = tag.lastIndexOf('/');
    const parent = cut > 0 ? nodeFor(tag.slice(0, cut)) : root;
    node = { key, tag, label: tag.slice(cut + 1), count: null, children: [] };
    byKey.set(key, node);
    parent.children.push(node);
    return node;
  };
  for (const { tag, count } of list) nodeFor(tag).count = count;
  return root.children;
}

export class TagTree {
  /** `onSelect(tag)`: a tag's button was pressed (null: the one selected, to clear it). */
  constructor(el, { onSelect }) {
    this.el = el;
    this.onSelect = onSelect;
    this.open = new Set(); // keys of the nodes shown open
    this.selected = null; // key of the tag the list is filtered by
    this.list = [];
    el.addEventListener('click', (e) => {
      const button = e.target.closest('button[data-key]');
      if (!button) return;
      const key = button.dataset.key;
      if (button.classList.contains('tag-toggle')) {
        if (this.open.has(key)) this.open.delete(key);
        else this.open.add(key);
        this.render();
      } else {
        this.onSelect(this.selected === key ? null : button.dataset.tag);
      }
    });
  }

  setTags(list) {
    this.list = list;
    this.render();
  }

  /** Marks `tag` (null: none) as the filter, opening its parents so that it shows. */
  select(tag) {
    this.selected = tag === null ? null : foldTag(tag);
    if (this.selected) {
      const parts = this.selected.split('/');
      for (let i = 1; i < parts.length; i++) this.open.add(parts.slice(0, i).join('/'));
    }
    this.render();
    this.el.querySelector('button.tag-name[aria-pressed="true"]')?.scrollIntoView({ block: 'nearest' });
  }

  render() {
    // The button that has focus keeps it through the redraw (a count changed meanwhile).
    const focused = this.el.contains(document.activeElement) ? document.activeElement : null;
    const again = focused?.dataset.key !== undefined ? `button.${focused.className}[data-key="${CSS.escape(focused.dataset.key)}"]` : null;
    this.draw();
    if (again) this.el.querySelector(again)?.focus();
  }

  draw() {
    const tree = buildTree(this.list);
    const rows = (nodes) => {
      const ul = document.createElement('ul');
      for (const node of nodes) {
        const li = document.createElement('li');
        const row = document.createElement('div');
        row.className = 'tag-row';
        if (node.children.length) {
          const open = this.open.has(node.key);
          const toggle = document.createElement('button');
          toggle.type = 'button';
          toggle.className = 'tag-toggle';
          toggle.dataset.key = node.key;
          toggle.setAttribute('aria-expanded', String(open));
          toggle.setAttribute('aria-label', `Tags under ${node.tag}`);
          toggle.textContent = open ? '▾' : '▸';
          row.append(toggle);
        } else {
          const gap = document.createElement('span');
          gap.className = 'tag-toggle';
          row.append(gap);
        }
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'tag-name';
        button.dataset.key = node.key;
        button.dataset.tag = node.tag;
        button.title = `Show the notes tagged #${node.tag}`;
        button.setAttribute('aria-pressed', String(this.selected === node.key));
        const name = document.createElement('span');
        name.textContent = `#${node.label}`;
        button.append(name);
        if (node.count !== null) {
          const count = document.createElement('span');
          count.className = 'tag-count';
          count.textContent = String(node.count);
          button.append(count);
          button.setAttribute('aria-label', `#${node.tag}, ${node.count} note${node.count === 1 ? '' : 's'}`);
        } else {
          button.setAttribute('aria-label', `#${node.tag}`);
        }
        row.append(button);
        li.append(row);
        if (node.children.length && this.open.has(node.key)) li.append(rows(node.children));
        ul.append(li);
      }
      return ul;
    };
    if (!tree.length) {
      const empty = document.createElement('p');
      empty.className = 'muted tags-empty';
      empty.textContent = 'No tags yet: write #tag in a note.';
      this.el.replaceChildren(empty);
    } else {
      this.el.replaceChildren(rows(tree));
    }
  }
}
