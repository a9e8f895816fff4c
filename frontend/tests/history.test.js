// Versions in a real browser: two editors on one document, the conflict view that the second
// one's save leads to, and getting the first one's text back from History; restoring a
// deleted document from "Recently deleted"; a damaged version, and a server that keeps none.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { newPage, openApp, editorText, typeAtEnd, saveState, eventually, holdAutosave, useServerAndBrowser, server, browser, withPage, makeWorkDir, startServer } from './harness.js';

useServerAndBrowser();

// Two browser contexts are two users: no shared storage, no tab locks between them.
async function user() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await holdAutosave(context);
  const page = await newPage(context);
  return { context, page };
}

describe('versions', () => {
  test('the second of two editors gets the conflict view and restores the first one’s text from History', async () => {
    const name = 'two editors.md';
    await server.write(name, 'start\n');
    const a = await user();
    const b = await user();
    try {
      const url = `/docs/${encodeURIComponent(name)}`;
      await openApp(a.page, server, url);
      await openApp(b.page, server, url);
      for (const { page } of [a, b]) await eventually(async () => (await editorText(page)) === 'start\n');

      // B's edit is unsaved while A saves: B's save is based on a version that is gone.
      const puts = [];
      b.page.on('response', (r) => {
        if (r.request().method() === 'PUT') puts.push({ status: r.status(), ifMatch: r.request().headers()['if-match'] });
      });
      await typeAtEnd(b.page, 'from B');
      await typeAtEnd(a.page, 'from A');
      await a.page.keyboard.press('Control+s');
      await eventually(async () => (await server.read(name)) === 'start\nfrom A', { message: 'A saved' });
      await b.page.keyboard.press('Control+s');

      const view = b.page.getByRole('region', { name: /changed outside this editor/ });
      await view.waitFor({ timeout: 15000 });
      assert.equal(await server.read(name), 'start\nfrom A', 'nothing of B written while B decides');
      assert.equal(await saveState(b.page), 'Conflict');
      // Every save that went out was conditional; one the server refused did not write.
      for (const p of puts) assert.ok(p.ifMatch, 'PUT carries If-Match');
      // Enter on the focused button must not overwrite A's text.
      const focused = await b.page.evaluate(() => document.activeElement?.textContent);
      assert.notEqual(focused, 'Keep mine');
      assert.notEqual(focused, 'Take theirs');

      await view.getByRole('button', { name: 'Keep mine' }).click();
      await eventually(async () => (await server.read(name)) === 'start\nfrom B', { message: 'B kept its text' });
      await eventually(async () => (await saveState(b.page)) === 'Saved');

      // A's text is still there, in History.
      await b.page.getByRole('button', { name: 'History', exact: true }).click();
      const panel = b.page.getByRole('dialog', { name: `History of “${name}”` });
      await panel.waitFor();
      const diff = panel.getByRole('region', { name: 'Differences from this version' });
      await diff.getByLabel('only in this version: from A').waitFor();
      await diff.getByLabel('only now: from B').waitFor();
      await panel.getByRole('button', { name: 'Restore this version' }).click();
      await eventually(async () => (await server.read(name)) === 'start\nfrom A', { message: 'A’s text restored' });
      await eventually(async () => (await editorText(b.page)) === 'start\nfrom A');
      await eventually(async () => (await saveState(b.page)) === 'Saved');
      // The restore was a save like any other: B's text is now a version too.
      const versions = await (await fetch(`${server.url}/api/history/${encodeURIComponent(name)}`)).json();
      const texts = await Promise.all(
        versions.map(async (v) => (await fetch(`${server.url}/api/history/${encodeURIComponent(name)}/${v.id}`)).text()),
      );
      assert.ok(texts.includes('start\nfrom B'), `B's text kept: ${JSON.stringify(texts)}`);
      assert.deepEqual([...a.page.errors, ...b.page.errors], []);
    } finally {
      await a.context.close();
      await b.context.close();
    }
  });

  test('a deleted document is listed under Recently deleted and restored from there', async () => {
    const name = 'to delete.md';
    await server.write(name, 'keep me\nplease\n');
    const { context, page } = await user();
    try {
      await openApp(page, server, `/docs/${encodeURIComponent(name)}`);
      await eventually(async () => (await editorText(page)) === 'keep me\nplease\n');
      await page.getByRole('button', { name: 'Delete', exact: true }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
      await eventually(async () => !(await server.exists(name)), { message: 'deleted on the server' });

      const section = page.getByRole('region', { name: 'Recently deleted' });
      await section.getByRole('button', { name }).click({ timeout: 20000 });
      const panel = page.getByRole('dialog', { name: `“${name}” (deleted)` });
      await panel.getByRole('region', { name: 'Differences from this version' }).getByLabel('only in this version: keep me').waitFor();
      await panel.getByRole('button', { name: 'Restore the document' }).click();
      await eventually(async () => (await server.exists(name)) && (await server.read(name)) === 'keep me\nplease\n', {
        message: 'restored on the server',
      });
      await eventually(async () => (await editorText(page)) === 'keep me\nplease\n', { message: 'opened again' });
      await eventually(async () => (await section.isHidden()), { message: 'no longer listed as deleted', timeout: 20000 });
      assert.deepEqual(page.errors, []);
    } finally {
      await context.close();
    }
  });

  test('a damaged version offers no Restore and no diff, and says it is damaged', async () => {
    const name = 'damaged.md';
    const url = (id = '') => `${server.url}/api/history/${encodeURIComponent(name)}${id && `/${id}`}`;
    const put = (content) =>
      fetch(`${server.url}/api/files/${encodeURIComponent(name)}`, {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json', 'Inkpot-Conflict-Choice': 'keep-mine' },
        body: JSON.stringify({ content }),
      });
    await server.write(name, `older\n${'x'.repeat(20000)}\n`);
    assert.equal((await put('newer\n')).status, 200);
    assert.equal((await put('now\n')).status, 200);
    const [newer, older] = await (await fetch(url())).json();
    const file = path.join(server.dataDir, '.inkpot', 'history', older.id);
    const bytes = await fs.readFile(file);
    bytes[bytes.length >> 1] ^= 0x01;
    await fs.writeFile(file, bytes);
    assert.equal((await fetch(url(older.id))).status, 500);

    await withPage(
      async (page) => {
        await openApp(page, server, `/docs/${encodeURIComponent(name)}`);
        await eventually(async () => (await editorText(page)) === 'now\n');
        await page.getByRole('button', { name: 'History', exact: true }).click();
        const panel = page.getByRole('dialog', { name: `History of “${name}”` });
        const restore = panel.getByRole('button', { name: 'Restore this version' });
        const diff = panel.getByRole('region', { name: 'Differences from this version' });
        // The sound version first: shown and offered.
        await diff.getByLabel('only in this version: newer').waitFor();
        await eventually(async () => await restore.isEnabled(), { message: 'Restore offered for the sound version' });
        assert.equal(await panel.getByRole('button', { name: /Damaged/ }).count(), 1, `only the older one is marked, not ${newer.id}`);

        await panel.getByRole('button', { name: /Damaged/ }).click();
        await panel.locator('#history-summary').filter({ hasText: 'This version is damaged and cannot be shown or restored' }).waitFor();
        assert.equal(await restore.isDisabled(), true);
        assert.equal(await diff.textContent(), '');
      },
      { autosave: false },
    );
  });

  test('a server that keeps no history says so, in a note and in the History panel', async () => {
    const dir = await makeWorkDir();
    await fs.mkdir(path.join(dir, 'data', '.inkpot'));
    await fs.writeFile(path.join(dir, 'data', '.inkpot', 'history'), 'not a folder');
    const off = await startServer({ dir });
    try {
      await off.write('n.md', 'text\n');
      await withPage(
        async (page) => {
          await openApp(page, off, '/docs/n.md');
          await page.getByRole('status').filter({ hasText: 'History is off' }).waitFor();
          await page.getByRole('button', { name: 'History', exact: true }).click();
          const panel = page.getByRole('dialog', { name: 'History of “n.md”' });
          await panel.getByText('History is off: the server keeps no earlier versions right now.').waitFor();
          await panel.getByText(/not a directory/).waitFor();
          assert.equal(await panel.getByRole('button', { name: 'Restore this version' }).isDisabled(), true);
          // Saving goes on.
          await panel.getByRole('button', { name: 'Close' }).click();
          await typeAtEnd(page, 'more');
          await page.keyboard.press('Control+s');
          await eventually(async () => (await off.read('n.md')) === 'text\nmore', { message: 'saved without history' });
        },
        { srv: off },
      );
    } finally {
      await off.dispose();
    }
  });
});
