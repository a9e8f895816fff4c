// Earlier versions kept by the server: the History panel of the open document (versions, a
// diff against the current text, restore) and "Recently deleted" in the sidebar. Restoring
// is an ordinary save, so it is itself undoable from History.
import './history.css';
import * as api from './api.js';
import { diffView } from './diff_view.js';

const ROOT = '/api/history';
const REFRESH_MS = 12000;
const timeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'medium' });

const historyUrl = (name, id) => `${ROOT}/${encodeURIComponent(name)}${id ? `/${encodeURIComponent(id)}` : ''}`;

/** Whether the server answered that it keeps no history (the reason is the error's message). */
const isHistoryOff = (e) => e instanceof api.ApiError && e.status === 503;
/** Whether a version was refused because its stored bytes failed their checks. */
const isDamaged = (e) => e instanceof api.ApiError && e.status === 500 && e.message.startsWith('version damaged:');

/** Every document with history: [{ name, versions, deleted }], sorted by name. */
export async function listHistory() {
  const list = await (await api.call(ROOT)).json();
  return Array.isArray(list) ? list : [];
}

/**
 * The versions of one document, newest first: [{ id, time, size, checksum, damaged }] (checksum
 * false: kept before versions carried one, so its bytes cannot be checked); [] when it has none.
 */
export async function listVersions(name) {
  try {
    const list = await (await api.call(historyUrl(name))).json();
    return Array.isArray(list) ? list : [];
  } catch (e) {
    if (e instanceof api.ApiError && e.status === 404) return [];
    throw e;
  }
}

/** The text of one version (invalid UTF-8 shown as U+FFFD). */
export async function readVersion(name, id) {
  return (await api.call(historyUrl(name, id))).text();
}

function el(tag, props = {}, ...children) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}

// Said in the list as well as when chosen, so that a damaged version is not picked by mistake.
function markDamaged(button) {
  if (button.classList.contains('damaged')) return;
  button.classList.add('damaged');
  button.append(el('span', { className: 'history-damaged', textContent: 'Damaged' }));
}

function sizeText(n) {
  if (n < 1024) return `${n} byte${n === 1 ? '' : 's'}`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

/**
 * Adds the History button, its dialog and the "Recently deleted" section.
 * `app`: getSession(), restoreText(session, text) (puts a version into the editor and saves
 * it), openDocument(name), refreshList(), toast(text, options), broadcast(message), channel,
 * historyOff(reason) (the server keeps no history; null once it does again).
 */
export function initHistory(app) {
  const button = el('button', { type: 'button', id: 'btn-history', title: 'Earlier versions of this document', textContent: 'History' });
  document.querySelector('#btn-save')?.before(button);

  const title = el('h2', { id: 'dlg-history-title' });
  const note = el('p', { className: 'muted history-note' });
  const list = el('ul', { className: 'history-versions', role: 'list' });
  const summary = el('p', { className: 'muted history-summary', id: 'history-summary' });
  const diff = el('div', { className: 'diff history-diff', role: 'region', tabIndex: 0 });
  diff.setAttribute('aria-label', 'Differences from this version');
  const restore = el('button', { type: 'button', className: 'primary', textContent: 'Restore this version' });
  const close = el('button', { type: 'button', textContent: 'Close' });
  const dialog = el(
    'dialog',
    { id: 'dlg-history', className: 'history-dialog' },
    title,
    note,
    el('div', { className: 'history-body' }, list, el('div', { className: 'history-detail' }, summary, diff)),
    el('div', { className: 'dlg-buttons' }, close, restore),
  );
  dialog.setAttribute('aria-labelledby', 'dlg-history-title');
  document.body.append(dialog);
  close.addEventListener('click', () => dialog.close());

  const section = el(
    'section',
    { id: 'deleted', hidden: true },
    el('h2', { id: 'deleted-title', textContent: 'Recently deleted' }),
    el('p', { className: 'muted', textContent: 'Kept for 30 days. Open one to look at it and restore it.' }),
    el('ul'),
  );
  section.setAttribute('aria-labelledby', 'deleted-title');
  document.querySelector('#outline-section')?.before(section);

  // What the dialog shows: the document, whether it is deleted, the chosen version's text.
  let shown = null;

  // A damaged version is neither shown nor offered for restore: its bytes are not what was kept.
  function showDamaged(item, why) {
    if (shown) shown.text = null;
    restore.disabled = true;
    diff.replaceChildren();
    markDamaged(item);
    summary.textContent = `This version is damaged and cannot be shown or restored${why ? ` (${why})` : ''}.`;
  }

  async function select(name, version, item) {
    list.querySelectorAll('button').forEach((b) => b.setAttribute('aria-pressed', String(b === item)));
    restore.disabled = true;
    shown.text = null;
    diff.replaceChildren();
    if (version.damaged) {
      showDamaged(item, '');
      return;
    }
    summary.textContent = 'Loading…';
    // Another version (or document) may be chosen while this one loads.
    const stillChosen = () => shown?.name === name && item.getAttribute('aria-pressed') === 'true';
    let text;
    try {
      text = await readVersion(name, version.id);
    } catch (e) {
      if (!stillChosen()) return;
      const prefix = `version damaged: ${name}/${version.id}: `;
      if (isDamaged(e)) showDamaged(item, e.message.startsWith(prefix) ? e.message.slice(prefix.length) : '');
      else summary.textContent = `This version could not be read: ${e.message}`;
      return;
    }
    if (!stillChosen()) return;
    const s = app.getSession();
    const current = shown.deleted ? '' : s && s.name === name ? (s.phase === 'conflict' ? s.conflict.mine : s.text) : '';
    shown.text = text;
    const { nodes, added, removed } = diffView(text, current, { add: 'only now', del: 'only in this version' });
    diff.replaceChildren(...nodes);
    summary.textContent = shown.deleted
      ? `${removed} line${removed === 1 ? '' : 's'} in this version.`
      : added + removed === 0
        ? 'Same as the current text.'
        : `${removed} line${removed === 1 ? '' : 's'} only in this version, ${added} only in the current text.`;
    if (version.checksum === false) summary.textContent += ' Kept before versions carried a checksum, so its bytes cannot be checked.';
    restore.disabled = !shown.deleted && !(s && s.name === name && app.canWrite(s));
  }

  async function open(name, deleted) {
    shown = { name, deleted, text: null };
    title.textContent = deleted ? `“${name}” (deleted)` : `History of “${name}”`;
    note.textContent = deleted
      ? 'The last version before it was deleted, and earlier ones. Restoring creates the document again.'
      : 'Versions the server kept before each change: every one of the last 10 minutes, then one a minute for the hour, one an hour for the last day, one a day for 30 days.';
    restore.textContent = deleted ? 'Restore the document' : 'Restore this version';
    list.replaceChildren();
    summary.textContent = 'Loading…';
    diff.replaceChildren();
    restore.disabled = true;
    if (!dialog.open) dialog.showModal();
    let versions;
    try {
      versions = await listVersions(name);
    } catch (e) {
      if (shown?.name !== name) return;
      if (isHistoryOff(e)) {
        app.historyOff?.(e.message);
        note.textContent = 'History is off: the server keeps no earlier versions right now. Saves still work.';
      }
      summary.textContent = `The history could not be read: ${e.message}`;
      return;
    }
    if (shown?.name !== name) return;
    if (versions.length === 0) {
      summary.textContent = 'No earlier versions yet. The server keeps one when the document is next changed.';
      return;
    }
    const items = versions.map((v) => {
      const b = el('button', { type: 'button', className: 'history-version' });
      b.append(el('span', { textContent: timeFormat.format(new Date(v.time)) }), el('span', { className: 'muted', textContent: sizeText(v.size) }));
      if (v.damaged) markDamaged(b);
      b.addEventListener('click', () => select(name, v, b));
      return el('li', {}, b);
    });
    list.replaceChildren(...items);
    const first = items[0].firstChild;
    first.focus();
    await select(name, versions[0], first);
  }

  restore.addEventListener('click', async () => {
    if (!shown || shown.text === null) return;
    const { name, deleted, text } = shown;
    restore.disabled = true;
    try {
      if (deleted) {
        await api.createFile(name, text, { ifNoneMatch: '*' });
        app.broadcast({ type: 'list-changed' });
        await app.refreshList();
        dialog.close();
        await app.openDocument(name);
        refreshDeleted();
        app.toast(`Restored “${name}”.`);
      } else {
        const s = app.getSession();
        if (!s || s.name !== name || !app.canWrite(s)) throw new Error('the document cannot be written right now');
        dialog.close();
        await app.restoreText(s, text);
        app.toast(`Restored the version of “${name}”. The text it replaced is in History.`);
      }
    } catch (e) {
      restore.disabled = false;
      app.toast(`Could not restore “${name}”: ${e.message}`, { kind: 'error', timeout: 0 });
    }
  });

  button.addEventListener('click', () => {
    const s = app.getSession();
    if (s) open(s.name, false);
  });

  async function refreshDeleted() {
    let all;
    try {
      all = await listHistory();
    } catch (e) {
      if (isHistoryOff(e)) app.historyOff?.(e.message);
      return;
    }
    app.historyOff?.(null);
    const deleted = all.filter((d) => d.deleted);
    section.hidden = deleted.length === 0;
    section.querySelector('ul').replaceChildren(
      ...deleted.map((d) => {
        const b = el('button', { type: 'button', className: 'link', textContent: d.name });
        b.addEventListener('click', () => open(d.name, true));
        return el('li', {}, b);
      }),
    );
  }

  // Another tab of the same page deleted or restored a document (this tab's own channel
  // does not hear its own messages, so a second one listens).
  const listener = typeof BroadcastChannel !== 'undefined' ? new BroadcastChannel('inkpot') : null;
  listener?.addEventListener('message', (e) => {
    if (e.data?.type === 'list-changed' || e.data?.type === 'deleted') refreshDeleted();
  });
  setInterval(() => {
    if (document.visibilityState === 'visible') refreshDeleted();
  }, REFRESH_MS);
  refreshDeleted();

  return {
    /** Enables the History button for what is open now. */
    render(session) {
      button.disabled = !session || !(session.phase === 'ready' || session.phase === 'conflict');
    },
    refreshDeleted,
  };
}
