// The editor application: wires the document list, the editor, the preview and the open
// document's session together, and owns the URL, the keyboard shortcuts and polling.
import './styles.css';
import * as api from './api.js';
import * as journal from './journal.js';
import { createEditor } from './editor.js';
import { Preview } from './preview.js';
import { DocList } from './doclist.js';
import { Switcher } from './switcher.js';
import { DocSession, channel, broadcast, heldDocuments } from './sync.js';
import { renderConflict } from './conflict.js';
import { initHistory } from './history.js';
import { toast, announce, promptDialog, confirmDialog } from './ui.js';
import { docPath, nameFromPath, normalizeName } from './names.js';
import { countWords } from './words.js';
import { attachmentHandling, importMarkdownFile, keepFileDropsOnPage } from './attachments.js';
import { SearchPanel } from './search.js';
import { LinkedFrom, wikiTargets } from './links.js';
import { ChangeFeed } from './events.js';
import { registerServiceWorker } from './offline.js';
import { formattingKeys } from './formatting.js';
import { initShell, exportHtml } from './shell.js';

const POLL_MS = 3000;
const LIST_EVERY = 4; // poll ticks between list refreshes
const OUTLINE_MAX = 1000;
const $ = (sel) => document.querySelector(sel);
const app = $('#app');

let names = [];
let listOffline = false;
let listLoaded = false;
let session = null;
const closing = new Set(); // sessions still making their last save
let marked = new Set(); // names with a draft in the journal
let lastBannerKey = '';
let lastConflict = null;
let historyPanel = null; // the History panel and "Recently deleted" (history.js)
let historyOff = null; // why the server keeps no history, as it said; null while it does
let announcedFailure = false;
let lastOutlineKey = '';
let outline = [];

const narrow = matchMedia('(max-width: 600px)');
const settings = {
  // One pane at a time on a phone, unless the user chose otherwise.
  mode: localStorage.getItem('inkpot.mode') || (narrow.matches ? 'editor' : 'split'),
  sync: localStorage.getItem('inkpot.sync') !== 'off',
};

// --- editor and preview ----------------------------------------------------------------

const editor = createEditor($('#editor-pane'), {
  extraKeys: formattingKeys,
  onChange(text, typed) {
    leader = 'editor';
    session?.edit(text, typed);
    preview.update(text);
    renderStatus();
    savePositionSoon();
  },
  onCursor(line) {
    markOutline(line);
    savePositionSoon();
  },
  onScroll() {
    syncFromEditor();
    savePositionSoon();
  },
  extraExtensions: [attachmentHandling({ canWrite: () => canWrite(), onImportMarkdown: importDroppedDocument })],
});

keepFileDropsOnPage();

async function importDroppedDocument(file) {
  const name = await importMarkdownFile(file);
  if (!name) return;
  broadcast({ type: 'list-changed' });
  await refreshList();
  await openDocument(name, { focus: true });
}

// What a session may do to the editor. Loading also renders the preview at once, so a
// freshly opened document never shows the previous one's preview.
const editorPort = {
  load(text, position = {}) {
    leader = 'editor';
    alignedLine = null;
    editor.load(text, position);
    preview.update(text);
    const rendered = preview.renderNow();
    // With the editor hidden, the place is the preview's.
    if (settings.mode === 'preview') rendered.then(() => preview.scrollToLine(position.topLine ?? 0, 0));
  },
  replace: (text, options) => editor.replace(text, options),
  setReadOnly: (on) => editor.setReadOnly(on),
  getText: () => editor.getText(),
};

const previewEl = $('#preview');
const preview = new Preview(previewEl, {
  onOpenDocument(name) {
    let n = name;
    try {
      n = decodeURIComponent(name);
    } catch {
      // keep as written
    }
    openDocument(n, { focus: true });
  },
  onToggleTask(line) {
    if (canWrite()) editor.toggleTask(line);
  },
  onRendered({ outline: items, text, words }) {
    renderOutline(items);
    $('#st-words').textContent = session ? (words ?? countWords(text)) : '';
    // A render that ends after the user scrolled the preview must not pull it back.
    if (syncing() && leader !== 'preview') alignPreview();
  },
  onReflow: () => realignPreview(),
});
function alignPreview() {
  const { line, frac } = editor.topLine();
  alignedLine = line + frac;
  follow('preview', () => preview.scrollToLine(line, frac));
}
// A drawing or an image that lands after the render moves what follows it: the preview is
// put back beside the editor, unless a scroll of the preview waits to be judged.
function realignPreview() {
  if (syncing() && leader === 'editor' && !settleTimer) alignPreview();
}
previewEl.addEventListener('load', () => realignPreview(), true);

// --- search, links between documents, live changes --------------------------------------------

const searchPanel = new SearchPanel({ onOpen: openAtLine });
async function openAtLine(name, line) {
  await openDocument(name, { focus: true });
  if (session?.name !== name || session.phase !== 'ready') return;
  editor.gotoLine(line - 1);
  follow('preview', () => preview.scrollToLine(line - 1, 0));
}
function openSearch() {
  const sw = $('#dlg-switcher');
  const typed = sw.open ? sw.querySelector('input').value : '';
  if (sw.open) sw.close();
  searchPanel.open(typed);
}
window.addEventListener(
  'keydown',
  (e) => {
    if ((e.ctrlKey || e.metaKey) && e.shiftKey && !e.altKey && e.key.toLowerCase() === 'f') {
      e.preventDefault();
      openSearch();
    }
  },
  true,
);
// From the quick switcher: Shift+Enter searches the contents for what was typed.
$('#dlg-switcher input').title = 'Enter opens a document by name; Shift+Enter searches inside every document';
$('#dlg-switcher input').addEventListener(
  'keydown',
  (e) => {
    if (e.key === 'Enter' && e.shiftKey) {
      e.preventDefault();
      e.stopPropagation();
      openSearch();
    }
  },
  true,
);

const linkedSection = document.createElement('section');
linkedSection.id = 'linked-section';
linkedSection.hidden = true;
linkedSection.setAttribute('aria-labelledby', 'linked-title');
linkedSection.innerHTML = '<h2 id="linked-title">Linked from</h2><ul id="linked-from"></ul>';
$('#outline-section').after(linkedSection);
const linkedFrom = new LinkedFrom(linkedSection, { onOpen: (name) => openDocument(name, { focus: true }) });

let knownNames = new Set();
function namesChanged(list) {
  const before = knownNames;
  knownNames = new Set(list);
  preview.setKnownNames(list);
  // Only a wiki link whose target appeared or went needs the preview rendered again; any
  // other render would move a preview that the user may be scrolling.
  if (session?.phase !== 'ready') return;
  const flipped = wikiTargets(editor.getText()).some((n) => before.has(n) !== knownNames.has(n));
  if (flipped) preview.update(editor.getText());
}

const feed = new ChangeFeed({
  onChange({ name }) {
    refreshList();
    if (session?.name === name) session.poll();
    linkedFrom.refresh();
  },
  onState(up) {
    // Back after a gap: whatever changed meanwhile is read once.
    if (!up) return;
    refreshList();
    session?.poll();
    linkedFrom.refresh();
  },
});
feed.start();

// --- scroll sync ---------------------------------------------------------------------------

// Each side remembers the position it was last scrolled to by the other, so that the
// scroll event this causes is not taken for the user's and bounced back. Every other
// scroll event leads, however soon it follows.
const echo = { editor: null, preview: null };
const scrollerOf = { editor: () => editor.view.scrollDOM, preview: () => previewEl };
function isEcho(side) {
  const expected = echo[side];
  echo[side] = null;
  return expected !== null && Math.abs(scrollerOf[side]().scrollTop - expected) < 2;
}
function follow(side, move) {
  const el = scrollerOf[side]();
  const before = el.scrollTop;
  move();
  if (el.scrollTop !== before) echo[side] = el.scrollTop;
}
function syncing() {
  return settings.sync && settings.mode === 'split';
}
// The side the user moved last; a finished render re-aligns the preview only to the editor.
let leader = 'editor';
// The editor's top line (with fraction) when the two panes were last lined up.
let alignedLine = null;
function syncFromEditor() {
  if (isEcho('editor') || !syncing()) return;
  const { line, frac } = editor.topLine();
  // The editor measuring lines it had only estimated moves its scroll position but keeps
  // its top line: that is no move of the user's, and following it would undo a scroll of
  // the preview that lands in the same frame or waits to be judged.
  if (alignedLine !== null && Math.abs(line + frac - alignedLine) < 0.5) return;
  leader = 'editor';
  alignedLine = line + frac;
  follow('preview', () => preview.scrollToLine(line, frac));
}
function previewLeads() {
  leader = 'preview';
  const { line, frac } = preview.topLine();
  follow('editor', () => editor.scrollToLine(line, frac));
  alignedLine = line + frac;
}
// A scroll just after blocks were laid out may be the layout's own move or the user's; once
// the layout has settled, the preview leads only if it now shows another place than the editor.
let settleTimer = 0;
function previewLeadsIfMoved() {
  settleTimer = 0;
  if (!syncing()) return;
  if (preview.justChanged()) {
    settleTimer = setTimeout(previewLeadsIfMoved, 100);
    return;
  }
  if (Math.abs(preview.topLine().line - editor.topLine().line) > 1) previewLeads();
}
previewEl.addEventListener(
  'scroll',
  () => {
    if (settings.mode === 'preview') savePositionSoon();
    if (isEcho('preview') || !syncing()) return;
    if (preview.justChanged()) {
      clearTimeout(settleTimer);
      settleTimer = setTimeout(previewLeadsIfMoved, 100);
      return;
    }
    clearTimeout(settleTimer);
    settleTimer = 0;
    previewLeads();
  },
  { passive: true },
);

// --- document list, outline, switcher -------------------------------------------------------

const docList = new DocList($('#doclist'), {
  onOpen(name, { viaKeyboard }) {
    openDocument(name, { focus: viaKeyboard });
    if (matchMedia('(max-width: 800px)').matches) setSidebar(false);
  },
});

const filter = $('#filter');
filter.addEventListener('input', () => {
  docList.setFilter(filter.value);
  renderCount();
});
filter.addEventListener('keydown', (e) => {
  if (e.key === 'ArrowDown') {
    e.preventDefault();
    docList.el.focus();
    docList.setActive(0);
  } else if (e.key === 'Enter') {
    const first = docList.first();
    if (first) openDocument(first, { focus: true });
  } else if (e.key === 'Escape' && filter.value) {
    filter.value = '';
    docList.setFilter('');
    renderCount();
  }
});

function renderCount() {
  const shown = docList.shown.length;
  const all = names.length;
  $('#doc-count').textContent =
    shown === all ? `${all} document${all === 1 ? '' : 's'}` : `${shown} of ${all} documents`;
}

function renderOutline(items) {
  outline = items;
  const key = JSON.stringify(items.map((h) => [h.level, h.text, h.line]));
  if (key === lastOutlineKey) return;
  lastOutlineKey = key;
  const list = $('#outline');
  // Tens of thousands of entries help nobody and would cost every layout of the sidebar.
  const more = items.length - OUTLINE_MAX;
  list.replaceChildren(
    ...items.slice(0, OUTLINE_MAX).map((h) => {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      b.className = `outline-item level-${h.level}`;
      b.textContent = h.text;
      b.dataset.line = String(h.line);
      li.append(b);
      return li;
    }),
  );
  if (more > 0) {
    const li = document.createElement('li');
    li.className = 'muted outline-more';
    li.textContent = `and ${more.toLocaleString()} more headings`;
    list.append(li);
  }
  $('#outline-section').classList.toggle('empty', items.length === 0);
}
$('#outline').addEventListener('click', (e) => {
  const b = e.target.closest('button[data-line]');
  if (!b) return;
  const line = Number(b.dataset.line);
  editor.gotoLine(line);
  follow('preview', () => preview.scrollToLine(line, 0));
});
function markOutline(line) {
  let current = -1;
  outline.forEach((h, i) => {
    if (h.line <= line) current = i;
  });
  $('#outline')
    .querySelectorAll('button')
    .forEach((b, i) => (i === current ? b.setAttribute('aria-current', 'location') : b.removeAttribute('aria-current')));
}

function recent() {
  try {
    return JSON.parse(localStorage.getItem('inkpot.recent') || '[]');
  } catch {
    return [];
  }
}
function rememberRecent(name) {
  const list = [name, ...recent().filter((n) => n !== name)].slice(0, 20);
  localStorage.setItem('inkpot.recent', JSON.stringify(list));
}

const switcher = new Switcher($('#dlg-switcher'), {
  getNames: () => names,
  getRecent: recent,
  onOpen: (name) => openDocument(name, { focus: true }),
});

// --- positions ------------------------------------------------------------------------

function savePosition() {
  if (!session || session.phase !== 'ready') return;
  const { line } = settings.mode === 'preview' ? preview.topLine() : editor.topLine();
  try {
    localStorage.setItem(`inkpot.pos:${session.name}`, JSON.stringify({ anchor: editor.cursor(), topLine: line }));
  } catch {
    // Storage full: positions are a convenience only.
  }
}
let positionTimer = 0;
function savePositionSoon() {
  if (!positionTimer) positionTimer = setTimeout(() => ((positionTimer = 0), savePosition()), 400);
}
function loadPosition(name) {
  try {
    return JSON.parse(localStorage.getItem(`inkpot.pos:${name}`)) || {};
  } catch {
    return {};
  }
}

// --- opening and closing documents --------------------------------------------------------

function closeSession() {
  const s = session;
  if (!s) return;
  savePosition();
  session = null;
  closing.add(s);
  s.close().finally(() => {
    closing.delete(s);
    refreshDrafts();
  });
  preview.clear();
  lastConflict = null;
  announcedFailure = false;
}

// Counts the user's moves between documents, so a step that awaited something can tell it
// has been overtaken.
let navigations = 0;

async function openDocument(name, { push = true, replace = false, focus = false } = {}) {
  navigations++;
  if (session && session.name === name && session.phase !== 'error') {
    if (focus && session.phase === 'ready') editor.focus();
    return;
  }
  closeSession();
  const url = docPath(name);
  if (replace) history.replaceState({ name }, '', url);
  else if (push && location.pathname !== url) history.pushState({ name }, '', url);
  const s = new DocSession(name, editorPort);
  session = s;
  s.addEventListener('change', () => s === session && render());
  s.addEventListener('notice', (e) => s === session && toast(e.detail, { timeout: 4000 }));
  rememberRecent(name);
  docList.setCurrent(name);
  linkedFrom.show(name);
  render();
  await s.open(loadPosition(name));
  if (s !== session) return;
  render();
  refreshDrafts();
  if (focus && s.phase === 'ready') editor.focus();
}

function showHome({ push = false } = {}) {
  navigations++;
  closeSession();
  if (push && location.pathname !== '/') history.pushState({}, '', '/');
  docList.setCurrent(null);
  linkedFrom.show(null);
  render();
}

function route() {
  const name = nameFromPath(location.pathname);
  if (name) openDocument(name, { push: false });
  else showHome();
}
window.addEventListener('popstate', route);

// --- rendering the state ---------------------------------------------------------------

const SAVE_LABELS = { saved: 'Saved', unsaved: 'Unsaved', saving: 'Saving…', failed: 'Save failed' };
const timeFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });

function canWrite(s = session) {
  return Boolean(s && s.role === 'writer' && s.phase === 'ready' && !s.recovery && !s.uneditable);
}

function render() {
  const s = session;
  const phase = s ? s.phase : 'none';
  $('#empty').hidden = Boolean(s);
  $('#missing').hidden = phase !== 'missing';
  if (phase === 'missing') $('#missing-text').textContent = `There is no document named “${s.name}” on the server.`;
  $('#missing [data-action="create-missing"]').hidden = s?.role === 'follower';
  $('#load-error').hidden = phase !== 'error';
  if (phase === 'error') $('#load-error-text').textContent = s.error;
  $('#conflict').hidden = phase !== 'conflict';
  $('#panes').hidden = !(phase === 'ready' || phase === 'loading');
  $('#outline-section').hidden = phase !== 'ready';
  if (phase === 'conflict' && s.conflict !== lastConflict) {
    lastConflict = s.conflict;
    renderConflict($('#conflict'), { name: s.name, ...s.conflict });
    announce(`Conflict: “${s.name}” changed outside this editor. Choose which version to keep.`);
    focusSafeChoice();
  }
  if (phase !== 'conflict') lastConflict = null;

  const writable = canWrite(s);
  $('#btn-save').disabled = !writable;
  $('#btn-export').disabled = phase !== 'ready';
  $('#btn-rename').disabled = !writable;
  $('#btn-delete').disabled = !s || s.role !== 'writer' || !(phase === 'ready' || phase === 'conflict') || Boolean(s.uneditable);
  historyPanel?.render(s);
  renderTitle();
  renderStatus();
  renderBanners();
  docList.setMarked(new Set([...marked, ...(s && s.dirty && s.role === 'writer' ? [s.name] : [])]));
}

function renderTitle() {
  const s = session;
  const dirty = Boolean(s && s.role === 'writer' && (s.dirty || s.phase === 'conflict'));
  $('#doc-name').textContent = s ? s.name : 'No document open';
  $('#doc-dirty').hidden = !dirty;
  document.title = s ? `${dirty ? '● ' : ''}${s.name} — Inkpot` : 'Inkpot';
}

function renderStatus() {
  const s = session;
  const state = $('#st-save');
  if (!s || s.phase === 'missing' || s.phase === 'error' || s.phase === 'loading') {
    state.textContent = s?.phase === 'loading' ? 'Opening…' : '';
    state.dataset.state = '';
  } else if (s.phase === 'conflict') {
    state.textContent = 'Conflict';
    state.dataset.state = 'conflict';
  } else {
    state.textContent = SAVE_LABELS[s.saveState];
    state.dataset.state = s.saveState;
  }
  const failed = Boolean(s && s.saveState === 'failed' && s.role === 'writer');
  $('#st-retry').hidden = !failed;
  if (failed && !announcedFailure) announce(`Save failed: ${s.error}`);
  announcedFailure = failed;
  $('#st-saved-at').textContent = s?.lastSaved ? `Last saved ${timeFormat.format(s.lastSaved)}` : '';
  $('#st-role').textContent = s?.role === 'follower' ? 'Read-only: open for editing in another tab' : '';
  $('#st-conn').textContent = s?.offline || listOffline ? 'Server unreachable' : '';
  if (!s) $('#st-words').textContent = '';
  renderTitle();
}

const UNEDITABLE = {
  bytes: 'This document holds bytes that are not valid UTF-8; editing here would change them, so it is open read-only.',
  'line-endings': 'This document mixes line endings; editing here would change them, so it is open read-only.',
};

function renderBanners() {
  const s = session;
  const banners = [];
  if (s?.recovery) {
    const when = new Date(s.recovery.time).toLocaleString();
    banners.push({
      kind: 'warn',
      text: `Unsaved changes to “${s.name}” from ${when} were kept in this browser but never reached the server.`,
      actions: [
        ['Restore them', () => s.restoreDraft()],
        ['Discard', () => discardDraft(s)],
      ],
    });
  }
  if (s?.uneditable && s.phase === 'ready') banners.push({ kind: 'warn', text: UNEDITABLE[s.uneditable], actions: [] });
  if (s?.role === 'follower' && (s.phase === 'ready' || s.phase === 'missing')) {
    banners.push({
      kind: 'info',
      text: 'This document is open for editing in another tab. This tab follows its changes and is read-only.',
      actions: [['Edit here', () => s.requestTakeover()]],
    });
  }
  if (s?.role === 'writer' && s.saveState === 'failed') {
    banners.push({
      kind: 'error',
      text: `Save failed: ${s.error}. Your text is kept in this browser and saving is retried automatically.`,
      actions: [['Retry now', () => s.save(true)]],
    });
  }
  if (s?.merging) {
    banners.push({
      kind: 'warn',
      text: 'Both versions are merged into the editor. Settle the marked sections (from <<<<<<< to >>>>>>>), then save. Autosave waits until the markers are gone.',
      actions: [['Save as it is', () => s.save(true)]],
    });
  }
  if (s?.journalError) banners.push({ kind: 'error', text: s.journalError, actions: [] });
  if (!journal.durable) {
    banners.push({ kind: 'warn', text: 'This browser cannot keep drafts: text not yet saved is lost if the tab closes.', actions: [] });
  }
  if (historyOff) {
    banners.push({
      kind: 'warn',
      text: `History is off: the server keeps no earlier versions, so a save cannot be undone from History. Saves still work. (${historyOff})`,
      actions: [],
    });
  }
  const key = JSON.stringify(banners.map((b) => [b.kind, b.text, b.actions.map((a) => a[0])]));
  if (key === lastBannerKey) return;
  lastBannerKey = key;
  $('#banners').replaceChildren(
    ...banners.map((b) => {
      const div = document.createElement('div');
      div.className = `banner ${b.kind}`;
      div.setAttribute('role', b.kind === 'error' ? 'alert' : 'status');
      const p = document.createElement('p');
      p.textContent = b.text;
      div.append(p);
      for (const [label, fn] of b.actions) {
        const btn = document.createElement('button');
        btn.type = 'button';
        btn.textContent = label;
        btn.addEventListener('click', fn);
        div.append(btn);
      }
      return div;
    }),
  );
}

async function discardDraft(s) {
  const ok = await confirmDialog({
    title: 'Discard the unsaved changes?',
    message: `The changes to “${s.name}” that never reached the server will be gone for good.`,
    okLabel: 'Discard',
    danger: true,
  });
  if (ok && s === session) s.discardDraft();
}

// --- the list and the drafts ----------------------------------------------------------------

let listRequest = null;
let listAgain = null;
function refreshList() {
  // The answer on its way may predate what the caller just changed: ask once more after it.
  if (listRequest) {
    listAgain ||= listRequest.then(() => {
      listAgain = null;
      return refreshList();
    });
    return listAgain;
  }
  listRequest = api
    .listFiles()
    .then((list) => {
      listOffline = false;
      // The first answer always goes in: an empty list must say so.
      if (!listLoaded || list.join('\0') !== names.join('\0')) {
        listLoaded = true;
        names = list;
        docList.setNames(names);
        namesChanged(names);
        renderCount();
      }
    })
    .catch(() => {
      listOffline = true;
    })
    .finally(() => {
      listRequest = null;
      renderStatus();
    });
  return listRequest;
}

async function refreshDrafts() {
  let all;
  try {
    all = await journal.all();
  } catch {
    return;
  }
  const held = await heldDocuments().catch(() => new Set());
  marked = new Set(all.map((d) => d.name));
  const offered = all.filter((d) => d.name !== session?.name && !held.has(d.name));
  const section = $('#drafts');
  section.hidden = offered.length === 0;
  section.querySelector('ul').replaceChildren(
    ...offered.map((d) => {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'link';
      b.textContent = d.name;
      b.title = `Kept ${new Date(d.time).toLocaleString()}`;
      b.addEventListener('click', () => openDocument(d.name, { focus: true }));
      li.append(b);
      return li;
    }),
  );
  render();
}

// --- commands ----------------------------------------------------------------------------

// The conflict view opens on a choice that overwrites nothing: merging (both texts stay in
// the editor), else the differences themselves.
function focusSafeChoice() {
  const merge = $('#conflict [data-resolve="merge"]');
  if (!merge.hidden) merge.focus();
  else $('#conflict-diff').focus();
}

function startHistory() {
  historyPanel = initHistory({
    getSession: () => session,
    canWrite,
    restoreText: (s, text) => s.restoreVersion(text),
    openDocument: (name) => openDocument(name, { focus: true }),
    refreshList: () => refreshList(),
    toast,
    broadcast,
    historyOff: (reason) => {
      if (reason === historyOff) return;
      historyOff = reason;
      renderBanners();
    },
  });
}

function saveNow() {
  const s = session;
  if (!s) return;
  if (s.phase === 'conflict') {
    announce('Choose which version to keep first.');
    return;
  }
  if (canWrite(s)) s.save(true);
}

async function createDocument(initial = '') {
  let created = null;
  await promptDialog({
    title: 'New document',
    label: 'Name',
    value: initial,
    okLabel: 'Create',
    hint: '“.md” is added when missing.',
    async submit(value) {
      const n = normalizeName(value);
      if (n.error) return n.error;
      try {
        if ((await api.readFile(n.name)) !== null) return `A document named “${n.name}” already exists.`;
        await api.createFile(n.name, '', { ifNoneMatch: '*' });
      } catch (e) {
        return e.message;
      }
      created = n.name;
      return null;
    },
  });
  if (!created) return;
  broadcast({ type: 'list-changed' });
  const nav = navigations;
  await refreshList();
  if (nav !== navigations) return;
  await openDocument(created, { focus: true });
}

async function createMissing() {
  const s = session;
  if (!s || s.phase !== 'missing') return;
  const nav = navigations;
  try {
    if ((await api.readFile(s.name)) === null) await api.createFile(s.name, '', { ifNoneMatch: '*' });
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
  if (nav !== navigations) return;
  closeSession();
  await listed;
  if (nav !== navigations) return;
  await openDocument(s.name, { push: false, focus: true });
}

async function renameDocument() {
  const s = session;
  if (!canWrite(s)) return;
  const from = s.name;
  let to = null;
  await promptDialog({
    title: `Rename “${from}”`,
    label: 'New name',
    value: from,
    okLabel: 'Rename',
    hint: '“.md” is added when missing.',
    async submit(value) {
      const n = normalizeName(value);
      if (n.error) return n.error;
      if (n.name === from) return null;
      editor.setReadOnly(true);
      try {
        await s.renameTo(n.name);
        to = n.name;
        return null;
      } catch (e) {
        return e.message;
      } finally {
        if (!to && s.phase === 'ready' && s.role === 'writer') editor.setReadOnly(false);
      }
    },
  });
  if (!to) return;
  const position = loadPosition(from);
  savePosition();
  try {
    localStorage.setItem(`inkpot.pos:${to}`, localStorage.getItem(`inkpot.pos:${from}`) || JSON.stringify(position));
    localStorage.removeItem(`inkpot.pos:${from}`);
  } catch {
    // positions are a convenience only
  }
  broadcast({ type: 'renamed', from, to });
  broadcast({ type: 'list-changed' });
  closeSession();
  await refreshList();
  await openDocument(to, { replace: true });
  toast(`Renamed to “${to}”.`);
}

async function deleteDocument() {
  const s = session;
  if (!s || s.role !== 'writer' || s.uneditable) return;
  const name = s.name;
  const ok = await confirmDialog({
    title: `Delete “${name}”?`,
    message: 'The document is removed from the server. You can undo this right afterwards.',
    okLabel: 'Delete',
    danger: true,
  });
  if (!ok || s !== session) return;
  const text = s.phase === 'conflict' ? s.conflict.mine : s.text;
  try {
    await s.deleteOnServer();
  } catch (e) {
    toast(`“${name}” was not deleted: ${e.message}.`, { kind: 'error', timeout: 0 });
    return;
  }
  broadcast({ type: 'deleted', name });
  broadcast({ type: 'list-changed' });
  showHome({ push: true });
  refreshList();
  toast(`Deleted “${name}”.`, { action: 'Undo', timeout: 30000, onAction: () => undoDelete(name, text) });
}

async function undoDelete(name, text) {
  try {
    if ((await api.readFile(name)) !== null) {
      toast(`A new “${name}” exists already; it was left as it is.`, { kind: 'error', timeout: 0 });
      return;
    }
    await api.createFile(name, text, { ifNoneMatch: '*' });
  } catch (e) {
    // Keep the text where the user can still get it back: as a draft of that name.
    await journal.put(name, text, null).catch(() => {});
    refreshDrafts();
    toast(`Could not restore “${name}” (${e.message}). Its text is kept as an unsaved draft.`, { kind: 'error', timeout: 0 });
    return;
  }
  broadcast({ type: 'list-changed' });
  await refreshList();
  await openDocument(name, { focus: true });
  toast(`Restored “${name}”.`);
}

async function resolveConflict(how) {
  const s = session;
  if (!s || s.phase !== 'conflict') return;
  const mine = s.conflict.mine;
  const result = await s.resolve(how);
  if (result === 'deleted') {
    const name = s.name;
    showHome({ push: true });
    refreshList();
    toast(`“${name}” stays deleted.`, { action: 'Undo', timeout: 30000, onAction: () => undoDelete(name, mine) });
  } else {
    editor.focus();
  }
}

function setMode(mode) {
  const was = settings.mode;
  const place = session && was !== mode ? (was === 'preview' ? preview.topLine() : editor.topLine()) : null;
  settings.mode = mode;
  localStorage.setItem('inkpot.mode', mode);
  app.classList.remove('mode-editor', 'mode-split', 'mode-preview');
  app.classList.add(`mode-${mode}`);
  document.querySelectorAll('[data-mode]').forEach((b) => b.setAttribute('aria-pressed', String(b.dataset.mode === mode)));
  $('#btn-sync').disabled = mode !== 'split';
  // A pane that was hidden has lost its scroll position: it takes the place shown so far.
  if (place && was === 'preview') {
    editor.showLine(place.line);
  } else if (place && was === 'editor') {
    follow('preview', () => preview.scrollToLine(place.line, place.frac));
  } else if (mode === 'split') {
    syncFromEditor();
  }
}

function setSync(on) {
  settings.sync = on;
  localStorage.setItem('inkpot.sync', on ? 'on' : 'off');
  $('#btn-sync').setAttribute('aria-pressed', String(on));
  if (on) syncFromEditor();
}

function setSidebar(open) {
  app.classList.toggle('sidebar-hidden', !open);
  $('#btn-sidebar').setAttribute('aria-expanded', String(open));
}

$('#btn-new').addEventListener('click', () => createDocument());
$('#empty [data-action="new"]').addEventListener('click', () => createDocument());
$('#missing [data-action="create-missing"]').addEventListener('click', createMissing);
$('#load-error [data-action="reload-doc"]').addEventListener('click', () => {
  const name = session?.name;
  if (!name) return;
  closeSession();
  openDocument(name, { push: false });
});
$('#btn-rename').addEventListener('click', renameDocument);
$('#btn-delete').addEventListener('click', deleteDocument);
$('#btn-save').addEventListener('click', saveNow);
$('#btn-switch').addEventListener('click', () => switcher.open());
$('#st-retry').addEventListener('click', () => session?.save(true));
$('#btn-sync').addEventListener('click', () => setSync(!settings.sync));
$('#btn-sidebar').addEventListener('click', () => setSidebar(app.classList.contains('sidebar-hidden')));
document.querySelectorAll('[data-mode]').forEach((b) => b.addEventListener('click', () => setMode(b.dataset.mode)));
document.querySelectorAll('[data-resolve]').forEach((b) => b.addEventListener('click', () => resolveConflict(b.dataset.resolve)));

window.addEventListener(
  'keydown',
  (e) => {
    const mod = (e.ctrlKey || e.metaKey) && !e.altKey;
    if (!mod) return;
    const key = e.key.toLowerCase();
    if (key === 's' && !e.shiftKey) {
      e.preventDefault();
      saveNow();
    } else if (key === 'p' && !e.shiftKey) {
      e.preventDefault();
      switcher.open();
    }
  },
  true,
);

// --- other tabs, polling, leaving ---------------------------------------------------------------

channel?.addEventListener('message', (e) => {
  const m = e.data || {};
  if (m.type === 'list-changed') refreshList();
  if (!session || session.role !== 'follower') return;
  if (m.type === 'renamed' && m.from === session.name) {
    openDocument(m.to, { replace: true });
    toast(`Renamed to “${m.to}” in another tab.`);
  } else if (m.type === 'deleted' && m.name === session.name) {
    showHome();
    history.replaceState({}, '', '/');
    toast(`“${m.name}” was deleted in another tab.`);
  }
});

let tick = 0;
setInterval(() => {
  if (document.visibilityState !== 'visible') return;
  tick++;
  // The change feed tells of changes while it is up; polling is the fallback.
  if (!feed.live) session?.poll();
  if (tick % LIST_EVERY === 0) {
    if (!feed.live) refreshList();
    refreshDrafts();
  }
}, POLL_MS);

function onReturn() {
  session?.poll();
  session?.retryNow();
  refreshList();
  refreshDrafts();
}
window.addEventListener('focus', onReturn);
window.addEventListener('online', () => session?.retryNow());
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') onReturn();
  else {
    // Leaving the tab: send what is pending now rather than in a second.
    savePosition();
    if (canWrite()) session.save();
  }
});
window.addEventListener('pagehide', savePosition);
window.addEventListener('beforeunload', (e) => {
  if (session?.unsafe || [...closing].some((s) => s.unsafe)) {
    e.preventDefault();
    e.returnValue = '';
  }
});

// --- start -------------------------------------------------------------------------------

startHistory();
setMode(settings.mode);
setSync(settings.sync);
if (matchMedia('(max-width: 800px)').matches) setSidebar(false);
renderCount();
refreshList();
route();
refreshDrafts();
registerServiceWorker();
initShell({
  focusDocument() {
    if (canWrite() || session?.phase === 'ready') editor.focus();
    else $('#main').focus();
  },
  exportDocument: () => session && session.phase === 'ready' && exportHtml(session.name, session.text),
});
