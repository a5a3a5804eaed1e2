// Presence: this tab's record of where it is, and everyone else's faces drawn at what they
// look at, each in the colour of their name.
import { el, faceOf, addressOf } from './core/dom.js';
import { bus, colorOf } from './core/util.js';
import { getRoot, getPath, onLocation } from './core/state.js';
import { onPlaceEvent, session } from './core/net.js';
import * as store from './chat/store.js';
import { pointsNow } from './chat/at.js';
import { onSelection } from './selection.js';

// ---- the row id: the first 6 bytes of the SHA-256 of the session, as the service makes it ----

const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01,
  0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc,
  0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
  0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08,
  0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
  0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);
// The page may be served where the browser keeps its digest to itself, so it has its own.
export function sha256(text) {
  const bytes = new TextEncoder().encode(text);
  const n = (((bytes.length + 9 + 63) >> 6) << 6);
  const buf = new Uint8Array(n);
  buf.set(bytes);
  buf[bytes.length] = 0x80;
  new DataView(buf.buffer).setUint32(n - 4, bytes.length * 8);
  const h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
  const w = new Uint32Array(64);
  const dv = new DataView(buf.buffer);
  const rot = (x, r) => (x >>> r) | (x << (32 - r));
  for (let o = 0; o < n; o += 64) {
    for (let i = 0; i < 16; i++) w[i] = dv.getUint32(o + i * 4);
    for (let i = 16; i < 64; i++) {
      const s0 = rot(w[i - 15], 7) ^ rot(w[i - 15], 18) ^ (w[i - 15] >>> 3);
      const s1 = rot(w[i - 2], 17) ^ rot(w[i - 2], 19) ^ (w[i - 2] >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
    }
    let [a, b, c, d, e, f, g, k] = h;
    for (let i = 0; i < 64; i++) {
      const t1 = (k + (rot(e, 6) ^ rot(e, 11) ^ rot(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i]) | 0;
      const t2 = ((rot(a, 2) ^ rot(a, 13) ^ rot(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) | 0;
      k = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += k;
  }
  return [...h].map((x) => x.toString(16).padStart(8, '0')).join('');
}
export const shortHash = (text, n) => sha256(text).slice(0, 2 * n);
export const myRow = shortHash(session, 6);

// ---- posting this tab's record ----

let others = [];
let shownKey = '';
let hover = null; // {address, fx, fy}
let lastPost = 0;
let postTimer = 0;

function record() {
  // The service passes on points, each with its own fields; a bare address would be dropped.
  const r = { at: getPath(), sel: pointsNow() };
  if (hover) Object.assign(r, { hover: hover.address, fx: hover.fx, fy: hover.fy });
  return r;
}

function post(now = false) {
  const root = getRoot();
  if (!root.url) return;
  clearTimeout(postTimer);
  const wait = now ? 0 : Math.max(0, lastPost + 90 - Date.now());
  postTimer = setTimeout(() => {
    lastPost = Date.now();
    fetch(`${root.url}/.zull/here/${session}`, { method: 'PUT', body: JSON.stringify(record()) }).catch(() => {});
  }, wait);
}

// ---- drawing the others ----

let layer, strip;
const faces = new Map(); // row id -> {face, row, x, y, rest, element, frames}
let following = '';
let frameAsked = false;

const atOf = (p) => (typeof p === 'string' ? p : p?.at || '');

function find(address) {
  if (!address) return null;
  const q = CSS.escape(address);
  return document.querySelector(`[data-zull-at="${q}"], [data-thing="${q}"]`);
}

function resolve(f) {
  const r = f.row;
  f.element = find(r.hover) || find(atOf((r.sel || [])[0])) || find(r.at) || null;
  f.exact = !!(r.hover && f.element && f.element === find(r.hover));
  f.frames = 0;
}

function place() {
  frameAsked = false;
  if (!faces.size) return;
  const onThing = new Map();
  const now = performance.now();
  for (const f of faces.values()) {
    if (++f.frames > 30 || (f.element && !f.element.isConnected)) resolve(f);
    let x, y;
    if (f.element) {
      const b = f.element.getBoundingClientRect();
      const n = onThing.get(f.element) || 0;
      onThing.set(f.element, n + 1);
      if (f.exact) {
        x = b.left + b.width * (f.row.fx ?? 0.5);
        y = b.top + b.height * (f.row.fy ?? 0.5);
      } else {
        x = b.right - 14;
        y = b.top + 14;
      }
      x += n * 10;
    }
    f.face.classList.toggle('placed', x !== undefined);
    if (x === undefined) {
      if (f.face.parentNode !== strip) strip.append(f.face);
      continue;
    }
    if (f.face.parentNode !== layer) layer.append(f.face);
    if (f.x !== undefined && (Math.abs(x - f.x) > 0.5 || Math.abs(y - f.y) > 0.5)) {
      // A moving face looks the way it goes, and rests after 1.2 s.
      f.face.style.setProperty('--look-x', ((x - f.x) / 40).toFixed(2));
      f.face.style.setProperty('--look-y', ((y - f.y) / 40).toFixed(2));
      f.rest = now + 1200;
    } else if (f.rest && now > f.rest) {
      f.face.style.removeProperty('--look-x');
      f.face.style.removeProperty('--look-y');
      f.rest = 0;
    }
    f.x = x;
    f.y = y;
    f.face.style.transform = `translate(${x.toFixed(1)}px, ${y.toFixed(1)}px)`;
  }
  if (following) {
    const f = faces.get(following);
    if (f && f.row.at !== undefined && f.row.at !== getPath()) import('./nav.js').then((n) => n.walkTo?.(`/${getRoot().key}/${f.row.at}`.replace(/\/$/, '')));
  }
  ask();
}
function ask() {
  if (frameAsked || !faces.size) return;
  frameAsked = true;
  requestAnimationFrame(place);
}

function marks(f) {
  for (const m of document.querySelectorAll(`[data-here-by="${f.row.id}"]`)) {
    m.removeAttribute('data-here-by');
    m.style.removeProperty('--here-colour');
  }
  for (const p of f.row.sel || []) {
    const e = find(atOf(p));
    if (!e) continue;
    e.setAttribute('data-here-by', f.row.id);
    e.style.setProperty('--here-colour', colorOf(f.row.who || f.row.id));
  }
}

function draw(rows) {
  const ids = new Set(rows.map((r) => r.id));
  for (const [id, f] of faces) {
    if (ids.has(id)) continue;
    f.face.remove();
    f.row.sel = [];
    marks(f);
    faces.delete(id);
  }
  for (const row of rows) {
    let f = faces.get(row.id);
    if (!f) {
      const name = row.who || row.id;
      const face = faceOf(row.agent ? row : { who: name }, { label: name });
      face.classList.add('here-face');
      face.dataset.row = row.id;
      face.style.setProperty('--here-colour', colorOf(name));
      const button = el('button', { type: 'button', className: 'here-press', 'aria-label': `follow ${name}` });
      face.append(button);
      button.addEventListener('click', () => {
        following = following === row.id ? '' : row.id;
        for (const g of faces.values()) g.face.classList.toggle('followed', g.row.id === following);
      });
      f = { face, row, frames: 0 };
      faces.set(row.id, f);
      strip.append(face);
    }
    f.row = row;
    resolve(f);
    marks(f);
  }
  document.documentElement.toggleAttribute('data-others-here', faces.size > 0);
  othersChanged.emit(rows);
  ask();
}

function heard(e) {
  if (e.type === 'presence') {
    const rows = (e.users || []).filter((r) => r && r.id && r.id !== myRow);
    const key = JSON.stringify(rows);
    if (key === shownKey) return;
    const joined = !others.length && rows.length > 0;
    shownKey = key;
    others = rows;
    draw(rows);
    if (joined) post(true);
  } else if (e.type === 'here') {
    hereOnCards(e.place, (e.here || []).filter((r) => r.id !== myRow));
  }
}

// In an account's space: the people in each place, as faces on its card.
function hereOnCards(placeKey, rows) {
  for (const card of document.querySelectorAll(`[data-place-id="${CSS.escape(placeKey || '')}"], [data-zull-at="${CSS.escape(placeKey || '')}"]`)) {
    let row = card.querySelector(':scope > .here-row');
    if (!row) card.append((row = el('div', { className: 'here-row', 'aria-label': 'here' })));
    row.replaceChildren(...rows.map((r) => faceOf({ who: r.who || r.id }, { dot: true })));
  }
}

export const othersHere = () => others;
// Told whenever the others, or what they look at, change.
const othersChanged = bus();
export const onOthers = (fn) => othersChanged.on(fn);

export function installPresence() {
  if (!document.getElementById('chat-style')) document.head.append(el('link', { id: 'chat-style', rel: 'stylesheet', href: '/chat/chat.css' }));
  layer = el('div', { id: 'here', className: 'here-layer', 'aria-label': 'who is here' });
  strip = el('div', { className: 'here-strip' });
  layer.append(strip);
  document.body.append(layer);
  onPlaceEvent(heard);
  onLocation((moved) => {
    if (moved) {
      others = [];
      shownKey = '';
      draw([]);
    }
    post(true);
  });
  store.card.on(() => others.length && post());
  store.changed.on(() => others.length && post());
  onSelection(() => others.length && post());
  addEventListener(
    'pointermove',
    (e) => {
      if (!others.length) return;
      const a = addressOf(e.target);
      if (a) {
        const b = a.element.getBoundingClientRect();
        hover = { address: a.address, fx: +((e.clientX - b.left) / (b.width || 1)).toFixed(3), fy: +((e.clientY - b.top) / (b.height || 1)).toFixed(3) };
      } else hover = null;
      post();
    },
    { passive: true },
  );
  post(true);
}
