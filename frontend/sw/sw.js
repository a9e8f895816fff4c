// The editor's service worker: keeps the app shell (the index page and the hashed assets
// of this build) so that a reload while the server is away still shows the editor, and
// keeps the document list and the last documents read, so that the list and those
// documents can still be shown then. The server always answers first: a kept copy is
// only ever sent when the server cannot be reached, marked as such (KEPT), so that the
// editor never takes it for what the server says now.
//
// The build replaces SHELL with the files of this build; a new build is a new cache.
const SHELL = self.__INKPOT_SHELL;
const CACHE = `inkpot-shell-${SHELL.version}`;
const INDEX = '/';
// Documents and lists, kept across builds.
const DATA = 'inkpot-data';
const KEPT = 'Inkpot-Kept-Copy';
const KEEP_DOCUMENTS = 50;
const FILES = '/api/files';
// The lists the sidebar may show; asked without a query.
const LISTS = new Set([FILES, '/api/notes', '/api/tags']);

self.addEventListener('install', (event) => {
  event.waitUntil(
    caches
      .open(CACHE)
      .then((cache) => cache.addAll([INDEX, ...SHELL.files].map((url) => new Request(url, { cache: 'reload' }))))
      .then(() => self.skipWaiting()),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((keys) => Promise.all(keys.filter((k) => k.startsWith('inkpot-shell-') && k !== CACHE).map((k) => caches.delete(k))))
      .then(() => self.clients.claim()),
  );
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  if (request.method !== 'GET') {
    if (isWrite(request, url)) event.respondWith(writeThrough(event, url));
    return;
  }
  if (url.pathname.startsWith('/api/')) {
    if (isKeptUrl(url)) event.respondWith(networkOrKept(event, url));
    return;
  }
  if (request.mode === 'navigate') {
    // The server's page when it answers (so a new build shows at once), the kept one when not.
    event.respondWith(
      fetch(request).catch(() => caches.open(CACHE).then((cache) => cache.match(INDEX)).then((r) => r || Response.error())),
    );
    return;
  }
  if (url.pathname.startsWith('/static/assets/')) {
    // Hashed names never change their bytes: the kept copy is as good as the server's,
    // and an optional part fetched once (highlighting, math) is kept for the next time.
    event.respondWith(
      caches.match(request).then(
        (hit) =>
          hit ||
          fetch(request).then((response) => {
            if (response.ok && response.type === 'basic') {
              const copy = response.clone();
              caches.open(CACHE).then((cache) => cache.put(request, copy));
            }
            return response;
          }),
      ),
    );
  }
});

// --- documents and lists ----------------------------------------------------------------

const documentName = (url) => {
  if (!url.pathname.startsWith(`${FILES}/`)) return null;
  const rest = url.pathname.slice(FILES.length + 1);
  return rest && !rest.includes('/') ? rest : null;
};

function isKeptUrl(url) {
  if (url.search) return false;
  return LISTS.has(url.pathname) || documentName(url) !== null;
}

function isWrite(request, url) {
  if (url.search) return false;
  if (request.method === 'POST') return url.pathname === FILES;
  return (request.method === 'PUT' || request.method === 'DELETE') && documentName(url) !== null;
}

// Changes to the kept copies run one after another, so trimming never races a put.
let chain = Promise.resolve();
function serially(task) {
  const run = chain.then(task);
  chain = run.catch(() => {});
  return run;
}

// `body` may still be arriving: the reply goes on to the page meanwhile.
function keep(event, key, body, headers) {
  const h = new Headers({ 'Content-Type': headers.get('Content-Type') || 'application/octet-stream' });
  const tag = headers.get('ETag');
  if (tag) h.set('ETag', tag);
  h.set(KEPT, String(Date.now()));
  const done = Promise.resolve(body)
    .then((bytes) =>
      serially(async () => {
        const cache = await caches.open(DATA);
        await cache.put(key, new Response(bytes, { headers: h }));
        if (documentName(new URL(key)) !== null) await trim(cache);
      }),
    )
    .catch(() => {
      // A full quota, a reply cut short: only a later read without the server is the poorer.
    });
  event.waitUntil(done);
}

function forget(event, key) {
  event.waitUntil(serially(() => caches.open(DATA).then((cache) => cache.delete(key))).catch(() => {}));
}

// Only the last KEEP_DOCUMENTS documents read or written stay.
async function trim(cache) {
  const docs = (await cache.keys()).filter((r) => documentName(new URL(r.url)) !== null);
  if (docs.length <= KEEP_DOCUMENTS) return;
  const stamped = await Promise.all(
    docs.map(async (r) => ({ r, at: Number((await cache.match(r))?.headers.get(KEPT)) || 0 })),
  );
  stamped.sort((a, b) => a.at - b.at);
  await Promise.all(stamped.slice(0, docs.length - KEEP_DOCUMENTS).map(({ r }) => cache.delete(r)));
}

const keyOf = (url) => url.origin + url.pathname;

async function networkOrKept(event, url) {
  const request = event.request;
  const key = keyOf(url);
  let response;
  try {
    response = await fetch(request);
  } catch (e) {
    const kept = await caches.match(key, { cacheName: DATA }).catch(() => undefined);
    if (kept) return kept;
    throw e;
  }
  if (response.ok && response.type === 'basic') {
    keep(event, key, response.clone().arrayBuffer(), response.headers);
  } else if (response.status === 404 && documentName(url) !== null) {
    forget(event, key);
  }
  return response;
}

// A write the server took is what a read would now give: the kept copy follows it.
async function writeThrough(event, url) {
  const request = event.request;
  const body = request.method === 'DELETE' ? null : await request.clone().text().catch(() => null);
  const response = await fetch(request);
  if (!response.ok) return response;
  if (request.method === 'DELETE') {
    forget(event, keyOf(url));
    return response;
  }
  let sent = null;
  try {
    sent = JSON.parse(body);
  } catch {
    // Not the editor's own body: whatever the server made of it, the next read tells.
  }
  const name = request.method === 'POST' ? sent?.name : decodeURIComponent(documentName(url));
  if (typeof name !== 'string') return response;
  const key = `${self.location.origin}${FILES}/${encodeURIComponent(name)}`;
  const content = sent?.content ?? '';
  const tag = response.headers.get('ETag');
  if (typeof content !== 'string' || !tag) forget(event, key);
  else keep(event, key, content, new Headers({ 'Content-Type': 'text/markdown', ETag: tag }));
  return response;
}
