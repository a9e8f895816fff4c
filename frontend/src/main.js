// The editor application: makes the editor, the preview and the panels around them, and
// wires the modules that own each concern. A module keeps its state to itself; what it
// needs to tell the others goes through the callbacks given here.
import './styles.css';
import { createEditor } from './editor.js';
import { Preview } from './preview.js';
import { broadcast } from './sync.js';
// Its styles come right after the page's own, before the search panel's.
import { initHistory } from './history.js';
import { $, el, toast } from './ui.js';
import { countWords } from './words.js';
import { attachmentHandling, keepFileDropsOnPage } from './attachments.js';
import { LinkedFrom } from './links.js';
import { registerServiceWorker } from './offline.js';
import { formattingKeys } from './formatting.js';
import { initShell, exportHtml } from './shell.js';
import * as panes from './panes.js';
import * as router from './router.js';
import { initWorkspace, session, canWrite, openDocument, showHome, saveNow, savePositionSoon } from './workspace.js';
import { initSidebar, startSidebar, refreshList, setCurrent, setMarked, filterByTag, knownTags } from './sidebar.js';
import { initDrafts, refreshDrafts, draftNames } from './drafts.js';
import { initOutline, renderOutline, markOutline } from './outline.js';
import { initFinder, openSwitcher } from './finder.js';
import { initCommands, importDropped } from './commands.js';
import { renderDocView } from './docview.js';
import { renderStatus, showWords } from './statusline.js';
import { renderBanners, setHistoryOff } from './banners.js';
import { keepUp } from './updates.js';
import { initAuth, openSettings } from './auth.js';

const openFocused = (name) => openDocument(name, { focus: true });

// --- the panes -----------------------------------------------------------------------------

const editor = createEditor($('#editor-pane'), {
  extraKeys: formattingKeys,
  onChange(text, typed) {
    panes.edited();
    session()?.edit(text, typed);
    preview.update(text);
    renderStatus(session());
    savePositionSoon();
  },
  onCursor(line) {
    markOutline(line);
    savePositionSoon();
  },
  onScroll() {
    panes.syncFromEditor();
    savePositionSoon();
  },
  extraExtensions: [attachmentHandling({ canWrite: () => canWrite(), onImportMarkdown: importDropped })],
});

keepFileDropsOnPage();

// Tag completion is not needed before the first keystroke: it loads when the editor is
// first focused, and offers at once what was typed meanwhile; when the server is away, at
// the next focus.
const loadCompletion = () =>
  import('./tagcomplete.js').then(
    ({ tagCompletion, completeNow }) => {
      editor.addExtension(tagCompletion(knownTags));
      completeNow(editor.view);
    },
    () => editor.view.contentDOM.addEventListener('focus', loadCompletion, { once: true }),
  );
editor.view.contentDOM.addEventListener('focus', loadCompletion, { once: true });

const preview = new Preview($('#preview'), {
  onOpenDocument(name) {
    let n = name;
    try {
      n = decodeURIComponent(name);
    } catch {
      // keep as written
    }
    openFocused(n);
  },
  onToggleTask(line) {
    if (canWrite()) editor.toggleTask(line);
  },
  onRendered({ outline, text, words }) {
    renderOutline(outline);
    showWords(session() ? (words ?? countWords(text)) : '');
    panes.rendered();
  },
  onReflow: panes.realign,
  onTag: filterByTag,
});

panes.initPanes(editor, preview, () => Boolean(session()), savePositionSoon);

// --- finding documents, the sidebar -------------------------------------------------------

initFinder();

const linkedSection = el('section', {
  id: 'linked-section',
  hidden: true,
  innerHTML: '<h2 id="linked-title">Linked from</h2><ul id="linked-from"></ul>',
});
linkedSection.setAttribute('aria-labelledby', 'linked-title');
$('#outline-section').after(linkedSection);
const linkedFrom = new LinkedFrom(linkedSection, { onOpen: openFocused });

initSidebar(
  (names) => panes.setKnownNames(names, session()?.phase === 'ready'),
  () => renderStatus(session()),
);
initOutline();
initDrafts(render);

// --- the open document ----------------------------------------------------------------------

initWorkspace({
  editor,
  onRender: render,
  onSwitch(name) {
    setCurrent(name);
    linkedFrom.show(name);
  },
  onDrafts: refreshDrafts,
});
initCommands(editor);

// The History panel and "Recently deleted" (history.js).
const historyPanel = initHistory({
  getSession: session,
  canWrite,
  restoreText: (s, text) => s.restoreVersion(text),
  openDocument: openFocused,
  refreshList,
  toast,
  broadcast,
  historyOff: setHistoryOff,
});

// Everything that shows the open document's state, drawn again on each of its changes.
function render() {
  const s = session();
  renderDocView(s);
  historyPanel.render(s);
  renderStatus(s);
  renderBanners(s);
  setMarked(new Set([...draftNames(), ...(s && s.dirty && s.role === 'writer' ? [s.name] : [])]));
}

window.addEventListener(
  'keydown',
  (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
    const key = e.key.toLowerCase();
    if (key === 's') {
      e.preventDefault();
      saveNow();
    } else if (key === 'p') {
      e.preventDefault();
      openSwitcher();
    }
  },
  true,
);

const feed = keepUp(() => {
  linkedFrom.refresh();
  preview.refreshSavedViews();
});

function route(name) {
  if (name) openDocument(name, { push: false });
  else showHome();
}
router.onNavigate(route);

// A remote browser that is not signed in gets the login screen; once signed in, whatever
// was refused meanwhile is read again and a save that failed goes out (with its If-Match).
initAuth({
  signedIn() {
    refreshList();
    refreshDrafts();
    feed.reconnect();
    const s = session();
    if (!s || s.phase === 'error') route(router.currentName());
    else if (s.saveState === 'failed') s.retryNow();
    else s.poll();
  },
  changed: render,
});
$('#btn-settings').addEventListener('click', openSettings);

// --- start -------------------------------------------------------------------------------

panes.startPanes();
startSidebar();
route(router.currentName());
refreshDrafts();
registerServiceWorker();
initShell({
  focusDocument() {
    if (canWrite() || session()?.phase === 'ready') editor.focus();
    else $('#main').focus();
  },
  exportDocument() {
    const s = session();
    return s && s.phase === 'ready' && exportHtml(s.name, s.text);
  },
});
