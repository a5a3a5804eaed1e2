// Pictures, drawn whole within their box. Opened, a hold picks the picture and a held drag
// an area of it, addressed as a box in percent of the picture.
import { el } from '../core/dom.js';
import { percentBox, screenBox, srcOf } from './common.js';
import { createPointing } from '../pointing.js';

export function pictureView(kind) {
  return {
    glyph: 'image',
    async screen(entry) {
      const img = el('img', { className: 'picture', src: srcOf(entry), alt: entry.name, decoding: 'async' });
      await img.decode().catch(() => {});
      return screenBox(kind, img);
    },
    async upgrade(box, entry, ctx) {
      const img = box.querySelector('img.picture');
      const P = window.zullPoint;
      if (!img || !P?.bind) return;
      // A held drag is the hand's, never the browser's own dragging of the picture.
      img.draggable = false;
      const surface = createPointing(ctx).bind({ path: entry.path, boxOf: () => P.boxOf(img) }, 'picture:' + entry.path);
      const stop = P.bind({ doc: document, top: img, whole: true, key: () => null }, {
        area(rect, top) {
          const box = percentBox(rect, P.boxOf(top));
          if (box) surface.area(P.areaKey(box, [0, 0, 100, 100]));
        },
        press: () => surface.whole(),
        whole: () => surface.whole(),
      });
      ctx.cleanups.add(stop);
    },
  };
}

export default {
ext: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'ico'],
  ...pictureView('image'),
};
