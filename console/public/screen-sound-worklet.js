// The viewer's sound on the page's audio thread, at 16,000 samples a second: the player decodes the
// device's frames into a short jitter buffer per stream and plays them mixed; the microphone
// processor gathers 20 ms blocks and encodes each as a voice frame (kind 7) for the page to send.
import { decodeFrame, encodeFrame, newCoder } from './screen-adpcm.js';

const startSamples = 960; // 60 ms gathered before a stream (re)starts playing
const mostSamples = 3200; // 200 ms: a stream that holds more drops its oldest, so the delay stays short
const blockSamples = 320; // 20 ms: one voice frame
const tapSamples = 1600; // what a tapped output is handed on in

function freshStream() {
  return { chunks: [], offset: 0, queued: 0, playing: false };
}

class Player extends AudioWorkletProcessor {
  constructor() {
    super();
    this.streams = [freshStream(), freshStream()];
    this.counts = { frames: 0, refused: 0, dropped: 0, underruns: 0 };
    this.tap = null; // a copy of what plays, for tests, while asked for
    this.port.onmessage = (e) => this.take(e.data);
  }

  take(m) {
    if (m.tap !== undefined) this.tap = m.tap ? { buf: new Float32Array(tapSamples), n: 0 } : null;
    if (m.frame) {
      const samples = decodeFrame(m.frame);
      if (!samples) {
        this.counts.refused += 1;
        return;
      }
      this.counts.frames += 1;
      const s = this.streams[m.stream === 1 ? 1 : 0];
      s.chunks.push(samples);
      s.queued += samples.length;
      while (s.queued > mostSamples) {
        const first = s.chunks[0];
        const drop = Math.min(first.length - s.offset, s.queued - startSamples);
        s.offset += drop;
        s.queued -= drop;
        this.counts.dropped += drop;
        if (s.offset === first.length) {
          s.chunks.shift();
          s.offset = 0;
        }
      }
    }
  }

  process(_inputs, outputs) {
    const out = outputs[0][0];
    out.fill(0);
    for (const s of this.streams) {
      if (!s.playing && s.queued >= startSamples) s.playing = true;
      if (!s.playing) continue;
      let i = 0;
      while (i < out.length && s.chunks.length > 0) {
        const chunk = s.chunks[0];
        const n = Math.min(out.length - i, chunk.length - s.offset);
        for (let k = 0; k < n; k += 1) out[i + k] += chunk[s.offset + k] / 32768;
        i += n;
        s.offset += n;
        s.queued -= n;
        if (s.offset === chunk.length) {
          s.chunks.shift();
          s.offset = 0;
        }
      }
      if (i < out.length) {
        // Ran dry: silence until enough has come again.
        s.playing = false;
        this.counts.underruns += 1;
      }
    }
    for (let i = 0; i < out.length; i += 1) out[i] = Math.max(-1, Math.min(1, out[i]));
    for (let c = 1; c < outputs[0].length; c += 1) outputs[0][c].set(out);
    if (this.tap) {
      for (let i = 0; i < out.length; i += 1) {
        this.tap.buf[this.tap.n++] = out[i];
        if (this.tap.n === tapSamples) {
          this.port.postMessage({ played: this.tap.buf }, [this.tap.buf.buffer]);
          this.tap.buf = new Float32Array(tapSamples);
          this.tap.n = 0;
        }
      }
    }
    return true;
  }
}

class Microphone extends AudioWorkletProcessor {
  constructor() {
    super();
    this.on = false;
    this.coder = newCoder();
    this.block = new Int16Array(blockSamples);
    this.n = 0;
    this.port.onmessage = (e) => {
      this.on = e.data.on === true;
      this.coder = newCoder();
      this.n = 0;
    };
  }

  process(inputs, outputs) {
    for (const ch of outputs[0] ?? []) ch.fill(0);
    const input = inputs[0];
    if (!this.on || !input || input.length === 0) return true;
    const len = input[0].length;
    for (let i = 0; i < len; i += 1) {
      let v = 0;
      for (const ch of input) v += ch[i];
      v /= input.length;
      this.block[this.n++] = Math.max(-32768, Math.min(32767, Math.round(v * 32767)));
      if (this.n === blockSamples) {
        const frame = encodeFrame(this.coder, this.block, [7]);
        this.port.postMessage(frame, [frame.buffer]);
        this.n = 0;
      }
    }
    return true;
  }
}

registerProcessor('vellmor-player', Player);
registerProcessor('vellmor-microphone', Microphone);
