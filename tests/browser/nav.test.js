// Walking the app: back and forward through places, folders and files; a worded place;
// the location state's chats rule; links that must do nothing.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const h = require('./lib/harness');

test('navigation', async (t) => {
  const server = await h.serverFor(t);
  const ann = await h.signUp(server, 'ann@example.com', 'Ann Lee');
  const bob = await h.signUp(server, 'bob@example.com', 'Bob Ray');
  const talk = '<!doctype html><title>talk</title><script>' +
    "parent.postMessage({ visit: 'https://example.org/' }, '*');" +
    "setTimeout(() => parent.postMessage({ keydown: { key: 'Escape' } }, '*'), 300);</script>";
  await h.placeWith(server, ann.token, 'annlee', 'notes', { 'a.md': '# a\n', 'sub/b.md': '# b\n', 'bad.link': 'javascript:alert(1)\n', 'talk.html': talk });
  await h.placeWith(server, ann.token, 'annlee', 'other', { 'c.md': '# c\n' });
  await h.placeWith(server, bob.token, 'bobray', 'secret', { 'in.md': 'inside\n' });
  await h.put(server, bob.token, 'bobray/secret', '.people/*', 'view open-sesame');

  const page = await h.openPage(server, { token: ann.token });
  const at = () => page.evaluate(() => location.pathname);
  const shown = () => page.evaluate(async () => {
    const s = await import('/core/state.js');
    return `${s.getRoot().key}|${s.getPath()}`;
  });
  const settle = (p, want) => (want === undefined ? page.waitForFunction((w) => location.pathname === w, p) : p.waitForFunction((w) => location.pathname === w, want));

  await t.test('back and forward through places, folders and files', async () => {
    await page.goto(`${server.base}/`);
    await page.waitForSelector('html[data-booted]');
    await settle('/annlee');
    await page.locator('.card[aria-label="open notes"]').click();
    await settle('/annlee/notes');
    await page.locator('.card[aria-label="open sub"]').click();
    await settle('/annlee/notes/sub');
    await page.locator('.card[aria-label="open b.md"]').click();
    await settle('/annlee/notes/sub/b.md');
    await page.waitForSelector('section.opened[data-zull-at="sub/b.md"]');
    assert.equal(await shown(), 'annlee/notes@main|sub/b.md');

    await page.goBack();
    await settle('/annlee/notes/sub');
    await page.waitForSelector('section.opened', { state: 'detached' });
    await page.goBack();
    await settle('/annlee/notes');
    await page.goBack();
    await settle('/annlee');
    assert.equal(await shown(), 'annlee|');
    await page.goForward();
    await settle('/annlee/notes');
    await page.goForward();
    await page.goForward();
    await settle('/annlee/notes/sub/b.md');
    await page.waitForSelector('section.opened[data-zull-at="sub/b.md"]');
    // A walk to another place and back again.
    await page.evaluate(() => import('/nav.js').then((n) => n.walkTo('/annlee/other/c.md')));
    await page.waitForSelector('section.opened[data-zull-at="c.md"]');
    assert.equal(await shown(), 'annlee/other@main|c.md');
    await page.goBack();
    await settle('/annlee/notes/sub/b.md');
    await page.waitForSelector('section.opened[data-zull-at="sub/b.md"]');
    assert.deepEqual(page.faults, []);
  });

  await t.test('committing a chats path commits the place root', async () => {
    // The stage follows each commit; the chats mount itself is not served yet.
    page.allow(/\/\.chats\//);
    const paths = await page.evaluate(async () => {
      const s = await import('/core/state.js');
      const out = [];
      for (const p of ['.chats', '.chats/', '.chats/0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d', '.chats/0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d/', '.chats/x/y', 'sub/b.md', '.chatsy']) {
        s.commit({ path: p });
        out.push(s.getPath());
      }
      return out;
    });
    assert.deepEqual(paths, ['', '', '', '', '.chats/x/y', 'sub/b.md', '.chatsy']);
    await page.evaluate(() => import('/nav.js').then((n) => n.walkTo('/annlee/notes')));
    await settle('/annlee/notes');
  });

  await t.test('a chat address opens its place; a place out of sight falls back to its owner', async () => {
    await h.placeWith(server, bob.token, 'bobray', 'hidden', { 'x.md': 'x\n' });
    await page.evaluate(() => import('/nav.js').then((n) => n.walkTo('/annlee/other/.chats/0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d')));
    await page.waitForFunction(() => document.querySelector('.card[aria-label="open c.md"]'));
    assert.equal(await shown(), 'annlee/other@main|');
    assert.equal(await page.evaluate(() => location.search), '?chat=0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d');
    page.allow(/\/open$/);
    await page.evaluate(() => import('/nav.js').then((n) => n.walkTo('/bobray/hidden/x.md')));
    await settle('/bobray');
    assert.equal(await shown(), 'bobray|');
    await page.evaluate(() => import('/nav.js').then((n) => n.walkTo('/annlee/notes')));
    await settle('/annlee/notes');
  });

  await t.test('a javascript: link does nothing', async () => {
    let dialogs = 0;
    page.on('dialog', (d) => {
      dialogs++;
      d.dismiss();
    });
    await page.locator('.card[aria-label="open bad.link"]').click();
    await page.waitForSelector('section.opened[data-zull-at="bad.link"] .link-dead');
    assert.equal(await page.locator('section.opened a').count(), 0);
    const before = await page.evaluate(() => location.href);
    await page.evaluate(() => import('/nav.js').then((n) => n.followLink('javascript:alert(1)')));
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    assert.equal(dialogs, 0);
    assert.equal(await page.evaluate(() => location.href), before);
    assert.equal(page.context().pages().length, 1);
  });

  await t.test('a worded place asks for its word, refuses a wrong one, then opens', async () => {
    page.allow(/\/open$/);
    await page.evaluate(() => import('/nav.js').then((n) => n.walkTo('/bobray/secret/in.md')));
    await page.waitForFunction(() => document.querySelector('#field-prompt')?.textContent === 'the word?');
    assert.equal(await at(), '/bobray/secret/in.md');
    await page.keyboard.type('open-says-me');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('#field-prompt').textContent === 'not the word — try again');
    assert.equal(await page.locator('section.opened[data-zull-at="in.md"]').count(), 0);
    assert.doesNotMatch(await shown(), /^bobray/);
    await page.keyboard.type('open-sesame');
    await page.keyboard.press('Enter');
    await page.waitForSelector('section.opened[data-zull-at="in.md"]');
    assert.match(await shown(), /^bobray\/secret@main\|in.md$/);
    await page.waitForSelector('#field', { state: 'hidden' });
    assert.deepEqual(page.faults, []);
  });
  await t.test("a place with branches walks into them, makes a new one, and opens each", async () => {
    // A branch starts from the place's first commit, which the keeper makes.
    const folder = require('node:path').join(server.dir, 'repos/annlee/other');
    const until = Date.now() + 20000;
    while (Date.now() < until) {
      try {
        require('node:child_process').execFileSync('git', ['-C', folder, 'rev-parse', '--verify', '-q', 'HEAD'], { env: { PATH: process.env.PATH } });
        break;
      } catch {
        await h.sleep(200);
      }
    }
    const home = await h.baseOf(server, ann.token, 'annlee');
    const made = await fetch(`${home}/other%40draft/`, { method: 'PUT', headers: { Authorization: ann.token }, body: '' });
    assert.equal(made.status, 204);
    await page.evaluate(() => import('/nav.js').then((n) => n.walkTo('/annlee')));
    await settle('/annlee');
    await page.locator('.card[aria-label="open other"]').click();
    await page.waitForSelector('.card[aria-label="open other@draft"]');
    assert.equal(await page.locator('.card[aria-label="open other@main"]').count(), 1);
    assert.equal(await page.evaluate(() => location.pathname), '/annlee');
    // The empty card makes a branch of the cleaned name.
    await page.locator('.card-empty').click();
    await page.waitForFunction(() => document.querySelector('#field-prompt').textContent === 'a name for the new branch of other?');
    await page.keyboard.type('Big Idea!');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.card[aria-label="open other@big-idea"]');
    // Esc walks back out of the branches; a branch card opens that branch.
    await page.keyboard.press('Escape');
    await page.waitForSelector('.card[aria-label="open other@draft"]', { state: 'detached' });
    assert.equal(await page.evaluate(() => location.pathname), '/annlee');
    await page.locator('.card[aria-label="open other"]').click();
    await page.locator('.card[aria-label="open other@draft"]').click();
    await settle('/annlee/other@draft');
    assert.equal(await shown(), 'annlee/other@draft|');
    await page.waitForSelector('.card[aria-label="open c.md"]');
    await page.evaluate(() => import('/nav.js').then((n) => n.walkTo('/annlee/notes')));
    await settle('/annlee/notes');
    assert.deepEqual(page.faults, []);
  });

  await t.test('walking out of the branches while a new one is being made stays out', async () => {
    await page.evaluate(() => import('/nav.js').then((n) => n.walkTo('/annlee')));
    await settle('/annlee');
    await page.locator('.card[aria-label="open other"]').click();
    await page.waitForSelector('.card[aria-label="open other@draft"]');
    await page.locator('.card-empty').click();
    await page.waitForFunction(() => document.querySelector('#field-prompt').textContent === 'a name for the new branch of other?');
    // Listings come slowly, so the person is gone before the new branch is listed.
    const slow = (route, req) =>
      req.method() === 'GET' && (req.headers().accept || '').includes('application/json')
        ? setTimeout(() => route.continue().catch(() => {}), 800)
        : route.continue();
    await page.route('**/*', slow);
    await page.keyboard.type('quick');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#field', { state: 'hidden' });
    await page.keyboard.press('Escape');
    await page.waitForSelector('.card[aria-label="open other"]');
    await h.sleep(2500);
    await page.unroute('**/*', slow);
    assert.equal(await page.locator('.card[aria-label^="open other@"]').count(), 0, 'the branches came back');
    assert.equal(await at(), '/annlee');
    await page.evaluate(() => import('/nav.js').then((n) => n.walkTo('/annlee/notes')));
    await settle('/annlee/notes');
    assert.deepEqual(page.faults, []);
  });

  await t.test('a place served at a domain shows it on its card, and pressing it visits the site', async () => {
    await h.put(server, ann.token, 'annlee/notes', '.domains/annlee.localhost', '');
    await page.evaluate(() => import('/nav.js').then((n) => n.walkTo('/annlee')));
    await settle('/annlee');
    const live = page.locator('.card[aria-label="open notes"] .card-live');
    await live.waitFor();
    assert.equal(await live.textContent(), 'annlee.localhost');
    // The site itself is out of reach here: a stand-in answers for it.
    await page.context().route('https://annlee.localhost/**', (r) => r.fulfill({ contentType: 'text/html', body: '<title>site</title>' }));
    const opened = page.context().waitForEvent('page');
    await live.click();
    const site = await opened;
    await site.waitForLoadState();
    assert.equal(site.url().replace(/\/$/, ''), 'https://annlee.localhost');
    await site.close();
    assert.equal(await page.evaluate(() => location.pathname), '/annlee');
    await page.evaluate(() => import('/nav.js').then((n) => n.walkTo('/annlee/notes')));
    await settle('/annlee/notes');
    assert.deepEqual(page.faults, []);
  });

  await t.test("a framed page's link to another site is visited and its Esc steps back", async () => {
    await page.context().route('https://example.org/**', (r) => r.fulfill({ contentType: 'text/html', body: '<title>elsewhere</title>' }));
    const opened = page.context().waitForEvent('page');
    await page.evaluate(() => import('/nav.js').then((n) => n.walkTo('/annlee/notes/talk.html')));
    await page.waitForSelector('section.opened[data-zull-at="talk.html"] iframe');
    const site = await opened;
    await site.waitForLoadState();
    assert.equal(site.url(), 'https://example.org/');
    await site.close();
    await settle('/annlee/notes');
    await page.waitForSelector('section.opened', { state: 'detached' });
    assert.deepEqual(page.faults, []);
  });

  await t.test('a place event "go" moves the app: ".." steps back, an address walks there', async () => {
    await page.evaluate(() => import('/nav.js').then((n) => n.walkTo('/annlee/notes/sub/b.md')));
    await page.waitForSelector('section.opened[data-zull-at="sub/b.md"]');
    const base = await h.baseOf(server, ann.token, 'annlee/notes');
    // The notice goes to the place's open streams: wait until the page's own is there.
    const tell = async (body) => {
      const r = await fetch(`${base}/.zull/go`, { method: 'POST', headers: { Authorization: ann.token }, body });
      assert.equal(r.status, 204);
    };
    await page.waitForSelector('html[data-heard]');
    await tell('..');
    await settle('/annlee/notes/sub');
    await tell('a.md');
    await settle('/annlee/notes/a.md');
    await page.waitForSelector('section.opened[data-zull-at="a.md"]');
    assert.deepEqual(page.faults, []);
  });
  await page.closeAll();

  await t.test('anyone may read a place open to everyone, and write nothing there', async () => {
    await h.put(server, ann.token, 'annlee/other', '.people/*', 'view');
    const anyone = await h.openPage(server);
    await anyone.goto(`${server.base}/annlee/other/c.md`);
    const area = anyone.locator('section.opened[data-zull-at="c.md"] textarea');
    await area.waitFor();
    assert.equal(await area.inputValue(), '# c\n');
    assert.equal(await area.evaluate((a) => a.readOnly), true);
    assert.equal(await anyone.locator('#sign-in').textContent(), 'sign in');
    await anyone.waitForSelector('html[data-heard]');
    assert.deepEqual(anyone.faults, []);
    await anyone.closeAll();
  });

  await t.test("someone else's places are marked by their owner's face, one's own by the folder", async () => {
    const visitor = await h.openPage(server, { token: bob.token });
    const mark = (name) => visitor.evaluate((n) => {
      const row = document.querySelector(`.card[aria-label="open ${n}"] .thing`);
      const face = row?.querySelector('.face');
      return face ? `face ${face.getAttribute('aria-label')} ${face.textContent}` : row?.querySelector('use')?.getAttribute('href').split('#')[1];
    }, name);
    await visitor.goto(`${server.base}/annlee`);
    await visitor.waitForSelector('.card[aria-label="open other"]');
    assert.equal(await mark('other'), 'face annlee A');
    await visitor.evaluate(() => import('/nav.js').then((n) => n.walkTo('/bobray')));
    await visitor.waitForSelector('.card[aria-label="open secret"]');
    assert.equal(await mark('secret'), 'folder');
    assert.deepEqual(await h.unnamedControls(visitor), []);
    assert.deepEqual(visitor.faults, []);
    await visitor.closeAll();
  });

  await t.test('the desktop window keeps no history and reopens where it was left', async () => {
    const win = await h.openPage(server, { token: ann.token });
    await win.addInitScript(() => (window.zullShell = {}));
    await win.goto(`${server.base}/annlee/notes`);
    await win.waitForSelector('.card[aria-label="open sub"]');
    const length = await win.evaluate(() => history.length);
    await win.locator('.card[aria-label="open sub"]').click();
    await settle(win, '/annlee/notes/sub');
    await win.evaluate(() => import('/nav.js').then((n) => n.walkTo('/annlee/other/c.md')));
    await settle(win, '/annlee/other/c.md');
    assert.equal(await win.evaluate(() => history.length), length);
    assert.equal(await win.evaluate(() => localStorage.getItem('here')), '/annlee/other/c.md');
    await win.goto(`${server.base}/`);
    await settle(win, '/annlee/other/c.md');
    await win.waitForSelector('section.opened[data-zull-at="c.md"]');
    assert.deepEqual(win.faults, []);
    await win.closeAll();
  });
});
