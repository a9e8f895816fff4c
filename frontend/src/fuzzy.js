// Scoring for the quick switcher: the letters typed must appear in order; runs of them,
// word starts and an exact substring score higher.

export function score(name, query) {
  if (!query) return 0;
  const s = name.toLowerCase();
  const q = query.toLowerCase();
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
  if (j < q.length) return -1;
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
