// The editor in a real browser against the real server: every test drives the page as a
// user would and checks the documents on disk.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import {
  startServer,
  newPage,
  openApp,
  editorText,
  typeAtEnd,
  saveState,
  eventually,
  useServerAndBrowser,
  withPage,
  server,
  browser,
} from './harness.js';

useServerAndBrowser();

const pathOf = (page) => decodeURIComponent(new URL(page.url()).pathname);

describe('documents', () => {
  test('create, type, preview, save with the keyboard and the button, reload', async () => {
    await withPage(async (page) => {
      await openApp(page, server);
      await page.locator('#empty').waitFor();

      await page.getByRole('button', { name: 'New', exact: true }).click();
      await page.getByRole('dialog').getByRole('textbox').fill('Shopping list');
      await page.keyboard.press('Enter');
      await eventually(() => pathOf(page) === '/docs/Shopping list.md', { message: 'URL of the new document' });
      assert.equal(await server.read('Shopping list.md'), '', 'created empty on the server, ".md" added');
      await page.locator('#doclist').getByRole('option', { name: 'Shopping list.md' }).waitFor();

      const typed = '# Groceries\n\n- [ ] milk\n- [x] bread\n\nSee **this** and [the shop](https://example.com/shop).';
      await page.locator('#editor-pane .cm-content').click();
      // Typed without the editor's list continuation getting in the way.
      for (const line of typed.split('\n')) {
        await page.keyboard.insertText(line);
        await page.keyboard.press('Shift+Enter');
      }
      await page.keyboard.press('Backspace');
      assert.equal(await editorText(page), typed);
      assert.match(await page.title(), /^● Shopping list\.md/, 'unsaved mark in the title');

      // The preview renders on a short delay; once the last line shows, all of it does.
      const preview = page.locator('#preview');
      await preview.locator('a', { hasText: 'the shop' }).waitFor();
      assert.equal(await preview.locator('h1').textContent(), 'Groceries');
      assert.equal(await preview.locator('input[type=checkbox]').count(), 2);
      assert.equal(await preview.locator('input[type=checkbox]').nth(1).isChecked(), true);
      assert.equal(await preview.locator('strong').textContent(), 'this');
      await page.getByRole('region', { name: 'Outline' }).getByRole('button', { name: 'Groceries' }).waitFor();

      // Autosave is held back here, so these writes can only come from the shortcut and
      // the button.
      const put = page.waitForRequest((r) => r.method() === 'PUT' && r.postDataJSON()?.content === typed);
      await page.keyboard.press('Control+s');
      await put;
      await eventually(async () => (await saveState(page)) === 'Saved', { message: 'Saved after Ctrl+S' });
      assert.equal(await server.read('Shopping list.md'), typed);
      assert.doesNotMatch(await page.title(), /●/);
      assert.match(await page.locator('#st-saved-at').textContent(), /Last saved/);

      await page.keyboard.type(' more');
      assert.equal(await saveState(page), 'Unsaved');
      const final = `${typed} more`;
      const put2 = page.waitForRequest((r) => r.method() === 'PUT' && r.postDataJSON()?.content === final);
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await put2;
      await eventually(async () => (await saveState(page)) === 'Saved', { message: 'Saved after the button' });
      assert.equal(await server.read('Shopping list.md'), final);

      await page.reload();
      await eventually(async () => (await editorText(page)) === final, { message: 'text after reload' });
      await preview.locator('h1', { hasText: 'Groceries' }).waitFor();
      assert.equal(await saveState(page), 'Saved');
    }, { autosave: false });
  });

  test('rename moves the text and the links to it, refuses a taken name, keeps the old one on refusal', async () => {
    await server.write('old name.md', 'Some text\n');
    await server.write('taken.md', 'Not to be touched\n');
    await server.write('linker.md', 'See [[old name]].\n');
    await withPage(async (page) => {
      await openApp(page, server, '/docs/old%20name.md');
      await eventually(async () => (await editorText(page)) === 'Some text\n');

      await page.getByRole('button', { name: 'Rename' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('textbox').fill('taken');
      await page.keyboard.press('Enter');
      await dialog.getByText('A document named “taken.md” already exists.').waitFor();
      assert.equal(await server.read('taken.md'), 'Not to be touched\n');
      assert.equal(await server.read('old name.md'), 'Some text\n');

      await dialog.getByRole('textbox').fill('new näme');
      await page.keyboard.press('Enter');
      await eventually(() => pathOf(page) === '/docs/new näme.md', { message: 'URL follows the rename' });
      assert.equal(await server.read('new näme.md'), 'Some text\n');
      assert.equal(await server.exists('old name.md'), false);
      assert.equal(await server.read('linker.md'), 'See [[new näme]].\n');
      await page.locator('#doclist').getByRole('option', { name: 'new näme.md' }).waitFor();
      assert.equal(await page.locator('#doclist').getByRole('option', { name: 'old name.md' }).count(), 0);
      assert.equal(await page.locator('#doc-name').textContent(), 'new näme.md');
    });
  });

  test('delete asks first, and undo brings the text back', async () => {
    await server.write('doomed.md', 'Precious words\n');
    await withPage(async (page) => {
      await openApp(page, server, '/docs/doomed.md');
      await eventually(async () => (await editorText(page)) === 'Precious words\n');
      await typeAtEnd(page, 'and unsaved ones');

      await page.getByRole('button', { name: 'Delete' }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
      assert.equal(await server.exists('doomed.md'), true, 'cancel keeps the document');

      await page.getByRole('button', { name: 'Delete' }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
      await eventually(async () => !(await server.exists('doomed.md')), { message: 'file removed' });
      await page.locator('#empty').waitFor();
      assert.equal(pathOf(page), '/');

      await page.getByRole('button', { name: 'Undo' }).click();
      await eventually(() => pathOf(page) === '/docs/doomed.md', { message: 'reopened after undo' });
      assert.equal(await server.read('doomed.md'), 'Precious words\nand unsaved ones', 'the text the editor held');
      await eventually(async () => (await editorText(page)) === 'Precious words\nand unsaved ones');
    });
  });

  test("a failed create shows the server's own error text", async () => {
    // A directory where the document would go: reading it says "not found", writing fails.
    await fs.mkdir(server.file('blocked.md'));
    const res = await fetch(`${server.url}/api/files`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'blocked.md', content: '' }),
    });
    assert.equal(res.ok, false);
    const { error } = await res.json();
    await withPage(async (page) => {
      await openApp(page, server);
      await page.getByRole('button', { name: 'New', exact: true }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('textbox').fill('blocked');
      await page.keyboard.press('Enter');
      await dialog.getByText(error, { exact: true }).waitFor();
      await dialog.getByRole('textbox').fill('a/b');
      await page.keyboard.press('Enter');
      await dialog.getByText('A name cannot contain “/”.').waitFor();
    });
  });
});

describe('safety of the preview', () => {
  test('a hostile document runs nothing and keeps only safe links', async () => {
    const hostile = [
      '# Hostile',
      '<script>window.__pwned = "script"</script>',
      '<img src=x onerror="window.__pwned = \'img\'">',
      '[markdown link](javascript:window.__pwned=\'md\')',
      '<a href="javascript:window.__pwned=\'html\'">html link</a>',
      '<a href="jav&#x09;ascript:window.__pwned=\'tab\'">tab link</a>',
      '<svg><a xlink:href="javascript:window.__pwned=\'svg\'"><text y="20">svg link</text></a></svg>',
      '<iframe src="javascript:window.__pwned=\'frame\'"></iframe>',
      '<div onmouseover="window.__pwned=\'hover\'">hover me</div>',
      '<form action="https://example.com"><button>send</button></form>',
      '[safe](https://example.com/) [mail](mailto:a@example.com) [other doc](other.md)',
      '',
    ].join('\n\n');
    await server.write('hostile.md', hostile);
    await withPage(async (page) => {
      await openApp(page, server, '/docs/hostile.md');
      const preview = page.locator('#preview');
      await preview.locator('h1', { hasText: 'Hostile' }).waitFor();
      await page.waitForTimeout(300); // let any injected handler have its chance

      const found = await page.evaluate(() => {
        const root = document.querySelector('#preview');
        const all = [...root.querySelectorAll('*')];
        return {
          scripts: root.querySelectorAll('script, iframe, form, object, embed').length,
          handlers: all.flatMap((el) => [...el.attributes].filter((a) => a.name.startsWith('on')).map((a) => a.name)),
          badUrls: all.flatMap((el) =>
            [...el.attributes]
              .filter((a) => /href|src|action/.test(a.name) && /script:/i.test(a.value.replace(/\s/g, '')))
              .map((a) => a.value),
          ),
          links: [...root.querySelectorAll('a[href]')].map((a) => ({ href: a.getAttribute('href'), rel: a.rel })),
        };
      });
      assert.equal(found.scripts, 0);
      assert.deepEqual(found.handlers, []);
      assert.deepEqual(found.badUrls, []);
      assert.deepEqual(
        found.links.map((l) => l.href),
        ['https://example.com/', 'mailto:a@example.com', 'other.md'],
      );
      for (const l of found.links) assert.equal(l.rel, 'noopener noreferrer');

      for (const text of ['markdown link', 'html link', 'tab link', 'svg link', 'hover me']) {
        await preview.getByText(text, { exact: false }).first().hover();
        await preview.getByText(text, { exact: false }).first().click();
      }
      await page.waitForTimeout(200);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(page.dialogs, []);
      assert.equal(pathOf(page), '/docs/hostile.md');
    });
  });
});

describe('outside changes', () => {
  const base = 'line one\nline two\nline three\n';
  const theirs = 'line one, changed elsewhere\nline two\nline three\n';
  // `save`: the result still has to be saved (autosave is held back in these tests).
  const cases = [
    { how: 'Keep mine', editor: `${base}mine`, disk: `${base}mine` },
    { how: 'Take theirs', editor: theirs, disk: theirs },
    { how: 'Merge by hand', editor: `${theirs}mine`, disk: `${theirs}mine`, save: true },
  ];
  for (const c of cases) {
    test(`a change on disk behind an unsaved edit opens the conflict view: ${c.how}`, async () => {
      const name = `conflict ${c.how}.md`;
      await server.write(name, base);
      await withPage(async (page) => {
        await openApp(page, server, `/docs/${encodeURIComponent(name)}`);
        await eventually(async () => (await editorText(page)) === base);
        await typeAtEnd(page, 'mine');
        await server.write(name, theirs);
        // Saving reads the document first and finds it changed (a poll may find it first).
        await page.keyboard.press('Control+s');

        const view = page.getByRole('region', { name: /changed outside this editor/ });
        await view.waitFor({ timeout: 15000 });
        const diff = view.getByRole('region', { name: 'Differences' });
        await diff.getByLabel('only on the server: line one, changed elsewhere').waitFor();
        await diff.getByLabel('only in yours: line one').waitFor();
        await diff.getByLabel('only in yours: mine').waitFor();
        assert.equal(await server.read(name), theirs, 'nothing written while the user decides');
        assert.equal(await saveState(page), 'Conflict');

        await view.getByRole('button', { name: c.how }).click();
        await eventually(async () => (await editorText(page)) === c.editor, { message: 'editor after resolving' });
        if (c.save) await page.keyboard.press('Control+s');
        await eventually(async () => (await server.read(name)) === c.disk, { message: 'disk after resolving' });
        await eventually(async () => (await saveState(page)) === 'Saved', { message: 'saved state' });
        assert.equal(await view.isVisible(), false);
      }, { autosave: false });
    });
  }

  test('a clean buffer takes an outside change in place and keeps the cursor', async () => {
    const name = 'follow outside.md';
    await server.write(name, 'first line\nsecond line\n');
    await withPage(async (page) => {
      await openApp(page, server, `/docs/${encodeURIComponent(name)}`);
      await eventually(async () => (await editorText(page)) === 'first line\nsecond line\n');
      await page.locator('#editor-pane .cm-line').first().click();
      await page.keyboard.press('End');
      await server.write(name, 'added on top\nfirst line\nsecond line\nadded below\n');
      await eventually(async () => (await editorText(page)) === 'added on top\nfirst line\nsecond line\nadded below\n', {
        timeout: 15000,
        message: 'outside change shown',
      });
      assert.equal(await page.locator('#conflict').isVisible(), false);
      await page.keyboard.type('!');
      await eventually(async () => (await server.read(name)) === 'added on top\nfirst line!\nsecond line\nadded below\n', {
        message: 'typing continues where the cursor was',
      });
    });
  });
});

describe('bytes on disk', () => {
  const notUtf8 = 'This document holds bytes that are not valid UTF-8; editing here would change them, so it is open read-only.';
  const mixed = 'This document mixes line endings; editing here would change them, so it is open read-only.';
  const bytes = (...parts) => Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p) : Buffer.from(p))));
  const isReadOnly = async (page) => (await page.locator('#editor-pane .cm-content').getAttribute('aria-readonly')) === 'true';

  // `shows`: the text in the editor, with U+FFFD where bytes are not UTF-8.
  const unwritable = [
    { name: 'latin-1.md', bytes: bytes('# Caf', [0xe9], '\n\nna', [0xef], 've\n'), shows: '# Caf\ufffd\n\nna\ufffdve\n', banner: notUtf8 },
    { name: 'cut short.md', bytes: bytes('Euro: ', [0xe2, 0x82], '\n'), shows: 'Euro: \ufffd\n', banner: notUtf8 },
    { name: 'overlong.md', bytes: bytes('a', [0xc0, 0xaf], 'b\n'), shows: 'a\ufffd\ufffdb\n', banner: notUtf8 },
    { name: 'surrogate.md', bytes: bytes('a', [0xed, 0xa0, 0x80], 'b\n'), shows: 'a\ufffd\ufffd\ufffdb\n', banner: notUtf8 },
    { name: 'mixed endings.md', bytes: bytes('one\r\ntwo\nthree\r\n'), shows: 'one\ntwo\nthree\n', banner: mixed },
  ];

  test('a document the editor cannot write back exactly opens read-only and is never written', async () => {
    for (const c of unwritable) await fs.writeFile(server.file(c.name), c.bytes);
    const context = await browser.newContext();
    const writes = [];
    context.on('request', (r) => r.method() !== 'GET' && writes.push(`${r.method()} ${decodeURIComponent(r.url())}`));
    try {
      // One page per document, side by side, so their waits overlap.
      await Promise.all(
        unwritable.map(async (c) => {
          const page = await newPage(context);
          await openApp(page, server, `/docs/${encodeURIComponent(c.name)}`);
          await page.getByText(c.banner, { exact: true }).waitFor();
          assert.equal(await editorText(page), c.shows, c.name);
          assert.equal(await isReadOnly(page), true, c.name);
          for (const b of ['Save', 'Rename', 'Delete']) {
            assert.equal(await page.getByRole('button', { name: b, exact: true }).isDisabled(), true, `${b}: ${c.name}`);
          }
          await typeAtEnd(page, 'typed');
          await page.keyboard.press('Enter');
          await page.keyboard.press('Home');
          await page.keyboard.press('Delete');
          await page.keyboard.press('Control+s');
          assert.equal(await editorText(page), c.shows, `typing changes nothing: ${c.name}`);
          // Far past the autosave delay (1 s). The change feed replaces polling while it is
          // up, so there are no periodic reads to count any more.
          await page.waitForTimeout(3000);
          assert.deepEqual(page.errors, [], c.name);
        }),
      );
      assert.deepEqual(writes, [], 'nothing sent but reads');
      for (const c of unwritable) assert.ok((await fs.readFile(server.file(c.name))).equals(c.bytes), `${c.name} unchanged on disk`);
    } finally {
      await context.close();
    }
  });

  test('a clean buffer shows bytes that turn invalid read-only, and is editable again once they are fixed', async () => {
    const name = 'turns bad.md';
    const bad = bytes('plain text\nnow with ', [0xff], '\n');
    await server.write(name, 'plain text\n');
    await withPage(async (page) => {
      await openApp(page, server, `/docs/${encodeURIComponent(name)}`);
      await eventually(async () => (await editorText(page)) === 'plain text\n');
      await fs.writeFile(server.file(name), bad);
      await page.getByText(notUtf8, { exact: true }).waitFor({ timeout: 15000 });
      assert.equal(await editorText(page), 'plain text\nnow with \ufffd\n');
      assert.equal(await isReadOnly(page), true);
      await typeAtEnd(page, 'lost');
      assert.equal(await editorText(page), 'plain text\nnow with \ufffd\n');
      assert.ok((await fs.readFile(server.file(name))).equals(bad), 'bytes unchanged');

      await server.write(name, 'fixed\n');
      await page.getByText(notUtf8, { exact: true }).waitFor({ state: 'detached', timeout: 15000 });
      assert.equal(await editorText(page), 'fixed\n');
      assert.equal(await isReadOnly(page), false);
      await typeAtEnd(page, 'typed');
      await eventually(async () => (await server.read(name)) === 'fixed\ntyped', { message: 'saved once editable' });
    });
  });

  test('unsaved edits against bytes on disk that are not UTF-8: keep mine, or take theirs read-only; no merge', async () => {
    const bad = bytes('line one\n', [0xfe, 0xff], '\n');
    for (const how of ['Keep mine', 'Take theirs']) {
      const name = `odd ${how}.md`;
      await server.write(name, 'line one\n');
      await withPage(
        async (page) => {
          await openApp(page, server, `/docs/${encodeURIComponent(name)}`);
          await eventually(async () => (await editorText(page)) === 'line one\n');
          await typeAtEnd(page, 'mine');
          await fs.writeFile(server.file(name), bad);
          await page.keyboard.press('Control+s');
          const view = page.getByRole('region', { name: /changed outside this editor/ });
          await view.getByText(/not valid UTF-8/).waitFor({ timeout: 15000 });
          assert.equal(await view.getByRole('button', { name: 'Merge by hand' }).count(), 0, 'no merge offered');
          assert.ok((await fs.readFile(server.file(name))).equals(bad), 'nothing written while the user decides');

          await view.getByRole('button', { name: how }).click();
          if (how === 'Keep mine') {
            await eventually(async () => (await server.read(name)) === 'line one\nmine', { message: 'mine written' });
            await eventually(async () => (await saveState(page)) === 'Saved');
          } else {
            await page.getByText(notUtf8, { exact: true }).waitFor();
            assert.equal(await editorText(page), 'line one\n\ufffd\ufffd\n');
            assert.equal(await isReadOnly(page), true);
            assert.equal(await saveState(page), 'Saved');
            assert.ok((await fs.readFile(server.file(name))).equals(bad), 'their bytes stay');
          }
        },
        { autosave: false },
      );
    }
  });

  test('CRLF line endings and a byte order mark come back as they were', async () => {
    const cases = [
      { name: 'windows.md', text: '# One\r\ntwo\r\n', after: '# One\r\ntwo\r\nx\r\ny', outside: '# One\r\ntwo, changed\r\n' },
      { name: 'marked.md', text: '\ufeff# Title\n', after: '\ufeff# Title\nx\ny' },
    ];
    for (const c of cases) {
      await server.write(c.name, c.text);
      await withPage(async (page) => {
        await openApp(page, server, `/docs/${c.name}`);
        await eventually(async () => (await editorText(page)).includes('#'));
        await typeAtEnd(page, 'x');
        await page.keyboard.press('Enter');
        await page.keyboard.type('y');
        await eventually(async () => (await server.read(c.name)) === c.after, { message: `${c.name} saved as it was, plus the typing` });
        if (!c.outside) return;
        // A change from outside is taken in as it is, and typing after it keeps it so.
        await server.write(c.name, c.outside);
        await eventually(async () => (await editorText(page)).includes('two, changed'), { timeout: 15000, message: 'outside change shown' });
        await typeAtEnd(page, '!');
        await eventually(async () => (await server.read(c.name)) === `${c.outside}!`, { message: 'CRLF kept after the outside change' });
      });
    }
  });
});

describe('tabs', () => {
  test('one tab writes a document, another follows it and can take over', async () => {
    const name = 'shared.md';
    await server.write(name, 'start\n');
    const context = await browser.newContext();
    try {
      const a = await newPage(context);
      const b = await newPage(context);
      await openApp(a, server, `/docs/${name}`);
      await eventually(async () => (await editorText(a)) === 'start\n');
      await openApp(b, server, `/docs/${name}`);
      await b.getByText('This document is open for editing in another tab').waitFor();
      assert.equal(await b.locator('#editor-pane .cm-content').getAttribute('aria-readonly'), 'true');

      await typeAtEnd(a, 'typed in A');
      await eventually(async () => (await editorText(b)) === 'start\ntyped in A', { message: 'B follows A' });

      await b.getByRole('button', { name: 'Edit here' }).click();
      await eventually(async () => (await b.locator('#editor-pane .cm-content').getAttribute('aria-readonly')) === 'false', {
        message: 'B writes now',
      });
      await a.getByText('This document is open for editing in another tab').waitFor();
      await typeAtEnd(b, ', then B');
      await eventually(async () => (await server.read(name)) === 'start\ntyped in A, then B', { message: 'B saved both' });
      await eventually(async () => (await editorText(a)) === 'start\ntyped in A, then B', { message: 'A follows B' });
      assert.deepEqual([...a.errors, ...b.errors], []);

      // When the writing tab goes away, the follower takes over by itself.
      await b.close();
      await eventually(async () => (await a.locator('#editor-pane .cm-content').getAttribute('aria-readonly')) === 'false', {
        message: 'A writes again',
      });
      await typeAtEnd(a, '; A again');
      await eventually(async () => (await server.read(name)) === 'start\ntyped in A, then B; A again');
    } finally {
      await context.close();
    }
  });
});

// N of the first "Line N" that shows in `scroller` (elements matching `item`), or -1.
function firstShown(page, scroller, item) {
  return page.evaluate(
    ([scroller, item]) => {
      const el = document.querySelector(scroller);
      const top = el.getBoundingClientRect().top;
      const hit = [...el.querySelectorAll(item)].find((n) => /Line \d+$/.test(n.textContent) && n.getBoundingClientRect().bottom > top + 1);
      return hit ? Number(/(\d+)$/.exec(hit.textContent)[1]) : -1;
    },
    [scroller, item],
  );
}

// True once the editor's cursor is in view, every drawn line is highlighted and the scroll
// position holds for two frames. Highlighting a line as a heading makes it taller: until the
// parser has reached the drawn lines, the line at the top still moves, a frame after the
// heights change.
function editorSettled(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const el = document.querySelector('#editor-pane .cm-scroller');
        const start = el.scrollTop;
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            const line = document.querySelector('#editor-pane .cm-activeLine')?.getBoundingClientRect();
            const view = el.getBoundingClientRect();
            const highlighted = [...el.querySelectorAll('.cm-line')].every((l) => l.firstElementChild);
            resolve(el.scrollTop === start && highlighted && Boolean(line) && line.top >= view.top && line.bottom <= view.bottom);
          }),
        );
      }),
  );
}

describe('navigation', () => {
  test('document URLs, back and forward, the quick switcher and the place after reload', async () => {
    // One heading per line, so that every editor line is one the place can be told by.
    const long = Array.from({ length: 400 }, (_, i) => `## Line ${i + 1}`).join('\n');
    await server.write('alpha.md', '# Alpha\n');
    await server.write('ünïcode ✓ notes.md', '# Unicode\n');
    await server.write('long.md', long);
    await withPage(async (page) => {
      await openApp(page, server, '/docs/alpha.md');
      await eventually(async () => (await editorText(page)) === '# Alpha\n');

      await page.keyboard.press('Control+p');
      const combo = page.getByRole('combobox', { name: 'Document name' });
      await combo.fill('uni not');
      await page.getByRole('dialog').getByRole('option', { name: 'ünïcode ✓ notes.md' }).waitFor();
      await page.keyboard.press('Enter');
      await eventually(() => pathOf(page) === '/docs/ünïcode ✓ notes.md');
      await eventually(async () => (await editorText(page)) === '# Unicode\n');

      await page.goBack();
      await eventually(async () => (await editorText(page)) === '# Alpha\n', { message: 'back' });
      assert.equal(pathOf(page), '/docs/alpha.md');
      await page.goForward();
      await eventually(async () => (await editorText(page)) === '# Unicode\n', { message: 'forward' });

      await page.goto(`${server.url}/docs/long.md`);
      // The empty editor shows a line of its own before the document is in.
      await page.locator('#editor-pane .cm-line', { hasText: /^## Line 1$/ }).waitFor();
      await page.locator('#editor-pane .cm-content').click();
      for (let i = 0; i < 10; i++) await page.keyboard.press('PageDown');
      // The editor scrolls to the cursor on its next frame, not with the key press.
      await eventually(() => editorSettled(page), { message: 'editor scrolled to the cursor' });
      const before = await firstShown(page, '#editor-pane .cm-scroller', '.cm-line');
      assert.ok(before > 100, `scrolled well down: ${before}`);
      // Twice: a place that crept by a line on each reload would be two lines off by then.
      for (const message of ['same place after reload', 'still the same place after another reload']) {
        await page.reload();
        await eventually(async () => Math.abs((await firstShown(page, '#editor-pane .cm-scroller', '.cm-line')) - before) <= 1, {
          message,
        });
      }

      // With the preview alone, the place is the preview's, and the editor takes it up
      // when it is shown again.
      await page.getByRole('button', { name: 'Preview', exact: true }).click();
      await page.locator('#preview h2', { hasText: /^Line 200$/ }).evaluate((h) => h.scrollIntoView({ block: 'start' }));
      await eventually(async () => (await firstShown(page, '#preview', 'h2')) === 200, { message: 'preview scrolled' });
      await page.reload();
      await eventually(async () => Math.abs((await firstShown(page, '#preview', 'h2')) - 200) <= 1, {
        message: 'same place in the preview after reload',
      });
      await page.getByRole('button', { name: 'Split', exact: true }).click();
      await eventually(async () => Math.abs((await firstShown(page, '#editor-pane .cm-scroller', '.cm-line')) - 200) <= 1, {
        message: 'the editor shows the same place',
      });
      assert.ok(Math.abs((await firstShown(page, '#preview', 'h2')) - 200) <= 1, 'and the preview stays there');
    });
  });

  test('ten thousand names stay a short list in the page and filter by keyboard', async () => {
    const big = await startServer();
    try {
      await Promise.all(
        Array.from({ length: 10000 }, (_, i) => big.write(`note-${String(i).padStart(5, '0')}.md`, `# Note ${i}\n`)),
      );
      await withPage(async (page) => {
        await openApp(page, big);
        await page.locator('#doc-count', { hasText: '10000 documents' }).waitFor();
        const rows = await page.locator('#doclist [role=option]').count();
        assert.ok(rows > 10 && rows < 100, `rendered rows: ${rows}`);

        await page.locator('#doclist').evaluate((el) => (el.scrollTop = el.scrollHeight));
        await page.locator('#doclist').getByRole('option', { name: 'note-09999.md' }).waitFor();

        await page.getByRole('searchbox', { name: 'Filter documents' }).fill('note-0420');
        await page.locator('#doc-count', { hasText: '10 of 10000 documents' }).waitFor();
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('Enter');
        await eventually(() => pathOf(page) === '/docs/note-04201.md');
        await eventually(async () => (await editorText(page)) === '# Note 4201\n');

        // A click on a row opens that row, even while the open document is far out of view.
        await openApp(page, big, '/docs/note-05000.md');
        await eventually(async () => (await editorText(page)) === '# Note 5000\n');
        await page.locator('#doclist').getByRole('option', { name: 'note-00001.md' }).click();
        await eventually(() => pathOf(page) === '/docs/note-00001.md', { message: 'the clicked row opens' });
      }, { srv: big });
    } finally {
      await big.dispose();
    }
  });
});

describe('failures', () => {
  test('a killed server during a save shows "Save failed" and the journal brings the text back', async () => {
    const first = await startServer();
    const name = 'survivor.md';
    await first.write(name, 'Saved part.\n');
    const context = await browser.newContext();
    let second;
    try {
      const page = await newPage(context);
      await openApp(page, first, `/docs/${name}`);
      await eventually(async () => (await editorText(page)) === 'Saved part.\n');

      await first.kill();
      await typeAtEnd(page, 'Typed while the server was gone.');
      await page.locator('#st-save', { hasText: 'Save failed' }).waitFor({ timeout: 15000 });
      await page.getByRole('alert').filter({ hasText: 'Save failed' }).waitFor();

      // Leaving now is guarded...
      const guard = new Promise((resolve) => page.once('dialog', (d) => resolve(d.type())));
      await page.close({ runBeforeUnload: true });
      assert.equal(await guard, 'beforeunload');
      // ...and even when the tab is gone anyway, the text is not.
      if (!page.isClosed()) await page.close();

      second = await startServer({ dir: first.dir, port: first.port });
      assert.equal(await second.read(name), 'Saved part.\n', 'the server never got the new text');
      const again = await newPage(context);
      // A tab that is still closing may hand its text to a new one (and no banner is
      // needed then): this is about a tab that is gone, so wait until it let go.
      await openApp(again, second);
      await eventually(
        () => again.evaluate(async (lock) => !(await navigator.locks.query()).held.some((l) => l.name === lock), `inkpot-doc:${name}`),
        { message: 'the closed tab let go of the document' },
      );
      await openApp(again, second, `/docs/${name}`);
      const banner = again.getByText(/never reached the server/);
      await banner.waitFor();
      await again.getByRole('button', { name: 'Restore them' }).click();
      const full = 'Saved part.\nTyped while the server was gone.';
      await eventually(async () => (await editorText(again)) === full, { message: 'draft restored' });
      await eventually(async () => (await second.read(name)) === full, { timeout: 15000, message: 'draft saved' });
      await eventually(async () => (await saveState(again)) === 'Saved');
      assert.deepEqual(again.errors, []);
    } finally {
      await context.close();
      await first.kill();
      if (second) await second.dispose();
      else await fs.rm(first.dir, { recursive: true, force: true });
    }
  });
});

describe('retries', () => {
  test('a failed save is retried until the server is back, without the user doing anything', async () => {
    const first = await startServer();
    const name = 'patient.md';
    await first.write(name, 'Before.\n');
    let second;
    try {
      await withPage(async (page) => {
        await openApp(page, first, `/docs/${name}`);
        await eventually(async () => (await editorText(page)) === 'Before.\n');
        await first.kill();
        await typeAtEnd(page, 'During.');
        await page.locator('#st-save', { hasText: 'Save failed' }).waitFor({ timeout: 15000 });
        assert.match(await page.getByRole('alert').filter({ hasText: 'Save failed' }).textContent(), /retried/);
        second = await startServer({ dir: first.dir, port: first.port });
        await eventually(async () => (await second.read(name)) === 'Before.\nDuring.', { timeout: 30000, message: 'retried save' });
        await eventually(async () => (await saveState(page)) === 'Saved');
      });
    } finally {
      await first.kill();
      if (second) await second.dispose();
      else await fs.rm(first.dir, { recursive: true, force: true });
    }
  });
});

describe('layout', () => {
  const sections = Array.from({ length: 60 }, (_, i) => `## Section ${i + 1}\n\n${'Some words to fill the section. '.repeat(6 + (i % 5) * 4)}\n`).join('\n');

  // The section number of the first heading whose top is in view, in the editor and in
  // the preview.
  const topSections = (page) =>
    page.evaluate(() => {
      const first = (scroller, nodes) => {
        const top = scroller.getBoundingClientRect().top;
        const hit = nodes.find((n) => n.getBoundingClientRect().bottom > top + 4);
        return hit ? Number(/Section (\d+)/.exec(hit.textContent)[1]) : -1;
      };
      const scroller = document.querySelector('#editor-pane .cm-scroller');
      const lines = [...document.querySelectorAll('#editor-pane .cm-line')].filter((l) => l.textContent.startsWith('## Section'));
      const preview = document.querySelector('#preview');
      return { editor: first(scroller, lines), preview: first(preview, [...preview.querySelectorAll('h2')]) };
    });

  test('scroll sync follows the source line both ways and can be switched off; the three layouts', async () => {
    await server.write('sections.md', sections);
    await withPage(async (page) => {
      await openApp(page, server, '/docs/sections.md');
      await page.locator('#preview h2', { hasText: 'Section 60' }).waitFor({ state: 'attached' });
      // The editor restores its place on the next frame after loading; scroll after that.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

      await page.locator('#editor-pane .cm-scroller').evaluate((el) => (el.scrollTop = el.scrollHeight * 0.6));
      await eventually(
        async () => {
          const t = await topSections(page);
          return t.editor > 20 && Math.abs(t.editor - t.preview) <= 1;
        },
        { message: 'preview follows the editor' },
      );

      await page.locator('#preview h2', { hasText: /^Section 12$/ }).evaluate((h) => h.scrollIntoView({ block: 'start' }));
      await eventually(
        async () => {
          const t = await topSections(page);
          return Math.abs(t.editor - 12) <= 1 && Math.abs(t.preview - 12) <= 1;
        },
        { message: 'editor follows the preview' },
      );

      await page.getByRole('button', { name: 'Sync scroll' }).click();
      assert.equal(await page.getByRole('button', { name: 'Sync scroll' }).getAttribute('aria-pressed'), 'false');
      const still = await page.locator('#preview').evaluate((el) => el.scrollTop);
      await page.locator('#editor-pane .cm-scroller').evaluate((el) => (el.scrollTop = el.scrollHeight * 0.8));
      await page.waitForTimeout(300);
      assert.equal(await page.locator('#preview').evaluate((el) => el.scrollTop), still, 'preview stays put');

      // The outline jumps the editor to a heading.
      await page.getByRole('region', { name: 'Outline' }).getByRole('button', { name: 'Section 30' }).click();
      await eventually(async () => Math.abs((await topSections(page)).editor - 30) <= 1, { message: 'outline jump' });

      await page.getByRole('button', { name: 'Preview', exact: true }).click();
      assert.equal(await page.locator('#editor-pane').isVisible(), false);
      assert.equal(await page.locator('#preview').isVisible(), true);
      await page.getByRole('button', { name: 'Editor', exact: true }).click();
      assert.equal(await page.locator('#editor-pane').isVisible(), true);
      assert.equal(await page.locator('#preview').isVisible(), false);
      await page.getByRole('button', { name: 'Split', exact: true }).click();
      assert.equal(await page.locator('#preview').isVisible(), true);

      // Narrow screens stack the editor above the preview.
      await page.setViewportSize({ width: 600, height: 800 });
      const e = await page.locator('#editor-pane').boundingBox();
      const p = await page.locator('#preview').boundingBox();
      assert.ok(p.y >= e.y + e.height - 1, 'preview below the editor');
    });
  });

  test('a hidden preview does no rendering work while typing, and catches up when shown', async () => {
    await server.write('hidden.md', '# Hidden\n\nFirst words.\n');
    await withPage(async (page, context) => {
      await context.addInitScript(() => {
        localStorage.setItem('inkpot.mode', 'editor');
        // Every text sent to the renderer, in the worker or in the page.
        window.__renders = 0;
        const post = Worker.prototype.postMessage;
        Worker.prototype.postMessage = function (m, ...rest) {
          if (m?.type === 'render') window.__renders++;
          return post.call(this, m, ...rest);
        };
      });
      await openApp(page, server, '/docs/hidden.md');
      await eventually(async () => (await editorText(page)) === '# Hidden\n\nFirst words.\n');
      assert.equal(await page.locator('#preview').isVisible(), false);
      // Opening renders once, for the outline; typing must not add to it.
      await eventually(() => page.evaluate(() => window.__renders > 0), { message: 'the render on opening' });
      const opened = await page.evaluate(() => {
        window.__added = 0;
        new MutationObserver((records) => records.forEach((r) => (window.__added += r.addedNodes.length))).observe(document.querySelector('#preview'), {
          childList: true,
          subtree: true,
        });
        return window.__renders;
      });
      await typeAtEnd(page, 'Typed while hidden.');
      await eventually(async () => (await editorText(page)).endsWith('Typed while hidden.'));
      // Long past the preview's wait before it renders.
      await page.waitForTimeout(400);
      assert.deepEqual(await page.evaluate(() => [window.__renders, window.__added]), [opened, 0], 'no render and nothing put into the preview');

      await page.getByRole('button', { name: 'Split', exact: true }).click();
      await page.locator('#preview p', { hasText: 'Typed while hidden.' }).waitFor();
    });
  });

  test('a long note keeps only the blocks near the view in the preview, and scroll sync still meets the same heading', async () => {
    const long = Array.from({ length: 3000 }, (_, i) => `## Section ${i + 1}\n\n${'Some words to fill the section. '.repeat(2 + (i % 7) * 3)}\n`).join('\n');
    await server.write('long-sections.md', long);
    await withPage(async (page) => {
      await openApp(page, server, '/docs/long-sections.md');
      await page.locator('#preview h2', { hasText: /^Section 1$/ }).waitFor();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const blocks = () => page.evaluate(() => document.querySelectorAll('#preview .md-block').length);
      assert.ok((await blocks()) < 300, `blocks in the page: ${await blocks()}`);

      for (const share of [0.5, 0.97, 0.2]) {
        await page.locator('#editor-pane .cm-scroller').evaluate((el, f) => (el.scrollTop = el.scrollHeight * f), share);
        await eventually(
          async () => {
            const t = await topSections(page);
            return t.editor > 1 && t.editor === t.preview;
          },
          { message: `preview follows the editor to ${share}` },
        );
      }
      assert.ok((await blocks()) < 300, 'still few blocks after scrolling');

      // The preview leads too, from blocks it had to put in for the scroll.
      await page.locator('#preview').evaluate((el) => (el.scrollTop += el.clientHeight * 6));
      await eventually(
        async () => {
          const t = await topSections(page);
          return t.preview > 1 && t.editor === t.preview;
        },
        { message: 'editor follows the preview' },
      );
      // Typing at the end shows in the preview there.
      await typeAtEnd(page, ' Typed at the end.');
      await page.locator('#preview p', { hasText: 'Typed at the end.' }).waitFor();
    });
  });

  // The editor measures the lines it scrolled to on its next frame and corrects its own
  // position; a preview scroll landing just then must still lead.
  test('a preview scroll a frame or two after an editor scroll leads the editor', async () => {
    await server.write('sections.md', sections);
    for (const frames of [1, 2]) {
      await withPage(async (page) => {
        await openApp(page, server, '/docs/sections.md');
        await page.locator('#preview h2', { hasText: 'Section 60' }).waitFor({ state: 'attached' });
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await page.evaluate(async (frames) => {
          const editorScroller = document.querySelector('#editor-pane .cm-scroller');
          editorScroller.scrollTop = editorScroller.scrollHeight * 0.6;
          for (let i = 0; i < frames; i++) await new Promise((r) => requestAnimationFrame(r));
          [...document.querySelectorAll('#preview h2')].find((h) => h.textContent === 'Section 12').scrollIntoView({ block: 'start' });
        }, frames);
        await eventually(
          async () => {
            const t = await topSections(page);
            return Math.abs(t.editor - 12) <= 1 && Math.abs(t.preview - 12) <= 1;
          },
          { message: `editor follows the preview ${frames} frame(s) after its own scroll` },
        );
      });
    }
  });

  test('every control has an accessible name, and the theme follows the system', async () => {
    await server.write('plain.md', '# Plain\n\n- [ ] a box\n\n[a link](https://example.com/)\n');
    await withPage(async (page) => {
      await openApp(page, server, '/docs/plain.md');
      await page.locator('#preview h1').waitFor();
      const cdp = await page.context().newCDPSession(page);
      const { nodes } = await cdp.send('Accessibility.getFullAXTree');
      const controls = new Set(['button', 'textbox', 'searchbox', 'combobox', 'listbox', 'checkbox', 'link', 'option', 'region']);
      const unnamed = nodes
        .filter((n) => !n.ignored && controls.has(n.role?.value) && !String(n.name?.value ?? '').trim())
        .map((n) => n.role.value);
      assert.deepEqual(unnamed, []);
      assert.ok(nodes.some((n) => n.role?.value === 'textbox' && n.name?.value === 'Document text'));

      // Tab indents in the editor; Escape, then Tab, moves on to the next control.
      await page.locator('#editor-pane .cm-content').click();
      await page.keyboard.press('Control+End');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.classList.contains('cm-content')), true);
      await page.keyboard.press('Escape');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Preview');

      const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      await page.emulateMedia({ colorScheme: 'light' });
      const light = await background();
      await page.emulateMedia({ colorScheme: 'dark' });
      const dark = await background();
      assert.notEqual(light, dark);
      const [r, g, b] = dark.match(/\d+/g).map(Number);
      assert.ok(r + g + b < 150, `dark background: ${dark}`);
    });
  });
});

describe('looks', () => {
  test('a rich document renders whole in the preview; code is highlighted on demand', async () => {
    await server.write(
      'Welcome.md',
      [
        '# Welcome to Inkpot',
        '',
        'Notes live as plain **markdown** files; this editor keeps every keystroke safe.',
        '',
        '## Today',
        '',
        '- [x] Write the plan',
        '- [ ] Review the *draft*',
        '- [ ] Ship it',
        '',
        '## A table',
        '',
        '| Thing | State |',
        '|-------|-------|',
        '| Journal | on |',
        '| Sync | on |',
        '',
        '## Some code',
        '',
        '```js',
        'function greet(name) {',
        '  return `Hello, ${name}!`;',
        '}',
        '```',
        '',
        '> Quotes look like this.',
        '',
      ].join('\n'),
    );
    await withPage(async (page) => {
      const lazy = [];
      page.on('request', (r) => /\/assets\/highlight-/.test(r.url()) && lazy.push(r.url()));
      await server.write('no code.md', '# No code here\n');
      await openApp(page, server, '/docs/no%20code.md');
      await page.locator('#preview h1').waitFor();
      assert.deepEqual(lazy, [], 'no highlighter for a document without code');
      await page.locator('#doclist').getByRole('option', { name: 'Welcome.md' }).click();
      await page.locator('#preview .hljs-keyword').first().waitFor();
      assert.equal(lazy.length, 1, 'highlighter loaded once code appeared');
      const preview = page.locator('#preview');
      assert.deepEqual(await preview.locator('h2').allTextContents(), ['Today', 'A table', 'Some code']);
      assert.deepEqual(
        await preview.locator('input.task-list-item-checkbox').evaluateAll((boxes) => boxes.map((b) => b.checked)),
        [true, false, false],
      );
      const rows = await preview.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
      assert.deepEqual(rows, [['Journal', 'on'], ['Sync', 'on']]);
      assert.equal((await preview.locator('blockquote').textContent()).trim(), 'Quotes look like this.');
      assert.match(await preview.locator('pre code').textContent(), /return `Hello, \$\{name\}!`;/);
      assert.deepEqual(await preview.locator('pre .hljs-keyword').allTextContents(), ['function', 'return']);
    });
  });
});
