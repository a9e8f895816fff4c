// Document names and their URLs. A name is one path element ending in ".md"; the server
// keeps only what follows the last "/", so a name with a "/" would silently become
// another document and is refused here instead.

export function docPath(name) {
  return `/docs/${encodeURIComponent(name)}`;
}

/** The document named by a /docs/NAME path, or null for any other path. */
export function nameFromPath(pathname) {
  if (!pathname.startsWith('/docs/')) return null;
  let rest = pathname.slice(6);
  try {
    rest = decodeURIComponent(rest);
  } catch {
    // A stray "%" that is not an escape: take the text as written.
  }
  const slash = rest.lastIndexOf('/');
  if (slash >= 0) rest = rest.slice(slash + 1);
  return rest || null;
}

/** Returns { name } for what the user typed, with ".md" added when missing, or { error }. */
export function normalizeName(input) {
  let name = input.trim();
  if (!name) return { error: 'Enter a name.' };
  if (name.includes('/')) return { error: 'A name cannot contain “/”.' };
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(name)) return { error: 'A name cannot contain control characters.' };
  if (/\.md$/i.test(name) && !name.endsWith('.md')) name = `${name.slice(0, -3)}.md`;
  else if (!name.endsWith('.md')) name += '.md';
  return { name };
}
