// Reading a recording back in tests: its records in order, and its row as the list shows it.
import fs from 'node:fs';
import zlib from 'node:zlib';

import { readIndex } from '../lib/recordings.js';
import { readBlock, what } from '../public/recording-format.js';
import { until } from './harness.js';

// Every record of the file, with its block: { t, what, body, seq }.
export async function recordsOf(file) {
  const index = await readIndex(file);
  const bytes = fs.readFileSync(file);
  const records = [];
  for (const b of index.blocks) {
    const block = await readBlock(bytes.subarray(b.offset, b.offset + b.size), async (x) => zlib.inflateSync(x));
    for (const r of block.records) records.push({ ...r, body: Buffer.from(r.body), seq: b.seq });
  }
  return { index, records };
}

// The device's messages of a recording as { binary, data }, kind 5 copies unwrapped.
export const fromDevice = (records) => records.filter((r) => (r.what & 2) === 0).map((r) => ({ binary: (r.what & what.agentBinary) !== 0, data: r.body }));

// The recording list of a device, once `pred` accepts it.
export async function recordingsWhen(tech, deviceId, pred, what = 'the recordings') {
  let data;
  await until(async () => {
    data = (await tech.call('GET', `/api/devices/${deviceId}/recordings`)).data;
    return pred(data.recordings ?? []);
  }, { ms: 10_000, what });
  return data;
}
