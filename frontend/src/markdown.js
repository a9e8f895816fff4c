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

/**
 * Cuts `source` into blocks that parse the same alone as inside the whole: at blank lines
 * outside fences and spanning HTML, unless what follows may continue the block before.
 * Returns { blocks: [{ text, line }], frontMatter, references } with `references` the
 * lines that define link references, which are seen by every block.
 */
export function splitBlocks(source) {
  const lines = source.split('\n');
  const blocks = [];
  const references = [];
  let frontMatter = null;
  let i = frontMatterLines(lines);
  if (i) frontMatter = { text: lines.slice(0, i).join('\n'), line: 0 };
  let start = -1;
  let fence = null;
  let htmlEnd = null;
  const close = (end) => {
    if (start >= 0) blocks.push({ text: lines.slice(start, end).join('\n'), line: start });
    start = -1;
  };
  for (; i < lines.length; i++) {
    const line = lines[i];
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
      while (j < lines.length && BLANK.test(lines[j])) j++;
      if (j < lines.length && CONTINUES.test(lines[j])) {
        i = j - 1;
        continue;
      }
      close(i);
      i = j - 1;
      continue;
    }
    if (start < 0) start = i;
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
    if (REFERENCE.test(line)) references.push(line);
  }
  close(lines.length);
  return { blocks, frontMatter, references: references.join('\n'), total: lines.length };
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
    const { blocks, frontMatter, references, total } = splitBlocks(source);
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
      return this.renderBlocks(frontMatter ? [{ ...frontMatter, frontMatter: true }, ...blocks] : blocks, total, countsRuns(source));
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
