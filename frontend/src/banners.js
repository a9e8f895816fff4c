// The banners above the document: what the user should know about the open document and
// the choices it offers (a kept draft, a read-only copy, a failed save, a merge to settle),
// and what holds for every document (no drafts in this browser, no history on the server).
import * as journal from './journal.js';
import { discardDraft } from './commands.js';
import { session } from './workspace.js';
import { $, el } from './ui.js';
import { isSignedOut, showLogin } from './auth.js';

const UNEDITABLE = {
  bytes: 'This document holds bytes that are not valid UTF-8; editing here would change them, so it is open read-only.',
  'line-endings': 'This document mixes line endings; editing here would change them, so it is open read-only.',
};

let shownKey = '';
let historyOff = null; // why the server keeps no history, as it said; null while it does

/** The server keeps no history, for `reason` (null: it does again). */
export function setHistoryOff(reason) {
  if (reason === historyOff) return;
  historyOff = reason;
  renderBanners(session());
}

/** `s`: the open document's session, or null. */
export function renderBanners(s) {
  const banners = []; // [kind, text, [[label, action]]]
  const add = (kind, text, ...actions) => banners.push([kind, text, actions]);
  if (s?.recovery) {
    const when = new Date(s.recovery.time).toLocaleString();
    add(
      'warn',
      `Unsaved changes to “${s.name}” from ${when} were kept in this browser but never reached the server.`,
      ['Restore them', () => s.restoreDraft()],
      ['Discard', () => discardDraft(s)],
    );
  }
  if (s?.uneditable && s.phase === 'ready') add('warn', UNEDITABLE[s.uneditable]);
  if (s?.role === 'follower' && (s.phase === 'ready' || s.phase === 'missing')) {
    add('info', 'This document is open for editing in another tab. This tab follows its changes and is read-only.', [
      'Edit here',
      () => s.requestTakeover(),
    ]);
  }
  const failed = s?.role === 'writer' && s.saveState === 'failed';
  if (isSignedOut()) {
    add(
      failed ? 'error' : 'warn',
      failed
        ? `You are signed out. Your changes to “${s.name}” are kept in this browser and saved once you sign in again.`
        : 'You are signed out: nothing is read from or saved to the server until you sign in again.',
      ['Sign in', showLogin],
    );
  } else if (failed) {
    add('error', `Save failed: ${s.error}. Your text is kept in this browser and saving is retried automatically.`, ['Retry now', () => s.save(true)]);
  }
  if (s?.merging) {
    add(
      'warn',
      'Both versions are merged into the editor. Settle the marked sections (from <<<<<<< to >>>>>>>), then save. Autosave waits until the markers are gone.',
      ['Save as it is', () => s.save(true)],
    );
  }
  if (s?.journalError) add('error', s.journalError);
  if (!journal.durable) add('warn', 'This browser cannot keep drafts: text not yet saved is lost if the tab closes.');
  if (historyOff) {
    add('warn', `History is off: the server keeps no earlier versions, so a save cannot be undone from History. Saves still work. (${historyOff})`);
  }
  // Drawn again only when something shown changed, so a focused button keeps the focus.
  const key = JSON.stringify(banners.map(([kind, text, actions]) => [kind, text, actions.map((a) => a[0])]));
  if (key === shownKey) return;
  shownKey = key;
  $('#banners').replaceChildren(
    ...banners.map(([kind, text, actions]) => {
      const div = el('div', { className: `banner ${kind}` }, el('p', { textContent: text }));
      div.setAttribute('role', kind === 'error' ? 'alert' : 'status');
      for (const [label, fn] of actions) {
        const btn = el('button', { type: 'button', textContent: label });
        btn.addEventListener('click', fn);
        div.append(btn);
      }
      return div;
    }),
  );
}
