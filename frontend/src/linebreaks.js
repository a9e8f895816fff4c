// The editor holds lines, not line break characters, so a text goes back to the server
// byte for byte only when all of its breaks are alike.

/**
 * Returns '\n' or '\r\n' when every line break of `text` is that one, '' when it has none,
 * and null when they are mixed or a carriage return stands alone.
 */
export function lineBreakOf(text) {
  let crlf = 0;
  for (let i = text.indexOf('\r'); i !== -1; i = text.indexOf('\r', i + 1)) {
    if (text.charCodeAt(i + 1) !== 10) return null;
    crlf++;
  }
  let lf = 0;
  for (let i = text.indexOf('\n'); i !== -1; i = text.indexOf('\n', i + 1)) lf++;
  if (lf === 0) return '';
  if (crlf === 0) return '\n';
  return crlf === lf ? '\r\n' : null;
}
