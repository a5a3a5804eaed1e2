// The keyboard table, the intro film, first paint, narrow and wide views, and a page whose
// every control has a name, reached by the keyboard alone.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const h = require('./lib/harness');

test('keys and the shell', async (t) => {
  const server = await h.serverFor(t);
  const ann = await h.signUp(server, 'ann@example.com', 'Ann Lee');
  const many = {};
  for (let i = 1; i <= 30; i++) many[`n${i}.txt`] = `note ${i}\n`;
  await h.placeWith(server, ann.token, 'annlee', 'notes', { ...many, 'sub/a.md': '# a\n' });
  const settle = (page, p) => page.waitForFunction((want) => location.pathname === want, p);

  await t.test('a letter opens the big field, a blank and a meta key do nothing', async () => {
    const page = await h.openPage(server, { token: ann.token, width: 1000, height: 600 });
    await page.goto(`${server.base}/annlee/notes`);
    await page.waitForFunction(() => document.querySelectorAll('.grid .card').length === 31);
    await page.waitForSelector('html[data-booted]');
    const scrolled = () => page.evaluate(() => [scrollY, document.getElementById('stage').scrollTop]);
    // A press on the stage's bare edge makes it the page's scroller, as a person's would.
    await page.mouse.click(4, 4);
    await page.keyboard.press(' ');
    await page.keyboard.press(' ');
    await h.sleep(400); // a scroll by keys glides
    assert.deepEqual(await scrolled(), [0, 0]);
    assert.equal(await page.locator('#field').isVisible(), false);
    await page.keyboard.press('Meta+a');
    assert.equal(await page.locator('#field').isVisible(), false);
    await page.keyboard.press('a');
    await page.locator('#field').waitFor({ state: 'visible' });
    assert.equal(await page.locator('.field-input').inputValue(), 'a');
    await page.keyboard.type('bc');
    assert.equal(await page.locator('.field-input').inputValue(), 'abc');
    // Esc closes the field, and then steps back out of the place.
    await page.keyboard.press('Escape');
    await page.locator('#field').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => location.pathname), '/annlee/notes');
    await page.keyboard.press('Escape');
    await settle(page, '/annlee');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('Esc closes the last opened thing, then the one before, then goes back', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/notes/sub/a.md`);
    await page.waitForSelector('section.opened[data-zull-at="sub/a.md"]');
    await page.evaluate(() => import('/core/keymap.js').then((k) => {
      window.shut = [];
      k.closes(() => window.shut.push('first'));
      k.closes(() => window.shut.push('second'));
    }));
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => window.shut), ['second']);
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => window.shut), ['second', 'first']);
    assert.equal(await page.evaluate(() => location.pathname), '/annlee/notes/sub/a.md');
    await page.keyboard.press('Escape');
    await settle(page, '/annlee/notes/sub');
    await page.waitForSelector('section.opened', { state: 'detached' });
    await page.keyboard.press('Escape');
    await settle(page, '/annlee/notes');
    assert.deepEqual(await page.evaluate(() => window.shut), ['second', 'first']);
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('the keyboard alone walks into a place and a file', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee`);
    await page.waitForSelector('.card[aria-label="open notes"]');
    await page.waitForSelector('html[data-booted]');
    for (let i = 0; i < 10; i++) {
      await page.keyboard.press('Tab');
      if (await page.evaluate(() => document.activeElement.getAttribute('aria-label')) === 'open notes') break;
    }
    await page.keyboard.press('Enter');
    await settle(page, '/annlee/notes');
    await page.waitForSelector('.card[aria-label="open sub"]');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'open sub');
    await page.keyboard.press('Enter');
    await settle(page, '/annlee/notes/sub');
    assert.deepEqual(await h.unnamedControls(page), []);
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('the film shows on a first load, never on a reload; first paint is quick', async () => {
    const page = await h.openPage(server);
    await page.goto(`${server.base}/`, { waitUntil: 'domcontentloaded' });
    assert.equal(await page.evaluate(() => !!document.getElementById('ride')), true);
    const paint = await page.evaluate(() => new Promise((resolve) => {
      new PerformanceObserver((l) => {
        const e = l.getEntries().find((x) => x.name === 'first-paint' || x.name === 'first-contentful-paint');
        if (e) resolve(e.startTime);
      }).observe({ type: 'paint', buffered: true });
    }));
    assert.ok(paint < 1000, `first paint at ${paint} ms`);
    await page.reload({ waitUntil: 'domcontentloaded' });
    assert.equal(await page.evaluate(() => !!document.getElementById('ride')), false);
    assert.equal(await page.evaluate(() => performance.getEntriesByType('navigation')[0].type), 'reload');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  for (const [width, height] of [[375, 740], [1920, 1080]]) {
    await t.test(`usable at ${width} px`, async () => {
      const page = await h.openPage(server, { token: ann.token, width, height });
      await page.goto(`${server.base}/annlee/notes`);
      await page.waitForFunction(() => document.querySelectorAll('.grid .card').length === 31);
      const fit = await page.evaluate(() => {
        const cards = [...document.querySelectorAll('.grid .card')].map((c) => c.getBoundingClientRect());
        // The corner control lies over no card: what it would cover could not be pressed.
        const corner = document.getElementById('sign-in').getBoundingClientRect();
        const covered = cards.filter((c) => c.left < corner.right && corner.left < c.right && c.top < corner.bottom && corner.top < c.bottom).length;
        return { wide: document.documentElement.scrollWidth, right: Math.max(...cards.map((c) => c.right)), least: Math.min(...cards.map((c) => c.width)), covered };
      });
      assert.equal(fit.covered, 0, 'the sign-in control covers a card');
      assert.ok(fit.wide <= width, `page ${fit.wide} px wide`);
      assert.ok(fit.right <= width, `a card reaches ${fit.right} px`);
      assert.ok(fit.least >= Math.min(250, width - 32), `a card only ${fit.least} px wide`);
      await page.keyboard.press('w');
      const field = await page.locator('.field-input').boundingBox();
      assert.ok(field.x >= 0 && field.x + field.width <= width);
      assert.deepEqual(page.faults, []);
      await page.closeAll();
    });
  }
});
