// Words picked in an opened text file are quoted with the words around them, and a chat's point
// at such a quote, pressed, opens the file with that very occurrence selected, found again by
// the words around it also after the text above it changed; in a shown text (subtitles), the
// same, the quote marked where it lies.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const h = require('./lib/harness');

const NOTES = 'a list of things.\nthe fox ran to the wood.\n' + 'filler line.\n'.repeat(60) + 'then the fox ran home at last.\n';
const QUOTE = 'the fox ran';
// Subtitles whose words say "fox" twice, in two cues.
const CUES = 'WEBVTT\n\n00:00.000 --> 00:02.000\na fox in the field\n\n00:02.000 --> 00:04.000\nthen the fox left\n';

test('quotes of a text file', async (t) => {
  const server = await h.serverFor(t);
  const ann = await h.signUp(server, 'ann@example.com', 'Ann Lee');
  await h.placeWith(server, ann.token, 'annlee', 'site', { 'notes.md': NOTES, 'cues.vtt': CUES });
  const base = await h.baseOf(server, ann.token, 'annlee/site');
  const get = (p, accept) => fetch(`${base}/${p}`, { headers: { Authorization: ann.token, ...(accept ? { Accept: accept } : {}) }, cache: 'no-store' });
  const until = h.until;
  const picked = (page) => page.evaluate(() => import('/selection.js').then((s) => s.currentSelection().map((i) => [i.at, i.quote])));
  const second = NOTES.lastIndexOf(QUOTE);
  let chatId = '';

  await t.test('words selected in the text are picked and said with the words around that occurrence', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/site/notes.md`);
    await page.waitForSelector('html[data-booted]');
    const area = await page.waitForSelector('section.opened textarea');
    await until('the text read', () => area.evaluate((a, n) => a.value.length === n, NOTES.length));
    await area.focus();
    await area.evaluate((a, [from, to]) => a.setSelectionRange(from, to), [second, second + QUOTE.length]);
    await until('the words picked', async () => (await picked(page)).length === 1);
    assert.deepEqual(await picked(page), [['notes.md', QUOTE]]);
    // A caret alone lets the words go.
    await area.evaluate((a) => a.setSelectionRange(3, 3));
    await until('the words let go', async () => (await picked(page)).length === 0);
    await area.evaluate((a, [from, to]) => a.setSelectionRange(from, to), [second, second + QUOTE.length]);
    await until('the words picked again', async () => (await picked(page)).length === 1);

    await page.evaluate(() => import('/chat/field.js').then((f) => f.openField('where does it run?')));
    await page.locator('#field').waitFor({ state: 'visible' });
    // The words passed in are typed in a few at a time.
    await page.waitForFunction(() => document.querySelector('.field-input').value === 'where does it run?');
    assert.deepEqual(await page.$$eval('#field .field-point', (els) => els.map((e) => e.textContent)), ['notes.md']);
    await page.locator('.field-input').press('Enter');
    const said = await until('the chat', async () => {
      const j = await (await get('.chats/', 'application/json')).json();
      const c = (j.rows || []).find((x) => (x.pins || []).some((m) => m.text === 'where does it run?'));
      if (c) chatId = c.id;
      return c && c.pins.find((m) => m.text === 'where does it run?');
    });
    assert.equal(said.at, 'notes.md');
    assert.equal(said.quote, QUOTE);
    // The words around the second occurrence, not the first.
    assert.equal(said.before, NOTES.slice(second - 32, second));
    assert.equal(said.after, NOTES.slice(second + QUOTE.length, second + QUOTE.length + 32));
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test("the chat's point, pressed, opens the file with that occurrence selected, also after the text moved", async () => {
    assert.ok(chatId);
    // Lines written above it move the quote down; its first occurrence stays where it was.
    const grown = NOTES.replace('a list of things.\n', 'a list of things.\nmore at the top.\nand more.\n');
    assert.ok((await fetch(`${base}/notes.md`, { method: 'PUT', headers: { Authorization: ann.token }, body: grown })).ok);
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/site?chat=${chatId}`);
    await page.waitForSelector('html[data-booted]');
    const point = await page.waitForSelector('#chat .point[data-thing="notes.md"]');
    assert.equal(await point.textContent(), QUOTE);
    await point.click();
    await page.waitForFunction(() => location.pathname === '/annlee/site/notes.md');
    const area = await page.waitForSelector('section.opened textarea');
    const at = grown.lastIndexOf(QUOTE);
    await until('the quote selected', () => area.evaluate((a, [from, to]) => a.selectionStart === from && a.selectionEnd === to, [at, at + QUOTE.length]));
    // It is brought into view, far below the first screen of the field.
    assert.ok(await area.evaluate((a) => a.scrollTop > 0));
    // Shown, it is not picked anew (the selection's change is told within a frame's turn).
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    assert.deepEqual(await picked(page), []);
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('in a shown text, words picked are said with the words around them and found again there', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/site/cues.vtt`);
    await page.waitForSelector('html[data-booted]');
    const cue = await page.waitForSelector('section.opened li:nth-child(2)');
    // The second cue's fox.
    await cue.evaluate((li) => {
      const t = [...li.childNodes].find((n) => n.nodeType === 3 && n.textContent.includes('fox'));
      const i = t.textContent.indexOf('fox');
      const r = document.createRange();
      r.setStart(t, i);
      r.setEnd(t, i + 3);
      getSelection().removeAllRanges();
      getSelection().addRange(r);
    });
    await until('the fox picked', async () => (await picked(page)).join() === 'cues.vtt,fox');
    await page.keyboard.press('w');
    await page.locator('#field').waitFor({ state: 'visible' });
    await page.keyboard.type('hich fox?');
    await page.keyboard.press('Enter');
    const said = await until('the chat', async () => {
      const j = await (await get('.chats/', 'application/json')).json();
      const c = (j.rows || []).find((x) => (x.pins || []).some((m) => m.text === 'which fox?'));
      if (c) chatId = c.id;
      return c && c.pins.find((m) => m.text === 'which fox?');
    });
    assert.equal(said.quote, 'fox');
    assert.match(said.before, /then the $/);
    assert.match(said.after, /^ left/);
    assert.deepEqual(page.faults, []);
    await page.closeAll();

    const again = await h.openPage(server, { token: ann.token });
    await again.goto(`${server.base}/annlee/site?chat=${chatId}`);
    await again.waitForSelector('html[data-booted]');
    await (await again.waitForSelector('#chat .point[data-thing="cues.vtt"]')).click();
    await again.waitForFunction(() => location.pathname === '/annlee/site/cues.vtt');
    const marked = await until('the fox marked', () =>
      again.evaluate(() => {
        const h = CSS.highlights.get('zull-quote');
        const r = h && [...h][0];
        return r && [r.toString(), r.startContainer.parentElement.closest('li') === document.querySelectorAll('section.opened li')[1]];
      }),
    );
    assert.deepEqual(marked, ['fox', true]);
    assert.deepEqual(again.faults, []);
    await again.closeAll();
  });
});
