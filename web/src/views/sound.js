// Sounds: a player with its name.
import { el } from '../core/dom.js';
import { screenBox, srcOf } from './common.js';

export default {
ext: ['mid', 'midi', 'm4a', 'mp3', 'wav', 'ogg', 'flac', 'aac'],
  glyph: 'sound',
  async screen(entry) {
    const a = el('audio', { src: srcOf(entry), controls: true, preload: 'metadata', 'aria-label': entry.name });
    return screenBox('sound', el('div', { className: 'sound-name' }, entry.name), a);
  },
};
