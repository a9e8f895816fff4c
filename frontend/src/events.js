// Live changes from the server: one Server-Sent Events stream (GET /api/events) that tells
// of every document saved or deleted, by this editor or any other program. While the stream
// is up, the document list and the open document follow it; while it is down, the caller
// polls (`live` says which).
export class ChangeFeed {
  constructor({ onChange, onState }) {
    this.onChange = onChange;
    this.onState = onState;
    this.live = false;
    this.source = null;
  }

  start() {
    if (this.source || typeof EventSource === 'undefined') return;
    // EventSource reconnects by itself (the server asks for 2 s); each reopening may have
    // missed changes, which onState(true) lets the caller catch up on.
    const source = new EventSource('/api/events');
    this.source = source;
    source.addEventListener('open', () => this.setLive(true));
    source.addEventListener('error', () => this.setLive(false));
    source.addEventListener('change', (e) => {
      let change;
      try {
        change = JSON.parse(e.data);
      } catch {
        return;
      }
      if (change && typeof change.name === 'string') this.onChange(change);
    });
  }

  /** Opens the stream again when the server closed it for good (a refusal, not a drop). */
  reconnect() {
    if (!this.source || this.source.readyState !== EventSource.CLOSED) return;
    this.source = null;
    this.start();
  }

  setLive(on) {
    if (this.live === on) return;
    this.live = on;
    this.onState?.(on);
  }
}
