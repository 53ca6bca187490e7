// The session's voice codec: 4-bit IMA ADPCM over 16-bit mono samples at 16,000 a second. Each frame
// starts with the coder's state (predictor, 16-bit little-endian; step index), so that it decodes
// on its own. Shared by the page's audio worklet and the console's tests.

const steps = [
  7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88, 97,
  107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796,
  876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428,
  4871, 5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350,
  22385, 24623, 27086, 29794, 32767,
];
const indexMoves = [-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8];

export const frameLimits = { header: 3, min: 4, max: 4099, maxIndex: 88 };

const clamp = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);

function step(state, code, delta) {
  state.predictor = clamp(code & 8 ? state.predictor - delta : state.predictor + delta, -32768, 32767);
  state.index = clamp(state.index + indexMoves[code], 0, 88);
}

function encodeSample(state, sample) {
  const s = steps[state.index];
  let diff = sample - state.predictor;
  let code = 0;
  if (diff < 0) {
    code = 8;
    diff = -diff;
  }
  let delta = s >> 3;
  if (diff >= s) { code |= 4; delta += s; diff -= s; }
  if (diff >= s >> 1) { code |= 2; delta += s >> 1; diff -= s >> 1; }
  if (diff >= s >> 2) { code |= 1; delta += s >> 2; }
  step(state, code, delta);
  return code;
}

function decodeSample(state, code) {
  const s = steps[state.index];
  let delta = s >> 3;
  if (code & 4) delta += s;
  if (code & 2) delta += s >> 1;
  if (code & 1) delta += s >> 2;
  step(state, code, delta);
  return state.predictor;
}

// A coder's state for one stream: { predictor, index }.
export const newCoder = () => ({ predictor: 0, index: 0 });

// One frame of `samples` (whole numbers, -32768 to 32767; an odd last one is left out), after
// `prefix` bytes (a message kind, say). The coder carries over to the next frame.
export function encodeFrame(coder, samples, prefix = []) {
  const pairs = samples.length >> 1;
  const out = new Uint8Array(prefix.length + 3 + pairs);
  out.set(prefix, 0);
  let at = prefix.length;
  const p = coder.predictor & 0xffff;
  out[at++] = p & 0xff;
  out[at++] = p >> 8;
  out[at++] = coder.index;
  for (let i = 0; i < pairs; i += 1) {
    const first = encodeSample(coder, samples[2 * i]);
    const second = encodeSample(coder, samples[2 * i + 1]);
    out[at++] = first | (second << 4);
  }
  return out;
}

// The samples of one frame as an Int16Array, or null for a frame outside 4 to 4,099 bytes or with a
// step index above 88.
export function decodeFrame(frame) {
  if (frame.length < frameLimits.min || frame.length > frameLimits.max || frame[2] > frameLimits.maxIndex) return null;
  const state = { predictor: (frame[0] | (frame[1] << 8)) << 16 >> 16, index: frame[2] };
  const out = new Int16Array((frame.length - 3) * 2);
  for (let i = 3, o = 0; i < frame.length; i += 1) {
    out[o++] = decodeSample(state, frame[i] & 15);
    out[o++] = decodeSample(state, frame[i] >> 4);
  }
  return out;
}
