// Completion of tags in the editor: after a '#' that begins a word, the tags the notes
// already use. Loaded once the editor is first focused, so the first load stays small.
// The query makes this a module of its own: the first load imports the same package for
// closeBrackets, and would otherwise carry the whole of autocompletion (about 11 KiB
// gzip) for this chunk's sake. The two copies share no state.
import { autocompletion, startCompletion } from '@codemirror/autocomplete?completion';
import { syntaxTree } from '@codemirror/language';
import { startsTag } from './tags.js';

const TYPED = /#[\p{L}\p{N}\p{M}_\-/]*$/u;
// Inside these a '#' is code or markup, never a tag.
const NOT_TEXT = /Code|Comment|HTML|URL|LinkLabel/;

/** `getTags()`: the known tags, `[{ tag, count }]`. */
export function tagCompletion(getTags) {
  return autocompletion({
    override: [
      (context) => {
        const line = context.state.doc.lineAt(context.pos);
        const before = line.text.slice(0, context.pos - line.from);
        const m = TYPED.exec(before);
        if (!m || !startsTag(before, m.index)) return null;
        for (let node = syntaxTree(context.state).resolveInner(context.pos, -1); node; node = node.parent) {
          if (NOT_TEXT.test(node.name)) return null;
        }
        const typed = m[0].slice(1).toLowerCase();
        const options = getTags()
          .filter(({ tag }) => tag.toLowerCase() !== typed)
          .map(({ tag, count }) => ({ label: `#${tag}`, detail: String(count), type: 'keyword' }));
        if (!options.length) return null;
        return { from: line.from + m.index, options, validFor: TYPED };
      },
    ],
  });
}

/** Opens the completions when the text before the cursor already asks for them. */
export function completeNow(view) {
  if (view.hasFocus) startCompletion(view);
}
