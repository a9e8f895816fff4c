// Markdown to HTML for the preview, plus what the rest of the editor needs from the same
// parse: the outline and, through `data-line` attributes, the source line of every block
// so that the editor and the preview can scroll together.
import MarkdownIt from 'markdown-it';
import taskLists from 'markdown-it-task-lists';
import { wikiLinks } from './links.js';

let highlighter = null; // set once the lazy highlighting chunk has loaded
const wantedLanguages = new Set();

const md = new MarkdownIt({
  html: true,
  linkify: true,
  highlight(code, lang) {
    if (!lang) return '';
    if (highlighter) return highlighter(code, lang);
    wantedLanguages.add(lang);
    return '';
  },
});
md.use(taskLists, { enabled: true, label: true });

// The documents that exist, for marking wiki links to missing ones.
let knownNames = new Set();
export function setKnownNames(names) {
  knownNames = new Set(names);
}
md.use(wikiLinks, { exists: (name) => knownNames.has(name) });

export function slugify(text, seen) {
  const base =
    text
      .toLowerCase()
      .trim()
      .replace(/[^\p{L}\p{N}\s_-]/gu, '')
      .replace(/\s+/g, '-') || 'section';
  let slug = base;
  for (let i = 1; seen.has(slug); i++) slug = `${base}-${i}`;
  seen.add(slug);
  return slug;
}

md.core.ruler.push('source_lines', (state) => {
  const seen = new Set();
  const outline = [];
  const tokens = state.tokens;
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    if (t.map && t.nesting >= 0 && t.type !== 'inline') t.attrSet('data-line', String(t.map[0]));
    if (t.type === 'heading_open') {
      const inline = tokens[i + 1];
      const text = inline && inline.type === 'inline' ? inline.children.map((c) => c.content).join('') : '';
      const slug = slugify(text, seen);
      t.attrSet('data-slug', slug);
      outline.push({ level: Number(t.tag.slice(1)), text: text || '(untitled)', line: t.map ? t.map[0] : 0, slug });
    }
  }
  state.env.outline = outline;
});

/** Returns { html, outline, languages } for `source`. */
export function render(source) {
  wantedLanguages.clear();
  const env = {};
  const html = md.render(source, env);
  return { html, outline: env.outline || [], languages: new Set(wantedLanguages) };
}

export function setHighlighter(fn) {
  highlighter = fn;
}

export function hasHighlighter() {
  return highlighter !== null;
}
