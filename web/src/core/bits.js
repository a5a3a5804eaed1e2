// The few shared helpers the shell, the router and the stage lean on: listener buses,
// clean-up lists, path helpers, natural order, escaping and an element builder.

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
          if (r && typeof r.catch === 'function') r.catch((e) => console.warn('listener:', e));
        } catch (e) {
          console.warn('listener:', e);
        }
      }
    },
  };
}

export function createCleanups() {
  let fns = [];
  let ran = false;
  const safe = (fn) => {
    try {
      fn();
    } catch (e) {
      console.warn('clean-up:', e);
    }
  };
  return {
    add(fn) {
      if (ran) safe(fn);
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
      for (const fn of now.reverse()) safe(fn);
    },
  };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export function dirname(p) {
  const s = String(p || '').replace(/\/+$/, '');
  const i = s.lastIndexOf('/');
  return i < 0 ? '' : s.slice(0, i);
}
export function basename(p) {
  const s = String(p || '').replace(/\/+$/, '');
  return s.slice(s.lastIndexOf('/') + 1);
}
export const joinPath = (...parts) =>
  parts.flatMap((p) => String(p || '').split('/')).filter(Boolean).join('/');
export const encPath = (p) => String(p || '').split('/').map(encodeURIComponent).join('/');
export const within = (p, folder) => !folder || p === folder || String(p).startsWith(folder.replace(/\/$/, '') + '/');

export function extOf(name) {
  const b = basename(name);
  const i = b.lastIndexOf('.');
  return (i < 0 ? b : b.slice(i + 1)).toLowerCase();
}

const collator = new Intl.Collator('en', { numeric: true, sensitivity: 'base' });
export const byName = (a, b) => collator.compare(a, b);

// The rows a folder shows: no dot names but backstage ones, no signature beside its file.
export function standing(rows) {
  const names = new Set(rows.map((r) => r.name));
  return rows.filter(
    (r) => (!r.name.startsWith('.') || r.backstage) && !(r.name.endsWith('.sig') && names.has(r.name.slice(0, -4))),
  );
}

const escapes = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export const esc = (s) => String(s).replace(/[&<>"']/g, (c) => escapes[c]);

// An element: properties it knows are set as such, the rest as attributes.
export function el(tag, props = {}, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'style' && typeof v === 'object') Object.assign(e.style, v);
    else if (k.startsWith('on') && typeof v === 'function') e.addEventListener(k.slice(2), v);
    else if (k in e && !k.includes('-')) e[k] = v;
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const k of kids.flat()) if (k !== null && k !== undefined && k !== false) e.append(k);
  return e;
}

const latinTable = {
  'א': 'a', 'ב': 'b', 'ג': 'g', 'ד': 'd', 'ה': 'h', 'ו': 'v', 'ז': 'z', 'ח': 'ch', 'ט': 't', 'י': 'y',
  'כ': 'k', 'ך': 'k', 'ל': 'l', 'מ': 'm', 'ם': 'm', 'נ': 'n', 'ן': 'n', 'ס': 's', 'ע': 'a', 'פ': 'p',
  'ף': 'f', 'צ': 'tz', 'ץ': 'tz', 'ק': 'k', 'ר': 'r', 'ש': 'sh', 'ת': 't',
};
export function latin(name) {
  let out = '';
  for (const c of String(name)) {
    if (/[A-Za-z0-9_.]/.test(c)) out += c;
    else if (latinTable[c]) out += latinTable[c];
    else if (/[\u0591-\u05C7\u05F3\u05F4]/.test(c)) continue;
    else out += '-';
  }
  out = out.replace(/-{2,}|\.{2,}/g, '-').replace(/^[-.]+|[-.]+$/g, '');
  return out || 'Folder';
}

// The service's own domain: the one this page came from.
export const TORVANE_HOST = location.host;

// Copies a text to the clipboard; a refusal of the browser is only noted.
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    console.warn('copy:', e);
    return false;
  }
}
