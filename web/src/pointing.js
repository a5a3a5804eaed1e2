// The app's pointing engine: a view binds its surface, and holds, areas, moments and words
// picked on it become items of the selection, addressed as the file's path and the node's key.
import { currentSelection, setSelection, onSelection, selectingMore, armMore, picker } from './selection.js';

const text = (key) => key.join('/');
const same = (a, b) => a.length === b.length && a.every((s, i) => s === b[i]);
// a lies inside b: b's steps lead on to a.
const inside = (a, b) => a.length > b.length && b.every((s, i) => s === a[i]);
const measuredStep = (s) => /^(t|xywh)\[/.test(s);
const tenth = (n) => Math.round(n * 10) / 10;

let tags = 0;

// Boxes drawn over rectangles of the view: the same elements kept, the extra ones removed.
export function boxes(rects, had = []) {
  const P = window.zullPoint;
  const out = had.slice(0, rects.length);
  for (const b of had.slice(rects.length)) b.remove();
  rects.forEach((r, i) => {
    if (!out[i]) {
      out[i] = document.createElement('zull-area');
      out[i].className = 'picked-area';
      out[i].style.cssText = 'position:fixed;pointer-events:none;box-sizing:border-box;border:1px solid var(--accent, #5b7cfa);border-radius:var(--size, 4px);z-index:var(--opened-level, 9)';
      document.body.append(out[i]);
    }
    if (P?.lay) P.lay(out[i], r);
  });
  return out;
}

export function createPointing(ctx = {}) {
  const undo = [];
  ctx.cleanups?.add?.(() => undo.splice(0).forEach((f) => f()));
  return {
    // The surface: {path, nodeAt(key), item(key), mark(keys), unpick(doc), clock(), boxOf()}
    bind(surface, tag = `surface${++tags}`) {
      const mine = () => currentSelection().filter((i) => i.by === tag);
      const others = () => currentSelection().filter((i) => i.by !== tag);
      const itemOf = (key, extra = {}) => ({
        at: `${surface.path}/${text(key)}`,
        key,
        by: tag,
        ...(surface.item ? surface.item(key) : {}),
        ...extra,
      });
      const op = {
        select(key, extra) {
          setSelection(key ? [itemOf(key, extra)] : others());
        },
        pick(key, extra) {
          if (selectingMore()) op.toggle(key, extra);
          else op.select(key, extra);
        },
        toggle(key, extra) {
          const now = currentSelection();
          if (mine().some((i) => same(i.key, key))) {
            setSelection(now.filter((i) => !(i.by === tag && same(i.key, key))));
            return;
          }
          if (surface.item && mine().some((i) => inside(key, i.key))) return;
          setSelection([...now.filter((i) => !(i.by === tag && inside(i.key, key))), itemOf(key, extra)]);
        },
        press(key, extra) {
          armMore();
          op.toggle(key, extra);
        },
        // A measured box, with the current moment in front when the surface keeps time.
        area(step, extra) {
          const t = surface.clock?.();
          op.pick(t === undefined || t === null ? [step] : [op.at(t), step], extra);
        },
        whole() {
          const t = surface.clock?.();
          op.pick([t === undefined || t === null ? 'xywh[0,0,100,100]' : op.at(t)]);
        },
        at: (t) => `t[${tenth(t)}]`,
        time(start, end) {
          if (end === undefined || end === null || Math.abs(end - start) < 0.05) op.pick([op.at(start)]);
          else op.pick([`t[${tenth(Math.min(start, end))},${tenth(Math.max(start, end))}]`]);
        },
        // Words selected in a frame: one item quoting them, the whole selection; none drops that frame's.
        // `where` may tell the text around the words ({before, after}).
        words(words, doc, key, where = {}) {
          if (!words) {
            setSelection(currentSelection().filter((i) => i.doc !== doc));
            return;
          }
          setSelection([{ at: key ? `${surface.path}/${key}` : surface.path, key: key ? key.split('/') : [], by: tag, quote: words, doc, out: () => surface.unpick?.(doc), ...where }]);
        },
        repaint() {
          const gone = mine().filter((i) => !i.key.every(measuredStep) && surface.nodeAt && !surface.nodeAt(i.key));
          if (gone.length) setSelection(currentSelection().filter((i) => !gone.includes(i)));
          else surface.mark?.(mine().map((i) => i.key));
        },
        picks: () => mine(),
      };
      undo.push(onSelection(() => {
        surface.mark?.(mine().map((i) => i.key));
        if (surface.boxOf) follow();
      }));
      // Measured picks are drawn as boxes over the surface, following it every frame while any are.
      let drawn = [];
      let asked = 0;
      const follow = () => {
        if (!asked) asked = requestAnimationFrame(paint);
      };
      const paint = () => {
        asked = 0;
        const measured = mine().filter((i) => i.key.some((s) => s.startsWith('xywh[')));
        const rects = [];
        const box = measured.length ? surface.boxOf() : null;
        const now = surface.clock?.();
        for (const i of box ? measured : []) {
          const t = i.key.find((s) => s.startsWith('t['));
          if (t && now !== undefined && now !== null && Math.abs(parseFloat(t.slice(2)) - now) > 0.25) continue;
          const [x, y, w, h] = i.key.find((s) => s.startsWith('xywh[')).slice(5, -1).split(',').map(Number);
          rects.push([box[0] + (box[2] * x) / 100, box[1] + (box[3] * y) / 100, (box[2] * w) / 100, (box[3] * h) / 100]);
        }
        drawn = boxes(rects, drawn);
        if (measured.length) follow();
      };
      undo.push(() => {
        cancelAnimationFrame(asked);
        drawn = boxes([], drawn);
      });
      undo.push(picker(tag, (item) => setSelection(currentSelection().filter((i) => i !== item))));
      return op;
    },
  };
}

// A time line: the clock follows the pointer; a hold spans a band, and its release picks the
// stretch from the press (or the moment alone when the pointer stayed still); a short press taps.
export function pickStretch(line, { length, seek, pick, tap }) {
  const P = window.zullPoint;
  const STILL = P?.gesture?.STILL ?? 4;
  const timeAt = (x) => {
    const r = line.getBoundingClientRect();
    const f = r.width ? Math.min(1, Math.max(0, (x - r.left) / r.width)) : 0;
    return f * (length() || 0);
  };
  const band = document.createElement('div');
  band.className = 'time-band';
  band.hidden = true;
  line.append(band);
  let pressed = false;
  const hover = (e) => {
    if (!pressed && length()) seek(timeAt(e.clientX));
  };
  const down = (e) => {
    if (e.button !== 0 || !length()) return;
    e.preventDefault();
    pressed = true;
    const from = e.clientX;
    const t0 = timeAt(from);
    let held = false;
    let to = from;
    const r = line.getBoundingClientRect();
    const spanTo = (x) => {
      const [a, b] = [Math.min(from, x), Math.max(from, x)];
      Object.assign(band.style, { left: `${a - r.left}px`, width: `${Math.max(1, b - a)}px` });
    };
    const cancelHold = P.holding(e, () => {
      held = true;
      band.hidden = false;
      spanTo(from);
    });
    const move = (m) => {
      to = m.clientX;
      if (held) {
        spanTo(to);
        seek(timeAt(to));
      }
    };
    const up = (u) => {
      removeEventListener('pointermove', move, true);
      removeEventListener('pointerup', up, true);
      removeEventListener('pointercancel', up, true);
      cancelHold();
      pressed = false;
      band.hidden = true;
      if (u.type === 'pointercancel') return;
      if (held) pick(t0, Math.abs(to - from) <= STILL ? null : timeAt(to));
      else if (Math.abs(to - from) <= STILL) tap?.(t0);
    };
    addEventListener('pointermove', move, true);
    addEventListener('pointerup', up, true);
    addEventListener('pointercancel', up, true);
  };
  line.addEventListener('pointermove', hover);
  line.addEventListener('pointerdown', down);
  return () => {
    line.removeEventListener('pointermove', hover);
    line.removeEventListener('pointerdown', down);
    band.remove();
  };
}
