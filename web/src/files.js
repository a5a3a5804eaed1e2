// The open place's files as entries: rows with their views, read and written through
// the place protocol, with the writes still on their way kept in view.
import { bus, basename, byName, dirname, encPath, extOf, joinPath, standing, within } from './core/util.js';
import { getRoot } from './core/state.js';
import { cloudList, forgetLists } from './core/net.js';
import { viewOf } from './views/all.js';

export const TOO_BIG = 20000000;

const pending = new Map(); // base|path → promise
const writes = bus();
export const onWritesChange = (fn) => writes.on(fn);
export const unheard = () => pending.size > 0;
export const queued = (path, base = getRoot().url) =>
  [...pending.keys()].some((k) => k.startsWith(base + '|') && within(k.slice(base.length + 1), path));

const urlOf = (path, base = getRoot().url) => `${base}/${encPath(path)}`;

function track(path, run, base = getRoot().url) {
  const key = `${base}|${path}`;
  const p = run().finally(() => {
    if (pending.get(key) === p) pending.delete(key);
    forgetLists(base, dirname(path));
    writes.emit({ path, done: true });
  });
  pending.set(key, p);
  writes.emit({ path, done: false });
  return p;
}

async function ok(r) {
  if (!r.ok) throw new Error((await r.text()).trim() || `${r.status}`);
  return r;
}

export const write = (path, body, base) =>
  track(path, () => fetch(urlOf(path, base), { method: 'PUT', body }).then(ok), base);
export const remove = (path, base) =>
  track(path, () => fetch(urlOf(path, base), { method: 'DELETE' }).then(ok), base);
export const mkdir = (path, base) =>
  track(path, () => fetch(urlOf(path, base) + '/', { method: 'PUT', body: '' }).then(ok), base);
export const move = (from, to, base) =>
  track(from, () => fetch(urlOf(from, base), { method: 'MOVE', body: to }).then(ok), base);

export async function readText(path, base) {
  const r = await fetch(urlOf(path, base), { cache: 'no-cache' });
  return (await ok(r)).text();
}
export async function readBlob(path, base) {
  const r = await fetch(urlOf(path, base), { cache: 'no-cache' });
  return (await ok(r)).blob();
}

// An entry: a row of a folder as the app shows it.
export function asEntry(row, folder = '', root = getRoot()) {
  const path = joinPath(folder, row.name);
  const e = {
    name: row.name,
    path,
    dir: !!row.dir,
    size: row.size || 0,
    id: row.id || '',
    owner: row.owner || '',
    key: row.key || '',
    url: row.url || '',
    branch: row.branch || '',
    branches: row.branches || [],
    role: row.role || '',
    backstage: !!row.backstage,
    live: row.live || '',
    cover: row.cover || [],
    base: root.url,
  };
  e.view = e.dir ? 'folder' : viewOf(extOf(e.name));
  return e;
}

export const isPlace = (e) => !!(e && e.dir && e.key && e.owner);
export const holds = (e) => !!(e && e.dir && !e.key && !e.owner);

const rank = (e) => (e.dir ? 1 : /^index\./i.test(e.name) ? 2 : 0);
export const byRank = (a, b) => rank(b) - rank(a) || byName(a.name, b.name);

export async function readDir(folder = '', root = getRoot()) {
  const rows = await cloudList(root.url, folder);
  return standing(rows).map((r) => asEntry(r, folder, root)).sort(byRank);
}

export async function readEntry(path, root = getRoot()) {
  if (!path) return { name: root.name || root.owner || '', path: '', dir: true, view: 'folder', base: root.url };
  let rows;
  try {
    rows = await cloudList(root.url, dirname(path));
  } catch {
    return null;
  }
  const row = rows.find((r) => r.name === basename(path));
  if (!row) return null;
  const e = asEntry(row, dirname(path), root);
  if (e.size > TOO_BIG) e.tooBig = true;
  return e;
}

export function rekey(from, to) {
  for (const [k, p] of [...pending]) {
    const bar = k.indexOf('|');
    const path = k.slice(bar + 1);
    if (within(path, from)) {
      pending.delete(k);
      pending.set(k.slice(0, bar + 1) + to + path.slice(from.length), p);
    }
  }
}

// One entry per branch of a place, its main branch first, each with its own card.
export function branchesOf(e) {
  const rows = e.branches && e.branches.length ? e.branches : [{ name: e.branch || 'main' }];
  const base = e.key.split('@')[0];
  return rows.map((b, i) => ({
    ...e,
    path: `${e.path}@${b.name}`,
    branch: b.name,
    key: `${base}@${b.name}`,
    cover: b.cover || [],
    branches: [],
    view: 'branch',
    main: i === 0,
  }));
}

export const downloadUrl = (e) => urlOf(e.path, e.base) + (e.dir ? '?zip' : '');
