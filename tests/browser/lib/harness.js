// What every browser test shares: the built program on a free loopback port with a folder
// of its own and a mail catcher, Debian's chromium driven headless, and a record of every
// console error and unhandled rejection, any of which fails the test.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const top = process.env.TORVANE_SOURCE_DIR || path.resolve(__dirname, '../../..');
const bin = process.env.TORVANE_BIN || path.join(top, 'build/torvane');

// A port from outside the kernel's ephemeral range: one it hands out for port 0 or an outgoing connection can
// be taken by someone else before the program binds it. The browser tests draw from the last 2,000 below the
// range (the C++ tests from the ports under those), and each claims its port with a file naming its process, so
// no two running test processes share one.
const portsDir = '/tmp/torvane-test-ports-js';
function ephemeralRange() {
  try {
    const [low, high] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    if (low > 0 && high >= low) return [low, high];
  } catch {}
  return [32768, 60999];
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// Claims the port's file for this process; false when a live process holds it.
function claim(port) {
  fs.mkdirSync(portsDir, { recursive: true });
  const file = path.join(portsDir, String(port));
  for (let i = 0; i < 2; i++) {
    try {
      fs.writeFileSync(file, String(process.pid), { flag: 'wx' });
      return true;
    } catch (e) {
      if (e.code !== 'EEXIST') return false;
      const pid = Number(fs.readFileSync(file, 'utf8'));
      if (pid === process.pid || (pid > 0 && alive(pid))) return false;
      try {
        fs.unlinkSync(file);
      } catch {}
    }
  }
  return false;
}

function bindable(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.unref();
    s.on('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

async function freePort() {
  const [low, high] = ephemeralRange();
  const [from, to] = low > 14000 ? [low - 2000, low - 1] : [63536, 65535];
  for (let i = 0; i < 1000; i++) {
    const port = from + Math.floor(Math.random() * (to - from + 1));
    if (!claim(port) || !(await bindable(port))) continue;
    return port;
  }
  throw new Error('no free port');
}

// Resolves with the first line of a child's output that passes the test.
function lineFrom(child, test, ms, what) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${what}: no line in ${ms} ms: ${seen}`)), ms);
    const hear = (chunk) => {
      seen += chunk;
      for (const line of seen.split('\n')) {
        if (test(line)) {
          clearTimeout(timer);
          resolve(line);
          return;
        }
      }
    };
    child.stdout.on('data', hear);
    child.stderr.on('data', hear);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended (${code}): ${seen}`));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until fn gives something true and gives it; past ms, fails naming what was awaited.
async function until(what, fn, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`waited for ${what}`);
    await sleep(50);
  }
}

// Starts the mail catcher and the program. `prepare(dir)` may lay out the folder first.
async function startServer(opts = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-browser-'));
  const mailDir = path.join(dir, 'mail');
  const smtpPort = await freePort();
  // The catcher names Debian's own python3, which has aiosmtpd.
  const catcher = spawn(path.join(top, 'scripts/mail-catcher'), [mailDir, String(smtpPort)], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { PATH: process.env.PATH },
  });
  await lineFrom(catcher, (l) => l.startsWith('mail catcher on'), 10000, 'mail catcher');
  const port = await freePort();
  const addr = `127.0.0.1:${port}`;
  const env = {
    PATH: process.env.PATH,
    HOME: dir,
    TMPDIR: dir,
    TORVANE_ADDR: addr,
    TORVANE_REPOS_DIR: path.join(dir, 'repos'),
    SMTP_HOST: '127.0.0.1',
    SMTP_PORT: String(smtpPort),
    ...(process.env.TORVANE_SRC ? { TORVANE_SRC: process.env.TORVANE_SRC } : {}),
    ...(opts.env || {}),
  };
  const child = spawn(bin, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (c) => (log += c));
  child.stderr.on('data', (c) => (log += c));
  await lineFrom(child, (l) => l === `torvane running on ${addr}`, 20000, 'torvane');
  const base = `http://${addr}`;
  for (let i = 0; i < 100; i++) {
    try {
      await fetch(`${base}/robots.txt`);
      break;
    } catch {
      await sleep(50);
    }
  }
  const read = new Set();
  const server = {
    dir, port, base, mailDir,
    log: () => log,
    // Waits for a letter to the address not read before and gives its code; each letter is read once.
    async codeFor(email, ms = 10000) {
      const until = Date.now() + ms;
      while (Date.now() < until) {
        const box = path.join(mailDir, 'new');
        const fresh = [];
        for (const name of fs.existsSync(box) ? fs.readdirSync(box) : []) {
          if (read.has(name)) continue;
          const file = path.join(box, name);
          const text = fs.readFileSync(file, 'utf8');
          if (!text.toLowerCase().includes(`to: ${email.toLowerCase()}`)) continue;
          const m = text.match(/the code: ([0-9a-f]{8})/) || text.match(/^([0-9a-f]{8})\r?$/m);
          if (m) fresh.push({ name, at: fs.statSync(file).mtimeMs, code: m[1] });
        }
        fresh.sort((x, y) => x.at - y.at);
        if (fresh.length) {
          read.add(fresh[0].name);
          return fresh[0].code;
        }
        await sleep(50);
      }
      throw new Error(`no letter to ${email}`);
    },
    letters: () => {
      const box = path.join(mailDir, 'new');
      return fs.existsSync(box) ? fs.readdirSync(box).length : 0;
    },
    async stop() {
      child.kill('SIGKILL');
      catcher.kill('SIGTERM');
      await sleep(50);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  return server;
}

// Makes an account over HTTP, as the page would, and gives its name and token.
async function signUp(server, email, name) {
  const asked = await fetch(`${server.base}/api/token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email }),
  });
  if (asked.status !== 200) throw new Error(`token: ${asked.status}`);
  const cookie = asked.headers.get('set-cookie').split(';')[0];
  const code = await server.codeFor(email);
  const login = await fetch(`${server.base}/api/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Cookie: cookie },
    body: JSON.stringify({ code, name }),
  });
  if (login.status !== 200) throw new Error(`login: ${login.status} ${await login.text()}`);
  const { username, token } = await login.json();
  return { username, token };
}

// The base /KEY/ID at which the token's owner reads an address.
async function baseOf(server, token, address, word) {
  const r = await fetch(`${server.base}/open`, {
    method: 'POST',
    headers: { Authorization: token },
    body: word ? `${address}\n${word}` : address,
  });
  if (r.status !== 200) throw new Error(`open ${address}: ${r.status} ${await r.text()}`);
  return server.base + (await r.text());
}

async function put(server, token, address, file, body) {
  const base = await baseOf(server, token, address);
  const r = await fetch(`${base}/${file}`, { method: 'PUT', headers: { Authorization: token }, body });
  if (r.status >= 300) throw new Error(`put ${address}/${file}: ${r.status} ${await r.text()}`);
}

// An account with one place holding the given files ({name: text or bytes}).
async function placeWith(server, token, owner, name, files = {}) {
  await put(server, token, owner, `${name}/`, '');
  for (const [file, body] of Object.entries(files)) await put(server, token, `${owner}/${name}`, file, body);
}

function chromiumPath() {
  for (const p of ['/usr/lib/chromium/chromium', '/usr/bin/chromium']) if (fs.existsSync(p)) return p;
  throw new Error('chromium is not installed (scripts/setup installs it)');
}

let browser;
async function browserOnce() {
  if (!browser) {
    browser = await chromium.launch({
      executablePath: chromiumPath(),
      headless: true,
      // The microphone is chromium's own stand-in, which beeps, and asking for it is granted.
      args: ['--no-sandbox', '--disable-gpu', '--autoplay-policy=no-user-gesture-required',
        '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
    });
  }
  return browser;
}

// A fresh page at a size; `faults` collects console errors and page errors.
async function openPage(server, { width = 1280, height = 800, token, deviceScaleFactor = 1 } = {}) {
  const b = await browserOnce();
  const context = await b.newContext({ viewport: { width, height }, deviceScaleFactor });
  if (token) await context.addCookies([{ name: 'zull', value: token, url: server.base }]);
  const page = await context.newPage();
  const faults = [];
  // A refusal the test means to provoke (a wrong code, a wrong word) is no fault.
  const allowed = [];
  page.allow = (pattern) => allowed.push(pattern);
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const where = m.location().url || '';
    if (m.text().startsWith('Failed to load resource') && allowed.some((p) => p.test(where))) return;
    faults.push(`console: ${m.text()} (${where})`);
  });
  page.on('pageerror', (e) => faults.push(`page error: ${e.message}`));
  page.faults = faults;
  page.closeAll = () => context.close().catch(() => {});
  return page;
}

async function closeBrowser() {
  if (browser) await browser.close();
  browser = undefined;
}

// Every control that a person may reach has a name in the accessibility tree.
async function unnamedControls(page) {
  const client = await page.context().newCDPSession(page);
  const { nodes } = await client.send('Accessibility.getFullAXTree');
  const roles = new Set(['button', 'link', 'textbox', 'checkbox', 'combobox', 'menuitem', 'tab', 'slider', 'searchbox']);
  return nodes
    .filter((n) => !n.ignored && roles.has(n.role && n.role.value) && !(n.name && n.name.value && n.name.value.trim()))
    .map((n) => `${n.role.value}#${n.backendDOMNodeId}`);
}

// A server for the test, stopped with the browser when the test ends.
async function serverFor(t, opts) {
  const server = await startServer(opts);
  t.after(async () => {
    await closeBrowser();
    await server.stop();
  });
  return server;
}

module.exports = { startServer, serverFor, signUp, baseOf, put, placeWith, openPage, closeBrowser, unnamedControls, sleep, until, top };
