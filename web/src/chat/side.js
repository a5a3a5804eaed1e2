// The chats beside what is open: the pile of chats about the file in front (or nowhere),
// and the comments that point at a node or a quote inside it.
import { el, faceOf, workFace } from '../core/dom.js';
import { dayName } from '../core/util.js';
import { getRoot, getPath, onLocation, placeName } from '../core/state.js';
import { myName } from '../auth.js';
import * as store from './store.js';
import { fileOfAnchor, nodeOfAnchor } from './at.js';
import { standsAt } from './pointed.js';
import { carry } from '../carry.js';

let sideEl, pileEl, commentsEl;

// Not being worked on first, then waiting on the person, then the newest words first.
export function ordered(list) {
  const when = (c) => store.lastWords(c)?.ts || c.updated || c.created || 0;
  return [...list].sort(
    (a, b) =>
      (store.workOn(a).length > 0) - (store.workOn(b).length > 0) ||
      (store.isYours(b) ? 1 : 0) - (store.isYours(a) ? 1 : 0) ||
      when(b) - when(a),
  );
}

function lineOf(c) {
  const me = myName();
  const b = el('button', { type: 'button', className: 'chat-line' + (store.isYours(c) ? ' yours' : ''), 'data-thing': `.chats/${c.id}` });
  const work = store.workOn(c);
  const faces = el('span', { className: 'faces' }, ...work.map((r) => workFace(r)), ...store.facesIn(c, me).filter((f) => !work.some((w) => w.agent && w.agent === f.agent)).map((r) => faceOf(r, { dot: true })));
  const name = store.chatName(c) || 'a new chat';
  b.append(faces, el('span', { className: 'chat-line-name', textContent: name }));
  if (c.home && c.home !== getRoot().url) b.append(el('span', { className: 'chat-line-place', textContent: c.place ? placeName(c.place) || location.hostname : location.hostname }));
  const doing = work.find((r) => r.doing)?.doing;
  if (doing) b.append(el('span', { className: 'chat-line-doing', textContent: doing }));
  if (c.when && c.when > Date.now()) b.append(el('span', { className: 'chat-line-when', textContent: dayName(c.when) }));
  b.setAttribute('aria-label', name);
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    store.focus(c.id);
  });
  // A chat is carried to a file, a moment or a person, or off the edge to archive it.
  carry(b, { at: `.chats/${c.id}`, travels: true });
  return b;
}

function draw() {
  if (!sideEl) return;
  const path = getPath();
  const pile = [];
  const comments = [];
  for (const c of store.chats.values()) {
    if (!c.made && !store.saidOf(c).length) continue;
    if (c.state === 'archived') continue;
    const at = standsAt(c);
    const file = fileOfAnchor(at);
    if (file && file !== path && !file.startsWith(path ? path + '/' : '') && path) continue;
    if (nodeOfAnchor(at) || store.saidOf(c)[0]?.quote) comments.push(c);
    else pile.push(c);
  }
  pileEl.replaceChildren(...ordered(pile).map(lineOf));
  commentsEl.replaceChildren(...ordered(comments).map(lineOf));
  sideEl.hidden = !pile.length && !comments.length;
}

export function installSide() {
  sideEl = el('nav', { id: 'chats', className: 'chat-side', 'aria-label': 'chats', hidden: true });
  pileEl = el('div', { className: 'chat-pile' });
  commentsEl = el('div', { className: 'chat-comments' });
  sideEl.append(pileEl, commentsEl);
  document.body.append(sideEl);
  let queued = false;
  const soon = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      draw();
    });
  };
  store.changed.on(soon);
  onLocation(soon);
}
