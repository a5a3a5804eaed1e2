// The kinds shown by their name and size alone until they have views of their own.
import { el } from '../core/dom.js';
import { screenBox } from './common.js';

function plain(kind, glyph) {
  return {
    glyph,
    async screen(entry) {
      return screenBox(kind, el('div', { className: 'file-name' }, entry.name), el('div', { className: 'file-size' }, sizeOf(entry.size)));
    },
  };
}
function sizeOf(n) {
  if (n < 1024) return `${n} bytes`;
  if (n < 1048576) return `${Math.round(n / 1024)} kb`;
  return `${Math.round(n / 1048576)} mb`;
}

export const sheet = { ext: ['csv', 'tsv'], ...plain('sheet', 'sheet') };
export const doc = { ext: ['docx'], ...plain('doc', 'doc') };
export const glyphs = { ext: ['glyphs'], ...plain('glyphs', 'font') };
export const play = { ext: ['play'], ...plain('play', 'play') };
export const book = { ext: ['book'], ...plain('book', 'book') };
export const app = { ext: ['app', 'exe', 'linux'], ...plain('app', 'app') };
export const file = plain('file', 'file');
