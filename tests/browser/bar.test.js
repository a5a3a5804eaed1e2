// The bar in an ordinary browser: it says where the app is (the service, the owner, the folders
// above folded, what is shown), shows itself a moment after a walk and under the hand, walks by
// its crumbs, copies the shown thing's address on a held press, renames it when pressed, and
// shows who else is here.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const h = require('./lib/harness');

test('the bar', async (t) => {
  const server = await h.serverFor(t);
  const ann = await h.signUp(server, 'ann@example.com', 'Ann Lee');
  const bob = await h.signUp(server, 'bob@example.com', 'Bob Ray');
  await h.placeWith(server, ann.token, 'annlee', 'site', { 'deep/er/file.md': '# file\n', 'top.md': 'top\n' });
  await h.put(server, ann.token, 'annlee/site', '.people/bobray', 'edit');
  const crumbs = (page) => page.$$eval('#bar .bar-crumbs > *', (els) => els.filter((e) => getComputedStyle(e).display !== 'none').map((e) => e.textContent || e.getAttribute('aria-label')));
  const isOpen = (page) => page.evaluate(() => document.getElementById('bar').classList.contains('open'));
  const host = new URL(server.base).hostname;

  await t.test('where the app is, folded and unfolded, and walked by its crumbs', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base });
    await page.goto(`${server.base}/annlee/site/deep/er/file.md`);
    await page.waitForSelector('html[data-booted]');
    await page.waitForSelector('#bar .bar-item', { state: 'attached' });
    assert.equal(await page.evaluate(() => document.body.classList.contains('stranger')), false);
    // Closed, only the service's face shows; under the hand, the whole way.
    await h.until('the bar closed', async () => !(await isOpen(page)));
    assert.deepEqual(await crumbs(page), [host]);
    const card = await page.locator('#bar .bar-card').boundingBox();
    await page.mouse.move(card.x + 10, card.y + card.height / 2);
    await h.until('the bar open', () => isOpen(page));
    assert.deepEqual(await crumbs(page), [host, 'annlee', '…', 'er', 'file.md']);
    await page.locator('#bar .bar-more').click();
    await h.until('unfolded', async () => (await crumbs(page)).length === 6);
    assert.deepEqual(await crumbs(page), [host, 'annlee', 'site', 'deep', 'er', 'file.md']);

    // A press held on what is shown copies its address.
    const item = await page.locator('#bar .bar-item').boundingBox();
    await page.mouse.move(item.x + item.width / 2, item.y + item.height / 2);
    await page.mouse.down();
    await h.until('copied', async () => (await page.evaluate(() => navigator.clipboard.readText())) === `https://${host}/annlee/site/deep/er/file.md`);
    await page.mouse.up();
    assert.equal(await page.evaluate(() => location.pathname), '/annlee/site/deep/er/file.md');

    // A crumb walks there, and the walk shows the bar a moment even with the hand away.
    await page.locator('#bar .bar-crumb', { hasText: 'deep' }).click();
    await page.waitForFunction(() => location.pathname === '/annlee/site/deep');
    await page.mouse.move(600, 500);
    await h.until('closed after the walk', async () => !(await isOpen(page)));
    await page.evaluate(() => import('/nav.js').then((n) => n.walkTo('/annlee/site/deep/er/file.md')));
    await h.until('shown after a walk', () => isOpen(page));
    await h.until('and closed again', async () => !(await isOpen(page)));
    assert.deepEqual(await h.unnamedControls(page), []);
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('what is shown, pressed in the bar, is renamed in place', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/site/top.md`);
    await page.waitForSelector('html[data-booted]');
    await page.waitForSelector('#bar .bar-item', { state: 'attached' });
    const card = await page.locator('#bar .bar-card').boundingBox();
    await page.mouse.move(card.x + 10, card.y + card.height / 2);
    await h.until('the bar open', () => isOpen(page));
    await page.locator('#bar .bar-item').click();
    await page.waitForSelector('#bar .bar-item.renaming');
    // The name before its extension is selected: typing replaces it.
    await page.keyboard.type('renamed');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => location.pathname === '/annlee/site/renamed.md');
    const base = await h.baseOf(server, ann.token, 'annlee/site');
    const read = (p) => fetch(`${base}/${p}`, { headers: { Authorization: ann.token }, cache: 'no-store' });
    await h.until('moved', async () => (await read('renamed.md')).status === 200 && (await read('top.md')).status === 404);
    assert.equal(await (await read('renamed.md')).text(), 'top\n');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('who else is here shows in its lead; nobody signed in is a stranger', async () => {
    const a = await h.openPage(server, { token: ann.token });
    const b = await h.openPage(server, { token: bob.token });
    await a.goto(`${server.base}/annlee/site`);
    await b.goto(`${server.base}/annlee/site`);
    await a.waitForSelector('html[data-booted]');
    await b.waitForSelector('html[data-booted]');
    const lead = (page) => page.$$eval('#bar .bar-lead [aria-label]', (els) => els.map((e) => e.getAttribute('aria-label')));
    await h.until('bob in ann\'s bar', async () => (await lead(a)).includes('bobray'));
    assert.equal((await lead(a))[0], 'annlee', 'first the account shown');
    await h.until('ann in bob\'s bar', async () => (await lead(b)).includes('annlee'));
    const s = await h.openPage(server);
    await s.goto(`${server.base}/`);
    await s.waitForSelector('html[data-booted]');
    assert.equal(await s.evaluate(() => document.body.classList.contains('stranger')), true);
    for (const p of [a, b, s]) assert.deepEqual(p.faults, []);
    for (const p of [a, b, s]) await p.closeAll();
  });
});
