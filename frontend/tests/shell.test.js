// The page around the editor: front matter, the find panel in dark mode, narrow screens,
// printing and export, the empty list, the skip link, formatting keys and notices.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { startServer, openApp, editorText, eventually, useServerAndBrowser, withPage as pageIn, server } from './harness.js';

useServerAndBrowser();

// Export HTML downloads a file.
const withPage = (fn, options = {}) => pageIn(fn, { acceptDownloads: true, ...options });

// WCAG contrast ratio of two computed "rgb(...)" colours.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const s = Number(v) / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe('the rendered document', () => {
  test('front matter shows as a properties table, not as a rule and a heading, and stays out of the outline', async () => {
    await server.write('with front matter.md', '---\ntitle: Trip notes\ntags: travel, 2026\n---\n# Day one\n\nWalked.\n');
    await withPage(async (page) => {
      await openApp(page, server, `/docs/${encodeURIComponent('with front matter.md')}`);
      const preview = page.locator('#preview');
      await preview.locator('h1', { hasText: 'Day one' }).waitFor();
      const props = preview.getByRole('table', { name: 'Document properties' });
      assert.deepEqual(await props.locator('th').allTextContents(), ['title', 'tags']);
      assert.deepEqual(await props.locator('td').allTextContents(), ['Trip notes', 'travel, 2026']);
      assert.equal(await preview.locator('hr').count(), 0);
      assert.equal(await preview.locator('h2').count(), 0);
      const outline = page.getByRole('region', { name: 'Outline' }).getByRole('button');
      assert.deepEqual(await outline.allTextContents(), ['Day one']);
    });
  });

  test('print shows the rendered document alone; Export HTML downloads it as a page of its own', async () => {
    await server.write('printable.md', '# Printable\n\nSome **bold** words.\n\n<script>window.__ran = 1</script>\n');
    await withPage(async (page) => {
      await openApp(page, server, '/docs/printable.md');
      await page.locator('#preview h1', { hasText: 'Printable' }).waitFor();
      await page.emulateMedia({ media: 'print' });
      const shown = await page.evaluate(() =>
        Object.fromEntries(
          ['.topbar', '#sidebar', '#editor-pane', '#statusbar', '#preview'].map((s) => [s, getComputedStyle(document.querySelector(s)).display !== 'none']),
        ),
      );
      assert.deepEqual(shown, { '.topbar': false, '#sidebar': false, '#editor-pane': false, '#statusbar': false, '#preview': true });
      const pdf = await page.pdf();
      assert.ok(pdf.length > 1000);
      await page.emulateMedia({ media: 'screen' });

      const download = page.waitForEvent('download');
      await page.getByRole('button', { name: 'Export HTML' }).click();
      const file = await download;
      assert.equal(file.suggestedFilename(), 'printable.html');
      const html = await fs.readFile(await file.path(), 'utf8');
      assert.match(html, /^<!doctype html>/);
      assert.match(html, /<title>printable<\/title>/);
      assert.match(html, /<h1>Printable<\/h1>/);
      assert.match(html, /<strong>bold<\/strong>/);
      assert.doesNotMatch(html, /<script|data-line|md-block/);
    });
  });
});

describe('task boxes', () => {
  test('ticking a box in the preview ticks the right line of the source, far down a long document', async () => {
    const head = Array.from({ length: 300 }, (_, i) => `Paragraph ${i}.\n`).join('\n');
    await server.write('tasks.md', `${head}\n- [ ] first\n- [ ] second\n\n## After\n\n- [x] third\n`);
    await withPage(async (page) => {
      await openApp(page, server, '/docs/tasks.md');
      const boxes = page.locator('#preview input.task-list-item-checkbox');
      await page.locator('#preview h2', { hasText: 'After' }).waitFor();
      await boxes.nth(1).click();
      await eventually(async () => (await server.read('tasks.md')).includes('- [ ] first\n- [x] second\n'), { message: 'second ticked' });
      await boxes.nth(2).click();
      await eventually(async () => (await server.read('tasks.md')).endsWith('- [ ] first\n- [x] second\n\n## After\n\n- [ ] third\n'), {
        message: 'both changes saved, nothing else touched',
      });
      assert.ok((await server.read('tasks.md')).startsWith(head));
    });
  });
});

describe('find and replace', () => {
  test('the panel is readable in dark mode', async () => {
    await server.write('findme.md', 'find this word\n');
    await withPage(async (page) => {
      await page.emulateMedia({ colorScheme: 'dark' });
      await openApp(page, server, '/docs/findme.md');
      await eventually(async () => (await editorText(page)) === 'find this word\n');
      await page.locator('#editor-pane .cm-content').click();
      await page.keyboard.press('Control+f');
      const panel = page.locator('#editor-pane .cm-search');
      await panel.waitFor();
      const pairs = await panel.evaluate((root) => {
        const bg = (el) => {
          for (let e = el; e; e = e.parentElement) {
            const c = getComputedStyle(e).backgroundColor;
            if (!/rgba\(.*, 0\)$/.test(c) && c !== 'transparent') return c;
          }
          return 'rgb(255, 255, 255)';
        };
        const pick = (sel) => [...root.querySelectorAll(sel)].filter((e) => e.getClientRects().length);
        return [...pick('.cm-textfield'), ...pick('.cm-button'), ...pick('label')].map((el) => ({
          what: `${el.tagName} ${el.getAttribute('name') || el.textContent.trim()}`,
          fg: getComputedStyle(el).color,
          bg: bg(el),
        }));
      });
      assert.ok(pairs.length >= 6, `controls found: ${pairs.length}`);
      for (const p of pairs) assert.ok(contrast(p.fg, p.bg) >= 4.5, `${p.what}: ${p.fg} on ${p.bg}`);
      const panelBg = await panel.evaluate((el) => getComputedStyle(el.closest('.cm-panels')).backgroundColor);
      const [r, g, b] = panelBg.match(/\d+/g).map(Number);
      assert.ok(r + g + b < 150, `dark panel: ${panelBg}`);
    });
  });
});

describe('narrow screens', () => {
  test('at 390 px: one toolbar row, the other actions in a menu, one pane by default', async () => {
    await server.write('phone.md', '# On a phone\n\ntext\n');
    await withPage(
      async (page) => {
        // The document list is tucked away on a phone; the editor shows at once.
        await page.goto(`${server.url}/docs/phone.md`);
        await eventually(async () => (await editorText(page)).startsWith('# On a phone'));
        const bar = await page.locator('.topbar').boundingBox();
        const save = await page.getByRole('button', { name: 'Save', exact: true }).boundingBox();
        assert.ok(bar.height < save.height * 2, `one row: ${bar.height}px high`);
        assert.ok(save.x + save.width <= 390, 'Save fits on screen');
        assert.equal(await page.locator('#editor-pane').isVisible(), true);
        assert.equal(await page.locator('#preview').isVisible(), false, 'one pane');
        assert.equal(await page.getByRole('button', { name: 'Rename' }).isVisible(), false);

        const more = page.getByRole('button', { name: 'More actions' });
        await more.click();
        assert.equal(await more.getAttribute('aria-expanded'), 'true');
        await page.getByRole('button', { name: 'Preview', exact: true }).click();
        assert.equal(await page.locator('#preview').isVisible(), true);
        assert.equal(await page.locator('#editor-pane').isVisible(), false);
        assert.equal(await more.getAttribute('aria-expanded'), 'false', 'the menu closes after a choice');
        const box = await page.locator('#preview').boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= 391, 'the preview fits the width');
      },
      { viewport: { width: 390, height: 844 } },
    );
  });
});

describe('the document list', () => {
  test('an empty list says so', async () => {
    const empty = await startServer();
    try {
      await withPage(
        async (page) => {
          await openApp(page, empty);
          await page.locator('#doclist').getByText('No documents yet.').waitFor();
        },
        { srv: empty },
      );
    } finally {
      await empty.dispose();
    }
  });

  test('the open document stays in view above a long outline', async () => {
    const many = await startServer();
    try {
      await Promise.all(Array.from({ length: 40 }, (_, i) => many.write(`doc ${String(i).padStart(2, '0')}.md`, `# Doc ${i}\n`)));
      await many.write('doc 39.md', Array.from({ length: 80 }, (_, i) => `## Heading ${i}\n`).join('\n'));
      await withPage(
        async (page) => {
          await openApp(page, many);
          await page.locator('#doclist').evaluate((el) => (el.scrollTop = el.scrollHeight));
          const row = page.locator('#doclist').getByRole('option', { name: 'doc 39.md' });
          await row.click();
          // The outline fills up below the list, which grows shorter.
          await page.getByRole('region', { name: 'Outline' }).getByRole('button', { name: 'Heading 79' }).waitFor();
          await eventually(
            async () => {
              const list = await page.locator('#doclist').boundingBox();
              const r = await row.boundingBox();
              return r && r.y >= list.y - 1 && r.y + r.height <= list.y + list.height + 1;
            },
            { message: 'the open row inside the visible list' },
          );
        },
        { srv: many, viewport: { width: 1280, height: 520 } },
      );
    } finally {
      await many.dispose();
    }
  });
});

describe('keyboard', () => {
  test('the skip link lands in the editor; Ctrl+B, Ctrl+I and Ctrl+K format the selection', async () => {
    await server.write('keys.md', 'word\n');
    await withPage(
      async (page) => {
        await openApp(page, server, '/docs/keys.md');
        await eventually(async () => (await editorText(page)) === 'word\n');
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Skip to the document');
        await page.keyboard.press('Enter');
        assert.equal(await page.evaluate(() => document.activeElement.classList.contains('cm-content')), true);

        await page.keyboard.press('Control+Home');
        await page.keyboard.press('Shift+End');
        const steps = [
          ['Control+b', '**word**\n'],
          ['Control+b', 'word\n'],
          ['Control+i', '*word*\n'],
          ['Control+i', 'word\n'],
          ['Control+k', '[word]()\n'],
        ];
        for (const [key, text] of steps) {
          await page.keyboard.press(key);
          assert.equal(await editorText(page), text, key);
        }
        await page.keyboard.type('https://example.com');
        assert.equal(await editorText(page), '[word](https://example.com)\n', 'the cursor waits for the address');
      },
      { autosave: false },
    );
  });

  test('an unedited document replaced on disk says so briefly', async () => {
    await server.write('outside.md', 'before\n');
    await withPage(async (page) => {
      await openApp(page, server, '/docs/outside.md');
      await eventually(async () => (await editorText(page)) === 'before\n');
      await server.write('outside.md', 'after\n');
      await page.locator('#toasts').getByText('“outside.md” changed on disk; showing the new version.').waitFor({ timeout: 15000 });
      assert.equal(await editorText(page), 'after\n');
    });
  });
});

describe('math', () => {
  test('math is typeset, loaded only for a document that has it, and sanitised', async () => {
    await server.write('no math.md', '# Plain\n\nNo formulas, not even a price of 5 dollars.\n');
    await server.write(
      'math.md',
      '# Formulas\n\nInline $E = mc^2$ and a block:\n\n$$\n\\int_0^1 x\\,dx = \\frac{1}{2}\n$$\n\nHostile: $\\href{javascript:alert(1)}{click}$ and $\\htmlClass{x}{y}$\n',
    );
    await withPage(async (page) => {
      const lazy = [];
      page.context().on('request', (r) => /\/assets\/(?:math|katex|KaTeX)/i.test(r.url()) && lazy.push(r.url()));
      await openApp(page, server, `/docs/${encodeURIComponent('no math.md')}`);
      await page.locator('#preview p', { hasText: 'No formulas' }).waitFor();
      assert.deepEqual(lazy, [], 'nothing of the typesetting for a document without math');

      await page.locator('#doclist').getByRole('option', { name: 'math.md', exact: true }).click();
      const preview = page.locator('#preview');
      await preview.locator('.katex').first().waitFor();
      assert.ok(lazy.some((u) => /math-.*\.js$/.test(u)), 'typesetting loaded');
      assert.ok(lazy.some((u) => /\.css$/.test(u)), 'its style sheet loaded');
      assert.equal(await preview.locator('.katex-display').count(), 1, 'one display formula');
      assert.equal(await preview.locator('math').first().evaluate((m) => m.namespaceURI), 'http://www.w3.org/1998/Math/MathML');
      assert.match(await preview.locator('.katex-html').first().textContent(), /^E\s*=\s*mc\s*2$/);
      const bad = await preview.evaluate((root) =>
        [...root.querySelectorAll('*')].flatMap((el) => [...el.attributes].filter((a) => /javascript:/i.test(a.value)).map((a) => a.name)),
      );
      assert.deepEqual(bad, []);
      assert.equal(await preview.locator('a[href]').count(), 0, 'no link from \\href');
    });
  });
});
