// A new person signs in through the question line with the code from the mail, lands in
// their own space, makes a place there and opens it; then signs out. An address written in the
// big field signs in too.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const h = require('./lib/harness');

test('sign-in end to end', async (t) => {
  const server = await h.serverFor(t);
  const page = await h.openPage(server);
  page.allow(/\/api\/login$/);
  await page.goto(`${server.base}/`);
  await page.waitForSelector('html[data-booted]');

  // Keyboard alone: the sign-in control is the first stop.
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sign-in');
  await page.keyboard.press('Enter');
  const field = page.locator('#field');
  await field.waitFor({ state: 'visible' });
  assert.equal(await page.locator('#field-prompt').textContent(), 'your email?');
  await page.keyboard.type('ann@example.com');
  await page.keyboard.press('Enter');
  // A new person is asked their name first, shown as the address it will make.
  await page.waitForFunction(() => document.querySelector('#field-prompt').textContent === "what's your name?");
  await page.keyboard.type('Ann Lee');
  assert.match(await page.locator('.field-address').textContent(), /\/annlee$/);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('#field-prompt').textContent === 'check your email for a code');
  const code = await server.codeFor('ann@example.com');

  // A wrong code is refused and asked again; eight hex digits end the answer without Enter.
  await page.keyboard.type('00000000');
  await page.waitForFunction(() => document.querySelector('#field-prompt').textContent === "that didn't work — try again");
  await page.keyboard.type(code);

  // Signed in, the app walks to the person's own space.
  await page.waitForFunction(() => location.pathname === '/annlee');
  await field.waitFor({ state: 'hidden' });
  assert.equal(await page.locator('#sign-in').textContent(), 'sign out');
  const cookies = await page.context().cookies();
  assert.ok(cookies.some((c) => c.name === 'zull' && c.value.length === 64));

  // The empty card makes a place of the Latin form of its name.
  const empty = page.locator('.card-empty');
  await empty.click();
  await page.waitForFunction(() => document.querySelector('#field-prompt').textContent === "what's it called?");
  await page.keyboard.type('My Notes!');
  assert.match(await page.locator('.field-address').textContent(), /\/annlee\/My-Notes$/);
  await page.keyboard.press('Enter');
  const card = page.locator('.card[aria-label="open My-Notes"]');
  await card.waitFor();
  await card.click();
  await page.waitForFunction(() => location.pathname === '/annlee/My-Notes');

  assert.deepEqual(await h.unnamedControls(page), []);

  // Signing out forgets the person and goes to the front; the same email signs in again.
  await page.locator('#sign-in').click();
  await page.waitForFunction(() => location.pathname === '/' && document.querySelector('#sign-in').textContent === 'sign in');
  assert.equal((await page.context().cookies()).some((c) => c.name === 'zull' && c.value), false);
  await page.locator('#sign-in').click();
  await page.keyboard.type('ann@example.com');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('#field-prompt').textContent === 'check your email for a code');
  await page.keyboard.type(await server.codeFor('ann@example.com'));
  await page.waitForFunction(() => location.pathname === '/annlee');

  // A line the app says as an answer is shown, and then the field leaves by itself.
  await page.evaluate(() => import('/questions.js').then((q) => q.ask({ prompt: 'anything?', take: () => 'all done here' })));
  await page.waitForFunction(() => document.querySelector('#field-prompt').textContent === 'anything?');
  await page.keyboard.type('yes');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.field-said').textContent === 'all done here');
  assert.equal(await field.isVisible(), true);
  await field.waitFor({ state: 'hidden' });

  // Deleting the account: its typed name, then the mailed code. A place still held stops it.
  await page.evaluate(() => import('/nav.js').then((n) => n.typeToDelete('annlee')));
  await page.waitForFunction(() => document.querySelector('#field-prompt').textContent === 'type annlee to delete it forever');
  await page.keyboard.type('annle');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('#field-prompt').textContent === 'type annlee to delete it forever' && !document.querySelector('.field-input').value);
  page.allow(/\/@annlee\/$/);
  await page.keyboard.type('annlee');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.querySelector('#field-prompt').textContent.startsWith('type'));
  const held = await page.locator('#field').textContent();
  assert.ok(!held.includes('the code mailed'), held);

  await page.evaluate(() => import('/work.js').then((w) => w.deletePlace('annlee', 'My-Notes')));
  await page.keyboard.press('Escape');
  await page.evaluate(() => import('/nav.js').then((n) => n.typeToDelete('annlee')));
  await page.waitForFunction(() => document.querySelector('#field-prompt').textContent === 'type annlee to delete it forever');
  await page.keyboard.type('annlee');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('#field-prompt').textContent === 'the code mailed to you?');
  const dcode = await server.codeFor('ann@example.com');
  await page.keyboard.type(dcode);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => location.pathname === '/' && document.querySelector('#sign-in').textContent === 'sign in');
  assert.equal(require('node:fs').existsSync(require('node:path').join(server.dir, 'repos/.users/annlee')), false);
  assert.deepEqual(page.faults, []);
  await page.closeAll();

  // Nobody signed in, a whole address written in the big field signs in: after a second's rest,
  // or at once when pasted.
  for (const [email, name, pasted] of [['bob@example.com', 'Bob Ray', false], ['cy@example.com', 'Cy Dee', true]]) {
    const p = await h.openPage(server);
    p.allow(/\/api\/login$/);
    await p.goto(`${server.base}/`);
    await p.waitForSelector('html[data-booted]');
    if (pasted) {
      await p.evaluate((text) => {
        const dt = new DataTransfer();
        dt.setData('text/plain', text);
        document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      }, email);
    } else {
      await p.keyboard.press(email[0]);
      await p.locator('#field').waitFor({ state: 'visible' });
      await p.keyboard.type(email.slice(1));
    }
    await p.waitForFunction(() => document.querySelector('#field-prompt').textContent === "what's your name?");
    await p.keyboard.type(name);
    await p.keyboard.press('Enter');
    await p.waitForFunction(() => document.querySelector('#field-prompt').textContent === 'check your email for a code');
    await p.keyboard.type(await server.codeFor(email));
    const account = name.toLowerCase().replace(' ', '');
    await p.waitForFunction((a) => location.pathname === '/' + a, account);
    assert.equal(await p.locator('#sign-in').textContent(), 'sign out');
    assert.deepEqual(p.faults, []);
    await p.closeAll();
  }
});
