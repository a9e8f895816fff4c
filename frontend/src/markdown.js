// Markdown to HTML for the preview, plus what the rest of the editor needs from the same
// parse: the outline and, through `data-line` attributes, the source line of every block
// so that the editor and the preview can scroll together.
//
// Big documents are rendered block by block (see splitBlocks): a keystroke then costs the
// parse of the block it changed, not of the whole document. Runs in the render worker and,
// where workers are missing, in the page; it touches no DOM.
import MarkdownIt from 'markdown-it';
import taskLists from 'markdown-it-task-lists';
import { wikiLinks } from './links.js';
import { tagChips, tagsValueHtml } from './tags.js';
import { countsRuns, countRuns, wordsLabel } from './words.js';
import { commonPrefix, commonSuffix } from './edits.js';

let highlighter = null; // set once the lazy highlighting chunk has loaded
const wantedLanguages = new Set();

const md = new MarkdownIt({
  html: true,
  linkify: true,
  highlight(code, lang) {
    // Diagram sources stay plain: the page draws them (see diagrams.js).
    if (!lang || lang === 'mermaid') return '';
    if (highlighter) return highlighter(code, lang);
    wantedLanguages.add(lang);
    return '';
  },
});
md.use(taskLists, { enabled: true, label: true });

// The documents that exist, for marking wiki links to missing ones. A change renders every
// block again (namesVersion), since any of them may link.
let knownNames = new Set();
let namesVersion = 0;
export function setKnownNames(names) {
  knownNames = new Set(names);
  namesVersion++;
}
md.use(wikiLinks, { exists: (name) => knownNames.has(name) });
md.use(tagChips);

// Math is added to the parser once a document needs it (see enableMath).
let mathReady = false;
const MATH = /\$\$|\$[^\s$][^$\n]*\$/;

/** Adds math to the parser: `install(md)` registers the rules. */
export function enableMath(install) {
  if (mathReady) return;
  install(md);
  mathReady = true;
}

export const hasMath = () => mathReady;

// `data-line` is relative to env.lineOffset (0 for a whole document); headings go to
// env.headings for the outline, their anchors are made unique across the document later.
md.core.ruler.push('source_lines', (state) => {
  const offset = state.env.lineOffset || 0;
  const headings = (state.env.headings ||= []);
  const tokens = state.tokens;
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    if (t.map && t.nesting >= 0 && t.type !== 'inline') t.attrSet('data-line', String(t.map[0] + offset));
    if (t.type === 'heading_open') {
      const inline = tokens[i + 1];
      const text = inline && inline.type === 'inline' ? inline.children.map((c) => c.content).join('') : '';
      headings.push({ level: Number(t.tag.slice(1)), text: text || '(untitled)', line: t.map ? t.map[0] : 0, token: t });
    }
  }
});

export function slugBase(text) {
  return (
    text
      .toLowerCase()
      .trim()
      .replace(/[^\p{L}\p{N}\s_-]/gu, '')
      .replace(/\s+/g, '-') || 'section'
  );
}

/**
 * Unique anchors for headings in document order: the first "notes" stays "notes", then
 * "notes-1", "notes-2"... Each name's counter only moves forward, so n headings cost O(n)
 * however many share a name.
 */
export function uniqueSlugs(texts) {
  const used = new Set();
  const next = new Map();
  return texts.map((text) => {
    const base = slugBase(text);
    let n = next.get(base) ?? 0;
    let slug = n === 0 ? base : `${base}-${n}`;
    while (used.has(slug)) slug = `${base}-${++n}`;
    next.set(base, n + 1);
    used.add(slug);
    return slug;
  });
}

const escapeHtml = (s) => s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

/** Lines of YAML front matter at the very start ("---" to "---" or "..."), or 0. */
export function frontMatterLines(lines) {
  if (lines[0]?.replace(/\r$/, '') !== '---') return 0;
  for (let i = 1; i < lines.length && i < 1000; i++) {
    const l = lines[i].replace(/\r$/, '');
    if (l === '---' || l === '...') return i + 1;
  }
  return 0;
}

// Front matter is data about the document, not its content: a small table of its
// top-level keys, the rest shown as written.
function renderFrontMatter(lines) {
  const rows = [];
  for (const raw of lines.slice(1, -1)) {
    const m = /^([A-Za-z0-9_.-][^:]*):\s*(.*)$/.exec(raw.replace(/\r$/, ''));
    if (m) rows.push([m[1].trim(), m[2]]);
    else if (rows.length && raw.trim()) rows[rows.length - 1][1] += `\n${raw.trim()}`;
  }
  const cell = (k, v) => {
    if (k === 'tags') return tagsValueHtml(v);
    // A saved view: the preview fills it with the query's results.
    if (k === 'query' && v.trim()) return `<div class="saved-view" data-query="${escapeHtml(v.trim())}">${escapeHtml(v)}</div>`;
    return escapeHtml(v);
  };
  const body = rows.map(([k, v]) => `<tr><th scope="row">${escapeHtml(k)}</th><td>${cell(k, v)}</td></tr>`).join('');
  return `<table class="front-matter" data-line="0" aria-label="Document properties"><tbody>${body}</tbody></table>`;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const BLANK = /^[ \t]*\r?$/;
// After a blank line these may still belong to the block before: an indented line (list
// item content, indented code) or another list item (one loose list).
const CONTINUES = /^(?:[ \t]|[-*+][ \t]|[-*+]\r?$|\d{1,9}[.)](?:[ \t]|\r?$))/;
// HTML blocks that run over blank lines until their closing text.
const HTML_SPANNING = [
  [/^ {0,3}<(?:script|pre|style|textarea)(?:\s|>|$)/i, /<\/(?:script|pre|style|textarea)>/i],
  [/^ {0,3}<!--/, /-->/],
  [/^ {0,3}<\?/, /\?>/],
  [/^ {0,3}<![A-Za-z]/, />/],
  [/^ {0,3}<!\[CDATA\[/, /\]\]>/],
];
const REFERENCE = /^ {0,3}\[(?:[^\]\\]|\\.)+\]:/;

// The lines of `source` from line `first` (starting at offset `off`) on, cut as they are
// asked for: a scan that stops early never splits the rest of a long text.
class Lines {
  constructor(source, first = 0, off = 0) {
    this.source = source;
    this.first = first;
    this.offs = [off];
    this.texts = [];
  }

  /** Line `i`, or undefined past the end (the text after a last "\n" is a line, as split makes it). */
  get(i) {
    const k = i - this.first;
    while (this.texts.length <= k) {
      const o = this.offs[this.texts.length];
      if (o > this.source.length) return undefined;
      let e = this.source.indexOf('\n', o);
      if (e < 0) e = this.source.length;
      this.texts.push(this.source.slice(o, e));
      this.offs.push(e + 1);
    }
    return this.texts[k];
  }

  /** Where line `i` starts; the length plus one past the last line. */
  off(i) {
    this.get(i);
    return this.offs[Math.min(i - this.first, this.offs.length - 1)];
  }
}

// Cuts blocks from line `i` on, from a state between blocks, until the end or until
// `stop(line)` says to, asked each time a block is about to open at a line. Each block is
// { text, line, off, refs }: its text, first line, first offset and link reference lines.
function scanBlocks(lines, i, stop) {
  const blocks = [];
  let start = -1;
  let fence = null;
  let htmlEnd = null;
  let refs = null;
  const close = (end) => {
    if (start >= 0) {
      const off = lines.off(start);
      blocks.push({ text: lines.source.slice(off, lines.off(end) - 1), line: start, off, refs });
    }
    start = -1;
    refs = null;
  };
  for (let line = lines.get(i); line !== undefined; line = lines.get(++i)) {
    if (fence) {
      const m = FENCE.exec(line);
      if (m && m[1][0] === fence[0] && m[1].length >= fence.length && BLANK.test(line.slice(line.indexOf(m[1]) + m[1].length))) fence = null;
      continue;
    }
    if (htmlEnd) {
      if (htmlEnd.test(line)) htmlEnd = null;
      continue;
    }
    if (BLANK.test(line)) {
      if (start < 0) continue;
      let j = i + 1;
      while (lines.get(j) !== undefined && BLANK.test(lines.get(j))) j++;
      if (lines.get(j) !== undefined && CONTINUES.test(lines.get(j))) {
        i = j - 1;
        continue;
      }
      close(i);
      i = j - 1;
      continue;
    }
    if (start < 0) {
      if (stop?.(i)) return { blocks, stopped: i };
      start = i;
    }
    const f = FENCE.exec(line);
    if (f && !(f[1][0] === '`' && line.slice(line.indexOf(f[1]) + f[1].length).includes('`'))) {
      fence = f[1];
      continue;
    }
    if (line.trimStart().startsWith('<')) {
      for (const [open, end] of HTML_SPANNING) {
        if (open.test(line)) {
          if (!end.test(line.slice(line.search(open) + 2))) htmlEnd = end;
          break;
        }
      }
    }
    if (REFERENCE.test(line)) (refs ||= []).push(line);
  }
  close(i);
  return { blocks, stopped: -1, total: i };
}

function joinReferences(blocks) {
  const refs = [];
  for (const b of blocks) if (b.refs) refs.push(...b.refs);
  return refs.join('\n');
}

/**
 * Cuts `source` into blocks that parse the same alone as inside the whole: at blank lines
 * outside fences and spanning HTML, unless what follows may continue the block before.
 * Returns { blocks: [{ text, line, off, refs }], frontMatter, references, total } with
 * `references` the lines that define link references, which are seen by every block.
 */
export function splitBlocks(source) {
  const lines = new Lines(source);
  const head = [];
  for (let k = 0; k < 1000 && lines.get(k) !== undefined; k++) head.push(lines.get(k));
  const fm = frontMatterLines(head);
  const frontMatter = fm ? { text: source.slice(0, lines.off(fm) - 1), line: 0 } : null;
  const { blocks, total } = scanBlocks(lines, fm);
  return { blocks, frontMatter, references: joinReferences(blocks), total, fm };
}

const countLines = (s) => {
  let n = 0;
  for (let i = s.indexOf('\n'); i >= 0; i = s.indexOf('\n', i + 1)) n++;
  return n;
};

/**
 * The split of `source` from the split `prev` of an earlier text: the blocks before the
 * change are kept, the text is cut again from the block before the change until a block
 * opens where one opened before, and the blocks from there on are kept, moved. Null when
 * the change may touch the front matter: then the whole text is cut again.
 */
export function resplitBlocks(prev, source) {
  const old = prev.source;
  const p = commonPrefix(old, source);
  const s = commonSuffix(old, source, Math.min(old.length, source.length) - p);
  const blocks = prev.blocks;
  // The front matter is found within the first 1000 lines of a text starting with "---".
  if (old.startsWith('---') || source.startsWith('---')) {
    const headEnd = prev.fm ? prev.frontMatter.text.length : old.split('\n', 1000).join('\n').length;
    if (p <= headEnd + 1) return null;
  }
  // The block before the one the change starts in: the change may make it run on.
  let lo = 0;
  let hi = blocks.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (blocks[mid].off <= p) lo = mid;
    else hi = mid - 1;
  }
  const from = lo - 1;
  // Before the first block there is nothing to keep; with front matter it was dealt with above.
  const at = from >= 0 ? blocks[from] : { line: prev.fm, off: prev.fm ? prev.frontMatter.text.length + 1 : 0 };
  const kept = Math.max(0, from);
  const lineDelta = countLines(source.slice(p, source.length - s)) - countLines(old.slice(p, old.length - s));
  const charDelta = source.length - old.length;
  const changedEnd = source.length - s;
  const lines = new Lines(source, at.line, at.off);
  let rest = blocks.length;
  const stop = (i) => {
    const off = lines.off(i);
    if (off < changedEnd) return false;
    const want = off - charDelta;
    let a = kept;
    let b = blocks.length - 1;
    while (a < b) {
      const mid = (a + b) >> 1;
      if (blocks[mid].off < want) a = mid + 1;
      else b = mid;
    }
    if (blocks[a]?.off !== want) return false;
    rest = a;
    return true;
  };
  const scan = scanBlocks(lines, at.line, stop);
  let moved = blocks.slice(rest);
  if (lineDelta || charDelta) moved = moved.map((b) => ({ ...b, line: b.line + lineDelta, off: b.off + charDelta }));
  const all = blocks.slice(0, kept).concat(scan.blocks, moved);
  return { blocks: all, frontMatter: prev.frontMatter, references: joinReferences(all), total: scan.stopped < 0 ? scan.total : prev.total + lineDelta, fm: prev.fm };
}

/**
 * Renders documents block by block and keeps the blocks of the last render, so the next
 * render parses only blocks whose text is new. Each distinct block text gets an id.
 *
 * `render` describes the new list of blocks as a change to the one it returned before:
 * `removed` blocks from index `start` give way to `blocks` ([id, line, ...]), and the
 * lines of the blocks after them move by `delta`. `html` holds the html of every id the
 * previous render did not have; `outline` is null when it did not change.
 */
export class BlockRenderer {
  constructor() {
    this.nextId = 1;
    this.reset();
  }

  /** Forgets everything, so the next render starts from nothing. */
  reset() {
    this.cache = new Map(); // block text -> { id, html, headings, languages }
    this.references = null;
    this.refText = '';
    this.prev = { ids: [], lines: [], total: 0 };
    this.split = null; // the blocks of the last text, cut again from where it changes
    this.gen = 0;
    // The outline last reported, flat: level, text, line of each heading.
    this.heads = [null];
  }

  renderBlock(text, frontMatter) {
    if (frontMatter) return { html: renderFrontMatter(text.split('\n')), headings: [] };
    const env = { references: { ...this.references }, lineOffset: 0 };
    const html = md.render(text, env);
    const headings = (env.headings || []).map(({ level, text: t, line }) => ({ level, text: t, line }));
    return { html, headings };
  }

  render(source) {
    const split = (this.split && resplitBlocks(this.split, source)) || splitBlocks(source);
    split.source = source;
    this.split = null;
    const { blocks, frontMatter, references, total } = split;
    if (this.namesVersion !== namesVersion) {
      this.namesVersion = namesVersion;
      this.cache = new Map();
    }
    if (references !== this.refText || this.references === null) {
      // Every block may use a definition: a changed one renders everything again.
      const env = {};
      md.parse(references, env);
      this.references = env.references || {};
      this.refText = references;
      this.cache = new Map();
    }
    wantedLanguages.clear();
    this.wantsMath = false;
    try {
      const result = this.renderBlocks(frontMatter ? [{ ...frontMatter, frontMatter: true }, ...blocks] : blocks, total, countsRuns(source));
      this.split = split;
      return result;
    } catch (e) {
      // Half a render leaves the cache out of step with what the page has.
      this.reset();
      throw e;
    }
  }

  renderBlocks(all, total, byBlock) {
    // Entries carry the number of the last render that used them: one the previous render
    // used is in the page, any other has its html sent (again).
    const gen = this.gen + 1;
    const ids = new Array(all.length);
    const lines = new Array(all.length);
    const entries = new Array(all.length);
    const html = {};
    const languages = new Set();
    const heads = this.heads;
    let hi = 0;
    let sameHeads = true;
    // A long text's words are counted block by block, each block once: the blank lines
    // between blocks hold none.
    let runs = 0;
    for (let k = 0; k < all.length; k++) {
      const b = all[k];
      const key = b.frontMatter ? `\0fm${b.text}` : b.text;
      let entry = this.cache.get(key);
      if (!entry) {
        entry = { id: this.nextId++, ...this.renderBlock(b.text, b.frontMatter), languages: [...wantedLanguages], gen: -1 };
        if (!mathReady && !b.frontMatter && MATH.test(b.text)) this.wantsMath = true;
        wantedLanguages.clear();
        this.cache.set(key, entry);
      }
      if (entry.gen < gen - 1) html[entry.id] = entry.html;
      entry.gen = gen;
      if (byBlock) runs += entry.runs ??= countRuns(b.text);
      ids[k] = entry.id;
      lines[k] = b.line;
      entries[k] = entry;
      for (const l of entry.languages) languages.add(l);
      for (const h of entry.headings) {
        if (sameHeads && (heads[hi] !== h.level || heads[hi + 1] !== h.text || heads[hi + 2] !== h.line + b.line)) sameHeads = false;
        hi += 3;
      }
    }
    if (hi !== heads.length) sameHeads = false;
    // Blocks no longer in the text go once they are many.
    if (this.cache.size > 2 * all.length + 256) for (const [key, e] of this.cache) if (e.gen !== gen) this.cache.delete(key);
    this.gen = gen;

    const prev = this.prev;
    const n = ids.length;
    const m = prev.ids.length;
    let start = 0;
    while (start < n && start < m && ids[start] === prev.ids[start] && lines[start] === prev.lines[start]) start++;
    let tail = 0;
    while (
      tail < n - start &&
      tail < m - start &&
      ids[n - 1 - tail] === prev.ids[m - 1 - tail] &&
      total - lines[n - 1 - tail] === prev.total - prev.lines[m - 1 - tail]
    ) {
      tail++;
    }
    const changed = [];
    for (let k = start; k < n - tail; k++) changed.push(ids[k], lines[k]);
    this.prev = { ids, lines, total };

    let outline = null;
    if (!sameHeads) {
      const headings = [];
      entries.forEach((e, k) => {
        for (const h of e.headings) headings.push({ level: h.level, text: h.text, line: h.line + lines[k] });
      });
      const slugs = uniqueSlugs(headings.map((h) => h.text));
      outline = headings.map((h, k) => ({ ...h, slug: slugs[k] }));
      this.heads = headings.flatMap((h) => [h.level, h.text, h.line]);
    }
    // After a reset nothing of the last list is known any more: it is replaced whole.
    return { words: byBlock ? wordsLabel(runs) : null, math: this.wantsMath, full: m === 0, start, removed: m - start - tail, blocks: changed, delta: total - prev.total, html, outline, languages: highlighter ? [] : [...languages] };
  }
}

/** Returns { html, outline, languages } for the whole of `source` in one piece. */
export function render(source) {
  wantedLanguages.clear();
  const lines = source.split('\n');
  const fm = frontMatterLines(lines);
  const env = { lineOffset: fm };
  const body = md.render(fm ? lines.slice(fm).join('\n') : source, env);
  const headings = env.headings || [];
  const slugs = uniqueSlugs(headings.map((h) => h.text));
  const outline = headings.map((h, k) => ({ level: h.level, text: h.text, line: h.line + fm, slug: slugs[k] }));
  const html = (fm ? renderFrontMatter(lines.slice(0, fm)) : '') + body;
  return { html, outline, languages: new Set(wantedLanguages) };
}

export function setHighlighter(fn) {
  highlighter = fn;
}

export function hasHighlighter() {
  return highlighter !== null;
}
