// The sidebar's list of documents: the names as the server lists them (asked again when
// something may have changed), the filter over them, the count, and showing or hiding the
// sidebar.
import * as api from './api.js';
import { DocList } from './doclist.js';
import { openDocument } from './workspace.js';
import { $ } from './ui.js';

let app, docList, onNames, onListed;
let names = [];
let offline = false; // the last listing went unanswered
let loaded = false;
let request = null;
let again = null;

const narrowScreen = () => matchMedia('(max-width: 800px)').matches;

/** Every listed name, sorted as the server has them. */
export const listedNames = () => names;

/** Whether the last listing went unanswered. */
export const listOffline = () => offline;

/** `namesChanged(names)`: the listed names changed; `listed()`: a listing ended, answered or not. */
export function initSidebar(namesChanged, listed) {
  app = $('#app');
  onNames = namesChanged;
  onListed = listed;
  docList = new DocList($('#doclist'), {
    onOpen(name, { viaKeyboard }) {
      openDocument(name, { focus: viaKeyboard });
      if (narrowScreen()) setSidebarOpen(false);
    },
  });
  const filter = $('#filter');
  filter.addEventListener('input', () => {
    docList.setFilter(filter.value);
    renderCount();
  });
  filter.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      docList.el.focus();
      docList.setActive(0);
    } else if (e.key === 'Enter') {
      const first = docList.first();
      if (first) openDocument(first, { focus: true });
    } else if (e.key === 'Escape' && filter.value) {
      filter.value = '';
      docList.setFilter('');
      renderCount();
    }
  });
  $('#btn-sidebar').addEventListener('click', () => setSidebarOpen(app.classList.contains('sidebar-hidden')));
}

/** Hidden at first on a narrow screen; the first listing. */
export function startSidebar() {
  if (narrowScreen()) setSidebarOpen(false);
  renderCount();
  refreshList();
}

function setSidebarOpen(open) {
  app.classList.toggle('sidebar-hidden', !open);
  $('#btn-sidebar').setAttribute('aria-expanded', String(open));
}

function renderCount() {
  const shown = docList.shown.length;
  const all = names.length;
  $('#doc-count').textContent = shown === all ? `${all} document${all === 1 ? '' : 's'}` : `${shown} of ${all} documents`;
}

/** Lists the documents again; the promise settles once the list is shown. */
export function refreshList() {
  // The answer on its way may predate what the caller just changed: ask once more after it.
  if (request) {
    again ||= request.then(() => {
      again = null;
      return refreshList();
    });
    return again;
  }
  request = api
    .listFiles()
    .then((list) => {
      offline = false;
      // The first answer always goes in: an empty list must say so.
      if (!loaded || list.join('\0') !== names.join('\0')) {
        loaded = true;
        names = list;
        docList.setNames(names);
        onNames(names);
        renderCount();
      }
    })
    .catch(() => {
      offline = true;
    })
    .finally(() => {
      request = null;
      onListed();
    });
  return request;
}

/** The open document's name, or null. */
export const setCurrent = (name) => docList.setCurrent(name);

/** Names marked as holding changes not on the server. */
export const setMarked = (set) => docList.setMarked(set);
