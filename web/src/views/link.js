// A link file holds an address; only an http or https one (or a bare domain) is followed.
import { el } from '../core/dom.js';
import { address, screenBox } from './common.js';

export default {
ext: ['link'],
  glyph: 'link',
  async screen(entry) {
    const { readText } = await import('../files.js');
    const text = (await readText(entry.path, entry.base)).trim().split('\n')[0];
    const url = address(text);
    if (!url) return screenBox('link', el('span', { className: 'link-dead' }, text));
    const a = el('a', { href: url, className: 'link-out', rel: 'noopener noreferrer' }, url);
    a.addEventListener('click', async (e) => {
      e.preventDefault();
      e.stopPropagation();
      const { followLink } = await import('../nav.js');
      followLink(url);
    });
    return screenBox('link', a);
  },
};
