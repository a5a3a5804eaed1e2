// Subtitles: their lines with their times.
import { el } from '../core/dom.js';
import { screenBox } from './common.js';

export default {
ext: ['vtt'],
  glyph: 'subtitles',
  async screen(entry) {
    const { readText } = await import('../files.js');
    const text = await readText(entry.path, entry.base);
    const cues = text.replace(/\r/g, '').split(/\n\n+/).filter((b) => b.includes('-->'));
    return screenBox('vtt', el('ol', { className: 'cues' }, cues.slice(0, 40).map((c) => {
      const [time, ...words] = c.split('\n').filter((l) => !/^\d+$/.test(l) || l.includes('-->'));
      return el('li', {}, el('time', {}, time.split(' --> ')[0]), ' ', words.join(' '));
    })));
  },
};
