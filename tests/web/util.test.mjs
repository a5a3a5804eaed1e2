// The page toolkit's pure helpers, run under node.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as u from '../../web/src/core/util.js';

test('latin names', () => {
  const cases = [
    ['..a--b..', 'a-b'],
    ['\u05b0\u05b4\u05bc', 'Folder'],
    ['שלום', 'shlvm'],
    ['My Notes', 'My-Notes'],
    ['צץ ך', 'tztz-k'],
    ['a..b', 'a-b'],
    ['', 'Folder'],
    ['ok_1.txt', 'ok_1.txt'],
    ['גרש׳', 'grsh'],
  ];
  for (const [name, want] of cases) assert.equal(u.latin(name), want, name);
});

test('titles of notes', () => {
  assert.equal(u.titleOf('## Plan: A/B\nmore'), 'Plan AB');
  assert.equal(u.titleOf('   \n'), 'Note');
  assert.equal(u.titleOf('x'.repeat(80)).length, 60);
  assert.equal(u.titleOf('a*b?c"d<e>f|g\\h'), 'abcdefgh');
});

test('colours of names', () => {
  assert.equal(u.gematria('ab'), 3);
  assert.equal(u.colorOf('ab'), 'var(--hue-sand)');
  assert.equal(u.inkOf('ab'), '#1a1a1a');
  assert.equal(u.gematria('g'), 7);
  assert.equal(u.colorOf('g'), 'var(--hue-clay)'); // a sum divisible by seven takes the first
  assert.equal(u.inkOf('g'), '#fff');
  assert.equal(u.gematria('A-z 9'), 27);
  const inks = u.HUES.map((_, i) => u.inkOf('a'.repeat(i || 7)));
  assert.deepEqual(inks, ['#fff', '#fff', '#fff', '#1a1a1a', '#fff', '#1a1a1a', '#1a1a1a']);
});

test('hash of a text', () => {
  assert.equal(u.hashOf(''), 0);
  assert.equal(u.hashOf('a'), 97);
  assert.equal(u.hashOf('ab'), 97 * 31 + 98);
  // held as unsigned 32 bits
  const long = u.hashOf('the quick brown fox jumps over the lazy dog');
  assert.ok(long >= 0 && long < 2 ** 32);
  assert.equal(long, 'the quick brown fox jumps over the lazy dog'.split('').reduce((h, c) => (h * 31 + c.charCodeAt(0)) % 2 ** 32, 0));
});

test('standing rows', () => {
  const names = (rows) => u.standing(rows).map((r) => r.name);
  assert.deepEqual(names([{ name: 'a.pdf' }, { name: 'a.pdf.sig' }, { name: 'b.pdf.sig' }]), ['a.pdf', 'b.pdf.sig']);
  assert.deepEqual(names([{ name: '.people' }, { name: '.chats', backstage: true }, { name: 'x' }]), ['.chats', 'x']);
});

test('paths', () => {
  assert.equal(u.dirname('a/b/c.txt'), 'a/b');
  assert.equal(u.dirname('c.txt'), '');
  assert.equal(u.basename('a/b/'), 'b');
  assert.equal(u.joinPath('a/', '', '/b', 'c'), 'a/b/c');
  assert.equal(u.encPath('a b/c#d'), 'a%20b/c%23d');
  assert.ok(u.within('a/b', 'a'));
  assert.ok(u.within('a', 'a/'));
  assert.ok(!u.within('ab', 'a'));
  assert.equal(u.extOf('Photo.JPG'), 'jpg');
  assert.equal(u.extOf('README'), 'readme');
  assert.deepEqual(['a10', 'a2', 'B1', 'á3'].sort(u.byName), ['a2', 'á3', 'a10', 'B1']);
  assert.match(u.stamped('.png'), /^\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.png$/);
  assert.equal(u.stamp('/x.css?a=1', 5), '/x.css?a=1&v=5');
});

test('words for time', () => {
  const now = new Date(2026, 5, 15, 12, 0);
  assert.equal(u.dayName(new Date(2026, 5, 14, 0, 0), now), 'yesterday');
  assert.equal(u.dayName(new Date(2026, 5, 15, 23, 59), now), 'today');
  assert.equal(u.dayName(new Date(2026, 5, 16, 0, 1), now), 'tomorrow');
  assert.match(u.dayName(new Date(2024, 0, 3), now), /2024/);
  assert.doesNotMatch(u.dayName(new Date(2026, 0, 3), now), /2026/);
  assert.equal(u.timeOfDay(new Date(2026, 0, 1, 7, 5)), '7:05');
  assert.equal(u.minutes(125), '2:05');
  assert.equal(u.glimpse('a  b\n c', 10), 'a b c');
  assert.equal(u.glimpse('abcdef', 3), 'abc…');
  assert.equal(u.glimpse('😀😀😀😀', 2), '😀😀…');
});

test('direction', () => {
  assert.equal(u.dirOf('שלום world'), 'rtl');
  assert.equal(u.dirOf('@ada שלום'), 'rtl');
  assert.equal(u.dirOf('`code` مرحبا'), 'rtl');
  assert.equal(u.dirOf('https://x.org hello'), 'ltr');
  assert.equal(u.dirOf('123 !!'), null);
  assert.equal(u.dirOfAll(['שלום', 'hi', 'שלום']), 'rtl');
  assert.equal(u.dirOfAll(['שלום', 'hi']), 'ltr');
  assert.equal(u.dirAttr('hi'), 'dir="ltr"');
});

test('escaping', () => {
  assert.equal(u.esc(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
});

test('the pile', () => {
  assert.deepEqual(u.PILE.at(0, 1), { x: 0, y: 0, r: 0, w: 100 });
  assert.deepEqual(u.PILE.at(1, 3), { x: 34, y: -14, r: 6, w: 58 });
  assert.deepEqual(u.PILE.at(5, 6), u.PILE.at(0, 6));
});

test('buses and clean-ups', async () => {
  const b = u.bus();
  const got = [];
  const warn = console.warn;
  console.warn = () => {};
  try {
    b.on(() => {
      throw new Error('x');
    });
    const stop = b.on((v) => got.push(v));
    b.emit(1);
    stop();
    b.emit(2);
  } finally {
    console.warn = warn;
  }
  assert.deepEqual(got, [1]);
  const c = u.createCleanups();
  const order = [];
  c.add(() => order.push('a'));
  c.add(() => order.push('b'));
  c.run();
  c.add(() => order.push('late'));
  assert.deepEqual(order, ['b', 'a', 'late']);
});

test('timing helpers', async () => {
  let n = 0;
  const d = u.debounce(() => n++, 10);
  d();
  d();
  await u.sleep(30);
  assert.equal(n, 1);
  d();
  d.cancel();
  await u.sleep(30);
  assert.equal(n, 1);
  assert.equal(u.clamp(5, 0, 3), 3);
  assert.equal(u.round2(2.345), 2.35);
});
