// What this browser remembers of the user's documents: where they were in each one and
// which they opened lately. A convenience only, so storage that fails is no error.
const RECENT_MAX = 20;
const positionKey = (name) => `inkpot.pos:${name}`;

/** Names opened lately, the latest first. */
export function recent() {
  try {
    return JSON.parse(localStorage.getItem('inkpot.recent') || '[]');
  } catch {
    return [];
  }
}

export function rememberRecent(name) {
  const list = [name, ...recent().filter((n) => n !== name)].slice(0, RECENT_MAX);
  localStorage.setItem('inkpot.recent', JSON.stringify(list));
}

/** `{ anchor, topLine }` last kept for `name`; `{}` when none. */
export function loadPosition(name) {
  try {
    return JSON.parse(localStorage.getItem(positionKey(name))) || {};
  } catch {
    return {};
  }
}

export function storePosition(name, position) {
  try {
    localStorage.setItem(positionKey(name), JSON.stringify(position));
  } catch {
    // Storage full: positions are a convenience only.
  }
}

/** A renamed document keeps its place: what is stored for `from`, else `fallback`. */
export function movePosition(from, to, fallback) {
  try {
    localStorage.setItem(positionKey(to), localStorage.getItem(positionKey(from)) || JSON.stringify(fallback));
    localStorage.removeItem(positionKey(from));
  } catch {
    // positions are a convenience only
  }
}
