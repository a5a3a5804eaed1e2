// The typefaces the brand's and the kit's style sheets carry, in a real browser: each file is
// served as a font, is a face the browser can read on its own, and is what the page draws with.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const h = require('./lib/harness');

// Each face: the family its sheet names, its style, the variable that sets words in it, its file.
const faces = [
  { family: 'torvane garamond', style: 'normal', variable: '--font-serif', file: 'vendor/brand/design/type/garamond.woff2' },
  { family: 'torvane garamond', style: 'italic', variable: '--font-serif', file: 'vendor/brand/design/type/garamond-italic.woff2' },
  { family: 'vembo', style: 'normal', variable: '--font-brand', file: 'vendor/brand/design/type/vembo.woff2' },
  { family: 'geist mono', style: 'normal', variable: '--font-mono', file: 'vendor/plimsk/type/geist-mono.woff2' },
];

test('fonts', async (t) => {
  const server = await h.serverFor(t);

  await t.test('every face file is served as a font with its licence beside it', async () => {
    for (const f of faces) {
      const res = await fetch(`${server.base}/${f.file}`);
      assert.equal(res.status, 200, f.file);
      assert.equal(res.headers.get('content-type'), 'font/woff2', f.file);
      const bytes = Buffer.from(await res.arrayBuffer());
      assert.equal(bytes.subarray(0, 4).toString('latin1'), 'wOF2', f.file);
      const licence = await fetch(`${server.base}/${f.file.replace(/\.woff2$/, '.LICENSE')}`);
      assert.equal(licence.status, 200, `licence of ${f.file}`);
      assert.match(await licence.text(), /licen[cs]e/i, `licence of ${f.file}`);
    }
  });

  await t.test('the page loads each face from its file and sets words in it', async () => {
    const page = await h.openPage(server);
    await page.goto(`${server.base}/`);
    await page.waitForFunction(() => document.documentElement.hasAttribute('data-booted'));
    const got = await page.evaluate(async (faces) => {
      // The kit's and the brand's sheets, in the shell's order, when the shell does not carry them.
      const have = (name) => [...document.styleSheets].some((s) => (s.href || '').endsWith(name));
      const before = document.head.querySelector('link[rel="stylesheet"]');
      for (const name of ['vendor/plimsk/plimsk.css', 'vendor/brand/design/styles.css']) {
        if (have(name)) continue;
        const l = Object.assign(document.createElement('link'), { rel: 'stylesheet', href: name });
        const loaded = new Promise((r) => l.addEventListener('load', r, { once: true }));
        document.head.insertBefore(l, before);
        await loaded;
      }
      // Words in each variable's face, so the browser fetches the faces it uses.
      const box = document.createElement('div');
      for (const f of faces) {
        const span = document.createElement('span');
        span.textContent = 'hamburgefonstiv 0123';
        span.style.cssText = `font-family: var(${f.variable}); font-style: ${f.style}`;
        box.append(span);
      }
      document.body.append(box);
      await document.fonts.ready;
      const fetched = performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname);
      const out = [];
      for (const f of faces) {
        const declared = [...document.fonts].filter((ff) => ff.family.replace(/"/g, '') === f.family && ff.style === f.style);
        // The file alone, with no system face to stand in for it, must be a readable face.
        const own = new FontFace(`probe ${out.length}`, await (await fetch(`/${f.file}`)).arrayBuffer());
        const ownStatus = await own.load().then(() => own.status, (e) => `error: ${e.message}`);
        out.push({
          file: f.file,
          declared: declared.length,
          status: declared.map((ff) => ff.status).join(','),
          check: document.fonts.check(`${f.style} 16px "${f.family}"`),
          fetched: fetched.includes(`/${f.file}`),
          leads: getComputedStyle(document.documentElement).getPropertyValue(f.variable).trim().startsWith(`"${f.family}"`),
          ownStatus,
        });
      }
      return out;
    }, faces);
    for (const g of got) {
      assert.deepEqual(g, { file: g.file, declared: 1, status: 'loaded', check: true, fetched: true, leads: true, ownStatus: 'loaded' });
    }
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });
});
