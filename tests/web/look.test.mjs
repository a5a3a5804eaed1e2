// The hand's grammar and its lists, the script run under node as a page would run it, with
// helpers that record what the hand would touch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const page = { addEventListener() {} };
page.window = page;
page.parent = page;
vm.runInNewContext(readFileSync(new URL('../../web/src/look.js', import.meta.url), 'utf8'), page);
const { zullSorted, zullPressable, zullLinks, zullHand } = page;

const mark = (x, y, say = '', what = 'button', at = '') => ({ x, y, w: 20, h: 20, say, what, at });

// A hand whose marks are given, whose picture is none, and whose touches are kept.
function handWith(marks, more = {}) {
  const touched = [];
  const asked = [];
  return {
    touched,
    asked,
    marks: (keep) => (asked.push(keep), marks),
    picture: () => null,
    touch: (line) => touched.push(line),
    ...more,
  };
}

test('a line is its verb in lower case and its argument, unquoted once', () => {
  const cases = [
    ['  PRESS   3 ', { verb: 'press', arg: '3' }],
    ['type "hello there"', { verb: 'type', arg: 'hello there' }],
    ["type 'it'", { verb: 'type', arg: 'it' }],
    ['type "half\'', { verb: 'type', arg: '"half\'' }],
    ['look', { verb: 'look', arg: '' }],
    ['', { verb: '', arg: '' }],
  ];
  for (const [line, want] of cases) assert.deepEqual({ ...zullHand.said(line) }, want, line);
});

test('marks are read by rows of 32 pixels, then from the left, and at most 80 are kept', () => {
  // Middles at 20 and 30 share a row (round(20/32)=1, round(30/32)=1); 60 is the next.
  const a = mark(300, 10, 'a');
  const b = mark(100, 20, 'b');
  const c = mark(0, 50, 'c');
  assert.deepEqual(zullSorted([c, a, b]).map((m) => m.say), ['b', 'a', 'c']);
  const many = Array.from({ length: 120 }, (_, i) => mark(i, 1000 - i * 40, String(i)));
  const kept = zullSorted(many);
  assert.equal(kept.length, 80);
  assert.equal(kept[0].say, '119');
  assert.equal(kept[79].say, '40');
});

test('the list of a look numbers each mark, and links are told once each', () => {
  const marks = [mark(0, 0, 'send'), mark(0, 0, '', 'textbox'), mark(0, 0, 'home', 'a', 'https://a.example/'), mark(0, 0, 'home', 'a', 'https://a.example/'), mark(0, 0, '', 'a', 'https://b.example/x')];
  assert.equal(zullPressable(marks), '1 button "send"\n2 textbox\n3 a "home"\n4 a "home"\n5 a');
  assert.equal(zullLinks(marks), 'what it leads to:\nhome  https://a.example/\na  https://b.example/x');
  assert.equal(zullLinks([mark(0, 0, 'x')]), '');
});

test('the verbs: what each touches and answers', async () => {
  const marks = [mark(10, 20, 'send'), mark(101, 0, '')];
  const cases = [
    ['press 1', ['press 20 30'], 'pressed 1 "send"'],
    ['pick 2', ['pick 111 10'], 'picked 2'],
    ['press 3', [], "nothing is numbered 3 in front of them: `zull look` numbers what's there"],
    ['press enter', ['key Enter'], 'pressed Enter'],
    ['press ArrowLeft', ['key ArrowLeft'], 'pressed ArrowLeft'],
    ['press Esc', ['key Escape'], 'pressed Escape'],
    ['press f5', [], "nothing is numbered f5 in front of them: `zull look` numbers what's there"],
    ['type "two words"', ['type two words'], 'typed "two words"'],
    ['type', [], 'type what?'],
    ['write hello', [], 'no chat is open here: the window is at a site'],
    ['lift', [], 'no chat is open here: the window is at a site'],
    ['dance now', [], 'a hand does look, press, pick, lift, type and write: not dance'],
  ];
  for (const [line, touches, words] of cases) {
    const hand = handWith(marks);
    assert.equal(await zullHand(line, hand), words, line);
    assert.deepEqual(hand.touched, touches, line);
  }
  // press and pick by number read the kept list; a look asks afresh.
  const kept = handWith(marks);
  await zullHand('press 1', kept);
  await zullHand('look', kept);
  assert.deepEqual(kept.asked, [true, false]);
});

test('a look lists what can be pressed after where the hand is', async () => {
  const hand = handWith([mark(0, 0, 'send'), mark(0, 0, '', 'a', 'https://a.example/')], { where: () => 'https://site.example/\n\nthe words' });
  assert.equal(await zullHand('look', hand), 'https://site.example/\n\nthe words\n\nwhat can be pressed, by its number:\n1 button "send"\n2 a');
  assert.equal(await zullHand('look', handWith([])), 'nothing here can be pressed');
  assert.equal(await zullHand('links', hand), 'https://site.example/\n\nthe words\n\nwhat it leads to:\na  https://a.example/');
});

test('on the app page the hand writes and lifts through its own helpers', async () => {
  const hand = handWith([], { write: (w) => `wrote ${w}`, lift: () => 'lifted' });
  assert.equal(await zullHand('write "the words"', hand), 'wrote the words');
  assert.equal(await zullHand('LIFT', hand), 'lifted');
});
