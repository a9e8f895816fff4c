// The app shell without the server: a page loaded while the server is down still shows
// the editor, with the text kept in the journal, and saves it once the server is back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { startServer, launchBrowser, newPage, openApp, editorText, typeAtEnd, eventually } from './harness.js';

test('a reload with the server down shows the editor and the draft, which is saved once the server is back', async () => {
  const first = await startServer();
  const name = 'away.md';
  await first.write(name, 'Saved part.\n');
  const browser = await launchBrowser();
  let second;
  try {
    const context = await browser.newContext();
    const page = await newPage(context);
    await openApp(page, first, `/docs/${name}`);
    await eventually(async () => (await editorText(page)) === 'Saved part.\n');
    await eventually(() => page.evaluate(() => Boolean(navigator.serviceWorker.controller)), { message: 'page under the service worker' });

    await first.kill();
    await typeAtEnd(page, 'Typed with the server away.');
    await page.locator('#st-save', { hasText: 'Save failed' }).waitFor({ timeout: 15000 });
    // Gone without a word, as a crashed tab is; then the same address again.
    await page.close();
    const again = await newPage(context);
    const res = await again.goto(`${first.url}/docs/${name}`);
    assert.equal(res.fromServiceWorker(), true, 'the page came from the kept shell');
    await again.locator('#doc-count').filter({ hasText: /document/ }).waitFor();
    const full = 'Saved part.\nTyped with the server away.';
    await eventually(async () => (await editorText(again)) === full, { message: 'the draft in the editor' });
    await again.locator('#st-conn', { hasText: 'Server unreachable' }).waitFor({ timeout: 15000 });
    assert.equal(await first.read(name), 'Saved part.\n');

    second = await startServer({ dir: first.dir, port: first.port });
    await eventually(async () => (await second.read(name)) === full, { timeout: 30000, message: 'saved when the server came back' });
    assert.deepEqual(again.errors, []);
    await context.close();
  } finally {
    await browser.close();
    await first.kill();
    if (second) await second.dispose();
    else await fs.rm(first.dir, { recursive: true, force: true });
  }
});
