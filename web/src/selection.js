// The selection: what is picked, as items {at, key, by, quote, image, doc, out}. The chat's
// points and the presence read it; a change of location clears it.
import { bus } from './core/util.js';
import { onLocation, getPath } from './core/state.js';
import { pickedBy } from './chat/at.js';
import { around } from './surface.js';

let items = [];
let more = false;
const changes = bus();
const pickers = new Map(); // tag -> how that picker undoes its picks

export const currentSelection = () => items;
export const onSelection = (fn) => changes.on(fn);
export const selectingMore = () => more;
export const armMore = () => (more = true);

export function setSelection(next) {
  items = (next || []).filter((i) => i && i.at);
  if (!items.length) more = false;
  changes.emit(items);
}

// A picker tells how its picks are undone, one at a time.
export function picker(tag, undo) {
  pickers.set(tag, undo);
  return () => pickers.get(tag) === undo && pickers.delete(tag);
}

// Esc's step: the last item undone its own way, else its picker's, else all cleared.
export function stepOut() {
  if (!items.length) return false;
  const last = items[items.length - 1];
  if (typeof last.out === 'function') last.out(last);
  else if (pickers.has(last.by)) pickers.get(last.by)(last);
  else setSelection([]);
  if (items.includes(last)) setSelection(items.filter((i) => i !== last));
  return true;
}

// The picks of the file grid.
export const fileSel = {
  has: (path) => items.some((i) => i.by === 'files' && i.at === path),
  list: () => items.filter((i) => i.by === 'files').map((i) => i.at),
  size: () => items.filter((i) => i.by === 'files').length,
};

// A held press on a card picks its file, or lets it go when it was picked; more may follow.
export function pickFile(path) {
  armMore();
  if (fileSel.has(path)) setSelection(items.filter((i) => !(i.by === 'files' && i.at === path)));
  else setSelection([...items, { at: path, key: [], by: 'files' }]);
}
picker('files', (item) => setSelection(items.filter((i) => i !== item)));

onLocation((moved) => moved && items.length && setSelection([]));

// Words selected in the opened screen (or the stage) are the one item: the open path, quoting them.
const BY = 'text';
const shownIn = (n) => {
  const e = n && (n.nodeType === 1 ? n : n.parentElement);
  return !!e?.closest?.('section.opened, #stage');
};
document.addEventListener('selectionchange', () => {
  const sel = getSelection();
  const text = sel ? String(sel) : '';
  const writing = !!window.zullPoint?.writing?.();
  if (text.trim() && !writing && shownIn(sel.anchorNode) && shownIn(sel.focusNode)) {
    const at = getPath();
    if (!at) return;
    const box = (sel.anchorNode.nodeType === 1 ? sel.anchorNode : sel.anchorNode.parentElement).closest('section.opened, #stage');
    // The words around the quote are those around where it lies, read in the box's text.
    const range = sel.rangeCount ? sel.getRangeAt(0) : null;
    let where = {};
    if (box && range) {
      const upTo = document.createRange();
      upTo.setStart(box, 0);
      upTo.setEnd(range.startContainer, range.startOffset);
      where = around(box.textContent, upTo.toString().length, range.toString().length);
    }
    setSelection([{ at, key: [], by: BY, quote: text, ...where, out: () => getSelection()?.removeAllRanges() }]);
  } else if (!text.trim() && !writing && items.length && items.every((i) => i.by === BY)) {
    setSelection([]);
  }
});
pickedBy(() => items);
