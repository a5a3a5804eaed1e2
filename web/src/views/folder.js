// A folder as a card: the names it holds, as a small pile.
import { el } from '../core/bits.js';
import { screenBox } from './common.js';

export default {
  ext: [],
  glyph: 'folder',
  async screen(entry) {
    const { readDir } = await import('../files.js');
    const kids = await readDir(entry.path).catch(() => []);
    return screenBox('folder', el('ul', { className: 'folder-names' }, kids.slice(0, 5).map((k) => el('li', {}, k.name))));
  },
};
