// Autosave under steady typing: a pause never comes, and the text must reach the server anyway.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServerAndBrowser, withPage, server, openApp, editorText, eventually } from './harness.js';

useServerAndBrowser();

test('steady typing is saved before it stops', async () => {
  const name = 'steady.md';
  await server.write(name, 'Start.\n');
  await withPage(async (page) => {
    await openApp(page, server, `/docs/${name}`);
    await eventually(async () => (await editorText(page)) === 'Start.\n');
    await page.locator('#editor-pane .cm-content').click();
    await page.keyboard.press('Control+End');

    // A key every 200 ms for 8 s: autosave's pause never comes.
    const typed = 'abcdefghijklmnopqrstuvwxyz0123456789ABCD';
    let typing = true;
    const typingDone = page.keyboard.type(typed, { delay: 200 }).finally(() => (typing = false));
    let seenWhileTyping = null;
    while (typing) {
      const onDisk = await server.read(name);
      if (typing && onDisk !== 'Start.\n') {
        seenWhileTyping = onDisk;
        break;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    await typingDone;
    assert.ok(seenWhileTyping, 'a save reached the server while the typing went on');
    const saved = seenWhileTyping.slice('Start.\n'.length);
    assert.ok(seenWhileTyping.startsWith('Start.\n') && saved && typed.startsWith(saved), `a prefix of what was typed: ${seenWhileTyping}`);
    // And the rest once the typing stops.
    await eventually(async () => (await server.read(name)) === `Start.\n${typed}`, { timeout: 15000 });
  });
});
