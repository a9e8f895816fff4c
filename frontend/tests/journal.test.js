// The draft journal against a browser that dies: what was typed after a save must already
// be in IndexedDB, and a fresh browser on the same profile must offer all of it back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { startServer, launchPersistent, newPage, openApp, editorText, typeAtEnd, saveState, eventually, holdAutosave } from './harness.js';

// The journal's record for `name`, read straight from IndexedDB.
const journaled = (page, name) =>
  page.evaluate(
    (name) =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open('inkpot');
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const db = open.result;
          if (!db.objectStoreNames.contains('drafts')) return resolve(null);
          const req = db.transaction('drafts').objectStore('drafts').get(name);
          req.onsuccess = () => resolve(req.result?.text ?? null);
          req.onerror = () => reject(req.error);
        };
      }),
    name,
  );

test('typing after a save reaches the journal, and survives a killed browser and server', async () => {
  const profile = await fs.mkdtemp(path.join(os.tmpdir(), 'inkpot-profile-'));
  const name = 'kept.md';
  const first = await startServer();
  await first.write(name, '');
  let second;
  let context;
  try {
    context = await launchPersistent(profile);
    // Autosave held back: nothing but the edit path can put the later text in the journal.
    await holdAutosave(context);
    const page = await newPage(context);
    await openApp(page, first, `/docs/${name}`);
    await page.locator('#st-save', { hasText: 'Saved' }).waitFor();

    await typeAtEnd(page, 'First paragraph.');
    await eventually(async () => (await journaled(page, name)) === 'First paragraph.', { message: 'first draft journaled' });
    await page.keyboard.press('Control+s');
    await eventually(async () => (await first.read(name)) === 'First paragraph.', { message: 'first save' });
    await eventually(async () => (await saveState(page)) === 'Saved');
    await eventually(async () => (await journaled(page, name)) === null, { message: 'journal cleared by the save' });

    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    await page.keyboard.type('Second paragraph, typed after the save.');
    const full = 'First paragraph.\n\nSecond paragraph, typed after the save.';
    assert.equal(await editorText(page), full);
    await eventually(async () => (await journaled(page, name)) === full, { message: 'typing after the save journaled' });
    assert.deepEqual(page.errors, []);

    // A crash of both: no unload handler, no last save.
    await first.kill();
    process.kill(context.pid, 'SIGKILL');
    await context.close().catch(() => {});
    context = null;

    second = await startServer({ dir: first.dir, port: first.port });
    assert.equal(await second.read(name), 'First paragraph.', 'the server never got the second paragraph');
    context = await launchPersistent(profile);
    // The held-back autosave is a setting in the profile, there or not depending on whether
    // the browser wrote its storage out before it was killed: here autosave is the user's.
    await context.addInitScript(() => localStorage.removeItem('inkpot.autosaveMs'));
    const again = await newPage(context);
    await openApp(again, second, `/docs/${name}`);
    await again.getByText(/never reached the server/).waitFor();
    await again.getByRole('button', { name: 'Restore them' }).click();
    await eventually(async () => (await editorText(again)) === full, { message: 'whole draft restored' });
    await eventually(async () => (await second.read(name)) === full, { timeout: 15000, message: 'restored draft saved' });
    assert.deepEqual(again.errors, []);
  } finally {
    await context?.close().catch(() => {});
    await first.kill();
    if (second) await second.dispose();
    else await fs.rm(first.dir, { recursive: true, force: true });
    await fs.rm(profile, { recursive: true, force: true });
  }
});
