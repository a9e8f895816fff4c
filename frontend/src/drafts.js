// "Unsaved drafts" in the sidebar: texts the journal keeps that never reached the server,
// offered for every document that is not open here or in another tab.
import * as journal from './journal.js';
import { heldDocuments } from './sync.js';
import { openDocument, session } from './workspace.js';
import { $, el } from './ui.js';

let marked = new Set(); // names with a draft in the journal
let onChange;

/** Names with a draft in the journal, as last read. */
export const draftNames = () => marked;

/** `whenRead()` is called after each reading of the journal. */
export function initDrafts(whenRead) {
  onChange = whenRead;
}

export async function refreshDrafts() {
  let all;
  try {
    all = await journal.all();
  } catch {
    return;
  }
  const held = await heldDocuments().catch(() => new Set());
  marked = new Set(all.map((d) => d.name));
  const offered = all.filter((d) => d.name !== session()?.name && !held.has(d.name));
  const section = $('#drafts');
  section.hidden = offered.length === 0;
  section.querySelector('ul').replaceChildren(
    ...offered.map((d) => {
      const b = el('button', { type: 'button', className: 'link', textContent: d.name, title: `Kept ${new Date(d.time).toLocaleString()}` });
      b.addEventListener('click', () => openDocument(d.name, { focus: true }));
      return el('li', {}, b);
    }),
  );
  onChange();
}
