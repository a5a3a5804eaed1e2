// HTML pages, each shown in a sealed frame of its own; what the page reports of keys,
// clicks, sideways swipes and links to other sites is handled as the app's own.
import { screenBox, srcOf } from './common.js';
import { seal } from './seal.js';

// The look a page reports is heard from whichever frame shows it, a card's or an opened one's.
// A sealed frame speaks from the "null" origin: the frame's own address says whose page it is.
addEventListener('message', async (e) => {
  const m = e.data;
  if (!m || typeof m !== 'object' || !m.look || typeof m.look !== 'object' || typeof m.at !== 'string') return;
  const frame = [...document.querySelectorAll('iframe.page-frame')].find((f) => f.contentWindow === e.source);
  if (!frame) return;
  (await import('../core/theme.js')).takeLook(m.look, m.at, new URL(frame.src, location.href).origin);
});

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
    const hear = async (e) => {
      if (e.source !== frame.contentWindow || !e.data || typeof e.data !== 'object') return;
      const m = e.data;
      const keys = await import('../core/keymap.js');
      if (m.keydown && typeof m.keydown.key === 'string') keys.fromPage('keydown', { key: m.keydown.key, writes: !!m.keydown.writes });
      else if (m.click) keys.fromPage('click', {});
      else if (typeof m.wheel === 'number') keys.fromPage('wheel', { dx: m.wheel });
      else if (typeof m.visit === 'string' && /^https?:\/\//.test(m.visit)) (await import('../nav.js')).visit(m.visit);
    };
    addEventListener('message', hear);
    ctx.cleanups.add(() => removeEventListener('message', hear));
  },
};
