// Films: the first frame on the card, the player when opened.
import { el } from '../core/dom.js';
import { screenBox, srcOf } from './common.js';

export default {
ext: ['mp4', 'webm', 'mov', 'm4v', 'avi', 'mkv'],
  glyph: 'video',
  async screen(entry) {
    const v = el('video', { className: 'film', src: srcOf(entry), muted: true, playsInline: true, preload: 'metadata', 'aria-label': entry.name });
    return screenBox('video', v);
  },
  async upgrade(box) {
    const v = box.querySelector('video');
    if (v) v.controls = true;
  },
};
