// The address bar: /docs/<name> for an open document, / for none. Going back or forward
// in the browser's history opens what the address then names.
import { docPath, nameFromPath } from './names.js';

/** The document the address names, or null for the home page. */
export function currentName() {
  return nameFromPath(location.pathname);
}

/**
 * Shows `name` (null: the home page) in the address bar. `how`: 'push' adds a history
 * entry unless the address is that already, 'replace' changes the current one, '' neither.
 */
export function setAddress(name, how) {
  const url = name ? docPath(name) : '/';
  const state = name ? { name } : {};
  if (how === 'replace') history.replaceState(state, '', url);
  else if (how === 'push' && location.pathname !== url) history.pushState(state, '', url);
}

/** `onNavigate(name)` after a move through the history; `name` null for the home page. */
export function onNavigate(fn) {
  window.addEventListener('popstate', () => fn(currentName()));
}
