// Looks: the open place's icon becomes the page's icon, and the background and typeface that
// the place's own page wears become the app's, so the app around a place takes its colours.
import * as state from './state.js';
import * as net from './net.js';
import { faceUrl } from './dom.js';

const ICON_NAMES = ['favicon.svg', 'favicon.png', 'favicon.ico'];
const LIGHTS = ['light', 'dark', 'auto'];

const rootNow = () => (state.getRoot ? state.getRoot() : state.root) || {};
const sinceNow = () => (typeof state.since === 'function' ? state.since() : () => true);
const atPlace = (r) => !!r.key && !r.account;

// Kept by the place's base without its key element: the key is signed anew at every open,
// while the rest of the base stays the place's own.
const unkeyed = (path) => String(path).replace(/^\/[^/]+(?=\/)/, '');
export const lookKey = (base) => 'look ' + unkeyed(base);

export function keptLook(base) {
  try {
    const v = JSON.parse(localStorage.getItem(lookKey(base)) || 'null');
    return { bg: v?.bg ?? null, font: v?.font ?? null };
  } catch {
    return { bg: null, font: null };
  }
}

function keepLook(base, look) {
  try {
    localStorage.setItem(lookKey(base), JSON.stringify({ bg: look.bg ?? null, font: look.font ?? null }));
  } catch {}
}

// The light setting: "light", "dark" or "auto" (anything else counts as "auto").
export function lightNow() {
  let v = null;
  try {
    v = localStorage.getItem('light');
  } catch {}
  return LIGHTS.includes(v) ? v : 'auto';
}

export function setLight(v) {
  try {
    localStorage.setItem('light', LIGHTS.includes(v) ? v : 'auto');
  } catch {}
  wear(worn);
}

// Relative luminance of a CSS colour, 0 to 1; null when it cannot be read.
export function luminanceOf(colour) {
  const probe = document.createElement('canvas').getContext('2d');
  probe.fillStyle = '#010203';
  probe.fillStyle = colour;
  const v = probe.fillStyle;
  if (v === '#010203' && !/^#010203$/i.test(colour)) return null;
  let r;
  let g;
  let b;
  if (v.startsWith('#')) [r, g, b] = [1, 3, 5].map((i) => parseInt(v.slice(i, i + 2), 16));
  else [r, g, b] = (v.match(/[\d.]+/g) || []).map(Number);
  const lin = (c) => {
    const x = c / 255;
    return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

const systemDark = () => globalThis.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false;

let worn = { icon: null, bg: null, font: null };

function iconLink() {
  return document.head.querySelector('link[rel~="icon"]');
}

// Puts a look on the page.
export function wear(look = {}) {
  worn = { icon: look.icon ?? null, bg: look.bg ?? null, font: look.font ?? null };
  const html = document.documentElement;
  const r = rootNow();
  const icon = atPlace(r) ? worn.icon : r.owner ? faceUrl(r.owner) : null;
  let link = iconLink();
  if (icon) {
    if (!link) link = document.head.appendChild(Object.assign(document.createElement('link'), { rel: 'icon' }));
    if (link.getAttribute('href') !== icon) link.setAttribute('href', icon);
  } else link?.remove();

  const lum = worn.bg ? luminanceOf(worn.bg) : null;
  const light = lightNow();
  const dark = lum !== null ? lum < 0.5 : light === 'dark' || (light === 'auto' && systemDark());
  html.setAttribute('data-theme', dark ? 'dark' : 'light');

  if (worn.font) html.style.setProperty('--font-primary', worn.font);
  else html.style.removeProperty('--font-primary');
  if (worn.bg && lum !== null) {
    html.style.setProperty('--bg-primary', worn.bg);
    html.style.setProperty('--bg-secondary', `color-mix(in srgb, var(--fg-primary) 7%, ${worn.bg})`);
    html.style.setProperty('--bg-tertiary', `color-mix(in srgb, var(--fg-primary) 14%, ${worn.bg})`);
  } else {
    for (const v of ['--bg-primary', '--bg-secondary', '--bg-tertiary']) html.style.removeProperty(v);
  }
}

// The place's icon: a root favicon file, unless its home page names one first.
async function iconOf(r) {
  let rows = [];
  try {
    rows = (await net.cloudList(r.url, '')) || [];
  } catch {
    return null;
  }
  const base = new URL(r.url.replace(/\/?$/, '/'), location.href);
  if (rows.some((row) => row.name === 'index.html')) {
    try {
      const res = await fetch(new URL('index.html', base));
      if (res.ok) {
        const doc = new DOMParser().parseFromString(await res.text(), 'text/html');
        for (const l of doc.querySelectorAll('link[rel][href]')) {
          if (l.getAttribute('rel').toLowerCase().split(/\s+/).includes('icon'))
            return new URL(l.getAttribute('href'), base).href;
        }
      }
    } catch {}
  }
  for (const want of ICON_NAMES) {
    const row = rows.find((row) => !row.dir && row.name.toLowerCase() === want);
    if (row) return new URL(encodeURIComponent(row.name), base).href;
  }
  return null;
}

let installed = false;
let lastKey = null;

// The look of the open place, worn unless the location moved meanwhile.
export async function applyTheme() {
  install();
  const r = rootNow();
  lastKey = r.key ?? '';
  const still = sinceNow();
  if (!atPlace(r) || !r.url) {
    if (still()) wear({});
    return;
  }
  const icon = await iconOf(r);
  if (!still()) return;
  wear({ icon, ...keptLook(r.url) });
}

// A look that a framed page reports, taken only from the open place's own home page.
export function takeLook(look, at, origin = location.origin) {
  const r = rootNow();
  if (!atPlace(r) || !r.url || !look) return false;
  const base = new URL(r.url.replace(/\/?$/, '/'), location.href);
  if (origin !== base.origin) return false;
  // The key element is signed anew at every open, and the page may read itself under another.
  const home = unkeyed(base.pathname);
  const path = unkeyed(new URL(at || '', base).pathname);
  if (path !== home && path !== home + 'index.html') return false;
  const kept = keptLook(r.url);
  const next = { bg: look.bg ?? null, font: look.font ?? null };
  if (next.bg === kept.bg && next.font === kept.font) return false;
  keepLook(r.url, next);
  wear({ icon: worn.icon, ...next });
  return true;
}

function install() {
  if (installed) return;
  installed = true;
  globalThis.matchMedia?.('(prefers-color-scheme: dark)').addEventListener?.('change', () => wear(worn));
  state.onLocation?.(() => {
    const key = rootNow().key ?? '';
    if (key !== lastKey) applyTheme();
  });
  net.onPlaceEvent?.((ev) => {
    if (ev?.type === 'reset' || (ev?.type === 'tree' && (ev.paths || []).some((p) => /\.html?$/i.test(p))))
      applyTheme();
  });
}
