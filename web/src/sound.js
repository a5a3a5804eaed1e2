// The app's few short sounds, through one gentle master chain that the voice and the play view share,
// and the microphone's recording as 24-bit WAV.

export const GAINS = { torvane: 1, lifts: 0.5, opens: 0.5, lands: 0.7, home: 0.4, goes: 0.5, back: 0.7, om: 0.6 };

export const soundUrl = (name) =>
  name === 'om' ? '/images/om.mp3' : '/vendor/brand/design/sound/' + encodeURIComponent(name) + '.mp3';

export let actx = null;

export function audio() {
  if (!actx) actx = new AudioContext();
  return actx;
}

// Below 0.7 the signal passes; above, it bends softly toward 1.
export function ceilingCurve(points = 4096) {
  const c = new Float32Array(points);
  for (let i = 0; i < points; i++) {
    const x = -2 + (4 * i) / (points - 1);
    const m = Math.abs(x);
    c[i] = m < 0.7 ? x : Math.sign(x) * (0.7 + 0.3 * Math.tanh((m - 0.7) / 0.3));
  }
  return c;
}

const ears = new WeakMap();
// The master chain of the current context: bus, compressor, a gain of 0.5, the ceiling, out.
export function earOf() {
  const ctx = audio();
  if (ears.has(ctx)) return ears.get(ctx);
  const bus = ctx.createGain();
  const squeeze = ctx.createDynamicsCompressor();
  squeeze.threshold.value = -14;
  squeeze.knee.value = 12;
  squeeze.ratio.value = 1.5;
  squeeze.attack.value = 0.02;
  squeeze.release.value = 0.3;
  const half = ctx.createGain();
  half.gain.value = 0.5;
  const ceiling = ctx.createWaveShaper();
  ceiling.curve = ceilingCurve();
  ceiling.oversample = '4x';
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 1024;
  bus.connect(squeeze).connect(half).connect(ceiling).connect(ctx.destination);
  ceiling.connect(analyser);
  const ear = { bus, analyser, buffer: new Float32Array(analyser.fftSize) };
  ears.set(ctx, ear);
  return ear;
}

const loads = new Map();
function load(name) {
  if (!loads.has(name)) {
    loads.set(
      name,
      fetch(soundUrl(name))
        .then((r) => (r.ok ? r.arrayBuffer() : null))
        .then((bytes) => (bytes ? audio().decodeAudioData(bytes) : null))
        .catch(() => null),
    );
  }
  return loads.get(name);
}

// Plays a sound at its gain; settles after its duration (at once when it could not be loaded).
export async function play(name) {
  const buf = await load(name);
  if (!buf) return;
  const ctx = audio();
  if (ctx.state === 'suspended') ctx.resume().catch(() => {});
  const src = ctx.createBufferSource();
  src.buffer = buf;
  const g = ctx.createGain();
  g.gain.value = GAINS[name] ?? 0.5;
  src.connect(g).connect(earOf().bus);
  src.start();
  // A context still waiting for a gesture plays nothing, yet the moment passes all the same.
  await new Promise((done) => setTimeout(done, buf.duration * 1000));
}

export function lifts() {
  for (const name of Object.keys(GAINS)) load(name);
  return play('lifts');
}

const TAKE = `
class Take extends AudioWorkletProcessor {
  process(inputs) {
    const input = inputs[0];
    if (input && input.length) this.port.postMessage({ t: currentTime, d: input.map((c) => c.slice()) });
    return true;
  }
}
registerProcessor('take', Take);
`;

const tappedCtx = new WeakMap();
// Registers the "take" processor in a context; gives a way to tap a stream with it.
export async function tapped(ctx) {
  if (!tappedCtx.has(ctx)) {
    const url = URL.createObjectURL(new Blob([TAKE], { type: 'text/javascript' }));
    tappedCtx.set(ctx, ctx.audioWorklet.addModule(url).finally(() => URL.revokeObjectURL(url)));
  }
  await tappedCtx.get(ctx);
  return (stream, listener) => {
    const source = ctx.createMediaStreamSource(stream);
    const node = new AudioWorkletNode(ctx, 'take');
    const silent = ctx.createGain();
    silent.gain.value = 0;
    node.port.onmessage = (e) => listener(e.data);
    source.connect(node).connect(silent).connect(ctx.destination);
    return () => {
      node.port.onmessage = null;
      source.disconnect();
      node.disconnect();
      silent.disconnect();
    };
  };
}

// Chunks of channels as 24-bit little-endian PCM WAV bytes.
export function wavOf(chunks, rate) {
  const channels = Math.max(1, ...chunks.map((c) => c.length));
  const frames = chunks.reduce((n, c) => n + (c[0]?.length || 0), 0);
  const size = frames * channels * 3;
  const bytes = new Uint8Array(44 + size);
  const v = new DataView(bytes.buffer);
  const text = (at, s) => [...s].forEach((ch, i) => v.setUint8(at + i, ch.charCodeAt(0)));
  text(0, 'RIFF');
  v.setUint32(4, 36 + size, true);
  text(8, 'WAVEfmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, channels, true);
  v.setUint32(24, rate, true);
  v.setUint32(28, rate * channels * 3, true);
  v.setUint16(32, channels * 3, true);
  v.setUint16(34, 24, true);
  text(36, 'data');
  v.setUint32(40, size, true);
  let at = 44;
  for (const chunk of chunks) {
    const n = chunk[0]?.length || 0;
    for (let i = 0; i < n; i++) {
      for (let ch = 0; ch < channels; ch++) {
        const s = (chunk[ch] || chunk[0])[i];
        let q = Math.round(Math.max(-1, Math.min(1, s)) * 8388607);
        if (q < 0) q += 0x1000000;
        bytes[at++] = q & 0xff;
        bytes[at++] = (q >> 8) & 0xff;
        bytes[at++] = (q >> 16) & 0xff;
      }
    }
  }
  return bytes;
}

// The microphone, untouched by the browser's voice processing; null when refused.
export async function capture() {
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({
      audio: {
        echoCancellation: false,
        noiseSuppression: false,
        autoGainControl: false,
        channelCount: { ideal: 2 },
        sampleRate: { ideal: 48000 },
        sampleSize: { ideal: 24 },
      },
    });
  } catch {
    return null;
  }
  const track = stream.getAudioTracks()[0];
  const rate = track?.getSettings?.().sampleRate || 48000;
  const ctx = new AudioContext({ sampleRate: rate });
  const chunks = [];
  const take = {
    from: 0,
    now: () => ctx.currentTime,
    stop() {
      untap?.();
      stream.getTracks().forEach((t) => t.stop());
      ctx.close().catch(() => {});
      // The start may have moved on since a chunk came: samples before it are cut exactly.
      const kept = [];
      for (const { t, d } of chunks) {
        const n = d[0]?.length || 0;
        if (t + n / rate <= take.from) continue;
        const skip = t < take.from ? Math.round((take.from - t) * rate) : 0;
        kept.push(skip ? d.map((c) => c.slice(skip)) : d);
      }
      return kept.length ? wavOf(kept, rate) : null;
    },
  };
  let untap = null;
  const tap = await tapped(ctx);
  untap = tap(stream, ({ t, d }) => {
    if (t + (d[0]?.length || 0) / rate > take.from) chunks.push({ t, d });
  });
  return take;
}
