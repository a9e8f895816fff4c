// Keeping up with changes made elsewhere: the server's change feed (polling while it is
// down), other tabs of this browser, and catching up when the user comes back to the tab.
import { ChangeFeed } from './events.js';
import { channel } from './sync.js';
import { toast } from './ui.js';
import * as router from './router.js';
import { session, openDocument, showHome } from './workspace.js';
import { refreshList } from './sidebar.js';
import { refreshDrafts } from './drafts.js';

const POLL_MS = 3000;
const LIST_EVERY = 4; // poll ticks between list refreshes

/**
 * `refreshLinks()` reads again what the open document shows of the others (links to it,
 * saved views). Returns `reconnect()`, which opens the change feed again when the server
 * closed it (refused before a login).
 */
export function keepUp(refreshLinks) {
  const feed = new ChangeFeed({
    onChange({ name, kind, from }) {
      refreshList();
      const s = session();
      // Renamed elsewhere (another editor, another program's batch): follow it to its new name.
      if (kind === 'renamed' && s && s.name === from && !s.discarded) {
        openDocument(name, { replace: true });
        toast(`“${from}” was renamed to “${name}”.`);
      } else if (s?.name === name) {
        s.poll();
      }
      refreshLinks();
    },
    onState(up) {
      // Back after a gap: whatever changed meanwhile is read once.
      if (!up) return;
      refreshList();
      session()?.poll();
      refreshLinks();
    },
  });
  feed.start();

  channel?.addEventListener('message', (e) => {
    const m = e.data || {};
    if (m.type === 'list-changed') refreshList();
    const s = session();
    if (!s || s.role !== 'follower') return;
    if (m.type === 'renamed' && m.from === s.name) {
      openDocument(m.to, { replace: true });
      toast(`Renamed to “${m.to}” in another tab.`);
    } else if (m.type === 'deleted' && m.name === s.name) {
      showHome();
      router.setAddress(null, 'replace');
      toast(`“${m.name}” was deleted in another tab.`);
    }
  });

  let tick = 0;
  setInterval(() => {
    if (document.visibilityState !== 'visible') return;
    tick++;
    // The change feed tells of changes while it is up; polling is the fallback.
    if (!feed.live) session()?.poll();
    if (tick % LIST_EVERY === 0) {
      if (!feed.live) refreshList();
      refreshDrafts();
    }
  }, POLL_MS);

  const onReturn = () => {
    session()?.poll();
    session()?.retryNow();
    refreshList();
    refreshDrafts();
  };
  window.addEventListener('focus', onReturn);
  window.addEventListener('online', () => session()?.retryNow());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') onReturn();
  });
  return { reconnect: () => feed.reconnect() };
}
