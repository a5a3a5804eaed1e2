// The stage: nine cards in a 1000 px grid, pinching between levels, the swipe that slides
// to the file beside, and an edit that the keeper commits.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const h = require('./lib/harness');

const nine = {};
for (let i = 1; i <= 9; i++) nine[`box/f${i}.txt`] = `file ${i}\n`;

test('the stage', async (t) => {
  const server = await h.serverFor(t);
  const ann = await h.signUp(server, 'ann@example.com', 'Ann Lee');
  await h.placeWith(server, ann.token, 'annlee', 'notes', { ...nine, 'a.md': '# a\n', 'b.md': '# b\n', 'sub/c.md': 'c\n', 'd.md': '# d\n', 'e.md': '# e\n' });
  const settle = (page, p) => page.waitForFunction((want) => location.pathname === want, p);
  const wheel = (page, events) =>
    page.evaluate(async (evs) => {
      for (const e of evs) {
        document.getElementById('stage').dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, ...e }));
        await new Promise((r) => setTimeout(r, 16));
      }
      // The level as the last event left it, before its rest.
      return document.querySelector('.grid')?.style.transform;
    }, events);

  await t.test('nine cards at 1000 px make three columns of 322.7 px', async () => {
    // The stage pads the grid by 16 px on each side.
    const page = await h.openPage(server, { token: ann.token, width: 1032, height: 700 });
    await page.goto(`${server.base}/annlee/notes/box`);
    await page.waitForFunction(() => document.querySelectorAll('.grid .card').length === 9);
    const got = await page.evaluate(() => {
      const g = document.querySelector('.grid');
      const boxes = [...g.querySelectorAll('.card')].map((c) => c.getBoundingClientRect());
      return { width: g.clientWidth, cols: g._cols, widths: boxes.map((b) => b.width), lefts: [...new Set(boxes.map((b) => Math.round(b.left)))] };
    });
    assert.equal(got.width, 1000);
    assert.equal(got.cols.most, 3);
    assert.equal(got.cols.least, 2);
    assert.equal(got.cols.cols, 3);
    for (const w of got.widths) assert.ok(Math.abs(w - 322.67) < 0.1, `card width ${w}`);
    assert.equal(got.lefts.length, 3);
    // The same rule for other counts, straight from the layout.
    const table = await page.evaluate(() => import('/cards.js').then((c) => [1, 2, 9, 10, 30].map((n) => c.columns(1000, n, 0, false).cols)));
    assert.deepEqual(table, [2, 2, 3, 3, 3]);

    // A pinch of 29 springs back and walks nowhere; one of 30 walks out, and the rest of it does nothing.
    const pulled = await wheel(page, [{ deltaY: 10, ctrlKey: true }, { deltaY: 10, ctrlKey: true }, { deltaY: 9, ctrlKey: true }]);
    assert.match(pulled, /scale\(0\.94/);
    await page.waitForFunction(() => document.querySelector('.grid').style.transform === '');
    assert.equal(await page.evaluate(() => location.pathname), '/annlee/notes/box');
    await wheel(page, [{ deltaY: 10, ctrlKey: true }, { deltaY: 10, ctrlKey: true }, { deltaY: 10, ctrlKey: true }, { deltaY: 10, ctrlKey: true }, { deltaY: 10, ctrlKey: true }]);
    await settle(page, '/annlee/notes');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    assert.equal(await page.evaluate(() => location.pathname), '/annlee/notes');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('at most eight cards are drawn at once', async () => {
    const page = await h.openPage(server, { token: ann.token, width: 1032, height: 700 });
    const held = [];
    await page.route(/\/box\/f\d\.txt$/, (route) => held.push(route));
    await page.goto(`${server.base}/annlee/notes/box`);
    await page.waitForFunction(() => document.querySelectorAll('.grid .card').length === 9);
    while (held.length < 8) await h.sleep(20);
    await h.sleep(300);
    assert.equal(held.length, 8);
    await held.shift().continue();
    while (held.length < 8) await h.sleep(20);
    for (const r of held.splice(0)) await r.continue();
    await page.waitForFunction(() => [...document.querySelectorAll('.grid .card pre')].length === 9);
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('one card lies centred; spreading over a card opens it', async () => {
    const page = await h.openPage(server, { token: ann.token, width: 1432, height: 800 });
    await page.goto(`${server.base}/annlee/notes/sub`);
    const card = page.locator('.card[aria-label="open c.md"]');
    await card.waitFor();
    const box = await card.boundingBox();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    assert.ok(Math.abs(cx - 716) < 1, `centred across at ${cx}`);
    assert.ok(Math.abs(cy - 400) < 1, `centred down at ${cy}`);
    await page.evaluate(async () => {
      const c = document.querySelector('.card[aria-label="open c.md"]');
      for (let i = 0; i < 4; i++) {
        c.dispatchEvent(new WheelEvent('wheel', { deltaY: -10, ctrlKey: true, bubbles: true, cancelable: true }));
        await new Promise((r) => setTimeout(r, 16));
      }
    });
    await page.waitForSelector('section.opened[data-zull-at="sub/c.md"]');
    assert.equal(await page.evaluate(() => location.pathname), '/annlee/notes/sub/c.md');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('a file written elsewhere shows anew on its card, and a new one gets a card', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/notes/sub`);
    await page.waitForFunction(() => document.querySelector('.card[aria-label="open c.md"] pre')?.textContent === 'c\n');
    await page.waitForSelector('html[data-heard]');
    await h.put(server, ann.token, 'annlee/notes', 'sub/c.md', 'c, rewritten\n');
    await h.put(server, ann.token, 'annlee/notes', 'sub/new.md', 'new\n');
    await page.waitForFunction(() => document.querySelector('.card[aria-label="open c.md"] pre')?.textContent === 'c, rewritten\n', null, { timeout: 20000 });
    await page.waitForSelector('.card[aria-label="open new.md"]');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test("a folder's card that is drawn after the app walked on lists the folder it stands for", async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/notes`);
    await page.waitForSelector('.card[aria-label="open sub"]');
    const base = await page.evaluate(async () => (await import('/core/state.js')).getRoot().url);
    // Its card is drawn only now, with the app at the account.
    await page.evaluate(() => import('/nav.js').then((n) => n.walkTo('/annlee')));
    await page.waitForSelector('.card[aria-label="open notes"]');
    const names = await page.evaluate(async (b) => {
      const folder = (await import('/views/folder.js')).default;
      const box = await folder.screen({ name: 'sub', path: 'sub', dir: true, view: 'folder', base: b });
      return [...box.querySelectorAll('li')].map((li) => li.textContent);
    }, base);
    assert.ok(names.includes('c.md'), `the card lists ${names}`);
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test("the empty card's plus turns a quarter as the hand leaves it, unless the hand only brushed it", async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee`);
    const empty = page.locator('.card-empty');
    await empty.waitFor();
    assert.equal(await page.locator('.card-empty svg.plus').count(), 1);
    const turns = await page.evaluate(async () => {
      const { turnedTo } = await import('/cards.js');
      return [[0, 1000], [0, 50], [90, 100], [90, 3000], [180, 60]].map(([a, ms]) => turnedTo(a, ms) + 0);
    });
    assert.deepEqual(turns, [90, 0, 180, 180, 180]);
    const box = await empty.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await h.sleep(600);
    await page.mouse.move(2, 2);
    assert.equal(await page.evaluate(() => document.querySelector('.card-empty svg.plus').style.transform), 'rotate(90deg)');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('a swipe of 12, 45, 60, 30, 5, 50 slides twice', async () => {
    const page = await h.openPage(server, { token: ann.token });
    // Swipes belong to the desktop window, known by its shell bridge.
    await page.addInitScript(() => (window.zullShell = {}));
    await page.goto(`${server.base}/annlee/notes/a.md`);
    await page.waitForSelector('section.opened[data-zull-at="a.md"]');
    await page.evaluate(async () => {
      for (const dx of [12, 45, 60, 30, 5, 50]) {
        document.querySelector('section.opened').dispatchEvent(new WheelEvent('wheel', { deltaX: dx, bubbles: true }));
        await new Promise((r) => setTimeout(r, 150));
      }
    });
    // a.md → b.md → d.md: the folder sub is skipped.
    await page.waitForSelector('section.opened[data-zull-at="d.md"]');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    assert.equal(await page.evaluate(() => location.pathname), '/annlee/notes/d.md');
    const counted = await page.evaluate(() => import('/core/keymap.js').then(({ swiper }) => {
      let n = 0;
      const s = swiper(() => n++);
      for (const dx of [12, 45, 60, 30, 5, 50]) s(dx);
      return n;
    }));
    assert.equal(counted, 2);
    // The arrows slide too, and nothing lies right of the last file.
    await page.keyboard.press('ArrowRight');
    await page.waitForSelector('section.opened[data-zull-at="e.md"]');
    await page.keyboard.press('ArrowRight');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    assert.equal(await page.evaluate(() => location.pathname), '/annlee/notes/e.md');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('an edit of a text file is committed by the keeper', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/notes/b.md`);
    const area = page.locator('section.opened textarea');
    await area.waitFor();
    await area.click();
    await page.keyboard.press('End');
    await page.keyboard.press('Control+End');
    await page.keyboard.type('a line typed here\n');
    const folder = path.join(server.dir, 'repos/annlee/notes');
    const committed = () => {
      try {
        return execFileSync('git', ['-C', folder, 'show', 'HEAD:b.md'], { encoding: 'utf8', env: { PATH: process.env.PATH, HOME: server.dir } });
      } catch {
        return '';
      }
    };
    const until = Date.now() + 25000;
    while (committed() !== '# b\na line typed here\n' && Date.now() < until) await h.sleep(250);
    assert.equal(committed(), '# b\na line typed here\n');

    // Leaving while a write is still on its way asks first.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/b.md', async (route) => {
      if (route.request().method() !== 'PUT') return route.continue();
      await held;
      await route.continue().catch(() => {});
    });
    await page.keyboard.type('more');
    await page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/b.md'));
    const asked = new Promise((resolve) => page.once('dialog', async (d) => {
      resolve(d.type());
      await d.dismiss().catch(() => {});
    }));
    await page.close({ runBeforeUnload: true });
    assert.equal(await Promise.race([asked, h.sleep(5000).then(() => 'no question')]), 'beforeunload');
    release();
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });
});
