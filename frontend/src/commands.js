// What the user does to documents as a whole: create, import, rename, delete (and undo
// it), create a missing one, settle a conflict, drop a kept draft; and the buttons for them.
import * as api from './api.js';
import * as journal from './journal.js';
import { broadcast } from './sync.js';
import { $, toast, promptDialog, confirmDialog } from './ui.js';
import { normalizeName } from './names.js';
import { importMarkdownFile } from './attachments.js';
import * as places from './places.js';
import * as workspace from './workspace.js';
import { refreshList } from './sidebar.js';
import { refreshDrafts } from './drafts.js';

let editor;
const open = (name, options = { focus: true }) => workspace.openDocument(name, options);

/** Binds the buttons; `view` is the open document's editor. */
export function initCommands(view) {
  editor = view;
  $('#btn-new').addEventListener('click', () => create());
  $('#empty [data-action="new"]').addEventListener('click', () => create());
  $('#missing [data-action="create-missing"]').addEventListener('click', createMissing);
  $('#load-error [data-action="reload-doc"]').addEventListener('click', () => {
    const name = workspace.session()?.name;
    if (!name) return;
    workspace.closeDocument();
    open(name, { push: false });
  });
  $('#btn-rename').addEventListener('click', rename);
  $('#btn-delete').addEventListener('click', remove);
  $('#btn-save').addEventListener('click', workspace.saveNow);
  $('#st-retry').addEventListener('click', () => workspace.session()?.save(true));
  document.querySelectorAll('[data-resolve]').forEach((b) => b.addEventListener('click', () => resolveConflict(b.dataset.resolve)));
}

// Asks for a document's name; `accept(name)` answers the error to show, or null when done.
function askName(title, label, value, okLabel, accept) {
  return promptDialog({
    title,
    label,
    value,
    okLabel,
    hint: '“.md” is added when missing.',
    async submit(typed) {
      const n = normalizeName(typed);
      return n.error || accept(n.name);
    },
  });
}

// Creates `name` holding `text` unless it exists; false when it did.
async function createIfAbsent(name, text) {
  if ((await api.readFile(name)) !== null) return false;
  await api.createFile(name, text, { ifNoneMatch: '*' });
  return true;
}

async function create(initial = '') {
  let created = null;
  await askName('New document', 'Name', initial, 'Create', async (name) => {
    try {
      if (!(await createIfAbsent(name, ''))) return `A document named “${name}” already exists.`;
    } catch (e) {
      return e.message;
    }
    created = name;
    return null;
  });
  if (!created) return;
  broadcast({ type: 'list-changed' });
  const nav = workspace.navigation();
  await refreshList();
  if (nav !== workspace.navigation()) return;
  await open(created);
}

async function createMissing() {
  const s = workspace.session();
  if (!s || s.phase !== 'missing') return;
  const nav = workspace.navigation();
  try {
    await createIfAbsent(s.name, '');
  } catch (e) {
    // Made meanwhile by someone else: open that one.
    if (!(e instanceof api.ApiError && e.stale)) {
      toast(`Could not create “${s.name}”: ${e.message}`, { kind: 'error', timeout: 0 });
      return;
    }
  }
  broadcast({ type: 'list-changed' });
  const listed = refreshList();
  // The user may have opened another document meanwhile: that one stays.
  if (nav !== workspace.navigation()) return;
  workspace.closeDocument();
  await listed;
  if (nav !== workspace.navigation()) return;
  await open(s.name, { push: false, focus: true });
}

async function rename() {
  const s = workspace.session();
  if (!workspace.canWrite(s)) return;
  const from = s.name;
  let to = null;
  await askName(`Rename “${from}”`, 'New name', from, 'Rename', async (name) => {
    if (name === from) return null;
    editor.setReadOnly(true);
    try {
      await s.renameTo(name);
      to = name;
      return null;
    } catch (e) {
      return e.message;
    } finally {
      if (!to && s.phase === 'ready' && s.role === 'writer') editor.setReadOnly(false);
    }
  });
  if (!to) return;
  const position = places.loadPosition(from);
  workspace.savePosition();
  places.movePosition(from, to, position);
  broadcast({ type: 'renamed', from, to });
  broadcast({ type: 'list-changed' });
  workspace.closeDocument();
  await refreshList();
  await open(to, { replace: true });
  toast(`Renamed to “${to}”.`);
}

async function remove() {
  const s = workspace.session();
  if (!s || s.role !== 'writer' || s.uneditable) return;
  const name = s.name;
  const ok = await confirmDialog({
    title: `Delete “${name}”?`,
    message: 'The document is removed from the server. You can undo this right afterwards.',
    okLabel: 'Delete',
    danger: true,
  });
  if (!ok || s !== workspace.session()) return;
  const text = s.phase === 'conflict' ? s.conflict.mine : s.text;
  try {
    await s.deleteOnServer();
  } catch (e) {
    toast(`“${name}” was not deleted: ${e.message}.`, { kind: 'error', timeout: 0 });
    return;
  }
  broadcast({ type: 'deleted', name });
  broadcast({ type: 'list-changed' });
  gone(name, text, `Deleted “${name}”.`);
}

// Off the server: home, with the last text kept for an undo.
function gone(name, text, message) {
  workspace.showHome({ push: true });
  refreshList();
  toast(message, { action: 'Undo', timeout: 30000, onAction: () => undoDelete(name, text) });
}

async function undoDelete(name, text) {
  try {
    if (!(await createIfAbsent(name, text))) {
      toast(`A new “${name}” exists already; it was left as it is.`, { kind: 'error', timeout: 0 });
      return;
    }
  } catch (e) {
    // Keep the text where the user can still get it back: as a draft of that name.
    await journal.put(name, text, null).catch(() => {});
    refreshDrafts();
    toast(`Could not restore “${name}” (${e.message}). Its text is kept as an unsaved draft.`, { kind: 'error', timeout: 0 });
    return;
  }
  broadcast({ type: 'list-changed' });
  await refreshList();
  await open(name);
  toast(`Restored “${name}”.`);
}

async function resolveConflict(how) {
  const s = workspace.session();
  if (!s || s.phase !== 'conflict') return;
  const mine = s.conflict.mine;
  const result = await s.resolve(how);
  if (result === 'deleted') gone(s.name, mine, `“${s.name}” stays deleted.`);
  else editor.focus();
}

/** A markdown file dropped on the editor becomes a document of its own. */
export async function importDropped(file) {
  const name = await importMarkdownFile(file);
  if (!name) return;
  broadcast({ type: 'list-changed' });
  await refreshList();
  await open(name);
}

/** Drops the draft `s` kept, once the user agrees. */
export async function discardDraft(s) {
  const ok = await confirmDialog({
    title: 'Discard the unsaved changes?',
    message: `The changes to “${s.name}” that never reached the server will be gone for good.`,
    okLabel: 'Discard',
    danger: true,
  });
  if (ok && s === workspace.session()) s.discardDraft();
}
