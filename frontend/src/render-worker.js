// Renders the preview's markdown off the page's main thread, so typing never waits for a
// parse. Only the newest text waits while a render runs; older ones are skipped.
import { BlockRenderer, setHighlighter, hasHighlighter, enableMath, setKnownNames } from './markdown.js';
import { countWords } from './words.js';
import { applyEdit } from './edits.js';

const renderer = new BlockRenderer();
let pending = null;
let busy = false;
let last = null;
let highlightLoading = null;
// The page's text as the messages so far make it.
let current = null;

function run() {
  if (busy || !pending) return;
  busy = true;
  const { seq, epoch, text } = pending;
  pending = null;
  try {
    const result = renderer.render(text);
    last = { seq, epoch, text };
    postMessage({ type: 'rendered', seq, epoch, ...result, words: result.words ?? countWords(text) });
    if (result.languages.length && !hasHighlighter()) loadHighlighter();
    if (result.math) loadMath();
  } catch (e) {
    postMessage({ type: 'failed', seq, epoch, message: String(e?.message || e) });
  } finally {
    busy = false;
  }
  if (pending) setTimeout(run, 0);
}

let mathLoading = null;
function loadMath() {
  mathLoading ||= import('./math.js').then((m) => {
    enableMath(m.enableMath);
    renderer.reset();
    if (last && !pending) pending = last;
    run();
  });
}

function loadHighlighter() {
  highlightLoading ||= import('./highlight.js').then((m) => {
    setHighlighter(m.highlight);
    // Code blocks rendered so far are plain: render them again, highlighted.
    renderer.reset();
    if (last && !pending) pending = last;
    run();
  });
}

onmessage = (e) => {
  const m = e.data;
  if (m.type === 'reset') {
    // The page dropped what it had: every block's html has to be sent again.
    renderer.reset();
    pending = null;
    last = null;
    current = null;
  } else if (m.type === 'names') {
    setKnownNames(m.names);
  } else if (m.type === 'render') {
    // Every change counts, even when its render is skipped for a newer one.
    current = m.edit ? applyEdit(current, m.edit) : m.text;
    pending = { seq: m.seq, epoch: m.epoch, text: current };
    // Let a burst of messages coalesce before parsing.
    setTimeout(run, 0);
  }
};
