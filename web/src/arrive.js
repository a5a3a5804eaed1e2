// Arriving: files and text pasted or dropped from outside become files of the open place.
import { TORVANE_HOST, dirname, joinPath, stamped } from './core/util.js';
import * as state from './core/state.js';
import * as files from './files.js';
import { openedScreen } from './stage.js';
import { fieldOpen } from './questions.js';
import { carryOut } from './land.js';
import { walkInto } from './work.js';

// The chat code lends a way to attach files to the message being written, once it is there.
let attach = null;
export const useAttach = (fn) => (attach = fn);

const chatField = (n) => n?.closest?.('[data-zull-chat-field]') || null;
const editable = (n) => n?.closest?.('input, textarea, select, [contenteditable]:not([contenteditable="false"])');

// The folder a thing arrives in: the one shown, or the folder of the file opened over it.
export function openFolder() {
  const p = state.getPath();
  return openedScreen() ? dirname(p) : p;
}

// A pasted file keeps its name, unless it has none or is the clipboard's "image.png".
export function nameOf(file) {
  if (file.name && file.name !== 'image.png') return file.name;
  const sub = (file.type || '').split(';')[0].split('/')[1]?.trim() || 'bin';
  return stamped('.' + sub);
}

// An address typed or copied: an http(s) URL, or a bare domain with an optional path.
export function addressIn(text) {
  const t = text.trim();
  if (/\s/.test(t)) return null;
  let url = null;
  if (/^https?:\/\//i.test(t)) url = t;
  else if (/^[a-z0-9-]+(\.[a-z0-9-]+)*\.[a-z]{2,}(:\d+)?(\/\S*)?$/i.test(t)) url = 'https://' + t;
  if (!url) return null;
  try {
    return new URL(url);
  } catch {
    return null;
  }
}

const mayWrite = () => state.atPlace() && state.editable();

async function paste(e) {
  const active = document.activeElement;
  const inChat = !!chatField(active);
  if (editable(active) && !inChat) return;
  const data = e.clipboardData;
  if (!data) return;
  const got = [...data.files];
  if (got.length) {
    e.preventDefault();
    const named = got.map((f) => [nameOf(f), f]);
    if (inChat && !fieldOpen() && attach) return attach(named);
    if (mayWrite()) await carryOut(openFolder(), named);
    return;
  }
  const text = data.getData('text/plain');
  if (!text) return;
  e.preventDefault();
  const url = addressIn(text);
  if (url) {
    if (url.hostname === TORVANE_HOST) return (await import('./nav.js')).walkTo(url.pathname + url.search);
    if (mayWrite()) {
      await walkInto(openFolder(), url.hostname.replace(/^www\./, ''), url.href);
      state.refresh();
    }
    return;
  }
  if (!fieldOpen()) (await import('./chat/field.js')).openField(text, { pasted: true });
}

// Every file of a dropped entry, its path within the drop, ".git" left out; folders end in "/".
async function walk(entry, at, out) {
  if (entry.name === '.git') return;
  const path = joinPath(at, entry.name);
  if (entry.isFile) {
    out.push([path, await new Promise((ok, no) => entry.file(ok, no))]);
    return;
  }
  out.push([path + '/', null]);
  const reader = entry.createReader();
  for (;;) {
    const batch = await new Promise((ok, no) => reader.readEntries(ok, no));
    if (!batch.length) break;
    for (const kid of batch) await walk(kid, path, out);
  }
}

// Writes a dropped tree into a folder, each top name made free beside what is there.
export async function importTree(folder, tree) {
  const rows = await files.readDir(folder).catch(() => []);
  const names = new Set(rows.map((r) => r.name));
  const renamed = new Map();
  const freeOf = (name) => {
    if (renamed.has(name)) return renamed.get(name);
    let n = name;
    const dot = name.lastIndexOf('.');
    for (let i = 2; names.has(n); i++) n = dot > 0 ? `${name.slice(0, dot)}-${i}${name.slice(dot)}` : `${name}-${i}`;
    names.add(n);
    renamed.set(name, n);
    return n;
  };
  const written = [];
  for (const [path, blob] of tree) {
    const [top, ...rest] = path.split('/');
    const p = joinPath(folder, freeOf(top), ...rest);
    if (blob === null) {
      if (!rest.filter(Boolean).length || path.endsWith('/')) await files.mkdir(p.replace(/\/$/, ''));
    } else await files.write(p, blob);
    written.push(p);
  }
  state.refresh();
  return written;
}

async function drop(e) {
  e.preventDefault();
  const data = e.dataTransfer;
  if (!data) return;
  const items = [...data.items].filter((i) => i.kind === 'file');
  const entries = items.map((i) => i.webkitGetAsEntry?.()).filter(Boolean);
  const loose = [...data.files];
  const onChat = !!(chatField(e.target) || e.target?.closest?.('[data-zull-chat]'));
  if (onChat && !fieldOpen() && attach && loose.length && entries.every((x) => x.isFile)) {
    return attach(loose.map((f) => [f.name || nameOf(f), f]));
  }
  const card = e.target?.closest?.('.card[data-zull-into$="/"]');
  const folder = card && !state.atAccount() ? card.dataset.zullInto.slice(0, -1) : openFolder();
  if (!mayWrite()) return;
  const tree = [];
  if (entries.length) for (const x of entries) await walk(x, '', tree);
  else for (const f of loose) tree.push([f.name || nameOf(f), f]);
  if (tree.length) await importTree(folder, tree);
}

let installed = false;
export function installArrive() {
  if (installed) return;
  installed = true;
  document.addEventListener('paste', (e) => paste(e).catch((err) => console.warn('paste:', err)));
  const over = (e) => {
    if (![...(e.dataTransfer?.types || [])].length) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
  };
  addEventListener('dragenter', over);
  addEventListener('dragover', over);
  addEventListener('drop', (e) => drop(e).catch((err) => console.warn('drop:', err)));
}
