// The served shell in a real browser: it loads whole, titled, with no console error.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const h = require('./lib/harness');

test('the shell', async (t) => {
  const server = await h.serverFor(t);

  await t.test('loads titled with its base and no fault', async () => {
    const page = await h.openPage(server);
    const answer = await page.goto(`${server.base}/`);
    assert.equal(answer.status(), 200);
    assert.equal(await page.title(), 'zull');
    assert.equal(await page.evaluate(() => document.baseURI), `${server.base}/`);
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('a code mailed to a new person signs them in', async () => {
    const { username, token } = await h.signUp(server, 'ann@example.com', 'Ann Lee');
    assert.equal(username, 'annlee');
    assert.equal(token.length, 64);
  });
});
