// The row that names any thing: its mark, its name, what is said beside it, and when.
import { el, glyph } from './core/dom.js';

export function thing(address, opts = {}) {
  const row = el('div', { className: 'thing' });
  row.dataset.thing = address;
  for (const f of ['on', 'done', 'gone']) if (opts[f]) row.classList.add(f);
  const mark = markOf(opts.mark);
  if (mark) row.append(mark);
  if (opts.name !== undefined) row.append(el('span', { className: 'thing-name', title: opts.name, dir: 'auto' }, opts.name));
  for (const a of opts.asides || []) row.append(el('span', { className: 'thing-aside' }, a));
  if (opts.when) row.append(el('time', { className: 'thing-when' }, opts.when));
  return row;
}

function markOf(mark) {
  if (!mark) return null;
  if (mark instanceof Element) return mark;
  if (Array.isArray(mark)) return el('span', { className: 'thing-faces' }, mark);
  return glyph(mark, 'thing-mark');
}

export function thingOf(mark, address) {
  mark.classList.add('thing');
  mark.dataset.thing = address;
  return mark;
}

export function site(url) {
  let host = '';
  try {
    host = new URL(url).host.replace(/^www\./, '');
  } catch {}
  return thing(url, { mark: 'site', name: host });
}

export const drawnAt = (address) => `[data-thing="${CSS.escape(address)}"]`;
