// The built front end as the server will hand it out: small first load, strict policy,
// every asset under /static/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { brotliDecompressSync, gunzipSync } from 'node:zlib';
import { join } from 'node:path';
import { firstLoad, BUDGET, defaultStaticDir } from '../scripts/first-load-size.js';
import { SKIP } from '../scripts/precompress.js';

test('first load stays within the budget and leaves the highlighter out', () => {
  const { total, files } = firstLoad();
  assert.ok(total <= BUDGET, `first load ${(total / 1024).toFixed(1)} KiB gzip`);
  const urls = files.map(([url]) => url);
  assert.ok(urls.some((u) => /\/static\/assets\/index-.*\.js$/.test(u)), 'the app itself is counted');
  assert.ok(!urls.some((u) => u.includes('highlight')), 'highlighting is loaded only when needed');
  assert.ok(!urls.some((u) => /diagrams|mermaid/.test(u)), 'diagrams are loaded only when needed');
  assert.ok(readdirSync(join(defaultStaticDir, 'assets')).some((f) => f.startsWith('highlight')), 'lazy chunk built');
});

test('index page: content security policy and asset URLs under /static/', () => {
  const html = readFileSync(join(defaultStaticDir, 'index.html'), 'utf8');
  const csp = /http-equiv="Content-Security-Policy"\s+content="([^"]+)"/.exec(html)?.[1];
  assert.ok(csp, 'policy present');
  const directives = Object.fromEntries(csp.split(';').map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v]));
  assert.deepEqual(directives['script-src'], ["'self'"]);
  assert.deepEqual(directives['object-src'], ["'none'"]);
  assert.deepEqual(directives['base-uri'], ["'none'"]);
  const urls = [...html.matchAll(/<(?:script|link)\b[^>]*?(?:src|href)="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(urls.length >= 2);
  for (const u of urls) assert.match(u, /^\/static\//);
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/, 'no inline script');
});

test('every hashed asset has brotli and gzip copies of exactly its bytes, and smaller', () => {
  const dir = join(defaultStaticDir, 'assets');
  const names = readdirSync(dir);
  const plain = names.filter((n) => !SKIP.test(n));
  assert.ok(plain.some((n) => n.endsWith('.js')) && plain.some((n) => n.endsWith('.css')));
  for (const name of plain) {
    const data = readFileSync(join(dir, name));
    const br = readFileSync(join(dir, `${name}.br`));
    const gz = readFileSync(join(dir, `${name}.gz`));
    assert.ok(brotliDecompressSync(br).equals(data), `${name}.br`);
    assert.ok(gunzipSync(gz).equals(data), `${name}.gz`);
    if (data.length > 4096) assert.ok(br.length < gz.length && gz.length < data.length, `${name}: ${data.length} ${gz.length} ${br.length}`);
  }
});
