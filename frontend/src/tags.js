// Tags in the preview: inline `#tag` words become chips that open the list filtered by the
// tag, as do the front matter's `tags:`. The rule is the server's (the index counts what it
// finds): a '#' that begins a word, then letters, digits, marks, '_', '-' and '/', not only
// digits; code is markdown-it's own, so it is never looked at.

const TAG_CHAR = /[\p{L}\p{N}\p{M}_\-/]/u;
// A '#' begins a tag after these (or at the start); "](#part)" is a link to a part instead.
const BEFORE = new Set([' ', '\t', '\n', '[', '{', '"', "'", '(']);
const MAX_TAG = 200;

/** Whether a '#' at src[pos] may begin a tag, by what comes before it. */
export function startsTag(src, pos) {
  if (pos === 0) return true;
  const before = src[pos - 1];
  return BEFORE.has(before) && !(before === '(' && src[pos - 2] === ']');
}

/** The tag written at src[pos] (a '#'), or null. */
export function tagAt(src, pos) {
  if (src[pos] !== '#' || !startsTag(src, pos)) return null;
  let end = pos + 1;
  while (end < src.length) {
    const cp = src.codePointAt(end);
    const ch = String.fromCodePoint(cp);
    if (!TAG_CHAR.test(ch)) break;
    end += ch.length;
  }
  let tag = src.slice(pos + 1, end);
  tag = tag.replace(/[/-]+$/, '');
  if (!tag || tag.startsWith('/') || tag.startsWith('-') || /^\d+$/.test(tag) || tag.includes('//')) return null;
  if (new TextEncoder().encode(tag).length > MAX_TAG) return null;
  return tag;
}

/** The items of a front matter `tags:` value: "[a, b]", "a, b" or a block list's items. */
export function frontMatterTags(value) {
  let v = value.trim();
  if (v.startsWith('[')) v = v.slice(1, v.includes(']') ? v.indexOf(']') : undefined);
  return v
    .split(/,|\n/)
    .map((item) => item.trim().replace(/^-\s*/, '').replace(/^(["'])(.*)\1$/, '$2').trim().replace(/^#/, ''))
    .filter((t) => t && tagAt(`#${t}`, 0) === t);
}

const escapeHtml = (s) => s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

/** A front matter `tags:` value as written, each tag in it a chip. */
export function tagsValueHtml(value) {
  return value
    .split(/(\s*[,[\]]\s*|\n\s*-?\s*)/)
    .map((part, i) => {
      if (i % 2 === 1) return escapeHtml(part);
      const tag = part.trim().replace(/^(["'])(.*)\1$/, '$2').trim().replace(/^#/, '');
      if (!tag || tagAt(`#${tag}`, 0) !== tag) return escapeHtml(part);
      return `<a class="tag" href="/?tag=${encodeURIComponent(tag)}" data-tag="${escapeHtml(tag)}">${escapeHtml(part)}</a>`;
    })
    .join('');
}

/** markdown-it plugin: inline tags as chips. */
export function tagChips(md) {
  md.inline.ruler.before('emphasis', 'tag', (state, silent) => {
    const tag = tagAt(state.src, state.pos);
    if (!tag) return false;
    if (!silent) {
      const open = state.push('link_open', 'a', 1);
      open.attrSet('href', `/?tag=${encodeURIComponent(tag)}`);
      open.attrSet('class', 'tag');
      open.attrSet('data-tag', tag);
      const text = state.push('text', '', 0);
      text.content = `#${tag}`;
      state.push('link_close', 'a', -1);
    }
    state.pos += 1 + tag.length;
    return true;
  });
}
