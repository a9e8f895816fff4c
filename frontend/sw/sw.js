// The editor's service worker: keeps the app shell (the index page and the hashed assets
// of this build) so that a reload while the server is away still shows the editor, which
// then works from the drafts in its journal. Documents and the API are never cached here:
// they always go to the server, and fail as they would without a worker.
//
// The build replaces SHELL with the files of this build; a new build is a new cache.
const SHELL = self.__INKPOT_SHELL;
const CACHE = `inkpot-shell-${SHELL.version}`;
const INDEX = '/';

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
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin || url.pathname.startsWith('/api/')) return;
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
