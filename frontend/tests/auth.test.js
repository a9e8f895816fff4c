// Signing in from another machine: the login screen, the first-time setup link, a save
// refused for want of a session, the settings panel, and a local user who sees none of it.
// The auth routes are answered inside the browser (a stand-in with the server's replies);
// everything else goes to the real server, refused with 401 while the stand-in says the
// browser is signed out.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { editorText, typeAtEnd, saveState, eventually, useServerAndBrowser, server, withPage } from './harness.js';

useServerAndBrowser();

const PASSWORD = 'a long enough password';

/**
 * Answers /api/auth/* in `context` as the server does, and refuses the rest of /api/ while
 * not signed in. Returns its state: flip `signedIn` to end the session behind the page's
 * back; `requests` records what reached it and the writes that went on to the server.
 */
async function remoteAuth(context, { setUp = true, signedIn = false, remote = true, secret = 'one-time-secret' } = {}) {
  const st = {
    remote,
    setUp,
    signedIn,
    password: PASSWORD,
    requests: [],
    sessions: [
      { id: 's1', device: 'Chrome on Linux', created: '2027-01-01T10:00:00Z', lastUsed: '2027-01-02T09:00:00Z', current: true },
      { id: 's2', device: 'Phone', created: '2026-12-01T10:00:00Z', lastUsed: '2026-12-24T18:00:00Z', current: false },
    ],
    tokens: [],
  };
  let next = 1;
  await context.route('**/api/**', async (route) => {
    const req = route.request();
    const { pathname } = new URL(req.url());
    const body = req.postData() ? req.postDataJSON() : null;
    const reply = (status, data) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(data ?? {}) });
    const method = req.method();
    if (pathname.startsWith('/api/auth/')) st.requests.push({ method, pathname, body });
    if (pathname === '/api/auth/status') {
      return reply(200, { remote: st.remote, setUp: st.setUp, signedIn: st.signedIn, via: st.remote ? (st.signedIn ? 'session' : null) : 'local', tls: false });
    }
    if (pathname === '/api/auth/setup') {
      if (st.setUp) return reply(409, { error: 'owner already set up' });
      if (body.secret !== secret) return reply(403, { error: 'setup link is not valid' });
      if (body.password.length < 10) return reply(400, { error: 'password must be at least 10 characters' });
      st.setUp = st.signedIn = true;
      return reply(201);
    }
    if (pathname === '/api/auth/login') {
      if (body.password !== st.password) return reply(401, { error: 'wrong password' });
      st.signedIn = true;
      return reply(200);
    }
    if (st.remote && !st.signedIn) return reply(401, { error: st.setUp ? 'login required' : 'remote access is not set up' });
    if (pathname === '/api/auth/sessions' && method === 'GET') return reply(200, st.sessions);
    if (pathname.startsWith('/api/auth/sessions/') && method === 'DELETE') {
      st.sessions = st.sessions.filter((s) => s.id !== pathname.split('/').pop());
      return reply(200);
    }
    if (pathname === '/api/auth/tokens' && method === 'GET') {
      return reply(200, st.tokens.map(({ token, ...t }) => t));
    }
    if (pathname === '/api/auth/tokens' && method === 'POST') {
      const t = { id: `t${next}`, name: body.name, scope: body.scope, created: '2027-01-02T20:00:00Z', lastUsed: null, token: `ink_secret_${next++}` };
      st.tokens.push(t);
      return reply(201, { id: t.id, name: t.name, scope: t.scope, token: t.token });
    }
    if (pathname.startsWith('/api/auth/tokens/') && method === 'DELETE') {
      st.tokens = st.tokens.filter((t) => t.id !== pathname.split('/').pop());
      return reply(200);
    }
    if (pathname === '/api/auth/password' && method === 'POST') {
      if (body.current !== st.password) return reply(401, { error: 'wrong password' });
      st.password = body.password;
      st.sessions = st.sessions.filter((s) => s.current);
      return reply(200);
    }
    if (pathname.startsWith('/api/auth/')) return reply(404, { error: 'no such route' });
    if (method === 'PUT') st.requests.push({ method, pathname, ifMatch: req.headers()['if-match'] });
    return route.continue();
  });
  return st;
}

// The page's own requests only: the stand-in answers inside the browser, not a service worker.
const options = { autosave: false, serviceWorkers: 'block' };

const loginScreen = (page) => page.getByRole('dialog', { name: 'Sign in to Inkpot' });

async function signIn(page, password = PASSWORD) {
  const dlg = loginScreen(page);
  await dlg.getByLabel('Password').fill(password);
  await dlg.getByRole('button', { name: 'Sign in' }).click();
}

// The journal's text for `name`, read straight from IndexedDB.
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

describe('signing in', () => {
  test('a remote browser gets a password form, and once signed in it opens and saves the document', async () => {
    const name = 'remote.md';
    await server.write(name, 'Hello.\n');
    await withPage(async (page, context) => {
      const st = await remoteAuth(context);
      await page.goto(`${server.url}/docs/${name}`);
      const dlg = loginScreen(page);
      await dlg.waitFor();
      // What a password manager looks for: a form with the account's name and a password.
      const form = await dlg.locator('form:visible').evaluate((f) => ({
        user: f.elements.username?.value,
        userAutocomplete: f.elements.username?.autocomplete,
        autocomplete: f.elements.password.autocomplete,
        submit: Boolean(f.querySelector('button[type="submit"]')),
      }));
      assert.deepEqual(form, { user: 'owner', userAutocomplete: 'username', autocomplete: 'current-password', submit: true });
      // Refused is not unreachable: the status line says which.
      await page.locator('#st-conn', { hasText: 'Signed out' }).waitFor();
      // Escape leaves nothing to go back to.
      await page.keyboard.press('Escape');
      assert.ok(await dlg.isVisible());

      await signIn(page, 'not the password');
      await dlg.getByRole('alert').filter({ hasText: 'wrong password' }).waitFor();
      await signIn(page);
      await dlg.waitFor({ state: 'hidden' });
      const login = st.requests.find((r) => r.pathname === '/api/auth/login' && r.body.password === PASSWORD);
      assert.ok(login.body.device, 'the session is given a device name');

      await eventually(async () => (await editorText(page)) === 'Hello.\n', { message: 'document opened after the login' });
      await page.locator('#doc-count').filter({ hasText: /document/ }).waitFor();
      await typeAtEnd(page, 'Typed remotely.');
      await page.keyboard.press('Control+s');
      await eventually(async () => (await server.read(name)) === 'Hello.\nTyped remotely.', { message: 'saved' });
      assert.equal(await saveState(page), 'Saved');
      assert.equal(await page.locator('#banners').textContent(), '');
    }, options);
  });

  // A session ended elsewhere (signed out from another device, expired) while text was
  // unsaved here: the text waits in the journal, and the login sends it with its If-Match.
  for (const { title, outside } of [
    { title: 'saves the kept text after the login', outside: null },
    { title: 'still refuses to overwrite a version saved meanwhile', outside: 'Changed elsewhere.\n' },
  ]) {
    test(`a save refused for want of a session ${title}`, async () => {
      const name = outside ? 'moved on.md' : 'signed out.md';
      await server.write(name, 'Before.\n');
      await withPage(async (page, context) => {
        const st = await remoteAuth(context, { signedIn: true });
        await page.goto(`${server.url}/docs/${encodeURIComponent(name)}`);
        await eventually(async () => (await editorText(page)) === 'Before.\n');
        await page.locator('#st-save', { hasText: 'Saved' }).waitFor();

        st.signedIn = false;
        await typeAtEnd(page, 'Unsaved line.');
        await page.keyboard.press('Control+s');
        const full = 'Before.\nUnsaved line.';
        const dlg = loginScreen(page);
        await dlg.waitFor();
        await dlg.getByText(/kept in this browser/).waitFor();
        // Back to the editor: it says so, and the text is in the journal, not on the server.
        await dlg.getByRole('button', { name: 'Keep editing' }).click();
        await page.locator('#banners').getByText(/You are signed out/).waitFor();
        await page.locator('#st-conn', { hasText: 'Signed out' }).waitFor();
        assert.equal(await journaled(page, name), full);
        assert.equal(await server.read(name), 'Before.\n');
        assert.equal(await editorText(page), full);
        if (outside) await server.write(name, outside);

        await page.locator('#banners').getByRole('button', { name: 'Sign in' }).click();
        await signIn(page);
        await dlg.waitFor({ state: 'hidden' });
        if (!outside) {
          await eventually(async () => (await server.read(name)) === full, { message: 'kept text saved after the login' });
          await eventually(async () => (await saveState(page)) === 'Saved');
          await eventually(async () => (await journaled(page, name)) === null, { message: 'journal cleared' });
        } else {
          await page.getByRole('region', { name: /changed outside this editor/ }).waitFor({ timeout: 15000 });
          assert.equal(await server.read(name), outside);
          assert.equal(await journaled(page, name), full);
        }
        const puts = st.requests.filter((r) => r.method === 'PUT');
        // With the other version in, the change feed may show the conflict before any save.
        assert.ok(outside || puts.length > 0, 'the kept text went out in a save');
        assert.ok(puts.every((p) => p.ifMatch), 'every save carried If-Match');
        assert.equal(await page.locator('#st-conn').textContent(), '');
      }, options);
    });
  }

  test('a setup link leaves the address bar at once, and sets the password from two that match', async () => {
    await withPage(async (page, context) => {
      const st = await remoteAuth(context, { setUp: false });
      await page.goto(`${server.url}/#setup=one-time-secret`);
      const dlg = page.getByRole('dialog', { name: 'Set up remote access' });
      await dlg.waitFor();
      assert.equal(new URL(page.url()).hash, '');
      const kinds = await dlg.locator('input[type="password"]').evaluateAll((l) => l.map((i) => i.autocomplete));
      assert.deepEqual(kinds, ['new-password', 'new-password']);

      const [first, again] = [dlg.getByLabel('New password', { exact: true }), dlg.getByLabel('New password again')];
      const submit = dlg.getByRole('button', { name: /Set password/ });
      for (const [a, b, error] of [
        [PASSWORD, 'something else entirely', 'differ'],
        ['short', 'short', 'at least 10'],
      ]) {
        await first.fill(a);
        await again.fill(b);
        await submit.click();
        await dlg.getByRole('alert').filter({ hasText: error }).waitFor();
      }
      assert.equal(st.requests.filter((r) => r.pathname === '/api/auth/setup').length, 0, 'nothing sent for a form that fails its checks');

      await first.fill(PASSWORD);
      await again.fill(PASSWORD);
      await submit.click();
      await dlg.waitFor({ state: 'hidden' });
      const setup = st.requests.find((r) => r.pathname === '/api/auth/setup');
      assert.deepEqual(setup.body, { secret: 'one-time-secret', password: PASSWORD });
      await page.locator('#doc-count').filter({ hasText: /document/ }).waitFor();
      assert.equal(new URL(page.url()).hash, '');
    }, options);
  });

  test('a setup link that is not valid says so', async () => {
    await withPage(async (page, context) => {
      await remoteAuth(context, { setUp: false, secret: 'the real one' });
      await page.goto(`${server.url}/#setup=a-used-one`);
      const dlg = page.getByRole('dialog', { name: 'Set up remote access' });
      await dlg.getByLabel('New password', { exact: true }).fill(PASSWORD);
      await dlg.getByLabel('New password again').fill(PASSWORD);
      await dlg.getByRole('button', { name: /Set password/ }).click();
      await dlg.getByRole('alert').filter({ hasText: 'setup link is not valid' }).waitFor();
    }, options);
  });
});

describe('settings', () => {
  test('the panel loads when opened, signs out another device, and creates and revokes a token', async () => {
    await withPage(async (page, context) => {
      const st = await remoteAuth(context, { signedIn: true });
      const loaded = [];
      page.on('request', (r) => /\/assets\/settings-/.test(r.url()) && loaded.push(r.url()));
      await page.goto(server.url);
      await page.locator('#doc-count').filter({ hasText: /document/ }).waitFor();
      assert.deepEqual(loaded, [], 'the panel is not part of the first load');

      await page.locator('#btn-settings').focus();
      await page.keyboard.press('Enter');
      const panel = page.getByRole('dialog', { name: 'Settings' });
      const devices = panel.getByRole('region', { name: 'Signed-in devices' });
      await devices.getByText('Phone').waitFor();
      assert.match(await devices.locator('li.current').textContent(), /Chrome on Linux.*This device/);
      await devices.getByRole('button', { name: 'Sign out Phone' }).click();
      await devices.getByText('Phone').waitFor({ state: 'detached' });
      assert.deepEqual(st.sessions.map((s) => s.id), ['s1']);

      const tokens = panel.getByRole('region', { name: 'API tokens' });
      await tokens.getByLabel('Name').fill('backup script');
      await tokens.getByLabel('Access').selectOption('read');
      await tokens.getByRole('button', { name: 'Create token' }).click();
      const shown = tokens.getByLabel('New token');
      await eventually(async () => (await shown.inputValue()) === 'ink_secret_1', { message: 'new token shown' });
      await tokens.getByRole('listitem').filter({ hasText: 'backup script' }).getByText(/read-only/).waitFor();
      assert.deepEqual(st.tokens.map((t) => [t.name, t.scope]), [['backup script', 'read']]);

      await tokens.getByRole('button', { name: 'Revoke backup script' }).click();
      await tokens.getByText('backup script').waitFor({ state: 'detached' });
      assert.deepEqual(st.tokens, []);

      const pw = panel.getByRole('region', { name: 'Change password' });
      await pw.getByLabel('Current password').fill('not it at all');
      await pw.getByLabel('New password', { exact: true }).fill('the next long password');
      await pw.getByLabel('New password again').fill('the next long password');
      await pw.getByRole('button', { name: 'Change password' }).click();
      await pw.getByRole('alert').filter({ hasText: 'wrong password' }).waitFor();
      assert.equal(await loginScreen(page).count(), 0, 'a wrong current password is no signing out');
      await pw.getByLabel('Current password').fill(PASSWORD);
      await pw.getByRole('button', { name: 'Change password' }).click();
      await page.getByText('Password changed.').waitFor();
      assert.equal(st.password, 'the next long password');
      assert.equal(await pw.getByLabel('Current password').inputValue(), '', 'passwords leave the form');

      // Closed and opened again: the token is not shown a second time.
      await page.keyboard.press('Escape');
      await panel.waitFor({ state: 'hidden' });
      await page.locator('#btn-settings').click();
      assert.equal(await panel.getByLabel('New token').isVisible(), false);
      assert.equal(await panel.getByLabel('New token').inputValue(), '');
    }, options);
  });
});

test('a local user sees no login screen, no settings and no new banner', async () => {
  const name = 'local.md';
  await server.write(name, 'Here.\n');
  await withPage(async (page, context) => {
    // Local and never set up: the server asks for nothing.
    await remoteAuth(context, { remote: false, setUp: false, signedIn: false });
    await page.goto(`${server.url}/docs/${name}`);
    await eventually(async () => (await editorText(page)) === 'Here.\n');
    await page.locator('#doc-count').filter({ hasText: /document/ }).waitFor();
    await typeAtEnd(page, 'Local.');
    await page.keyboard.press('Control+s');
    await eventually(async () => (await server.read(name)) === 'Here.\nLocal.');
    assert.equal(await page.locator('dialog[open]').count(), 0);
    assert.equal(await page.locator('#btn-settings').isVisible(), false);
    assert.equal(await page.locator('#banners').textContent(), '');
  }, options);
});
