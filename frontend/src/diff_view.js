// The line diff as shown in the conflict view and the History panel: changed lines with a
// few lines of context, unchanged stretches folded into one "… N unchanged lines …" row.
import { diffLines } from './diff.js';

const CONTEXT = 3;

function diffRow(kind, text, labels) {
  const div = document.createElement('div');
  div.className = `diff-row ${kind}`;
  const sign = document.createElement('span');
  sign.className = 'diff-sign';
  sign.textContent = kind === 'add' ? '+' : kind === 'del' ? '−' : ' ';
  sign.setAttribute('aria-hidden', 'true');
  const t = document.createElement('span');
  t.className = 'diff-text';
  t.textContent = text || ' ';
  // Screen readers hear which side a line belongs to instead of a bare +/−.
  if (kind === 'add') div.setAttribute('aria-label', `${labels.add}: ${text}`);
  if (kind === 'del') div.setAttribute('aria-label', `${labels.del}: ${text}`);
  div.append(sign, t);
  return div;
}

/**
 * Rows of the diff from `before` to `after`; `labels` names the two sides for screen readers
 * ({ add, del }). Returns { nodes, added, removed } (counts of lines).
 */
export function diffView(before, after, labels) {
  const rows = diffLines(before, after);
  const keep = new Array(rows.length).fill(false);
  rows.forEach((r, i) => {
    if (r.kind === 'same') return;
    for (let j = Math.max(0, i - CONTEXT); j <= Math.min(rows.length - 1, i + CONTEXT); j++) keep[j] = true;
  });
  const nodes = [];
  let skipped = 0;
  const flush = () => {
    if (!skipped) return;
    const gap = document.createElement('div');
    gap.className = 'diff-gap';
    gap.textContent = `… ${skipped} unchanged line${skipped === 1 ? '' : 's'} …`;
    nodes.push(gap);
    skipped = 0;
  };
  rows.forEach((r, i) => {
    if (!keep[i]) {
      skipped++;
      return;
    }
    flush();
    nodes.push(diffRow(r.kind, r.text, labels));
  });
  flush();
  const added = rows.filter((r) => r.kind === 'add').length;
  const removed = rows.filter((r) => r.kind === 'del').length;
  return { nodes, added, removed };
}
