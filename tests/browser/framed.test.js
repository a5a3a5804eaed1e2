// Pointing inside a framed place page and at a picture: a held press picks a paragraph, whose
// address the chat field shows and the node read answers; a held drag picks a box of a picture,
// whose crop read gives its pixels; keys, clicks and links inside the frame reach the app; chats
// and messages are carried off the edge and back.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const zlib = require('node:zlib');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

// A PNG whose every pixel differs: red counts the column, green the row.
function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
  }
  return ~c >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
const SIDE = 200;
const pixel = (x, y) => [x, y, 90];
function gradientPng() {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(SIDE, 0);
  ihdr.writeUInt32BE(SIDE, 4);
  ihdr[8] = 8; // bits
  ihdr[9] = 2; // truecolour
  const raw = Buffer.alloc(SIDE * (1 + SIDE * 3));
  for (let y = 0; y < SIDE; y++) {
    raw[y * (1 + SIDE * 3)] = 0;
    for (let x = 0; x < SIDE; x++) pixel(x, y).forEach((v, i) => (raw[y * (1 + SIDE * 3) + 1 + x * 3 + i] = v));
  }
  return Buffer.concat([
    Buffer.from('89504e470d0a1a0a', 'hex'),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const PAGE =
  '<!doctype html><html><head><title>a page</title></head><body style="margin:0;font:16px sans-serif">' +
  '<h1>the title</h1>' +
  '<section id="part" style="padding:30px 0">' +
  '<p id="first" style="padding:20px">the first paragraph</p>' +
  '<p id="second" style="padding:20px">the second paragraph, <em>the one</em> picked</p>' +
  '</section>' +
  '<a id="out" href="https://example.org/there">away</a> ' +
  '<a id="home" href="/other.html">other</a> ' +
  '<input id="box" aria-label="a field">' +
  '</body></html>';
// A page whose last paragraph lies far below the first screen; the source has no head.
const LONG = '<!doctype html><html><body><div style="height:3000px">the top</div><p id="far">far below</p></body></html>';
// The reader's keys: html is the first top node; head and body its kids; h1, section, a, a, input the body's.
const PART = 'html[0]/body[1]/section[1]';
const SECOND = `${PART}/p[1]`;

test('pointing in framed pages and pictures', async (t) => {
  const server = await h.serverFor(t);
  const ann = await h.signUp(server, 'ann@example.com', 'Ann Lee');
  // A film of four seconds, made by Debian's ffmpeg.
  const filmAt = path.join(server.dir, 'film.webm');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=4:size=160x120:rate=10', '-c:v', 'libvpx', '-b:v', '200k', '-f', 'webm', filmAt], { env: { PATH: process.env.PATH }, stdio: 'ignore' });
  const toneAt = path.join(server.dir, 'tone.wav');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=4', toneAt], { env: { PATH: process.env.PATH }, stdio: 'ignore' });
  await h.placeWith(server, ann.token, 'annlee', 'site', { 'tone.wav': fs.readFileSync(toneAt), 'words.vtt': 'WEBVTT\n\n00:00.000 --> 00:02.000\nthe quick brown fox jumps\n', 'page.html': PAGE, 'other.html': '<!doctype html><p>other</p>', 'long.html': LONG, 'pic.png': gradientPng(), 'film.webm': fs.readFileSync(filmAt) });
  const base = await h.baseOf(server, ann.token, 'annlee/site');
  const get = (p, accept) => fetch(`${base}/${p}`, { headers: { Authorization: ann.token, ...(accept ? { Accept: accept } : {}) }, cache: 'no-store', redirect: 'manual' });
  const until = async (what, fn, ms = 10000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = await fn();
      if (v) return v;
      if (Date.now() > end) throw new Error(`waited for ${what}`);
      await h.sleep(50);
    }
  };
  // A chat of one message, written as any client would.
  const chatWith = async (name, text) => {
    const id = crypto.randomUUID();
    const ts = Date.now() - 60000;
    const file = `${String(ts).padStart(13, '0')}-${crypto.randomUUID()}.json`;
    const put = (n, body) => fetch(`${base}/.chats/${id}/${n}`, { method: 'PUT', headers: { Authorization: ann.token, 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    assert.ok((await put('chat.json', { state: 'open', created: ts, name })).ok);
    assert.ok((await put(file, { id: file.slice(14, -5), role: 'user', author: 'annlee', text, ts })).ok);
    return id;
  };
  // The frame of the opened page (the card beneath frames the same page too).
  const framed = (page, name) =>
    until(`${name} framed`, async () => {
      const f = await (await page.$('section.opened iframe'))?.contentFrame();
      return f && f.url().endsWith('/' + name) && f;
    });
  const openPageHtml = async (page) => {
    await page.goto(`${server.base}/annlee/site/page.html`);
    await page.waitForSelector('html[data-booted]');
    await page.waitForSelector('section.opened[data-zull-at="page.html"] iframe');
    const frame = await framed(page, 'page.html');
    // The app gives the frame the reader's tree, and the page's elements take its keys.
    await until('the keys laid on', () => frame.evaluate((k) => document.getElementById('second')?.dataset.zullNode === k, SECOND));
    return frame;
  };
  const middle = async (handle) => {
    const b = await handle.boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };
  const hold = async (page, at, ms) => {
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await h.sleep(ms);
    await page.mouse.up();
  };
  const points = (page) => page.$$eval('#field .field-point', (els) => els.map((e) => e.textContent));
  const selection = (page) => page.evaluate(() => import('/selection.js').then((s) => s.currentSelection().map((i) => i.at)));

  await t.test('a paragraph held half a second is picked: the field shows its address and the node read gives its bytes', async () => {
    const page = await h.openPage(server, { token: ann.token });
    const frame = await openPageHtml(page);
    const second = await frame.$('#second');
    const at = await middle(second);

    // Let go before the half second: nothing is picked.
    await hold(page, at, 250);
    await h.sleep(400);
    assert.deepEqual(await selection(page), []);

    await hold(page, at, 700);
    const address = `page.html/${SECOND}`;
    await until('the pick', async () => (await selection(page)).length === 1);
    assert.deepEqual(await selection(page), [address]);
    // The page marks what was picked, and only that.
    await until('the mark', () => frame.evaluate(() => document.getElementById('second').hasAttribute('data-zull-selected')));
    assert.equal(await frame.evaluate(() => document.querySelectorAll('[data-zull-selected]').length), 1);

    // A letter typed in the frame is the app's: it opens the field, which shows the address.
    await page.keyboard.press('w');
    await page.locator('#field').waitFor({ state: 'visible' });
    assert.equal(await page.locator('.field-input').inputValue(), 'w');
    assert.deepEqual(await points(page), [address]);

    // The node read of that address answers the paragraph's own bytes.
    const r = await get(address);
    assert.equal(r.status, 200);
    assert.equal(await r.text(), '<p id="second" style="padding:20px">the second paragraph, <em>the one</em> picked</p>');

    // Said from the field, the words point at it.
    await page.keyboard.type('hat is this');
    await page.keyboard.press('Enter');
    const pinned = await until('the chat', async () => {
      const j = await (await get('.chats/', 'application/json')).json();
      const c = (j.rows || []).find((x) => (x.pins || []).some((m) => m.text === 'what is this'));
      return c && c.pins.find((m) => m.text === 'what is this');
    });
    assert.equal(pinned.at, address);
    assert.equal(pinned.quote, 'the second paragraph, the one picked');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('a paragraph and then its section keeps only the section; Esc steps the pick out', async () => {
    const page = await h.openPage(server, { token: ann.token });
    const frame = await openPageHtml(page);
    // Held and then drawn 3 px each way: too small for an area, the paragraph beneath is picked.
    const first = await middle(await frame.$('#first'));
    await page.mouse.move(first.x, first.y);
    await page.mouse.down();
    await h.sleep(650);
    await page.mouse.move(first.x + 3, first.y + 3, { steps: 3 });
    await page.mouse.up();
    await until('the first pick', async () => (await selection(page)).length === 1);
    assert.deepEqual(await selection(page), [`page.html/${PART}/p[0]`]);
    // The section's own padding above its first paragraph: a press there lands on the section.
    const part = await (await frame.$('#part')).boundingBox();
    await hold(page, { x: part.x + 40, y: part.y + 10 }, 650);
    await until('the section picked', async () => (await selection(page)).join() === `page.html/${PART}`);
    // The paragraph again, inside the picked section, adds nothing.
    await hold(page, await middle(await frame.$('#first')), 650);
    await h.sleep(300);
    assert.deepEqual(await selection(page), [`page.html/${PART}`]);
    await page.keyboard.press('Escape');
    await until('the pick stepped out', async () => (await selection(page)).length === 0);
    assert.equal(await page.evaluate(() => location.pathname), '/annlee/site/page.html');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test("words selected in a framed page are the one pick, quoted at their node; Esc clears them in the page", async () => {
    const page = await h.openPage(server, { token: ann.token });
    const frame = await openPageHtml(page);
    await frame.evaluate(() => {
      const t = document.querySelector('#first').firstChild;
      const r = document.createRange();
      r.setStart(t, 4);
      r.setEnd(t, 9);
      getSelection().removeAllRanges();
      getSelection().addRange(r);
    });
    const picked = () => page.evaluate(() => import('/selection.js').then((s) => s.currentSelection().map((i) => [i.at, i.quote])));
    await until('the words picked', async () => (await picked()).length === 1);
    assert.deepEqual(await picked(), [[`page.html/${PART}/p[0]`, 'first']]);
    await page.keyboard.press('Escape');
    await until('the words let go', async () => (await picked()).length === 0);
    await until('the page let go of them', () => frame.evaluate(() => String(getSelection()) === ''));
    assert.equal(await page.evaluate(() => location.pathname), '/annlee/site/page.html');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test("what someone else here picks in a page is marked in their colour inside the same page", async () => {
    const one = await h.openPage(server, { token: ann.token });
    const two = await h.openPage(server, { token: ann.token });
    const frameOne = await openPageHtml(one);
    const frameTwo = await openPageHtml(two);
    // Each tab sees the other before anything is picked.
    await until('each here', async () => (await one.evaluate(() => import('/here.js').then((h) => h.othersHere().length))) === 1 &&
      (await two.evaluate(() => import('/here.js').then((h) => h.othersHere().length))) === 1);
    await hold(one, await middle(await frameOne.$('#second')), 650);
    await until('the pick', async () => (await selection(one)).length === 1);
    await until('the peer marked', () => frameTwo.evaluate(() => document.getElementById('second').hasAttribute('data-zull-peer')));
    const marked = await frameTwo.evaluate(() => ({
      peers: [...document.querySelectorAll('[data-zull-peer]')].map((e) => e.id),
      colour: document.getElementById('second').style.getPropertyValue('--mark-color'),
      outline: getComputedStyle(document.getElementById('second')).outlineStyle,
    }));
    assert.deepEqual(marked.peers, ['second']);
    assert.match(marked.colour, /^rgb/);
    assert.equal(marked.outline, 'solid');
    // The picker's own page marks it as picked, never as a peer's.
    assert.equal(await frameOne.evaluate(() => document.querySelectorAll('[data-zull-peer]').length), 0);
    // Let go, the mark leaves the other page too.
    await one.keyboard.press('Escape');
    await until('the peer mark gone', () => frameTwo.evaluate(() => !document.querySelector('[data-zull-peer]')));
    assert.deepEqual(one.faults, []);
    assert.deepEqual(two.faults, []);
    await one.closeAll();
    await two.closeAll();
  });

  await t.test('words selected in an opened file are the one pick, quoting them, and said with the words around them', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/site/words.vtt`);
    await page.waitForSelector('html[data-booted]');
    const para = await page.waitForSelector('section.opened li');
    const choose = () => para.evaluate((p) => {
      const t = [...p.childNodes].find((n) => n.nodeType === 3 && n.textContent.includes('brown'));
      const i = t.textContent.indexOf('brown');
      const r = document.createRange();
      r.setStart(t, i);
      r.setEnd(t, i + 5);
      getSelection().removeAllRanges();
      getSelection().addRange(r);
    });
    await choose();
    const picked = () => page.evaluate(() => import('/selection.js').then((s) => s.currentSelection().map((i) => [i.at, i.quote])));
    await until('the words picked', async () => (await picked()).length === 1);
    assert.deepEqual(await picked(), [['words.vtt', 'brown']]);
    // Cleared while nothing is written, the words are let go; chosen again, they are picked again.
    await page.evaluate(() => getSelection().removeAllRanges());
    await until('the words let go', async () => (await picked()).length === 0);
    await choose();
    await until('the words picked again', async () => (await picked()).length === 1);
    await page.keyboard.press('w');
    await page.locator('#field').waitFor({ state: 'visible' });
    assert.deepEqual(await points(page), ['words.vtt']);
    await page.keyboard.type('hy brown');
    await page.keyboard.press('Enter');
    const said = await until('the chat', async () => {
      const j = await (await get('.chats/', 'application/json')).json();
      const c = (j.rows || []).find((x) => (x.pins || []).some((m) => m.text === 'why brown'));
      return c && c.pins.find((m) => m.text === 'why brown');
    });
    assert.equal(said.at, 'words.vtt');
    assert.equal(said.quote, 'brown');
    assert.match(said.before, /the quick $/);
    assert.match(said.after, /^ fox jumps/);
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('a box of a picture dragged after a hold is picked, and the crop read gives those pixels', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/site/pic.png`);
    await page.waitForSelector('html[data-booted]');
    const img = await page.waitForSelector('section.opened img.picture');
    await until('the picture drawn', () => img.evaluate((i, side) => i.complete && i.naturalWidth === side, SIDE));
    const b = await img.boundingBox();
    assert.ok(b.width >= 100, `the picture is drawn large enough to drag on (${b.width})`);
    const from = { x: b.x + b.width * 0.25, y: b.y + b.height * 0.3 };
    const to = { x: b.x + b.width * 0.75, y: b.y + b.height * 0.8 };
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await h.sleep(650);
    await page.mouse.move(to.x, to.y, { steps: 8 });
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('zull-area:not(.picked-area)')).display), 'block');
    await page.mouse.up();
    const [address] = await until('the area picked', async () => {
      const s = await selection(page);
      return s.length === 1 && s;
    });
    const m = /^pic\.png\/xywh\[([\d.]+),([\d.]+),([\d.]+),([\d.]+)\]$/.exec(address);
    assert.ok(m, address);
    const [x, y, w, hh] = m.slice(1).map(Number);
    for (const [got, want] of [[x, 25], [y, 30], [w, 50], [hh, 50]]) assert.ok(Math.abs(got - want) < 2, `${address} is the dragged box`);

    // The picked box is drawn over the picture where it was dragged.
    const drawn = await page.evaluate(() => [...document.querySelectorAll('zull-area.picked-area')].map((a) => {
      const r = a.getBoundingClientRect();
      return [r.left, r.top, r.right, r.bottom];
    }));
    assert.equal(drawn.length, 1);
    [from.x, from.y, to.x, to.y].forEach((v, i) => assert.ok(Math.abs(drawn[0][i] - v) < 3, `the box ${drawn[0]} spans the drag`));

    const r = await get(address);
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'image/png');
    const crop = Buffer.from(await r.arrayBuffer()).toString('base64');
    // Decoded by the browser, each pixel of the crop is the picture's own at that place.
    const got = await page.evaluate(async (data) => {
      const im = new Image();
      im.src = 'data:image/png;base64,' + data;
      await im.decode();
      const c = document.createElement('canvas');
      c.width = im.naturalWidth;
      c.height = im.naturalHeight;
      const g = c.getContext('2d');
      g.drawImage(im, 0, 0);
      return { w: c.width, h: c.height, px: [...g.getImageData(0, 0, c.width, c.height).data] };
    }, crop);
    const r0 = (v) => Math.min(SIDE, Math.max(0, Math.trunc(v + 0.5)));
    const x0 = r0((x * SIDE) / 100);
    const y0 = r0((y * SIDE) / 100);
    assert.equal(got.w, r0(((x + w) * SIDE) / 100) - x0);
    assert.equal(got.h, r0(((y + hh) * SIDE) / 100) - y0);
    assert.ok(got.w >= 19 && got.h >= 19, `${got.w}x${got.h}`);
    for (let j = 0; j < got.h; j++) {
      for (let i = 0; i < got.w; i++) {
        const k = (j * got.w + i) * 4;
        assert.deepEqual(got.px.slice(k, k + 3), pixel(x0 + i, y0 + j), `pixel ${i},${j}`);
      }
    }
    // A hold without a drag picks the picture whole.
    await hold(page, { x: b.x + b.width / 2, y: b.y + b.height / 2 }, 650);
    await until('the whole picked', async () => (await selection(page)).join() === 'pic.png/xywh[0,0,100,100]');
    const whole = await page.evaluate(() => [...document.querySelectorAll('zull-area.picked-area')].map((a) => JSON.stringify(a.getBoundingClientRect())));
    assert.equal(whole.length, 1);
    const wb = JSON.parse(whole[0]);
    assert.ok(Math.abs(wb.left - b.x) < 1 && Math.abs(wb.width - b.width) < 1 && Math.abs(wb.height - b.height) < 1, `${whole[0]} covers the picture`);
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  for (const [name, player] of [['film.webm', 'video'], ['tone.wav', 'audio']]) {
    await t.test(`a stretch of ${name} held on its time line is picked, and its read leads to it at that time`, async () => {
      const page = await h.openPage(server, { token: ann.token });
      await page.goto(`${server.base}/annlee/site/${name}`);
      await page.waitForSelector('html[data-booted]');
      await page.waitForSelector(`section.opened ${player}`);
      const media = `section.opened ${player}`;
      await until('the length known', () => page.evaluate((q) => document.querySelector(q).duration > 3.5, media));
      const line = await (await page.waitForSelector('section.opened .time-line')).boundingBox();
      const at = (f) => ({ x: line.x + line.width * f, y: line.y + line.height / 2 });
      const duration = await page.evaluate((q) => document.querySelector(q).duration, media);
      // The clock follows the pointer over the line.
      await page.mouse.move(at(0.5).x, at(0.5).y);
      await until('the clock follows', () => page.evaluate(([q, d]) => Math.abs(document.querySelector(q).currentTime - d / 2) < 0.2, [media, duration]));
      await page.mouse.move(at(0.25).x, at(0.25).y);
      await page.mouse.down();
      await h.sleep(650);
      await page.mouse.move(at(0.75).x, at(0.75).y, { steps: 6 });
      await page.mouse.up();
      const [address] = await until('the stretch picked', async () => {
        const s = await selection(page);
        return s.length === 1 && s;
      });
      const m = new RegExp(`^${name.replace('.', '\\.')}/t\\[([\\d.]+),([\\d.]+)\\]$`).exec(address);
      assert.ok(m, address);
      assert.ok(Math.abs(+m[1] - duration / 4) <= 0.15 && Math.abs(+m[2] - (3 * duration) / 4) <= 0.15, address);
      // The read of a stretch sends the reader to the film with the media fragment of that time.
      const r = await get(address);
      assert.equal(r.status, 303);
      assert.ok(r.headers.get('location').endsWith(`/${name}#t=${m[1]},${m[2]}`), r.headers.get('location'));

      // Held without moving, the line picks the moment alone; stretches shorter than 0.05 s are moments too.
      await page.mouse.move(at(0.5).x, at(0.5).y);
      await page.mouse.down();
      await h.sleep(650);
      await page.mouse.up();
      await until('the moment picked', async () => new RegExp(`^${name.replace('.', '\\.')}/t\\[[\\d.]+\\]$`).test((await selection(page)).join()));
      const times = await page.evaluate(async () => {
        const { createPointing } = await import('/pointing.js');
        const s = createPointing().bind({ path: 'f.webm' }, 'times');
        const out = [];
        for (const [a, b] of [[2, 2.03], [2, 2.049], [5.26, 3.04], [1.5, null]]) {
          s.time(a, b);
          out.push(s.picks().map((i) => i.at).join());
        }
        return out;
      });
      assert.deepEqual(times, ['f.webm/t[2]', 'f.webm/t[2]', 'f.webm/t[3,5.3]', 'f.webm/t[1.5]']);
      assert.deepEqual(page.faults, []);
      await page.closeAll();
    });
  }

  await t.test("a chat's point at a paragraph, pressed, opens its page and shows the paragraph", async () => {
    const chat = await chatWith('pointing', 'see this');
    // A second message that points at a paragraph far down a page.
    const ts = Date.now() - 30000;
    const mid = crypto.randomUUID();
    const r = await fetch(`${base}/.chats/${chat}/${String(ts).padStart(13, '0')}-${mid}.json`, {
      method: 'PUT',
      headers: { Authorization: ann.token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ id: mid, role: 'user', author: 'annlee', text: 'down here', ts, at: 'long.html/html[0]/body[0]/p[1]', quote: 'far below' }),
    });
    assert.ok(r.ok);
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/site?chat=${chat}`);
    await page.waitForSelector('html[data-booted]');
    const point = await page.waitForSelector('#chat .point[data-thing="long.html/html[0]/body[0]/p[1]"]');
    assert.equal(await point.textContent(), 'far below');
    await point.click();
    await page.waitForFunction(() => location.pathname === '/annlee/site/long.html');
    const frame = await framed(page, 'long.html');
    await until('the paragraph shown', () => frame.evaluate(() => {
      const b = document.getElementById('far').getBoundingClientRect();
      return scrollY > 1000 && b.top >= 0 && b.bottom <= innerHeight;
    }));
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('keys, clicks and links inside a framed page reach the app as theirs', async () => {
    const page = await h.openPage(server, { token: ann.token });
    const chat = await chatWith('a chat', 'hello');
    const frame = await openPageHtml(page);
    // A key typed into the page's own field stays the page's.
    await frame.click('#box');
    await page.keyboard.type('xy');
    assert.equal(await frame.evaluate(() => document.getElementById('box').value), 'xy');
    assert.equal(await page.locator('#field').isVisible(), false);
    // Elsewhere in the page a letter opens the app's field, and the page never sees it typed.
    await frame.click('h1');
    await page.keyboard.press('q');
    await page.locator('#field').waitFor({ state: 'visible' });
    assert.equal(await page.locator('.field-input').inputValue(), 'q');
    assert.equal(await frame.evaluate(() => document.getElementById('box').value), 'xy');
    await page.keyboard.press('Escape');
    await page.locator('#field').waitFor({ state: 'hidden' });

    // Clicks are told: an open chat closes on a click in the page, as on the app's own ground.
    await until('the chat listed', () => page.evaluate((id) => import('/chat/store.js').then((s) => s.chats.has(id)), chat));
    await page.evaluate((id) => import('/chat/chat.js').then((c) => c.openChat(id)), chat);
    await page.locator('#chat').waitFor({ state: 'visible' });
    await frame.click('#first');
    await page.locator('#chat').waitFor({ state: 'hidden' });

    // A link of the same site outside the place is kept inside it.
    await frame.click('#home');
    const other = await framed(page, 'other.html');
    assert.match(other.url(), /\/[^/]+\/[^/]+\/other\.html$/);
    assert.equal(new URL(other.url()).pathname.split('/').length, 4);

    // A pinch closing over the page walks back out of it, as it would over the app.
    const over = await middle(await other.waitForSelector('p'));
    await page.mouse.move(over.x, over.y);
    await page.keyboard.down('Control');
    // One event past the pull that walks: events far apart each start a pinch anew.
    await page.mouse.wheel(0, 40);
    await page.keyboard.up('Control');
    await page.waitForFunction(() => location.pathname === '/annlee/site');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('a chat carried off the edge is archived and a message taken back, each undone from the edge', async () => {
    const id = '6f1c2b0e-1d2c-4a5b-9c8d-7e6f5a4b3c2d';
    const mid = '0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9';
    const ts = Date.now() - 60000;
    const file = `${String(ts).padStart(13, '0')}-${mid}.json`;
    const putChat = (name, body) => fetch(`${base}/.chats/${id}/${name}`, { method: 'PUT', headers: { Authorization: ann.token, 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    assert.equal((await putChat('chat.json', { state: 'open', created: ts, name: 'carried chat' })).status < 300, true);
    assert.equal((await putChat(file, { id: mid, role: 'user', author: 'annlee', text: 'carry me', ts })).status < 300, true);
    const stateOf = async () => {
      const j = await (await get('.chats/', 'application/json')).json();
      return (j.rows || []).find((c) => c.id === id)?.state;
    };
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/site`);
    await page.waitForSelector('html[data-booted]');
    const line = await page.waitForSelector(`#chats .chat-line[data-thing=".chats/${id}"][data-zull-carry]`);
    const drag = async (from, to) => {
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move(from.x + 10, from.y, { steps: 3 });
      await page.mouse.move(to.x, to.y, { steps: 12 });
      await h.sleep(100);
      await page.mouse.up();
    };
    const y = (await middle(line)).y;
    await drag(await middle(line), { x: 1, y });
    await until('the chat archived', async () => (await stateOf()) === 'archived');
    await page.evaluate(() => import('/edge.js').then((e) => e.undo()));
    await until('the chat open again', async () => (await stateOf()) === 'open');

    // Opened, its message is carried off the edge by its face, and comes back.
    await page.goto(`${server.base}/annlee/site?chat=${id}`);
    const said = await page.waitForSelector(`#chat article.message[data-thing=".chats/${id}/${file}"][data-zull-carry]`);
    // The face's corner, beside its letter: a press on words selects them instead.
    const face = await (await said.$('.face')).boundingBox();
    await drag({ x: face.x + 3, y: face.y + 3 }, { x: 1, y: (await middle(said)).y });
    await until('the message taken back', async () => (await get(`.chats/${id}/${file}`)).status === 404);
    await page.evaluate(() => import('/edge.js').then((e) => e.undo()));
    await until('the message back', async () => (await get(`.chats/${id}/${file}`)).status === 200);
    assert.equal(JSON.parse(await (await get(`.chats/${id}/${file}`)).text()).text, 'carry me');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });
});
