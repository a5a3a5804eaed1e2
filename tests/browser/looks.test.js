// The toolkit's faces and icons, the hand pointer, the sounds and the looks of places, in a real browser.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const h = require('./lib/harness');

// Where the pointer stands now: the file name of the picture the root wears.
const worn = (page, frame) =>
  page.evaluate((inFrame) => {
    const doc = inFrame ? document.querySelector('iframe').contentDocument : document;
    const c = getComputedStyle(doc.documentElement).cursor;
    const m = c.match(/hand\/([a-z0-9-]+\.png)/);
    return m ? m[1] : c;
  }, frame);

async function hoverCentre(page, selector) {
  const box = await page.locator(selector).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 2 });
  await h.sleep(30);
}

// The kit's, the brand's and the app's sheets and the pointer, in the shell's order; a shell that
// does not carry them yet is given them here, ahead of its own sheet.
async function wearKit(page) {
  await page.evaluate(async () => {
    const have = (name) => [...document.styleSheets].some((s) => (s.href || '').endsWith(name));
    const before = document.head.querySelector('link[rel="stylesheet"]');
    for (const name of ['vendor/plimsk/plimsk.css', 'vendor/brand/design/styles.css', 'zull.css']) {
      if (have(name)) continue;
      const l = Object.assign(document.createElement('link'), { rel: 'stylesheet', href: name });
      const loaded = new Promise((r) => l.addEventListener('load', r, { once: true }));
      document.head.insertBefore(l, before);
      await loaded;
    }
    if (!window.zullTalk) await import('/cursor.js');
  });
  await page.waitForFunction(() => !!window.zullTalk);
}

// A page of the app's own origin, booted, with the toolkit loaded.
async function appPage(server, opts) {
  const page = await h.openPage(server, opts);
  await page.goto(`${server.base}/`);
  await page.waitForFunction(() => document.documentElement.hasAttribute('data-booted'));
  await wearKit(page);
  return page;
}

test('looks', async (t) => {
  const server = await h.serverFor(t);

  await t.test('faces take the colours of their names and every control has a name', async () => {
    const page = await appPage(server);
    const got = await page.evaluate(async () => {
      const dom = await import('/core/dom.js');
      const box = document.createElement('div');
      box.id = 'toolkit';
      box.style.cssText = 'position:fixed;left:0;top:0;z-index:2147483000;display:flex;gap:8px;background:#fff';
      document.body.append(box);
      const ab = dom.faceNamed('ab');
      const g = dom.faceNamed('g');
      box.append(ab, g, dom.faceNamed(''), dom.accountFace(''), dom.faceOf({ agent: 'claude' }), dom.faceOf({ who: '*' }));
      box.append(dom.hit('download', 'download it', () => (window.pressed = true)), dom.clock({ full: true }), dom.plus());
      const probe = document.createElement('i');
      box.append(probe);
      const hue = (v) => ((probe.style.color = `var(${v})`), getComputedStyle(probe).color);
      const sprite = await (await fetch(dom.sprite('x').split('#')[0])).text();
      const ids = [...new DOMParser().parseFromString(sprite, 'image/svg+xml').querySelectorAll('symbol')].map((s) => s.id);
      await new Promise((r) => setTimeout(r, 300));
      return {
        abBg: getComputedStyle(ab).backgroundColor,
        abInk: getComputedStyle(ab).color,
        gBg: getComputedStyle(g).backgroundColor,
        gInk: getComputedStyle(g).color,
        sand: hue('--hue-sand'),
        clay: hue('--hue-clay'),
        letter: ab.textContent,
        round: getComputedStyle(ab).borderRadius,
        iconLoaded: [...box.querySelectorAll('img')].filter((i) => i.complete && i.naturalWidth > 0).map((i) => new URL(i.src).pathname),
        ids,
      };
    });
    assert.equal(got.abBg, got.sand);
    assert.equal(got.abInk, 'rgb(26, 26, 26)');
    assert.equal(got.gBg, got.clay);
    assert.equal(got.gInk, 'rgb(255, 255, 255)');
    assert.equal(got.letter, 'A');
    assert.equal(got.round, '50%');
    assert.ok(got.iconLoaded.includes('/images/icon.png'), got.iconLoaded.join());
    assert.ok(got.iconLoaded.includes('/images/claude.svg'), got.iconLoaded.join());
    for (const name of ['check', 'download', 'star', 'spark', 'folder', 'close']) assert.ok(got.ids.includes(name), name);
    await page.click('#toolkit button');
    assert.equal(await page.evaluate(() => window.pressed), true);
    assert.deepEqual(await h.unnamedControls(page), []);
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test("the sheet's constants, renaming in place and the grounds of icons", async () => {
    const page = await appPage(server);
    page.allow(/nowhere\.png/);
    const got = await page.evaluate(async () => {
      const dom = await import('/core/dom.js');
      const { groundOf } = await import('/core/ground.js');
      return {
        appear: dom.lasts('--appear'),
        breathe: dom.lasts('--breathe'),
        unset: dom.lasts('--nothing-here'),
        ease: dom.ease(),
        cursors: dom.cssVar('--z-cursors'),
        least: dom.cssVar('--card-least'),
        red: dom.rgb('red'),
        icon: await groundOf('/images/icon.png'),
        missing: await groundOf('/images/nowhere.png'),
      };
    });
    assert.ok(got.ease, "the shell's head loads zull.css after the kit's and the brand's sheets");
    assert.deepEqual(got, {
      appear: 200, breathe: 1800, unset: 0, ease: 'cubic-bezier(.2, .8, .2, 1)', cursors: '2147483647', least: '250px',
      red: [255, 0, 0, 1], icon: '#1a1a1a', missing: '#fff',
    });

    // A label renamed in place: the stem is selected, Esc keeps the old name, leaving commits, a refusal puts it back.
    await page.evaluate(async () => {
      const { armRename } = await import('/core/util.js');
      const label = document.createElement('span');
      label.id = 'looks-label';
      label.textContent = 'notes.old.md';
      label.style.cssText = 'position:fixed;left:40px;top:40px;z-index:2147483000;background:#fff;padding:8px';
      document.body.append(label);
      window.commits = [];
      window.refuse = false;
      armRename(label, { commit: (name) => (window.commits.push(name), !window.refuse) });
    });
    const selected = () => page.evaluate(() => getSelection().toString());
    const label = page.locator('#looks-label');
    await label.click();
    assert.equal(await selected(), 'notes.old');
    await page.keyboard.press('Escape');
    assert.equal(await label.textContent(), 'notes.old.md');
    await label.click();
    await page.keyboard.type('plan  b');
    await page.evaluate(() => document.activeElement.blur());
    assert.equal(await label.textContent(), 'plan b.md');
    await page.evaluate(() => (window.refuse = true));
    await label.click();
    await page.keyboard.type('taken');
    await page.keyboard.press('Enter');
    await h.sleep(20);
    assert.equal(await label.textContent(), 'plan b.md');
    assert.deepEqual(await page.evaluate(() => window.commits), ['plan b.md', 'taken.md']);

    // Copying shows the check in place of the control's icon for a moment, then the icon again.
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base });
    const copied = await page.evaluate(async () => {
      const dom = await import('/core/dom.js');
      const b = dom.hit('copy', 'copy the address', () => {});
      document.body.append(b);
      const icon = () => b.querySelector('use')?.getAttribute('href');
      const ok = await dom.copyText('https://example.org/ann/notes', b);
      const during = icon();
      await new Promise((r) => setTimeout(r, 1600));
      return { ok, during, after: icon(), text: await navigator.clipboard.readText() };
    });
    assert.deepEqual(copied, {
      ok: true, during: '/vendor/plimsk/icons.svg#check', after: '/vendor/plimsk/icons.svg#copy', text: 'https://example.org/ann/notes',
    });
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('the pointer shows the hand in its poses', async () => {
    const page = await appPage(server);
    await page.evaluate(() => {
      const box = document.createElement('div');
      box.id = 'poses';
      box.style.cssText = 'position:fixed;inset:0;z-index:2147483000;background:#fff';
      box.innerHTML = `
        <a id="looks-link" href="#nowhere" style="position:absolute;left:20px;top:20px;padding:20px">a link</a>
        <input id="looks-field" aria-label="a field" style="position:absolute;left:20px;top:120px;width:200px">
        <div id="looks-border" style="position:absolute;left:20px;top:200px;width:60px;height:60px;cursor:col-resize"></div>
        <div id="looks-aim" style="position:absolute;left:120px;top:200px;width:60px;height:60px;cursor:crosshair"></div>
        <div id="looks-own" style="position:absolute;left:220px;top:200px;width:60px;height:60px;cursor:url(/images/icon.png), auto"></div>
        <div id="looks-empty" style="position:absolute;left:20px;top:320px;width:200px;height:100px"></div>`;
      document.body.append(box);
    });
    const cases = [
      ['#looks-link', 'pointer-light.png'],
      ['#looks-field', 'default-light.png'],
      ['#looks-border', 'pinch-light.png'],
      ['#looks-aim', 'pointer-light.png'],
      ['#looks-empty', 'default-light.png'],
    ];
    for (const [sel, want] of cases) {
      await hoverCentre(page, sel);
      assert.equal(await worn(page), want, sel);
    }
    // A page's own picture stays the page's.
    await hoverCentre(page, '#looks-own');
    assert.match(await worn(page), /^url\(.*icon\.png"?\), auto$/);

    // Held, the hand closes on what it holds and keeps its pose while it moves.
    await hoverCentre(page, '#looks-empty');
    await page.mouse.down();
    assert.equal(await worn(page), 'default-held-light.png');
    await hoverCentre(page, '#looks-link');
    assert.equal(await worn(page), 'default-held-light.png');
    await page.mouse.up();
    assert.equal(await worn(page), 'pointer-light.png');

    // A carry sets its word on the root.
    await page.evaluate(() => (document.documentElement.style.cursor = 'grabbing'));
    await h.sleep(30);
    assert.equal(await worn(page), 'grabbing-light.png');
    await page.evaluate(() => (document.documentElement.style.cursor = ''));

    // While the voice hears: lips over empty space, still the finger over a link.
    await page.evaluate(() => window.zullTalk.on(true));
    await hoverCentre(page, '#looks-empty');
    assert.equal(await worn(page), 'lips-0-light.png');
    await page.evaluate(() => window.zullTalk.open(1.3));
    assert.equal(await worn(page), 'lips-3-light.png');
    await hoverCentre(page, '#looks-link');
    assert.equal(await worn(page), 'pointer-light.png');
    await page.evaluate(() => window.zullTalk.on(false));

    // Dark: black edged in white, in the app and in a framed page.
    await page.evaluate(async () => {
      const f = document.createElement('iframe');
      f.title = 'a framed page';
      f.srcdoc = '<!doctype html><body style="margin:0"><a href="#x">in the frame</a></body>';
      f.style.cssText = 'position:absolute;left:320px;top:20px;width:200px;height:100px;border:0';
      document.getElementById('poses').append(f);
      await new Promise((r) => f.addEventListener('load', r, { once: true }));
    });
    await h.sleep(50);
    assert.match(await worn(page, true), /-light\.png$/);
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
    await hoverCentre(page, '#looks-empty');
    assert.equal(await worn(page), 'default-dark.png');
    assert.match(await worn(page, true), /-dark\.png$/);

    // Every picture the pointer wore was there to be shown.
    const statuses = await page.evaluate(async () => {
      const names = ['default', 'pointer', 'grabbing', 'pinch', 'default-held', 'lips-0', 'lips-6'];
      const out = [];
      for (const n of names)
        for (const theme of ['light', 'dark'])
          for (const size of ['', '@2x'])
            out.push((await fetch(`/vendor/brand/design/hand/${n}-${theme}${size}.png`)).status);
      return out;
    });
    assert.deepEqual([...new Set(statuses)], [200]);
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('a framed page of a place wears the hand, and turns dark with the app', async () => {
    const { username, token } = await h.signUp(server, 'kai@example.com', 'Kai Moss');
    await h.placeWith(server, token, username, 'pages', {
      'page.html': '<!doctype html><title>a page</title><body style="margin:0"><a id="go" href="#x" style="display:block;padding:40px">go</a></body>',
    });
    const page = await h.openPage(server, { token });
    await page.goto(`${server.base}/${username}/pages/page.html`);
    await wearKit(page);
    const framed = async () => {
      for (let i = 0; i < 100; i++) {
        const f = page.frames().find((fr) => fr !== page.mainFrame() && fr.url().includes('/page.html'));
        if (f) return f;
        await h.sleep(50);
      }
      throw new Error('the page is not framed');
    };
    const frame = await framed();
    const wornIn = () => frame.evaluate(() => {
      const c = getComputedStyle(document.documentElement).cursor;
      const m = c.match(/hand\/([a-z0-9-]+\.png)/);
      return m ? m[1] : c;
    });
    for (let i = 0; i < 40 && !/\.png$/.test(await wornIn()); i++) await h.sleep(50);
    assert.equal(await wornIn(), 'default-light.png');
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
    for (let i = 0; i < 40 && (await wornIn()) !== 'default-dark.png'; i++) await h.sleep(50);
    assert.equal(await wornIn(), 'default-dark.png');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('sounds play once loaded, and a missing one is silent', async () => {
    const page = await appPage(server);
    page.allow(/nowhere\.mp3/);
    const got = await page.evaluate(async () => {
      const s = await import('/sound.js');
      const t0 = performance.now();
      await s.lifts();
      const first = performance.now() - t0;
      const t1 = performance.now();
      await s.play('lifts');
      const second = performance.now() - t1;
      const t2 = performance.now();
      await s.play('nowhere');
      const missing = performance.now() - t2;
      await s.play('lands');
      const ear = s.earOf();
      const fetched = performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname).filter((p) => p.endsWith('.mp3'));
      return { first, second, missing, fetched, fft: ear.analyser.fftSize, buffer: ear.buffer.length, state: s.actx.state };
    });
    assert.ok(got.first >= 150 && got.first < 2000, `lifts took ${got.first} ms`);
    assert.ok(got.second >= 150, `the second lift took ${got.second} ms`);
    assert.ok(got.missing < 150, `a missing sound took ${got.missing} ms`);
    assert.equal(got.fft, 1024);
    assert.equal(got.buffer, 1024);
    assert.equal(got.state, 'running');
    const fetched = got.fetched;
    const lifts = fetched.filter((p) => p.endsWith('/lifts.mp3'));
    assert.equal(lifts.length, 1, fetched.join());
    // lifts() starts loading every sound: each is asked for once.
    for (const name of ['torvane', 'opens', 'lands', 'home', 'goes', 'back'])
      assert.ok(fetched.some((p) => p.endsWith(`/sound/${name}.mp3`)), name);
    assert.ok(fetched.includes('/images/om.mp3'));

    // A tap hears a stream through the "take" processor without sounding it, and stops when asked.
    const take = await page.evaluate(async () => {
      const s = await import('/sound.js');
      const ctx = new AudioContext({ sampleRate: 48000 });
      await ctx.resume();
      const tone = ctx.createOscillator();
      const out = ctx.createMediaStreamDestination();
      out.channelCount = 2;
      tone.connect(out);
      tone.start();
      const tap = await s.tapped(ctx);
      const heard = [];
      const stop = tap(out.stream, (m) => heard.push(m));
      await new Promise((r) => setTimeout(r, 400));
      stop();
      const n = heard.length;
      await new Promise((r) => setTimeout(r, 100));
      const loud = heard.some((m) => m.d[0].some((v) => Math.abs(v) > 0.5));
      const wav = s.wavOf(heard.map((m) => m.d), 48000);
      await ctx.close();
      return { n, after: heard.length, channels: heard[0]?.d.length, quantum: heard[0]?.d[0].length,
        rising: heard.every((m, i) => i === 0 || m.t > heard[i - 1].t), loud, wavBytes: wav.length };
    });
    assert.ok(take.n > 10, `${take.n} quanta heard`);
    assert.ok(take.after - take.n <= 2, 'nothing more after the stop');
    assert.equal(take.quantum, 128);
    assert.ok(take.rising);
    assert.ok(take.loud);
    assert.equal(take.wavBytes, 44 + take.after * 128 * take.channels * 3);
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test("a place's icon, colours and typeface wrap the app", async () => {
    const { username, token } = await h.signUp(server, 'lee@example.com', 'Lee Park');
    await h.placeWith(server, token, username, 'shop', {
      'index.html': '<!doctype html><link rel="shortcut icon" href="art/mark.svg"><title>shop</title><p>hi</p>',
      'favicon.png': 'not this one',
      'art/mark.svg': '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 2 2"><rect width="2" height="2" fill="#c00"/></svg>',
    });
    await h.placeWith(server, token, username, 'plain', {
      'FavIcon.SVG': '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 2 2"><circle cx="1" cy="1" r="1"/></svg>',
    });
    const page = await h.openPage(server, { token });
    const iconOf = () => page.evaluate(() => document.head.querySelector('link[rel~="icon"]')?.href ?? null);

    // Inside a folder of the place, where no card frames the home page: the looks below are
    // the only ones reported.
    await page.goto(`${server.base}/${username}/shop/art`);
    await wearKit(page);
    await page.waitForFunction(() => /art\/mark\.svg$/.test(document.head.querySelector('link[rel~="icon"]')?.href || ''));
    const base = await page.evaluate(async () => (await import('/core/state.js')).getRoot().url);
    assert.ok(base, 'the place is open');

    // The look its home page reports is kept, and worn: a dark ground makes the app dark.
    const took = await page.evaluate(async (b) => {
      const theme = await import('/core/theme.js');
      const home = new URL(b.replace(/\/?$/, '/'), location.href).href;
      return {
        stranger: theme.takeLook({ bg: 'rgb(20, 30, 40)', font: null }, home, 'https://elsewhere.example'),
        notHome: theme.takeLook({ bg: 'rgb(20, 30, 40)', font: null }, home + 'about.html'),
        home: theme.takeLook({ bg: 'rgb(20, 30, 40)', font: 'Georgia, serif' }, home + 'index.html'),
        again: theme.takeLook({ bg: 'rgb(20, 30, 40)', font: 'Georgia, serif' }, home),
      };
    }, base);
    assert.deepEqual(took, { stranger: false, notHome: false, home: true, again: false });
    const looks = await page.evaluate((b) => ({
      theme: document.documentElement.dataset.theme,
      bg: getComputedStyle(document.documentElement).backgroundColor,
      font: getComputedStyle(document.documentElement).getPropertyValue('--font-primary').trim(),
      kept: JSON.parse(localStorage.getItem('look ' + b.replace(/^\/[^/]+(?=\/)/, ''))),
    }), base);
    assert.equal(looks.bg, 'rgb(20, 30, 40)', "the page's ground is the kit's --bg-primary, as the place's look sets it");
    assert.deepEqual(looks, {
      theme: 'dark', bg: 'rgb(20, 30, 40)', font: 'Georgia, serif', kept: { bg: 'rgb(20, 30, 40)', font: 'Georgia, serif' },
    });

    // A reload wears the kept look at once, with the place's icon.
    await page.reload();
    await wearKit(page);
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark' &&
      /art\/mark\.svg$/.test(document.head.querySelector('link[rel~="icon"]')?.href || ''));

    // Another place: its root favicon, in any case, and the app's own colours again.
    await page.evaluate((to) => import('/nav.js').then((n) => n.walkTo(to)), `/${username}/plain`);
    await page.waitForFunction(() => /FavIcon\.SVG$/.test(document.head.querySelector('link[rel~="icon"]')?.href || ''));
    const plain = await page.evaluate(() => ({
      bg: document.documentElement.style.getPropertyValue('--bg-primary'),
      font: document.documentElement.style.getPropertyValue('--font-primary'),
    }));
    assert.deepEqual(plain, { bg: '', font: '' });

    // At the account: the owner's face.
    await page.evaluate((to) => import('/nav.js').then((n) => n.walkTo(to)), `/${username}`);
    await page.waitForFunction((u) => (document.head.querySelector('link[rel~="icon"]')?.href || '').endsWith(`/api/users/${u}/avatar`), username);

    // Without a ground of the place's own, the light setting decides; anything unknown is "auto".
    const lights = await page.evaluate(async () => {
      const theme = await import('/core/theme.js');
      const out = [];
      for (const v of ['dark', 'light', 'sideways']) {
        theme.setLight(v);
        out.push([theme.lightNow(), document.documentElement.dataset.theme]);
      }
      return out;
    });
    assert.deepEqual(lights, [['dark', 'dark'], ['light', 'light'], ['auto', 'light']]);
    // "auto" follows the system, and a change of the system's preference is worn at once.
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test("the look a place's framed home page reports is worn on the app's body", async () => {
    const { username, token } = await h.signUp(server, 'ivy@example.com', 'Ivy Stone');
    // Each page wears the look it tells, as the page's own report of it says too.
    const reports = (bg) =>
      `<!doctype html><style>body { background: ${bg}; font-family: Georgia, serif }</style><body><p>hi</p><script>parent.postMessage({ look: { bg: '${bg}', font: 'Georgia, serif' }, at: location.href }, '*')</script>`;
    // The other page lies in a folder of its own, so no card of the home page is drawn behind it.
    await h.placeWith(server, token, username, 'cafe', { 'index.html': reports('rgb(20, 30, 40)'), 'more/about.html': reports('rgb(200, 0, 0)') });
    const page = await h.openPage(server, { token });
    const body = () => page.evaluate(() => {
      const s = getComputedStyle(document.body);
      return { bg: s.backgroundColor, font: s.fontFamily, theme: document.documentElement.dataset.theme };
    });
    await page.goto(`${server.base}/${username}/cafe/more/about.html`);
    await page.waitForSelector('html[data-booted]');
    await page.waitForSelector('section.opened[data-zull-at="more/about.html"] iframe');
    const before = await body();
    // Another page of the place, and the app posting to itself, are not the home page's frame.
    await h.sleep(500);
    await page.evaluate(async () => {
      const home = new URL((await import('/core/state.js')).getRoot().url + '/index.html', location.href).href;
      window.postMessage({ look: { bg: 'rgb(0, 90, 0)', font: 'serif' }, at: home }, '*');
    });
    await h.sleep(200);
    assert.deepEqual(await body(), before);
    assert.notEqual(before.bg, 'rgb(200, 0, 0)');

    await page.evaluate((to) => import('/nav.js').then((n) => n.walkTo(to)), `/${username}/cafe/index.html`);
    await page.waitForFunction(() => getComputedStyle(document.body).backgroundColor === 'rgb(20, 30, 40)', null, { timeout: 5000 });
    const worn = await body();
    assert.deepEqual(worn, { bg: 'rgb(20, 30, 40)', font: 'Georgia, serif', theme: 'dark' });
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).color), 'rgb(242, 240, 236)');
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test("a place's home page wraps the app in its ground and typeface from its card, and Esc in a framed page steps back", async () => {
    const { username, token } = await h.signUp(server, 'uma@example.com', 'Uma Reed');
    await h.placeWith(server, token, username, 'deli', {
      'index.html': '<!doctype html><html><head><title>deli</title><style>html { background: #203040 } body { font-family: Georgia, serif; color: #fff }</style></head><body><p>hi</p></body></html>',
      'menu.html': '<!doctype html><title>menu</title><body><p id="dish">soup</p></body>',
    });
    const page = await h.openPage(server, { token });
    const body = () => page.evaluate(() => {
      const s = getComputedStyle(document.body);
      return { bg: s.backgroundColor, font: s.fontFamily, theme: document.documentElement.dataset.theme };
    });
    await page.goto(`${server.base}/${username}/deli`);
    await page.waitForSelector('html[data-booted]');
    await page.waitForSelector('.card[aria-label="open index.html"] iframe');
    await page.waitForFunction(() => getComputedStyle(document.body).backgroundColor === 'rgb(32, 48, 64)', null, { timeout: 5000 });
    assert.deepEqual(await body(), { bg: 'rgb(32, 48, 64)', font: 'Georgia, serif', theme: 'dark' });
    // The app's own controls read on the place's ground: the corner control's words against its own.
    const contrast = await page.evaluate(() => {
      const lum = (c) => {
        const [r, g, b] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
          const x = v / 255;
          return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const s = getComputedStyle(document.getElementById('sign-in'));
      const [a, b] = [lum(s.color), lum(s.backgroundColor)].sort((x, y) => y - x);
      return (a + 0.05) / (b + 0.05);
    });
    assert.ok(contrast >= 4.5, `the sign-in control's words stand ${contrast.toFixed(2)} to 1 against its ground`);

    // Keys pressed inside a framed page are the app's too: Esc steps back out of it.
    await page.evaluate((to) => import('/nav.js').then((n) => n.walkTo(to)), `/${username}/deli/menu.html`);
    await page.waitForSelector('section.opened[data-zull-at="menu.html"] iframe');
    await page.frameLocator('section.opened iframe').locator('#dish').click();
    assert.equal(await page.evaluate(() => document.activeElement.tagName), 'IFRAME');
    await page.keyboard.press('Escape');
    await page.waitForFunction((p) => location.pathname === p, `/${username}/deli`);
    await page.waitForSelector('section.opened', { state: 'detached' });
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  await t.test('the intro film plays, covering the view, and a reload shows none', async () => {
    const page = await h.openPage(server, { width: 800, height: 600 });
    await page.goto(`${server.base}/`);
    const film = await page.evaluate(async () => {
      const v = document.createElement('video');
      v.muted = true;
      v.src = '/vendor/brand/design/art/ride-motion.mp4';
      await new Promise((ok, bad) => {
        v.addEventListener('loadeddata', ok, { once: true });
        v.addEventListener('error', () => bad(new Error('the film does not play: ' + v.error?.code)), { once: true });
      });
      const ride = document.getElementById('ride');
      const box = ride ? ride.getBoundingClientRect() : null;
      return {
        size: [v.videoWidth, v.videoHeight],
        seconds: v.duration,
        box: box && [box.left, box.top, box.width, box.height],
        z: ride && getComputedStyle(ride).zIndex,
      };
    });
    assert.deepEqual(film.size, [640, 360]);
    assert.ok(film.seconds >= 2, `${film.seconds} s`);
    if (film.box) {
      assert.deepEqual(film.box, [0, 0, 800, 600]);
      assert.equal(film.z, '999999');
    }
    // Once the intro sound has played, the film goes.
    await page.waitForFunction(() => !document.getElementById('ride'), null, { timeout: 8000 });
    const intro = await page.evaluate(() => ({
      gone: performance.now(),
      heard: performance.getEntriesByType('resource').some((e) => e.name.endsWith('/vendor/brand/design/sound/torvane.mp3')),
    }));
    assert.ok(intro.heard, 'the intro sound was played');
    assert.ok(intro.gone >= 2000, `the film went after ${intro.gone} ms, before the sound ended`);
    await page.reload();
    assert.equal(await page.evaluate(() => !!document.getElementById('ride')), false);
    assert.deepEqual(page.faults, []);
    await page.closeAll();
  });

  for (const [width, height] of [[375, 740], [1920, 1080]]) {
    await t.test(`usable at ${width} px`, async () => {
      const page = await appPage(server, { width, height });
      const got = await page.evaluate(async () => {
        const dom = await import('/core/dom.js');
        const row = document.createElement('div');
        row.className = 'flex wrap gap-2 p-2';
        for (const n of ['ada', 'grace', 'linus', 'mo', 'zoe', 'kim', 'ana', 'sol']) row.append(dom.faceNamed(n));
        row.append(dom.hit('close', 'close it', () => {}));
        document.body.append(row);
        const r = row.getBoundingClientRect();
        const hit = row.querySelector('button').getBoundingClientRect();
        return {
          scrollWidth: document.scrollingElement.scrollWidth,
          right: r.right,
          hit: [hit.width, hit.height],
          bars: getComputedStyle(document.body).scrollbarWidth,
        };
      });
      assert.ok(got.scrollWidth <= width, `the page is ${got.scrollWidth} px wide`);
      assert.ok(got.right <= width);
      assert.ok(got.hit[0] >= 32 && got.hit[1] >= 32, `a control of ${got.hit} px`);
      assert.equal(got.bars, 'none');
      assert.deepEqual(await h.unnamedControls(page), []);
      assert.deepEqual(page.faults, []);
      await page.closeAll();
    });
  }
});
