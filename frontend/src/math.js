// Math typesetting, loaded only for documents that have "$" math: KaTeX turns it into
// HTML and MathML as text, so it runs in the render worker like the rest of the parse.
// Commands that could link or inject (\href, \url, \htmlClass...) stay untrusted, and the
// page sanitizes the result as it does every block.
import mathPlugin from '@vscode/markdown-it-katex';
import katex from 'katex';

export function enableMath(md) {
  (mathPlugin.default ?? mathPlugin)(md, { katex, throwOnError: false, trust: false, strict: 'ignore', output: 'htmlAndMathml' });
}
