// The draft journal: every edit lands in IndexedDB before it is sent, and leaves only once
// the server holds exactly that text. A crash, a closed tab or a dead server therefore
// loses nothing; the next load finds the draft and offers it back.
//
// One record per document: { name, text, base, time }. `base` is the server text the
// draft was made from (null when unknown), so a restore can tell whether the server
// moved on in the meantime.

const DB_NAME = 'inkpot';
const STORE = 'drafts';

let dbPromise = null;
// Without IndexedDB (some private modes) drafts live in memory: still better than nothing,
// and `durable` lets the interface say so.
const memory = new Map();
export let durable = typeof indexedDB !== 'undefined';

function open() {
  if (!durable) return Promise.resolve(null);
  if (!dbPromise) {
    dbPromise = new Promise((resolve) => {
      const req = indexedDB.open(DB_NAME, 1);
      req.onupgradeneeded = () => req.result.createObjectStore(STORE, { keyPath: 'name' });
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => {
        durable = false;
        resolve(null);
      };
      req.onblocked = () => {};
    });
  }
  return dbPromise;
}

function run(mode, fn) {
  return open().then(
    (db) =>
      new Promise((resolve, reject) => {
        if (!db) {
          resolve(fn(null));
          return;
        }
        const tx = db.transaction(STORE, mode, { durability: 'strict' });
        let result;
        const req = fn(tx.objectStore(STORE));
        if (req) req.onsuccess = () => (result = req.result);
        tx.oncomplete = () => resolve(result);
        tx.onerror = () => reject(tx.error);
        tx.onabort = () => reject(tx.error || new Error('journal transaction aborted'));
      }),
  );
}

// Writes to one name are chained so that a slow earlier write can never land after a
// later one and resurrect older text.
const chains = new Map();
function chain(name, task) {
  const prev = chains.get(name) || Promise.resolve();
  const next = prev.catch(() => {}).then(task);
  chains.set(name, next);
  next.finally(() => {
    if (chains.get(name) === next) chains.delete(name);
  });
  return next;
}

/** Records the draft; resolves once it is committed. */
export function put(name, text, base) {
  const record = { name, text, base: base ?? null, time: Date.now() };
  return chain(name, () =>
    run('readwrite', (store) => {
      if (!store) return void memory.set(name, record);
      return store.put(record);
    }),
  );
}

/** Resolves with the draft of `name`, or undefined. */
export function get(name) {
  return chain(name, () =>
    run('readonly', (store) => (store ? store.get(name) : void 0)).then((r) => (durable ? r : memory.get(name))),
  );
}

/** Resolves with every draft. */
export function all() {
  return open().then((db) => {
    if (!db) return [...memory.values()];
    return run('readonly', (store) => store.getAll());
  });
}

/**
 * Drops the draft of `name`, but only while it still holds `ifText` (when given): a save
 * that finished must not wipe out keystrokes journaled after it started.
 */
export function remove(name, ifText) {
  return chain(name, () =>
    run('readwrite', (store) => {
      if (!store) {
        const r = memory.get(name);
        if (r && (ifText === undefined || r.text === ifText)) memory.delete(name);
        return null;
      }
      const req = store.get(name);
      req.onsuccess = () => {
        const r = req.result;
        if (r && (ifText === undefined || r.text === ifText)) store.delete(name);
      };
      return null;
    }),
  );
}
