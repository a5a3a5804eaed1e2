// Files that chats point at, rechecked when the tree changes: a chat whose file is gone
// anchors on the nearest folder still there, and past the last of them on the whole place.
import { dirname } from '../core/util.js';
import { getRoot } from '../core/state.js';
import { cloudList } from '../core/net.js';
import { chats, changed } from './store.js';
import { anchorOf, fileOfAnchor } from './at.js';

export const gone = new Map(); // chat id -> the anchor it now stands at

async function listed(path) {
  if (!path) return true;
  try {
    const rows = await cloudList(getRoot().url, dirname(path));
    const name = path.slice(path.lastIndexOf('/') + 1);
    return rows.some((r) => r.name === name);
  } catch {
    return false;
  }
}

export async function deepestThere(path) {
  let p = path;
  while (p && !(await listed(p))) p = dirname(p);
  return p;
}

export async function recheck(paths) {
  const touched = new Set(paths.map((p) => String(p)));
  let moved = false;
  for (const c of chats.values()) {
    const f = fileOfAnchor(anchorOf(c));
    if (!f || ![...touched].some((p) => p === f || f.startsWith(p + '/'))) continue;
    const there = await deepestThere(f);
    if (there === f) moved = gone.delete(c.id) || moved;
    else {
      gone.set(c.id, there);
      moved = true;
    }
  }
  if (moved) changed.emit();
}

export const standsAt = (c) => (gone.has(c.id) ? gone.get(c.id) : anchorOf(c));
