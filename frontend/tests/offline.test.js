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

test('without the server the list and the notes read before are kept: one opens, and its edit is saved once the server is back', async () => {
  const first = await startServer();
  await first.write('one.md', 'One.\n');
  await first.write('two.md', 'Two.\n');
  await first.write('three.md', 'Three.\n');
  const browser = await launchBrowser();
  let second;
  try {
    const context = await browser.newContext();
    const page = await newPage(context);
    await openApp(page, first, '/');
    await eventually(() => page.evaluate(() => Boolean(navigator.serviceWorker.controller)), { message: 'page under the service worker' });
    // Everything from here on goes through the worker.
    await page.reload();
    const list = page.locator('#doclist');
    const open = async (name, text) => {
      await list.getByRole('option', { name, exact: true }).click();
      await eventually(async () => (await editorText(page)) === text, { message: `${name} shown` });
    };
    await open('one.md', 'One.\n');
    await open('two.md', 'Two.\n');

    await first.kill();
    await page.reload();
    await page.locator('#doc-count', { hasText: '3 documents · server unreachable' }).waitFor();
    for (const name of ['one.md', 'two.md', 'three.md']) await list.getByRole('option', { name, exact: true }).waitFor();
    await eventually(async () => (await editorText(page)) === 'Two.\n', { message: 'the open note from the kept copy' });
    await open('one.md', 'One.\n');
    await page.locator('#st-conn', { hasText: 'Server unreachable' }).waitFor();
    // Never read, so not kept: it fails as it would without the worker.
    await list.getByRole('option', { name: 'three.md', exact: true }).click();
    await page.locator('#load-error-text', { hasText: 'Cannot reach the server' }).waitFor();
    await open('one.md', 'One.\n');

    await typeAtEnd(page, 'Written offline.');
    await page.locator('#st-save', { hasText: 'Save failed' }).waitFor({ timeout: 15000 });
    assert.equal(await first.read('one.md'), 'One.\n');

    second = await startServer({ dir: first.dir, port: first.port });
    await eventually(async () => (await second.read('one.md')) === 'One.\nWritten offline.', { timeout: 30000, message: 'saved when the server came back' });
    await page.locator('#doc-count', { hasText: /^3 documents$/ }).waitFor({ timeout: 30000 });
    assert.deepEqual(page.errors, []);
    await context.close();
  } finally {
    await browser.close();
    await first.kill();
    if (second) await second.dispose();
    else await fs.rm(first.dir, { recursive: true, force: true });
  }
});

test('an edit made offline on a kept note that changed on the server meanwhile overwrites nothing', async () => {
  const first = await startServer();
  await first.write('kept.md', 'Kept.\n');
  const browser = await launchBrowser();
  let second;
  try {
    const context = await browser.newContext();
    const page = await newPage(context);
    await openApp(page, first, '/');
    await eventually(() => page.evaluate(() => Boolean(navigator.serviceWorker.controller)), { message: 'page under the service worker' });
    await page.goto(`${first.url}/docs/kept.md`);
    await eventually(async () => (await editorText(page)) === 'Kept.\n');

    await first.kill();
    await page.reload();
    await eventually(async () => (await editorText(page)) === 'Kept.\n', { message: 'the kept copy' });
    // Another program changes it while the server is away.
    await first.write('kept.md', 'Changed elsewhere.\n');
    await typeAtEnd(page, 'Mine.');
    await page.locator('#st-save', { hasText: 'Save failed' }).waitFor({ timeout: 15000 });

    second = await startServer({ dir: first.dir, port: first.port });
    await page.locator('#conflict').waitFor({ state: 'visible', timeout: 30000 });
    assert.equal(await second.read('kept.md'), 'Changed elsewhere.\n');
    await context.close();
  } finally {
    await browser.close();
    await first.kill();
    if (second) await second.dispose();
    else await fs.rm(first.dir, { recursive: true, force: true });
  }
});
