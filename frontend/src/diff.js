// Line diffs for the conflict view and a three-way merge for "merge by hand". Small on
// purpose: the texts are notes, and beyond a few thousand differing lines a coarse
// answer (all removed, all added) is more useful than a slow exact one.

const MAX_EDIT = 4000;

export function splitLines(text) {
  return text.split('\n');
}

// Myers' O(ND) shortest edit script over arrays of line ids. Returns a list of
// hunks { aStart, aEnd, bStart, bEnd } where a[aStart..aEnd) became b[bStart..bEnd).
export function hunks(a, b) {
  let lo = 0;
  while (lo < a.length && lo < b.length && a[lo] === b[lo]) lo++;
  let ha = a.length;
  let hb = b.length;
  while (ha > lo && hb > lo && a[ha - 1] === b[hb - 1]) ha--, hb--;
  const n = ha - lo;
  const m = hb - lo;
  if (n === 0 && m === 0) return [];
  if (n === 0 || m === 0) return [{ aStart: lo, aEnd: ha, bStart: lo, bEnd: hb }];

  const max = Math.min(n + m, MAX_EDIT);
  const off = max + 1;
  const v = new Int32Array(2 * max + 3);
  const trace = [];
  let found = -1;
  outer: for (let d = 0; d <= max; d++) {
    trace.push(v.slice(off - d - 1, off + d + 2));
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[off + k - 1] < v[off + k + 1]) ? v[off + k + 1] : v[off + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[lo + x] === b[lo + y]) x++, y++;
      v[off + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break outer;
      }
    }
  }
  if (found < 0) return [{ aStart: lo, aEnd: ha, bStart: lo, bEnd: hb }];

  // Walk the trace back from the end; each round contributes one inserted or deleted line.
  const steps = [];
  let x = n;
  let y = m;
  for (let d = found; d > 0; d--) {
    const row = trace[d]; // v before round d, index k + d + 1
    const at = (k) => row[k + d + 1];
    const k = x - y;
    const down = k === -d || (k !== d && at(k - 1) < at(k + 1));
    const prevK = down ? k + 1 : k - 1;
    const prevX = at(prevK);
    const prevY = prevX - prevK;
    steps.push({ del: down ? 0 : 1, ins: down ? 1 : 0, x: prevX, y: prevY });
    x = prevX;
    y = prevY;
  }
  steps.reverse();
  const out = [];
  for (const s of steps) {
    const ax = lo + s.x;
    const by = lo + s.y;
    const last = out[out.length - 1];
    if (last && last.aEnd === ax && last.bEnd === by) {
      last.aEnd += s.del;
      last.bEnd += s.ins;
    } else {
      out.push({ aStart: ax, aEnd: ax + s.del, bStart: by, bEnd: by + s.ins });
    }
  }
  return out;
}

function ids(...lists) {
  const table = new Map();
  return lists.map((lines) =>
    lines.map((l) => {
      let id = table.get(l);
      if (id === undefined) table.set(l, (id = table.size));
      return id;
    }),
  );
}

/**
 * Returns the differences from `a` to `b` as rows { kind: 'same' | 'del' | 'add', text },
 * one per line.
 */
export function diffLines(a, b) {
  const la = splitLines(a);
  const lb = splitLines(b);
  const [ia, ib] = ids(la, lb);
  const rows = [];
  let pos = 0;
  for (const h of hunks(ia, ib)) {
    for (let i = pos; i < h.aStart; i++) rows.push({ kind: 'same', text: la[i] });
    for (let i = h.aStart; i < h.aEnd; i++) rows.push({ kind: 'del', text: la[i] });
    for (let i = h.bStart; i < h.bEnd; i++) rows.push({ kind: 'add', text: lb[i] });
    pos = h.aEnd;
  }
  for (let i = pos; i < la.length; i++) rows.push({ kind: 'same', text: la[i] });
  return rows;
}

export const MARK_MINE = '<<<<<<< yours';
export const MARK_SPLIT = '=======';
export const MARK_THEIRS = '>>>>>>> on the server';

/**
 * Three-way merge of `mine` and `theirs`, both made from `base` (null when unknown).
 * Changes that do not touch each other are both applied; clashing ones are kept side by
 * side between conflict markers. Returns { text, conflicts }.
 */
export function merge3(base, mine, theirs) {
  const lb = splitLines(base ?? '');
  const lm = splitLines(mine);
  const lt = splitLines(theirs);
  const [ib, im, it] = ids(lb, lm, lt);
  const edits = [
    ...hunks(ib, im).map((h) => ({ ...h, side: 'mine', lines: lm.slice(h.bStart, h.bEnd) })),
    ...hunks(ib, it).map((h) => ({ ...h, side: 'theirs', lines: lt.slice(h.bStart, h.bEnd) })),
  ].sort((p, q) => p.aStart - q.aStart || p.aEnd - q.aEnd);
  if (base === null) {
    // Nothing shared to merge against: everything that differs is one conflict.
    if (mine === theirs) return { text: mine, conflicts: 0 };
    return { text: [MARK_MINE, mine, MARK_SPLIT, theirs, MARK_THEIRS].join('\n'), conflicts: 1 };
  }

  const out = [];
  let conflicts = 0;
  let pos = 0;
  let i = 0;
  while (i < edits.length) {
    // Gather every edit that overlaps (or inserts at the edge of) the current group.
    const group = [edits[i]];
    let start = edits[i].aStart;
    let end = edits[i].aEnd;
    i++;
    // Edits that merely touch are grouped too: two sides editing neighbouring lines is
    // worth a look by hand.
    while (i < edits.length && edits[i].aStart <= end) {
      end = Math.max(end, edits[i].aEnd);
      group.push(edits[i]);
      i++;
    }
    out.push(...lb.slice(pos, start));
    const apply = (side) => {
      const res = [];
      let p = start;
      for (const e of group.filter((g) => g.side === side)) {
        res.push(...lb.slice(p, e.aStart), ...e.lines);
        p = e.aEnd;
      }
      res.push(...lb.slice(p, end));
      return res;
    };
    const sides = new Set(group.map((g) => g.side));
    if (sides.size === 1) {
      out.push(...apply([...sides][0]));
    } else {
      const m = apply('mine');
      const t = apply('theirs');
      if (m.join('\n') === t.join('\n')) out.push(...m);
      else {
        conflicts++;
        out.push(MARK_MINE, ...m, MARK_SPLIT, ...t, MARK_THEIRS);
      }
    }
    pos = end;
  }
  out.push(...lb.slice(pos));
  return { text: out.join('\n'), conflicts };
}

export function hasConflictMarkers(text) {
  return text.includes(`\n${MARK_SPLIT}\n`) && text.includes(MARK_MINE) && text.includes(MARK_THEIRS);
}

/**
 * The edits that turn `a` into `b`, as non-overlapping { from, to, insert } in `a`'s
 * offsets, line by line and trimmed to the characters that differ, so that positions in
 * untouched text (the cursor, the selection) map to where they were.
 */
export function textChanges(a, b) {
  if (a === b) return [];
  const la = splitLines(a);
  const lb = splitLines(b);
  const [ia, ib] = ids(la, lb);
  const start = [0];
  for (let i = 0; i < la.length; i++) start.push(start[i] + la[i].length + 1);
  const out = [];
  for (const h of hunks(ia, ib)) {
    let from;
    let to;
    let insert;
    if (h.aEnd < la.length) {
      from = start[h.aStart];
      to = start[h.aEnd];
      insert = lb.slice(h.bStart, h.bEnd).map((l) => `${l}\n`).join('');
    } else {
      // The last line has no line feed of its own: take the one before it instead.
      const lead = h.aStart > 0;
      from = lead ? start[h.aStart] - 1 : 0;
      to = a.length;
      insert = h.bEnd > h.bStart ? (lead ? '\n' : '') + lb.slice(h.bStart, h.bEnd).join('\n') : '';
    }
    let p = 0;
    while (from + p < to && p < insert.length && a.charCodeAt(from + p) === insert.charCodeAt(p)) p++;
    let s = 0;
    while (to - s > from + p && insert.length - s > p && a.charCodeAt(to - s - 1) === insert.charCodeAt(insert.length - s - 1)) s++;
    const change = { from: from + p, to: to - s, insert: insert.slice(p, insert.length - s) };
    if (change.from === change.to && !change.insert) continue;
    const last = out[out.length - 1];
    if (last && change.from <= last.to) {
      // Touching edits become one, which keeps them apart for the editor.
      last.insert += a.slice(last.to, change.from) + change.insert;
      last.to = Math.max(last.to, change.to);
    } else out.push(change);
  }
  return out;
}
