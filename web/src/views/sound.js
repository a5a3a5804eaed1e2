// Sounds: a player with its name. Opened, a hold on its time line picks a moment or a stretch.
import { el } from '../core/dom.js';
import { screenBox, srcOf } from './common.js';
import { createPointing, pickStretch } from '../pointing.js';

export default {
ext: ['mid', 'midi', 'm4a', 'mp3', 'wav', 'ogg', 'flac', 'aac'],
  glyph: 'sound',
  async screen(entry) {
    const a = el('audio', { src: srcOf(entry), controls: true, preload: 'metadata', 'aria-label': entry.name });
    return screenBox('sound', el('div', { className: 'sound-name' }, entry.name), a);
  },
  async upgrade(box, entry, ctx) {
    const a = box.querySelector('audio');
    if (!a) return;
    const surface = createPointing(ctx).bind({ path: entry.path, clock: () => a.currentTime }, 'sound:' + entry.path);
    const line = el('div', { className: 'time-line', role: 'slider', 'aria-label': 'time line', 'aria-valuemin': '0' });
    box.append(line);
    const seek = (t) => {
      if (Number.isFinite(t)) a.currentTime = t;
    };
    ctx.cleanups.add(
      pickStretch(line, {
        length: () => (Number.isFinite(a.duration) ? a.duration : 0),
        seek,
        pick: (from, to) => {
          a.pause();
          surface.time(from, to);
        },
        tap: seek,
      }),
    );
  },
};
