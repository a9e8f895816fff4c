// Bold, italic and link from the keyboard. Each toggles: applied to text that already has
// the markers, it takes them away again.
import { EditorSelection } from '@codemirror/state';

function wrap(view, marker) {
  const { state } = view;
  const n = marker.length;
  const tr = state.changeByRange((range) => {
    const before = state.sliceDoc(range.from - n, range.from);
    const after = state.sliceDoc(range.to, range.to + n);
    if (before === marker && after === marker) {
      return {
        changes: [
          { from: range.from - n, to: range.from },
          { from: range.to, to: range.to + n },
        ],
        range: EditorSelection.range(range.from - n, range.to - n),
      };
    }
    const text = state.sliceDoc(range.from, range.to);
    if (text.length >= 2 * n && text.startsWith(marker) && text.endsWith(marker)) {
      return {
        changes: { from: range.from, to: range.to, insert: text.slice(n, -n) },
        range: EditorSelection.range(range.from, range.to - 2 * n),
      };
    }
    return {
      changes: [
        { from: range.from, insert: marker },
        { from: range.to, insert: marker },
      ],
      range: EditorSelection.range(range.from + n, range.to + n),
    };
  });
  view.dispatch(state.update(tr, { scrollIntoView: true, userEvent: 'input' }));
  return true;
}

// "[text](url)": with text selected, the cursor goes where the address is typed; without,
// into the brackets.
function link(view) {
  const { state } = view;
  const tr = state.changeByRange((range) => {
    const text = state.sliceDoc(range.from, range.to);
    const insert = `[${text}]()`;
    const cursor = text ? range.from + insert.length - 1 : range.from + 1;
    return { changes: { from: range.from, to: range.to, insert }, range: EditorSelection.cursor(cursor) };
  });
  view.dispatch(state.update(tr, { scrollIntoView: true, userEvent: 'input' }));
  return true;
}

export const formattingKeys = [
  { key: 'Mod-b', run: (view) => !view.state.readOnly && wrap(view, '**') },
  { key: 'Mod-i', run: (view) => !view.state.readOnly && wrap(view, '*') },
  { key: 'Mod-k', run: (view) => !view.state.readOnly && link(view) },
];
