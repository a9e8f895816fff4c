// The conflict view: what changed on the server against what is unsaved here, with the
// three ways out. Nothing is written until the user picks one.
import { diffView } from './diff_view.js';
import { Undecodable } from './api.js';

/** Fills `el` with the conflict between `mine` and `theirs` (null: deleted; or Undecodable). */
export function renderConflict(el, { name, mine, theirs: content }) {
  const deleted = content === null;
  // Bytes that are not UTF-8 are shown as U+FFFD; a merge would write them so.
  const undecodable = content instanceof Undecodable;
  const theirs = undecodable ? content.text : content;
  el.querySelector('#conflict-title').textContent = deleted
    ? `“${name}” was deleted outside this editor`
    : `“${name}” changed outside this editor`;
  el.querySelector('#conflict-text').textContent = deleted
    ? 'Another tab or program deleted the document while this editor had it open. Nothing has been written. Keep your text to save it again, or accept the deletion.'
    : undecodable
      ? 'Another tab or program saved a different version while you had unsaved edits. It holds bytes that are not valid UTF-8, shown here as �, so it cannot be merged: keep yours, or take theirs to look at it read-only.'
      : 'Another tab or program saved a different version while you had unsaved edits. Nothing has been overwritten. Compare the two and choose which to keep, or merge them by hand.';
  el.querySelector('[data-resolve="theirs"]').textContent = deleted ? 'Accept the deletion' : 'Take theirs';
  el.querySelector('[data-resolve="merge"]').hidden = deleted || undecodable;

  const { nodes, added, removed } = diffView(theirs ?? '', mine, { add: 'only in yours', del: 'only on the server' });
  const diff = el.querySelector('#conflict-diff');
  diff.replaceChildren(...nodes);
  el.querySelector('#conflict-summary').textContent = `${added} line${added === 1 ? '' : 's'} only in yours, ${removed} only in the version ${deleted ? 'that was deleted' : 'on the server'}.`;
}
