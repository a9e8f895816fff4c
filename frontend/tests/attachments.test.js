// Pasting and dropping files into the editor, against the real server: what is uploaded, what
// the text gets, what the preview shows, and what is left alone.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { startServer, openApp, editorText, eventually, makeWorkDir, useServerAndBrowser, withPage } from './harness.js';

// A 2x3 PNG: its size in the preview proves the browser decoded the served bytes.
const PNG_BASE64 =
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAIAAAA2iEnWAAAAEElEQVR4nGP4z8AARAwoFABE0AX7pM/egAAAAABJRU5ErkJggg==';

// Each test starts a server of its own.
useServerAndBrowser({ withServer: false });

// Selects the last `count` characters of the text with the keyboard.
async function selectTail(page, count) {
  await page.locator('#editor-pane .cm-content').click();
  await page.keyboard.press('Control+End');
  for (let i = 0; i < count; i++) await page.keyboard.press('Shift+ArrowLeft');
}

// Fires a paste (or a drop at the end of the text) carrying files built in the page.
function sendFiles(page, kind, files, { plainText } = {}) {
  return page.evaluate(
    ({ kind, files, plainText }) => {
      const data = new DataTransfer();
      if (plainText) data.setData('text/plain', plainText);
      for (const f of files) {
        const bytes = f.base64
          ? Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0))
          : f.size
            ? new Uint8Array(f.size).fill(7)
            : new TextEncoder().encode(f.text);
        data.items.add(new File([bytes], f.name, { type: f.type }));
      }
      const content = document.querySelector('#editor-pane .cm-content');
      if (kind === 'paste') {
        content.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      } else {
        const line = [...content.querySelectorAll('.cm-line')].at(-1).getBoundingClientRect();
        const at = { clientX: line.right - 2, clientY: line.top + line.height / 2 };
        content.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true, ...at }));
        content.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true, ...at }));
      }
    },
    { kind, files, plainText },
  );
}

const selectedText = (page) => page.evaluate(() => document.getSelection().toString());

describe('attachments in the editor', () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    await server?.dispose();
  });

  test('a pasted image is uploaded, linked after the selection, and shown in the preview', async () => {
    await server.write('pics.md', 'Hello world');
    await withPage(async (page) => {
      await openApp(page, server, '/docs/pics.md');
      await eventually(async () => (await editorText(page)) === 'Hello world', { message: 'document loaded' });
      await selectTail(page, 5);
      assert.equal(await selectedText(page), 'world');

      await sendFiles(page, 'paste', [{ name: 'image.png', type: 'image/png', base64: PNG_BASE64 }]);

      const text = await eventually(async () => {
        const t = await editorText(page);
        return /!\[\]\(\/api\/attachments\/[^)]+\.png\)$/.test(t) && t;
      }, { message: 'image link in the text' });
      assert.match(text, /^Hello world!\[\]\(\/api\/attachments\/pasted-[0-9-]+\.png\)$/, 'nothing of the selection deleted');
      assert.equal(await selectedText(page), 'world', 'the selection is kept');

      const url = /\((\/api\/attachments\/[^)]+)\)/.exec(text)[1];
      const stored = await fs.readFile(path.join(server.dataDir, 'attachments', decodeURIComponent(url.split('/').pop())));
      assert.deepEqual(stored, Buffer.from(PNG_BASE64, 'base64'), 'the bytes on disk are the pasted ones');

      const img = page.locator(`#preview img[src="${url}"]`);
      await img.waitFor();
      await eventually(() => img.evaluate((el) => el.complete && el.naturalWidth > 0), { message: 'image decoded' });
      assert.deepEqual(await img.evaluate((el) => [el.naturalWidth, el.naturalHeight]), [2, 3]);
      await eventually(async () => (await server.read('pics.md')) === text, { message: 'saved with the link' });
    });
  });

  test('a dropped file that is not an image becomes a plain link; pasted text still pastes as text', async () => {
    await server.write('files.md', 'See ');
    await withPage(async (page) => {
      await openApp(page, server, '/docs/files.md');
      await eventually(async () => (await editorText(page)) === 'See ', { message: 'document loaded' });
      await page.locator('#editor-pane .cm-content').click();
      await page.keyboard.press('Control+End');
      await sendFiles(page, 'drop', [{ name: 'report [draft].pdf', type: 'application/pdf', text: '%PDF-1.4\n' }]);
      await eventually(async () => (await editorText(page)) === 'See [report \\[draft\\].pdf](/api/attachments/report%20%5Bdraft%5D.pdf)', {
        message: 'plain link with escaped brackets',
      });
      const list = await (await fetch(`${server.url}/api/attachments`)).json();
      assert.ok(list.some((a) => a.name === 'report [draft].pdf' && a.size === 9), JSON.stringify(list));

      await page.keyboard.press('Control+End');
      await sendFiles(page, 'paste', [{ name: 'image.png', type: 'image/png', base64: PNG_BASE64 }], { plainText: ' and more' });
      await eventually(async () => (await editorText(page)).endsWith('.pdf) and more'), { message: 'text pasted' });
      const after = await (await fetch(`${server.url}/api/attachments`)).json();
      assert.equal(after.length, list.length, 'nothing uploaded for a paste that carries text');
    });
  });

  test('a large upload shows its progress until it is done', async () => {
    await server.write('big.md', '');
    await withPage(async (page) => {
      await openApp(page, server, '/docs/big.md');
      await page.locator('#editor-pane .cm-content').click();
      // Recorded as they come, since a local upload may be over before anyone could look.
      await page.evaluate(() => {
        window.progressSeen = [];
        new MutationObserver((records) => {
          for (const r of records) {
            for (const n of r.addedNodes) {
              if (n.querySelector?.('progress')) window.progressSeen.push(n.textContent);
            }
          }
        }).observe(document.querySelector('#toasts'), { childList: true });
      });
      await sendFiles(page, 'paste', [{ name: 'video.mp4', type: 'video/mp4', size: 4 << 20 }]);
      await eventually(async () => (await editorText(page)) === '[video.mp4](/api/attachments/video.mp4)', {
        message: 'link inserted',
      });
      assert.deepEqual(await page.evaluate(() => window.progressSeen), ['Uploading video.mp4…']);
      assert.equal(await page.locator('#toasts progress').count(), 0, 'the progress is gone once done');
      const stat = await fs.stat(path.join(server.dataDir, 'attachments', 'video.mp4'));
      assert.equal(stat.size, 4 << 20);
    });
  });

  test('a dropped markdown file is offered as a new document, not pasted', async () => {
    await server.write('host.md', 'Unchanged');
    await withPage(async (page) => {
      await openApp(page, server, '/docs/host.md');
      await eventually(async () => (await editorText(page)) === 'Unchanged', { message: 'document loaded' });
      await sendFiles(page, 'drop', [{ name: 'Imported notes.md', type: 'text/markdown', text: '# From disk\n' }]);
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('textbox').waitFor();
      assert.equal(await dialog.getByRole('textbox').inputValue(), 'Imported notes.md');
      await dialog.getByRole('button', { name: 'Import' }).click();
      // The file is made before its bytes are written in place, so wait for the content.
      await eventually(async () => (await server.exists('Imported notes.md')) && (await server.read('Imported notes.md')) === '# From disk\n', {
        message: 'created on the server with the dropped text',
      });
      await page.locator('#preview h1', { hasText: 'From disk' }).waitFor();
      assert.equal(await server.read('host.md'), 'Unchanged', 'the open document got nothing');
    });
  });
});

describe('a failed upload', () => {
  let server;
  before(async () => {
    const dir = await makeWorkDir();
    // A file where the attachment folder should be: every upload fails on the server.
    await fs.writeFile(path.join(dir, 'data', 'attachments'), 'not a folder');
    server = await startServer({ dir });
  });
  after(async () => {
    await server?.dispose();
  });

  test('says why and inserts nothing', async () => {
    await server.write('doc.md', 'Text');
    await withPage(async (page) => {
      await openApp(page, server, '/docs/doc.md');
      await eventually(async () => (await editorText(page)) === 'Text', { message: 'document loaded' });
      await selectTail(page, 2);
      await sendFiles(page, 'paste', [{ name: 'shot.png', type: 'image/png', base64: PNG_BASE64 }]);
      const error = page.locator('.toast.error');
      await error.waitFor();
      assert.match(await error.textContent(), /“shot\.png” was not attached: failed to write attachment: mkdir .*attachments: not a directory/);
      assert.equal(await editorText(page), 'Text');
      assert.equal(await selectedText(page), 'xt');
    });
  });
});
