// Typefaces: a line set in the face itself.
import { el } from '../core/dom.js';
import { screenBox, srcOf } from './common.js';

let fonts = 0;
export default {
ext: ['otf', 'ttf', 'woff', 'woff2'],
  glyph: 'font',
  async screen(entry) {
    const family = `zull-face-${++fonts}`;
    const face = new FontFace(family, `url(${JSON.stringify(srcOf(entry))})`);
    await face.load();
    document.fonts.add(face);
    return screenBox('font', el('div', { className: 'font-sample', style: { fontFamily: family } }, 'Aa Bb Cc 123'));
  },
};
