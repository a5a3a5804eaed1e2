// Cards of the grid picked for the chat: a press held half a second picks a card without opening
// it, another adds, the same again lets it go; the chat's field shows what is picked, and a picked
// card carried into a folder takes the other picked cards with it.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const h = require('./lib/harness');

test('picking cards', async (t) => {
  const server = await h.serverFor(t);
  const ann = await h.signUp(server, 'ann@example.com', 'Ann Lee');
  await h.placeWith(server, ann.token, 'annlee', 'notes', { 'a.md': '# a\n', 'b.md': '# b\n', 'c.md': '# c\n', 'sub/keep.md': 'keep\n' });
  const base = await h.baseOf(server, ann.token, 'annlee/notes');
  const read = async (p) => {
    const r = await fetch(`${base}/${p}`, { headers: { Authorization: ann.token }, cache: 'no-store' });
    return r.status === 200 ? await r.text() : null;
  };
  const until = (what, fn) => h.until(what, fn, 15000);
  const card = (name) => `.grid .card[aria-label="open ${name}"]`;
  const centre = async (page, sel) => {
    const b = await page.locator(sel).boundingBox();
    return { x: b.x + b.width / 2, y: Math.min(b.y + b.height / 2, page.viewportSize().height - 10) };
  };
  const picked = (page) => page.evaluate(() => import('/selection.js').then((s) => s.currentSelection().map((i) => i.at)));
  const marked = (page) => page.$$eval('.grid .card.picked', (els) => els.map((e) => e.dataset.zullAt).sort());
  const hold = async (page, at, ms) => {
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await h.sleep(ms);
    await page.mouse.up();
  };

  await t.test('held, a card is picked and not opened; held again it is let go', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/notes`);
    await page.waitForSelector(`${card('c.md')}[data-zull-carry]`);
    const a = await centre(page, card('a.md'));
    const b = await centre(page, card('b.md'));

    await hold(page, a, 700);
    await until('a picked', async () => (await picked(page)).join() === 'a.md');
    assert.deepEqual(await marked(page), ['a.md']);
    await hold(page, b, 700);
    await until('b picked too', async () => (await picked(page)).join() === 'a.md,b.md');
    assert.deepEqual(await marked(page), ['a.md', 'b.md']);
    await hold(page, a, 700);
    await until('a let go', async () => (await picked(page)).join() === 'b.md');
    assert.deepEqual(await marked(page), ['b.md']);
    // None of the holds opened its card.
    assert.equal(await page.evaluate(() => location.pathname), '/annlee/notes');

    // The field shows what the words will be about.
    await page.keyboard.press('w');
    await page.locator('#field').waitFor({ state: 'visible' });
    assert.deepEqual(await page.$$eval('#field .field-point', (els) => els.map((e) => e.textContent)), ['b.md']);
    await page.keyboard.press('Escape');
    await page.locator('#field').waitFor({ state: 'hidden' });
    // Esc steps the last pick out.
    await page.keyboard.press('Escape');
    await until('nothing picked', async () => (await picked(page)).length === 0);
    assert.deepEqual(await marked(page), []);
    assert.equal(await page.evaluate(() => location.pathname), '/annlee/notes');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('a picked card carried into a folder takes the other picked cards with it', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/notes`);
    await page.waitForSelector(`${card('c.md')}[data-zull-carry]`);
    const a = await centre(page, card('a.md'));
    await hold(page, a, 700);
    await hold(page, await centre(page, card('c.md')), 700);
    await until('two picked', async () => (await picked(page)).join() === 'a.md,c.md');
    const to = await centre(page, card('sub'));
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    await page.mouse.move(a.x + 6, a.y);
    assert.equal(await page.locator('.grid .card.flying').count(), 2, 'both picked cards fly');
    await page.mouse.move(to.x, to.y, { steps: 8 });
    await page.waitForSelector(`${card('sub')}[data-zull-over]`);
    await page.mouse.up();
    await until('both moved', async () => (await read('sub/a.md')) === '# a\n' && (await read('sub/c.md')) === '# c\n' && (await read('a.md')) === null && (await read('c.md')) === null);
    assert.equal(await read('b.md'), '# b\n');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });
});
