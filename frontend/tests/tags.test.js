// Tags in the editor against the real server: the sidebar's tag tree filtering the list, a
// chip in the preview doing the same, the list's order, '#' completion, and all of it
// following changes written on disk by another program.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { openApp, editorText, eventually, typeAtEnd, useServerAndBrowser, withPage, server } from './harness.js';

// Written in this order, so that "created" (the birth time) is this order too.
const NOTES = [
  ['Soup.md', '---\ntags: [recipes]\n---\nLeek soup\n'],
  ['Pasta.md', '# Pasta\n\nCarbonara #recipes/italian, #quick\n'],
  ['Plain.md', 'Nothing tagged, see page#anchor and issue #12\n'],
  ['Views.md', '---\ntags: quick\nquery: tag:quick\n---\nQuick ones\n'],
];
// Modified times, set by hand: an order unlike both the names and the creation.
const MODIFIED = { 'Views.md': 1, 'Pasta.md': 2, 'Soup.md': 3, 'Plain.md': 4 };

useServerAndBrowser({
  async setUp() {
    for (const [name, text] of NOTES) {
      await server.write(name, text);
      await new Promise((r) => setTimeout(r, 20)); // birth times a tick apart
    }
    for (const [name, day] of Object.entries(MODIFIED)) {
      const t = new Date(Date.UTC(2026, 0, day));
      await fs.utimes(server.file(name), t, t);
    }
  },
});

// Rows are placed by their index, not by their order among the list's children.
const listed = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#doclist .list-row')]
      .sort((a, b) => a.dataset.index - b.dataset.index)
      .map((row) => row.querySelector('.list-name').textContent),
  );
const tree = (page) => page.locator('#tag-tree');
const tagButton = (page, tag) => tree(page).locator(`button.tag-name[data-tag="${tag}"]`);

async function listIs(page, names, message) {
  let last;
  await eventually(async () => JSON.stringify((last = await listed(page))) === JSON.stringify(names), { message }).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(last)}`);
  });
}

describe('tag tree', () => {
  test('a tag filters the list to its notes and those of its sub-tags; a chip in the preview does the same', async () => {
    await withPage(async (page) => {
      await openApp(page, server);
      const all = ['Pasta.md', 'Plain.md', 'Soup.md', 'Views.md'];
      await listIs(page, all, 'every note at first');
      // Counts and accessible names; the sub-tag hides under its parent until opened.
      await tree(page).getByRole('button', { name: '#recipes, 2 notes' }).waitFor();
      await tree(page).getByRole('button', { name: '#quick, 2 notes' }).waitFor();
      assert.equal(await tagButton(page, 'recipes/italian').count(), 0);

      await tagButton(page, 'recipes').click();
      await listIs(page, ['Pasta.md', 'Soup.md'], 'the parent keeps the sub-tagged note too');
      assert.equal(await page.locator('#doc-count').textContent(), '2 of 4 documents');
      assert.equal(await tagButton(page, 'recipes').getAttribute('aria-pressed'), 'true');

      // The keyboard opens the sub-tags and picks one.
      const toggle = tree(page).getByRole('button', { name: 'Tags under recipes' });
      await toggle.focus();
      await page.keyboard.press('Enter');
      assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
      await tagButton(page, 'recipes/italian').focus();
      await page.keyboard.press('Enter');
      await listIs(page, ['Pasta.md'], 'the sub-tag alone');

      // The word filter applies within the tag's notes.
      await tagButton(page, 'recipes').click();
      await page.locator('#filter').fill('soup');
      await listIs(page, ['Soup.md'], 'both filters');
      await page.locator('#filter').fill('');

      await page.getByRole('button', { name: 'Show all' }).click();
      await listIs(page, all, 'cleared');
      assert.equal(await page.locator('#tag-filter').isHidden(), true);
      assert.equal(await page.locator('#doc-count').textContent(), '4 documents');

      // A chip in the preview.
      await page.locator('#doclist').getByRole('option', { name: 'Pasta.md' }).click();
      await page.locator('#preview a.tag[data-tag="quick"]').click();
      await listIs(page, ['Pasta.md', 'Views.md'], 'the chip filters');
      assert.equal(await page.locator('#tag-filter-text').textContent(), 'Tagged #quick');
      assert.equal(new URL(page.url()).pathname, '/docs/Pasta.md', 'the document stays open');
      await page.getByRole('button', { name: 'Show all' }).click();
      await listIs(page, all, 'cleared again');
    });
  });

  test('the tree, the filtered list and saved views follow notes written elsewhere', async () => {
    await withPage(async (page) => {
      await openApp(page, server, '/docs/Views.md');
      const view = page.locator('#preview .saved-view');
      const viewShows = (names, message) =>
        eventually(async () => (await view.locator('a').allTextContents()).join() === names.join(), { message });
      await viewShows(['Pasta', 'Views'], 'the saved view');
      await tagButton(page, 'quick').click();
      await listIs(page, ['Pasta.md', 'Views.md'], 'filtered');

      await server.write('Later.md', 'Toast #quick #breakfast\n');
      await tree(page).getByRole('button', { name: '#breakfast, 1 note' }).waitFor();
      await tree(page).getByRole('button', { name: '#quick, 3 notes' }).waitFor();
      await listIs(page, ['Later.md', 'Pasta.md', 'Views.md'], 'a new note joins the filtered list');
      await viewShows(['Later', 'Pasta', 'Views'], 'the saved view with it');
      await server.write('Pasta.md', '# Pasta\n\nCarbonara #recipes/italian\n');
      await tree(page).getByRole('button', { name: '#quick, 2 notes' }).waitFor();
      await listIs(page, ['Later.md', 'Views.md'], 'a note that lost the tag leaves it');
      await viewShows(['Later', 'Views'], 'and the saved view');

      await fs.rm(server.file('Later.md'));
      await eventually(async () => (await tree(page).getByRole('button', { name: /^#breakfast/ }).count()) === 0, {
        message: 'a tag no note has any more goes',
      });
      await fs.writeFile(server.file('Pasta.md'), NOTES[1][1]);
      const t = new Date(Date.UTC(2026, 0, MODIFIED['Pasta.md']));
      await fs.utimes(server.file('Pasta.md'), t, t);
      await listIs(page, ['Pasta.md', 'Views.md'], 'back as it was');
    });
  });
});

describe('document list order', () => {
  test('by name, modified or created, the choice kept by the browser', async () => {
    await withPage(async (page) => {
      await openApp(page, server);
      const sort = page.getByRole('combobox', { name: 'Sort documents by' });
      assert.equal(await sort.inputValue(), 'name');
      await listIs(page, ['Pasta.md', 'Plain.md', 'Soup.md', 'Views.md'], 'by name');
      await sort.selectOption('modified');
      await listIs(page, ['Plain.md', 'Soup.md', 'Pasta.md', 'Views.md'], 'newest change first');
      await sort.selectOption('created');
      await listIs(page, ['Views.md', 'Plain.md', 'Pasta.md', 'Soup.md'], 'newest first');
      await page.reload();
      await page.locator('#doc-count').filter({ hasText: /document/ }).waitFor();
      assert.equal(await sort.inputValue(), 'created');
      await listIs(page, ['Views.md', 'Plain.md', 'Pasta.md', 'Soup.md'], 'kept after a reload');
    });
  });
});

describe('tag completion', () => {
  test('a # that begins a word offers the known tags', async () => {
    await withPage(async (page) => {
      await openApp(page, server, '/docs/Plain.md');
      await eventually(async () => (await editorText(page)).startsWith('Nothing tagged'), { message: 'loaded' });
      await typeAtEnd(page, 'More #rec');
      const options = page.locator('.cm-tooltip-autocomplete [role="option"] .cm-completionLabel');
      await eventually(async () => (await options.allTextContents()).includes('#recipes/italian'), { message: 'the tags offered' });
      await page.locator('.cm-tooltip-autocomplete [role="option"]', { hasText: '#recipes/italian' }).click();
      await eventually(async () => (await editorText(page)).endsWith('More #recipes/italian'), { message: 'the tag written' });
    });
  });
});
