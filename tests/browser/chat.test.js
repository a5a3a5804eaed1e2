// Chats between two people in two browsers: words written in the big field become a chat
// over the open place, the other person sees them with the author's face and presence,
// addressees are lifted out of what is typed, and a stranger is asked about first.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

test('the chat', async (t) => {
  const server = await h.serverFor(t);
  const ann = await h.signUp(server, 'ann@example.com', 'Ann Lee');
  const bob = await h.signUp(server, 'bob@example.com', 'Bob Ray');
  await h.placeWith(server, ann.token, 'annlee', 'notes', { 'a.md': '# a\n' });
  await h.put(server, ann.token, 'annlee/notes', '.people/bobray', 'edit');
  const chatsDir = path.join(server.dir, 'repos/annlee/notes/.git/backstage/.chats');
  // The messages stored in a chat's folder, oldest first.
  const stored = (id) =>
    fs.existsSync(path.join(chatsDir, id))
      ? fs.readdirSync(path.join(chatsDir, id)).filter((n) => /^\d{13}-.*\.json$/.test(n)).sort().map((n) => JSON.parse(fs.readFileSync(path.join(chatsDir, id, n), 'utf8')))
      : [];
  const until = async (fn, ms = 10000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = fn();
      if (v) return v;
      if (Date.now() > end) throw new Error('waited in vain for ' + fn);
      await h.sleep(50);
    }
  };
  const open = async (who) => {
    const page = await h.openPage(server, { token: who.token });
    await page.goto(`${server.base}/annlee/notes`);
    await page.waitForFunction(() => document.documentElement.dataset.booted !== undefined && document.documentElement.dataset.heard);
    return page;
  };
  const typeInField = async (page, text) => {
    await page.locator('#chat .field-input').fill(text);
    await page.locator('#chat .field-input').press('Enter');
  };

  const a = await open(ann);
  const b = await open(bob);
  let chatId;

  await t.test('each sees the other here, and never their own face', async () => {
    await b.waitForFunction(() => document.querySelectorAll('.here-face').length === 1);
    await a.waitForFunction(() => document.querySelectorAll('.here-face').length === 1);
    assert.equal(await b.getAttribute('.here-face', 'aria-label'), 'annlee');
    assert.equal(await a.getAttribute('.here-face', 'aria-label'), 'bobray');
    // The row id this tab computes for itself is the one the service gives it.
    const own = await a.evaluate(() => import('/here.js').then((m) => m.myRow));
    assert.match(own, /^[0-9a-f]{12}$/);
    assert.equal(await b.getAttribute('.here-face', 'data-row'), own);
  });

  await t.test('words in the big field become a chat that the other sees with its author\'s face', async () => {
    await a.locator('body').click({ position: { x: 600, y: 700 } });
    // Words to nobody would be the writer's own; bob is one of the place's people.
    await a.keyboard.type('@bobray the plan is ready');
    assert.equal(await a.locator('#field .field-input').inputValue(), '@bobray the plan is ready');
    await a.keyboard.press('Enter');
    await a.waitForFunction(() => document.querySelector('#chat.open .message .words')?.textContent === 'the plan is ready');
    chatId = fs.readdirSync(chatsDir)[0];
    const said = await until(() => stored(chatId)[0]);
    assert.equal(said.text, 'the plan is ready');
    assert.equal(said.author, 'annlee');
    assert.equal(said.role, 'user');
    assert.deepEqual(said.to, ['bobray']);
    assert.equal(said.at, undefined);

    await b.waitForSelector(`#chats [data-thing=".chats/${chatId}"]`);
    await b.click(`#chats [data-thing=".chats/${chatId}"]`);
    await b.waitForFunction(() => document.querySelector('#chat.open .message .words')?.textContent === 'the plan is ready');
    assert.equal(await b.getAttribute('#chat .message .face', 'aria-label'), 'annlee');
    assert.equal(await b.textContent('#chat .message .author'), 'annlee');
    assert.equal(await b.textContent('#chat .chat-name'), 'the plan is ready');
  });

  await t.test('an answer arrives in the other browser as it is said', async () => {
    await typeInField(b, 'good, go ahead');
    await a.waitForFunction(() => [...document.querySelectorAll('#chat .message')].length === 2);
    const last = a.locator('#chat .message').last();
    assert.equal(await last.locator('.words').textContent(), 'good, go ahead');
    assert.equal(await last.locator('.face').getAttribute('aria-label'), 'bobray');
    assert.equal(stored(chatId)[1].author, 'bobray');
  });

  await t.test('"@" lifts addressees out of what is typed', async () => {
    await a.locator('#chat .field-input').fill('@bobray, claude: look at this');
    await a.waitForFunction(() => [...document.querySelectorAll('#chat .field-to .face')].map((f) => f.getAttribute('aria-label')).join() === 'bobray,claude');
    await a.locator('#chat .field-input').press('Enter');
    const m = await until(() => stored(chatId)[2]);
    assert.equal(m.text, 'look at this');
    assert.deepEqual(m.to.filter((x) => x !== 'claude'), ['bobray']);
    assert.equal(await a.locator('#chat .field-to .face').count(), 0);
    // The lifting itself, case by case.
    const cases = [
      ['@bobray hi', {}, ['bobray'], 'hi'],
      ['ann@example.com: hi', {}, ['ann@example.com'], 'hi'],
      ['@everyone, hi', { editor: true }, ['*'], 'hi'],
      ['@notes hi', { editor: true, place: 'notes' }, ['*'], 'hi'],
      ['@everyone, hi', { editor: false }, [], '@everyone, hi'],
      ['claude, hi', {}, ['claude'], 'hi'],
      ['carl, hi', {}, [], 'carl, hi'],
      ['carl, hi', { known: ['carl'] }, ['carl'], 'hi'],
      ['@annlee hi', { me: 'annlee' }, [], '@annlee hi'],
      ['@bob.ray hi', {}, [], '@bob.ray hi'],
      ['@bobray @carl, hi @dee', {}, ['bobray', 'carl'], 'hi @dee'],
      ['hi @bobray', {}, [], 'hi @bobray'],
    ];
    const got = await a.evaluate((cs) => import('/chat/field.js').then((f) => cs.map(([text, o]) => f.lift(text, o))), cases);
    cases.forEach(([text, , to, rest], i) => assert.deepEqual(got[i], { to, rest }, text));
  });

  await t.test('a message to someone not in the place asks first', async () => {
    await h.signUp(server, 'carl@example.com', 'Carl Dee');
    const before = stored(chatId).length;
    await typeInField(a, '@carldee are you there');
    await a.waitForFunction(() => document.querySelector('#chat .field-prompt')?.textContent.startsWith('carldee is not in this place'));
    await typeInField(a, 'no');
    await a.waitForFunction(() => document.querySelector('#chat .field-input').value === '@carldee are you there');
    await h.sleep(300);
    assert.equal(stored(chatId).length, before);
    await a.locator('#chat .field-input').press('Enter');
    await a.waitForFunction(() => document.querySelector('#chat .field-prompt')?.textContent.startsWith('carldee is not in this place'));
    await typeInField(a, 'yes');
    const m = await until(() => stored(chatId)[before]);
    assert.equal(m.text, 'are you there');
    assert.deepEqual(m.to, ['carldee']);
    assert.equal(await a.locator('#chat .field-prompt').textContent(), '');
  });

  await t.test('a failed say keeps the words', async () => {
    const before = stored(chatId).length;
    a.allow(/\.chats\//);
    await a.route(/\/\.chats\/[^/]+\/\d{13}-[^/]+\.json$/, (r) => (r.request().method() === 'PUT' ? r.fulfill({ status: 507, body: 'no room\n' }) : r.continue()));
    await typeInField(a, 'this will not go');
    await a.waitForFunction(() => document.querySelector('#chat .field-input').value === 'this will not go');
    await a.unroute(/\/\.chats\/[^/]+\/\d{13}-[^/]+\.json$/);
    assert.equal(stored(chatId).length, before);
  });

  await t.test('a chat begun and emptied before anything was said leaves no folder', async () => {
    const id = await a.evaluate(async () => {
      const ix = await import('/chat/index.js');
      const c = ix.begin();
      ix.draft(c.id, 'a thought');
      await new Promise((r) => setTimeout(r, 1200));
      return c.id;
    });
    await until(() => fs.existsSync(path.join(chatsDir, id, 'drafts/annlee')));
    await a.evaluate((id) => import('/chat/index.js').then((ix) => ix.emptied(id)), id);
    await until(() => !fs.existsSync(path.join(chatsDir, id)));
  });

  await t.test('words rewritten in a message are drawn anew in it alone', async () => {
    const base = await h.baseOf(server, ann.token, 'annlee/notes');
    const id = crypto.randomUUID();
    const put = (n, body) => fetch(`${base}/.chats/${id}/${n}`, { method: 'PUT', headers: { Authorization: ann.token, 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    const ts = Date.now() - 60000;
    assert.ok((await put('chat.json', { state: 'open', created: ts, name: 'rewritten' })).ok);
    const files = [0, 1, 2].map((i) => ({ id: crypto.randomUUID(), ts: ts + i * 1000 }));
    const name = (m) => `${String(m.ts).padStart(13, '0')}-${m.id}.json`;
    for (const [i, m] of files.entries()) assert.ok((await put(name(m), { id: m.id, role: 'user', author: 'annlee', text: `words ${i}`, ts: m.ts })).ok);
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/notes?chat=${id}`);
    await page.waitForFunction(() => document.querySelectorAll('#chat .chat-said > .message').length === 3);
    await page.evaluate(() => document.querySelectorAll('#chat .chat-said > .message').forEach((n, i) => (n.dataset.kept = String(i))));
    assert.ok((await put(name(files[1]), { id: files[1].id, role: 'user', author: 'annlee', text: 'words rewritten', ts: files[1].ts })).ok);
    await page.waitForFunction(() => document.querySelector('#chat .chat-said').textContent.includes('words rewritten'));
    const kept = await page.$$eval('#chat .chat-said > .message', (els) => els.map((n) => [n.dataset.kept || '', n.textContent.includes('words rewritten')]));
    assert.deepEqual(kept, [['0', false], ['', true], ['2', false]]);
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('no console errors', () => {
    assert.deepEqual(a.faults, []);
    assert.deepEqual(b.faults, []);
  });
});
