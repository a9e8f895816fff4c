// Finding a document: the quick switcher by name and the search inside every document
// (Ctrl/Cmd+Shift+F, or Shift+Enter in the switcher).
import { Switcher } from './switcher.js';
import { SearchPanel } from './search.js';
import { recent } from './places.js';
import { listedNames } from './sidebar.js';
import { openDocument, session } from './workspace.js';
import { gotoLine } from './panes.js';
import { $ } from './ui.js';

let switcher;
const openFocused = (name) => openDocument(name, { focus: true });

// A search match: the document, then its line (1-based) in both panes.
async function openAtLine(name, line) {
  await openFocused(name);
  const s = session();
  if (s?.name !== name || s.phase !== 'ready') return;
  gotoLine(line - 1);
}

export function initFinder() {
  const dlg = $('#dlg-switcher');
  const input = dlg.querySelector('input');
  const searchPanel = new SearchPanel({ onOpen: openAtLine });
  // The search starts on whatever the switcher held.
  function openSearch() {
    const typed = dlg.open ? input.value : '';
    if (dlg.open) dlg.close();
    searchPanel.open(typed);
  }
  window.addEventListener(
    'keydown',
    (e) => {
      if ((e.ctrlKey || e.metaKey) && e.shiftKey && !e.altKey && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        openSearch();
      }
    },
    true,
  );
  input.title = 'Enter opens a document by name; Shift+Enter searches inside every document';
  input.addEventListener(
    'keydown',
    (e) => {
      if (e.key === 'Enter' && e.shiftKey) {
        e.preventDefault();
        e.stopPropagation();
        openSearch();
      }
    },
    true,
  );

  switcher = new Switcher(dlg, { getNames: listedNames, getRecent: recent, onOpen: openFocused });
  $('#btn-switch').addEventListener('click', openSwitcher);
}

/** The quick switcher, by name. */
export const openSwitcher = () => switcher.open();
