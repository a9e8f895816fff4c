// Every rendered preview passes through here before it touches the page. Documents may
// come from anywhere (another program wrote them, a pasted snippet), so raw HTML in them
// is allowed but defanged: no script, no event handlers, and links only to places that
// cannot run code.
import DOMPurify from 'dompurify';

const purifier = DOMPurify(window);

const LINK_SCHEMES = new Set(['http', 'https', 'mailto']);
const SRC_SCHEMES = new Set(['http', 'https']);

// The scheme as a browser would see it: it ignores ASCII whitespace and control
// characters, so "java\tscript:" is still javascript.
function schemeOf(url) {
  // eslint-disable-next-line no-control-regex
  const s = url.replace(/[\u0000-\u0020\u007f-\u009f]/g, '');
  const m = /^([a-z][a-z0-9+.-]*):/i.exec(s);
  return m ? m[1].toLowerCase() : null; // null: relative
}

export function isSafeLink(url) {
  const scheme = schemeOf(url);
  return scheme === null || LINK_SCHEMES.has(scheme);
}

function isSafeSource(url) {
  const scheme = schemeOf(url);
  if (scheme === null || SRC_SCHEMES.has(scheme)) return true;
  // Images inside <img> never run script, whatever their format.
  return scheme === 'data' && /^\s*data:image\//i.test(url);
}

purifier.addHook('afterSanitizeAttributes', (node) => {
  for (const attr of ['href', 'xlink:href', 'action', 'formaction']) {
    if (node.hasAttribute(attr) && !isSafeLink(node.getAttribute(attr))) node.removeAttribute(attr);
  }
  for (const attr of ['src', 'poster']) {
    if (node.hasAttribute(attr) && !isSafeSource(node.getAttribute(attr))) node.removeAttribute(attr);
  }
  if (node.tagName === 'A' && node.hasAttribute('href')) {
    node.setAttribute('rel', 'noopener noreferrer');
    // Outside links open beside the editor rather than replacing it.
    if (/^(https?:)?\/\//i.test(node.getAttribute('href').trim())) node.setAttribute('target', '_blank');
  }
  // Inputs outside a task list item are inert: there is nothing for them to submit to.
  if (node.tagName === 'INPUT' && !node.classList.contains('task-list-item-checkbox')) {
    node.setAttribute('disabled', '');
  }
});

const CONFIG = {
  RETURN_DOM_FRAGMENT: true,
  FORBID_TAGS: ['style', 'form', 'base', 'meta', 'link'],
  ADD_ATTR: ['target'],
};

/** Returns a DocumentFragment holding the sanitized `html`. */
export function sanitize(html) {
  return purifier.sanitize(html, CONFIG);
}

// Drawn diagrams: SVG only, so no HTML (and no foreignObject to carry it); their own
// <style> stays, as the page allows inline styles and the drawing needs it.
const SVG_CONFIG = {
  RETURN_DOM_FRAGMENT: true,
  USE_PROFILES: { svg: true, svgFilters: true },
};

/** Returns a DocumentFragment holding the sanitized SVG markup `svg`. */
export function sanitizeSvg(svg) {
  return purifier.sanitize(svg, SVG_CONFIG);
}
