// Films: the first frame on the card, the player when opened. Opened, a hold on the picture
// picks the moment shown (a held drag a box of it), and a hold on the time line a stretch.
import { el } from '../core/dom.js';
import { percentBox, screenBox, srcOf } from './common.js';
import { createPointing, pickStretch } from '../pointing.js';

export default {
  ext: ['mp4', 'webm', 'mov', 'm4v', 'avi', 'mkv'],
  glyph: 'video',
  async screen(entry) {
    const v = el('video', { className: 'film', src: srcOf(entry), muted: true, playsInline: true, preload: 'metadata', 'aria-label': entry.name });
    return screenBox('video', v);
  },
  async upgrade(box, entry, ctx) {
    const v = box.querySelector('video');
    if (!v) return;
    v.controls = true;
    const P = window.zullPoint;
    if (!P?.bind) return;
    const surface = createPointing(ctx).bind({ path: entry.path, clock: () => v.currentTime, boxOf: () => P.boxOf(v) }, 'film:' + entry.path);
    ctx.cleanups.add(
      P.bind({ doc: document, top: v, whole: true, key: () => null, pause: () => v.pause() }, {
        area(rect, top) {
          const box = percentBox(rect, P.boxOf(top));
          if (box) surface.area(P.areaKey(box, [0, 0, 100, 100]));
        },
        press: () => surface.whole(),
        whole: () => surface.whole(),
      }),
    );
    const line = el('div', { className: 'time-line', role: 'slider', 'aria-label': 'time line', 'aria-valuemin': '0' });
    box.append(line);
    const seek = (t) => {
      if (Number.isFinite(t)) v.currentTime = t;
    };
    ctx.cleanups.add(
      pickStretch(line, {
        length: () => (Number.isFinite(v.duration) ? v.duration : 0),
        seek,
        pick: (a, b) => {
          v.pause();
          surface.time(a, b);
        },
        tap: seek,
      }),
    );
  },
};
