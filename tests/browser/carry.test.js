// Carrying with the hand: a file into a folder, off the edge and back again, and files that
// arrive from outside by paste and by drop.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./lib/harness');

// Every byte value, so a restore that passes through text would show.
const bytes = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
// A one-pixel picture.
const png = Buffer.from(
  '89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6360f8cf00000301010018dd8db40000000049454e44ae426082',
  'hex',
);

test('carrying', async (t) => {
  const server = await h.serverFor(t);
  const ann = await h.signUp(server, 'ann@example.com', 'Ann Lee');
  await h.placeWith(server, ann.token, 'annlee', 'notes', { 'a.md': '# a\n', 'sub/keep.md': 'keep\n', 'gone.bin': bytes, 'in/x.md': 'x\n', 'box/one.txt': 'one\n', 'box/deep/two.bin': bytes });
  const base = await h.baseOf(server, ann.token, 'annlee/notes');
  const read = async (p) => {
    const r = await fetch(`${base}/${p}`, { headers: { Authorization: ann.token }, cache: 'no-store' });
    return r.status === 200 ? Buffer.from(await r.arrayBuffer()) : null;
  };
  const rows = async (p = '') => {
    const r = await fetch(`${base}/${p}${p ? '/' : ''}`, { headers: { Authorization: ann.token, Accept: 'application/json' } });
    const j = await r.json();
    return (j.rows || j).map((x) => x.name);
  };
  const until = async (what, fn, ms = 15000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = await fn();
      if (v) return v;
      if (Date.now() > end) throw new Error(`waited for ${what}`);
      await h.sleep(100);
    }
  };
  const git = (...args) => {
    try {
      return execFileSync('git', ['-C', path.join(server.dir, 'repos/annlee/notes'), ...args], { encoding: 'utf8', env: { PATH: process.env.PATH, HOME: server.dir }, stdio: ['ignore', 'pipe', 'ignore'] });
    } catch {
      return null;
    }
  };
  // The middle of what shows of an element in the window, where a hand can press it: a card of
  // the grid's second row may reach below the window, and a press there finds nothing.
  const centre = async (page, sel) => {
    const b = await page.locator(sel).boundingBox();
    const v = page.viewportSize();
    const [left, right] = [Math.max(b.x, 0), Math.min(b.x + b.width, v.width)];
    const [top, bottom] = [Math.max(b.y, 0), Math.min(b.y + b.height, v.height)];
    assert.ok(right > left && bottom > top, `${sel} shows in the window`);
    const at = { x: (left + right) / 2, y: (top + bottom) / 2 };
    assert.ok(await page.locator(sel).evaluate((n, p) => n.contains(document.elementFromPoint(p.x, p.y)), at), `${sel} lies at ${at.x},${at.y}`);
    return at;
  };
  const card = (name) => `.grid .card[aria-label="open ${name}"]`;
  const open = async (page, at = '/annlee/notes') => {
    await page.goto(`${server.base}${at}`);
    await page.waitForSelector(`${card('a.md')}[data-zull-carry]`);
  };

  await t.test('a press that moves 3 px opens the card; 4 px carries it into a folder, and the keeper commits the move', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await open(page);
    const a = await centre(page, card('a.md'));
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    await page.mouse.move(a.x + 3, a.y);
    await page.mouse.up();
    await page.waitForFunction(() => location.pathname === '/annlee/notes/a.md');
    await open(page);

    const to = await centre(page, card('sub'));
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    await page.mouse.move(a.x + 4, a.y);
    assert.equal(await page.locator(`${card('a.md')}.flying`).count(), 1, 'carrying after 4 px');
    await page.mouse.move(to.x, to.y, { steps: 8 });
    await page.waitForSelector(`${card('sub')}[data-zull-over]`);
    await page.mouse.up();
    await until('the move', async () => (await read('sub/a.md'))?.toString() === '# a\n' && (await read('a.md')) === null);
    await page.waitForFunction(() => !document.querySelector('.grid .card[aria-label="open a.md"]'));
    assert.equal(await page.evaluate(() => location.pathname), '/annlee/notes', 'a carry opens nothing');
    await until('the commit', () => git('show', 'HEAD:sub/a.md') === '# a\n' && git('cat-file', '-e', 'HEAD:a.md') === null, 25000);
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('dropped nowhere it flies home; held over a folder it opens it', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/notes`);
    await page.waitForSelector(`${card('gone.bin')}[data-zull-carry]`);
    const g = await centre(page, card('gone.bin'));
    // A spot of the page well within its edges that is no card.
    const bareSpot = () =>
      page.evaluate(() => {
        for (let y = 60; y < innerHeight - 60; y += 20) {
          for (let x = 60; x < innerWidth - 60; x += 20) if (!document.elementFromPoint(x, y)?.closest('.card')) return { x, y };
        }
        return null;
      });
    const bare = await bareSpot();
    assert.ok(bare, 'a bare spot');
    await page.mouse.move(g.x, g.y);
    await page.mouse.down();
    await page.mouse.move(bare.x, bare.y, { steps: 5 });
    assert.equal(await page.locator(`${card('gone.bin')}.flying`).count(), 1, 'carried');
    await page.mouse.up();
    await page.waitForFunction(() => !document.querySelector('.flying'));
    assert.ok(await read('gone.bin'), 'still there');
    assert.equal(await page.evaluate(() => location.pathname), '/annlee/notes');
    assert.equal(await page.locator(card('gone.bin')).count(), 1);

    // Held over a folder for less than 700 ms it stays shut; longer, it opens.
    const to = await centre(page, card('in'));
    await page.mouse.move(g.x, g.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 6 });
    await h.sleep(400);
    await page.mouse.move(bare.x, bare.y, { steps: 3 });
    await h.sleep(500);
    assert.equal(await page.evaluate(() => location.pathname), '/annlee/notes');
    await page.mouse.move(to.x, to.y, { steps: 3 });
    await page.waitForFunction(() => location.pathname === '/annlee/notes/in', null, { timeout: 3000 });
    await page.waitForSelector(card('x.md'));
    // Dropped on the open folder's ground, it lands in that folder.
    const ground = await bareSpot();
    await page.mouse.move(ground.x, ground.y, { steps: 4 });
    await page.waitForSelector('#stage[data-zull-over]');
    await page.mouse.up();
    await until('the move', async () => (await read('in/gone.bin'))?.equals(bytes));
    // And back again, by the same hand.
    await page.waitForSelector(`${card('gone.bin')}[data-zull-carry]`);
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('what lands where, the edge keeps 64, and a landing that fails brings the things home', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/notes`);
    await page.waitForSelector(`${card('sub')}[data-zull-carry]`);
    const got = await page.evaluate(async () => {
      const land = await import('/land.js');
      const edge = await import('/edge.js');
      const kinds = ['.chats/abc', '.chats/abc/0000000001234-m1.json', '.people/role[edit]', '.people/bob', '.domains/x.org', '.zull/here/bot', '@log/t[3,7]', 'a/b.md', '.chats/abc/pic.png'].map(land.kindOf);
      // Without the chat code's doings a chat lands nowhere: boot lends them, so take them back first.
      land.useChats(null);
      const takes = [
        [['a.md'], 'sub/'],
        [['sub/a.md'], 'sub/'],
        [['sub'], 'sub/inner/'],
        [['a.md'], '.chats/x/'],
        [['.people/bob'], '.people/role[edit]'],
        [['.people/bob'], 'sub/'],
        [['a.md', '.chats/c/f.png'], 'sub/'],
        [['.chats/c/f.png'], 'sub/'],
        [['a.md'], 'b.md'],
        [['a.md'], 'a.md'],
        [['.chats/abc'], '@log/t[3,7]'],
      ].map(([what, where]) => land.takes(what, where));
      const told = [];
      land.useChats({ when: async (id, when, span) => (told.push([id, when, span]), true) });
      await land.land(['.chats/abc'], '@log/t[3,7]');
      await land.land(['.chats/abc'], '@log/t[2.5]');
      const ran = [];
      const before = edge.kept();
      for (let i = 0; i < 65; i++) edge.undoable(() => void ran.push(i));
      const keptNow = edge.kept() - before;
      for (let i = 0; i < 64; i++) await edge.undo();
      return { kinds, takes, told, keptNow, ran, more: await edge.undo() };
    });
    assert.deepEqual(got.kinds, ['chat', 'said', 'role', 'person', 'domain', 'here', 'moment', 'file', 'file']);
    assert.deepEqual(got.takes, [true, false, false, false, true, false, false, true, true, false, false]);
    assert.deepEqual(got.told, [['abc', 3000, 4000], ['abc', 2500, null]]);
    assert.equal(got.keptNow, 64);
    assert.deepEqual(got.ran, Array.from({ length: 64 }, (_, i) => 64 - i), 'the newest first, the oldest dropped');
    assert.equal(got.more, false);

    // A target that refuses: the card flies back where it was and nothing moved.
    await page.evaluate(() => {
      const no = document.createElement('div');
      no.id = 'refuses';
      no.style.cssText = 'position:fixed;right:40px;bottom:40px;width:120px;height:120px;z-index:50';
      no.zullTakes = () => ({ land: async () => false });
      document.body.append(no);
    });
    const s = await centre(page, card('sub'));
    const was = await page.locator(card('sub')).boundingBox();
    const to = await centre(page, '#refuses');
    await page.mouse.move(s.x, s.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 6 });
    await page.waitForSelector('#refuses[data-zull-over]');
    await page.mouse.up();
    await page.waitForFunction(() => !document.querySelector('.flying'));
    const now = await page.locator(card('sub')).boundingBox();
    assert.deepEqual(now, was);
    assert.ok(await read('sub/keep.md'));
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('a person onto a role gets it, and a person carried away leaves; each undone from the edge', async () => {
    await h.signUp(server, 'bob@example.com', 'Bob Ray');
    await h.put(server, ann.token, 'annlee/notes', '.people/bobray', 'view');
    const role = async () => {
      const line = ((await read('.people')) || '').toString().split('\n').find((l) => l.split(/\s+/)[0] === 'bobray');
      return line ? line.trim().split(/\s+/)[1] : null;
    };
    assert.equal(await role(), 'view');
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/notes`);
    await page.waitForSelector(`${card('sub')}[data-zull-carry]`);
    const step = (fn) => page.evaluate(async (f) => {
      const land = await import('/land.js');
      const edge = await import('/edge.js');
      return { land: (w, at) => land.land(w, at), away: (w) => land.away(w), undo: () => edge.undo() }[f[0]](...f.slice(1));
    }, fn);
    assert.equal(await step(['land', ['.people/bobray'], '.people/role[edit]']), true);
    assert.equal(await role(), 'edit');
    assert.equal(await step(['undo']), true);
    assert.equal(await role(), 'view');
    assert.equal(await step(['away', ['.people/bobray']]), true);
    assert.equal(await role(), null);
    assert.equal(await step(['undo']), true);
    assert.equal(await role(), 'view');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('carried off the left edge it is deleted; carried back past 72 px it returns with its bytes', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/notes/in`);
    await page.waitForSelector(`${card('gone.bin')}[data-zull-carry]`);
    const g = await centre(page, card('gone.bin'));
    await page.mouse.move(g.x, g.y);
    await page.mouse.down();
    await page.mouse.move(2, g.y, { steps: 10 });
    await page.mouse.up();
    await until('the deletion', async () => (await read('in/gone.bin')) === null);
    const pile = page.locator('.edge-pile[data-side="left"]');
    await pile.waitFor({ state: 'attached' });
    await page.waitForFunction(() => !document.querySelector('.grid .card[aria-label="open gone.bin"]'));

    // Away from the edge it hides; near it, it peeks out.
    await page.mouse.move(300, g.y);
    assert.equal(await pile.evaluate((p) => p.classList.contains('peeking')), false);
    await page.mouse.move(40, g.y);
    await page.waitForFunction(() => document.querySelector('.edge-pile').classList.contains('peeking'));
    await h.sleep(400);
    const seen = await pile.boundingBox();
    assert.ok(seen.x + seen.width > 0 && seen.x < 40, `peeking at ${seen.x}+${seen.width}`);
    const py = seen.y + seen.height / 2;

    // Brought in only 60 px, it stays gone.
    await page.mouse.move(10, py);
    await page.mouse.down();
    await page.mouse.move(60, py, { steps: 4 });
    await page.mouse.up();
    await h.sleep(500);
    assert.equal(await read('in/gone.bin'), null);
    assert.equal(await pile.count(), 1);

    await page.mouse.move(40, py);
    await page.mouse.move(10, py);
    await page.mouse.down();
    await page.mouse.move(200, py, { steps: 6 });
    await page.mouse.up();
    const back = await until('the return', () => read('in/gone.bin'));
    assert.ok(back.equals(bytes), 'the same bytes');
    await pile.waitFor({ state: 'detached' });
    await page.waitForSelector(card('gone.bin'));
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('a folder carried off the right edge goes whole and comes back whole', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/notes`);
    await page.waitForSelector(`${card('box')}[data-zull-carry]`);
    const b = await centre(page, card('box'));
    const w = page.viewportSize().width;
    await page.mouse.move(b.x, b.y);
    await page.mouse.down();
    await page.mouse.move(w - 2, b.y, { steps: 10 });
    await page.mouse.up();
    await until('the deletion', async () => (await read('box/one.txt')) === null && !(await rows()).includes('box'));
    const pile = page.locator('.edge-pile[data-side="right"]');
    await pile.waitFor({ state: 'attached' });
    await page.mouse.move(w - 30, b.y);
    await page.waitForFunction(() => document.querySelector('.edge-pile[data-side="right"]').classList.contains('peeking'));
    await h.sleep(400);
    const seen = await pile.boundingBox();
    const py = seen.y + seen.height / 2;
    await page.mouse.move(w - 10, py);
    await page.mouse.down();
    await page.mouse.move(w - 200, py, { steps: 6 });
    await page.mouse.up();
    await until('the return', async () => (await read('box/deep/two.bin'))?.equals(bytes));
    assert.equal((await read('box/one.txt')).toString(), 'one\n');
    await page.waitForSelector(card('box'));
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('a pasted image arrives named by the time; a named file keeps its name', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await open(page, '/annlee/notes/sub');
    await page.evaluate((hex) => {
      const data = new Uint8Array(hex.match(/../g).map((b) => parseInt(b, 16)));
      for (const [name, type] of [['image.png', 'image/png'], ['kept.txt', 'text/plain']]) {
        const dt = new DataTransfer();
        dt.items.add(new File([data], name, { type }));
        document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      }
    }, png.toString('hex'));
    const names = await until('the pasted files', async () => {
      const n = await rows('sub');
      return n.includes('kept.txt') && n.some((x) => x.endsWith('.png')) ? n : null;
    });
    const pic = names.find((x) => x.endsWith('.png'));
    assert.match(pic, /^\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d(-\d+)?\.png$/);
    assert.ok(!names.includes('image.png'));
    assert.ok((await read(`sub/${pic}`)).equals(png));
    assert.ok((await read('sub/kept.txt')).equals(png));
    await page.waitForSelector(card(pic));
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('pasted text: an address becomes a link, one of the app walks there, other words open the field', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await open(page, '/annlee/notes/sub');
    const paste = (text) =>
      page.evaluate((t) => {
        const dt = new DataTransfer();
        dt.setData('text/plain', t);
        document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      }, text);
    await paste('www.example.org/a/page');
    await until('the link', async () => (await read('sub/example.org.link'))?.toString() === 'https://www.example.org/a/page');
    await page.waitForSelector(card('example.org.link'));
    await paste(`${server.base}/annlee/notes/in`);
    await page.waitForFunction(() => location.pathname === '/annlee/notes/in');
    assert.ok(!(await rows('in')).some((n) => n.endsWith('.link')), 'no link for the app itself');
    await paste('two words');
    await page.waitForFunction(() => document.activeElement?.value === 'two words');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('a file dropped on a file is gathered with it into a new folder', async () => {
    const page = await h.openPage(server, { token: ann.token });
    await page.goto(`${server.base}/annlee/notes/sub`);
    await page.waitForSelector(`${card('kept.txt')}[data-zull-carry]`);
    const from = await centre(page, card('kept.txt'));
    const to = await centre(page, card('keep.md'));
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 6 });
    await page.waitForSelector(`${card('keep.md')}[data-zull-over]`);
    await page.mouse.up();
    await until('the new folder', async () => (await read('sub/keep/kept.txt'))?.equals(png) && (await read('sub/keep/keep.md'))?.toString() === 'keep\n');
    assert.equal(await read('sub/keep.md'), null);
    await page.waitForSelector(card('keep'));
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('a folder dropped on a folder card arrives in it whole, its .git left out', async () => {
    const outside = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-drop-'));
    t.after(() => fs.rmSync(outside, { recursive: true, force: true }));
    const tree = path.join(outside, 'album');
    fs.mkdirSync(path.join(tree, 'inner/deep'), { recursive: true });
    fs.mkdirSync(path.join(tree, '.git'));
    fs.writeFileSync(path.join(tree, 'one.txt'), 'one\n');
    fs.writeFileSync(path.join(tree, 'inner/two.bin'), bytes);
    fs.writeFileSync(path.join(tree, 'inner/deep/three.md'), '# three\n');
    fs.writeFileSync(path.join(tree, '.git/config'), '[core]\n');
    const page = await h.openPage(server, { token: ann.token });
    await open(page, '/annlee/notes/sub');
    const at = await centre(page, card('keep'));
    const cdp = await page.context().newCDPSession(page);
    const data = { items: [], files: [tree], dragOperationsMask: 1 };
    for (const type of ['dragEnter', 'dragOver', 'drop']) await cdp.send('Input.dispatchDragEvent', { type, x: at.x, y: at.y, data });
    await until('the folder', async () => (await read('sub/keep/album/inner/deep/three.md'))?.toString() === '# three\n');
    assert.equal((await read('sub/keep/album/one.txt')).toString(), 'one\n');
    assert.ok((await read('sub/keep/album/inner/two.bin')).equals(bytes));
    assert.ok(!(await rows('sub/keep/album')).includes('.git'));
    assert.ok(!(await rows('sub')).includes('album'));
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });
});
