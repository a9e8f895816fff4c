// The files API of the server, and nothing else. Every call either resolves with its
// result or rejects with an ApiError carrying the server's own "error" text, so the
// callers can show it as it comes.

const ROOT = '/api/files';
// A save that hangs must turn into a visible failure, not a "Saving" that never ends.
const TIMEOUT_MS = 15000;
// Marks a reply the service worker made from its kept copy because the server could not be
// reached: it says what the server last said, not what it says now.
const KEPT = 'Inkpot-Kept-Copy';

const unreachable = () => new ApiError('Cannot reach the server', 0);

export class ApiError extends Error {
  constructor(message, status, tag = null) {
    super(message);
    this.name = 'ApiError';
    this.status = status; // 0: the server could not be reached
    this.tag = tag; // with 412: the document's current ETag (null: it is missing)
  }
  /** The write was refused because the document is not the version it was based on. */
  get stale() {
    return this.status === 412;
  }
  get offline() {
    return this.status === 0;
  }
  /** Refused for want of a session: nothing reaches the server until the user signs in. */
  get signedOut() {
    return this.status === 401;
  }
}

// The two refusals that mean "sign in first", as opposed to a wrong password.
export const SIGNED_OUT_ERRORS = new Set(['login required', 'remote access is not set up']);
let unauthorized = () => {};

/** `fn(message)` runs whenever a call is refused because the browser is not signed in. */
export function onUnauthorized(fn) {
  unauthorized = fn;
}

/** Tells the listener of onUnauthorized about a 401 with `message`, when it means signed out. */
export function noteRefusal(status, message) {
  if (status === 401 && SIGNED_OUT_ERRORS.has(message)) unauthorized(message);
}

// A name is one path element; spaces, "#", "?", "%" and non-ASCII must be escaped.
export function fileUrl(name) {
  return `${ROOT}/${encodeURIComponent(name)}`;
}

export async function call(url, init = {}) {
  let res;
  try {
    res = await fetch(url, {
      cache: 'no-store',
      credentials: 'same-origin',
      signal: AbortSignal.timeout(TIMEOUT_MS),
      ...init,
    });
  } catch (e) {
    if (e && e.name === 'TimeoutError') throw new ApiError('The server did not answer in time', 0);
    throw unreachable();
  }
  if (!res.ok) {
    let message = '';
    try {
      const body = await res.json();
      if (body && typeof body.error === 'string') message = body.error;
    } catch {
      // Not a JSON error object (a proxy, a crash page): fall back to the status line.
    }
    noteRefusal(res.status, message);
    throw new ApiError(message || `The server answered ${res.status} ${res.statusText}`.trim(), res.status, res.headers.get('ETag'));
  }
  return res;
}

/**
 * Request headers of a conditional write: `ifMatch` (the tag the write is based on),
 * `ifNoneMatch` ('*': only when missing), `choice` ('keep-mine' in a conflict, 'restore' for an
 * earlier version: the user chose this write over the version it replaces, which the server
 * then keeps in the history whatever its retention says).
 */
function conditionHeaders({ ifMatch, ifNoneMatch, choice } = {}) {
  const h = {};
  if (ifMatch) h['If-Match'] = ifMatch;
  if (ifNoneMatch) h['If-None-Match'] = ifNoneMatch;
  if (choice) h['Inkpot-Conflict-Choice'] = choice;
  return h;
}

function jsonInit(method, body, condition) {
  return {
    method,
    headers: { 'Content-Type': 'application/json', ...conditionHeaders(condition) },
    body: JSON.stringify(body),
  };
}

/** Resolves with the sorted array of document names. */
export async function listFiles() {
  const res = await call(ROOT);
  const names = await res.json();
  if (!Array.isArray(names)) throw new ApiError('The server sent an unexpected list', res.status);
  return names.filter((n) => typeof n === 'string');
}

/**
 * Resolves with the documents as the list shows them, sorted as listFiles sorts them:
 * `[{ name, modified, created, tags }]` (times in milliseconds; created null when unknown).
 */
export async function listNotes() {
  const { notes, kept } = await listNotesOrKept();
  if (kept) throw unreachable();
  return notes;
}

/**
 * Like listNotes, or the list last read when the server cannot be reached (`kept` true):
 * resolves with { notes, kept }.
 */
export async function listNotesOrKept() {
  const res = await call('/api/notes');
  const kept = res.headers.has(KEPT);
  const notes = await res.json();
  if (!Array.isArray(notes)) throw new ApiError('The server sent an unexpected list', res.status);
  const time = (t) => (typeof t === 'string' && !Number.isNaN(Date.parse(t)) ? Date.parse(t) : null);
  const list = notes
    .filter((n) => n && typeof n.name === 'string')
    .map((n) => ({
      name: n.name,
      modified: time(n.modified),
      created: time(n.created),
      tags: Array.isArray(n.tags) ? n.tags.filter((t) => typeof t === 'string') : [],
    }));
  return { notes: list, kept };
}

/** Resolves with the tags the documents use, `[{ tag, count }]` by tag. */
export async function listTags() {
  const res = await call('/api/tags');
  const tags = await res.json();
  if (!Array.isArray(tags)) throw new ApiError('The server sent an unexpected list', res.status);
  return tags.filter((t) => t && typeof t.tag === 'string' && Number.isInteger(t.count));
}

/**
 * A document whose bytes are not valid UTF-8. No text stands for them: anything written
 * back from the editor would change them, so such a document is only ever shown, with
 * the invalid bytes as U+FFFD in `text`.
 */
export class Undecodable {
  constructor(bytes) {
    this.bytes = bytes;
    this.text = new TextDecoder().decode(bytes);
  }
}

/** True when two reads (text, null or Undecodable) hold the same bytes. */
export function sameContent(a, b) {
  if (!(a instanceof Undecodable) || !(b instanceof Undecodable)) return a === b;
  return a.bytes.length === b.bytes.length && a.bytes.every((v, i) => v === b.bytes[i]);
}

// A byte order mark is kept as U+FEFF, so saving writes it back.
const utf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

/**
 * Resolves with the document's text, an Undecodable when its bytes are not valid UTF-8,
 * or null when the server has no such document.
 */
export async function readFile(name) {
  return (await readFileTagged(name)).content;
}

/**
 * Like readFile, with the ETag of exactly those bytes (`tag`, null when missing). With
 * `orKept`, the copy last read stands in when the server cannot be reached (`kept` true).
 */
export async function readFileTagged(name, { orKept = false } = {}) {
  try {
    const res = await call(fileUrl(name));
    const kept = res.headers.has(KEPT);
    if (kept && !orKept) throw unreachable();
    const tag = res.headers.get('ETag');
    const bytes = new Uint8Array(await res.arrayBuffer());
    try {
      return { content: utf8.decode(bytes), tag, kept };
    } catch {
      return { content: new Undecodable(bytes), tag, kept };
    }
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) return { content: null, tag: null };
    throw e;
  }
}

/**
 * Creates the document, or replaces one of that name (unless `condition` says otherwise, see
 * conditionHeaders). Resolves with the new ETag.
 */
export async function createFile(name, content, condition) {
  const res = await call(ROOT, jsonInit('POST', { name, content }, condition));
  return res.headers.get('ETag');
}

/** Replaces the document's text (the server creates a missing one); resolves with the new ETag. */
export async function saveFile(name, content, condition) {
  const res = await call(fileUrl(name), jsonInit('PUT', { content }, condition));
  return res.headers.get('ETag');
}

/**
 * Renames the document on the server (the same file: its history and the links to it in other
 * notes follow), when `condition.ifMatch` still names its content. Resolves with the ETag of
 * the document under its new name.
 */
export async function renameFile(from, to, condition) {
  const res = await call('/api/rename', jsonInit('POST', { from, to }, condition));
  return res.headers.get('ETag');
}

export async function deleteFile(name, condition) {
  await call(fileUrl(name), { method: 'DELETE', headers: conditionHeaders(condition) });
}
