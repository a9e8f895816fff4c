// The page around the editor: the skip link, the toolbar's menu on narrow screens, and
// exporting the rendered document as a page of its own.
import { sanitize } from './sanitize.js';
import { $ } from './ui.js';

/**
 * `focusDocument()` puts the keyboard in the open document (or the main area);
 * `exportDocument()` downloads the open document as HTML.
 */
export function initShell({ focusDocument, exportDocument }) {
  // Following the link's target alone would leave the focus on the body.
  $('.skip-link').addEventListener('click', (e) => {
    e.preventDefault();
    focusDocument();
  });

  const actions = $('.actions');
  const more = $('#btn-more');
  const setOpen = (open) => {
    actions.classList.toggle('open', open);
    more.setAttribute('aria-expanded', String(open));
  };
  more.addEventListener('click', () => setOpen(!actions.classList.contains('open')));
  $('#more-actions').addEventListener('click', (e) => {
    if (e.target.closest('button')) setOpen(false);
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && actions.classList.contains('open')) {
      setOpen(false);
      more.focus();
    }
  });
  document.addEventListener('pointerdown', (e) => {
    if (!actions.contains(e.target)) setOpen(false);
  });
  $('#btn-export').addEventListener('click', () => exportDocument());
}

// Enough style for the page to read well on its own, in light and dark.
const EXPORT_CSS = `
:root { color-scheme: light dark; }
body { font: 16px/1.6 system-ui, sans-serif; max-width: 50rem; margin: 2rem auto; padding: 0 1rem; }
h1, h2 { border-bottom: 1px solid #8884; padding-bottom: .2em; }
code { font-family: ui-monospace, monospace; font-size: .9em; background: #8882; padding: .1em .3em; border-radius: 4px; }
pre { background: #8882; padding: 12px; border-radius: 6px; overflow-x: auto; }
pre code { background: none; padding: 0; }
blockquote { margin: 0 0 1em; padding: 0 1em; border-left: 4px solid #8886; opacity: .85; }
table { border-collapse: collapse; } th, td { border: 1px solid #8886; padding: 4px 10px; }
img { max-width: 100%; } .task-list-item { list-style: none; }
.front-matter th { text-align: left; }
`;

const escapeHtml = (s) => s.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);

/** The rendered document as a standalone HTML page. */
export async function standalonePage(name, text) {
  const { render } = await import('./markdown.js');
  const holder = document.createElement('div');
  holder.append(sanitize(render(text).html));
  for (const el of holder.querySelectorAll('[data-line]')) el.removeAttribute('data-line');
  const title = escapeHtml(name.replace(/\.md$/i, ''));
  return `<!doctype html>\n<html>\n<head>\n<meta charset="utf-8">\n<meta name="viewport" content="width=device-width, initial-scale=1">\n<title>${title}</title>\n<style>${EXPORT_CSS}</style>\n</head>\n<body>\n<article>\n${holder.innerHTML}\n</article>\n</body>\n</html>\n`;
}

export async function exportHtml(name, text) {
  const page = await standalonePage(name, text);
  const url = URL.createObjectURL(new Blob([page], { type: 'text/html;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = `${name.replace(/\.md$/i, '')}.html`;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}
