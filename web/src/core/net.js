// The app's wire to the service: opening addresses, place words, folder listings with
// their retries, the open place's event stream and the transfers in flight.
import { bus, encPath, sleep } from './util.js';
import { getRoot, onLocation } from './state.js';

const wordKey = (line) => 'zull_word ' + String(line).split('@')[0];

export function keepWord(line, word) {
  try {
    localStorage.setItem(wordKey(line), word);
  } catch {}
}
function keptWord(line) {
  try {
    return localStorage.getItem(wordKey(line));
  } catch {
    return null;
  }
}

export async function openAt(line, describe) {
  const word = keptWord(line);
  let r;
  try {
    r = await fetch('/open', {
      method: 'POST',
      headers: describe ? { Accept: 'application/json' } : {},
      body: word ? `${line}\n${word}` : line,
    });
  } catch {
    return null;
  }
  if (describe && r.status === 401) return { worded: true };
  if (!r.ok) return null;
  return describe ? r.json().catch(() => null) : r.text();
}

export async function addressAt(url) {
  try {
    const r = await fetch(`${location.protocol}//${location.host}/open`, { method: 'POST', body: url });
    return r.ok ? (await r.text()).trim() : null;
  } catch {
    return null;
  }
}

export async function placeAt(base) {
  try {
    const r = await fetch(base + '/', { headers: { Accept: 'application/json' } });
    if (!r.ok) return null;
    const rec = await r.json();
    return { ...rec, url: base };
  } catch {
    return null;
  }
}

// Listings: one request per folder at a time, kept until the tree says it changed.
const lists = new Map();
const folderUrl = (base, folder) => `${base}/${encPath(folder)}${folder ? '/' : ''}`;

export function forgetLists(base, folder) {
  if (!base) lists.clear();
  else if (folder === undefined) for (const k of [...lists.keys()]) k.startsWith(base + '|') && lists.delete(k);
  else lists.delete(`${base}|${folder}`);
}

export function cloudList(base, folder = '') {
  const key = `${base}|${folder}`;
  if (lists.has(key)) return lists.get(key);
  const asked = (async () => {
    for (const wait of [1000, 2000, 4000, 8000, null]) {
      let r = null;
      try {
        r = await fetch(folderUrl(base, folder), { headers: { Accept: 'application/json' } });
      } catch {}
      if (r && r.ok) {
        const got = await r.json();
        return got.rows || [];
      }
      if (r && r.status < 500) throw new Error(`${r.status}`);
      if (wait === null) break;
      await sleep(wait);
    }
    throw new Error('unreachable');
  })();
  lists.set(key, asked);
  asked.catch(() => lists.delete(key));
  return asked;
}

export async function cloudChats(base) {
  try {
    const r = await fetch(`${base}/.chats/`, { headers: { Accept: 'application/json' } });
    return r.ok ? (await r.json()).rows || [] : null;
  } catch {
    return null;
  }
}

export function cloudDelete(base, path, typed, code) {
  const headers = {};
  if (typed) headers.Typed = typed;
  if (code) headers.Code = code;
  return fetch(`${base}/${encPath(path)}`, { method: 'DELETE', headers });
}

// Transfers in flight, each with its fraction done.
const inflight = new Map();
const inflightChanges = bus();
export const onInflight = (fn) => inflightChanges.on(fn);
export async function carrying(base, path, run) {
  const entry = { base, path, done: 0 };
  inflight.set(entry, entry);
  inflightChanges.emit(entry);
  try {
    return await run((f) => {
      entry.done = f;
      inflightChanges.emit(entry);
    });
  } finally {
    inflight.delete(entry);
    inflightChanges.emit(entry);
  }
}
export function flowing(base, path) {
  let best = null;
  for (const e of inflight.values()) {
    if (e.base === base && (e.path === path || e.path.startsWith(path ? path + '/' : ''))) best = Math.max(best ?? 0, e.done);
  }
  return best;
}

// The open place's event stream.
const events = bus();
export const onPlaceEvent = (fn) => events.on(fn);
export const session = crypto.randomUUID ? crypto.randomUUID() : String(Math.random()).slice(2);
let stream = null;
let streamUrl = '';

function follow(base) {
  if (base === streamUrl) return;
  stream?.close();
  stream = null;
  streamUrl = base;
  delete document.documentElement.dataset.heard;
  if (!base) return;
  const s = new EventSource(`${base}/.zull/here/${session}`);
  s.onmessage = (m) => {
    let e;
    try {
      e = JSON.parse(m.data);
    } catch {
      return;
    }
    // The root element says when the open place's stream is heard, for whoever waits on it.
    if (e.type === 'connected') document.documentElement.dataset.heard = base;
    if (e.type === 'tree' || e.type === 'reset') forgetLists(base);
    events.emit(e);
  };
  // The browser reconnects by itself; a stream that was refused stays closed.
  s.onerror = () => {};
  stream = s;
}

onLocation(() => follow(getRoot().url || ''));
