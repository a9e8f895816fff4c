// Files pasted or dropped into the editor: uploaded to the server's attachment store and
// linked from the text where they were put. A selection is never replaced: the link goes
// right after it and the selection stays as it was. Markdown files dropped in are offered as
// new documents instead, since their text is what the user wants, not a link to it.
import { EditorView } from '@codemirror/view';
import { toast, announce, promptDialog } from './ui.js';
import { normalizeName } from './names.js';
import * as api from './api.js';

const ROOT = '/api/attachments';
// Smaller uploads are over before a progress bar could be read.
const PROGRESS_FROM_BYTES = 512 * 1024;

export class UploadError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'UploadError';
    this.status = status; // 0: the server could not be reached
  }
}

/**
 * Uploads `file` under its own name (or `name`); resolves with the server's { name, url }.
 * XMLHttpRequest rather than fetch, for upload progress: `onProgress(sent, total)`.
 * Rejects with an UploadError carrying the server's error text.
 */
export function uploadAttachment(file, { name = file.name || 'pasted', onProgress } = {}) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', `${ROOT}?name=${encodeURIComponent(name)}`);
    xhr.responseType = 'text';
    if (onProgress) xhr.upload.addEventListener('progress', (e) => onProgress(e.loaded, e.lengthComputable ? e.total : file.size));
    xhr.addEventListener('load', () => {
      let body = null;
      try {
        body = JSON.parse(xhr.responseText);
      } catch {
        // not JSON: a proxy page or a crash; the status line has to do
      }
      if (xhr.status === 201 && body && typeof body.url === 'string' && typeof body.name === 'string') {
        resolve({ name: body.name, url: body.url });
      } else if (body && typeof body.error === 'string') {
        reject(new UploadError(body.error, xhr.status));
      } else {
        reject(new UploadError(`The server answered ${xhr.status} ${xhr.statusText}`.trim(), xhr.status));
      }
    });
    xhr.addEventListener('error', () => reject(new UploadError('Cannot reach the server', 0)));
    xhr.addEventListener('abort', () => reject(new UploadError('The upload was cancelled', 0)));
    xhr.send(file);
  });
}

const isImage = (file, name) => /^image\//i.test(file.type) || /\.(png|jpe?g|gif|webp|avif|bmp|svg)$/i.test(name);

/** Whether a dropped file is a markdown document rather than something to attach. */
export function isMarkdownFile(file) {
  return /\.(md|markdown)$/i.test(file.name) || /^text\/markdown/i.test(file.type);
}

// Brackets and backslashes would end or bend the link text; the URL comes escaped already.
const linkText = (s) => s.replace(/[\\[\]]/g, (c) => `\\${c}`);

/** The markdown that links an uploaded file: an image for images, a plain link otherwise. */
export function markdownFor(file, { name, url }) {
  return isImage(file, name) ? `![](${url})` : `[${linkText(name)}](${url})`;
}

// Pasted screenshots are all called "image.png"; a time stamp tells them apart at a glance.
function uploadName(file) {
  if (file.name && file.name !== 'image.png') return file.name;
  const ext = (/\/(png|jpeg|gif|webp|avif)$/i.exec(file.type || '')?.[1] || 'png').replace('jpeg', 'jpg');
  const t = new Date().toISOString().replace(/\..*$/, '').replace(/[:T]/g, '-');
  return `pasted-${t}.${ext}`;
}

function progressToast(label) {
  const box = document.createElement('div');
  box.className = 'toast upload-progress';
  box.setAttribute('role', 'status');
  const text = document.createElement('span');
  text.textContent = `Uploading ${label}…`;
  const bar = document.createElement('progress');
  bar.style.width = '10rem';
  bar.max = 1;
  bar.value = 0;
  bar.setAttribute('aria-label', `Upload of ${label}`);
  box.append(text, bar);
  document.querySelector('#toasts')?.append(box);
  return {
    update: (sent, total) => (bar.value = total > 0 ? sent / total : 0),
    close: () => box.remove(),
  };
}

/**
 * The editor extension. `canWrite()` tells whether the open document takes edits;
 * `onImportMarkdown(file)` is called for each markdown file dropped in.
 */
export function attachmentHandling({ canWrite = () => true, onImportMarkdown } = {}) {
  // Insertion points of uploads still running, moved along with every edit made meanwhile.
  const pending = new Set();

  async function attach(view, files, pos) {
    if (!canWrite() || view.state.readOnly) {
      toast('This document cannot be edited here, so nothing was attached.', { kind: 'error' });
      return;
    }
    const spot = { pos };
    pending.add(spot);
    try {
      const uploads = files.map((file) => {
        const name = uploadName(file);
        const bar = file.size >= PROGRESS_FROM_BYTES ? progressToast(name) : null;
        return uploadAttachment(file, { name, onProgress: bar?.update })
          .then((saved) => ({ file, saved }), (error) => ({ file, name, error }))
          .finally(() => bar?.close());
      });
      let first = true;
      for (const upload of uploads) {
        const done = await upload;
        if (done.error) {
          toast(`“${done.name}” was not attached: ${done.error.message}`, { kind: 'error', timeout: 0 });
          continue;
        }
        const insert = (first ? '' : '\n') + markdownFor(done.file, done.saved);
        first = false;
        const sel = view.state.selection.main;
        const caretHere = sel.empty && sel.head === spot.pos;
        view.dispatch({
          changes: { from: spot.pos, insert },
          // A bare cursor at the spot moves past the link, as after typing it; a selection stays.
          ...(caretHere ? { selection: { anchor: spot.pos + insert.length } } : {}),
          userEvent: 'input.paste',
        });
        announce(`Attached ${done.saved.name}`);
      }
    } finally {
      pending.delete(spot);
    }
  }

  return [
    EditorView.updateListener.of((u) => {
      if (!u.docChanged) return;
      for (const spot of pending) spot.pos = u.changes.mapPos(spot.pos, 1);
    }),
    EditorView.domEventHandlers({
      paste(event, view) {
        const data = event.clipboardData;
        const files = [...(data?.files || [])];
        // Text copied from office programs comes with a picture of itself: the text wins.
        if (files.length === 0 || data.getData('text/plain')) return false;
        event.preventDefault();
        attach(view, files, view.state.selection.main.to);
        return true;
      },
      drop(event, view) {
        const files = [...(event.dataTransfer?.files || [])];
        if (files.length === 0) return false;
        event.preventDefault();
        const docs = files.filter(isMarkdownFile);
        const others = files.filter((f) => !isMarkdownFile(f));
        for (const doc of docs) onImportMarkdown?.(doc);
        if (others.length) {
          const sel = view.state.selection.main;
          let at = view.posAtCoords({ x: event.clientX, y: event.clientY }) ?? sel.to;
          if (at > sel.from && at < sel.to) at = sel.to;
          attach(view, others, at);
        }
        return true;
      },
    }),
  ];
}

/**
 * A file dropped beside the editor would make the browser leave the page to show it; such
 * drops are caught and ignored (the editor's own handler comes first for drops into it).
 */
export function keepFileDropsOnPage(win = window) {
  const hasFiles = (e) => [...(e.dataTransfer?.types || [])].includes('Files');
  win.addEventListener('dragover', (e) => {
    if (hasFiles(e)) e.preventDefault();
  });
  win.addEventListener('drop', (e) => {
    if (hasFiles(e)) e.preventDefault();
  });
}

/**
 * Offers to make a dropped markdown file a new document: asks for its name (the file's by
 * default) and creates it with the file's text. Resolves with the new name, or null.
 */
export async function importMarkdownFile(file) {
  let text;
  try {
    text = await file.text();
  } catch (e) {
    toast(`“${file.name}” could not be read: ${e.message}`, { kind: 'error', timeout: 0 });
    return null;
  }
  let created = null;
  await promptDialog({
    title: `Import “${file.name}” as a new document?`,
    label: 'Name',
    value: file.name.replace(/\.markdown$/i, '.md'),
    okLabel: 'Import',
    hint: 'Its text becomes a new document; nothing is pasted into this one.',
    async submit(value) {
      const n = normalizeName(value);
      if (n.error) return n.error;
      try {
        if ((await api.readFile(n.name)) !== null) return `A document named “${n.name}” already exists.`;
        await api.createFile(n.name, text);
      } catch (e) {
        return e.message;
      }
      created = n.name;
      return null;
    },
  });
  return created;
}
