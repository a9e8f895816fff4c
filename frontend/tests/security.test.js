// The server's browser defences in a real browser: a page served under a foreign name that
// resolves to this machine (DNS rebinding) cannot read or change documents, a stored document
// never runs as a script, and the editor page refuses to be framed and carries, as a header,
// the policy its meta tag states.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { staticDir, useServerAndBrowser, withPage as pageIn, server } from './harness.js';

// The attacker's name, pointed at the loopback as a rebinding DNS server would.
useServerAndBrowser({ browserArgs: ['--host-resolver-rules=MAP evil.example 127.0.0.1'] });

// Pages here are made to fail, so their script errors are not counted.
const withPage = (fn) => pageIn(fn, { checkErrors: false, viewport: { width: 1280, height: 720 } });

// What a script on the page gets when it reads and writes through the API.
function tryTheApi(page) {
  return page.evaluate(async () => {
    const read = await fetch('/api/files/secret.md');
    const list = await fetch('/api/files');
    const write = await fetch('/api/files/secret.md', {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ content: 'owned' }),
    });
    return {
      read: [read.status, await read.text()],
      list: [list.status, await list.text()],
      write: [write.status, await write.text()],
    };
  });
}

test('a page under a rebound name loads but cannot read or change a document', async () => {
  await server.write('secret.md', 'top secret');
  const refused = '{"error":"host not allowed"}\n';
  await withPage(async (page) => {
    const reply = await page.goto(`http://evil.example:${server.port}/`);
    assert.equal(reply.status(), 200, 'the index page itself is served under any name');
    const got = await tryTheApi(page);
    assert.deepEqual(got, { read: [403, refused], list: [403, refused], write: [403, refused] });
  });
  assert.equal(await server.read('secret.md'), 'top secret');

  // The same script on the editor's own origin does reach the document: the refusal above
  // comes from the name, not from the way the page asks.
  await withPage(async (page) => {
    await page.goto(`${server.url}/`);
    const got = await tryTheApi(page);
    assert.deepEqual(got.read, [200, 'top secret']);
    assert.deepEqual(got.list, [200, '["secret.md"]']);
    assert.equal(got.write[0], 200);
  });
  assert.equal(await server.read('secret.md'), 'owned');
});

test('a stored document never runs as a script on the editor page', async () => {
  await server.write('js.md', 'window.ranFromDocument = true;');
  await withPage(async (page) => {
    await page.goto(`${server.url}/`);
    const outcome = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const s = document.createElement('script');
          s.src = '/api/files/js.md';
          s.onload = () => resolve('loaded');
          s.onerror = () => resolve('refused');
          document.head.append(s);
        }),
    );
    assert.equal(outcome, 'refused');
    assert.equal(await page.evaluate(() => window.ranFromDocument), undefined);
  });
});

test('the editor page: policy header as the meta tag says, plus no framing', async () => {
  const html = readFileSync(path.join(staticDir, 'index.html'), 'utf8');
  const meta = /http-equiv="Content-Security-Policy"\s+content="([^"]+)"/.exec(html)?.[1];
  assert.ok(meta, 'the built page states its policy');
  const directives = (policy) => policy.split(';').map((d) => d.trim().replace(/\s+/g, ' ')).filter(Boolean);
  for (const route of ['/', '/docs/a.md', '/static/']) {
    const reply = await fetch(server.url + route);
    assert.equal(reply.status, 200, route);
    assert.deepEqual(
      directives(reply.headers.get('content-security-policy')),
      [...directives(meta), "frame-ancestors 'none'"],
      route,
    );
    assert.equal(reply.headers.get('x-frame-options'), 'DENY', route);
    assert.equal(reply.headers.get('referrer-policy'), 'no-referrer', route);
    assert.equal(reply.headers.get('cache-control'), 'no-cache', route);
  }

  await withPage(async (page) => {
    // A page of no origin of ours frames the editor; the browser must refuse to show it.
    await page.setContent(`<iframe src="${server.url}/"></iframe>`);
    const frame = await page.waitForSelector('iframe').then((el) => el.contentFrame());
    await frame.waitForLoadState('load');
    assert.equal(await frame.locator('#app').count(), 0, 'the editor does not render in a frame');
  });
});
