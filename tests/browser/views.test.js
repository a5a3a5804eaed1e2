// Every view opens its sample file, shows what the file holds, and logs no error.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const samples = path.join(h.top, 'tests/fixtures/web');

// What each view has drawn once its file is open.
const shows = {
  'notes.md': (box) => box.querySelector('textarea')?.value.startsWith('# Notes'),
  'plain.txt': (box) => box.querySelector('textarea')?.value === 'plain words\n',
  'code.js': (box) => box.querySelector('textarea')?.value.includes('answer = 42'),
  'picture.png': (box) => box.querySelector('img')?.naturalWidth === 32,
  'paper.pdf': (box) => {
    const c = box.querySelector('canvas');
    if (!c || !c.width) return false;
    // Something was painted: not every pixel is blank.
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let i = 0; i < d.length; i += 4) if (d[i + 3] && d[i] < 128) return true;
    return false;
  },
  'film.mp4': (box) => box.querySelector('video')?.readyState >= 1 && box.querySelector('video').videoWidth === 64,
  'tone.wav': (box) => Math.abs((box.querySelector('audio')?.duration || 0) - 0.5) < 0.05,
  'model.glb': (box) => box.querySelector('model-viewer')?.loaded === true,
  'subs.vtt': (box) => box.querySelector('.cues li')?.textContent.includes('hello there'),
  'away.link': (box) => box.querySelector('a.link-out')?.href === 'https://example.org/',
  'face.ttf': (box) => {
    const family = box.querySelector('.font-sample')?.style.fontFamily;
    return !!family && [...document.fonts].some((f) => f.family === family && f.status === 'loaded');
  },
  'page.html': (box) => box.querySelector('iframe')?.getAttribute('sandbox')?.includes('allow-scripts'),
};

test('every view opens its sample', async (t) => {
  const server = await h.serverFor(t);
  const ann = await h.signUp(server, 'ann@example.com', 'Ann Lee');
  const files = {};
  // The typeface is Debian's own, which chromium's font set-up brings.
  const face = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';
  if (!fs.existsSync(face)) delete shows['face.ttf'];
  for (const name of Object.keys(shows)) files[name] = fs.readFileSync(name === 'face.ttf' ? face : path.join(samples, name));
  await h.placeWith(server, ann.token, 'annlee', 'samples', files);

  const page = await h.openPage(server, { token: ann.token });
  await page.goto(`${server.base}/annlee/samples`);
  await page.waitForSelector('html[data-booted]');
  // The folder shows a card for every sample.
  await page.waitForFunction((n) => document.querySelectorAll('.grid .card').length === n, Object.keys(shows).length);

  await t.test('every mark a view or a row names is drawn from the kit', async () => {
    const got = await page.evaluate(async () => {
      const kit = new DOMParser().parseFromString(await (await fetch('/vendor/plimsk/icons.svg')).text(), 'image/svg+xml');
      const have = new Set([...kit.querySelectorAll('symbol')].map((s) => s.id));
      const { views } = await import('/views/all.js');
      const named = new Set(['folder', 'file', 'site', 'check', 'star', 'spark']);
      for (const v of Object.values(views)) if (v.glyph) named.add(v.glyph);
      // Each card's row shows its view's mark, drawn: a symbol of the kit with ink in it.
      const rows = [...document.querySelectorAll('.grid .card .thing')].map((row) => {
        const use = row.querySelector('svg.glyph > use');
        const href = use?.getAttribute('href') || '';
        const box = use?.getBBox();
        return { at: row.dataset.thing, href, drawn: !!box && box.width > 0 && box.height > 0 };
      });
      return { missing: [...named].filter((n) => !have.has(n)), rows };
    });
    assert.deepEqual(got.missing, []);
    for (const r of got.rows) {
      assert.match(r.href, /^\/vendor\/plimsk\/icons\.svg#[a-z-]+$/, r.at);
      assert.ok(r.drawn, `the mark of ${r.at} is drawn`);
    }
    assert.equal(got.rows.length, Object.keys(shows).length);
  });

  for (const [name, drawn] of Object.entries(shows)) {
    await t.test(name, async () => {
      await page.evaluate((n) => import('/nav.js').then((nav) => nav.walkTo(`/annlee/samples/${n}`)), name);
      await page.waitForSelector(`section.opened[data-zull-at="${name}"]`);
      await page.waitForFunction(
        ([n, fn]) => new Function('box', `return (${fn})(box)`)(document.querySelector(`section.opened[data-zull-at="${n}"]`)),
        [name, drawn.toString()],
        { timeout: 15000 },
      );
      assert.deepEqual(page.faults, []);
    });
  }
  assert.deepEqual(await h.unnamedControls(page), []);
  await page.closeAll();
});
