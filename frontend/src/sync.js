// One open document and everything that keeps it safe: the journal before every send,
// autosave, retries, conditional writes, conflicts, and the single-writer rule between tabs.
//
// `base` is the text last read from or written to the server (null: the server has no
// such document; an api.Undecodable: bytes that are not UTF-8), and `tag` its ETag. Every
// write carries that tag (If-Match; If-None-Match: * for a document not there yet), so the
// server refuses it when someone else changed the document since; then the user decides
// what happens, never this code.
import * as api from './api.js';
import * as journal from './journal.js';
import { hasConflictMarkers, merge3 } from './diff.js';
import { lineBreakOf } from './linebreaks.js';

// The "inkpot.autosaveMs" setting exists for the browser tests, which hold autosave back
// to tell its saves from the ones they cause; nothing in the app sets it.
const AUTOSAVE_MS = Number(safeSetting('inkpot.autosaveMs')) || 1000;
// A save waits for a pause in the typing, but never longer than this after the first
// change it would carry: steady typing must still reach the server. (A test that holds
// autosave back holds this back too.)
const AUTOSAVE_MAX_WAIT_MS = Math.max(5000, AUTOSAVE_MS);
const RETRY_MS = [1000, 2000, 4000, 8000, 15000];
const BROADCAST_MS = 120;
const BROADCAST_BIG_MS = 600;
const BIG_TEXT = 256 * 1024;
const JOURNAL_DELAY_MS = 60;

export const tabId = Math.random().toString(36).slice(2);
export const channel = typeof BroadcastChannel !== 'undefined' ? new BroadcastChannel('inkpot') : null;

export function broadcast(message) {
  channel?.postMessage({ ...message, from: tabId });
}

const lockName = (name) => `inkpot-doc:${name}`;

function safeSetting(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** The text the editor shows for what a read gave. */
const textOf = (content) => (content instanceof api.Undecodable ? content.text : content ?? '');

/**
 * Why the editor cannot write `content` back byte for byte ('' when it can): 'bytes' for
 * text that is not UTF-8, 'line-endings' for mixed line breaks.
 */
function uneditableReason(content) {
  if (content instanceof api.Undecodable) return 'bytes';
  if (typeof content === 'string' && lineBreakOf(content) === null) return 'line-endings';
  return '';
}

/** Names of documents another tab (or this one) currently writes. */
export async function heldDocuments() {
  if (!navigator.locks?.query) return new Set();
  const { held } = await navigator.locks.query();
  return new Set(held.map((l) => l.name).filter((n) => n.startsWith('inkpot-doc:')).map((n) => n.slice(11)));
}

/**
 * Events: 'change' whenever anything shown about the session changes.
 * `editor` is the app's editor (load, replace, setReadOnly, getText).
 */
export class DocSession extends EventTarget {
  constructor(name, editor) {
    super();
    this.name = name;
    this.editor = editor;
    this.phase = 'loading'; // loading | ready | missing | error | conflict | closed
    this.role = 'writer'; // writer | follower
    this.base = null;
    this.tag = null; // ETag of base; undefined: not known (base came from the journal)
    this.choice = ''; // the next save was chosen over the version it replaces ('keep-mine', 'restore')
    this.text = '';
    this.saveState = 'saved'; // saved | unsaved | saving | failed
    this.error = '';
    this.offline = false;
    this.lastSaved = null;
    this.conflict = null; // { mine, theirs, base }: theirs null when deleted on the server
    this.recovery = null; // a journaled draft offered back
    this.merging = false; // conflict markers from a merge are in the text
    this.journalError = '';
    this.discarded = false; // deleted or renamed away: never save under this name again
    this.uneditable = ''; // why the content must not be written back (see uneditableReason)
    this.autosaveTimer = 0;
    this.pendingSince = 0; // when the oldest change not yet in a save was made (0: none)
    this.retryTimer = 0;
    this.retryIndex = 0;
    this.retryAt = 0;
    this.queue = Promise.resolve();
    this.busy = 0;
    this.releaseLock = null;
    this.lockAbort = null;
    this.jLatest = undefined;
    this.jWritten = undefined;
    this.jRunning = null;
    this.jTimer = 0;
    this.broadcastTimer = 0;
    this.onMessage = (e) => this.handleMessage(e.data);
    channel?.addEventListener('message', this.onMessage);
  }

  emit() {
    this.dispatchEvent(new Event('change'));
  }

  get dirty() {
    if (this.uneditable) return false;
    return this.base === null ? this.text !== '' : this.text !== this.base;
  }

  /** Takes `content` (with its ETag) as the server's version: the base, and whether it may be edited. */
  setBase(content, tag) {
    this.base = content;
    this.tag = tag;
    this.uneditable = uneditableReason(content);
  }

  /**
   * Reads the server's version; resolves with { content, tag, kept }. With `orKept` the
   * copy last read (kept true) stands in for a server that cannot be reached.
   */
  readServer({ orKept = false } = {}) {
    return api.readFileTagged(this.name, { orKept });
  }

  /** True while something typed here is not yet known to be on the server. */
  get unsafe() {
    if (this.discarded || this.role !== 'writer') return false;
    return this.dirty || this.saveState === 'saving' || this.phase === 'conflict';
  }

  // Server operations of one session never overlap, so a slow read can never be taken for
  // the state after a write that was sent later.
  serial(task) {
    this.busy++;
    const run = this.queue.then(task).finally(() => this.busy--);
    this.queue = run.catch(() => {});
    return run;
  }

  async open({ anchor, topLine } = {}) {
    this.position = { anchor, topLine };
    const writer = await this.acquireLock();
    if (this.phase === 'closed') return;
    if (writer) await this.loadAsWriter();
    else await this.loadAsFollower();
  }

  // --- tabs ---------------------------------------------------------------------------

  acquireLock() {
    if (!navigator.locks) return Promise.resolve(true);
    return new Promise((resolve) => {
      navigator.locks
        .request(lockName(this.name), { ifAvailable: true }, (lock) => {
          if (!lock) {
            resolve(false);
            this.waitForLock();
            return undefined;
          }
          resolve(true);
          return new Promise((r) => (this.releaseLock = r));
        })
        .catch(() => resolve(true));
    });
  }

  // A follower queues for the lock, so it takes over as soon as the writing tab closes or
  // hands over.
  waitForLock() {
    this.lockAbort = new AbortController();
    navigator.locks
      .request(lockName(this.name), { signal: this.lockAbort.signal }, async () => {
        if (this.phase === 'closed') return;
        this.lockAbort = null;
        const held = new Promise((r) => (this.releaseLock = r));
        await this.becomeWriter();
        await held;
      })
      .catch(() => {});
  }

  async loadAsFollower() {
    this.role = 'follower';
    let server;
    let tag;
    try {
      ({ content: server, tag } = await this.readServer({ orKept: true }));
    } catch (e) {
      this.phase = 'error';
      this.error = e.message;
      this.emit();
      return;
    }
    if (this.phase === 'closed') return;
    this.setBase(server, tag);
    this.text = textOf(server);
    this.editor.load(this.text, this.position);
    this.editor.setReadOnly(true);
    this.phase = server === null ? 'missing' : 'ready';
    this.emit();
    broadcast({ type: 'hello', name: this.name });
  }

  async becomeWriter() {
    if (this.phase === 'closed') return;
    this.role = 'writer';
    // The previous writer may have died with unsaved text: its draft is in the journal.
    let server;
    let tag;
    try {
      ({ content: server, tag } = await this.readServer());
    } catch (e) {
      server = undefined;
      this.error = e.message;
    }
    const draft = await journal.get(this.name).catch(() => undefined);
    if (server !== undefined) this.setBase(server, tag);
    if (draft && draft.text !== server) {
      if (draft.text === this.text && draft.base === this.base && !this.uneditable) {
        // A handover: we were already showing exactly this text, so carry on with it.
        this.saveState = 'unsaved';
        this.scheduleAutosave();
      } else {
        this.recovery = draft;
      }
    } else if (draft) {
      journal.remove(this.name, draft.text).catch(() => {});
    }
    if (server !== undefined && this.phase !== 'conflict') {
      const shown = textOf(server);
      if (this.text !== shown && (this.uneditable || (!this.recovery && !(draft && draft.text === this.text)))) {
        this.editor.replace(shown);
      }
      this.text = this.uneditable ? shown : this.editor.getText();
      this.phase = server === null && this.text === '' && !this.recovery ? 'missing' : 'ready';
    }
    this.editor.setReadOnly(this.recovery !== null || Boolean(this.uneditable));
    if (!this.dirty) this.saveState = 'saved';
    this.emit();
  }

  /** Asks the writing tab to hand this document over. */
  requestTakeover() {
    broadcast({ type: 'takeover', name: this.name });
  }

  async handOver() {
    await this.serial(() => this.saveNow(false));
    if (this.phase === 'closed' || !this.releaseLock) return;
    this.cancelTimers();
    this.role = 'follower';
    this.editor.setReadOnly(true);
    const release = this.releaseLock;
    this.releaseLock = null;
    release();
    this.waitForLock();
    this.emit();
  }

  handleMessage(m) {
    if (!m || m.name !== this.name || this.phase === 'closed') return;
    if (this.role === 'writer') {
      if (m.type === 'hello') this.broadcastText(true);
      else if (m.type === 'takeover') this.handOver();
      return;
    }
    if (m.type === 'text') {
      this.base = m.base;
      this.tag = m.tag;
      this.uneditable = m.uneditable ?? '';
      this.saveState = m.saveState;
      this.lastSaved = m.lastSaved ? new Date(m.lastSaved) : null;
      if (m.text !== this.text) {
        this.text = m.text;
        this.editor.replace(m.text);
      }
      if (this.phase === 'missing' && m.base !== null) this.phase = 'ready';
      this.emit();
    }
  }

  broadcastText(now = false) {
    if (this.role !== 'writer' || !channel) return;
    const send = () => {
      this.broadcastTimer = 0;
      broadcast({
        type: 'text',
        name: this.name,
        text: this.text,
        base: this.base,
        tag: this.tag,
        uneditable: this.uneditable,
        saveState: this.saveState,
        lastSaved: this.lastSaved ? this.lastSaved.getTime() : null,
      });
    };
    if (now) {
      clearTimeout(this.broadcastTimer);
      send();
    } else if (!this.broadcastTimer) {
      // Every message copies the whole text: big ones go less often.
      this.broadcastTimer = setTimeout(send, this.text.length > BIG_TEXT ? BROADCAST_BIG_MS : BROADCAST_MS);
    }
  }

  // --- loading --------------------------------------------------------------------------

  async loadAsWriter() {
    this.role = 'writer';
    let server;
    let tag;
    let kept = false;
    let failure = null;
    try {
      ({ content: server, tag, kept } = await this.readServer({ orKept: true }));
    } catch (e) {
      failure = e;
    }
    const draft = await journal.get(this.name).catch(() => undefined);
    if (this.phase === 'closed') return;
    // With a draft, work goes on from it as it does when nothing was kept.
    if (kept && draft) failure = new api.ApiError('Cannot reach the server', 0);

    if (failure) {
      if (!draft) {
        this.phase = 'error';
        this.error = failure.message;
        this.emit();
        return;
      }
      // The server is away but the journal has our text: keep working on it, saves retry.
      this.base = draft.base;
      this.tag = undefined;
      this.text = draft.text;
      this.editor.load(this.text, this.position);
      this.phase = 'ready';
      this.fail(failure);
      return;
    }

    this.setBase(server, tag);
    this.text = textOf(server);
    this.editor.load(this.text, this.position);
    if (draft && draft.text !== (server ?? '')) {
      this.recovery = draft;
      this.editor.setReadOnly(true);
    } else if (this.uneditable) {
      this.editor.setReadOnly(true);
    } else if (draft) {
      journal.remove(this.name, draft.text).catch(() => {});
    }
    this.phase = server === null && !this.recovery ? 'missing' : 'ready';
    // The copy last read, with its tag: edits go to the journal, and are saved over that
    // version only, once the server is back.
    this.offline = kept;
    this.emit();
  }

  /** Takes the offered draft back into the editor. */
  restoreDraft() {
    const draft = this.recovery;
    if (!draft) return;
    this.recovery = null;
    this.editor.setReadOnly(false);
    if (!this.uneditable && (draft.base === this.base || draft.text === this.base)) {
      this.editor.replace(draft.text, { undoable: true, external: false });
    } else {
      // The server moved on since the draft was made: the user compares and decides.
      this.enterConflict(draft.text, this.base, draft.base, this.tag);
    }
    this.emit();
  }

  discardDraft() {
    const draft = this.recovery;
    if (!draft) return;
    this.recovery = null;
    this.editor.setReadOnly(Boolean(this.uneditable));
    journal.remove(this.name, draft.text).catch(() => {});
    if (this.base === null) this.phase = 'missing';
    this.emit();
  }

  // --- editing and saving -------------------------------------------------------------------

  /** The editor's text changed; `typed` is false for changes made from outside. */
  edit(text, typed) {
    this.text = text;
    if (this.uneditable) {
      this.emit();
      return;
    }
    if (this.role !== 'writer' || this.phase === 'closed' || this.discarded) return;
    if (this.phase === 'missing' && text !== '') this.phase = 'ready';
    if (this.merging && !hasConflictMarkers(text)) this.merging = false;
    if (this.dirty) {
      this.writeJournal(text);
      this.pendingSince ||= Date.now();
      if (this.saveState === 'saved') this.saveState = 'unsaved';
      this.scheduleAutosave();
    } else {
      if (this.saveState !== 'saving') this.saveState = 'saved';
      this.clearJournal(text);
    }
    if (typed || this.dirty) this.broadcastText();
    else this.broadcastText(true);
    this.emit();
  }

  // Journal writes are coalesced: while one is running only the newest text waits, so a
  // large document is not written once per keystroke.
  writeJournal(text, now = false) {
    this.jLatest = text;
    // Big texts wait a moment, so a burst of keys costs one copy into the journal, made
    // after the keys have been painted.
    if (!this.jRunning && !now && text.length > BIG_TEXT) {
      this.jTimer ||= setTimeout(() => this.flushJournal(), JOURNAL_DELAY_MS);
      return Promise.resolve();
    }
    if (!this.jRunning) {
      clearTimeout(this.jTimer);
      this.jTimer = 0;
      // The loop may finish without ever waiting (nothing new to write), so only the
      // caller, after storing the promise, may clear it: clearing it inside the loop
      // would run before the store and leave a finished loop standing for ever, and no
      // later draft would be written.
      const run = this.journalLoop();
      this.jRunning = run;
      run.then(() => {
        if (this.jRunning !== run) return;
        this.jRunning = null;
        // Text that came in as the loop ended is not left waiting for the next keystroke.
        if (!this.journalError && this.jLatest !== undefined && this.jLatest !== this.jWritten) this.writeJournal(this.jLatest);
      });
    }
    return this.jRunning;
  }

  async journalLoop() {
    try {
      while (this.jLatest !== undefined && this.jLatest !== this.jWritten) {
        const t = this.jLatest;
        await journal.put(this.name, t, this.base);
        this.jWritten = t;
      }
      if (this.journalError) {
        this.journalError = '';
        this.emit();
      }
    } catch (e) {
      this.journalError = `Drafts cannot be kept in this browser (${e?.message || e}).`;
      this.emit();
    }
  }

  flushJournal() {
    if (this.jTimer) {
      clearTimeout(this.jTimer);
      this.jTimer = 0;
      if (this.jLatest !== undefined) this.writeJournal(this.jLatest, true);
    }
    return this.jRunning || Promise.resolve();
  }

  clearJournal(text) {
    this.jLatest = undefined;
    this.jWritten = undefined;
    return this.flushJournal()
      .then(() => journal.remove(this.name, text))
      .catch(() => {});
  }

  cancelTimers() {
    clearTimeout(this.autosaveTimer);
    clearTimeout(this.retryTimer);
    this.autosaveTimer = 0;
    this.retryTimer = 0;
  }

  scheduleAutosave() {
    clearTimeout(this.autosaveTimer);
    if (this.role !== 'writer' || this.phase !== 'ready' || this.merging) return;
    // After a failure the retry timer owns the next attempt.
    if (this.saveState === 'failed' && this.retryTimer) return;
    const overdue = (this.pendingSince || Date.now()) + AUTOSAVE_MAX_WAIT_MS - Date.now();
    this.autosaveTimer = setTimeout(() => this.save(), Math.max(0, Math.min(AUTOSAVE_MS, overdue)));
  }

  /** Saves now; `explicit` (the keyboard or the button) also saves over merge markers. */
  save(explicit = false) {
    return this.serial(() => this.saveNow(explicit));
  }

  async saveNow(explicit) {
    this.cancelTimers();
    if (this.role !== 'writer' || this.phase !== 'ready' || this.recovery || this.discarded || this.uneditable) return;
    if (this.merging && !explicit) return;
    const text = this.text;
    if (!this.dirty) {
      if (this.saveState !== 'saved') {
        this.saveState = 'saved';
        this.emit();
      }
      return;
    }
    this.saveState = 'saving';
    // Changes made from here on wait for the next save.
    this.pendingSince = 0;
    this.emit();
    try {
      this.writeJournal(text);
      await this.flushJournal();
      const tag = await this.writeConditionally(text);
      if (tag === undefined) return; // refused: the conflict view is open
      this.base = text;
      this.tag = tag;
      this.lastSaved = new Date();
      this.error = '';
      this.offline = false;
      this.retryIndex = 0;
      this.merging = this.merging && hasConflictMarkers(this.text);
      if (this.text === text) {
        this.saveState = 'saved';
        await this.clearJournal(text);
      } else {
        this.saveState = 'unsaved';
        this.writeJournal(this.text);
        this.scheduleAutosave();
      }
      this.broadcastText(true);
      this.emit();
    } catch (e) {
      this.fail(e);
    }
  }

  /**
   * Sends `text` based on the version last read. Resolves with the new ETag, or undefined
   * when the server has another version than that one: then nothing was written and the
   * conflict view is open (unless the other version is this very text).
   */
  async writeConditionally(text) {
    let condition;
    if (this.tag) condition = { ifMatch: this.tag };
    else if (this.base === null) condition = { ifNoneMatch: '*' };
    else {
      // The base came from the journal while the server was away: learn its tag, as long
      // as the server still has that version.
      const server = await this.readServer();
      if (this.phase !== 'ready') return undefined;
      if (server.content === text && server.tag) return server.tag;
      if (!api.sameContent(server.content, this.base)) {
        this.enterConflict(this.text, server.content, this.base, server.tag);
        return undefined;
      }
      condition = server.tag ? { ifMatch: server.tag } : { ifNoneMatch: '*' };
    }
    if (this.choice) condition.choice = this.choice;
    try {
      const tag = await api.saveFile(this.name, text, condition);
      this.choice = '';
      return tag;
    } catch (e) {
      if (!(e instanceof api.ApiError) || !e.stale) throw e;
    }
    const server = await this.readServer();
    if (this.phase !== 'ready') return undefined;
    // Someone else saved exactly this text: nothing is in conflict.
    if (server.content === text && server.tag) {
      this.choice = '';
      return server.tag;
    }
    this.enterConflict(this.text, server.content, this.base, server.tag);
    return undefined;
  }

  fail(e) {
    this.saveState = 'failed';
    this.error = e?.message || String(e);
    this.offline = Boolean(e?.offline);
    const delay = RETRY_MS[Math.min(this.retryIndex, RETRY_MS.length - 1)];
    this.retryIndex++;
    this.retryAt = Date.now() + delay;
    clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = 0;
      this.save();
    }, delay);
    this.broadcastText(true);
    this.emit();
  }

  /** Retries a failed save at once (the network came back, the window got focus). */
  retryNow() {
    if (this.saveState === 'failed') this.save();
  }

  // --- outside changes and conflicts --------------------------------------------------------

  /** Reads the document again and takes in outside changes; never overwrites anything. */
  poll() {
    if (this.role !== 'writer' || this.phase !== 'ready' || this.recovery || this.busy) return Promise.resolve();
    return this.serial(async () => {
      let server;
      let tag;
      try {
        ({ content: server, tag } = await this.readServer());
      } catch (e) {
        if (!this.offline) {
          this.offline = e.offline;
          this.emit();
        }
        return;
      }
      if (this.phase !== 'ready') return;
      if (this.offline) {
        this.offline = false;
        this.emit();
        if (this.saveState === 'failed') setTimeout(() => this.retryNow(), 0);
      }
      if (api.sameContent(server, this.base)) {
        // The same bytes have the same tag; this learns it when it was not known.
        this.tag = tag;
        return;
      }
      if (server === this.text && !this.uneditable) {
        this.base = server;
        this.tag = tag;
        this.edit(this.text, false);
      } else if (!this.dirty && server !== null) {
        // Nothing unsaved here: follow the outside change in place, read-only if it has
        // to be, editable again once it may be.
        this.setBase(server, tag);
        this.editor.setReadOnly(Boolean(this.uneditable));
        this.editor.replace(textOf(server));
        this.edit(this.uneditable ? textOf(server) : this.editor.getText(), false);
        this.dispatchEvent(new CustomEvent('notice', { detail: `“${this.name}” changed on disk; showing the new version.` }));
      } else if (this.uneditable) {
        // Deleted while only shown here: nothing of this tab's to keep.
        this.setBase(null, null);
        this.editor.replace('');
        this.text = '';
        this.editor.setReadOnly(false);
        this.phase = 'missing';
        this.emit();
      } else {
        this.enterConflict(this.text, server, this.base, tag);
      }
    });
  }

  /** `tag` is the ETag of `theirs`, the version a choice here is based on. */
  enterConflict(mine, theirs, base, tag) {
    this.cancelTimers();
    this.phase = 'conflict';
    this.conflict = { mine, theirs, base: base ?? null, tag: tag ?? null };
    if (this.saveState === 'saving' || this.saveState === 'saved') this.saveState = 'unsaved';
    this.editor.setReadOnly(true);
    this.emit();
  }

  /**
   * Ends a conflict. 'mine' writes this tab's text over the other version, 'theirs' takes
   * the other version (undoable in the editor), 'merge' combines both and leaves markers
   * where they clash. Resolves with 'deleted' when the user accepted a deletion.
   */
  async resolve(how) {
    const c = this.conflict;
    if (!c) return undefined;
    // Merging would put U+FFFD in place of the other version's invalid bytes.
    if (how === 'merge' && c.theirs instanceof api.Undecodable) return undefined;
    this.conflict = null;
    this.phase = 'ready';
    this.editor.setReadOnly(false);
    if (how === 'mine') {
      this.base = c.theirs;
      this.tag = c.tag;
      // The server keeps the version this replaces, so "Keep mine" can be undone from History.
      this.choice = 'keep-mine';
      this.uneditable = '';
      this.text = this.editor.getText();
      if (this.text !== c.mine) this.editor.replace(c.mine, { undoable: true, external: false });
      this.emit();
      await this.save(true);
      return 'mine';
    }
    if (how === 'theirs') {
      this.base = c.theirs;
      this.tag = c.tag;
      if (c.theirs === null) {
        await this.clearJournal(this.text);
        this.saveState = 'saved';
        this.phase = 'missing';
        this.emit();
        return 'deleted';
      }
      this.setBase(c.theirs, c.tag);
      if (this.uneditable) {
        this.editor.setReadOnly(true);
        this.editor.replace(textOf(c.theirs));
        this.edit(textOf(c.theirs), false);
        this.saveState = 'saved';
        this.emit();
        return 'theirs';
      }
      this.editor.replace(c.theirs, { undoable: true });
      this.emit();
      return 'theirs';
    }
    const merged = merge3(c.base, c.mine, c.theirs ?? '');
    this.base = c.theirs;
    this.tag = c.tag;
    this.merging = merged.conflicts > 0;
    this.editor.replace(merged.text, { undoable: true, external: false });
    this.emit();
    return 'merge';
  }

  // --- rename and delete ----------------------------------------------------------------

  /**
   * Moves the document to `to` on the server, as one step there (the file keeps its history,
   * and links to it in other notes follow). Unsaved edits are saved first, so that what moves
   * is what the editor shows. Rejects with a message for the user.
   */
  renameTo(to) {
    return this.serial(async () => {
      if (this.role !== 'writer' || this.phase !== 'ready' || this.uneditable) {
        throw new Error('This document cannot be renamed right now.');
      }
      const from = this.name;
      const text = this.text;
      const { content: current, tag: currentTag } = await this.readServer();
      if (current !== null && !api.sameContent(current, this.base) && current !== text) {
        this.enterConflict(text, current, this.base, currentTag);
        throw new Error(`“${from}” changed outside this editor; settle that first.`);
      }
      let tag = currentTag;
      if (current !== text) {
        tag = await api.saveFile(from, text, current === null ? { ifNoneMatch: '*' } : { ifMatch: currentTag });
        this.base = text;
        this.tag = tag;
      }
      try {
        await api.renameFile(from, to, tag ? { ifMatch: tag } : undefined);
      } catch (e) {
        if (e instanceof api.ApiError && e.status === 409) throw new Error(`A document named “${to}” already exists.`);
        throw e;
      }
      // The text now lives under the new name; nothing is left to save under the old one.
      this.base = text;
      this.discarded = true;
      await this.clearJournal(text);
    });
  }

  /** Deletes the document on the server, unless it changed there behind the editor. */
  deleteOnServer() {
    return this.serial(async () => {
      // Undo recreates a deleted document from its text, which this one does not have.
      if (this.uneditable) throw new Error('it is open read-only');
      const { content: current, tag } = await this.readServer();
      const changed = (theirs, theirTag) => {
        this.enterConflict(this.text, theirs, this.base, theirTag);
        return new Error('it changed outside this editor; look at the other version first');
      };
      if (current !== null && !api.sameContent(current, this.base) && current !== this.text) throw changed(current, tag);
      try {
        if (current !== null) await api.deleteFile(this.name, tag ? { ifMatch: tag } : undefined);
      } catch (e) {
        if (!(e instanceof api.ApiError) || !e.stale) throw e;
        // Changed between the read and the delete: nothing was deleted.
        const now = await this.readServer();
        throw changed(now.content, now.tag);
      }
      this.discarded = true;
      await this.clearJournal(this.text);
    });
  }

  /** Puts an earlier version back and saves it; the server keeps the text it replaces. */
  async restoreVersion(text) {
    if (this.text === text) return;
    this.choice = 'restore';
    this.editor.replace(text, { undoable: true, external: false });
    await this.save(true);
  }

  detach() {
    const text = () => this.text;
    const noop = () => {};
    this.editor = { load: noop, replace: noop, setReadOnly: noop, getText: text };
  }

  // --- end ------------------------------------------------------------------------------

  /** Closes the session; a last save is attempted, the journal keeps whatever fails. */
  async close() {
    if (this.phase === 'closed') return;
    const wasReady = this.phase === 'ready' && this.role === 'writer';
    clearTimeout(this.broadcastTimer);
    // The editor already belongs to the next document: nothing here may touch it again.
    this.detach();
    if (wasReady && this.dirty && !this.recovery && !this.merging && !this.discarded) {
      this.cancelTimers();
      await this.serial(() => this.saveNow(false)).catch(() => {});
    }
    this.phase = 'closed';
    this.cancelTimers();
    this.detach();
    channel?.removeEventListener('message', this.onMessage);
    this.lockAbort?.abort();
    await this.flushJournal();
    this.releaseLock?.();
    this.releaseLock = null;
  }
}
