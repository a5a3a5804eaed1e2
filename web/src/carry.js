// Carrying: a thing taken up with the hand follows it in a pile, lands on what takes it,
// goes away over the window's edge, or flies home.
import { clamp, swallowClick, PILE } from './core/util.js';
import { takes, land, away, roams } from './land.js';
import { kept, snap, wentPast } from './edge.js';

export const STILL = 4;
export const DWELL = 700;
export const GATHER = 320;
export const EDGE = 4;
export const NEAR_EDGE = 20;
export const HOLD = 10000;
const UP = 8;

export { takes, land, away, roams };

let load = null; // the one carry in progress
export const carried = () => load;

async function sound(name) {
  try {
    const s = await import('./sound.js');
    (name === 'lifts' ? s.lifts() : s.play(name)).catch?.(() => {});
  } catch {}
}

const editable = (n) => n.closest?.('input, textarea, select, [contenteditable]:not([contenteditable="false"])');

function onWords(e) {
  const r = document.caretRangeFromPoint?.(e.clientX, e.clientY);
  const n = r?.startContainer;
  if (!n || n.nodeType !== Node.TEXT_NODE || !n.textContent.trim()) return false;
  const box = document.createRange();
  box.selectNodeContents(n);
  return [...box.getClientRects()].some((b) => e.clientX >= b.left && e.clientX <= b.right && e.clientY >= b.top && e.clientY <= b.bottom);
}

// Makes an element carriable.
export function carry(elm, o = {}) {
  elm.dataset.zullCarry = '';
  const down = (e) => press(e, elm, o);
  elm.addEventListener('pointerdown', down);
  return () => {
    elm.removeEventListener('pointerdown', down);
    delete elm.dataset.zullCarry;
  };
}

function press(e, elm, o) {
  if (e.button !== 0 || load || e.zullCarrying) return;
  e.zullCarrying = true;
  if (editable(e.target)) return;
  if (o.words && onWords(e)) return;
  if (!o.up) e.preventDefault();
  const from = { x: e.clientX, y: e.clientY };
  let going = null;
  const stop = trackPointer(e, {
    move(m) {
      if (!going) {
        const dx = m.clientX - from.x;
        const dy = m.clientY - from.y;
        if (Math.hypot(dx, dy) < STILL || (o.up && dy > -UP) || load) return;
        going = begin(elm, o, from, m);
      }
      going.move(m);
    },
    up(u) {
      going?.release(u);
    },
  });
  return stop;
}

function trackPointer(down, { move, up }) {
  const id = down.pointerId;
  const onMove = (e) => e.pointerId === id && move(e);
  const onUp = (e) => {
    if (e.pointerId !== id) return;
    stop();
    up(e);
  };
  const stop = () => {
    removeEventListener('pointermove', onMove, true);
    removeEventListener('pointerup', onUp, true);
    removeEventListener('pointercancel', onUp, true);
  };
  addEventListener('pointermove', onMove, true);
  addEventListener('pointerup', onUp, true);
  addEventListener('pointercancel', onUp, true);
  return stop;
}

// An element clipped by a smaller ancestor that keeps its overflow in must fly from the body.
function clipped(node) {
  for (let a = node.parentElement; a && a !== document.body; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
    const b = a.getBoundingClientRect();
    if (b.width < innerWidth - 2 || b.height < innerHeight - 2) return true;
  }
  return false;
}

function raise(node) {
  const r = node.getBoundingClientRect();
  const t = { node, home: r, style: node.getAttribute('style'), parent: null, next: null, space: null, out: false };
  if (clipped(node)) takeOut(t);
  node.classList.add('flying');
  return t;
}

function takeOut(t) {
  if (t.out) return;
  const r = t.node.isConnected ? t.node.getBoundingClientRect() : t.home;
  t.parent = t.node.parentNode;
  t.next = t.node.nextSibling;
  if (t.parent) {
    t.space = document.createElement('div');
    t.space.className = 'carry-space';
    t.space.style.cssText = `width:${r.width}px;height:${r.height}px;flex:none`;
    const s = getComputedStyle(t.node);
    if (s.position === 'absolute') Object.assign(t.space.style, { position: 'absolute', left: t.node.style.left, top: t.node.style.top });
    t.parent.insertBefore(t.space, t.node);
  }
  document.body.append(t.node);
  Object.assign(t.node.style, { position: 'fixed', left: `${r.left}px`, top: `${r.top}px`, width: `${r.width}px`, height: `${r.height}px`, margin: '0' });
  // Its resting box from now on: where it lies fixed.
  t.shift = { x: r.left - t.home.left, y: r.top - t.home.top };
  t.out = true;
}

function putBack(t) {
  t.node.classList.remove('flying', 'carry-gone');
  if (t.style === null) t.node.removeAttribute('style');
  else t.node.setAttribute('style', t.style);
  if (!t.out) return;
  if (t.space?.isConnected) t.space.replaceWith(t.node);
  else t.node.remove();
  t.space?.remove();
}

// The target beneath the hand: the carry's own into, else the nearest element that takes it.
function targetAt(what, o, x, y) {
  if (o.into) {
    const t = o.into(x, y);
    if (t) return t;
  }
  let n = document.elementFromPoint(x, y);
  for (; n && n !== document.documentElement; n = n.parentElement) {
    if (n.zullTakes) {
      const t = n.zullTakes(what, x, y);
      if (t) return { el: n, ...t };
    }
    const at = n.dataset?.zullInto;
    if (at !== undefined && takes(what, at)) {
      return { el: n, at, open: at.endsWith('/') && n.getAttribute('role') === 'button' ? () => n.click() : null };
    }
  }
  return null;
}

const overChat = (x, y) => !!document.elementFromPoint(x, y)?.closest?.('#field, .field, .chat, [data-zull-chat]');

function begin(elm, o, from, at) {
  const what = (typeof o.items === 'function' ? o.items() : o.items) || [o.at];
  const looks = what.map((a, i) => (o.look ? o.look(a, i) : i === 0 ? elm : null)).filter(Boolean);
  if (!looks.includes(elm) && !o.look) looks.unshift(elm);
  const things = looks.map(raise);
  const first = things[0].home;
  const grip = { x: from.x - first.left, y: from.y - first.top };
  const root = document.documentElement;
  const look = root.style.cursor;
  root.style.cursor = 'grabbing';
  try {
    elm.setPointerCapture?.(at.pointerId);
  } catch {}
  sound('lifts');
  const roaming = roams(what);
  if (roaming) dispatchEvent(new CustomEvent('zull:travelling', { detail: true }));
  const began = performance.now();
  const l = {
    what, things, hand: { x: at.clientX, y: at.clientY }, drawn: { x: first.left, y: first.top },
    lastX: at.clientX, tilt: 0, scale: 1, aim: 1, gather: 0, going: 0, target: null, snapped: false, snapTo: null, past: false,
    opened: new Set(), dwell: 0, done: false,
  };
  load = l;

  const mark = (t) => {
    const was = l.target;
    if (was?.el === t?.el && was?.at === t?.at) return;
    clearTimeout(l.dwell);
    if (was?.el) {
      delete was.el.dataset.zullOver;
      was.el.dispatchEvent(new CustomEvent('zull:over', { detail: false, bubbles: true }));
    }
    l.target = t;
    if (!t?.el) return;
    t.el.dataset.zullOver = '';
    t.el.dispatchEvent(new CustomEvent('zull:over', { detail: true, bubbles: true }));
    if (t.open && !l.opened.has(t.el)) {
      l.dwell = setTimeout(() => {
        if (l.target !== t || l.done) return;
        l.opened.add(t.el);
        sound('opens');
        delete t.el.dataset.zullOver;
        l.target = null;
        for (const th of things) takeOut(th);
        t.open();
      }, DWELL);
    }
  };

  const tick = () => {
    if (l.done) return;
    l.gather = Math.min(1, (performance.now() - began) / GATHER);
    const g = 1 - (1 - l.gather) ** 3;
    const dx = l.hand.x - l.lastX;
    l.lastX = l.hand.x;
    l.tilt += (clamp(dx * 0.35, -7, 7) - l.tilt) / 5;
    const aimX = l.snapped ? l.snapTo.x : l.hand.x - grip.x;
    const aimY = l.snapped ? l.snapTo.y : l.hand.y - grip.y;
    if (l.snapped) {
      l.drawn.x += (aimX - l.drawn.x) * 0.18;
      l.drawn.y += (aimY - l.drawn.y) * 0.18;
    } else l.drawn = { x: aimX, y: aimY };
    l.scale += (l.aim - l.scale) * 0.18;
    const n = things.length;
    const cx = first.left + first.width / 2;
    const cy = first.top + first.height / 2;
    things.forEach((th, i) => {
      const p = PILE.at(i, n);
      const h = th.home;
      const w = h.width || 1;
      const toW = (first.width * p.w) / 100;
      const s = 1 + (toW / w - 1) * g;
      // From its own place toward the pile around the first one's centre.
      const ox = (cx + (p.x * first.width) / 100 - (h.left + h.width / 2)) * g;
      const oy = (cy + (p.y * first.width) / 100 - (h.top + h.height / 2)) * g;
      const mx = l.drawn.x - first.left + ox - (th.shift?.x || 0);
      const my = l.drawn.y - first.top + oy - (th.shift?.y || 0);
      const st = th.node.style;
      st.transform = `translate(${mx}px, ${my}px) rotate(${l.tilt + p.r * g}deg) scale(${s * l.scale})`;
      st.zIndex = `calc(var(--z-carried) + ${i})`;
      st.setProperty('--going', String(l.going));
    });
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);

  return {
    move(m) {
      l.hand = { x: m.clientX, y: m.clientY };
      const t = targetAt(what, o, m.clientX, m.clientY);
      mark(t);
      // A snap point pulls the things once the first one's box lies within its own size of it.
      l.snapTo = null;
      if (t?.snap) {
        const cx = m.clientX - grip.x + first.width / 2;
        const cy = m.clientY - grip.y + first.height / 2;
        if (Math.abs(cx - t.snap.x) <= first.width && Math.abs(cy - t.snap.y) <= first.height) {
          l.snapTo = { x: t.snap.x - first.width / 2, y: t.snap.y - first.height / 2 };
        }
      }
      l.snapped = !!l.snapTo;
      l.past = false;
      l.going = 0;
      if (!t && (o.out !== null) && !overChat(m.clientX, m.clientY)) {
        const d = Math.min(m.clientX, m.clientY, innerWidth - 1 - m.clientX, innerHeight - 1 - m.clientY);
        l.past = d <= EDGE;
        l.going = clamp((NEAR_EDGE - d) / (NEAR_EDGE - EDGE), 0, 1);
      }
    },
    async release(u) {
      l.hand = { x: u.clientX, y: u.clientY };
      root.style.cursor = look;
      if (roaming) dispatchEvent(new CustomEvent('zull:travelling', { detail: false }));
      swallowClick();
      clearTimeout(l.dwell);
      const t = l.target;
      const past = l.past && u.type === 'pointerup';
      mark(null);
      l.done = true;
      load = null;
      try {
        if (u.type !== 'pointerup' || (!t && !past)) return await home(things, o, true);
        if (t?.back) {
          await home(things, o, false);
          return void (await (t.land ? t.land(what) : land(what, t.at)));
        }
        const before = kept();
        let pile = null;
        if (past) {
          pile = snap(things.map((th) => th.node));
          await fly(things, { fade: true }, 200);
          const ok = await (o.out ? o.out(what) : away(what));
          if (ok === false) return await again(things, o);
          if (kept() > before) wentPast(l.hand, pile);
          return await rest(things);
        }
        const into = t.room ? 'room' : 'into';
        await fly(things, { to: t.el, into }, 260);
        if (into === 'room') things.forEach((th) => th.node.classList.add('moving'));
        const ok = await (t.land ? t.land(what) : land(what, t.at));
        if (ok === false) return await again(things, o);
        await rest(things);
      } catch (e) {
        console.warn('carry:', e);
        things.forEach(putBack);
      }
    },
  };
}

const anim = (node, frames, ms) => node.animate(frames, { duration: ms, easing: 'cubic-bezier(.2, .8, .2, 1)', fill: 'forwards' }).finished.catch(() => {});

// Home: each thing back to where it was taken from, or to the element given since.
async function home(things, o, sounding) {
  if (sounding) sound('home');
  const given = o.rest?.();
  await Promise.all(
    things.map((th) => {
      const to = (given?.isConnected && given.getBoundingClientRect()) || (th.space?.isConnected ? th.space.getBoundingClientRect() : th.home);
      const x = to.left - th.home.left - (th.shift?.x || 0);
      const y = to.top - th.home.top - (th.shift?.y || 0);
      return anim(th.node, [{ transform: th.node.style.transform, opacity: th.node.style.opacity || 1 }, { transform: `translate(${x}px, ${y}px)`, opacity: 1 }], 320);
    }),
  );
  things.forEach((th) => {
    th.node.getAnimations().forEach((a) => a.cancel());
    putBack(th);
  });
}

// Into a target, shrinking and fading; into its room, opaque; or vanishing where they are.
async function fly(things, { to, into, fade }, ms) {
  const r = to?.getBoundingClientRect();
  await Promise.all(
    things.map((th) => {
      const from = { transform: th.node.style.transform, opacity: 1 };
      if (!r || fade) return anim(th.node, [from, { transform: th.node.style.transform + ' scale(.9)', opacity: 0 }], ms);
      const x = r.left + r.width / 2 - (th.home.left + th.home.width / 2) - (th.shift?.x || 0);
      const y = r.top + r.height / 2 - (th.home.top + th.home.height / 2) - (th.shift?.y || 0);
      const end = into === 'room' ? { transform: `translate(${x}px, ${y}px)`, opacity: 1 } : { transform: `translate(${x}px, ${y}px) scale(.15)`, opacity: 0 };
      return anim(th.node, [from, end], ms);
    }),
  );
  things.forEach((th) => th.node.classList.add('carry-gone'));
}

// A landing or going that failed: the things show again and fly home.
async function again(things, o) {
  things.forEach((th) => {
    th.node.getAnimations().forEach((a) => a.cancel());
    th.node.classList.remove('carry-gone', 'moving');
  });
  await home(things, o, true);
}

// Landed: the things rest where they flew until their list is drawn anew, at most HOLD.
async function rest(things) {
  const until = performance.now() + HOLD;
  const homes = things.map((th) => th.space || th.parent || th.node.parentNode);
  const lists = homes.map((h) => h?.parentNode || null);
  const counts = lists.map((n) => n?.childElementCount ?? 0);
  const drawn = () =>
    things.every((th, i) => {
      const space = th.out ? th.space : th.node;
      return !space?.isConnected || (lists[i] && lists[i].childElementCount !== counts[i]);
    });
  while (!drawn() && performance.now() < until) await new Promise((r) => setTimeout(r, 50));
  things.forEach((th) => {
    th.node.getAnimations().forEach((a) => a.cancel());
    th.node.classList.remove('moving');
    putBack(th);
  });
}
