// The CodeMirror editor, wrapped so the rest of the app deals only in text, lines and a
// few callbacks.
import { EditorState, Compartment, Transaction, Annotation } from '@codemirror/state';
import {
  EditorView,
  keymap,
  drawSelection,
  dropCursor,
  highlightActiveLine,
  highlightSpecialChars,
  rectangularSelection,
  crosshairCursor,
  placeholder,
} from '@codemirror/view';
import {
  defaultKeymap,
  history,
  historyKeymap,
  indentWithTab,
  simplifySelection,
  temporarilySetTabFocusMode,
} from '@codemirror/commands';
import { indentOnInput, syntaxHighlighting, HighlightStyle, bracketMatching, LanguageSupport } from '@codemirror/language';
import { markdownLanguage, insertNewlineContinueMarkup, deleteMarkupBackward } from '@codemirror/lang-markdown';
import { searchKeymap, highlightSelectionMatches } from '@codemirror/search';
import { closeBrackets, closeBracketsKeymap } from '@codemirror/autocomplete';
import { tags } from '@lezer/highlight';
import { textChanges } from './diff.js';
import { lineBreakOf } from './linebreaks.js';

// Colours come from CSS variables so the editor follows the light or dark theme.
const highlightStyle = HighlightStyle.define([
  { tag: tags.heading1, fontSize: '1.35em', fontWeight: '700', color: 'var(--syn-heading)' },
  { tag: tags.heading2, fontSize: '1.2em', fontWeight: '700', color: 'var(--syn-heading)' },
  { tag: [tags.heading3, tags.heading4, tags.heading5, tags.heading6], fontWeight: '700', color: 'var(--syn-heading)' },
  { tag: tags.strong, fontWeight: '700' },
  { tag: tags.emphasis, fontStyle: 'italic' },
  { tag: tags.strikethrough, textDecoration: 'line-through' },
  { tag: [tags.link, tags.url], color: 'var(--syn-link)' },
  { tag: tags.monospace, fontFamily: 'var(--mono)', color: 'var(--syn-code)' },
  { tag: [tags.processingInstruction, tags.meta, tags.contentSeparator], color: 'var(--syn-mark)' },
  { tag: tags.quote, color: 'var(--syn-quote)', fontStyle: 'italic' },
  { tag: [tags.angleBracket, tags.tagName, tags.attributeName], color: 'var(--syn-tag)' },
  { tag: [tags.string, tags.attributeValue], color: 'var(--syn-code)' },
  { tag: tags.comment, color: 'var(--muted)' },
]);

const theme = EditorView.theme({
  '&': { height: '100%', color: 'var(--fg)', backgroundColor: 'var(--bg)' },
  '.cm-scroller': { fontFamily: 'var(--editor-font)', lineHeight: '1.6', overflow: 'auto' },
  '.cm-content': { padding: '16px 0', maxWidth: '52rem', caretColor: 'var(--accent)' },
  '.cm-line': { padding: '0 20px' },
  '&.cm-focused': { outline: 'none' },
  '.cm-activeLine': { backgroundColor: 'var(--active-line)' },
  '&.cm-focused .cm-cursor': { borderLeftColor: 'var(--accent)' },
  '&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, ::selection':
    { backgroundColor: 'var(--selection)' },
  '.cm-panels': { backgroundColor: 'var(--panel)', color: 'var(--fg)' },
  '.cm-searchMatch': { backgroundColor: 'var(--search-match)' },
  '.cm-placeholder': { color: 'var(--muted)' },
});

// The markdown language without its embedded HTML, CSS and JavaScript support, which
// would more than double the first load for little gain in notes.
const markdownSupport = new LanguageSupport(markdownLanguage, [
  keymap.of([
    { key: 'Enter', run: insertNewlineContinueMarkup },
    { key: 'Backspace', run: deleteMarkupBackward },
  ]),
]);

// Tab indents inside the editor; Escape first lets the next Tab leave it, so the keyboard
// alone never gets stuck in the text.
const escapeThenTab = {
  key: 'Escape',
  run: (view) => simplifySelection(view) || temporarilySetTabFocusMode(view),
};

/** Marks edits that come from outside (another tab, the server) rather than the user. */
export const External = Annotation.define();

/**
 * Creates the editor in `parent`. `onChange(text, userEdit)` runs after every change to
 * the text; `onCursor(line)` when the cursor's line changes; `onScroll()` on scrolling.
 * `extraExtensions` are added to every editor state (paste and drop handling, say).
 */
export function createEditor(parent, { onChange, onCursor, onScroll, extraKeys = [], extraExtensions = [] }) {
  const readOnly = new Compartment();
  // Extensions loaded after start (tag completion), kept for every document opened later.
  const later = new Compartment();
  let laterExtensions = [];
  let lastLine = -1;
  // CodeMirror keeps every line break as one position; the text goes in and out with the
  // document's own break, so a CRLF document stays CRLF.
  let lineBreak = '\n';
  const textOf = (state) => state.doc.sliceString(0, state.doc.length, lineBreak);
  // A place to scroll to as soon as the editor has measured its lines; until then it is
  // also the place topLine() reports, so nothing saves the top of the document instead.
  let pending = null;
  const showKey = {};

  const extensions = () => [
    highlightSpecialChars(),
    history(),
    drawSelection(),
    dropCursor(),
    EditorState.allowMultipleSelections.of(true),
    indentOnInput(),
    bracketMatching(),
    closeBrackets(),
    rectangularSelection(),
    crosshairCursor(),
    highlightActiveLine(),
    highlightSelectionMatches(),
    EditorView.lineWrapping,
    markdownSupport,
    syntaxHighlighting(highlightStyle),
    theme,
    placeholder('Start writing…'),
    readOnly.of(EditorState.readOnly.of(false)),
    EditorView.contentAttributes.of({ 'aria-label': 'Document text', spellcheck: 'true', autocorrect: 'on' }),
    keymap.of([escapeThenTab, ...extraKeys, ...closeBracketsKeymap, ...defaultKeymap, ...searchKeymap, ...historyKeymap, indentWithTab]),
    extraExtensions,
    later.of(laterExtensions),
    EditorView.updateListener.of((u) => {
      if (u.docChanged) {
        const external = u.transactions.some((t) => t.annotation(External));
        onChange(textOf(u.state), !external);
      }
      if (u.selectionSet || u.docChanged) {
        const line = u.state.doc.lineAt(u.state.selection.main.head).number - 1;
        if (line !== lastLine) {
          lastLine = line;
          onCursor?.(line);
        }
      }
    }),
  ];

  const view = new EditorView({ parent, state: EditorState.create({ doc: '', extensions: extensions() }) });
  function scrollTo(line, frac) {
    const doc = view.state.doc;
    const n = Math.min(Math.max(1, line + 1), doc.lines);
    const block = view.lineBlockAt(doc.line(n).from);
    // Rounded up: scroll positions are whole pixels, and rounding down would show the
    // end of the line before at the top, which then reads as the top line.
    view.scrollDOM.scrollTop = Math.ceil(block.top + block.height * frac + view.documentPadding.top);
  }
  view.scrollDOM.addEventListener('scroll', () => onScroll?.(), { passive: true });

  return {
    view,
    getText: () => textOf(view.state),

    /**
     * Starts a fresh document: new text, empty undo history, the cursor at `anchor` and
     * line `topLine` at the top (if the editor is shown at all).
     */
    load(text, { anchor = 0, topLine = 0 } = {}) {
      lineBreak = lineBreakOf(text) || '\n';
      const state = EditorState.create({ doc: text, extensions: extensions() });
      view.setState(state.update({ selection: { anchor: Math.min(Math.max(0, anchor), state.doc.length) } }).state);
      lastLine = -1;
      pending = null;
      if (topLine > 0 && view.scrollDOM.clientHeight > 0) this.showLine(topLine);
    },

    /**
     * Brings `line` to the top once the editor has laid it out: until lines are drawn,
     * their positions are only estimates, off by many lines where headings or long
     * paragraphs are.
     */
    showLine(line) {
      const doc = view.state.doc;
      const n = Math.min(Math.max(1, line + 1), doc.lines);
      if (n === 1) {
        pending = null;
        view.scrollDOM.scrollTop = 0;
        return;
      }
      pending = { line: n - 1, frac: 0 };
      view.dispatch({ effects: EditorView.scrollIntoView(doc.line(n).from, { y: 'start', yMargin: 0 }) });
      // Runs in the same measuring pass that scrolls to the line.
      view.requestMeasure({ key: showKey, read: () => null, write: () => (pending = null) });
    },

    /**
     * Replaces the text with `text` by editing only the lines that differ, so the cursor,
     * the selection and the scroll position stay where they were in the unchanged parts.
     * `undoable` puts the change in the undo history (taking someone else's version can
     * then be undone); `external` tells onChange it was not typed here.
     */
    replace(text, { undoable = false, external = true } = {}) {
      lineBreak = lineBreakOf(text) || lineBreak;
      const old = view.state.doc.toString();
      text = text.replace(/\r\n?/g, '\n');
      if (old === text) return;
      const scrollTop = view.scrollDOM.scrollTop;
      view.dispatch({
        changes: textChanges(old, text),
        annotations: [Transaction.addToHistory.of(undoable), ...(external ? [External.of(true)] : [])],
      });
      view.scrollDOM.scrollTop = scrollTop;
    },

    /** Adds `extension` to this and every later document (for parts loaded on demand). */
    addExtension(extension) {
      laterExtensions = [...laterExtensions, extension];
      view.dispatch({ effects: later.reconfigure(laterExtensions) });
    },

    setReadOnly(on) {
      view.dispatch({ effects: readOnly.reconfigure(EditorState.readOnly.of(on)) });
      view.contentDOM.setAttribute('aria-readonly', String(on));
    },

    focus: () => view.focus(),
    cursor: () => view.state.selection.main.head,

    /** The first visible line (0-based) with the fraction of it scrolled past. */
    topLine() {
      if (pending) return { ...pending };
      const top = view.scrollDOM.scrollTop - view.documentPadding.top;
      const block = view.lineBlockAtHeight(Math.max(0, top));
      const line = view.state.doc.lineAt(block.from).number - 1;
      const frac = block.height > 0 ? Math.min(1, Math.max(0, (top - block.top) / block.height)) : 0;
      return { line, frac };
    },

    scrollToLine(line, frac = 0) {
      pending = null;
      scrollTo(line, frac);
    },

    /** Puts the cursor at the start of `line` and brings it into view. */
    gotoLine(line) {
      const doc = view.state.doc;
      const n = Math.min(Math.max(1, line + 1), doc.lines);
      const pos = doc.line(n).from;
      view.dispatch({ selection: { anchor: pos }, effects: EditorView.scrollIntoView(pos, { y: 'start', yMargin: 24 }) });
      view.focus();
    },

    /** Ticks or unticks the task list box on `line`. */
    toggleTask(line) {
      const doc = view.state.doc;
      if (line + 1 > doc.lines) return;
      const l = doc.line(line + 1);
      const m = /^(\s*(?:[-*+]|\d+[.)])\s+)\[([ xX])\]/.exec(l.text);
      if (!m) return;
      const at = l.from + m[1].length + 1;
      view.dispatch({ changes: { from: at, to: at + 1, insert: m[2] === ' ' ? 'x' : ' ' } });
    },
  };
}
