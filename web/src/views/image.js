// Pictures, drawn whole within their box.
import { el } from '../core/dom.js';
import { screenBox, srcOf } from './common.js';

export function pictureView(kind) {
  return {
    glyph: 'image',
    async screen(entry) {
      const img = el('img', { className: 'picture', src: srcOf(entry), alt: entry.name, decoding: 'async' });
      await img.decode().catch(() => {});
      return screenBox(kind, img);
    },
  };
}

export default {
ext: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'ico'],
  ...pictureView('image'),
};
