// The outline of the open document in the sidebar: its headings, the one the cursor is
// under marked, a click going to the heading.
import { gotoLine } from './panes.js';
import { $, el } from './ui.js';

const OUTLINE_MAX = 1000;
let items = [];
let shownKey = '';

export function initOutline() {
  $('#outline').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-line]');
    if (b) gotoLine(Number(b.dataset.line));
  });
}

/** `headings`: [{ level, text, line }] as the preview found them. */
export function renderOutline(headings) {
  items = headings;
  const key = JSON.stringify(items.map((h) => [h.level, h.text, h.line]));
  if (key === shownKey) return;
  shownKey = key;
  const list = $('#outline');
  // Tens of thousands of entries help nobody and would cost every layout of the sidebar.
  const more = items.length - OUTLINE_MAX;
  list.replaceChildren(
    ...items.slice(0, OUTLINE_MAX).map((h) => {
      const b = el('button', { type: 'button', className: `outline-item level-${h.level}`, textContent: h.text });
      b.dataset.line = String(h.line);
      return el('li', {}, b);
    }),
  );
  if (more > 0) list.append(el('li', { className: 'muted outline-more', textContent: `and ${more.toLocaleString()} more headings` }));
  $('#outline-section').classList.toggle('empty', items.length === 0);
}

/** Marks the last heading at or above the cursor's `line`. */
export function markOutline(line) {
  let current = -1;
  items.forEach((h, i) => {
    if (h.line <= line) current = i;
  });
  $('#outline')
    .querySelectorAll('button')
    .forEach((b, i) => (i === current ? b.setAttribute('aria-current', 'location') : b.removeAttribute('aria-current')));
}
