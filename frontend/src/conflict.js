// The conflict view: what changed on the server against what is unsaved here, with the
// three ways out. Nothing is written until the user picks one.
import { diffLines } from './diff.js';
import { Undecodable } from './api.js';

const CONTEXT = 3;

function row(kind, text, sign) {
  const div = document.createElement('div');
  div.className = `diff-row ${kind}`;
  const s = document.createElement('span');
  s.className = 'diff-sign';
  s.textContent = sign;
  s.setAttribute('aria-hidden', 'true');
  const t = document.createElement('span');
  t.className = 'diff-text';
  t.textContent = text || ' ';
  // Screen readers hear which side a line belongs to instead of a bare +/−.
  if (kind === 'add') div.setAttribute('aria-label', `only in yours: ${text}`);
  if (kind === 'del') div.setAttribute('aria-label', `only on the server: ${text}`);
  div.append(s, t);
  return div;
}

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

  const rows = diffLines(theirs ?? '', mine);
  const out = [];
  const keep = new Array(rows.length).fill(false);
  rows.forEach((r, i) => {
    if (r.kind !== 'same') for (let j = Math.max(0, i - CONTEXT); j <= Math.min(rows.length - 1, i + CONTEXT); j++) keep[j] = true;
  });
  let skipped = 0;
  const flush = () => {
    if (!skipped) return;
    const gap = document.createElement('div');
    gap.className = 'diff-gap';
    gap.textContent = `… ${skipped} unchanged line${skipped === 1 ? '' : 's'} …`;
    out.push(gap);
    skipped = 0;
  };
  rows.forEach((r, i) => {
    if (!keep[i]) {
      skipped++;
      return;
    }
    flush();
    out.push(row(r.kind, r.text, r.kind === 'add' ? '+' : r.kind === 'del' ? '−' : ' '));
  });
  flush();
  const diff = el.querySelector('#conflict-diff');
  diff.replaceChildren(...out);
  const added = rows.filter((r) => r.kind === 'add').length;
  const removed = rows.filter((r) => r.kind === 'del').length;
  el.querySelector('#conflict-summary').textContent = `${added} line${added === 1 ? '' : 's'} only in yours, ${removed} only in the version ${deleted ? 'that was deleted' : 'on the server'}.`;
}
