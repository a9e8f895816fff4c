// The status line under the document (saving, last save, role, connection, words) and the
// title with its unsaved mark, in the page and in the tab.
import { announce, $ } from './ui.js';
import { listOffline } from './sidebar.js';
import { isSignedOut } from './auth.js';

const SAVE_LABELS = { saved: 'Saved', unsaved: 'Unsaved', saving: 'Saving…', failed: 'Save failed' };
const timeFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
let announcedFailure = null; // the session whose failed save was told, while it lasts

/** `s`: the open document's session, or null. */
export function renderStatus(s) {
  const state = $('#st-save');
  if (!s || s.phase === 'missing' || s.phase === 'error' || s.phase === 'loading') {
    state.textContent = s?.phase === 'loading' ? 'Opening…' : '';
    state.dataset.state = '';
  } else if (s.phase === 'conflict') {
    state.textContent = 'Conflict';
    state.dataset.state = 'conflict';
  } else {
    state.textContent = SAVE_LABELS[s.saveState];
    state.dataset.state = s.saveState;
  }
  const failed = Boolean(s && s.saveState === 'failed' && s.role === 'writer');
  $('#st-retry').hidden = !failed;
  if (failed && announcedFailure !== s) announce(`Save failed: ${s.error}`);
  announcedFailure = failed ? s : null;
  $('#st-saved-at').textContent = s?.lastSaved ? `Last saved ${timeFormat.format(s.lastSaved)}` : '';
  $('#st-role').textContent = s?.role === 'follower' ? 'Read-only: open for editing in another tab' : '';
  $('#st-conn').textContent = s?.offline || listOffline() ? 'Server unreachable' : isSignedOut() ? 'Signed out' : '';
  if (!s) $('#st-words').textContent = '';
  renderTitle(s);
}

/** The word count of the open document; '' when none is open. */
export function showWords(count) {
  $('#st-words').textContent = count;
}

function renderTitle(s) {
  const dirty = Boolean(s && s.role === 'writer' && (s.dirty || s.phase === 'conflict'));
  $('#doc-name').textContent = s ? s.name : 'No document open';
  $('#doc-dirty').hidden = !dirty;
  document.title = s ? `${dirty ? '● ' : ''}${s.name} — Inkpot` : 'Inkpot';
}
