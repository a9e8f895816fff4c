// The login screens against the real server, which here takes every request for a remote
// one (INKPOT_AUTH=always): the setup link it logs, a session lost while text is unsaved,
// and a token made in the settings panel that works, then no longer does once revoked.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, editorText, typeAtEnd, saveState, eventually, useServerAndBrowser, withPage } from './harness.js';

useServerAndBrowser({ withServer: false });

const PASSWORD = 'a long enough password';

// A server built before remote access answers this route with the index page.
async function skipWithoutAccess(t, srv) {
  const res = await fetch(`${srv.url}/api/auth/status`);
  if (/json/.test(res.headers.get('Content-Type') || '')) return false;
  t.skip('this server has no /api/auth/ routes');
  return true;
}

test('set up from the logged link, lose the session with text unsaved, sign in, and use a token', async (t) => {
  const srv = await startServer({ env: { INKPOT_AUTH: 'always' } });
  try {
    if (await skipWithoutAccess(t, srv)) return;
    const name = 'remote.md';
    await srv.write(name, 'Start.\n');
    const secret = await eventually(() => /#setup=([A-Za-z0-9_.~%-]+)/.exec(srv.output())?.[1], { message: 'setup link in the log' });
    await withPage(
      async (page, context) => {
        await page.goto(`${srv.url}/docs/${name}#setup=${secret}`);
        const setup = page.getByRole('dialog', { name: 'Set up remote access' });
        await setup.getByLabel('New password', { exact: true }).fill(PASSWORD);
        await setup.getByLabel('New password again').fill(PASSWORD);
        await setup.getByRole('button', { name: /Set password/ }).click();
        await setup.waitFor({ state: 'hidden' });
        assert.equal(new URL(page.url()).hash, '');
        await eventually(async () => (await editorText(page)) === 'Start.\n', { message: 'document opened after the setup' });

        // The session ends behind the page's back (as one signed out from another device).
        await context.clearCookies();
        await typeAtEnd(page, 'Kept while signed out.');
        await page.keyboard.press('Control+s');
        const login = page.getByRole('dialog', { name: 'Sign in to Inkpot' });
        await login.waitFor();
        const full = 'Start.\nKept while signed out.';
        assert.equal(await srv.read(name), 'Start.\n');
        await login.getByLabel('Password').fill('not the password');
        await login.getByRole('button', { name: 'Sign in' }).click();
        await login.getByRole('alert').filter({ hasText: 'wrong password' }).waitFor();
        await login.getByLabel('Password').fill(PASSWORD);
        await login.getByRole('button', { name: 'Sign in' }).click();
        await login.waitFor({ state: 'hidden' });
        await eventually(async () => (await srv.read(name)) === full, { message: 'kept text saved after the login' });
        await eventually(async () => (await saveState(page)) === 'Saved');

        await page.locator('#btn-settings').click();
        const panel = page.getByRole('dialog', { name: 'Settings' });
        await panel.locator('li.current').waitFor();
        const tokens = panel.getByRole('region', { name: 'API tokens' });
        await tokens.getByLabel('Name').fill('reader');
        await tokens.getByLabel('Access').selectOption('read');
        await tokens.getByRole('button', { name: 'Create token' }).click();
        const token = await eventually(() => tokens.getByLabel('New token').inputValue(), { message: 'token shown' });
        const list = (t) => fetch(`${srv.url}/api/files`, { headers: { Authorization: `Bearer ${t}` } });
        assert.equal((await list(token)).status, 200);
        const write = await fetch(`${srv.url}/api/files/${name}`, {
          method: 'PUT',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
          body: JSON.stringify({ content: 'overwritten' }),
        });
        assert.equal(write.status, 403, 'a read-only token writes nothing');
        assert.equal(await srv.read(name), full);
        await tokens.getByRole('button', { name: 'Revoke reader' }).click();
        await tokens.getByText('reader').waitFor({ state: 'detached' });
        assert.equal((await list(token)).status, 401);
      },
      { autosave: false, serviceWorkers: 'block', srv },
    );
  } finally {
    await srv.dispose();
  }
});

test('a local browser of a server with an owner set up sees no login and no settings', async (t) => {
  const srv = await startServer();
  try {
    if (await skipWithoutAccess(t, srv)) return;
    const name = 'local.md';
    await srv.write(name, 'Here.\n');
    await withPage(
      async (page) => {
        // The owner set up from this machine (a local request needs no secret).
        const made = await page.request.post(`${srv.url}/api/auth/setup`, { data: { password: PASSWORD } });
        assert.equal(made.status(), 201);
        const status = await page.request.get(`${srv.url}/api/auth/status`);
        assert.equal((await status.json()).remote, false);
        await page.goto(`${srv.url}/docs/${name}`);
        await eventually(async () => (await editorText(page)) === 'Here.\n');
        await typeAtEnd(page, 'Local.');
        await page.keyboard.press('Control+s');
        await eventually(async () => (await srv.read(name)) === 'Here.\nLocal.');
        assert.equal(await page.locator('dialog[open]').count(), 0);
        assert.equal(await page.locator('#btn-settings').isVisible(), false);
        assert.equal(await page.locator('#banners').textContent(), '');
      },
      { autosave: false, srv },
    );
  } finally {
    await srv.dispose();
  }
});
