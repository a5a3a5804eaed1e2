// HTML pages, each shown in a sealed frame of its own.
import { screenBox, srcOf } from './common.js';
import { seal } from './seal.js';

export default {
ext: ['html', 'htm'],
  glyph: 'page',
  async screen(entry) {
    return screenBox('html', seal(srcOf(entry), entry.name));
  },
};
