// The page code's shared helpers: buses and clean-ups, names, words for time, direction,
// escaping and small timing. Nothing here touches the document unless asked to.
import LATIN from './latin.json' with { type: 'json' };

// The service's own domain: the page is served from it, or from the machine beside it.
export const TORVANE_HOST = globalThis.location?.hostname || 'localhost';

// Listeners of one kind of change. A failing listener is logged, never thrown at the emitter.
export function bus() {
  const listeners = new Set();
  return {
    on(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    emit(value) {
      for (const fn of [...listeners]) {
        try {
          const r = fn(value);
          if (r && typeof r.catch === 'function') r.catch((e) => console.warn('listener failed', e));
        } catch (e) {
          console.warn('listener failed', e);
        }
      }
    },
  };
}

// What a view set up, undone in one go. What is added after the run runs at once.
export function createCleanups() {
  let fns = [];
  let ran = false;
  const runOne = (fn) => {
    try {
      fn();
    } catch (e) {
      console.warn('clean-up failed', e);
    }
  };
  return {
    add(fn) {
      if (ran) runOne(fn);
      else fns.push(fn);
      return fn;
    },
    on(target, type, fn, opts) {
      target.addEventListener(type, fn, opts);
      this.add(() => target.removeEventListener(type, fn, opts));
    },
    run() {
      ran = true;
      const now = fns;
      fns = [];
      for (const fn of now.reverse()) runOne(fn);
    },
  };
}

// ---- names ----

const POINTS = /[\u0591-\u05C7\u05F3\u05F4]/u;

export function latin(name) {
  let out = '';
  for (const ch of String(name ?? '')) {
    if (/[A-Za-z0-9_.]/.test(ch)) out += ch;
    else if (Object.hasOwn(LATIN, ch)) out += LATIN[ch];
    else if (POINTS.test(ch)) continue;
    else out += '-';
  }
  out = out.replace(/-{2,}|\.{2,}/g, '-').replace(/^[-.]+|[-.]+$/g, '');
  return out || 'Folder';
}

export function titleOf(text) {
  const first = String(text ?? '').split(/\r?\n/, 1)[0];
  const t = first.replace(/^[#\s]+/, '').replace(/[/\\:*?"<>|]/g, '').trim();
  return [...t].slice(0, 60).join('').trim() || 'Note';
}

export function extOf(name) {
  const s = String(name ?? '');
  const i = s.lastIndexOf('.');
  return (i < 0 ? s : s.slice(i + 1)).toLowerCase();
}

export function stamped(ext) {
  return new Date().toISOString().replace(/[:.]/g, '-').slice(0, 19) + ext;
}

export function stamp(url, version = Date.now()) {
  const u = new URL(url, globalThis.location?.href || 'http://localhost/');
  u.searchParams.set('v', String(version));
  return /^[a-z]+:/i.test(url) ? u.href : u.pathname + u.search + u.hash;
}

export function dirname(path) {
  const s = String(path ?? '').replace(/\/+$/, '');
  const i = s.lastIndexOf('/');
  return i < 0 ? '' : s.slice(0, i);
}

export function basename(path) {
  const s = String(path ?? '').replace(/\/+$/, '');
  return s.slice(s.lastIndexOf('/') + 1);
}

export function joinPath(...parts) {
  return parts
    .flatMap((p) => String(p ?? '').split('/'))
    .filter((p) => p !== '')
    .join('/');
}

export function encPath(path) {
  return String(path ?? '')
    .split('/')
    .map(encodeURIComponent)
    .join('/');
}

// Whether a path is the folder itself or lies inside it.
export function within(path, folder) {
  const p = String(path ?? '').replace(/\/+$/, '');
  const f = String(folder ?? '').replace(/\/+$/, '');
  return f === '' || p === f || p.startsWith(f + '/');
}

const NATURAL = new Intl.Collator('en', { numeric: true, sensitivity: 'base' });
export function byName(a, b) {
  const na = typeof a === 'string' ? a : a?.name ?? '';
  const nb = typeof b === 'string' ? b : b?.name ?? '';
  return NATURAL.compare(na, nb);
}

// The rows shown in a folder: no dot names but backstage ones, and no signature beside its file.
export function standing(rows) {
  const names = new Set((rows || []).map((r) => r.name));
  return (rows || []).filter((r) => {
    if (r.name.startsWith('.') && !r.backstage) return false;
    if (r.name.endsWith('.sig') && names.has(r.name.slice(0, -4))) return false;
    return true;
  });
}

// ---- words for time ----

export function date(d) {
  return new Date(d).toLocaleDateString('en', { year: 'numeric', month: 'long', day: 'numeric' }).toLowerCase();
}

export function timeOfDay(d) {
  const t = new Date(d);
  return t.getHours() + ':' + String(t.getMinutes()).padStart(2, '0');
}

export function dayName(d, now = new Date()) {
  const t = new Date(d);
  const day = (x) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const diff = Math.round((day(t) - day(now)) / 86400000);
  if (diff === 0) return 'today';
  if (diff === -1) return 'yesterday';
  if (diff === 1) return 'tomorrow';
  const opts = { weekday: 'short', day: 'numeric', month: 'short' };
  if (t.getFullYear() !== now.getFullYear()) opts.year = 'numeric';
  return t.toLocaleDateString('en', opts).toLowerCase();
}

export function minutes(seconds) {
  const s = Math.max(0, Math.floor(seconds || 0));
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

export function glimpse(text, n) {
  const t = [...String(text ?? '').replace(/\s+/g, ' ').trim()];
  return t.length <= n ? t.join('') : t.slice(0, n).join('') + '…';
}

// ---- direction ----

const RTL = /[\p{Script=Hebrew}\p{Script=Arabic}\p{Script=Thaana}\p{Script=Syriac}]/u;
const LETTER = /\p{L}/u;

// The first letter decides, leaving out code spans, addresses and @names.
export function dirOf(text) {
  const t = String(text ?? '')
    .replace(/`[^`]*`/g, ' ')
    .replace(/\b[a-z][a-z0-9+.-]*:\/\/\S+/gi, ' ')
    .replace(/(^|\s)@\S+/g, ' ');
  for (const ch of t) {
    if (!LETTER.test(ch)) continue;
    return RTL.test(ch) ? 'rtl' : 'ltr';
  }
  return null;
}

export function dirOfAll(texts) {
  let rtl = 0;
  let ltr = 0;
  for (const t of texts || []) {
    const d = dirOf(t);
    if (d === 'rtl') rtl++;
    else if (d === 'ltr') ltr++;
  }
  return rtl > ltr ? 'rtl' : ltr > 0 ? 'ltr' : null;
}

export function dirAttr(text) {
  const d = dirOf(text);
  return d ? `dir="${d}"` : '';
}

// ---- escaping ----

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export function esc(text) {
  return String(text ?? '').replace(/[&<>"']/g, (c) => ESC[c]);
}

// ---- colours of names, hashes, the pile ----

// The kit's seven named hues, in its order; the fourth, sixth and seventh are light.
export const HUES = ['clay', 'moss', 'tide', 'sand', 'plum', 'mint', 'sun'];
const LIGHT_HUES = new Set([3, 5, 6]);
export const INK_DARK = '#1a1a1a';
export const INK_LIGHT = '#fff';

export function gematria(name) {
  let sum = 0;
  for (const ch of String(name ?? '').toLowerCase()) {
    const c = ch.charCodeAt(0);
    if (ch.length === 1 && c >= 97 && c <= 122) sum += c - 96;
  }
  return sum;
}

// A name's colour, as the kit's variable of its hue.
export function colorOf(name) {
  return `var(--hue-${HUES[gematria(name) % 7]})`;
}

// The ink that reads on a name's colour.
export function inkOf(name) {
  return LIGHT_HUES.has(gematria(name) % 7) ? INK_DARK : INK_LIGHT;
}

export function hashOf(text) {
  let h = 0;
  const s = String(text ?? '');
  for (let i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) >>> 0;
  return h;
}

const PILE_AT = [
  { x: -13, y: 8, r: -4, w: 72 },
  { x: 34, y: -14, r: 6, w: 58 },
  { x: -38, y: 12, r: -9, w: 65 },
  { x: 27, y: 19, r: 4, w: 53 },
  { x: -29, y: -10, r: 8, w: 61 },
];
// Where the i-th of n things lies in a pile; a thing alone lies straight.
export const PILE = {
  at(i, n = 2) {
    return n <= 1 ? { x: 0, y: 0, r: 0, w: 100 } : PILE_AT[i % PILE_AT.length];
  },
  places: PILE_AT,
};

// ---- timing ----

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function debounce(fn, ms) {
  let timer = null;
  const d = (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      fn(...args);
    }, ms);
  };
  d.cancel = () => {
    clearTimeout(timer);
    timer = null;
  };
  return d;
}

// Runs once at the next animation frame however often it is asked.
export function frame(fn) {
  let id = null;
  const ask = () => {
    if (id !== null) return;
    id = requestAnimationFrame(() => {
      id = null;
      fn();
    });
  };
  ask.cancel = () => {
    if (id !== null) cancelAnimationFrame(id);
    id = null;
  };
  return ask;
}

export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
export const round2 = (v) => Math.round(v * 100) / 100;

// Follows one pointer until it is released or cancelled; others are ignored.
export function trackDrag(down, { move, up } = {}) {
  const id = down.pointerId;
  const onMove = (e) => {
    if (e.pointerId === id) move?.(e);
  };
  const onUp = (e) => {
    if (e.pointerId !== id) return;
    stop();
    up?.(e);
  };
  const stop = () => {
    window.removeEventListener('pointermove', onMove, true);
    window.removeEventListener('pointerup', onUp, true);
    window.removeEventListener('pointercancel', onUp, true);
  };
  window.addEventListener('pointermove', onMove, true);
  window.addEventListener('pointerup', onUp, true);
  window.addEventListener('pointercancel', onUp, true);
  return stop;
}

// ---- renaming a label in place ----

const beingRenamed = new WeakSet();
export const renaming = (label) => beingRenamed.has(label);

export function armRename(label, { when = () => true, name = () => label.textContent, commit } = {}) {
  const onClick = (e) => {
    if (beingRenamed.has(label) || !when()) return;
    e.preventDefault();
    e.stopPropagation();
    const old = name();
    beingRenamed.add(label);
    label.textContent = old;
    label.contentEditable = 'plaintext-only';
    label.classList.add('renaming');
    label.focus();
    const dot = old.lastIndexOf('.');
    const node = label.firstChild;
    if (node) {
      const r = document.createRange();
      r.setStart(node, 0);
      r.setEnd(node, dot > 0 ? dot : old.length);
      const sel = getSelection();
      sel.removeAllRanges();
      sel.addRange(r);
    }
    let done = false;
    const finish = async (keep) => {
      if (done) return;
      done = true;
      label.removeEventListener('keydown', onKey, true);
      label.removeEventListener('blur', onBlur);
      label.contentEditable = 'false';
      label.classList.remove('renaming');
      beingRenamed.delete(label);
      const typed = label.textContent.replace(/\s+/g, ' ').trim();
      label.textContent = old;
      if (!keep || !typed || typed === old) return;
      label.textContent = typed;
      let ok = false;
      try {
        ok = (await commit?.(typed)) !== false;
      } catch (err) {
        console.warn('rename failed', err);
      }
      if (!ok) label.textContent = old;
    };
    const onKey = (k) => {
      if (k.key === 'Escape') {
        k.preventDefault();
        k.stopPropagation();
        finish(false);
        label.blur();
      } else if (k.key === 'Enter') {
        k.preventDefault();
        label.blur();
      }
    };
    const onBlur = () => finish(true);
    label.addEventListener('keydown', onKey, true);
    label.addEventListener('blur', onBlur);
  };
  label.addEventListener('click', onClick);
  return () => label.removeEventListener('click', onClick);
}

// Stops the click that follows in this same turn, so a drop does not also press.
export function swallowClick() {
  const stop = (e) => {
    e.stopPropagation();
    e.preventDefault();
  };
  window.addEventListener('click', stop, { capture: true, once: true });
  setTimeout(() => window.removeEventListener('click', stop, { capture: true }), 0);
}
