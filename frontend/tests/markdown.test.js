// The block renderer must show exactly what a render of the whole document shows, and
// keep doing so as the text changes under it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { BlockRenderer, render, splitBlocks, resplitBlocks, uniqueSlugs } from '../src/markdown.js';

// Documents where a careless cut at blank lines would change the result.
const tricky = {
  'fence with blank lines': '# A\n\n```js\nx\n\ny\n```\n\npara\n\n~~~\n```\n\n~~~\ntail\n',
  'loose list and continuation': '- a\n\n- b\n\n  continued\n\npara\n\n1. x\n\n2. y\n',
  'html spanning blank lines': '<!--\n\ncomment\n\n-->\n\n<pre>\n\nz\n\n</pre>\n\n<div>\n\n*md*\n\n</div>\n',
  'reference defined later': '[link][r] here\n\n## Head\n\n[r]: https://example.com\n',
  'indented code': 'para\n\n    code\n\n    more\n\nend\n',
  'setext and table': 'Title\n=====\n\nSub\n---\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nafter\n',
  'unclosed fence': 'before\n\n```\ncode\n\nstill code\n',
  'front matter': '---\ntitle: Hello <b>\ntags: a, b\n---\n# Real\n\ntext\n',
};

// The html of a block render, put together in order with absolute lines.
function assemble(renderer, source, state) {
  const r = renderer.render(source);
  if (r.full) state.list = [];
  for (const [id, html] of Object.entries(r.html)) state.html.set(Number(id), html);
  const added = [];
  for (let i = 0; i < r.blocks.length; i += 2) added.push({ id: r.blocks[i], line: r.blocks[i + 1] });
  const rest = state.list.slice(r.start + r.removed).map((b) => ({ ...b, line: b.line + r.delta }));
  state.list = [...state.list.slice(0, r.start), ...added, ...rest];
  if (r.outline) state.outline = r.outline;
  return state.list
    .map((b) => state.html.get(b.id).replace(/ data-line="(\d+)"/g, (_, n) => ` data-line="${Number(n) + b.line}"`))
    .join('');
}

test('blocks render as the whole document does, also after edits', () => {
  for (const [name, doc] of Object.entries(tricky)) {
    const renderer = new BlockRenderer();
    const state = { list: [], html: new Map(), outline: [] };
    const edits = [doc, `${doc}\nappended paragraph\n`, `inserted at the top\n\n${doc}`, doc.replace(/\n\n/, '\n\n\n\n')];
    for (const source of edits) {
      const whole = render(source);
      assert.equal(assemble(renderer, source, state).replace(/\n/g, ''), whole.html.replace(/\n/g, ''), `${name}: ${JSON.stringify(source)}`);
      assert.deepEqual(state.outline, whole.outline, `${name}: outline`);
    }
  }
});

// Cutting again from where a text changed must give the blocks of cutting it whole, for
// edits that open or close what spans blank lines (fences, comments, lists, front matter).
test('a text cut again after an edit has the blocks of the whole text cut anew', () => {
  const pieces = ['', '\n', '\n\n', '\nx', '```\n', '~~~', '<!--\n', '-->', '- ', '  ', '    x\n', '[r]: /u\n', '---\n', '# h\n', 'word', '1. ', 'p\n\n- q'];
  let seed = 7;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const plain = (split) => ({ ...split, blocks: split.blocks.map(({ text, line, off }) => ({ text, line, off })), source: undefined });
  for (const [name, doc] of Object.entries(tricky)) {
    // Every character in turn replaced, then random edits one after another.
    const base = { ...splitBlocks(doc), source: doc };
    for (let at = 0; at < doc.length; at++) {
      const next = `${doc.slice(0, at)}z${doc.slice(at + 1)}`;
      assert.deepEqual(plain(resplitBlocks(base, next) ?? splitBlocks(next)), plain(splitBlocks(next)), `${name}: character ${at} replaced`);
    }
    let text = `${doc}\n${doc}`;
    let split = { ...splitBlocks(text), source: text };
    for (let step = 0; step < 300; step++) {
      const at = random(text.length + 1);
      // A few characters give way to a piece (either may be empty).
      const next = text.slice(0, at) + pieces[random(pieces.length)] + text.slice(Math.min(text.length, at + random(4)));
      const whole = splitBlocks(next);
      const again = resplitBlocks(split, next) ?? whole;
      assert.deepEqual(plain(again), plain(whole), `${name}, step ${step}: ${JSON.stringify(text)} -> ${JSON.stringify(next)}`);
      text = next;
      split = { ...again, source: next };
    }
  }
});

test('an edit re-renders only the block it touches', () => {
  const doc = Array.from({ length: 200 }, (_, i) => `## Section ${i}\n\nText ${i}.\n`).join('\n');
  const renderer = new BlockRenderer();
  renderer.render(doc);
  const r = renderer.render(doc.replace('Text 100.', 'Text 100, changed.'));
  assert.equal(Object.keys(r.html).length, 1);
  assert.equal(r.removed, 1);
  assert.equal(r.blocks.length, 2);
  assert.equal(r.delta, 0);
  assert.equal(r.outline, null, 'headings unchanged');
  const moved = renderer.render(`new first line\n\n${doc.replace('Text 100.', 'Text 100, changed.')}`);
  assert.equal(moved.delta, 2, 'later blocks move down by the added lines');
  assert.equal(Object.keys(moved.html).length, 1);
});

test('front matter is a properties table, not content and not in the outline', () => {
  const { html, outline } = render('---\ntitle: Notes & <more>\ndraft: true\n---\n## Body\n');
  assert.match(html, /^<table class="front-matter"[^>]*><tbody><tr><th scope="row">title<\/th><td>Notes &amp; &lt;more&gt;<\/td><\/tr>/);
  assert.doesNotMatch(html, /<hr/);
  assert.deepEqual(
    outline.map((h) => [h.text, h.line]),
    [['Body', 4]],
  );
  assert.equal(splitBlocks('---\nnot: closed\n\ntext\n').frontMatter, null, 'no closing line: ordinary text');
});

test('heading anchors are unique, numbered in order', () => {
  const cases = [
    [['Notes', 'Notes', 'Notes'], ['notes', 'notes-1', 'notes-2']],
    [['Notes 1', 'Notes', 'Notes'], ['notes-1', 'notes', 'notes-2']],
    [['A b', 'a-b', 'A  B!'], ['a-b', 'a-b-1', 'a-b-2']],
    [['', '?'], ['section', 'section-1']],
  ];
  for (const [texts, slugs] of cases) assert.deepEqual(uniqueSlugs(texts), slugs, texts.join('|'));
  const many = uniqueSlugs(Array.from({ length: 8000 }, () => 'Notes'));
  assert.equal(new Set(many).size, 8000);
  assert.equal(many[7999], 'notes-7999');
});

test('tags are chips where the server counts them, nowhere else', async () => {
  const { tagAt, frontMatterTags } = await import('../src/tags.js');
  const cases = [
    ['#idea at the start', ['idea']],
    ['a #later one, (#paren) [#bracket]', ['later', 'paren', 'bracket']],
    ['trailing #done. #end/ #café #日本語', ['done', 'end', 'café', '日本語']],
    ['#recipes/italian', ['recipes/italian']],
    ['issue #12, C#sharp, page#part, [l](#part), `#code`', []],
    ['# Heading\n\n## Sub with #tag', ['tag']],
    ['```\n#fenced\n```\n\n    #indented\n\n&#35; \\#escaped', []],
  ];
  for (const [source, want] of cases) {
    const html = render(source).html;
    const got = [...html.matchAll(/data-tag="([^"]*)"/g)].map((m) => m[1]);
    assert.deepEqual(got, want, source);
  }
  assert.equal(tagAt('#/x', 0), null);
  assert.equal(tagAt('#a//b', 0), null);
  assert.deepEqual(frontMatterTags('[one, "two", \'#three\', "four five"]'), ['one', 'two', 'three']);
  assert.deepEqual(frontMatterTags('alpha, Beta/gamma'), ['alpha', 'Beta/gamma']);
  assert.deepEqual(frontMatterTags('\n- first\n- second'), ['first', 'second']);
  const fm = render('---\ntags: [a, b]\nquery: tag:a -tag:b\n---\ntext\n').html;
  assert.match(fm, /<td>\[<a class="tag" href="\/\?tag=a" data-tag="a">a<\/a>, <a class="tag" href="\/\?tag=b" data-tag="b">b<\/a>\]<\/td>/);
  // Written as it is, tags or not.
  assert.match(render('---\ntags: travel, 2026\n---\n').html, /<td><a [^>]*data-tag="travel">travel<\/a>, 2026<\/td>/);
  assert.match(fm, /<div class="saved-view" data-query="tag:a -tag:b">/);
});
