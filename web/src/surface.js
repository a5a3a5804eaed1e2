// Surfaces: each shown file's way to show its nodes, so that an address a chat points at can be
// reached: the app enters the file and reveals the node there, at once or when its view is up.
import { enter } from './core/state.js';

const surfaces = new Map(); // path -> surface
let waiting = null; // {file, key, quote}: a reveal for a view not up yet

export function registerSurface(path, surface) {
  surfaces.set(path, surface);
  if (waiting && waiting.file === path) {
    const w = waiting;
    waiting = null;
    surface.reveal?.(w.key, w.quote);
  }
  return () => surfaces.get(path) === surface && surfaces.delete(path);
}
export const surfaceOf = (path) => surfaces.get(path) || null;
export const measured = (key) => key.length > 0 && key.every((s) => /^(t|xywh)\[/.test(s));

// How much of the text on each side of a quote is kept to find it again.
export const AROUND = 32;
export function around(text, at, length) {
  const t = String(text || '');
  return { before: t.slice(Math.max(0, at - AROUND), at), after: t.slice(at + length, at + length + AROUND) };
}

// Where a quote lies in a text, as [start, end]: of its occurrences, the one whose context
// agrees best (a point for the text before it, one for the text after; the first best wins);
// without any, the stretch between the given before and after texts; else null.
export function spanOf(text, point) {
  const t = String(text || '');
  const quote = String(point?.quote || '');
  const before = String(point?.before || '').slice(-AROUND);
  const after = String(point?.after || '').slice(0, AROUND);
  let best = null;
  let score = -1;
  for (let i = quote ? t.indexOf(quote) : -1; i >= 0; i = t.indexOf(quote, i + 1)) {
    const c = around(t, i, quote.length);
    const s = (before && c.before.endsWith(before) ? 1 : 0) + (after && c.after.startsWith(after) ? 1 : 0);
    if (s > score) {
      best = [i, i + quote.length];
      score = s;
    }
  }
  if (best) return best;
  if (!before || !after) return null;
  const from = t.indexOf(before);
  if (from < 0) return null;
  const to = t.indexOf(after, from + before.length);
  return to < 0 ? null : [from + before.length, to];
}

// An address in the place, or a link to follow; a quote (its words, or a point with the words
// around it) is located in the file and shown there.
export async function reach(address, quote) {
  const a = String(address || '');
  if (/^https?:\/\//i.test(a)) return (await import('./nav.js')).visit(a);
  const [file, key] = window.zullPoint?.splitAt ? window.zullPoint.splitAt(a) : [a, []];
  const q = typeof quote === 'string' ? { quote } : quote || null;
  const s = surfaces.get(file);
  if (s) return s.reveal?.(key, q);
  waiting = { file, key, quote: q };
  enter(file);
}

// A shown text as a surface: a quote is found in its words and shown there, marked.
export function textSurface(box) {
  return {
    reveal(key, point) {
      const span = point && spanOf(box.textContent, point);
      if (!span) return;
      const range = document.createRange();
      const walk = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
      let at = 0;
      let started = false;
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        const end = at + n.data.length;
        if (!started && span[0] <= end) {
          range.setStart(n, span[0] - at);
          started = true;
        }
        if (started && span[1] <= end) {
          range.setEnd(n, span[1] - at);
          break;
        }
        at = end;
      }
      if (!started) return;
      if (globalThis.CSS?.highlights && globalThis.Highlight) CSS.highlights.set('zull-quote', new Highlight(range));
      const el = range.startContainer.parentElement;
      if (el) window.zullPoint?.show ? window.zullPoint.show(el) : el.scrollIntoView({ block: 'center' });
    },
  };
}
