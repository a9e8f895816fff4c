// Signing in from another machine: the login and first-time setup screens, the signed-out
// state, and the button of the settings panel (settings.js, loaded when first opened). The
// server says whether this browser counts as remote; a local one sees none of this.
import { ApiError, onUnauthorized, noteRefusal } from './api.js';
import { $, el, announce } from './ui.js';

const TIMEOUT_MS = 15000;

// What GET /api/auth/status said last, corrected by what later replies showed.
const state = { remote: false, setUp: true, signedIn: true, via: 'local' };
let signedOut = false; // a call was refused for want of a session
let wasSignedIn = false; // this page worked signed in before, so it may hold unsaved text
let dismissed = false; // the user chose to keep editing while signed out
let setupSecret = null;
let screen = null; // the dialog, made when first needed
let parts = null; // its screens by name; only the one shown is in the page
let onSignedIn = () => {};
let onChange = () => {};

export const authState = () => ({ ...state });
/** True while the server refuses this browser for want of a session. */
export const isSignedOut = () => signedOut;

/**
 * One call to the auth routes: resolves with the JSON reply (null when it has none), rejects
 * with an ApiError carrying the server's error text and, for 429, `retryAfter` in seconds.
 */
export async function request(method, path, body) {
  let res;
  try {
    res = await fetch(path, {
      method,
      cache: 'no-store',
      credentials: 'same-origin',
      signal: AbortSignal.timeout(TIMEOUT_MS),
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
  } catch {
    throw new ApiError('Cannot reach the server', 0);
  }
  let data = null;
  try {
    data = await res.json();
  } catch {
    // no JSON body
  }
  if (res.ok) return data;
  const message = typeof data?.error === 'string' ? data.error : `The server answered ${res.status}`;
  const e = new ApiError(message, res.status);
  e.retryAfter = Number(res.headers.get('Retry-After')) || 0;
  // The login and setup routes answer 401 for a wrong password, which is no signing out.
  if (!path.startsWith('/api/auth/login') && !path.startsWith('/api/auth/setup')) noteRefusal(res.status, message);
  throw e;
}

// A setup link carries its one-time secret in the fragment, which never reaches the server
// in a request line or a log. It leaves the address bar at once, so that it is neither
// kept in the history nor seen over a shoulder.
function takeSetupSecret() {
  const m = /^#setup=(.+)$/.exec(location.hash);
  if (!m) return null;
  history.replaceState(history.state, '', location.pathname + location.search);
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return m[1];
  }
}

// How a session of this browser is listed among the signed-in devices.
function deviceName() {
  const ua = navigator.userAgent;
  const browser = /Edg\//.test(ua) ? 'Edge' : /Firefox\//.test(ua) ? 'Firefox' : /Chrom(e|ium)\//.test(ua) ? 'Chrome' : /Safari\//.test(ua) ? 'Safari' : 'Browser';
  const os = /Android/.test(ua) ? 'Android' : /iPhone|iPad/.test(ua) ? 'iOS' : /Windows/.test(ua) ? 'Windows' : /Mac OS/.test(ua) ? 'macOS' : /Linux/.test(ua) ? 'Linux' : '';
  return os ? `${browser} on ${os}` : browser;
}

/**
 * Asks the server who this browser is and shows what that calls for. `signedIn()` runs
 * after a login or setup, to read again what was refused; `changed()` whenever the
 * signed-out state changes.
 */
export function initAuth({ signedIn, changed }) {
  onSignedIn = signedIn;
  onChange = changed;
  onUnauthorized((message) => {
    if (message === 'remote access is not set up') state.setUp = false;
    refused();
  });
  setupSecret = takeSetupSecret();
  request('GET', '/api/auth/status').then(
    (s) => {
      if (!s || typeof s !== 'object') return;
      // A refusal that came first already showed what this one would.
      const refusedMeanwhile = signedOut;
      Object.assign(state, s);
      if (refusedMeanwhile) state.signedIn = false;
      wasSignedIn = wasSignedIn || (state.signedIn && state.remote);
      if (setupSecret !== null && !state.setUp) show('setup');
      else if (state.remote && !state.signedIn) refused();
      else if (setupSecret !== null) show(state.remote ? 'login' : 'done');
      renderButton();
    },
    () => {
      // A server without these routes, or none reachable: the editor works as it did.
      if (setupSecret !== null) show('setup');
    },
  );
}

function refused() {
  const changedNow = !signedOut;
  signedOut = true;
  state.signedIn = false;
  renderButton();
  if (!dismissed && !(screen?.open && screen.dataset.screen === 'setup')) show(state.setUp ? 'login' : 'unset');
  if (changedNow) onChange();
}

/** Opens the login screen again (the "Sign in" of the signed-out banner). */
export function showLogin() {
  dismissed = false;
  show(state.setUp ? 'login' : 'unset');
}

/** Ends this browser's session and starts again from the login screen. */
export async function signOut() {
  try {
    await request('POST', '/api/auth/logout');
    // The service worker's copies of documents (sw/sw.js) must not outlive the session on
    // a machine that is not the owner's; drafts not yet saved stay, as they are the user's.
    await globalThis.caches?.delete('inkpot-data');
  } finally {
    location.assign('/');
  }
}

function renderButton() {
  const btn = $('#btn-settings');
  if (btn) btn.hidden = !(state.remote && state.signedIn && state.via !== 'token');
}

export function openSettings() {
  return import('./settings.js').then((m) => m.openSettings());
}

const SCREENS = `
<form data-form="login" novalidate>
  <h2 id="auth-title">Sign in to Inkpot</h2>
  <p class="auth-why muted"></p>
  <input type="text" name="username" autocomplete="username" value="owner" hidden />
  <label>Password <input type="password" name="password" autocomplete="current-password" /></label>
  <p class="dlg-error" role="alert"></p>
  <div class="dlg-buttons"><button type="button" data-later hidden>Keep editing</button><button type="submit" class="primary">Sign in</button></div>
</form>
<form data-form="setup" novalidate>
  <h2>Set up remote access</h2>
  <p class="muted">Choose the password that signs you in to Inkpot from other machines: at least 10 characters.</p>
  <input type="text" name="username" autocomplete="username" value="owner" hidden />
  <label>New password <input type="password" name="password" autocomplete="new-password" /></label>
  <label>New password again <input type="password" name="again" autocomplete="new-password" /></label>
  <p class="dlg-error" role="alert"></p>
  <div class="dlg-buttons"><button type="submit" class="primary">Set password and sign in</button></div>
</form>
<div data-form="unset">
  <h2>Remote access is not set up</h2>
  <p>Inkpot answers this machine only after its owner has chosen a password. Open the setup link the server gave (it ends in <code>#setup=</code>…), or set it up from the machine Inkpot runs on.</p>
</div>
<div data-form="done">
  <h2>Remote access is set up</h2>
  <p>A password is chosen already; sign in with it from other machines.</p>
  <div class="dlg-buttons"><button type="button" class="primary" data-later>Close</button></div>
</div>`;

function makeScreen() {
  const dlg = el('dialog', { id: 'dlg-auth', innerHTML: SCREENS });
  parts = Object.fromEntries([...dlg.children].map((part) => [part.dataset.form, part]));
  // Only the signed-out editor may be gone back to; with nothing behind, Escape does nothing.
  dlg.addEventListener('cancel', (e) => {
    const which = dlg.dataset.screen;
    if (which === 'done') return;
    if (which !== 'login' || parts.login.querySelector('[data-later]').hidden) e.preventDefault();
    else dismissed = true;
  });
  for (const b of dlg.querySelectorAll('[data-later]')) {
    b.addEventListener('click', () => {
      dismissed = true;
      dlg.close();
    });
  }
  const { login, setup } = parts;
  login.addEventListener('submit', (e) => {
    e.preventDefault();
    submit(login, async () => {
      const password = login.elements.password.value;
      if (!password) return 'Enter the password.';
      try {
        await request('POST', '/api/auth/login', { password, device: deviceName() });
      } catch (x) {
        if (x.status === 429 && x.retryAfter) return `${x.message}: try again in ${x.retryAfter} s.`;
        return x.message;
      }
      return null;
    });
  });
  setup.addEventListener('submit', (e) => {
    e.preventDefault();
    submit(setup, async () => {
      const { password, again } = setup.elements;
      if (password.value.length < 10) return 'The password must be at least 10 characters.';
      if (password.value !== again.value) return 'The two passwords differ.';
      try {
        await request('POST', '/api/auth/setup', { secret: setupSecret ?? '', password: password.value });
      } catch (x) {
        if (x.status === 409) {
          setupSecret = null;
          state.setUp = true;
          show('login', 'Remote access is set up already: sign in with its password.');
          return undefined;
        }
        return x.message;
      }
      setupSecret = null;
      state.setUp = true;
      return null;
    });
  });
  dlg.replaceChildren();
  document.body.append(dlg);
  return dlg;
}

// Runs `attempt` (resolving with an error text, null on success, undefined when it showed
// something else) with the form's button held.
async function submit(form, attempt) {
  const button = form.querySelector('[type="submit"]');
  const error = form.querySelector('.dlg-error');
  if (button.disabled) return;
  button.disabled = true;
  error.textContent = '';
  const message = await attempt();
  button.disabled = false;
  if (message === undefined) return;
  if (message) {
    error.textContent = message;
    form.querySelector('input[type="password"]').focus();
    return;
  }
  for (const input of form.querySelectorAll('input[type="password"]')) input.value = '';
  signedIn();
}

function signedIn() {
  signedOut = false;
  dismissed = false;
  wasSignedIn = true;
  Object.assign(state, { setUp: true, signedIn: true, via: state.remote ? 'session' : state.via });
  screen.close();
  renderButton();
  announce('Signed in.');
  onSignedIn();
  onChange();
}

function show(which, why = '') {
  screen ??= makeScreen();
  screen.dataset.screen = which;
  const part = parts[which];
  if (part.parentNode !== screen) screen.replaceChildren(part);
  parts.login.querySelector('.auth-why').textContent =
    why || (wasSignedIn ? 'You are signed out. Anything not yet saved is kept in this browser and saved once you sign in.' : '');
  parts.login.querySelector('[data-later]').hidden = !wasSignedIn;
  const title = part.querySelector('h2');
  screen.setAttribute('aria-labelledby', (title.id ||= `auth-title-${which}`));
  if (!screen.open) screen.showModal();
  part.querySelector('input[type="password"]')?.focus();
}
