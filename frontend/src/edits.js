// One text as a change of another: the stretch between their common start and common end.
// The page sends the renderer changes rather than whole texts, which for a long note cost a
// copy each.

/** How far two texts agree from the start, compared a stretch at a time. */
export function commonPrefix(a, b) {
  const max = Math.min(a.length, b.length);
  let p = 0;
  for (let step = 4096; step >= 1; step >>= 4) {
    while (p + step <= max && a.slice(p, p + step) === b.slice(p, p + step)) p += step;
  }
  while (p < max && a.charCodeAt(p) === b.charCodeAt(p)) p++;
  return p;
}

/** How far two texts agree from the end, at most `max` characters. */
export function commonSuffix(a, b, max) {
  let n = 0;
  for (let step = 4096; step >= 1; step >>= 4) {
    while (n + step <= max && a.slice(a.length - n - step, a.length - n) === b.slice(b.length - n - step, b.length - n)) n += step;
  }
  while (n < max && a.charCodeAt(a.length - 1 - n) === b.charCodeAt(b.length - 1 - n)) n++;
  return n;
}

/** The change that turns `old` into `text`: { from, to, insert } over `old`. */
export function editBetween(old, text) {
  const p = commonPrefix(old, text);
  const s = commonSuffix(old, text, Math.min(old.length, text.length) - p);
  return { from: p, to: old.length - s, insert: text.slice(p, text.length - s) };
}

export const applyEdit = (old, { from, to, insert }) => old.slice(0, from) + insert + old.slice(to);
