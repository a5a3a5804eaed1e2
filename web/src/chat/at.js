// Points: what is picked, or the file in front, as the places a message is about; and the
// file a chat anchors on, by which chats are grouped.
import { getRoot, getPath, placeRel } from '../core/state.js';
import { saidOf } from './store.js';
import { AROUND } from '../surface.js';

const QUOTE = 300;
let picked = () => [];
// The selection, once the app has one, tells what is picked.
export const pickedBy = (fn) => (picked = fn);

export function pointsNow() {
  const got = (picked() || []).filter((p) => p && p.at);
  if (got.length) return got.map(pointOf);
  const path = getPath();
  if (!path || /^\.history(\/|$)/.test(path)) return [];
  const p = { at: path };
  if (getRoot().branch) p.branch = getRoot().branch;
  return [p];
}

function pointOf(p) {
  const out = { at: p.at };
  if (p.quote) {
    out.quote = p.quote.slice(0, QUOTE);
    // A pick that knows where its quote lies says what is around it.
    if (typeof p.before === 'string' || typeof p.after === 'string') {
      out.before = (p.before || '').slice(-AROUND);
      out.after = (p.after || '').slice(0, AROUND);
    }
  }
  if (p.branch) out.branch = p.branch;
  return out;
}

// A chat's anchor: its own `at`, else its first message's point, in the place's own terms.
export function anchorOf(c) {
  const at = c?.at || saidOf(c).find((m) => m.at)?.at || '';
  return placeRel(at);
}
// The file part of an anchor: a node address after the file is cut.
export const fileOfAnchor = (at) => String(at || '').split('#')[0];
export const nodeOfAnchor = (at) => {
  const s = String(at || '');
  const i = s.indexOf('#');
  return i < 0 ? '' : s.slice(i + 1);
};

export function grouped(list) {
  const out = new Map();
  for (const c of list) {
    const f = fileOfAnchor(anchorOf(c));
    if (!out.has(f)) out.set(f, []);
    out.get(f).push(c);
  }
  return out;
}
