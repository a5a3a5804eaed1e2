// Films: the first frame on the card, the player when opened. Opened, a hold on the picture
// picks the moment shown (a held drag a box of it), and a hold on the time line a stretch.
import { el } from '../core/dom.js';
import { screenBox, srcOf } from './common.js';
import { createPointing, pickStretch } from '../pointing.js';

const clip = (v) => Math.min(100, Math.max(0, v));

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
          const [bx, by, bw, bh] = P.boxOf(top);
          const x0 = clip(((rect[0] - bx) / bw) * 100);
          const y0 = clip(((rect[1] - by) / bh) * 100);
          const x1 = clip(((rect[0] + rect[2] - bx) / bw) * 100);
          const y1 = clip(((rect[1] + rect[3] - by) / bh) * 100);
          if (x1 > x0 && y1 > y0) surface.area(P.areaKey([x0, y0, x1 - x0, y1 - y0], [0, 0, 100, 100]));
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
