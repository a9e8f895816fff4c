// Diagrams drawn from ```mermaid blocks, loaded only for documents that have one. Mermaid
// measures text with the DOM, so it runs in the page rather than in the render worker.
// It runs at its strictest (no HTML labels, no click callbacks), and what it draws is
// sanitised again as SVG before it reaches the preview.
import mermaid from 'mermaid';
import { sanitizeSvg } from './sanitize.js';

let theme = null;
let queue = Promise.resolve();
let count = 0;

function setUp(dark) {
  const want = dark ? 'dark' : 'default';
  if (theme === want) return;
  theme = want;
  mermaid.initialize({
    startOnLoad: false,
    securityLevel: 'strict',
    theme: want,
    htmlLabels: false,
    flowchart: { htmlLabels: false },
    // A broken diagram is reported by the preview; mermaid's own error picture would
    // land in the page's body.
    suppressErrorRendering: true,
  });
}

const shortError = (e) => (String(e?.message || e).split('\n').find((l) => l.trim()) || 'unknown error').trim().slice(0, 200);

/** Resolves to { svg } (a sanitised DocumentFragment) or { error } for `source`. */
export function draw(source, dark) {
  // One at a time: mermaid keeps its settings and scratch elements globally.
  const job = queue.then(async () => {
    setUp(dark);
    const id = `inkpot-diagram-${++count}`;
    try {
      await mermaid.parse(source);
      const { svg } = await mermaid.render(id, source);
      return { svg: sanitizeSvg(svg) };
    } catch (e) {
      return { error: shortError(e) };
    } finally {
      // Scratch elements a failed render may leave behind.
      document.getElementById(`d${id}`)?.remove();
      document.getElementById(`i${id}`)?.remove();
    }
  });
  queue = job.catch(() => {});
  return job;
}
