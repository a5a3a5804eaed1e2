// The pointer's drawings, the sounds' pure parts and the ground of icons, run under node.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { Hand, Lips, poseOf, POSES } from '../../web/src/vendor/brand/design/hand/hand.js';
import { wavOf, ceilingCurve, GAINS, soundUrl } from '../../web/src/sound.js';
import { groundOfPixels } from '../../web/src/core/ground.js';

const src = new URL('../../web/src/', import.meta.url);

test('cursor words as poses', () => {
  const cases = [
    ['default', 'default'], ['pointer', 'pointer'], ['grabbing', 'grabbing'], ['pinch', 'pinch'],
    ['crosshair', 'pointer'], ['col-resize', 'pinch'], ['ew-resize', 'pinch'], ['nwse-resize', 'pinch'],
    ['text', 'default'], ['auto', 'default'], ['grab', 'default'], ['', 'default'],
  ];
  for (const [word, pose] of cases) assert.equal(poseOf(word), pose, word);
});

// The pictures a cursor names, found under web/src by their path from the app's root.
const files = (cursor) =>
  [...cursor.matchAll(/url\("([^"]+)"\)/g)].map((m) => fileURLToPath(new URL('.' + new URL(m[1]).pathname, src)));

test('every pose, held or not, in both colourings, names pictures that exist', () => {
  const seen = new Set();
  for (const pose of POSES)
    for (const held of [false, true])
      for (const ink of ['#fff', '#1a1a1a']) {
        const c = new Hand(ink, ink === '#fff' ? '#1a1a1a' : '#fff').to(pose).pressed(held).cursor();
        assert.match(c, /^image-set\(url\("[^"]+"\) 1x, url\("[^"]+"\) 2x\) \d+ \d+, auto$/);
        const [one, two] = files(c);
        assert.ok(existsSync(one), one);
        assert.ok(existsSync(two), two);
        assert.ok(two.endsWith('@2x.png'));
        seen.add(one);
      }
  assert.equal(seen.size, 16);
  assert.match(new Hand('#1a1a1a', '#fff').cursor(), /default-dark\.png/);
  assert.match(new Hand('#fff', '#1a1a1a').to('pointer').pressed().cursor(), /pointer-held-light\.png/);
});

test('lips open in halves', () => {
  const l = new Lips('#fff', '#1a1a1a');
  for (const [n, file] of [[0, 'lips-0-'], [0.26, 'lips-1-'], [1, 'lips-2-'], [2.4, 'lips-5-'], [9, 'lips-6-'], [-1, 'lips-0-']]) {
    const c = l.open(n).cursor();
    assert.ok(c.includes(file), `${n}: ${c}`);
    for (const f of files(c)) assert.ok(existsSync(f), f);
  }
  assert.equal(new Lips().step(1 / 60), false);
});

test('every sound has its file', () => {
  assert.deepEqual(GAINS, { torvane: 1, lifts: 0.5, opens: 0.5, lands: 0.7, home: 0.4, goes: 0.5, back: 0.7, om: 0.6 });
  for (const name of Object.keys(GAINS)) assert.ok(existsSync(new URL('.' + soundUrl(name), src)), name);
  assert.equal(soundUrl('om'), '/images/om.mp3');
});

test('a second of stereo at 48000 Hz is 44 + 288000 bytes', () => {
  const second = [new Float32Array(48000).fill(0.5), new Float32Array(48000).fill(-0.5)];
  const half = [second[0].subarray(0, 24000), second[1].subarray(0, 24000)];
  const wav = wavOf([half, [second[0].subarray(24000), second[1].subarray(24000)]], 48000);
  assert.equal(wav.length, 44 + 288000);
  const v = new DataView(wav.buffer);
  const text = (at, n) => String.fromCharCode(...wav.subarray(at, at + n));
  assert.equal(text(0, 4), 'RIFF');
  assert.equal(v.getUint32(4, true), 36 + 288000);
  assert.equal(text(8, 8), 'WAVEfmt ');
  assert.equal(v.getUint16(22, true), 2);
  assert.equal(v.getUint32(24, true), 48000);
  assert.equal(v.getUint32(28, true), 48000 * 2 * 3);
  assert.equal(v.getUint16(32, true), 6);
  assert.equal(v.getUint16(34, true), 24);
  assert.equal(text(36, 4), 'data');
  // 0.5 and -0.5 (rounded upward, as Math.round does), 24 bits little-endian
  assert.deepEqual([...wav.subarray(44, 50)], [0x00, 0x00, 0x40, 0x01, 0x00, 0xc0]);
});

test('samples are clamped, and a chunk with fewer channels repeats its first', () => {
  const wav = wavOf([[new Float32Array([2, -3])], [new Float32Array([0.25]), new Float32Array([1])]], 8000);
  assert.equal(wav.length, 44 + 3 * 2 * 3);
  const s = (i) => {
    const b = wav.subarray(44 + i * 3, 47 + i * 3);
    const u = b[0] | (b[1] << 8) | (b[2] << 16);
    return u & 0x800000 ? u - 0x1000000 : u;
  };
  assert.deepEqual([s(0), s(1), s(2), s(3), s(4), s(5)], [8388607, 8388607, -8388607, -8388607, 2097152, 8388607]);
});

test('the ceiling passes what is quiet and bends what is loud', () => {
  const c = ceilingCurve();
  assert.equal(c.length, 4096);
  assert.ok(Math.abs(c[0] + (0.7 + 0.3 * Math.tanh(1.3 / 0.3))) < 1e-6);
  const mid = Math.round(((0.5 + 2) / 4) * 4095);
  const x = -2 + (4 * mid) / 4095;
  assert.ok(Math.abs(c[mid] - x) < 1e-6);
  for (const v of c) assert.ok(Math.abs(v) < 1);
});

function pixels(paint) {
  const d = new Uint8ClampedArray(48 * 48 * 4);
  for (let y = 0; y < 48; y++)
    for (let x = 0; x < 48; x++) {
      const p = paint(x, y);
      if (p) d.set(p, (y * 48 + x) * 4);
    }
  return d;
}

test('grounds of icons', () => {
  // a full square of one colour lies on that colour
  assert.equal(groundOfPixels(pixels(() => [0x33, 0x66, 0x99, 255])), '#336699');
  // a plate with a mark in it still lies on the plate's colour
  assert.equal(groundOfPixels(pixels((x, y) => (x > 20 && x < 28 ? [255, 255, 255, 255] : [200, 30, 30, 255]))), '#c81e1e');
  // a black glyph with no plate lies on the light ink
  const ring = (x, y) => Math.abs(Math.hypot(x - 24, y - 24) - 15) < 3;
  assert.equal(groundOfPixels(pixels((x, y) => (ring(x, y) ? [0, 0, 0, 255] : null))), '#fff');
  // a white glyph with no plate lies on the dark ink
  assert.equal(groundOfPixels(pixels((x, y) => (ring(x, y) ? [250, 250, 250, 255] : null))), '#1a1a1a');
  // nothing drawn at all
  assert.equal(groundOfPixels(new Uint8ClampedArray(48 * 48 * 4)), '#fff');
});
