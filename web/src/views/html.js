// HTML pages, each shown in a sealed frame of its own; what the page reports of keys,
// clicks, sideways swipes and links to other sites is handled as the app's own, and what is
// picked inside it is picked in the app, addressed by the node keys of the place's reader.
import { screenBox, srcOf } from './common.js';
import { seal } from './seal.js';
import { colorOf } from '../core/util.js';
import { createPointing } from '../pointing.js';
import { registerSurface } from '../surface.js';

// The look a page reports is heard from whichever frame shows it, a card's or an opened one's.
// A sealed frame speaks from the "null" origin: the frame's own address says whose page it is.
addEventListener('message', async (e) => {
  const m = e.data;
  if (!m || typeof m !== 'object' || !m.look || typeof m.look !== 'object' || typeof m.at !== 'string') return;
  const frame = [...document.querySelectorAll('iframe.page-frame')].find((f) => f.contentWindow === e.source);
  if (!frame) return;
  (await import('../core/theme.js')).takeLook(m.look, m.at, new URL(frame.src, location.href).origin);
});

// The reader's tree of the page, as node rows: names with positions, and their kids.
async function nodesOf(entry) {
  try {
    const r = await fetch(`${srcOf(entry)}/`, { headers: { Accept: 'application/json' } });
    if (!r.ok) return null;
    const rows = (await r.json()).rows || [];
    const strip = (row) => ({ name: row.name, kids: (row.kids || []).map(strip) });
    return rows.map(strip);
  } catch {
    return null;
  }
}

export default {
ext: ['html', 'htm'],
  glyph: 'page',
  async screen(entry) {
    return screenBox('html', seal(srcOf(entry), entry.name));
  },
  // Opened, the page is heard: only messages from its own frame count.
  async upgrade(box, entry, ctx) {
    const frame = box.querySelector('iframe');
    if (!frame) return;
    const order = (m) => {
      try {
        frame.contentWindow?.postMessage(m, '*');
      } catch {}
    };
    const nodes = nodesOf(entry);
    let said = {};
    const surface = createPointing(ctx).bind(
      {
        path: entry.path,
        item: (key) => (said[key.join('/')] ? { quote: said[key.join('/')] } : {}),
        mark: (keys) => order({ picked: keys.filter((k) => !/^(t|xywh)\[/.test(k[0])).map((k) => k.join('/')) }),
        unpick: () => order({ unpick: true }),
      },
      'page:' + entry.path,
    );
    // A node to show: told with the tree, since the page may not be up yet.
    let reveal = '';
    ctx.cleanups.add(registerSurface(entry.path, {
      reveal: (key) => {
        reveal = (key || []).join('/');
        if (reveal) order({ reveal });
      },
    }));
    // What the others here picked in this page is marked in their colours.
    const peersNow = (rows) => {
      const out = {};
      const probe = document.createElement('i');
      document.body.append(probe);
      for (const r of rows || []) {
        for (const p of r.sel || []) {
          const at = String((p && p.at) || p || '');
          if (!at.startsWith(entry.path + '/')) continue;
          probe.style.color = colorOf(r.who || r.id);
          out[at.slice(entry.path.length + 1)] = getComputedStyle(probe).color;
        }
      }
      probe.remove();
      return out;
    };
    let peers = {};
    import('../here.js')
      .then((here) => {
        const tell = (rows) => {
          const next = peersNow(rows);
          if (JSON.stringify(next) === JSON.stringify(peers)) return;
          peers = next;
          order({ peers });
        };
        ctx.cleanups.add(here.onOthers(tell));
        tell(here.othersHere());
      })
      .catch(() => {});
    const hear = async (e) => {
      if (e.source !== frame.contentWindow || !e.data || typeof e.data !== 'object') return;
      const m = e.data;
      if (typeof m.at === 'string' && !m.look) {
        const tree = await nodes;
        if (tree) order({ nodes: tree, picked: surface.picks().map((i) => i.key.join('/')), peers, ...(reveal ? { reveal } : {}) });
        return;
      }
      if (typeof m.press === 'string' && m.press) {
        said[m.press] = typeof m.says === 'string' ? m.says : '';
        surface.press(m.press.split('/'), said[m.press] ? { quote: said[m.press] } : {});
        return;
      }
      if (typeof m.area === 'string' && /^xywh\[[\d.,]+\]$/.test(m.area)) {
        surface.area(m.area, m.words ? { quote: String(m.words) } : {});
        return;
      }
      if (m.said && typeof m.said === 'object') {
        said = { ...said, ...m.said };
        return;
      }
      if (typeof m.words === 'string') {
        surface.words(m.words.trim() ? m.words : '', frame, typeof m.node === 'string' ? m.node : '');
        return;
      }
      const keys = await import('../core/keymap.js');
      if (m.keydown && typeof m.keydown.key === 'string') keys.fromPage('keydown', { key: m.keydown.key, writes: !!m.keydown.writes });
      else if (m.click) keys.fromPage('click', {});
      else if (typeof m.wheel === 'number') keys.fromPage('wheel', { dx: m.wheel });
      // A pinch the page did not take is the app's, as if it were made over the frame.
      else if (typeof m.pinch === 'number' && Number.isFinite(m.pinch)) frame.dispatchEvent(new WheelEvent('wheel', { deltaY: m.pinch, ctrlKey: true, bubbles: true, cancelable: true }));
      else if (typeof m.visit === 'string' && /^https?:\/\//.test(m.visit)) (await import('../nav.js')).visit(m.visit);
    };
    addEventListener('message', hear);
    ctx.cleanups.add(() => removeEventListener('message', hear));
    // A page that spoke before it was heard gets its tree all the same.
    const tree = await nodes;
    if (tree) order({ nodes: tree, picked: surface.picks().map((i) => i.key.join('/')), peers, ...(reveal ? { reveal } : {}) });
  },
};
