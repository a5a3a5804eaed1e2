// The stage: a folder as a grid of cards, a file opened over its folder, pinching
// between the levels and sliding to the file beside.
import { bus, clamp, createCleanups, dirname, standing } from './core/util.js';
import { el } from './core/dom.js';
import * as state from './core/state.js';
import { cloudList, forgetLists, flowing } from './core/net.js';
import { onTreeChange } from './core/watch.js';
import { readDir, readEntry, asEntry } from './files.js';
import { viewNamed } from './views/all.js';
import { tellFrames } from './views/common.js';
import { registerSurface, surfaceOf, textSurface } from './surface.js';
import { renderFolderGrid, cardOf, pinchColumns, pump, showBranches, branchesShown } from './cards.js';
import { fieldOpen, onFieldOpen } from './questions.js';
import { back } from './core/keymap.js';
import { myName, onAuth } from './auth.js';

export const PINCH = 30;
const ready = bus();
export const onStageReady = (fn) => ready.on(fn);

let stage = null;
let opened = null; // {key, card, box, entry, cleanups, walked}
let shown = null;
let run = 0;
let folderWatch = null;
let paintedFolder = null;

export const shownEntry = () => shown;
export const openedScreen = () => opened;

function makeStage() {
  if (stage) return stage;
  stage = el('main', { id: 'stage', 'data-drag': '', 'aria-label': 'stage' });
  Object.assign(stage.style, { position: 'fixed', inset: '0', overflow: 'auto' });
  document.body.append(stage);
  stage.addEventListener('scroll', () => pump(), { passive: true });
  installPinch();
  return stage;
}

function dim() {
  if (!stage) return;
  stage.classList.toggle('dimmed', fieldOpen() || !!opened);
  opened?.box.classList.toggle('dimmed', fieldOpen());
}

function report(entry) {
  shown = entry;
  ready.emit(entry);
}

export async function redraw() {
  const mine = ++run;
  const still = () => mine === run;
  makeStage();
  const key = state.locationKey();
  if (opened && opened.key === key) return;
  const root = state.getRoot();
  const path = state.getPath();
  if (!state.somewhere(root)) {
    closeOpened();
    stage.replaceChildren(el('div', { className: 'nowhere' }, el('p', {}, 'nothing here')));
    report(null);
    return;
  }
  // Breathing while the cloud is asked.
  stage.classList.add('moving');
  const entry = await readEntry(path, root).finally(() => stage.classList.remove('moving'));
  if (!still()) return;
  if (!entry || entry.dir) {
    closeOpened();
    await paintFolder(entry ? path : '', still);
    return;
  }
  entry.editable = state.editable(root);
  // A file opens over its folder.
  if (!paintedFolder || paintedFolder !== `${root.key}\0${dirname(path)}`) await paintFolder(dirname(path), still, true);
  if (!still()) return;
  await openScreen(entry, key, still);
}

async function paintFolder(folder, still, behind = false) {
  const root = state.getRoot();
  let entries;
  try {
    entries = await readDir(folder, root);
  } catch {
    entries = [];
  }
  if (!still()) return;
  paintedFolder = `${root.key}\0${folder}`;
  const opts = (folderOpts = {
    path: folder,
    me: myName(),
    changed: async (branched) => {
      forgetLists(root.url, folder);
      if (!branched) return redraw();
      // A new branch: the place's branches again, with the new one among them, unless the
      // person has walked out of them meanwhile.
      const again = (await readDir(folder, root).catch(() => [])).find((e) => e.name === branched);
      if (again && state.getRoot() === root && branchesShown()) showBranches(again, stage, opts);
    },
    onBranches: (e) => showBranches(e, stage, opts),
    back: () => {
      paintedFolder = null;
      redraw();
    },
  });
  renderFolderGrid(entries, stage, opts);
  performance.mark('folder-drawn');
  requestAnimationFrame(() => setTimeout(() => performance.mark('folder-painted'), 0));
  folderWatch?.();
  folderWatch = onTreeChange(() => {
    if (state.getRoot() === root) redrawSoon();
  }, folder);
  if (!behind) report({ ...(await readEntry(folder, root)), path: folder });
}

let soon = 0;
let folderOpts = null;  // the painted folder's grid options
// A change in the tree draws the folder again; a place's branches that were shown stay shown, the new among them.
function redrawSoon() {
  clearTimeout(soon);
  soon = setTimeout(async () => {
    if (opened) return;
    const branches = branchesShown();
    paintedFolder = null;
    await redraw();
    // Unless the person walked out of the branches while the folder was drawn again.
    if (branches && !opened && branchesShown() === branches) await folderOpts?.changed?.(branches.name);
  }, 100);
}

async function openScreen(entry, key, still) {
  const view = viewNamed(entry.view);
  const cleanups = createCleanups();
  const box = el('section', { className: 'opened', 'data-zull-at': entry.path, role: 'dialog', 'aria-label': entry.name });
  Object.assign(box.style, { position: 'fixed', inset: '0', overflow: 'auto', zIndex: 'var(--z-opened, 9)', background: 'var(--bg-primary, Canvas)' });
  let screen;
  try {
    screen = entry.tooBig ? el('p', {}, 'too big to show here') : await view.screen(entry, { cleanups });
  } catch (e) {
    console.warn('view:', entry.path, e);
    screen = el('p', { className: 'screen-failed' }, `${entry.name} cannot be shown`);
  }
  if (!still()) return cleanups.run();
  closeOpened();
  box.append(screen);
  for (const stop of ['pointerdown', 'click', 'dblclick']) box.addEventListener(stop, (e) => e.stopPropagation());
  document.body.append(box);
  opened = { key, card: cardOf(entry.path), box, entry, cleanups, walked: false };
  if (opened.card) opened.card.opened = true;
  // The opened page is woken: it may sound, move and take the keyboard.
  tellFrames(box, { loud: true, handed: true, still: false });
  dim();
  if (view.upgrade) {
    try {
      await view.upgrade(screen, entry, { cleanups });
    } catch (e) {
      console.warn('upgrade:', entry.path, e);
    }
  }
  // A view with no surface of its own has its shown words found again by their quotes.
  if (opened?.box === box && !surfaceOf(entry.path)) {
    cleanups.add(registerSurface(entry.path, textSurface(box)));
    cleanups.add(() => globalThis.CSS?.highlights?.delete('zull-quote'));
  }
  report(entry);
}

function closeOpened() {
  if (!opened) return;
  const o = opened;
  opened = null;
  tellFrames(o.box, { loud: false, handed: false, still: true });
  o.cleanups.run();
  if (o.card) o.card.opened = false;
  o.box.remove();
  dim();
  recede(o.card);
}

// Back out of a file, the folder grows from its card back to its own size.
function recede(card) {
  const grid = stage?.querySelector('.grid');
  if (!card || !card.box.isConnected || !grid || matchMedia('(prefers-reduced-motion: reduce)').matches) return;
  const r = card.box.getBoundingClientRect();
  if (r.bottom < 0 || r.top > innerHeight || !r.width || !r.height) return;
  const g = grid.getBoundingClientRect();
  const scale = Math.min(innerWidth / r.width, innerHeight / r.height);
  grid.style.transformOrigin = `${r.left + r.width / 2 - g.left}px ${r.top + r.height / 2 - g.top}px`;
  grid.animate([{ transform: `scale(${scale})` }, { transform: 'none' }], { duration: 320, easing: 'cubic-bezier(.2, .8, .2, 1)' });
}

// The file beside the current one in its folder, in listing order, folders skipped.
export async function slide(dir) {
  const root = state.getRoot();
  const path = state.getPath();
  if (!state.atPlace(root) || !path) return false;
  const folder = dirname(path);
  const rows = standing(await cloudList(root.url, folder).catch(() => []));
  const fileRows = rows.filter((r) => !r.dir).map((r) => asEntry(r, folder, root));
  const i = fileRows.findIndex((e) => e.path === path);
  const next = i >= 0 ? fileRows[i + dir] : null;
  if (!next) return false;
  state.enter(next.path);
  return true;
}

// Pinching: the level follows the fingers and walks once the pull reaches PINCH.
let pull = 0;
let spent = false;
let rest = 0;
let notch = 0;
let over = null;
function level() {
  return opened ? opened.box : stage.firstElementChild;
}
function scaleTo(s, animate) {
  const l = level();
  if (!l) return;
  l.style.transition = animate ? 'transform var(--appear, .2s)' : 'none';
  l.style.transform = s === 1 ? '' : `scale(${s})`;
}
function installPinch() {
  addEventListener(
    'wheel',
    (e) => {
      if (!e.ctrlKey && !e.metaKey) return;
      e.preventDefault();
      clearTimeout(rest);
      rest = setTimeout(() => {
        pull = 0;
        notch = 0;
        spent = false;
        scaleTo(1, true);
      }, 200);
      if (spent) return;
      if (!opened) {
        notch += e.deltaY;
        if (Math.abs(notch) >= 24) {
          const stepped = pinchColumns(notch > 0 ? 1 : -1);
          notch = 0;
          if (stepped) return;
        } else if (pull === 0 && canStep(e.deltaY)) return;
      }
      if (e.deltaY < 0 && pull === 0) over = e.target.closest?.('.card') || null;
      if (e.deltaY < 0 && pull <= 0 && !over && !opened) return;
      pull += e.deltaY;
      scaleTo(1 - clamp(pull / PINCH, -1, 1) * 0.06, false);
      if (Math.abs(pull) >= PINCH) {
        spent = true;
        if (pull < 0 && over) over.click();
        else if (pull > 0) back();
      }
    },
    { passive: false, capture: true },
  );
}
function canStep(dy) {
  const c = document.querySelector('.grid')?._cols;
  if (!c) return false;
  const overflows = document.querySelector('.grid').getBoundingClientRect().height > innerHeight;
  return dy > 0 ? c.cols < c.most && overflows : c.cols > c.least;
}

export function installStage() {
  makeStage();
  state.onLocation(() => redraw());
  onFieldOpen(() => dim());
  onAuth(() => {
    if (state.atTop()) redraw();
  });
  redraw();
}

export { flowing };
