// Search, wiki links, "Linked from" and the change feed in a real browser against the real
// server: the documents are written on disk, as another program would.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, editorText, eventually, useServerAndBrowser, withPage, server } from './harness.js';

useServerAndBrowser({
  async setUp() {
    await server.write('Recipes.md', '# Recipes\n\nBread\n\nCr\u00e8me br\u00fbl\u00e9e needs a torch\n\nSee [[Pantry]] and [[Shopping|the list]].\n');
    await server.write('Pantry.md', '# Pantry\n\nFlour, sugar.\n');
    await server.write('Notes.md', 'Nothing about desserts here.\n');
  },
});

const pathOf = (page) => decodeURIComponent(new URL(page.url()).pathname);

describe('search panel', () => {
  test('Ctrl+Shift+F, results as you type with highlights, Enter opens at the line', async () => {
    await withPage(async (page) => {
      await openApp(page, server);
      await page.locator('#empty').waitFor();
      await page.keyboard.press('Control+Shift+F');
      const dlg = page.getByRole('dialog', { name: 'Search in documents' });
      await dlg.waitFor();
      // Upper case finds the accented lower case.
      await dlg.getByRole('combobox').fill('CR\u00c8ME torch');
      const option = dlg.getByRole('option').first();
      await eventually(async () => (await option.textContent())?.includes('needs a torch'), { message: 'a result line' });
      assert.deepEqual(await dlg.locator('.search-doc').allTextContents(), ['Recipes.md']);
      assert.deepEqual(await option.locator('mark').allTextContents(), ['Cr\u00e8me', 'torch']);
      await page.keyboard.press('Enter');
      await eventually(() => pathOf(page) === '/docs/Recipes.md', { message: 'the document opens' });
      await eventually(async () => (await editorText(page)).includes('torch'), { message: 'its text loads' });
      const cursorLine = await page.evaluate(() => {
        const line = document.querySelector('.cm-activeLine');
        return line ? line.textContent : null;
      });
      assert.equal(cursorLine, 'Cr\u00e8me br\u00fbl\u00e9e needs a torch');

      // No match says so; the switcher hands its text over with Shift+Enter.
      await page.keyboard.press('Control+P');
      const switcher = page.locator('#dlg-switcher');
      await switcher.locator('input').fill('flour');
      await page.keyboard.press('Shift+Enter');
      await eventually(async () => (await dlg.locator('.search-doc').allTextContents()).join() === 'Pantry.md', {
        message: 'search from the switcher',
      });
      assert.equal(await switcher.evaluate((d) => d.open), false);
      await dlg.getByRole('combobox').fill('zebra');
      await eventually(async () => (await dlg.locator('.search-status').textContent()) === 'No document matches.', {
        message: 'no match',
      });
    });
  });

  test('a document written by another program is found and listed without a reload', async () => {
    await withPage(async (page) => {
      await openApp(page, server);
      await page.locator('#empty').waitFor();
      await server.write('Later.md', 'a quokka appears\n');
      // The change feed brings it into the list well before the list would be polled.
      await page.locator('#doclist').getByRole('option', { name: 'Later.md' }).waitFor({ timeout: 5000 });
      await page.keyboard.press('Control+Shift+F');
      await page.getByRole('dialog', { name: 'Search in documents' }).getByRole('combobox').fill('quokka');
      await page.locator('#dlg-search .search-doc', { hasText: 'Later.md' }).waitFor();
    });
  });
});

describe('wiki links', () => {
  test('render as links, a missing target is marked and offered for creation, Linked from lists the source', async () => {
    await withPage(async (page) => {
      await openApp(page, server, '/docs/Recipes.md');
      const pantry = page.locator('#preview a.wikilink', { hasText: 'Pantry' });
      await pantry.waitFor();
      assert.equal(await pantry.getAttribute('class'), 'wikilink');
      const missing = page.locator('#preview a.wikilink', { hasText: 'the list' });
      assert.equal(await missing.getAttribute('class'), 'wikilink missing');
      assert.equal(await missing.getAttribute('href'), '/docs/Shopping.md');

      await pantry.click();
      await eventually(() => pathOf(page) === '/docs/Pantry.md', { message: 'the link opens Pantry' });
      const linked = page.locator('#linked-section');
      await linked.getByRole('button', { name: 'Recipes.md' }).waitFor();

      await page.goBack();
      await eventually(() => pathOf(page) === '/docs/Recipes.md', { message: 'back to Recipes' });
      await page.locator('#preview a.wikilink', { hasText: 'the list' }).click();
      await page.locator('#missing').waitFor();
      await page.locator('#missing').getByRole('button', { name: 'Create it' }).click();
      await eventually(() => server.exists('Shopping.md'), { message: 'Shopping.md created' });
      // The URL was already this one while the document was missing: wait for the page.
      await page.locator('#missing').waitFor({ state: 'hidden' });
      await page.locator('#doclist').getByRole('option', { name: 'Shopping.md' }).waitFor();
      await page.locator('#st-save', { hasText: 'Saved' }).waitFor();
      assert.equal(pathOf(page), '/docs/Shopping.md');
      // Back to the source through the list: whether creating pushed a history entry is not
      // what this test is about.
      await page.locator('#doclist').getByRole('option', { name: 'Recipes.md' }).click();
      await eventually(() => pathOf(page) === '/docs/Recipes.md', { message: 'back to Recipes' });
      await eventually(
        async () =>
          (await page.locator('#preview a.wikilink', { hasText: 'the list' }).getAttribute('class', { timeout: 1000 })) ===
          'wikilink',
        { message: 'the link is no longer marked missing' },
      );
    });
  });
});
