// Scoring for the quick switcher: the letters typed must appear in order; runs of them,
// word starts and an exact substring score higher.

// Accents do not have to be typed: "uni" finds "ünïcode".
export function fold(text) {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

export function score(name, query) {
  if (!query) return 0;
  const s = fold(name);
  const q = fold(query).replace(/\s+/g, ' ').trim();
  const sub = s.indexOf(q);
  let total = 0;
  if (sub >= 0) total += 100 - Math.min(50, sub) + (sub === 0 || /[\s_.\-]/.test(s[sub - 1]) ? 30 : 0);
  let j = 0;
  let run = 0;
  for (let i = 0; i < s.length && j < q.length; i++) {
    if (s[i] === q[j]) {
      j++;
      run++;
      total += 1 + run * 2 + (i === 0 || /[\s_.\-]/.test(s[i - 1]) ? 6 : 0);
    } else run = 0;
  }
  if (j < q.length) return sub >= 0 ? total : spaced(s, q, total);
  return total - s.length * 0.05;
}

/** The best `limit` names for `query`, best first. */
export function rank(names, query, limit = 50) {
  const scored = [];
  for (const n of names) {
    const sc = score(n, query);
    if (sc >= 0) scored.push([sc, n]);
  }
  scored.sort((a, b) => b[0] - a[0] || (a[1] < b[1] ? -1 : 1));
  return scored.slice(0, limit).map((x) => x[1]);
}

// Words of the query may match apart from each other, in order: "uni not" finds
// "unicode notes" even where the space in the query matches no space in the name.
function spaced(s, q, total) {
  const letters = q.replace(/ /g, '');
  let j = 0;
  for (let i = 0; i < s.length && j < letters.length; i++) if (s[i] === letters[j]) j++;
  return j === letters.length ? Math.max(0, total / 2) : -1;
}
