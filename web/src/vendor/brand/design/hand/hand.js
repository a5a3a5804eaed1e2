// The brand's drawn hand and lips as cursors. Each pose is a picture rendered from the brand's
// drawings at 32 and 64 pixels, in two colourings: white edged in black on light pages, black
// edged in white on dark ones.

export const POSES = ['default', 'pointer', 'grabbing', 'pinch'];

// Where each pose points, in pixels of its 32 by 32 picture.
const HOT = { default: [15, 13], pointer: [11, 2], grabbing: [16, 14], pinch: [8, 9], lips: [16, 16] };

const DARK_INK = '#1a1a1a';
// From the app's root: framed pages carry this module inline, where the page's own address is all it knows.
const here = new URL('/vendor/brand/design/hand/', import.meta.url);

// A CSS cursor word as a pose.
export function poseOf(word) {
  const w = String(word || '').trim().toLowerCase();
  if (POSES.includes(w)) return w;
  if (w === 'crosshair') return 'pointer';
  if (w.endsWith('resize')) return 'pinch';
  return 'default';
}

function themeOf(ink) {
  return String(ink).toLowerCase() === DARK_INK ? 'dark' : 'light';
}

function cursorOf(name, theme, hot) {
  const one = new URL(`${name}-${theme}.png`, here).href;
  const two = new URL(`${name}-${theme}@2x.png`, here).href;
  return `image-set(url("${one}") 1x, url("${two}") 2x) ${hot[0]} ${hot[1]}, auto`;
}

export class Hand {
  constructor(ink = '#fff', paper = DARK_INK) {
    this.theme = themeOf(ink);
    this.paper = paper;
    this.pose = 'default';
    this.held = false;
  }
  to(pose) {
    this.pose = POSES.includes(pose) ? pose : 'default';
    return this;
  }
  pressed(held = true) {
    this.held = !!held;
    return this;
  }
  // The pictures are drawn whole: a change rests at once.
  step(dt) {
    return false;
  }
  cursor() {
    return cursorOf(this.pose + (this.held ? '-held' : ''), this.theme, HOT[this.pose]);
  }
}

// The lips open in halves, from 0 (shut) to 3 (wide).
export const LIPS_MOST = 3;

export class Lips {
  constructor(ink = '#fff', paper = DARK_INK) {
    this.theme = themeOf(ink);
    this.paper = paper;
    this.opening = 0;
  }
  open(n) {
    this.opening = Math.max(0, Math.min(LIPS_MOST, Math.round((Number(n) || 0) * 2) / 2));
    return this;
  }
  step(dt) {
    return false;
  }
  cursor() {
    return cursorOf('lips-' + this.opening * 2, this.theme, HOT.lips);
  }
}
