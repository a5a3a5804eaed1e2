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
      await pointable(area, entry, ctx);
    },
  };
}

// Words selected in the text are the one pick, with the text around them; a quote a chat points
// at is found again in the text, by the words around it, and selected there.
async function pointable(area, entry, ctx) {
  const [{ createPointing }, { registerSurface, spanOf, around }] = await Promise.all([import('../pointing.js'), import('../surface.js')]);
  const picks = createPointing(ctx).bind({ path: entry.path, unpick: () => area.setSelectionRange(area.selectionEnd, area.selectionEnd) }, 'text:' + entry.path);
  let had = false;
  let shown = null; // the quote a chat showed, selected but not picked
  const chosen = () => {
    if (document.activeElement !== area) return;
    const [a, b] = [area.selectionStart, area.selectionEnd];
    if (shown && shown[0] === a && shown[1] === b) return;
    shown = null;
    const words = area.value.slice(a, b);
    if (words.trim()) {
      had = true;
      picks.words(words, area, '', around(area.value, a, b - a));
    } else if (had) {
      had = false;
      picks.words('', area);
    }
  };
  document.addEventListener('selectionchange', chosen);
  ctx.cleanups.add(() => document.removeEventListener('selectionchange', chosen));
  for (const type of ['select', 'keyup', 'pointerup']) area.addEventListener(type, chosen);
  ctx.cleanups.add(registerSurface(entry.path, {
    reveal(key, point) {
      const span = point && spanOf(area.value, point);
      if (!span) return;
      area.focus({ preventScroll: true });
      shown = span;
      area.setSelectionRange(span[0], span[1]);
      // The line of the quote is brought to the middle of the field.
      const line = parseFloat(getComputedStyle(area).lineHeight) || 20;
      const row = area.value.slice(0, span[0]).split('\n').length - 1;
      area.scrollTop = Math.max(0, row * line - area.clientHeight / 2);
    },
  }));
}

export default { ext: ['md', 'txt'], ...textView('text') };
