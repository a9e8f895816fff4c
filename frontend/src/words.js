// Word count for the status bar. Intl.Segmenter counts words in scripts without spaces
// too; very long texts fall back to counting runs of non-space, which is much cheaper.
const segmenter = typeof Intl !== 'undefined' && Intl.Segmenter ? new Intl.Segmenter(undefined, { granularity: 'word' }) : null;

export function countWords(text) {
  let n = 0;
  if (segmenter && text.length < 200000) {
    for (const s of segmenter.segment(text)) if (s.isWordLike) n++;
  } else {
    n = (text.match(/\S+/g) || []).length;
  }
  return `${n.toLocaleString()} word${n === 1 ? '' : 's'}`;
}
