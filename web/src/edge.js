// The undo edge: what went away waits beyond the window's side it left by, peeks out when
// the hand comes near, and carried back in undoes its going.
import { clamp } from './core/util.js';

export const KEPT = 64;
export const PEEK = 28;
export const NEAR = 56;
export const BACK = 72;
export const LEAN = { left: 9, right: -9, top: -7, bottom: 7 };

const actions = []; // {undo, pile}

async function sound(name) {
  try {
    (await import('./sound.js')).play(name);
  } catch {}
}

// An undoing function kept on the edge; the oldest beyond KEPT is dropped.
export function undoable(undo) {
  const a = { undo, pile: null };
  actions.push(a);
  while (actions.length > KEPT) actions.shift().pile?.remove();
  return a;
}

export const lastGone = () => actions[actions.length - 1] || null;
export const kept = () => actions.length;

// Runs one action's undoing (the last by default); one that answers false stays kept.
export async function undo(a = lastGone()) {
  const i = actions.indexOf(a);
  if (i < 0) return false;
  actions.splice(i, 1);
  let done;
  try {
    done = await a.undo();
  } catch (e) {
    console.warn('undo:', e);
    done = false;
  }
  if (done === false) {
    actions.splice(Math.min(i, actions.length), 0, a);
    return false;
  }
  a.pile?.remove();
  a.pile = null;
  sound('back');
  return true;
}

// A copy of raised things as they are drawn, to wait at the edge.
export function snap(things) {
  const pile = document.createElement('div');
  pile.className = 'edge-pile';
  let box = null;
  for (const t of things) {
    const r = t.getBoundingClientRect();
    box = box
      ? { left: Math.min(box.left, r.left), top: Math.min(box.top, r.top), right: Math.max(box.right, r.right), bottom: Math.max(box.bottom, r.bottom) }
      : { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  }
  box = box || { left: 0, top: 0, right: 80, bottom: 60 };
  for (const t of things) {
    const r = t.getBoundingClientRect();
    const c = t.cloneNode(true);
    c.classList.remove('flying');
    c.removeAttribute('data-zull-carry');
    for (const n of [c, ...c.querySelectorAll('[id]')]) n.removeAttribute('id');
    Object.assign(c.style, {
      position: 'absolute',
      left: `${r.left - box.left}px`,
      top: `${r.top - box.top}px`,
      width: `${r.width}px`,
      height: `${r.height}px`,
      transform: '',
      margin: '0',
      opacity: '',
      filter: '',
    });
    pile.append(c);
  }
  pile.style.width = `${box.right - box.left}px`;
  pile.style.height = `${box.bottom - box.top}px`;
  return pile;
}

// The side of the window nearest a point.
export function sideOf(x, y) {
  const d = { left: x, right: innerWidth - x, top: y, bottom: innerHeight - y };
  return Object.keys(d).reduce((a, b) => (d[b] < d[a] ? b : a));
}

// The last action's pile waits beyond the side nearest the hand, at that point along it.
export function wentPast(hand, pile, a = lastGone()) {
  if (!a) return null;
  a.pile?.remove();
  a.pile = pile;
  const side = sideOf(hand.x, hand.y);
  pile.dataset.side = side;
  pile.style.setProperty('--lean', `${LEAN[side]}deg`);
  pile.style.setProperty('--peek', `${PEEK}px`);
  document.body.append(pile);
  const w = pile.offsetWidth;
  const h = pile.offsetHeight;
  const st = pile.style;
  st.position = 'fixed';
  if (side === 'left' || side === 'right') {
    st.top = `${clamp(hand.y - h / 2, 0, Math.max(0, innerHeight - h))}px`;
    st.left = side === 'left' ? `${-w}px` : `${innerWidth}px`;
  } else {
    st.left = `${clamp(hand.x - w / 2, 0, Math.max(0, innerWidth - w))}px`;
    st.top = side === 'top' ? `${-h}px` : `${innerHeight}px`;
  }
  waitAt(pile, side, a);
  return pile;
}

function away(side, x, y) {
  return { left: x, right: innerWidth - x, top: y, bottom: innerHeight - y }[side];
}

function waitAt(pile, side, a) {
  const near = (e) => {
    if (!pile.isConnected) return removeEventListener('pointermove', near, true);
    if (e.buttons || pile.classList.contains('held')) return;
    pile.classList.toggle('peeking', away(side, e.clientX, e.clientY) <= NEAR);
  };
  addEventListener('pointermove', near, true);
  pile.addEventListener('pointerdown', (down) => {
    if (down.button !== 0) return;
    down.preventDefault();
    down.stopPropagation();
    pile.classList.add('held');
    pile.setPointerCapture?.(down.pointerId);
    const from = { x: down.clientX, y: down.clientY };
    const shift = (e) => {
      pile.style.translate = `${e.clientX - from.x}px ${e.clientY - from.y}px`;
    };
    const up = async (e) => {
      pile.removeEventListener('pointermove', shift);
      pile.removeEventListener('pointerup', up);
      pile.removeEventListener('pointercancel', up);
      pile.classList.remove('held');
      if (e.type === 'pointerup' && away(side, e.clientX, e.clientY) > BACK && (await undo(a))) return;
      pile.style.translate = '';
    };
    pile.addEventListener('pointermove', shift);
    pile.addEventListener('pointerup', up);
    pile.addEventListener('pointercancel', up);
  });
}
