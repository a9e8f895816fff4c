// The editor over HTTPS: with a certificate the browser trusts (by its key's hash, as a LAN
// install would be trusted through its CA), the page is a secure context, loads a document
// and runs under its service worker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { startServer, launchBrowser, newPage, openApp, editorText, eventually } from './harness.js';

/** A throwaway certificate for 127.0.0.1 and the base64 SHA-256 of its public key. */
async function makeCertificate(dir) {
  const cert = path.join(dir, 'tls.crt');
  const key = path.join(dir, 'tls.key');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
  ], { stdio: 'ignore' });
  const publicKey = execFileSync('openssl', ['x509', '-in', cert, '-pubkey', '-noout']);
  const der = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: publicKey });
  const spki = execFileSync('openssl', ['dgst', '-sha256', '-binary'], { input: der }).toString('base64');
  return { cert, key, spki };
}

test('the editor loads over HTTPS and its service worker takes the page', async () => {
  const certDir = await fs.mkdtemp(path.join(os.tmpdir(), 'inkpot-tls-'));
  const { cert, key, spki } = await makeCertificate(certDir);
  const server = await startServer({ env: { INKPOT_TLS_CERT: cert, INKPOT_TLS_KEY: key } });
  const browser = await launchBrowser({ args: [`--ignore-certificate-errors-spki-list=${spki}`] });
  try {
    assert.match(server.url, /^https:/);
    await server.write('lan.md', 'Served over TLS.\n');
    const context = await browser.newContext();
    const page = await newPage(context);
    await openApp(page, server, '/docs/lan.md');
    assert.equal(await page.evaluate(() => window.isSecureContext && location.protocol), 'https:');
    await eventually(async () => (await editorText(page)) === 'Served over TLS.\n', { message: 'the document in the editor' });
    await eventually(() => page.evaluate(() => Boolean(navigator.serviceWorker.controller)), { message: 'page under the service worker' });
    const registered = await page.evaluate(async () => (await navigator.serviceWorker.getRegistration('/'))?.active?.state);
    assert.equal(registered, 'activated');
    assert.deepEqual(page.errors, []);
    await context.close();
  } finally {
    await browser.close();
    await server.dispose();
    await fs.rm(certDir, { recursive: true, force: true });
  }
});
