// What the views share: the address of an entry's bytes, a labelled box, and the
// recognised shape of a link.
import { encPath } from '../core/util.js';
import { el } from '../core/dom.js';

export const srcOf = (entry) => `${entry.base}/${encPath(entry.path)}`;

// A rectangle of the page as a box in percent of the shown thing's own box, clipped to it; null when nothing is left.
export function percentBox(rect, [bx, by, bw, bh]) {
  const clip = (v) => Math.min(100, Math.max(0, v));
  const x0 = clip(((rect[0] - bx) / bw) * 100);
  const y0 = clip(((rect[1] - by) / bh) * 100);
  const x1 = clip(((rect[0] + rect[2] - bx) / bw) * 100);
  const y1 = clip(((rect[1] + rect[3] - by) / bh) * 100);
  return x1 > x0 && y1 > y0 ? [x0, y0, x1 - x0, y1 - y0] : null;
}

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

// What each frame was last told of its state: loud (its sound may be heard), still (its motion
// is held) and handed (it may take the keyboard). A frame not told yet is quiet and still.
const told = new WeakMap();
const HELD = { loud: false, still: true, handed: false };
export function tellFrame(frame, state) {
  const now = { ...(told.get(frame) || HELD), ...state };
  told.set(frame, now);
  try {
    frame.contentWindow?.postMessage({ told: now }, '*');
  } catch {}
  return now;
}
export const toldFrame = (frame) => ({ ...(told.get(frame) || HELD) });
// Each frame inside an element told the same.
export const tellFrames = (box, state) => box?.querySelectorAll?.('iframe').forEach((f) => tellFrame(f, state));

// A page that starts asks what its frame was told.
addEventListener('message', (e) => {
  if (e.data?.told !== '?' || !e.source) return;
  const frame = [...document.querySelectorAll('iframe')].find((f) => f.contentWindow === e.source);
  if (!frame) return;
  try {
    e.source.postMessage({ told: toldFrame(frame) }, '*');
  } catch {}
});
