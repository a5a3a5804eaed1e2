// Pointing's pure parts, the script run under node as a page would run it, outside any frame.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const page = { addEventListener() {} };
page.window = page;
page.parent = page;
vm.runInNewContext(readFileSync(new URL('../../web/src/point.js', import.meta.url), 'utf8'), page);
const P = page.zullPoint;

test('the gestures', () => {
  assert.deepEqual({ ...P.gesture }, { HOLD: 500, STILL: 4, PINCH: 30, NOTCH: 24, DWELL: 700 });
});

test('an area is its box in percent of the surface, to two decimals', () => {
  const cases = [
    [[10, 20, 50, 40], [0, 0, 200, 100], 'xywh[5,20,25,40]'],
    [[110, 70, 50, 40], [100, 50, 200, 100], 'xywh[5,20,25,40]'],
    [[1, 1, 1, 1], [0, 0, 3, 3], 'xywh[33.33,33.33,33.33,33.33]'],
    [[0, 0, 300, 300], [0, 0, 300, 300], 'xywh[0,0,100,100]'],
    [[2, 0, 1, 1], [0, 0, 6, 1], 'xywh[33.33,0,16.67,100]'],
  ];
  for (const [rect, box, want] of cases) assert.equal(P.areaKey(rect, box), want, JSON.stringify([rect, box]));
});

test('steps of time, and the numbers of a named step', () => {
  assert.equal(P.tAt(3), 't[3]');
  assert.equal(P.tAt(3, 7.125), 't[3,7.13]');
  assert.equal(P.tAt(0, null), 't[0]');
  assert.deepEqual([...P.stepOf('pic.png/t[2.5]/xywh[1,2,3,4]', 'xywh')], [1, 2, 3, 4]);
  assert.deepEqual([...P.stepOf(['t[2.5,4]'], 't')], [2.5, 4]);
  assert.equal(P.stepOf('a/p[1]', 't'), null);
});

test('an address splits at its first node step', () => {
  const cases = [
    ['page.html/html[0]/body[1]/p[2]', ['page.html', ['html[0]', 'body[1]', 'p[2]']]],
    ['dir/pic.png/xywh[1.5,2,30,40]', ['dir/pic.png', ['xywh[1.5,2,30,40]']]],
    ['film.webm/t[3,7]', ['film.webm', ['t[3,7]']]],
    ['notes/[draft].md', ['notes/[draft].md', []]],
    ['plain.txt', ['plain.txt', []]],
  ];
  for (const [at, want] of cases) assert.deepEqual(JSON.parse(JSON.stringify(P.splitAt(at))), want, at);
});

test('what a key means', () => {
  const key = (k, more = {}) => ({ key: k, ctrlKey: false, metaKey: false, altKey: false, defaultPrevented: false, ...more });
  const cases = [
    [key('Escape'), false, 'back'],
    [key('Escape', { defaultPrevented: true }), false, null],
    [key('Escape'), true, 'back'],
    [key('ArrowLeft'), false, 'beside'],
    [key('ArrowRight', { altKey: true }), false, null],
    [key('a'), false, 'write'],
    [key('é'), false, 'write'],
    [key('a'), true, null],
    [key('a', { metaKey: true }), false, null],
    [key('Enter'), false, null],
  ];
  for (const [e, written, want] of cases) assert.equal(P.meaning(e, written), want, `${e.key} ${written}`);
});
