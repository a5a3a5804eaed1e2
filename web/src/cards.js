// The card grid: a card per entry of a folder, laid in columns, each card's thumbnail
// drawn by its view when it comes near the view.
import { latin, TORVANE_HOST, clamp, swallowClick } from './core/util.js';
import { fileSel, pickFile, onSelection } from './selection.js';
import { el, plus, accountFace } from './core/dom.js';
import { myName } from './auth.js';
import * as state from './core/state.js';
import { isPlace, branchesOf } from './files.js';
import { closes } from './core/keymap.js';
import { viewNamed } from './views/all.js';
import { tellFrames } from './views/common.js';
import { thing } from './thing.js';
import { questionFor } from './questions.js';
import { carry } from './carry.js';

export const GAP = 16;
export const LEAST = 250;
export const WIDEST = 720;
export const PACE = 8;
const THUMB = 0.75; // a thumbnail's height to its width

const live = new Map(); // root key | path → card
let grid = null;
let shown = { key: '', sig: '' };
let chosenCols = 0;
let cards = [];
let frontCard = null;
let emptyCard = null;
let hydrating = 0;
let retryTimer = 0;
let observer = null;
let onOpen = () => {};
let onBranches = () => {};

state.onLocation((moved) => {
  if (moved) live.clear();
});

// The columns for a grid: the most that fit, the least it may show, and the count shown.
export function columns(width, count, picked = 0, hasFrontCandidate = true) {
  const most = Math.max(1, Math.floor((width + GAP) / (LEAST + GAP)));
  const front = most > 2 && count > 1 && hasFrontCandidate;
  const least = Math.min(most, Math.max(front ? 3 : 1, Math.ceil((width + GAP) / (WIDEST + GAP))));
  const cols = clamp(picked || Math.ceil(Math.sqrt(count)), least, most);
  const w = (width - GAP * (cols - 1)) / cols;
  return { most, least, cols, w, front };
}

export const cardOf = (path) => live.get(`${state.getRoot().key}|${path}`) || null;
export const gridEl = () => grid;
export const shownCols = () => grid?._cols || null;

function makeCard(entry) {
  const key = `${state.getRoot().key}|${entry.path}`;
  let card = live.get(key);
  if (card && card.entry.view === entry.view && card.entry.id === entry.id) {
    card.entry = entry;
    return card;
  }
  const view = viewNamed(entry.view);
  const thumb = el('div', { className: 'thumb' });
  const name = entry.view === 'branch' ? `${entry.name}@${entry.branch}` : entry.name || entry.key;
  const row = buildItemRow(entry, view);
  const box = el('div', {
    className: 'card',
    role: 'button',
    tabIndex: 0,
    'aria-label': `open ${name}`,
    'data-zull-at': entry.path,
  }, thumb, row);
  // A place served at a domain shows it on a line of its own, which visits the site.
  if (entry.live) {
    const live = el('button', { className: 'card-live', type: 'button', 'aria-label': `visit ${entry.live}` }, entry.live);
    live.addEventListener('click', (e) => {
      e.stopPropagation();
      import('./nav.js').then((nav) => nav.visit(`https://${entry.live}`));
    });
    box.append(live);
  }
  box.addEventListener('click', () => openCard(card));
  // A file or folder of a place one may change is carried, and a folder takes what is dropped on it.
  if (!isPlace(entry) && entry.view !== 'branch' && state.editable() && !state.atAccount()) {
    box.dataset.zullInto = entry.dir ? `${entry.path}/` : entry.path;
    // A picked card carries every picked card with it.
    carry(box, {
      at: entry.path,
      items: () => (fileSel.has(entry.path) ? [entry.path, ...fileSel.list().filter((p) => p !== entry.path)] : null),
      look: (p) => (p === entry.path ? box : cardOf(p)?.box || null),
    });
  }
  // A hovered card plays its film or sound, muted, and its framed pages may sound, until the hand leaves it.
  box.addEventListener('pointerenter', () => {
    card.thumb.querySelector('video')?.play().catch(() => {});
    tellFrames(card.thumb, { loud: true });
  });
  box.addEventListener('pointerleave', () => {
    card.thumb.querySelector('video')?.pause();
    tellFrames(card.thumb, { loud: false });
  });
  box.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      openCard(card);
    }
  });
  // A press held still for the hold picks the card for the chat (or lets it go), and does not open it.
  box.addEventListener('pointerdown', (e) => {
    const P = window.zullPoint;
    if (e.button !== 0 || !P?.holding) return;
    P.holding(e, () => {
      addEventListener('pointerup', () => swallowClick(), { capture: true, once: true });
      pickFile(entry.path);
    });
  });
  box.classList.toggle('picked', fileSel.has(entry.path));
  card = { entry, view, box, thumb, row, wanted: false, hydrated: false, hydrating: false, opened: false, discarded: false, notBefore: 0 };
  box._card = card;
  live.set(key, card);
  return card;
}

export function buildItemRow(entry, view = viewNamed(entry.view)) {
  const asides = [];
  if (entry.branch && (entry.key.includes('@') || (entry.branches || []).length > 1)) asides.push('@' + entry.branch);
  // Someone else's thing is marked by its owner's face.
  let mark = view.glyph || (entry.dir ? 'folder' : 'file');
  if (entry.owner && entry.owner !== myName()) {
    const face = accountFace(entry.owner);
    face.classList.add('face-sm');
    mark = [face];
  }
  return thing(entry.path || entry.key, { mark, name: entry.name || entry.key, asides });
}

function makeEmpty(prompt, take, address) {
  const mark = plus();
  const box = el('div', { className: 'card card-empty', role: 'button', tabIndex: 0, 'aria-label': prompt }, el('div', { className: 'thumb' }, mark));
  turnsWhenLeft(box, mark);
  const ask = () => questionFor(prompt, take, address);
  box.addEventListener('click', ask);
  box.addEventListener('keydown', (e) => e.key === 'Enter' && (e.preventDefault(), ask()));
  return { box, empty: true };
}

// The plus turns as the hand leaves it, the longer it stayed the more, coming to rest square.
export const turnedTo = (angle, hoveredMs) => 90 * Math.ceil((angle + Math.min(90, 0.045 * hoveredMs) / 3 - 1) / 90);
function turnsWhenLeft(box, mark) {
  let angle = 0;
  let since = 0;
  box.addEventListener('pointerenter', () => (since = performance.now()));
  box.addEventListener('pointerleave', () => {
    if (!since || matchMedia('(prefers-reduced-motion: reduce)').matches) return;
    angle = turnedTo(angle, performance.now() - since);
    since = 0;
    mark.style.transform = `rotate(${angle}deg)`;
  });
}

// A branch's name: lower case, and every run of other characters one "-".
export const branchName = (typed) =>
  String(typed).toLowerCase().split(/[^a-z0-9._-]+/).filter(Boolean).join('-');

let inBranches = null; // {entry, stop}
state.onLocation(() => leaveBranches(false));

function leaveBranches(redraw = true) {
  if (!inBranches) return;
  const b = inBranches;
  inBranches = null;
  b.stop();
  if (redraw) b.back();
}

// The grid walks into a place's branches: a card each, and one for a new branch.
export function showBranches(entry, host, opts) {
  const back = opts.back || (() => {});
  leaveBranches(false);
  const root = state.getRoot();
  const stop = closes(() => {
    if (inBranches) {
      inBranches = null;
      back();
    }
  });
  inBranches = { entry, stop, back };
  renderFolderGrid(branchesOf(entry), host, {
    ...opts,
    path: `${entry.path}@`,
    empty: {
      prompt: `a name for the new branch of ${entry.name}?`,
      take: async (typed) => {
        const name = branchName(typed);
        if (!name) return false;
        const { mkdir } = await import('./files.js');
        await mkdir(`${entry.name}@${name}`, root.url);
        opts.changed?.(entry.name);
        return null;
      },
    },
  });
}

export const branchesShown = () => (inBranches ? inBranches.entry : null);

export function openCard(card) {
  const e = card.entry;
  if (isPlace(e) && e.branches.length > 1 && !e.key.includes('@') && !inBranches) {
    onBranches(e);
    return;
  }
  if (isPlace(e) || (e.owner && e.key)) {
    card.box.classList.add('moving');
    import('./nav.js').then((nav) => nav.walkTo('/' + e.key));
    return;
  }
  onOpen(card);
  state.enter(e.path);
}

export function renderFolderGrid(entries, host, opts = {}) {
  onOpen = opts.onOpen || onOpen;
  onBranches = opts.onBranches || onBranches;
  const root = state.getRoot();
  const sig = entries.map((e) => `${e.path}:${e.view}:${e.id}`).join('\n');
  const key = `${root.key}\0${opts.path || ''}`;
  if (grid && grid.isConnected && shown.key === key && shown.sig === sig) {
    for (const c of cards) if (opts.stale?.(c.entry.path)) c.hydrated = false;
    pump();
    return grid;
  }
  shown = { key, sig };
  const fresh = !grid || !grid.isConnected;
  if (fresh) {
    grid = el('div', { className: 'grid', role: 'list', 'aria-label': 'files' });
    grid.style.position = 'relative';
    host.replaceChildren(grid);
    observer?.disconnect();
    observer = new ResizeObserver(() => layout());
    observer.observe(grid);
  }
  const old = new Set(cards);
  cards = entries.map(makeCard);
  for (const c of cards) old.delete(c);
  for (const c of old) c.discarded = true;
  frontCard = state.atAccount() && root.owner ? cards.find((c) => !isPlace(c.entry)) || null : null;
  emptyCard = null;
  if (opts.empty) {
    emptyCard = makeEmpty(opts.empty.prompt, opts.empty.take);
    frontCard = null;
  } else if (state.atAccount() && root.owner && root.owner === opts.me) {
    emptyCard = makeEmpty(
      "what's it called?",
      async (typed) => {
        const name = latin(typed.trim());
        if (!typed.trim()) return false;
        const { mkdir } = await import('./files.js');
        await mkdir(name, root.url);
        opts.changed?.();
        return null;
      },
      (typed) => (typed.trim() ? `${TORVANE_HOST}/${root.owner}/${latin(typed.trim())}` : ''),
    );
  }
  if (state.editable(root) && !state.atAccount(root)) {
    grid.dataset.zullDrop = opts.path || '';
    host.dataset.zullInto = `${opts.path || ''}/`;
  } else {
    delete grid.dataset.zullDrop;
    delete host.dataset.zullInto;
  }
  const kids = [...cards.map((c) => c.box), ...(emptyCard ? [emptyCard.box] : [])];
  grid.replaceChildren(...kids);
  chosenCols = 0;
  layout();
  pump();
  return grid;
}

// Lays the cards in columns, each under the lowest bottom of the columns it spans.
export function layout() {
  if (!grid) return;
  const width = grid.clientWidth;
  const all = [...cards, ...(emptyCard ? [emptyCard] : [])];
  const { cols, w, most, least, front } = columns(width, all.length, chosenCols, !!frontCard);
  grid._cols = { cols, w, most, least };
  const order = front && frontCard ? [frontCard, ...all.filter((c) => c !== frontCard)] : all;
  const bottoms = new Array(cols).fill(0);
  let col = 0;
  let used = 0;
  const spots = [];
  for (const c of order) {
    const span = front && c === frontCard ? 2 : 1;
    if (c === frontCard && front) col = 0;
    else if (col + span > cols) col = 0;
    const cw = span === 2 ? 2 * w + GAP : w;
    const h = cw * THUMB + 40;
    const top = Math.max(...bottoms.slice(col, col + span));
    spots.push({ c, left: col * (w + GAP), top, cw, h });
    for (let i = col; i < col + span; i++) bottoms[i] = top + h + GAP;
    used = Math.max(used, col + span);
    col += span;
    if (col >= cols) col = 0;
  }
  const tallest = Math.max(0, ...bottoms) - GAP;
  const host = grid.parentElement;
  const pad = host ? parseFloat(getComputedStyle(host).paddingTop) + parseFloat(getComputedStyle(host).paddingBottom) : 0;
  const view = (host ? host.clientHeight : innerHeight) - pad;
  const dx = used < cols ? ((cols - used) * (w + GAP)) / 2 : 0;
  const dy = used < cols ? Math.max(0, (view - tallest) / 2) : 0;
  for (const s of spots) {
    const st = s.c.box.style;
    st.position = 'absolute';
    st.left = `${s.left + dx}px`;
    st.top = `${s.top + dy}px`;
    st.width = `${s.cw}px`;
    s.c.box.querySelector('.thumb').style.height = `${s.cw * THUMB}px`;
  }
  grid.style.height = `${Math.max(0, tallest) + dy}px`;
  pump();
}

// Closing the fingers shows more columns, spreading fewer; false past either end.
export function pinchColumns(dir) {
  const c = grid?._cols;
  if (!c) return false;
  const overflows = grid.getBoundingClientRect().height > innerHeight;
  if (dir > 0 && c.cols < c.most && overflows) chosenCols = c.cols + 1;
  else if (dir < 0 && c.cols > c.least) chosenCols = c.cols - 1;
  else return false;
  layout();
  return true;
}

function near(box) {
  const r = box.getBoundingClientRect();
  return r.bottom > -innerHeight && r.top < 2 * innerHeight && r.right > -innerWidth && r.left < 2 * innerWidth;
}

// At most PACE cards hydrate at once; a failed one waits a second before its next try.
export function pump() {
  clearTimeout(retryTimer);
  let waiting = false;
  for (const c of cards) {
    c.wanted = !c.discarded && near(c.box);
    if (!c.wanted && c.hydrated && !c.opened) {
      c.thumb.replaceChildren();
      c.hydrated = false;
    }
  }
  for (const c of cards) {
    if (hydrating >= PACE) break;
    if (!c.wanted || c.hydrated || c.hydrating) continue;
    if (c.notBefore > Date.now()) {
      waiting = true;
      continue;
    }
    hydrate(c);
  }
  if (waiting) retryTimer = setTimeout(pump, 400);
}

export async function hydrate(c) {
  c.hydrating = true;
  hydrating++;
  try {
    const screen = await c.view.screen(c.entry, { cleanups: { add() {} } });
    if (!c.discarded) {
      c.thumb.replaceChildren(screen);
      c.hydrated = true;
    }
  } catch (e) {
    console.warn('card:', c.entry.path, e);
    c.notBefore = Date.now() + 1000;
  } finally {
    c.hydrating = false;
    hydrating--;
    pump();
  }
}

export const allCards = () => cards;

// Picked cards are marked as picked.
onSelection(() => {
  for (const c of cards) c.box.classList.toggle('picked', fileSel.has(c.entry.path));
});
