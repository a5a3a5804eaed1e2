// Plain text and Markdown: read as text on the card, written in place when opened.
import { el } from '../core/dom.js';
import { screenBox } from './common.js';

export function textView(kind) {
  return {
    glyph: kind,
    async screen(entry) {
      const { readText } = await import('../files.js');
      const text = await readText(entry.path, entry.base);
      return screenBox(kind, el('pre', { className: 'text-body' }, text.slice(0, 4000)));
    },
    // Opened, the text is editable; each pause in the typing writes the file.
    async upgrade(box, entry, ctx) {
      const files = await import('../files.js');
      const text = await files.readText(entry.path, entry.base);
      const area = el('textarea', { className: 'text-edit', spellcheck: false, 'aria-label': `the text of ${entry.name}` });
      area.value = text;
      box.replaceChildren(area);
      let timer = 0;
      const save = () => {
        clearTimeout(timer);
        timer = 0;
        files.write(entry.path, area.value, entry.base).catch((e) => console.warn('write:', e));
      };
      area.addEventListener('input', () => {
        clearTimeout(timer);
        timer = setTimeout(save, 400);
      });
      ctx.cleanups.add(() => timer && save());
      area.readOnly = !entry.editable;
    },
  };
}

export default { ext: ['md', 'txt'], ...textView('text') };
