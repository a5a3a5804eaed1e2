// The keyboard table: fields that hear their keys first, the stack of things open over
// the rest (Esc closes the last), turners that take the arrows, and the app's own
// meanings of a key: back, beside and write.

const writers = new Map(); // field → hearing function
const opened = []; // {close}
const turners = []; // {turn}
let actions = {};

export function writes(field, hear) {
  writers.set(field, hear);
  return () => writers.delete(field);
}

export function closes(close) {
  const entry = { close };
  opened.push(entry);
  return () => {
    const i = opened.indexOf(entry);
    if (i >= 0) opened.splice(i, 1);
  };
}

export function turns(turn) {
  const entry = { turn };
  turners.push(entry);
  return () => {
    const i = turners.indexOf(entry);
    if (i >= 0) turners.splice(i, 1);
  };
}

export const openedCount = () => opened.length;

function closeLast() {
  const last = opened.pop();
  if (!last) return false;
  try {
    last.close();
  } catch (e) {
    console.warn('close:', e);
  }
  return true;
}

// Esc: the last opened thing, else the field, else the chat, the selection, the app.
export function back() {
  if (closeLast()) return true;
  if (actions.fieldIsOpen?.()) {
    actions.closeField?.();
    return true;
  }
  if (actions.chatBack?.()) return true;
  if (actions.stepOut?.()) return true;
  return actions.goBack?.() || false;
}

export function beside(dir) {
  if (actions.fieldIsOpen?.()) return false;
  for (let i = turners.length - 1; i >= 0; i--) if (turners[i].turn(dir)) return true;
  actions.slide?.(dir);
  return true;
}

// The element being written in, followed through shadow roots.
function writing() {
  let a = document.activeElement;
  while (a && a.shadowRoot && a.shadowRoot.activeElement) a = a.shadowRoot.activeElement;
  if (!a || a === document.body) return null;
  if (a.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(a.tagName)) return a;
  return null;
}

function writerOf(node) {
  for (let n = node; n; n = n.parentNode || n.host) if (writers.has(n)) return writers.get(n);
  return null;
}

export function meaning(e, written) {
  if (e.key === 'Escape') return e.defaultPrevented ? null : 'back';
  if (e.ctrlKey || e.metaKey || e.altKey || written || e.defaultPrevented) return null;
  if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') return 'beside';
  if ([...e.key].length === 1) return 'write';
  return null;
}

function onKey(e, pageWritten) {
  const focused = writing();
  const written = pageWritten ?? !!focused;
  if (e.key === 'Escape' && opened.length && !e.defaultPrevented) {
    e.preventDefault?.();
    closeLast();
    return;
  }
  if (focused) {
    const hear = writerOf(focused);
    if (hear && hear(e) === true) {
      e.preventDefault?.();
      return;
    }
  }
  switch (meaning(e, written)) {
    case 'back':
      e.preventDefault?.();
      back();
      break;
    case 'beside':
      if (actions.fieldIsOpen?.()) break;
      e.preventDefault?.();
      beside(e.key === 'ArrowLeft' ? -1 : 1);
      break;
    case 'write':
      // A blank writes nothing and must not scroll the page either.
      e.preventDefault?.();
      if (e.key.trim()) actions.write?.(e.key);
      break;
  }
}

// A sideways two-finger swipe slides once per gesture: small deltas re-arm it.
export function swiper(slide) {
  let armed = true;
  return (dx) => {
    const a = Math.abs(dx);
    if (a < 10) {
      armed = true;
      return false;
    }
    if (armed && a >= 40) {
      armed = false;
      slide(dx < 0 ? -1 : 1);
      return true;
    }
    return false;
  };
}

function scrollsSideways(target, dx) {
  for (let n = target; n && n !== document.body && n.nodeType === 1; n = n.parentElement) {
    const s = getComputedStyle(n);
    if (!/(auto|scroll)/.test(s.overflowX) || n.scrollWidth <= n.clientWidth) continue;
    if (dx > 0 ? n.scrollLeft + n.clientWidth < n.scrollWidth - 1 : n.scrollLeft > 1) return true;
  }
  return false;
}

let swipe = null;

// Keys, clicks and sideways wheels that a framed page reports count as the app's own.
export function fromPage(type, event) {
  if (type === 'keydown') onKey({ ...event, preventDefault() {} }, !!event.writes);
  else if (type === 'click') outsideChatClick(document.body);
  else if (type === 'wheel') swipe?.(event.dx ?? event);
}

function outsideChatClick(target) {
  if (!actions.closeChat || actions.chatFollows?.()) return;
  for (let n = target; n && n.nodeType === 1; n = n.parentElement) {
    if (n.matches?.('.chat') || (n.dataset.thing || '').startsWith('.chats/')) return;
  }
  actions.closeChat();
}

export function installKeymap(given) {
  actions = given;
  swipe = swiper((dir) => beside(dir));
  addEventListener('keydown', (e) => onKey(e));
  if (window.zullShell) {
    addEventListener(
      'wheel',
      (e) => {
        if (e.ctrlKey || e.metaKey || Math.abs(e.deltaX) <= Math.abs(e.deltaY)) return;
        if (scrollsSideways(e.target, e.deltaX)) return;
        swipe(e.deltaX);
      },
      { passive: true },
    );
  }
  let pressedInField = false;
  addEventListener(
    'pointerdown',
    (e) => {
      pressedInField = !!actions.fieldIsOpen?.();
    },
    true,
  );
  addEventListener('click', (e) => {
    if (pressedInField && actions.fieldIsOpen?.() && !actions.inField?.(e.target)) actions.closeField?.();
    pressedInField = false;
    outsideChatClick(e.target);
  });
}
