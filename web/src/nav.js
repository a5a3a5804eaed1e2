// The router: the page's address becomes an open place and a path, the browser's address
// follows what is shown, worded places ask for their word, and place events move the app.
import { bus, TORVANE_HOST } from './core/util.js';
import { copyText } from './core/dom.js';
import * as state from './core/state.js';
import { addressAt, keepWord, onPlaceEvent, openAt, placeAt } from './core/net.js';
import { meReady, myName, onAuth, signOut } from './auth.js';
import { questionDelete, questionWord } from './questions.js';
import { deletePlace, whatGoes } from './work.js';
import { deleteMe } from './auth.js';

const desktop = () => !!window.zullShell;
let door = '';
let turn = 0;
let landing = '';
let focusedChat = '';
let replaceNext = false;
const arrived = bus();
export const onArrived = (fn) => arrived.on(fn);
export const setFocusedChat = (id) => {
  focusedChat = id || '';
  keepHere(false);
};

const chatPath = /^(.*?)\/?\.chats\/([0-9a-f-]{36})\/?$/;

function split(address) {
  const [p, q = ''] = String(address || '').split('?');
  const parts = p.replace(/^\/+/, '').split('/');
  const owner = decodeURIComponent(parts[0] || '');
  const name = decodeURIComponent(parts[1] || '');
  const rest = parts.slice(2).map(decodeURIComponent).join('/');
  return { owner, name, rest, query: new URLSearchParams(q) };
}

// Opens an address; true when the app arrived there.
export async function go(address) {
  let a = String(address || '');
  let chat = '';
  const m = a.split('?')[0].match(chatPath);
  if (m) {
    chat = m[2];
    a = m[1] || '/';
  }
  const { owner, name, rest, query } = split(a);
  chat ||= query.get('chat') || '';
  const key = name ? `${owner}/${name}` : owner;
  const mine = ++turn;
  const still = state.moving();
  const opened = await openAt(key, true);
  if (!still() || mine !== turn) return false;
  if (opened && opened.worded) {
    door = key + (rest ? '/' + rest : '');
    state.refresh();
    keepHere(true);
    questionWord(async (word) => {
      keepWord(key, word);
      const again = await openAt(key, true);
      if (!again || again.worded) return false;
      if (mine !== turn) return true;
      door = '';
      state.commit({ root: rootOf(again), path: rest });
      return true;
    });
    return false;
  }
  if (opened && opened.url) {
    door = '';
    // The chat named by the address stays in it until the chat itself says otherwise.
    focusedChat = chat;
    state.commit({ root: rootOf(opened), path: rest });
    return true;
  }
  if (!key) {
    state.commit({ root: state.NOWHERE, path: '' });
    return false;
  }
  return go(name ? owner : '');
}

function rootOf(rec) {
  return { ...rec, url: rec.url.startsWith('/') ? rec.url : '/' + rec.url };
}

export function followLink(url) {
  let u;
  try {
    u = new URL(url, location.href);
  } catch {
    return;
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') {
    // Script and data addresses are never opened from here.
    if (u.protocol === 'javascript:' || u.protocol === 'data:' || u.protocol === 'blob:') return;
    window.open(u.href, '_blank', 'noopener');
    return;
  }
  if (u.origin === location.origin) return walkTo(u.pathname + u.search);
  addressAt(u.href).then((a) => (a ? walkTo('/' + a) : visit(u.href)));
}

export function visit(url) {
  if (window.zullShell?.visit) window.zullShell.visit(url);
  else window.open(url, '_blank', 'noopener');
}

export function goHome() {
  const me = myName();
  return walkTo(me ? '/' + me : '/');
}

export async function goBack() {
  const root = state.getRoot();
  const p = state.getPath();
  if (state.atPlace() && p) {
    const up = p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '';
    state.enter(up);
    return true;
  }
  if (state.atPlace()) return go(root.owner || '');
  if (state.atAccount()) {
    if (!root.owner && !root.key) return false;
    const me = myName();
    if (me && root.owner !== me) return go(me);
    return go('');
  }
  return false;
}

// The open place's own address: its key, without the branch when that is its first.
export function placeAddress(root = state.getRoot()) {
  let key = root.key || '';
  if (key.startsWith('/')) return '/';
  const head = root.branches && root.branches[0] ? root.branches[0].name || root.branches[0] : '';
  if (root.branch && (!head || root.branch === head)) key = state.unbranched(key);
  return '/' + key;
}

export function here() {
  if (door) return '/' + door;
  const root = state.getRoot();
  const p = state.getPath();
  if (state.atPlace()) {
    const at = placeAddress(root);
    if (at === '/') return at;
    return at + (p ? '/' + p : '') + (focusedChat ? '?chat=' + focusedChat : '');
  }
  return '/' + (root.owner || '');
}

export const copyHere = () => copyText(encodeURI(`https://${TORVANE_HOST}${here()}`));

export function walkTo(address) {
  if (desktop()) history.replaceState(null, '', address);
  else if (address !== location.pathname + location.search) history.pushState(null, '', address);
  return route(address, false);
}

export function inZull(url) {
  try {
    const u = new URL(url);
    if (u.host !== TORVANE_HOST || u.pathname === '/') return null;
    return u.pathname + u.search;
  } catch {
    return null;
  }
}

export function keepUp(from, to) {
  const p = state.getPath();
  if (p === from || p.startsWith(from + '/')) state.enter(to + p.slice(from.length));
}

export async function typeToDelete(address) {
  const { owner, name } = split(address);
  if (owner && name) {
    const note = await whatGoes(owner, name).catch(() => '');
    return questionDelete(`${owner}/${name}`, () => deletePlace(owner, name), note);
  }
  if (owner && owner === myName()) return questionDelete(owner, () => deleteMe());
}

async function route(address, arrival) {
  const [p] = address.split('?');
  replaceNext = true;
  if (p === '/' || p === '') {
    if (arrival && desktop()) {
      const kept = decodeURIComponent(localStorage.getItem('here') || '');
      if (kept && kept !== '/') return go(kept);
    }
    if (arrival) {
      await meReady;
      const me = myName();
      return me ? go(me) : go('');
    }
    return go('');
  }
  return go(address);
}

function keepHere(inPlace) {
  const h = here();
  try {
    localStorage.setItem('here', encodeURI(h));
  } catch {}
  const replacing = replaceNext;
  replaceNext = false;
  if (replacing && h !== location.pathname + location.search) return history.replaceState(null, '', h);
  if (h !== location.pathname + location.search) {
    if (inPlace || desktop() || replaceNext) history.replaceState(null, '', h);
    else history.pushState(null, '', h);
  }
}

export async function installRouter() {
  if (desktop()) {
    addEventListener('mouseup', (e) => {
      if (e.button === 3 || e.button === 4) {
        e.preventDefault();
        e.stopPropagation();
      }
    }, true);
  }
  await meReady;
  if (!myName()) landing = location.pathname + location.search;
  addEventListener('popstate', () => route(location.pathname + location.search, false));
  state.onLocation((moved) => {
    if (moved) door = '';
    keepHere(false);
  });
  const told = (at) => {
    if (/^https?:\/\//.test(at)) visit(at);
    else if (at === '..') goBack();
    else walkTo('/' + String(at).replace(/^\/+/, ''));
    if (!/^https?:\/\//.test(at)) window.zullShell?.front?.();
    arrived.emit(at);
  };
  addEventListener('went', (e) => told(e.detail));
  onPlaceEvent((e) => {
    const root = state.getRoot();
    if (e.type === 'go') told(e.at);
    else if (e.type === 'signout') signOut();
    else if (e.type === 'delete') typeToDelete(e.at || root.key);
    else if (e.type === 'rename' && root.owner) walkTo(`/${root.owner}/${e.name}${state.getPath() ? '/' + state.getPath() : ''}`);
    else if (e.type === 'moved') keepUp(e.from, e.to);
    else if (e.type === 'reset') {
      const still = state.since();
      placeAt(root.url).then((rec) => rec && still() && state.commit({ root: { ...root, ...rec, url: root.url } }));
    }
  });
  onAuth((me) => {
    if (!me) {
      // Signing in again from the front lands in the person's own space.
      landing = '/';
      return walkTo('/');
    }
    if (landing) {
      const l = landing;
      landing = '';
      return route(l === '/' ? '/' + me.username : l, true);
    }
    keepHere(true);
  });
  await route(location.pathname + location.search, true);
}
