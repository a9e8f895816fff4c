// The editor and the preview side by side: which of them shows (the layout mode), and
// keeping the two lined up while either is scrolled (sync scroll).
import { wikiTargets } from './links.js';
import { $ } from './ui.js';

const SETTLE_MS = 100;

let editor, preview, app, hasDocument, settings;
// Each side remembers the position it was last scrolled to by the other, so that the
// scroll event this causes is not taken for the user's and bounced back. Every other
// scroll event leads, however soon it follows.
const echo = { editor: null, preview: null };
let scrollerOf;
// The side the user moved last; a finished render re-aligns the preview only to the editor.
let leader = 'editor';
// The editor's top line (with fraction) when the two panes were last lined up.
let alignedLine = null;
let settleTimer = 0;
let knownNames = new Set();

/**
 * `view` (editor.js) and `shown` (preview.js) are made by the caller; `isOpen()` says
 * whether a document is open; `onPreviewPlace()` is called when the preview, shown alone,
 * was scrolled (its place is the document's then).
 */
export function initPanes(view, shown, isOpen, onPreviewPlace) {
  editor = view;
  preview = shown;
  hasDocument = isOpen;
  app = $('#app');
  const previewEl = preview.el;
  scrollerOf = { editor: () => editor.view.scrollDOM, preview: () => previewEl };
  // One pane at a time on a phone, unless the user chose otherwise.
  settings = {
    mode: localStorage.getItem('inkpot.mode') || (matchMedia('(max-width: 600px)').matches ? 'editor' : 'split'),
    sync: localStorage.getItem('inkpot.sync') !== 'off',
  };
  previewEl.addEventListener('load', realign, true);
  previewEl.addEventListener(
    'scroll',
    () => {
      if (settings.mode === 'preview') onPreviewPlace();
      if (isEcho('preview') || !syncing()) return;
      if (preview.justChanged()) {
        clearTimeout(settleTimer);
        settleTimer = setTimeout(previewLeadsIfMoved, SETTLE_MS);
        return;
      }
      clearTimeout(settleTimer);
      settleTimer = 0;
      previewLeads();
    },
    { passive: true },
  );
  $('#btn-sync').addEventListener('click', () => setSync(!settings.sync));
  document.querySelectorAll('[data-mode]').forEach((b) => b.addEventListener('click', () => setMode(b.dataset.mode)));
}

/** Shows the mode and the sync setting as stored (or the defaults). */
export function startPanes() {
  setMode(settings.mode);
  setSync(settings.sync);
}

const syncing = () => settings.sync && settings.mode === 'split';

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

const previewTo = (line, frac) => follow('preview', () => preview.scrollToLine(line, frac));

/** The editor was scrolled. */
export function syncFromEditor() {
  if (isEcho('editor') || !syncing()) return;
  const { line, frac } = editor.topLine();
  // The editor measuring lines it had only estimated moves its scroll position but keeps
  // its top line: that is no move of the user's, and following it would undo a scroll of
  // the preview that lands in the same frame or waits to be judged.
  if (alignedLine !== null && Math.abs(line + frac - alignedLine) < 0.5) return;
  leader = 'editor';
  alignedLine = line + frac;
  previewTo(line, frac);
}

function alignPreview() {
  const { line, frac } = editor.topLine();
  alignedLine = line + frac;
  previewTo(line, frac);
}

function previewLeads() {
  leader = 'preview';
  const { line, frac } = preview.topLine();
  follow('editor', () => editor.scrollToLine(line, frac));
  alignedLine = line + frac;
}

// A scroll just after blocks were laid out may be the layout's own move or the user's; once
// the layout has settled, the preview leads only if it now shows another place than the editor.
function previewLeadsIfMoved() {
  settleTimer = 0;
  if (!syncing()) return;
  if (preview.justChanged()) {
    settleTimer = setTimeout(previewLeadsIfMoved, SETTLE_MS);
    return;
  }
  if (Math.abs(preview.topLine().line - editor.topLine().line) > 1) previewLeads();
}

/** A render of the preview finished. */
export function rendered() {
  // A render that ends after the user scrolled the preview must not pull it back.
  if (syncing() && leader !== 'preview') alignPreview();
}

// A drawing or an image that lands after the render moves what follows it: the preview is
// put back beside the editor, unless a scroll of the preview waits to be judged.
export function realign() {
  if (syncing() && leader === 'editor' && !settleTimer) alignPreview();
}

/** The user typed: the editor leads. */
export function edited() {
  leader = 'editor';
}

/** The top line of the pane the user reads: the preview's when it shows alone. */
export const topLine = () => (settings.mode === 'preview' ? preview.topLine() : editor.topLine());

/** Puts the cursor on `line` (0-based) and shows it in both panes. */
export function gotoLine(line) {
  editor.gotoLine(line);
  previewTo(line, 0);
}

export const clearPreview = () => preview.clear();

function setMode(mode) {
  const was = settings.mode;
  const place = hasDocument() && was !== mode ? (was === 'preview' ? preview.topLine() : editor.topLine()) : null;
  settings.mode = mode;
  localStorage.setItem('inkpot.mode', mode);
  app.classList.remove('mode-editor', 'mode-split', 'mode-preview');
  app.classList.add(`mode-${mode}`);
  document.querySelectorAll('[data-mode]').forEach((b) => b.setAttribute('aria-pressed', String(b.dataset.mode === mode)));
  $('#btn-sync').disabled = mode !== 'split';
  // A pane that was hidden has lost its scroll position: it takes the place shown so far.
  if (place && was === 'preview') editor.showLine(place.line);
  else if (place && was === 'editor') previewTo(place.line, place.frac);
  else if (mode === 'split') syncFromEditor();
}

function setSync(on) {
  settings.sync = on;
  localStorage.setItem('inkpot.sync', on ? 'on' : 'off');
  $('#btn-sync').setAttribute('aria-pressed', String(on));
  if (on) syncFromEditor();
}

/**
 * The names of every document, for the preview's wiki links. `ready`: the open document is
 * shown, so its links may need drawing again.
 */
export function setKnownNames(list, ready) {
  const before = knownNames;
  knownNames = new Set(list);
  preview.setKnownNames(list);
  // Only a wiki link whose target appeared or went needs the preview rendered again; any
  // other render would move a preview that the user may be scrolling.
  if (!ready) return;
  const text = editor.getText();
  if (wikiTargets(text).some((n) => before.has(n) !== knownNames.has(n))) preview.update(text);
}

// What a session may do to the editor. Loading also renders the preview at once, so a
// freshly opened document never shows the previous one's preview.
export const port = {
  load(text, position = {}) {
    leader = 'editor';
    alignedLine = null;
    editor.load(text, position);
    preview.update(text);
    const shown = preview.renderNow();
    // With the editor hidden, the place is the preview's.
    if (settings.mode === 'preview') shown.then(() => preview.scrollToLine(position.topLine ?? 0, 0));
  },
  replace: (text, options) => editor.replace(text, options),
  setReadOnly: (on) => editor.setReadOnly(on),
  getText: () => editor.getText(),
};
