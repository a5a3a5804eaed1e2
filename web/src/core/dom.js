// Element builders and the faces: everyone the app draws (people, agents, sites, accounts) is a circle.
import { colorOf, inkOf, hashOf, TORVANE_HOST, INK_DARK, INK_LIGHT } from './util.js';
import { groundOf } from './ground.js';

const SVG = 'http://www.w3.org/2000/svg';

// Properties the element knows are set as properties, the rest as attributes.
export function el(tag, props = {}, ...kids) {
  const e = document.createElement(tag);
  setAll(e, props);
  for (const k of kids.flat()) if (k != null && k !== false) e.append(k);
  return e;
}

export function svgEl(tag, attrs = {}, ...kids) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) if (v != null) e.setAttribute(k, v);
  for (const k of kids.flat()) if (k != null && k !== false) e.append(k);
  return e;
}

function setAll(e, props) {
  for (const [k, v] of Object.entries(props || {})) {
    if (v == null || v === false) continue;
    if (k === 'style' && typeof v === 'object') styled(e, v);
    else if (k === 'class' || k === 'className') e.className = v;
    else if (k === 'dataset') Object.assign(e.dataset, v);
    else if (k.startsWith('on') && typeof v === 'function') e.addEventListener(k.slice(2), v);
    else if (k in e && !k.includes('-')) e[k] = v;
    else e.setAttribute(k, v === true ? '' : v);
  }
}

// Custom properties are set as such; the rest as style properties.
export function styled(e, style) {
  for (const [k, v] of Object.entries(style || {})) {
    if (k.startsWith('--')) e.style.setProperty(k, v);
    else e.style[k] = v;
  }
  return e;
}

export function cssVar(name, from = document.documentElement) {
  return getComputedStyle(from).getPropertyValue(name).trim();
}

export const ease = () => cssVar('--ease') || 'ease';

// A duration variable in milliseconds: 0 when unset.
export function lasts(name) {
  const v = cssVar(name);
  const n = parseFloat(v);
  if (!Number.isFinite(n)) return 0;
  return /ms$/.test(v) ? n : n * 1000;
}

// A colour as [r, g, b, a], read by painting one pixel; cached per colour and ground.
const rgbs = new Map();
let pixel = null;
export function rgb(colour, ground = 'transparent') {
  const key = colour + '|' + ground;
  if (rgbs.has(key)) return rgbs.get(key);
  pixel ??= Object.assign(document.createElement('canvas'), { width: 1, height: 1 }).getContext('2d', {
    willReadFrequently: true,
  });
  pixel.clearRect(0, 0, 1, 1);
  pixel.fillStyle = ground;
  pixel.fillRect(0, 0, 1, 1);
  pixel.fillStyle = '#000';
  pixel.fillStyle = colour;
  pixel.fillRect(0, 0, 1, 1);
  const d = pixel.getImageData(0, 0, 1, 1).data;
  const out = [d[0], d[1], d[2], d[3] / 255];
  rgbs.set(key, out);
  return out;
}

// Marks a node and all below it discarded, runs their disposers, stops their observers, removes it.
const disposers = new WeakMap();
export function onDiscard(node, fn) {
  if (!disposers.has(node)) disposers.set(node, []);
  disposers.get(node).push(fn);
}
export function discard(node) {
  if (!node) return;
  const all = [node, ...(node.querySelectorAll ? node.querySelectorAll('*') : [])];
  for (const n of all) {
    n.discarded = true;
    for (const fn of disposers.get(n) || []) {
      try {
        fn();
      } catch (e) {
        console.warn('disposer failed', e);
      }
    }
    disposers.delete(n);
    n.resizeObserver?.disconnect?.();
  }
  node.remove();
}

export function replaceContent(box, ...kids) {
  for (const k of [...box.childNodes]) discard(k);
  box.append(...kids.flat().filter((k) => k != null));
  return box;
}

// ---- icons ----

export const sprite = (name) => '/vendor/plimsk/icons.svg#' + name;

export function glyph(name, cls = '') {
  const s = svgEl('svg', { class: ('glyph ' + cls).trim(), 'aria-hidden': 'true', viewBox: '0 0 24 24' });
  s.append(svgEl('use', { href: sprite(name) }));
  return s;
}

// An icon that runs a function when pressed; its label is its accessible name.
export function hit(name, label, fn, cls = '') {
  const b = el('button', { type: 'button', class: ('hit ' + cls).trim(), title: label, 'aria-label': label });
  b.append(glyph(name));
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    fn(e);
  });
  return b;
}

export async function copyText(text, control) {
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    console.warn('copy failed', e);
    return false;
  }
  if (control) {
    const was = [...control.childNodes];
    control.replaceChildren(control.querySelector('.glyph') ? glyph('check') : 'copied');
    setTimeout(() => control.replaceChildren(...was), 1500);
  }
  return true;
}

// ---- faces ----

const fresh = new Map();
const failed = new Set();

export function faceUrl(account) {
  const v = fresh.get(account);
  return '/api/users/' + encodeURIComponent(account) + '/avatar' + (v ? '?v=' + v : '');
}
// A face changed in this page: later faces of it skip the browser's cached copy.
export function freshFace(account) {
  fresh.set(account, Date.now());
  failed.delete(faceUrl(account));
}

function face(cls, label) {
  const f = el('span', { class: ('face ' + cls).trim(), role: 'img' });
  if (label) f.setAttribute('aria-label', label);
  return f;
}

function laid(f, src) {
  if (!src || failed.has(src)) return f;
  const img = el('img', { alt: '', decoding: 'async', loading: 'lazy', draggable: false });
  // Unseen until it loads, yet laid out: a lazy picture that takes no room is never fetched.
  img.style.opacity = '0';
  img.addEventListener('load', () => (img.style.opacity = ''), { once: true });
  img.addEventListener(
    'error',
    () => {
      failed.add(src);
      img.remove();
    },
    { once: true },
  );
  img.src = src;
  f.append(img);
  return f;
}

// A name's face: its first letter on its colour, its picture over that once it loads.
export function faceNamed(name, { picture, dot = false, label } = {}) {
  const f = face(dot ? 'dot' : '', label ?? name ?? 'someone');
  if (!name) {
    f.append(eye(''));
    return f;
  }
  styled(f, { '--face-bg': colorOf(name), '--face-ink': inkOf(name) });
  f.append(el('span', { class: 'letter', textContent: [...name][0].toUpperCase() }));
  return laid(f, picture === undefined ? faceUrl(name) : picture);
}

// An eye: a white disc and a dark pupil that blink on a rhythm seeded by a text. At a blink
// the disc shuts to a twelfth and the pupil to a ninth of its height.
export function eye(seed = '') {
  const h = hashOf(seed);
  const every = 3 + (h % 5);
  const start = ((h >>> 4) % 40) / 10;
  const s = svgEl('svg', { class: 'eye', viewBox: '0 0 12 12', 'aria-hidden': 'true' });
  const blink = (shut) =>
    svgEl('animateTransform', {
      attributeName: 'transform',
      type: 'scale',
      values: `1 1;1 1;1 ${shut};1 1`,
      keyTimes: `0;${1 - 0.16 / every};${1 - 0.08 / every};1`,
      dur: every + 's',
      begin: start + 's',
      repeatCount: 'indefinite',
    });
  const disc = svgEl('g', {}, svgEl('circle', { r: 3.6, fill: INK_LIGHT }), blink(1 / 12));
  const pupil = svgEl('g', {}, svgEl('circle', { r: 1.8, fill: INK_DARK, class: 'pupil' }), blink(1 / 9));
  s.append(svgEl('g', { transform: 'translate(6 6)' }, disc, pupil));
  s.blinkEvery = every;
  s.blinkStart = start;
  return s;
}

// Moves an eye's pupil toward a point by at most 1.6 px.
export function gaze(eyeEl, x, y) {
  const pupil = eyeEl.querySelector('.pupil');
  if (!pupil) return;
  const r = eyeEl.getBoundingClientRect();
  const dx = x - (r.left + r.width / 2);
  const dy = y - (r.top + r.height / 2);
  const d = Math.hypot(dx, dy) || 1;
  const k = Math.min(1.6, d) / d;
  pupil.setAttribute('cx', (dx * k).toFixed(2));
  pupil.setAttribute('cy', (dy * k).toFixed(2));
}

export function gazeAt(eyeEl) {
  const move = (e) => gaze(eyeEl, e.clientX, e.clientY);
  window.addEventListener('pointermove', move, { passive: true });
  onDiscard(eyeEl, () => window.removeEventListener('pointermove', move));
  return () => window.removeEventListener('pointermove', move);
}

// The owner's face; without one, the service's own face with the app's icon.
export function accountFace(owner, opts = {}) {
  if (owner) return faceNamed(owner, opts);
  const f = face(opts.dot ? 'dot' : '', TORVANE_HOST);
  styled(f, { '--face-bg': INK_DARK });
  return laid(f, '/images/icon.png');
}

export function hostOf(url) {
  try {
    return new URL(url).hostname.replace(/^www\./, '');
  } catch {
    return String(url ?? '');
  }
}

const grounds = new Map();
// A site's face: its icon at 62.5 % on a ground read from the icon.
export function siteFace(url, icon, opts = {}) {
  let origin = '';
  try {
    origin = new URL(url).origin;
  } catch {}
  const iconUrl = icon || origin + '/favicon.ico';
  const src = globalThis.zullShell ? '/.sites/icon?' + encodeURIComponent(iconUrl) : iconUrl;
  const f = face(('site ' + (opts.dot ? 'dot' : '')).trim(), hostOf(url));
  f.append(el('span', { class: 'letter', textContent: (hostOf(url)[0] || '?').toUpperCase() }));
  laid(f, src);
  if (!grounds.has(src)) grounds.set(src, groundOf(src));
  grounds.get(src).then((g) => f.style.setProperty('--face-bg', g));
  return f;
}

const AGENT_PICTURES = { zull: '/images/icon.png', claude: '/images/claude.svg', codex: '/images/codex.svg' };
const agentPicture = (agent) => AGENT_PICTURES[agent] || '/images/' + encodeURIComponent(agent) + '.svg';

// The face of a row of people, agents or presence.
export function faceOf(row, opts = {}) {
  const who = row?.who ?? row?.name ?? '';
  if (who === '*') {
    const f = face(opts.dot ? 'dot' : '', 'everyone');
    f.append(glyph('star'));
    return f;
  }
  if (row?.agent) return faceNamed(row.agent, { ...opts, picture: agentPicture(row.agent) });
  const m = /^([^@]+)@(.+)$/.exec(who);
  if (m && m[2].toLowerCase() === TORVANE_HOST.toLowerCase()) {
    const [place, owner] = m[1].split('.');
    if (owner === undefined) return place === 'mail' || place === TORVANE_HOST ? accountFace('', opts) : faceNamed(place, opts);
    return faceNamed(owner, opts);
  }
  return faceNamed(who, opts);
}

// The same face, at work.
export function workFace(row, opts = {}) {
  const f = faceOf(row, opts);
  if (row?.agent === 'claude') {
    f.classList.add('working');
    f.append(glyph('spark', 'spark'));
  } else f.classList.add('breathing');
  return f;
}

// Where the next thing goes: a cross, two diagonal spokes and a circle.
export function plus() {
  const s = svgEl('svg', { class: 'plus', viewBox: '0 0 82 82', 'aria-hidden': 'true' });
  const g = svgEl('g', { fill: 'none', stroke: 'currentColor', 'stroke-width': 2, 'stroke-linecap': 'round' });
  g.append(
    svgEl('path', { d: 'M41 21V61M21 41H61' }),
    svgEl('path', { d: 'M29 29L33 33M53 53L49 49', opacity: 0.6 }),
    svgEl('circle', { cx: 41, cy: 41, r: 30, opacity: 0.35 }),
  );
  s.append(g);
  return s;
}

// The element, host and address of what is pointed at.
export function addressOf(node) {
  const host = node?.closest?.('[data-zull-at]');
  if (!host) return null;
  const at = node.closest('[data-zull-node]');
  const keyed = at && host.contains(at) ? at : null;
  const base = host.getAttribute('data-zull-at');
  return {
    element: keyed || host,
    host,
    address: keyed ? base + '/' + keyed.getAttribute('data-zull-node') : base,
  };
}

// An analogue clock; its hands turn by CSS from the time it was made.
export function clock({ full = false, at = new Date() } = {}) {
  const s = svgEl('svg', { class: 'clock' + (full ? ' full' : ''), viewBox: '0 0 100 100', role: 'img' });
  s.setAttribute('aria-label', at.getHours() + ':' + String(at.getMinutes()).padStart(2, '0'));
  const secs = at.getHours() * 3600 + at.getMinutes() * 60 + at.getSeconds() + at.getMilliseconds() / 1000;
  s.append(svgEl('circle', { cx: 50, cy: 50, r: 47, fill: 'none', stroke: 'currentColor', 'stroke-width': 2 }));
  if (full) {
    for (let i = 0; i < 60; i++) {
      const long = i % 5 === 0;
      s.append(
        svgEl('line', {
          x1: 50, y1: 5, x2: 50, y2: long ? 12 : 8, stroke: 'currentColor', 'stroke-width': long ? 2 : 1,
          transform: `rotate(${i * 6} 50 50)`,
        }),
      );
    }
    for (let n = 1; n <= 12; n++) {
      const a = (n * Math.PI) / 6;
      s.append(
        svgEl('text', {
          x: (50 + 31 * Math.sin(a)).toFixed(2), y: (50 - 31 * Math.cos(a) + 3.5).toFixed(2),
          'text-anchor': 'middle', 'font-size': 10, fill: 'currentColor',
        }, String(n)),
      );
    }
  }
  const hand = (cls, len, width, period) => {
    const l = svgEl('line', { class: cls, x1: 50, y1: 50, x2: 50, y2: 50 - len, stroke: 'currentColor', 'stroke-width': width, 'stroke-linecap': 'round' });
    l.style.animationDelay = -(secs % period) + 's';
    return l;
  };
  s.append(hand('hour', 24, 4, 43200), hand('minute', 36, 3, 3600), hand('second', 40, 1, 60));
  return s;
}

// A full-view veil of a kind holding a face: grows from the element it was opened from, shrinks back when it leaves.
export function veil(kind, from, content) {
  const v = el('div', { class: 'veil ' + kind, role: 'dialog', 'aria-label': kind });
  if (content) v.append(content);
  const clip = () => {
    const r = from?.getBoundingClientRect?.();
    if (!r) return 'inset(50% 50% 50% 50% round 50%)';
    return `inset(${r.top}px ${innerWidth - r.right}px ${innerHeight - r.bottom}px ${r.left}px round 50%)`;
  };
  v.style.clipPath = clip();
  document.body.append(v);
  requestAnimationFrame(() => requestAnimationFrame(() => (v.style.clipPath = 'inset(0 0 0 0 round 0)')));
  v.leave = () =>
    new Promise((done) => {
      v.style.clipPath = clip();
      const end = () => {
        discard(v);
        done();
      };
      v.addEventListener('transitionend', end, { once: true });
      setTimeout(end, lasts('--glide') + 50);
    });
  return v;
}

// A seat: a veil holding one face.
export function seat(row, from) {
  const f = faceOf(row);
  f.classList.add('face-lg');
  return veil('seat', from, f);
}
