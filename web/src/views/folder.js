// A folder as a card: the names it holds, as a small pile.
import { el } from '../core/dom.js';
import { screenBox } from './common.js';

// A branch of a place: the files its card stands for.
export const branch = {
  glyph: 'branch',
  async screen(entry) {
    return screenBox('branch', el('ul', { className: 'folder-names' }, (entry.cover || []).slice(0, 5).map((k) => el('li', {}, k.name))));
  },
};

export default {
  ext: [],
  glyph: 'folder',
  async screen(entry) {
    const { readDir } = await import('../files.js');
    // Read where the entry was listed: the app may have walked elsewhere since.
    const kids = await readDir(entry.path, { url: entry.base }).catch(() => []);
    return screenBox('folder', el('ul', { className: 'folder-names' }, kids.slice(0, 5).map((k) => el('li', {}, k.name))));
  },
};
