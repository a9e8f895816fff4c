// The sidebar's list of documents: the names as the server lists them (asked again when
// something may have changed), their order, the filters over them (words, a tag), the
// count, the tag tree, and showing or hiding the sidebar.
import * as api from './api.js';
import { DocList } from './doclist.js';
import { openDocument } from './workspace.js';
import { $ } from './ui.js';

let app, docList, onNames, onListed;
let tagTree = null; // loaded with the first listing
let names = [];
let notes = new Map(); // name -> { modified, created, tags }
let tags = [];
let sortBy = 'name';
let tagFilter = null;
let offline = false; // the last listing went unanswered (the names may be the ones kept)
let loaded = false;
let request = null;
let again = null;

const narrowScreen = () => matchMedia('(max-width: 800px)').matches;

/** Every listed name, sorted as the server has them. */
export const listedNames = () => names;

/** Whether the last listing went unanswered. */
export const listOffline = () => offline;

/** The tags the documents use, `[{ tag, count }]`. */
export const knownTags = () => tags;

/** Whether a note with `tags` has `tag` or a tag under it; tags compare without case. */
function hasTag(tags, tag) {
  const t = tag.toLowerCase();
  return tags.some((x) => {
    const f = x.toLowerCase();
    return f === t || f.startsWith(`${t}/`);
  });
}

const SORTS = {
  // As the server sorts them.
  name: null,
  // Newest first; a note without the time goes last.
  modified: (a, b) => (b.modified ?? -Infinity) - (a.modified ?? -Infinity),
  created: (a, b) => (b.created ?? -Infinity) - (a.created ?? -Infinity),
};

function storedSort() {
  try {
    const v = localStorage.getItem('inkpot.sort');
    return v in SORTS ? v : 'name';
  } catch {
    return 'name';
  }
}

// The list in the chosen order; a stable sort keeps the server's order among equals.
function showNames() {
  const by = SORTS[sortBy];
  const none = { modified: null, created: null };
  docList.setNames(by ? [...names].sort((a, b) => by(notes.get(a) || none, notes.get(b) || none)) : names);
  renderCount();
}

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

  const sort = $('#sort');
  sortBy = storedSort();
  sort.value = sortBy;
  sort.addEventListener('change', () => {
    sortBy = sort.value in SORTS ? sort.value : 'name';
    try {
      localStorage.setItem('inkpot.sort', sortBy);
    } catch {
      // The order is a convenience only.
    }
    showNames();
  });

  $('#tag-filter-clear').addEventListener('click', () => {
    filterByTag(null);
    docList.el.focus();
  });
  const toggle = $('#tags-toggle');
  const setTagsOpen = (open) => {
    toggle.setAttribute('aria-expanded', String(open));
    $('#tag-tree').hidden = !open;
  };
  let stored = null;
  try {
    stored = localStorage.getItem('inkpot.tags');
  } catch {
    // open, then
  }
  setTagsOpen(stored !== 'closed');
  toggle.addEventListener('click', () => {
    const open = toggle.getAttribute('aria-expanded') !== 'true';
    setTagsOpen(open);
    try {
      localStorage.setItem('inkpot.tags', open ? 'open' : 'closed');
    } catch {
      // a convenience only
    }
  });
}

/**
 * Shows only the documents tagged `tag` or a tag under it (null: every document), from the
 * tags of the last listing.
 */
export function filterByTag(tag) {
  tagFilter = tag || null;
  docList.setKeep(tagFilter ? (name) => hasTag(notes.get(name)?.tags || [], tagFilter) : null);
  tagTree?.select(tagFilter);
  $('#tag-filter').hidden = !tagFilter;
  $('#tag-filter-text').textContent = tagFilter ? `Tagged #${tagFilter}` : '';
  if (tagFilter && app.classList.contains('sidebar-hidden')) setSidebarOpen(true);
  renderCount();
}

/** Hidden at first on a narrow screen; the first listing. */
export function startSidebar() {
  if (narrowScreen()) setSidebarOpen(false);
  renderCount();
  loadTree();
  // A tag chip's own address (opened in a new tab, say).
  const tag = new URLSearchParams(location.search).get('tag');
  if (tag) filterByTag(tag);
  refreshList();
}

// The tree has nothing to show before the tags come: it loads meanwhile (again with the
// next listing when the server is away).
let treeLoading = null;
function loadTree() {
  treeLoading ||= import('./tagtree.js').then(
    ({ TagTree }) => {
      tagTree = new TagTree($('#tag-tree'), { onSelect: filterByTag });
      tagTree.setTags(tags);
      if (tagFilter) tagTree.select(tagFilter);
    },
    () => (treeLoading = null),
  );
}

function setSidebarOpen(open) {
  app.classList.toggle('sidebar-hidden', !open);
  $('#btn-sidebar').setAttribute('aria-expanded', String(open));
}

function renderCount() {
  const shown = docList.shown.length;
  const all = names.length;
  const count = shown === all ? `${all} document${all === 1 ? '' : 's'}` : `${shown} of ${all} documents`;
  // Without the server the names are the ones last listed, if any: never "0 documents".
  let text = count;
  if (offline) text = loaded ? `${count} · server unreachable` : 'No documents listed: server unreachable';
  $('#doc-count').textContent = text;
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
  // The tags come with the notes: a change to one changes the other.
  const tagsRead = api.listTags().then(
    (list) => {
      loadTree();
      if (JSON.stringify(list) === JSON.stringify(tags)) return;
      tags = list;
      tagTree?.setTags(tags);
    },
    () => {}, // the tree stays as it was; the listing says whether the server is there
  );
  request = api
    .listNotesOrKept()
    .then(({ notes: list, kept }) => {
      offline = kept;
      const listed = list.map((n) => n.name);
      const namesChanged = listed.join('\0') !== names.join('\0');
      const before = notes;
      notes = new Map(list.map(({ name, ...rest }) => [name, rest]));
      // The first answer always goes in: an empty list must say so.
      if (!loaded || namesChanged || JSON.stringify([...before]) !== JSON.stringify([...notes])) {
        const first = !loaded;
        loaded = true;
        names = listed;
        showNames();
        if (first || namesChanged) onNames(names);
      }
    })
    .catch((e) => {
      // Refused for want of a login is not a server out of reach.
      offline = !(e instanceof api.ApiError && e.signedOut);
    })
    .then(() => tagsRead)
    .finally(() => {
      request = null;
      renderCount();
      onListed();
    });
  return request;
}

/** The open document's name, or null. */
export const setCurrent = (name) => docList.setCurrent(name);

/** Names marked as holding changes not on the server. */
export const setMarked = (set) => docList.setMarked(set);
