// What lands where, and what going away does to each kind of thing, each undoable from the edge.
import { basename, bus, dirname, joinPath, within } from './core/util.js';
import { getRoot, refresh } from './core/state.js';
import { forgetLists } from './core/net.js';
import * as files from './files.js';
import { work, putFree } from './work.js';
import { undoable } from './edge.js';

// The kinds of addresses, tried in this order; anything else is a file or folder.
const KINDS = [
  ['said', /^\.chats\/[^/]+\/\d{13}-[^/]+\.json$/],
  ['chat', /^\.chats\/[^/]+$/],
  ['role', /^\.people\/role\[\w+\]$/],
  ['person', /^\.people\/[^/]+$/],
  ['domain', /^\.domains\/[^/]+$/],
  ['here', /^\.zull\/here\/[^/]+$/],
  ['moment', /^@log\/./],
];
export function kindOf(address) {
  const a = String(address);
  for (const [k, re] of KINDS) if (re.test(a)) return k;
  return 'file';
}
const list = (what) => (Array.isArray(what) ? what : [what]);
const allOf = (what, k) => list(what).length > 0 && list(what).every((a) => kindOf(a) === k);

export const roams = (what) => list(what).length === 1 && kindOf(list(what)[0]) === 'chat';

// The chat code lends its doings (bring, move, when, archive, restore, unsay) once it is there.
let chats = null;
export const useChats = (ops) => (chats = ops);

const wrote = bus();
export const onWrote = (fn) => wrote.on(fn);

async function sound(name) {
  try {
    (await import('./sound.js')).play(name);
  } catch {}
}

// Keeps an undoing on the edge; once it succeeded its address is told to the listeners.
export function undoWith(address, fn) {
  return undoable(async () => {
    const r = await fn();
    if (r !== false) wrote.emit(address);
    return r;
  });
}

const isAttachment = (a) => a.startsWith('.chats/');
const folderOf = (where) => (where.endsWith('/') ? where.slice(0, -1) : dirname(where));
const roleOf = (where) => /^\.people\/role\[(\w+)\]$/.exec(where)?.[1] || '';
const momentOf = (where) => {
  const m = /^@log\/t\[(\d+(?:\.\d+)?)(?:,(\d+(?:\.\d+)?))?\]/.exec(where);
  return m ? { start: Math.round(+m[1] * 1000), end: m[2] ? Math.round(+m[2] * 1000) : null } : null;
};

const chatPlace = (where) => (where === '/' ? '.' : where.replace(/\/$/, '') || '.');

export function takes(what, where) {
  const items = list(what);
  if (!items.length || where == null) return false;
  where = String(where);
  if (allOf(items, 'chat')) {
    if (items.length !== 1 || !chats) return false;
    const k = kindOf(where);
    // A chat moved to where it already stands does not land: over the open folder it may go past the edge.
    if (k === 'file' && chats.at && chats.at(basename(items[0])) === chatPlace(where)) return false;
    return k === 'moment' || k === 'person' || k === 'file';
  }
  if (allOf(items, 'person')) return kindOf(where) === 'role';
  if (!allOf(items, 'file')) return false;
  if (kindOf(where) !== 'file') return false;
  const dest = folderOf(where);
  if (dest === '.chats' || within(dest, '.chats')) return false;
  const attached = items.filter(isAttachment).length;
  if (attached && attached !== items.length) return false;
  if (attached) return true;
  if (where.endsWith('/')) {
    // Nothing moves into itself, and a move to where it already lies is none.
    if (items.some((a) => within(dest, a))) return false;
    return items.some((a) => dirname(a) !== dest);
  }
  return !items.includes(where) && items.every((a) => !within(where, a));
}

// Lands what at where; true when it landed.
export async function land(what, where) {
  if (!takes(what, where)) return false;
  const items = list(what);
  let done = false;
  try {
    done = await landing(items, String(where));
  } catch (e) {
    console.warn('land:', e);
    done = false;
  }
  if (done !== false) {
    sound('lands');
    refresh();
  }
  return done !== false;
}

async function landing(items, where) {
  if (kindOf(items[0]) === 'chat') {
    const id = basename(items[0]);
    const k = kindOf(where);
    if (k === 'moment') {
      const m = momentOf(where);
      if (!m) return false;
      return chats.when(id, m.start, m.end === null ? null : m.end - m.start);
    }
    if (k === 'person') return chats.bring(id, basename(where));
    return chats.move(id, chatPlace(where));
  }
  if (kindOf(items[0]) === 'person') {
    const role = roleOf(where);
    const path = items[0];
    const old = await lineOf(path);
    await files.write(path, role);
    undoWith(path, () => (old === null ? files.remove(path) : files.write(path, old)));
    return true;
  }
  const dest = folderOf(where);
  if (items.every(isAttachment)) {
    const named = [];
    for (const a of items) named.push([basename(a), await files.readBlob(a)]);
    const put = await putFree(dest, named);
    undoWith(dest, async () => {
      for (const p of put) await files.remove(p);
    });
    return true;
  }
  if (where.endsWith('/')) {
    const moving = items.filter((a) => dirname(a) !== dest);
    await work.move(moving, dest);
    undoWith(dest, async () => {
      for (const a of moving) await files.move(joinPath(dest, basename(a)), a);
    });
    return true;
  }
  const folder = await work.gather(where, items, await freeFolder(dirname(where), stem(basename(where))));
  const moved = [where, ...items];
  undoWith(folder, async () => {
    for (const a of moved) await files.move(joinPath(folder, basename(a)), a);
    await files.remove(folder);
  });
  return true;
}

const stem = (name) => (name.lastIndexOf('.') > 0 ? name.slice(0, name.lastIndexOf('.')) : name) || 'folder';

async function freeFolder(parent, name) {
  const rows = await files.readDir(parent).catch(() => []);
  const names = new Set(rows.map((e) => e.name));
  if (!names.has(name)) return name;
  for (let i = 2; ; i++) if (!names.has(`${name}-${i}`)) return `${name}-${i}`;
}

// The value of a line entry (".people/" + name, ".domains/" + name) in its line file; null when there is none.
async function lineOf(path) {
  const text = await files.readText(dirname(path)).catch(() => '');
  const key = basename(path);
  for (const line of text.split('\n')) {
    const [k, ...rest] = line.trim().split(/\s+/);
    if (k === key) return rest.join(' ');
  }
  return null;
}

// Every file of a path with its bytes: the file itself, or a folder's whole tree.
async function bytesOf(path) {
  const e = await files.readEntry(path);
  if (!e) return [];
  if (!e.dir) return [[path, await files.readBlob(path)]];
  const out = [[path + '/', null]];
  for (const kid of await files.readDir(path)) out.push(...(await bytesOf(kid.path)));
  return out;
}

// Makes what went away go; true when it went.
export async function away(what) {
  const items = list(what);
  let done = false;
  try {
    done = await going(items);
  } catch (e) {
    console.warn('away:', e);
    done = false;
  }
  if (done !== false) {
    sound('goes');
    refresh();
  }
  return done !== false;
}

async function going(items) {
  const k = items.length === 1 ? kindOf(items[0]) : allOf(items, 'file') ? 'file' : '';
  const one = items[0];
  if (k === 'chat' || k === 'said') {
    if (!chats) return false;
    return k === 'chat' ? chats.away(basename(one)) : chats.unsay(one);
  }
  if (k === 'person' || k === 'domain') {
    const old = await lineOf(one);
    if (old === null) return false;
    await files.remove(one);
    undoWith(one, () => files.write(one, old));
    return true;
  }
  if (k === 'here') {
    const r = await fetch(`${getRoot().url}/${one}`, { method: 'DELETE' });
    return r.ok;
  }
  if (k !== 'file') return false;
  const kept = [];
  for (const a of items) kept.push(...(await bytesOf(a)));
  for (const a of items) await files.remove(a);
  undoWith(items[0], async () => {
    for (const [p, blob] of kept) await (blob === null ? files.mkdir(p.slice(0, -1)) : files.write(p, blob));
    for (const a of items) forgetLists(getRoot().url, dirname(a));
    refresh();
  });
  return true;
}

// Named blobs put into a folder with free names, then the location drawn again.
export async function carryOut(folder, named) {
  const put = await putFree(folder, named);
  refresh();
  return put;
}

// A text's lines, each split at its blanks.
export const linesOf = (text) =>
  String(text)
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter(Boolean)
    .map((l) => l.split(/\s+/));
