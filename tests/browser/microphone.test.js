// The microphone path: chromium's stand-in device is taken whole, untouched, from a start that
// may move after the first samples came, and written as 24-bit WAV; a refusal gives nothing.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const h = require('./lib/harness');

test('the microphone', async (t) => {
  const server = await h.serverFor(t);
  const page = await h.openPage(server);
  await page.goto(`${server.base}/`);
  await page.waitForSelector('html[data-booted]');

  await t.test('a take from a start set late holds only what came after it, as WAV', async () => {
    const got = await page.evaluate(async () => {
      const s = await import('/sound.js');
      const take = await s.capture();
      if (!take) return null;
      // Samples come in for a while before the start is chosen, a little ahead of now.
      await new Promise((r) => setTimeout(r, 400));
      take.from = take.now() + 0.2;
      const from = take.from;
      while (take.now() < from + 1) await new Promise((r) => setTimeout(r, 20));
      const end = take.now();
      const w = take.stop();
      const v = new DataView(w.buffer);
      const word = (at) => String.fromCharCode(...w.slice(at, at + 4));
      let peak = 0;
      for (let i = 44; i < w.length; i += 3) {
        let q = w[i] | (w[i + 1] << 8) | (w[i + 2] << 16);
        if (q & 0x800000) q -= 0x1000000;
        peak = Math.max(peak, Math.abs(q));
      }
      return {
        length: w.length, riff: word(0), riffSize: v.getUint32(4, true), wave: word(8) + word(12),
        fmtSize: v.getUint32(16, true), format: v.getUint16(20, true), channels: v.getUint16(22, true),
        rate: v.getUint32(24, true), byteRate: v.getUint32(28, true), block: v.getUint16(32, true),
        bits: v.getUint16(34, true), data: word(36), size: v.getUint32(40, true), span: end - from, peak,
      };
    });
    assert.ok(got, 'the stand-in microphone is granted');
    const { channels, rate, size } = got;
    assert.deepEqual(
      { riff: got.riff, wave: got.wave, fmtSize: got.fmtSize, format: got.format, bits: got.bits, data: got.data },
      { riff: 'RIFF', wave: 'WAVEfmt ', fmtSize: 16, format: 1, bits: 24, data: 'data' },
    );
    assert.ok(channels === 1 || channels === 2, `${channels} channels`);
    assert.ok(rate >= 8000, `${rate} Hz`);
    assert.equal(got.byteRate, rate * channels * 3);
    assert.equal(got.block, channels * 3);
    assert.equal(got.length, 44 + size);
    assert.equal(got.riffSize, 36 + size);
    assert.equal(size % (channels * 3), 0);
    // What was recorded is the stretch from the start to the stop, give or take a few quanta:
    // nothing from before the start, though it came in before the start was set.
    const secs = size / (channels * 3 * rate);
    assert.ok(Math.abs(secs - got.span) < 0.06, `${secs} s recorded over ${got.span} s`);
    assert.ok(got.peak > 0, 'the stand-in beeps: the take is not silent');
  });

  await t.test('one second of stereo at 48000 Hz is 44 + 288000 bytes, a thin chunk repeating its first channel', async () => {
    const got = await page.evaluate(async () => {
      const { wavOf } = await import('/sound.js');
      const second = [new Float32Array(48000).fill(0.5), new Float32Array(48000).fill(-0.5)];
      const thin = wavOf([[Float32Array.of(2, -2)], [Float32Array.of(1), Float32Array.of(-1)]], 48000);
      return { bytes: wavOf([second], 48000).length, thin: [...thin.slice(44)] };
    });
    assert.equal(got.bytes, 44 + 288000);
    // Clamped to [-1, 1], times 8388607, three bytes little-endian, the mono chunk twice.
    const top = [0xff, 0xff, 0x7f];
    const bottom = [0x01, 0x00, 0x80];
    assert.deepEqual(got.thin, [...top, ...top, ...bottom, ...bottom, ...top, ...bottom]);
  });

  await t.test('a page that may not hear gets no take', async () => {
    assert.deepEqual(page.faults, []);
    const got = await page.evaluate(async () => {
      const f = document.createElement('iframe');
      f.setAttribute('allow', "microphone 'none'");
      document.body.append(f);
      const s = await f.contentWindow.eval("import('/sound.js')");
      const take = await s.capture();
      f.remove();
      return take;
    });
    assert.equal(got, null);
    // The browser itself says why it refused; that line is the refusal this test asked for.
    assert.ok(page.faults.length > 0 && page.faults.every((f) => /Permissions policy violation: microphone/.test(f)), page.faults.join('\n'));
    page.faults.length = 0;
  });
  assert.deepEqual(page.faults, []);
  await page.closeAll();
});
