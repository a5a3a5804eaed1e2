// Starting chats and saying into them: the chats list of the place, reading a chat,
// drafts, messages, the seen mark, and the place events that change any of these.
import { encPath } from '../core/util.js';
import { getRoot, onLocation, somewhere } from '../core/state.js';
import { onPlaceEvent, openAt } from '../core/net.js';
import { myName, onAuth } from '../auth.js';
import * as store from './store.js';
import { recheck } from './pointed.js';
import { useChats, undoWith } from '../land.js';

const started = Date.now();
const urlIn = (base, id, rest = '') => `${base}/.chats/${encodeURIComponent(id)}/${rest ? encPath(rest) : ''}`;
const homeOf = (c) => (c && c.home) || getRoot().url;

async function send(method, url, body) {
  const r = await fetch(url, { method, body, headers: body === undefined ? {} : { 'Content-Type': 'application/json' } });
  if (!r.ok) throw new Error((await r.text()).trim() || `${r.status}`);
  return r;
}

async function listAt(base) {
  try {
    const r = await fetch(`${base}/.chats/`, { headers: { Accept: 'application/json' }, cache: 'no-cache' });
    return r.ok ? (await r.json()).rows || [] : [];
  } catch {
    return [];
  }
}

// The person's own account, where the chats that are theirs anywhere are listed.
let account = { me: '', base: null };
function accountBase(me) {
  if (account.me !== me) account = { me, base: openAt(me, false).then((b) => (b ? location.origin + b : null)) };
  return account.base;
}

// Only the latest of racing reloads is applied.
let listTurn = 0;
export async function reloadList() {
  const turn = ++listTurn;
  const root = getRoot();
  // Chats are a person's: nobody signed in has none to list.
  if (!root.url || !myName()) {
    if (turn === listTurn) store.setListed([]);
    return;
  }
  const asked = [listAt(root.url).then((rows) => rows.map((r) => ({ ...r, home: root.url })))];
  const me = myName();
  if (me && !(root.account && root.owner === me)) {
    asked.push(accountBase(me).then((b) => (b ? listAt(b).then((rows) => rows.map((r) => ({ ...r, home: b }))) : [])).catch(() => []));
  }
  const lists = await Promise.all(asked);
  if (turn !== listTurn) return;
  const byId = new Map();
  for (const rows of lists) for (const r of rows) {
    const id = r.id || r.name;
    if (id && !byId.has(id)) byId.set(id, { ...r, id });
  }
  store.setListed([...byId.values()]);
  for (const c of store.chats.values()) {
    // A message the list tells of is drawn at once; the whole chat is read after.
    if (c.messages && c.last) {
      const fresh = store.merge(c, [{ ...c.last, arrived: performance.now() }]);
      if (fresh.length) store.changed.emit(c.id);
    }
  }
  store.setAlive([...byId.values()].filter(store.isAlive).map((c) => c.id));
}

// One read of a chat at a time: a read asked for meanwhile joins it, unless something
// changed since it began (`fresh`), when one more follows it.
const flights = new Map();
export function readChat(id, fresh = false) {
  const f = flights.get(id);
  if (f) {
    if (fresh) f.again = true;
    return f.done;
  }
  const flight = { again: false };
  flight.done = readOnce(id).finally(() => {
    flights.delete(id);
    if (flight.again) readChat(id);
  });
  flights.set(id, flight);
  return flight.done;
}

const reads = new Map();
async function readOnce(id) {
  const c = store.chats.get(id);
  if (!c) return null;
  const turn = (reads.get(id) || 0) + 1;
  reads.set(id, turn);
  let rows;
  try {
    const r = await fetch(urlIn(homeOf(c), id), { headers: { Accept: 'application/json' }, cache: 'no-cache' });
    if (!r.ok) return null;
    rows = (await r.json()).rows || [];
  } catch {
    return null;
  }
  if (reads.get(id) !== turn) return null;
  const now = store.chats.get(id);
  if (!now) return null;
  const { meta, messages } = store.messagesOf(rows);
  if (!meta && !now.open) return null;
  const arrived = performance.now();
  const edits = now.edited;
  if (!now.messages) now.messages = [];
  const fresh = store.merge(now, messages.map((m) => ({ ...m, arrived })));
  if (meta) Object.assign(now, { ...meta, id, messages: now.messages });
  if (fresh.length || now.edited !== edits || !now.shown) {
    now.shown = true;
    store.changed.emit(id);
  }
  heardFrom(now, fresh);
  return now;
}

// A new message from someone else in the focused chat sounds, unless it is from before the page.
function heardFrom(c, fresh) {
  if (c.id !== store.focusedId()) return;
  const me = myName();
  if (fresh.some((m) => m.author !== me && m.ts >= started)) import('../sound.js').then((s) => s.play?.('om')).catch(() => {});
}

// A chat begun here: its description is written once, with its first words or draft.
export function begin(fields = {}) {
  const root = getRoot();
  const id = crypto.randomUUID();
  let written = null;
  const c = store.put(id, { id, home: root.url, state: '', author: myName() || '', created: Date.now(), messages: [], made: false, ...fields });
  c.open = () => {
    if (!written) {
      const body = { state: 'open', created: c.created };
      if (store.plan.when) Object.assign(body, { when: store.plan.when, span: store.plan.span });
      if (c.of) body.of = c.of;
      if (c.name) body.name = c.name;
      written = send('PUT', urlIn(c.home, id, 'chat.json'), JSON.stringify(body)).then(() => (c.made = true));
      written.catch(() => (written = null));
    }
    return written;
  };
  return c;
}

export const change = (id, fields) => {
  const c = store.chats.get(id);
  return send('PUT', urlIn(homeOf(c), id, 'chat.json'), JSON.stringify(fields));
};
export const seen = (id) => {
  const c = store.chats.get(id);
  return c ? send('PUT', urlIn(homeOf(c), id, 'seen'), '').catch(() => {}) : Promise.resolve();
};

// Drafts: 600 ms after the last keystroke, one write at a time.
const draftTimers = new Map();
const draftWrites = new Map();
export function draft(id, text) {
  clearTimeout(draftTimers.get(id));
  draftTimers.set(id, setTimeout(() => writeDraft(id, text), 600));
}
async function writeDraft(id, text) {
  draftTimers.delete(id);
  const c = store.chats.get(id);
  const me = myName();
  if (!c || !me) return;
  const before = draftWrites.get(id) || Promise.resolve();
  const run = before.catch(() => {}).then(async () => {
    if (!text && !store.saidOf(c).length && !c.name) return drop(id);
    if (c.open) await c.open();
    const m = { id: crypto.randomUUID(), author: me, role: 'user', ts: Date.now() };
    if (text) m.text = text;
    c.draft = m;
    await send('PUT', urlIn(homeOf(c), id, 'drafts/' + me.toLowerCase()), JSON.stringify(m));
  });
  draftWrites.set(id, run);
  return run.catch((e) => console.warn('draft:', e.message));
}

// A chat emptied before anything was said leaves nothing behind.
async function drop(id) {
  const c = store.chats.get(id);
  if (!c) return;
  store.chats.delete(id);
  if (store.focusedId() === id) store.focus('');
  store.changed.emit(id);
  if (c.made) await fetch(urlIn(homeOf(c), id), { method: 'DELETE' }).catch(() => {});
}
export const emptied = (id) => {
  clearTimeout(draftTimers.get(id));
  return writeDraft(id, '');
};

// Saying: the chat settles, the words go out, and on failure come back as the draft.
export async function say(id, text, { to = [], points = [], more = [] } = {}) {
  clearTimeout(draftTimers.get(id));
  draftTimers.delete(id);
  let c = store.chats.get(id);
  if (!c) throw new Error('no such chat');
  const me = myName();
  const m = { id: crypto.randomUUID(), author: me || '', role: 'user', text, ts: Date.now() };
  const [first, ...rest] = points;
  if (first) for (const k of ['at', 'quote', 'before', 'after', 'branch']) if (first[k]) m[k] = first[k];
  const extra = [...rest, ...more].filter((p) => p && p.at && !/\.(png|jpe?g|gif|webp)$/i.test(p.at));
  if (extra.length) m.more = extra;
  if (to.length) m.to = [...new Set(to)];
  try {
    if (c.open) await c.open();
    await send('PUT', urlIn(homeOf(c), id, 'chat.json'), JSON.stringify({ state: 'open' }));
    await send('PUT', urlIn(homeOf(c), id, store.fileOf(m)), JSON.stringify(m));
  } catch (e) {
    c.draft = { ...m, id: crypto.randomUUID() };
    store.changed.emit(id);
    throw e;
  }
  c = store.chats.get(id) || c;
  c.state = 'open';
  c.draft = null;
  if (!c.messages) c.messages = [];
  store.merge(c, [{ ...m, arrived: performance.now() }]);
  store.changed.emit(id);
  seen(id);
  reloadList();
  return m;
}

// Said to everyone, overheard: answered apart in a chat of one's own.
export function apart(of) {
  const c = begin({ of: of.id, name: store.chatName(of) });
  return c;
}

export function takeBack(id, m) {
  const c = store.chats.get(id);
  const url = urlIn(homeOf(c), id, store.fileOf(m));
  const done = fetch(url, { method: 'DELETE' }).then(() => {
    if (c?.messages) c.messages = c.messages.filter((x) => x.id !== m.id);
    store.changed.emit(id);
  });
  return { done, undo: () => send('PUT', url, JSON.stringify(m)).then(() => readChat(id)) };
}

export async function deleteChat(id) {
  const c = store.chats.get(id);
  if (!c) return null;
  const home = homeOf(c);
  let kept = [];
  try {
    const r = await fetch(urlIn(home, id), { headers: { Accept: 'application/json' }, cache: 'no-cache' });
    if (r.ok) kept = ((await r.json()).rows || []).filter((x) => !x.dir && typeof x.text === 'string');
  } catch {}
  await send('DELETE', urlIn(home, id));
  store.chats.delete(id);
  if (store.focusedId() === id) store.focus('');
  store.changed.emit(id);
  return async () => {
    const meta = kept.find((x) => x.name === 'chat.json');
    if (meta) await send('PUT', urlIn(home, id, 'chat.json'), meta.text);
    for (const x of kept) if (x !== meta) await send('PUT', urlIn(home, id, x.name), x.text);
    await reloadList();
  };
}

// Files dropped into a chat: free names in its folder, then one message pointing at them.
export async function dropFiles(id, files) {
  const c = store.chats.get(id);
  if (!c) return;
  if (c.open) await c.open();
  const names = [];
  for (const f of files) {
    let name = f.name;
    for (let i = 2; names.includes(name); i++) name = f.name.replace(/(\.[^.]*)?$/, ` ${i}$1`);
    await send('PUT', urlIn(homeOf(c), id, name), f);
    names.push(name);
  }
  return say(id, names.join(', '), { points: names.map((n) => ({ at: `.chats/${id}/${n}` })) });
}

let reloadTimer = 0;
const soon = (id) => {
  clearTimeout(reloadTimer);
  reloadTimer = setTimeout(() => readChat(id, true), 400);
};

function heard(e) {
  switch (e.type) {
    case 'chat':
      reloadList().then(() => {
        if (e.chat && store.chats.get(e.chat)?.messages) soon(e.chat);
      });
      break;
    case 'waits':
      reloadList();
      break;
    case 'work': {
      const c = e.chat && store.chats.get(e.chat);
      const rows = e.work || e.rows || [];
      if (c) {
        c.work = rows;
        store.workChanged.emit(c.id);
        store.changed.emit(c.id);
      } else if (rows.length) reloadList();
      break;
    }
    case 'tree':
      recheck(e.paths || []);
      break;
    case 'reset':
    case 'connected':
      reloadList().then(() => store.focusedId() && readChat(store.focusedId()));
      break;
  }
}

// What carrying a chat or a message does with it, each undoable from the edge.
const chatAt = (id) => `.chats/${id}`;
async function reopened(id, fields, undoFields) {
  const c = store.chats.get(id);
  if (!c) return false;
  const old = { state: c.state || 'open' };
  for (const k of Object.keys(undoFields)) old[k] = c[k] ?? undoFields[k];
  const wake = c.state === 'archived' ? { state: 'open' } : {};
  await change(id, { ...fields, ...wake });
  Object.assign(c, fields, wake);
  store.changed.emit(id);
  undoWith(chatAt(id), async () => {
    await change(id, old);
    Object.assign(store.chats.get(id) || {}, old);
    await reloadList();
  });
  reloadList();
  return true;
}
const carried = {
  // Where a chat stands now, in the terms a move gives: "." for the place itself.
  at: (id) => {
    const c = store.chats.get(id);
    return c ? String(c.at || '').replace(/\/$/, '') || '.' : null;
  },
  // Put off until a moment, for as long as its stretch.
  when: (id, when, span) => reopened(id, span === null ? { when } : { when, span }, { when: 0, span: 0 }),
  // Moved to a file or folder of the place.
  move: (id, at) => reopened(id, { at }, { at: '' }),
  // A person brought in: a word said to them.
  async bring(id, name) {
    const m = await say(id, '@' + name, { to: [name] });
    undoWith(chatAt(id), () => takeBack(id, m).done);
    return true;
  },
  // A chat with anything in it is archived; an empty one goes for good, restorable.
  async away(id) {
    const c = store.chats.get(id);
    if (!c) return false;
    if (c.state !== 'archived' && (store.saidOf(c).length || (c.pins || []).length)) {
      await change(id, { state: 'archived' });
      c.state = 'archived';
      if (store.focusedId() === id) store.focus('');
      store.changed.emit(id);
      undoWith(chatAt(id), async () => {
        await change(id, { state: 'open' });
        c.state = 'open';
        await reloadList();
      });
      reloadList();
      return true;
    }
    const restore = await deleteChat(id);
    if (!restore) return false;
    undoWith(chatAt(id), restore);
    return true;
  },
  // One message taken back.
  async unsay(address) {
    const [, id, file] = /^\.chats\/([^/]+)\/(\d{13}-[^/]+\.json)$/.exec(address) || [];
    const c = id && store.chats.get(id);
    if (!c) return false;
    let m = (c.messages || []).find((x) => store.fileOf(x) === file);
    if (!m) {
      const r = await fetch(urlIn(homeOf(c), id, file), { cache: 'no-cache' });
      if (!r.ok) return false;
      m = await r.json();
    }
    const { done, undo } = takeBack(id, m);
    await done;
    undoWith(address, undo);
    return true;
  },
};

export function installChats() {
  useChats(carried);
  onPlaceEvent(heard);
  onAuth(() => reloadList());
  // The list is the place's: a move inside it changes nothing there.
  let listedFor = getRoot().url;
  onLocation(() => {
    if (getRoot().url === listedFor) return;
    listedFor = getRoot().url;
    reloadList();
  });
  store.card.on((id) => {
    if (!id) return;
    readChat(id);
    seen(id);
  });
  // The chat the page's address names opens once it is listed.
  let named = new URLSearchParams(location.search).get('chat') || '';
  store.changed.on(() => {
    if (named && store.chats.has(named)) {
      const id = named;
      named = '';
      store.focus(id);
    }
  });
  if (somewhere()) reloadList();
}

export { store };
