// The open document: at most one session (sync.js) at a time, opening and closing it, its
// place kept between visits, and saving it when the tab is left.
import { DocSession } from './sync.js';
import { toast, announce } from './ui.js';
import * as places from './places.js';
import * as router from './router.js';
import * as panes from './panes.js';

let current = null;
const closing = new Set(); // sessions still making their last save
// Counts the user's moves between documents, so a step that awaited something can tell it
// has been overtaken.
let navigations = 0;
let positionTimer = 0;
let editor, onRender, onSwitch, onDrafts;

/** The open document's session, or null. */
export const session = () => current;

/** Changes with every move to another document (or none). */
export const navigation = () => navigations;

/** Whether the user may change `s` (by default the open document) here now. */
export function canWrite(s = current) {
  return Boolean(s && s.role === 'writer' && s.phase === 'ready' && !s.recovery && !s.uneditable);
}

/**
 * `editor` takes the focus. Told to the caller: `onRender()` when what the session shows
 * changed, `onSwitch(name)` when another document (null: none) is shown, `onDrafts()` when
 * the journal's drafts may have changed.
 */
export function initWorkspace(options) {
  ({ editor, onRender, onSwitch, onDrafts } = options);
  document.addEventListener('visibilitychange', () => {
    // Leaving the tab: send what is pending now rather than in a second.
    if (document.visibilityState === 'visible') return;
    savePosition();
    if (canWrite()) current.save();
  });
  window.addEventListener('pagehide', savePosition);
  window.addEventListener('beforeunload', (e) => {
    if (current?.unsafe || [...closing].some((s) => s.unsafe)) {
      e.preventDefault();
      e.returnValue = '';
    }
  });
}

/** `push`/`replace`: how the address changes (router.js); `focus`: into the editor. */
export async function openDocument(name, { push = true, replace = false, focus = false } = {}) {
  navigations++;
  if (current && current.name === name && current.phase !== 'error') {
    if (focus && current.phase === 'ready') editor.focus();
    return;
  }
  closeDocument();
  router.setAddress(name, replace ? 'replace' : push ? 'push' : '');
  const s = new DocSession(name, panes.port);
  current = s;
  s.addEventListener('change', () => s === current && onRender());
  s.addEventListener('notice', (e) => s === current && toast(e.detail, { timeout: 4000 }));
  places.rememberRecent(name);
  onSwitch(name);
  onRender();
  await s.open(places.loadPosition(name));
  if (s !== current) return;
  onRender();
  onDrafts();
  if (focus && s.phase === 'ready') editor.focus();
}

/** No document open; `push` adds the home page to the history. */
export function showHome({ push = false } = {}) {
  navigations++;
  closeDocument();
  router.setAddress(null, push ? 'push' : '');
  onSwitch(null);
  onRender();
}

/** Ends the open session; its last save goes on in the background. */
export function closeDocument() {
  const s = current;
  if (!s) return;
  savePosition();
  current = null;
  closing.add(s);
  s.close().finally(() => {
    closing.delete(s);
    onDrafts();
  });
  panes.clearPreview();
}

/** Ctrl+S and the Save button. */
export function saveNow() {
  const s = current;
  if (!s) return;
  if (s.phase === 'conflict') {
    announce('Choose which version to keep first.');
    return;
  }
  if (canWrite(s)) s.save(true);
}

export function savePosition() {
  if (!current || current.phase !== 'ready') return;
  const { line } = panes.topLine();
  places.storePosition(current.name, { anchor: editor.cursor(), topLine: line });
}

export function savePositionSoon() {
  if (!positionTimer) positionTimer = setTimeout(() => ((positionTimer = 0), savePosition()), 400);
}
