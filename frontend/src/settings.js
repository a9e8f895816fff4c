// The settings panel of a remote owner: the signed-in devices, the API tokens, the password.
// Loaded the first time it is opened, so the editor's first load does not carry it.
import './settings.css';
import { request, signOut } from './auth.js';
import { el, toast } from './ui.js';

let dlg = null;

const PANEL = `
<div class="settings-head"><h2 id="settings-title">Settings</h2><button type="button" data-close>Close</button></div>
<section aria-labelledby="set-sessions-title">
  <h3 id="set-sessions-title">Signed-in devices</h3>
  <ul class="set-list" data-list="sessions"></ul>
</section>
<section aria-labelledby="set-tokens-title">
  <h3 id="set-tokens-title">API tokens</h3>
  <p class="muted">A token lets a program use the API as you: send it as <code>Authorization: Bearer</code> followed by the token.</p>
  <ul class="set-list" data-list="tokens"></ul>
  <form data-form="token" novalidate>
    <label>Name <input type="text" name="name" autocomplete="off" spellcheck="false" /></label>
    <label>Access <select name="scope"><option value="read">Read-only</option><option value="write">Read and write</option></select></label>
    <button type="submit">Create token</button>
    <p class="dlg-error" role="alert"></p>
  </form>
  <div class="new-token" role="status" hidden>
    <p>Copy the new token now: it is not shown again.</p>
    <div class="new-token-row"><input type="text" readonly aria-label="New token" spellcheck="false" /><button type="button" data-copy>Copy</button></div>
  </div>
</section>
<section aria-labelledby="set-password-title">
  <h3 id="set-password-title">Change password</h3>
  <form data-form="password" novalidate>
    <input type="text" name="username" autocomplete="username" value="owner" hidden />
    <label>Current password <input type="password" name="current" autocomplete="current-password" /></label>
    <label>New password <input type="password" name="password" autocomplete="new-password" /></label>
    <label>New password again <input type="password" name="again" autocomplete="new-password" /></label>
    <button type="submit">Change password</button>
    <p class="dlg-error" role="alert"></p>
  </form>
</section>`;

const when = (t) => {
  if (t === null || t === undefined || t === '') return 'never';
  const d = new Date(typeof t === 'number' && t < 1e12 ? t * 1000 : t);
  return Number.isNaN(d.getTime()) ? String(t) : d.toLocaleString();
};

const SCOPES = { read: 'read-only', write: 'read and write' };

/** Opens the panel (made on first use) and reads its lists. */
export function openSettings() {
  dlg ??= makePanel();
  dlg.querySelector('.new-token').hidden = true;
  dlg.querySelector('.new-token input').value = '';
  if (!dlg.open) dlg.showModal();
  dlg.querySelector('[data-close]').focus();
  return Promise.all([listSessions(), listTokens()]);
}

function makePanel() {
  const d = el('dialog', { id: 'dlg-settings', className: 'settings', innerHTML: PANEL });
  d.setAttribute('aria-labelledby', 'settings-title');
  d.querySelector('[data-close]').addEventListener('click', () => d.close());
  // The token leaves the page with the panel: it is shown this once.
  d.addEventListener('close', () => (d.querySelector('.new-token input').value = ''));

  const tokenForm = d.querySelector('[data-form="token"]');
  tokenForm.addEventListener('submit', (e) => {
    e.preventDefault();
    run(tokenForm, async () => {
      const name = tokenForm.elements.name.value.trim();
      if (!name) return 'Give the token a name, to know it again in this list.';
      const made = await request('POST', '/api/auth/tokens', { name, scope: tokenForm.elements.scope.value });
      tokenForm.elements.name.value = '';
      const box = d.querySelector('.new-token');
      box.querySelector('input').value = made?.token ?? '';
      box.hidden = false;
      box.querySelector('input').select();
      await listTokens();
      return null;
    });
  });
  d.querySelector('[data-copy]').addEventListener('click', async () => {
    const input = d.querySelector('.new-token input');
    try {
      await navigator.clipboard.writeText(input.value);
    } catch {
      // Without clipboard access (plain HTTP to another machine), the selection still copies.
      input.select();
      if (!document.execCommand('copy')) {
        toast('Copy the token by hand: it is selected.');
        return;
      }
    }
    toast('Token copied.', { timeout: 3000 });
  });

  const pwForm = d.querySelector('[data-form="password"]');
  pwForm.addEventListener('submit', (e) => {
    e.preventDefault();
    run(pwForm, async () => {
      const { current, password, again } = pwForm.elements;
      if (!current.value) return 'Enter the current password.';
      if (password.value.length < 10) return 'The new password must be at least 10 characters.';
      if (password.value !== again.value) return 'The two new passwords differ.';
      await request('POST', '/api/auth/password', { current: current.value, password: password.value });
      for (const i of [current, password, again]) i.value = '';
      toast('Password changed. Every other device is signed out.');
      await listSessions();
      return null;
    });
  });
  document.body.append(d);
  return d;
}

// Runs `task` (resolving with an error text or null) with the form's button held; a
// refusal from the server shows as the form's error.
async function run(form, task) {
  const button = form.querySelector('button[type="submit"]');
  const error = form.querySelector('.dlg-error');
  if (button.disabled) return;
  button.disabled = true;
  error.textContent = '';
  try {
    error.textContent = (await task()) || '';
  } catch (e) {
    error.textContent = e?.message || String(e);
  } finally {
    button.disabled = false;
  }
}

function fillList(name, items, render) {
  const ul = dlg.querySelector(`[data-list="${name}"]`);
  ul.replaceChildren(...(items.length ? items.map(render) : [el('li', { className: 'muted', textContent: 'None.' })]));
}

function row(main, detail, label, action) {
  const btn = el('button', { type: 'button', textContent: label });
  btn.addEventListener('click', async () => {
    btn.disabled = true;
    try {
      await action();
    } catch (e) {
      btn.disabled = false;
      toast(e?.message || String(e), { kind: 'error' });
    }
  });
  return el('li', {}, el('div', {}, el('strong', { textContent: main }), el('span', { className: 'muted', textContent: detail })), btn);
}

async function listed(name, path, render) {
  let items;
  try {
    items = await request('GET', path);
  } catch (e) {
    dlg.querySelector(`[data-list="${name}"]`).replaceChildren(el('li', { className: 'dlg-error', textContent: e.message }));
    return;
  }
  fillList(name, Array.isArray(items) ? items : [], render);
}

function listSessions() {
  return listed('sessions', '/api/auth/sessions', (s) => {
    const li = row(
      s.device || 'Unknown device',
      `${s.current ? 'This device · ' : ''}last used ${when(s.lastUsed)} · signed in ${when(s.created)}`,
      'Sign out',
      async () => {
        if (s.current) return signOut();
        await request('DELETE', `/api/auth/sessions/${encodeURIComponent(s.id)}`);
        await listSessions();
      },
    );
    if (s.current) li.classList.add('current');
    li.querySelector('button').setAttribute('aria-label', `Sign out ${s.current ? 'this device' : s.device || 'the device'}`);
    return li;
  });
}

function listTokens() {
  return listed('tokens', '/api/auth/tokens', (t) => {
    const li = row(t.name, `${SCOPES[t.scope] ?? t.scope} · made ${when(t.created)} · last used ${when(t.lastUsed)}`, 'Revoke', async () => {
      await request('DELETE', `/api/auth/tokens/${encodeURIComponent(t.id)}`);
      await listTokens();
    });
    li.querySelector('button').setAttribute('aria-label', `Revoke ${t.name}`);
    return li;
  });
}
