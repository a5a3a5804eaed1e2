// The bar: a card in the corner that says where the app is (the service, the owner, the folders
// above what is shown, and that) and who is with it (the account shown, who else is here, and
// the agents at work in chats of other places). It opens under the hand, while something is
// carried and for a moment after a walk; closed, only its lead shows.
import { el, accountFace, faceOf, workFace, copyText } from './core/dom.js';
import * as state from './core/state.js';
import { dirname, joinPath, TORVANE_HOST, armRename, renaming, swallowClick } from './core/util.js';
import { move } from './files.js';
import { myName, onAuth } from './auth.js';
import { placeAddress, walkTo } from './nav.js';

const SHOWN_AFTER_WALK = 1200;
const LINGERS = 200;
let frame = null;
let lead = null;
let crumbs = null;
let closing = 0;
let unfolded = false;
let within = false;
let carrying = false;

function open() {
  clearTimeout(closing);
  frame.classList.add('open');
}
function closeIn(ms) {
  clearTimeout(closing);
  closing = setTimeout(() => {
    if (!within && !carrying) shut();
  }, ms);
}
function shut() {
  clearTimeout(closing);
  frame.classList.remove('open');
  unfolded = false;
  paint();
}

const walk = (address) => walkTo(address);

function crumb(label, address, face) {
  const b = el('button', { type: 'button', className: 'bar-crumb', 'aria-label': address === '/' ? TORVANE_HOST : label }, ...(face ? [face] : []), ...(label ? [label] : []));
  b.addEventListener('click', () => walk(address));
  return b;
}

// The item shown: a press held still copies its address; pressed, a file or folder of a place
// one may change is renamed in place.
let item = null;
function itemCrumb(label, address) {
  const b = el('span', { className: 'bar-crumb bar-item', tabIndex: 0, role: 'button', 'aria-label': `${label}: hold to copy its address` }, label);
  b.addEventListener('pointerdown', (e) => {
    const P = window.zullPoint;
    if (e.button !== 0 || !P?.holding) return;
    P.holding(e, () => {
      addEventListener('pointerup', () => swallowClick(), { capture: true, once: true });
      copyText(encodeURI(`https://${TORVANE_HOST}${address}`), b);
    });
  });
  const path = state.getPath();
  if (path && state.atPlace() && state.editable()) {
    armRename(b, {
      name: () => label,
      commit: async (name) => {
        if (name.includes('/')) return false;
        const to = joinPath(dirname(path), name);
        await move(path, to);
        state.enter(to);
        return true;
      },
    });
  }
  item = b;
  return b;
}

function trail() {
  const root = state.getRoot();
  const out = [crumb('', '/', accountFace('', { dot: true }))];
  if (!state.somewhere(root) || state.atTorvane(root)) return out;
  // [name, address] from the owner down to what is shown.
  const steps = root.owner ? [[root.owner, `/${root.owner}`]] : [];
  if (state.atPlace(root)) {
    let at = placeAddress(root);
    steps.push([state.placeName(root.key), at]);
    for (const part of state.getPath().split('/').filter(Boolean)) steps.push([part, (at += `/${encodeURIComponent(part)}`)]);
  }
  if (!steps.length) return out;
  const item = steps.pop();
  const owner = root.owner && steps.length ? steps.shift() : null;
  if (owner) out.push(crumb(...owner));
  // All but the nearest of the folders above are folded into "…", unfolded by a press.
  if (steps.length > 1 && !unfolded) {
    const more = el('button', { type: 'button', className: 'bar-crumb bar-more', 'aria-label': 'the folders above' }, '…');
    more.addEventListener('click', () => {
      unfolded = true;
      paint();
    });
    out.push(more, crumb(...steps[steps.length - 1]));
  } else {
    for (const s of steps) out.push(crumb(...s));
  }
  out.push(itemCrumb(...item));
  return out;
}

async function faces() {
  const root = state.getRoot();
  const out = [];
  if (state.somewhere(root) && root.owner) out.push(accountFace(root.owner, { dot: true, label: root.owner }));
  const [here, store] = await Promise.all([import('./here.js').catch(() => null), import('./chat/store.js').catch(() => null)]);
  for (const row of here?.othersHere?.() || []) out.push(faceOf(row, { dot: true, label: row.who || row.name || 'someone' }));
  // Agents at work in chats of other places: pressed, the chat opens.
  for (const c of store ? store.chats.values() : []) {
    if (!c.home || c.home === root.url || !store.workOn(c).length) continue;
    for (const w of store.workOn(c)) {
      const f = el('button', { type: 'button', className: 'bar-work', 'aria-label': `${w.agent || w.who || 'the agent'} at work: open the chat` }, workFace(w, { dot: true }));
      f.addEventListener('click', () => store.focus(c.id));
      out.push(f);
    }
  }
  return out;
}

let painting = 0;
async function paint() {
  if (!frame) return;
  const mine = ++painting;
  const got = await faces();
  if (mine !== painting) return;
  lead.replaceChildren(...got);
  // A name being edited is left as it is.
  if (!(item && renaming(item))) crumbs.replaceChildren(...trail());
}

const stranger = () => document.body.classList.toggle('stranger', !myName());

export function installBar() {
  if (frame) return;
  const card = el('div', { className: 'bar-card', 'data-drag': '' });
  lead = el('div', { className: 'bar-lead' });
  crumbs = el('div', { className: 'bar-crumbs' });
  card.append(lead, crumbs);
  frame = el('nav', { id: 'bar', className: 'bar', 'aria-label': 'where the app is' }, card);
  document.body.append(frame);
  frame.addEventListener('pointerenter', () => {
    within = true;
    open();
  });
  frame.addEventListener('pointerleave', () => {
    within = false;
    closeIn(LINGERS);
  });
  addEventListener('pointerdown', (e) => frame.classList.contains('open') && !frame.contains(e.target) && !carrying && shut(), true);
  addEventListener('zull:travelling', (e) => {
    carrying = !!e.detail;
    if (carrying) open();
    else closeIn(LINGERS);
  });
  // A walk shows the bar a moment, unless it was a step to a file beside in the same folder.
  let last = state.getPath();
  let lastKey = state.getRoot().key;
  state.onLocation((moved) => {
    paint();
    if (!moved) return;
    const path = state.getPath();
    const beside = state.getRoot().key === lastKey && path && last && path !== last && dirname(path) === dirname(last);
    last = path;
    lastKey = state.getRoot().key;
    if (beside) return;
    open();
    closeIn(SHOWN_AFTER_WALK);
  });
  onAuth(() => {
    stranger();
    paint();
  });
  import('./here.js').then((h) => h.onOthers?.(paint)).catch(() => {});
  import('./chat/store.js').then((s) => s.workChanged.on(paint)).catch(() => {});
  stranger();
  paint();
}
