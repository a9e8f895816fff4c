// The main area as the open document's phase has it: nothing open, no such document, an
// error, a conflict to settle, or the panes; and which toolbar commands apply.
import { renderConflict } from './conflict.js';
import { announce, $ } from './ui.js';
import { canWrite } from './workspace.js';

// The conflict view opens on a choice that overwrites nothing: merging (both texts stay in
// the editor), else the differences themselves.
function focusSafeChoice() {
  const merge = $('#conflict [data-resolve="merge"]');
  if (!merge.hidden) merge.focus();
  else $('#conflict-diff').focus();
}

let shownConflict = null; // each conflict is a new object, so one is drawn (and told) once

/** `s`: the open document's session, or null. */
export function renderDocView(s) {
  const phase = s ? s.phase : 'none';
  $('#empty').hidden = Boolean(s);
  $('#missing').hidden = phase !== 'missing';
  if (phase === 'missing') $('#missing-text').textContent = `There is no document named “${s.name}” on the server.`;
  $('#missing [data-action="create-missing"]').hidden = s?.role === 'follower';
  $('#load-error').hidden = phase !== 'error';
  if (phase === 'error') $('#load-error-text').textContent = s.error;
  $('#conflict').hidden = phase !== 'conflict';
  $('#panes').hidden = !(phase === 'ready' || phase === 'loading');
  $('#outline-section').hidden = phase !== 'ready';
  if (phase === 'conflict' && s.conflict !== shownConflict) {
    shownConflict = s.conflict;
    renderConflict($('#conflict'), { name: s.name, ...s.conflict });
    announce(`Conflict: “${s.name}” changed outside this editor. Choose which version to keep.`);
    focusSafeChoice();
  }
  if (phase !== 'conflict') shownConflict = null;

  const writable = canWrite(s);
  $('#btn-save').disabled = !writable;
  $('#btn-export').disabled = phase !== 'ready';
  $('#btn-rename').disabled = !writable;
  $('#btn-delete').disabled = !s || s.role !== 'writer' || !(phase === 'ready' || phase === 'conflict') || Boolean(s.uneditable);
}
