// Tones for the sound tests: a sine as 16-bit samples, a WAV file of one (for Chromium's fake
// microphone and for a player on the device), and how much of a signal's power lies at a frequency.
import fs from 'node:fs';

export const rate = 16000;

export const tone = (hz, n, at = 0, amplitude = 12000) =>
  Int16Array.from({ length: n }, (_, i) => Math.round(amplitude * Math.sin((2 * Math.PI * hz * (at + i)) / rate)));

// The share of a signal's power at `hz` (Goertzel), 0 for silence.
export function toneShare(samples, hz, sampleRate = rate) {
  const w = (2 * Math.PI * hz) / sampleRate;
  const k = 2 * Math.cos(w);
  let s1 = 0;
  let s2 = 0;
  let total = 0;
  for (const v of samples) {
    const s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
    total += v * v;
  }
  if (total === 0) return 0;
  const n = samples.length;
  return ((s1 * s1 + s2 * s2 - k * s1 * s2) * 2) / (n * n) / (total / n);
}

// A mono 16-bit WAV file of a tone.
export function toneWav(file, hz, seconds, sampleRate = 48000) {
  const n = sampleRate * seconds;
  const data = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i += 1) data.writeInt16LE(Math.round(12000 * Math.sin((2 * Math.PI * hz * i) / sampleRate)), i * 2);
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(sampleRate, 24);
  h.writeUInt32LE(sampleRate * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([h, data]));
}
