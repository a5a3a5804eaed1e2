// The scripts a framed place page carries: on a card it keeps quiet and still (its sound only
// while the hand is over the card), opened it sounds and moves, and it answers the app's ask for
// what can be pressed in it with its own marks.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const h = require('./lib/harness');

// A second of a 440 Hz tone, 8 kHz mono 16-bit.
function toneWav() {
  const rate = 8000;
  const n = rate;
  const b = Buffer.alloc(44 + n * 2);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + n * 2, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 8000), 44 + i * 2);
  return b;
}

const PAGE =
  '<!doctype html><html><head><title>loud</title>' +
  '<style>@keyframes turn { to { transform: rotate(360deg) } } #spin { width: 40px; height: 40px; background: #c33; animation: turn 2s linear infinite }</style>' +
  '</head><body style="margin:0">' +
  '<audio id="tone" src="tone.wav" autoplay loop></audio>' +
  '<div id="spin"></div>' +
  '<button id="send" style="width:80px;height:30px">send it</button>' +
  '<a id="away" href="https://example.org/there" style="display:inline-block;padding:4px">away</a>' +
  '<button id="hidden" style="visibility:hidden">not seen</button>' +
  '</body></html>';

test('framed pages carry the page guard', async (t) => {
  const server = await h.serverFor(t);
  const ann = await h.signUp(server, 'ann@example.com', 'Ann Lee');
  await h.placeWith(server, ann.token, 'annlee', 'site', { 'loud.html': PAGE, 'tone.wav': toneWav() });
  // A frame may go away while it is asked: asked again.
  const until = (what, fn) => h.until(what, () => fn().catch(() => false));
  // The frame of loud.html whose frame element lies inside the given selector.
  const frameIn = (page, within) =>
    until(`loud.html in ${within}`, async () => {
      for (const f of page.frames()) {
        if (!f.url().endsWith('/loud.html')) continue;
        const el = await f.frameElement().catch(() => null);
        if (el && (await el.evaluate((e, s) => !!e.closest(s), within))) return f;
      }
      return null;
    });
  const heard = (frame) =>
    frame.evaluate(() => {
      const a = document.getElementById('tone');
      return { muted: a.muted, paused: a.paused, spin: getComputedStyle(document.getElementById('spin')).animationPlayState, state: window.zullHush.state };
    });

  await t.test('a card keeps its page quiet and still, and sounds only under the hand', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/site`);
    await page.waitForSelector('html[data-booted]');
    const card = await frameIn(page, '.card');
    await until('the page up', () => card.evaluate(() => !!document.getElementById('tone') && document.readyState === 'complete'));
    // Its autoplaying tone neither plays nor sounds, and its spinning stands.
    await until('the page held', async () => {
      const s = await heard(card);
      return s.muted && s.paused && s.spin === 'paused';
    });
    assert.deepEqual((await heard(card)).state, { loud: false, still: true, handed: false });

    // Under the hand the card's page may sound; it still does not move.
    const box = await page.locator('.card', { has: page.locator('iframe') }).first().boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await until('loud under the hand', async () => (await heard(card)).state.loud);
    const under = await heard(card);
    assert.equal(under.muted, false);
    assert.equal(under.paused, true);
    assert.equal(under.spin, 'paused');
    await page.mouse.move(1, 1);
    await until('quiet again', async () => (await heard(card)).muted);
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('an opened page sounds, moves and tells what can be pressed in it', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/site/loud.html`);
    await page.waitForSelector('html[data-booted]');
    const opened = await frameIn(page, 'section.opened');
    await until('the page woken', async () => {
      const s = await heard(opened);
      return !s.muted && !s.paused && s.spin === 'running';
    });
    assert.deepEqual((await heard(opened)).state, { loud: true, still: false, handed: true });
    // Its hand's grammar is there, the same as the app's own.
    assert.equal(await opened.evaluate(() => zullHand.said('PRESS 2').verb), 'press');

    // Asked by the app, the page answers with its marks and its width.
    const answer = await page.evaluate(() => {
      const frame = document.querySelector('section.opened iframe');
      return new Promise((resolve) => {
        addEventListener('message', function hear(e) {
          if (e.source !== frame.contentWindow || e.data?.marked !== 'ask-1') return;
          removeEventListener('message', hear);
          resolve(e.data);
        });
        frame.contentWindow.postMessage({ marks: 'ask-1' }, '*');
      });
    });
    assert.equal(answer.width, await opened.evaluate(() => innerWidth));
    const said = answer.marks.map((m) => [m.what, m.say, m.at]);
    // The hidden button and the silent audio element without controls are not marks.
    assert.deepEqual(said, [
      ['button', 'send it', ''],
      ['a', 'away', 'https://example.org/there'],
    ]);
    const send = answer.marks[0];
    const b = await opened.evaluate(() => {
      const r = document.getElementById('send').getBoundingClientRect();
      return [r.left, r.top, r.width, r.height];
    });
    assert.deepEqual([send.x, send.y, send.w, send.h], b);
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });
});
