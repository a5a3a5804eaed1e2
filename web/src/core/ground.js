// The ground an icon lies on inside its face: the colour of its plate when it is one,
// else whichever ink lets it be seen.
import { INK_DARK, INK_LIGHT } from './util.js';

const SIDE = 48;

const lum = (c) => {
  const v = c / 255;
  return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
};
const luminance = (r, g, b) => 0.2126 * lum(r) + 0.7152 * lum(g) + 0.0722 * lum(b);

// The ground of 48 by 48 RGBA pixels (a flat array, four bytes a pixel).
export function groundOfPixels(data, side = SIDE) {
  const inked = (i) => data[i * 4 + 3] > 127;
  const rows = new Set();
  const cols = new Set();
  let count = 0;
  for (let y = 0; y < side; y++)
    for (let x = 0; x < side; x++)
      if (inked(y * side + x)) {
        rows.add(y);
        cols.add(x);
        count++;
      }
  if (count === 0) return INK_LIGHT;
  if (count >= 0.75 * rows.size * cols.size) {
    // A plate: the colour its rim mostly has.
    const rim = new Set();
    for (let y = 0; y < side; y++) {
      let first = -1;
      let last = -1;
      for (let x = 0; x < side; x++)
        if (inked(y * side + x)) {
          if (first < 0) first = x;
          last = x;
        }
      if (first >= 0) rim.add(y * side + first).add(y * side + last);
    }
    for (let x = 0; x < side; x++) {
      let first = -1;
      let last = -1;
      for (let y = 0; y < side; y++)
        if (inked(y * side + x)) {
          if (first < 0) first = y;
          last = y;
        }
      if (first >= 0) rim.add(first * side + x).add(last * side + x);
    }
    const groups = new Map();
    for (const p of rim) {
      const [r, g, b] = [data[p * 4], data[p * 4 + 1], data[p * 4 + 2]];
      const key = ((r >> 4) << 8) | ((g >> 4) << 4) | (b >> 4);
      const grp = groups.get(key) || { n: 0, r: 0, g: 0, b: 0 };
      grp.n++;
      grp.r += r;
      grp.g += g;
      grp.b += b;
      groups.set(key, grp);
    }
    let best = null;
    for (const grp of groups.values()) if (!best || grp.n > best.n) best = grp;
    if (best && best.n > rim.size / 2) {
      const hex = (v) => Math.round(v / best.n).toString(16).padStart(2, '0');
      return '#' + hex(best.r) + hex(best.g) + hex(best.b);
    }
  }
  // No plate: light marks want the dark ink under them.
  let pale = 0;
  for (let i = 0; i < side * side; i++) {
    if (!inked(i)) continue;
    const contrast = 1.05 / (luminance(data[i * 4], data[i * 4 + 1], data[i * 4 + 2]) + 0.05);
    if (contrast < 1.5) pale++;
  }
  return pale > count / 2 ? INK_DARK : INK_LIGHT;
}

// The ground of an icon by its address; a picture that cannot be read gives the light ink.
export function groundOf(src) {
  return new Promise((done) => {
    const img = new Image();
    img.crossOrigin = 'anonymous';
    img.decoding = 'async';
    img.onload = () => {
      try {
        const c = Object.assign(document.createElement('canvas'), { width: SIDE, height: SIDE });
        const g = c.getContext('2d', { willReadFrequently: true });
        g.drawImage(img, 0, 0, SIDE, SIDE);
        done(groundOfPixels(g.getImageData(0, 0, SIDE, SIDE).data));
      } catch {
        done(INK_LIGHT);
      }
    };
    img.onerror = () => done(INK_LIGHT);
    img.src = src;
  });
}
