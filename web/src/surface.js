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

// An address in the place, or a link to follow.
export async function reach(address, quote) {
  const a = String(address || '');
  if (/^https?:\/\//i.test(a)) return (await import('./nav.js')).visit(a);
  const [file, key] = window.zullPoint?.splitAt ? window.zullPoint.splitAt(a) : [a, []];
  const s = surfaces.get(file);
  if (s) return s.reveal?.(key, quote);
  waiting = { file, key, quote };
  enter(file);
}
