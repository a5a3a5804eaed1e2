// The location state: which place is open and which path inside it. Every part of the
// app reads it and hears its changes through onLocation.
import { bus } from './util.js';

export const NOWHERE = Object.freeze({ key: '', owner: '', name: '', url: '' });

let root = NOWHERE;
let path = '';
let moves = 0;
let lastKey = keyOf(root, path);
const changes = bus();

function keyOf(r, p) {
  return `${r.key || ''}\0${p}`;
}

// Chats show over the place and are never a location: their paths commit as the root.
export function cleanPath(p) {
  const s = String(p || '').replace(/^\/+/, '');
  if (/^\.chats(\/[^/]+)?\/?$/.test(s)) return '';
  return s;
}

export function commit(next = {}) {
  if (next.root !== undefined) root = next.root || NOWHERE;
  if (next.path !== undefined) path = cleanPath(next.path);
  refresh();
}

export function refresh() {
  const key = keyOf(root, path);
  const moved = key !== lastKey;
  if (moved) {
    lastKey = key;
    moves++;
  }
  changes.emit(moved);
}

export const enter = (p) => commit({ path: p });
export const getRoot = () => root;
export const getPath = () => path;
export { getPath as path };
export const locationKey = () => lastKey;
export const onLocation = (fn) => changes.on(fn);

export function since() {
  const at = moves;
  return () => moves === at;
}
export function moving() {
  moves++;
  return since();
}

// Tests on the open root.
export const editable = (r = root) => r.role === 'own' || r.role === 'edit';
export const inside = (r = root) => editable(r) || r.role === 'view';
export const atAccount = (r = root) => !!r.account;
export const atTorvane = (r = root) => !!r.account && !r.owner && !r.key;
export const atPlace = (r = root) => !!r.key && !r.account;
export const somewhere = (r = root) => !!r.key || !!r.account;
export const atTop = (r = root) => !atPlace(r);

export const unbranched = (key) => {
  const k = String(key || '');
  if (k.startsWith('@')) return k;
  const i = k.indexOf('@');
  return i < 0 ? k : k.slice(0, i);
};
export const samePlace = (a, b) => unbranched(a) === unbranched(b);
export function placeName(key) {
  const u = unbranched(key);
  return u.slice(u.lastIndexOf('/') + 1).replace(/^@/, '');
}
export function placeRel(p, home = root) {
  let s = String(p || '');
  for (const pre of [home.disk, home.key, home.key && '@' + home.key]) {
    if (pre && s.startsWith(pre + '/')) return s.slice(pre.length + 1);
  }
  return s;
}
