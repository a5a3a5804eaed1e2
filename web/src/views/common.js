// What the views share: the address of an entry's bytes, a labelled box, and the
// recognised shape of a link.
import { encPath } from '../core/util.js';
import { el } from '../core/dom.js';

export const srcOf = (entry) => `${entry.base}/${encPath(entry.path)}`;

export function screenBox(kind, ...kids) {
  return el('div', { className: `screen screen-${kind}` }, ...kids);
}

// An http or https URL as it is, a bare domain with https:// in front, else null.
export function address(text) {
  const t = String(text || '').trim();
  if (/^https?:\/\/[^\s]+$/i.test(t)) return t;
  if (/^[a-z0-9-]+(\.[a-z0-9-]+)+(\/[^\s]*)?$/i.test(t)) return 'https://' + t;
  return null;
}
