// What a person does to files: make, move, gather, import, rename and delete, each
// through the place protocol.
import { basename, dirname, joinPath } from './core/util.js';
import { getRoot } from './core/state.js';
import { cloudDelete, cloudList, forgetLists, openAt } from './core/net.js';
import * as files from './files.js';

async function taken(folder) {
  const rows = await cloudList(getRoot().url, folder).catch(() => []);
  return new Set(rows.map((r) => r.name));
}

// The first free name beside: NAME, NAME-2, NAME-3 ...
function free(name, names) {
  if (!names.has(name)) return name;
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : '';
  for (let i = 2; ; i++) if (!names.has(`${stem}-${i}${ext}`)) return `${stem}-${i}${ext}`;
}

export const work = {
  make: (path, body = '') => (path.endsWith('/') ? files.mkdir(path.slice(0, -1)) : files.write(path, body)),
  move: async (paths, folder) => {
    for (const p of paths) await files.move(p, joinPath(folder, basename(p)));
  },
  gather: async (path, others, folderName) => {
    const folder = joinPath(dirname(path), folderName);
    await files.mkdir(folder);
    await work.move([path, ...others], folder);
    return folder;
  },
  remove: (path) => files.remove(path),
  import: (folder, named) => putFree(folder, named),
  rename: (path, name) => files.move(path, joinPath(dirname(path), name)),
  renamePlace: async (owner, from, to) => {
    const home = await openAt(owner, false);
    if (!home) throw new Error('no such account');
    await files.move(from, to, home);
  },
};

// Named blobs written into a folder under free names; gives the paths written.
export async function putFree(folder, named) {
  const names = await taken(folder);
  const out = [];
  for (const [name, blob] of named) {
    const n = free(name, names);
    names.add(n);
    const p = joinPath(folder, n);
    await files.write(p, blob);
    out.push(p);
  }
  return out;
}

export function walkInto(folder, title, url) {
  return putFree(folder, [[`${title || 'link'}.link`, url]]);
}

export async function whatGoes(owner, name) {
  const rows = await cloudList((await openAt(owner, false)) || '', '').catch(() => []);
  const row = rows.find((r) => r.name === name);
  const goes = row && row.goes;
  if (!goes) return '';
  const parts = [];
  if (goes.sites) parts.push(`its ${goes.sites} site${goes.sites === 1 ? '' : 's'}`);
  if (goes.chats) parts.push(`its ${goes.chats} chat${goes.chats === 1 ? '' : 's'}`);
  if (goes.members) parts.push(`its ${goes.members} member${goes.members === 1 ? '' : 's'}`);
  return parts.join(', ');
}

export async function deletePlace(owner, name) {
  const home = await openAt(owner, false);
  if (!home) return 'no such account';
  const r = await cloudDelete(home, name, name);
  forgetLists(home);
  return r.ok ? null : (await r.text()).trim();
}
