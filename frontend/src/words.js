// Word count for the status bar. Intl.Segmenter counts words in scripts without spaces
// too; very long texts fall back to counting runs of non-space, which is much cheaper.
const segmenter = typeof Intl !== 'undefined' && Intl.Segmenter ? new Intl.Segmenter(undefined, { granularity: 'word' }) : null;

const SEGMENTED_MAX = 200000;

/** Whether countWords counts `text` by runs of non-space (so a sum over its parts is its count). */
export const countsRuns = (text) => !segmenter || text.length >= SEGMENTED_MAX;

export const countRuns = (text) => (text.match(/\S+/g) || []).length;

export const wordsLabel = (n) => `${n.toLocaleString()} word${n === 1 ? '' : 's'}`;

export function countWords(text) {
  let n = 0;
  if (!countsRuns(text)) {
    for (const s of segmenter.segment(text)) if (s.isWordLike) n++;
  } else {
    n = countRuns(text);
  }
  return wordsLabel(n);
}
