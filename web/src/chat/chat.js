// The chat card: the focused chat over what it is about, with its name, its messages and
// their authors' faces, the agents at work, and the field docked at its foot.
import { el, faceOf, faceNamed, faceUrl, workFace } from '../core/dom.js';
import { dayName, timeOfDay } from '../core/util.js';
import { getRoot, getPath, editable, inside, onLocation } from '../core/state.js';
import { closes } from '../core/keymap.js';
import { setFocusedChat } from '../nav.js';
import { myName } from '../auth.js';
import * as store from './store.js';
import { say, draft, change, emptied, begin, apart, readChat } from './index.js';
import { dock, undock, fieldHooks, closeField } from './field.js';
import { pointsNow } from './at.js';
import { carry } from '../carry.js';

const QUIET = 3600000;
let cardEl, nameEl, saidEl, workEl, footEl;
let drawnId = '';
let drawn = []; // the message ids drawn, in order
let drawnEdits = 0;
let stopClosing = null;
let follows = false;

function styleOnce() {
  if (document.getElementById('chat-style')) return;
  document.head.append(el('link', { id: 'chat-style', rel: 'stylesheet', href: '/chat/chat.css' }));
}

function make() {
  if (cardEl) return;
  styleOnce();
  nameEl = el('h2', { className: 'chat-name', tabIndex: 0, 'aria-label': 'the chat\'s name' });
  nameEl.addEventListener('dblclick', renameInPlace);
  nameEl.addEventListener('keydown', (e) => e.key === 'Enter' && !nameEl.isContentEditable && renameInPlace());
  saidEl = el('div', { className: 'chat-said', role: 'log', 'aria-label': 'messages' });
  workEl = el('div', { className: 'chat-work', 'aria-label': 'at work' });
  footEl = el('div', { className: 'chat-foot' });
  cardEl = el('section', { id: 'chat', className: 'chat chat-card', role: 'dialog', 'aria-label': 'chat', hidden: true }, nameEl, saidEl, workEl, footEl);
  document.body.append(cardEl);
}

function renameInPlace() {
  const c = store.focusedChat();
  if (!c || !editable()) return;
  nameEl.contentEditable = 'plaintext-only';
  nameEl.focus();
  const done = (keep) => {
    nameEl.contentEditable = 'false';
    const name = nameEl.textContent.trim();
    if (keep && name && name !== store.chatName(c)) {
      c.name = name;
      if (c.made) change(c.id, { name }).catch((e) => console.warn('name:', e.message));
    }
    nameEl.textContent = store.chatName(c) || 'a new chat';
  };
  nameEl.addEventListener('keydown', function k(e) {
    if (e.key === 'Enter' || e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      nameEl.removeEventListener('keydown', k);
      done(e.key === 'Enter');
    }
  });
}

// Words as text blocks: paragraphs at blank lines, line breaks kept, links live.
const LINK = /\bhttps?:\/\/[^\s<>"]+[^\s<>".,;:!?)]/g;
export function wordsOf(text) {
  const box = document.createDocumentFragment();
  for (const block of String(text || '').split(/\n{2,}/)) {
    const p = document.createElement('p');
    block.split('\n').forEach((line, i) => {
      if (i) p.append(document.createElement('br'));
      let at = 0;
      for (const m of line.matchAll(LINK)) {
        if (m.index > at) p.append(line.slice(at, m.index));
        const a = document.createElement('a');
        a.href = m[0];
        a.textContent = m[0];
        a.target = '_blank';
        a.rel = 'noopener';
        p.append(a);
        at = m.index + m[0].length;
      }
      if (at < line.length) p.append(line.slice(at));
    });
    box.append(p);
  }
  return box;
}

const dayOf = (ts) => Math.floor((ts - new Date(ts).getTimezoneOffset() * 60000) / 86400000);
const sameDay = (a, b) => dayOf(a) === dayOf(b);

// A long chat has many faces of few people: each is drawn as its letter, and its picture
// is laid over every face of that person by one style rule once it has loaded.
const pictured = new Map();
let pictures;
function personFace(name) {
  const f = faceNamed(name, { picture: null, label: name || 'someone' });
  if (!name) return f;
  f.dataset.author = name;
  if (!pictured.has(name)) {
    pictured.set(name, true);
    const probe = new Image();
    probe.onload = () => {
      pictures ||= document.head.appendChild(document.createElement('style'));
      pictures.append(`#chat .face[data-author="${CSS.escape(name)}"] { background: center / cover url("${faceUrl(name)}"); }\n`, `#chat .face[data-author="${CSS.escape(name)}"] > .letter { visibility: hidden; }\n`);
    };
    probe.src = faceUrl(name);
  }
  return f;
}

let hereNow = '';
const div = (cls, text) => {
  const d = document.createElement('div');
  d.className = cls;
  if (text !== undefined) d.textContent = text;
  return d;
};

// A point of a message: pressed, the app goes to what it points at and shows it there.
function pointEl(p) {
  const b = el('button', { type: 'button', className: 'point', 'data-thing': p.at, textContent: p.quote || p.at });
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    import('../surface.js').then((s) => s.reach(p.at, p)).catch((err) => console.warn('reach:', err));
  });
  return b;
}

// `again`: drawn anew in place of itself, it has not just arrived.
function messageEl(m, before, again = false) {
  const node = document.createElement('article');
  node.className = 'message' + (m.agent ? ' agent' : '') + (m.author === myName() ? ' mine' : '');
  node.dataset.id = m.id;
  node._said = m;
  if (m.arrived && !again) node._arrived = m.arrived;
  if (!before || !sameDay(before.ts, m.ts)) node.append(div('chat-day', dayName(m.ts)));
  else if (m.ts - before.ts >= QUIET) node.append(div('chat-time', timeOfDay(m.ts)));
  const face = m.agent ? faceOf({ agent: m.agent, who: m.author }, { label: m.agent }) : personFace(m.author || '');
  const words = div('words');
  if (/\n|https?:/.test(m.text || '')) words.append(wordsOf(m.text));
  else {
    const p = document.createElement('p');
    p.textContent = m.text || '';
    words.append(p);
  }
  const pts = m.at || m.more ? [m.at ? { at: m.at, quote: m.quote, before: m.before, after: m.after } : null, ...(m.more || [])].filter((p) => p && p.at) : [];
  const here = pts.length === 1 && pts[0].at === hereNow;
  if (pts.length && !here) words.append(el('div', { className: 'points' }, ...pts.map(pointEl)));
  const author = document.createElement('span');
  author.className = 'author';
  author.textContent = m.agent || m.author || '';
  node.append(face, author, words);
  // A message may be carried off (taken back) or elsewhere; a press on its words selects them.
  if (drawnId && m.id && m.ts) {
    node.dataset.thing = `.chats/${drawnId}/${store.fileOf(m)}`;
    carry(node, { at: node.dataset.thing, words: true });
  }
  return node;
}

// Only what is new is drawn; anything else redraws the whole list.
function drawMessages(c) {
  const said = store.saidOf(c);
  const same = drawnId === c.id && drawn.length <= said.length && drawn.every((id, i) => said[i].id === id);
  const stuck = saidEl.scrollHeight - saidEl.scrollTop - saidEl.clientHeight < 40;
  // Words rewritten in place redraw only their own messages, not the whole chat.
  if (same && drawnEdits !== (c.edited || 0)) {
    drawnEdits = c.edited || 0;
    for (let i = 0; i < drawn.length; i++) {
      const node = saidEl.children[i];
      if (node && node._said !== said[i]) node.replaceWith(messageEl(said[i], said[i - 1], true));
    }
  }
  if (!same) {
    saidEl.replaceChildren();
    drawn = [];
    drawnId = c.id;
    drawnEdits = c.edited || 0;
  }
  if (drawn.length === said.length) return;
  const frag = document.createDocumentFragment();
  hereNow = getPath();
  for (let i = drawn.length; i < said.length; i++) {
    frag.append(messageEl(said[i], said[i - 1]));
    drawn.push(said[i].id);
  }
  saidEl.append(frag);
  if (!same || stuck) saidEl.scrollTop = saidEl.scrollHeight;
}

function drawWork(c) {
  workEl.replaceChildren(...store.workOn(c).map((row) => el('div', { className: 'work-row' }, workFace(row), el('span', { textContent: row.doing || '' }))));
}

function known(c) {
  const out = new Set(people);
  for (const w of store.whoIsIn(c)) if (w.who && !w.agent) out.add(w.who.toLowerCase());
  return [...out];
}

// The addressees an open chat starts with: its draft's, else the last person's that are
// everyone (for editors) or e-mail addresses.
function startingTo(c) {
  if (c.draft?.to?.length) return c.draft.to;
  const said = store.saidOf(c);
  for (let i = said.length - 1; i >= 0; i--) {
    if (!store.byPerson(said[i])) continue;
    return (said[i].to || []).filter((t) => (t === '*' && editable()) || t.includes('@'));
  }
  return [];
}

function draw() {
  const c = store.focusedChat();
  if (!c) return;
  if (!nameEl.isContentEditable) nameEl.textContent = store.chatName(c) || 'a new chat';
  drawMessages(c);
  drawWork(c);
}

async function sayHere(text, to) {
  let c = store.focusedChat();
  if (!c) return;
  // Said to everyone and only overheard: answered apart, in a chat of one's own.
  if (c.everyone && !editable() && !(c.members || []).includes(myName())) {
    const own = apart(c);
    store.focus(own.id);
    c = own;
  }
  await say(c.id, text, { to, points: pointsNow() });
}

function openCard(id) {
  make();
  const c = store.chats.get(id);
  if (!c) return closeCard();
  cardEl.hidden = false;
  requestAnimationFrame(() => cardEl.classList.add('open'));
  document.documentElement.classList.add('chat-open');
  setFocusedChat(id);
  closeField();
  dock(footEl, {
    say: sayHere,
    known: () => known(store.focusedChat()),
    typed: (text) => {
      const f = store.focusedChat();
      if (!f) return;
      if (!text && !store.saidOf(f).length && !f.name) emptied(f.id);
      else draft(f.id, text);
    },
    draft: c.draft?.text || '',
    to: startingTo(c),
  });
  stopClosing?.();
  stopClosing = closes(() => closeChat());
  draw();
  if (!c.messages && c.made) readChat(id);
  document.querySelector('#chat .field-input')?.focus();
}

function closeCard() {
  if (!cardEl || cardEl.hidden) return;
  cardEl.classList.remove('open');
  undock();
  stopClosing?.();
  stopClosing = null;
  document.documentElement.classList.remove('chat-open');
  setFocusedChat('');
  drawnId = '';
  drawn = [];
  setTimeout(() => {
    if (!store.focusedId()) {
      cardEl.hidden = true;
      saidEl.replaceChildren();
    }
  }, 280);
}

export const closeChat = () => {
  if (!store.focusedId()) return false;
  store.focus('');
  return true;
};
export const chatBack = () => closeChat();
export const chatFollows = () => follows;
export const openChat = (id) => store.focus(id);

// The place's people, for the bare words that address someone.
let people = [];
async function readPeople() {
  people = [];
  const root = getRoot();
  if (!root.url || !inside()) return;
  try {
    const r = await fetch(`${root.url}/.people`, { cache: 'no-cache' });
    if (!r.ok) return;
    people = (await r.text()).split('\n').map((l) => l.split(/\s+/)[0]).filter((w) => w && w !== '*').map((w) => w.toLowerCase());
  } catch {}
}

export function installChat() {
  make();
  store.card.on((id) => (id ? openCard(id) : closeCard()));
  store.changed.on((id) => {
    if (store.focusedId() && (!id || id === store.focusedId())) draw();
  });
  store.wanted.on((id) => store.focus(id));
  fieldHooks({
    start: async (text, to) => {
      const c = begin();
      await say(c.id, text, { to, points: pointsNow() });
      store.focus(c.id);
    },
    go: (address) => import('../nav.js').then((n) => n.go(address)),
    known: () => people,
  });
  onLocation((moved) => {
    if (!moved) return;
    readPeople();
    if (store.focusedId() && !store.chats.get(store.focusedId())?.open) store.focus('');
  });
  readPeople();
}
