// The file a screen session's recording is kept in. The console writes it (lib/recorder.js) and
// reads its index; the player page reads its blocks. Nothing here touches the file system or the
// page, so both sides share it.
//
// A file is a header and then blocks, appended as the session goes on; a block is complete once
// written, so a file cut short (the console stopped, the disk filled) plays up to its last whole
// block.
//
//   header: "VLMREC1\n", u32 length, that many bytes of JSON (what was recorded, where, when)
//   block:  "VBLK", u32 meta length, u32 table length, u32 bulk length, then the three parts
//     meta:  JSON: seq (0, 1, ...), t0 and t1 (the first and last record's time), n (records),
//            w and h (the picture size in force before its first record), start (1: the picture
//            can be rebuilt from this block on, once `done` names it), done ([[seq, ms], ...]:
//            the blocks from which the picture is complete by then), gap (1: records were lost
//            just before this block), marks ([[second, kinds], ...]: the technician's input)
//     table: zlib-deflated records: u32 time (ms since the recording began), u8 what, u32
//            length, and the body itself unless it lies in the bulk part
//     bulk:  the bodies of the large binary records, stored as they are: tiles, video frames,
//            sound and file data are compressed already, and deflating them again would cost
//            the relay its speed for almost nothing
// Numbers are little-endian.

export const fileMagic = 'VLMREC1\n';
export const blockMagic = 'VBLK';
export const blockHeaderBytes = 16;

// A record's `what`: who said it and how, plus where its body lies.
export const what = {
  agentText: 0,
  agentBinary: 1,
  viewerText: 2,
  // The message came wrapped in a kind 5 copy: it went to the viewer over the direct link.
  copy: 4,
  // The body lies in the block's bulk part.
  bulk: 8,
};
export const recordHeaderBytes = 9;

// What the technician did in one second of the recording, as bits of a mark.
export const markKinds = { pointer: 1, keys: 2, files: 4, other: 8 };

// The kinds of a viewer message type.
export function markOf(type) {
  switch (type) {
    case 'd': case 'u': case 'w':
      return markKinds.pointer;
    case 'kd': case 'ku': case 'text':
      return markKinds.keys;
    case 'fs': case 'tool':
      return markKinds.files;
    case 'm': case 'ack': case 'ping': case 'fsack': case '':
      // Pointer moves, the viewer's own pacing and its goodbye are not marks.
      return 0;
    default:
      return markKinds.other;
  }
}

const textOf = (bytes) => new TextDecoder().decode(bytes);
const view = (bytes) => new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
const ascii = (bytes, at, n) => String.fromCharCode(...bytes.subarray(at, at + n));

// The file's header from its first bytes: { header, size } (size: where the first block
// begins), or null when `bytes` is too short or is no recording.
export function parseFileHeader(bytes) {
  if (bytes.length < 12 || ascii(bytes, 0, 8) !== fileMagic) return null;
  const n = view(bytes).getUint32(8, true);
  if (bytes.length < 12 + n) return null;
  try {
    return { header: JSON.parse(textOf(bytes.subarray(12, 12 + n))), size: 12 + n };
  } catch {
    return null;
  }
}

// A block's lengths from its first 16 bytes: { meta, table, bulk, size }, or null when they are
// no block's.
export function parseBlockHeader(bytes) {
  if (bytes.length < blockHeaderBytes || ascii(bytes, 0, 4) !== blockMagic) return null;
  const v = view(bytes);
  const meta = v.getUint32(4, true);
  const table = v.getUint32(8, true);
  const bulk = v.getUint32(12, true);
  return { meta, table, bulk, size: blockHeaderBytes + meta + table + bulk };
}

// The meta part of a block (bytes from the block's start, at least up to the meta's end).
export function parseBlockMeta(bytes, lengths) {
  try {
    const m = JSON.parse(textOf(bytes.subarray(blockHeaderBytes, blockHeaderBytes + lengths.meta)));
    return m !== null && typeof m === 'object' && Number.isSafeInteger(m.seq) ? m : null;
  } catch {
    return null;
  }
}

// The records of a block's inflated table, their bodies taken from the table or from `bulk`.
// A record cut short ends the list: what came before it stands.
export function parseRecords(table, bulk) {
  const records = [];
  const v = view(table);
  let at = 0;
  let from = 0;
  while (at + recordHeaderBytes <= table.length) {
    const t = v.getUint32(at, true);
    const w = table[at + 4];
    const n = v.getUint32(at + 5, true);
    at += recordHeaderBytes;
    let body;
    if (w & what.bulk) {
      if (from + n > bulk.length) break;
      body = bulk.subarray(from, from + n);
      from += n;
    } else {
      if (at + n > table.length) break;
      body = table.subarray(at, at + n);
      at += n;
    }
    records.push({ t, what: w & ~what.bulk, body });
  }
  return records;
}

// A whole block: { meta, records }. `inflate(bytes)` gives the inflated table (a promise).
export async function readBlock(bytes, inflate) {
  const lengths = parseBlockHeader(bytes);
  if (!lengths || bytes.length < lengths.size) return null;
  const meta = parseBlockMeta(bytes, lengths);
  if (!meta) return null;
  const tableAt = blockHeaderBytes + lengths.meta;
  const table = lengths.table ? await inflate(bytes.subarray(tableAt, tableAt + lengths.table)) : new Uint8Array(0);
  return { meta, records: parseRecords(table, bytes.subarray(tableAt + lengths.table, lengths.size)) };
}

// The index of a file from its blocks' metas in order ({ offset, size, meta } each): the blocks
// with their times, the points from which the picture can be rebuilt ({ seq, t, tc }: from block
// `seq`, which begins at t, the picture is whole at tc), the marks by second, the gaps and the
// length.
export function indexOf(blocks) {
  const bySeq = new Map();
  const marks = new Map();
  const points = [];
  const gaps = [];
  let duration = 0;
  for (const { offset, size, meta } of blocks) {
    const b = { seq: meta.seq, offset, size, t0: meta.t0 ?? 0, t1: meta.t1 ?? 0, w: meta.w ?? 0, h: meta.h ?? 0, start: meta.start === 1 };
    bySeq.set(b.seq, b);
    if (meta.gap === 1) gaps.push(b.t0);
    for (const [seq, tc] of Array.isArray(meta.done) ? meta.done : []) {
      const from = bySeq.get(seq);
      if (from?.start && Number.isFinite(tc)) points.push({ seq, t: from.t0, tc });
    }
    for (const [s, kinds] of Array.isArray(meta.marks) ? meta.marks : []) marks.set(s, (marks.get(s) ?? 0) | kinds);
    duration = Math.max(duration, b.t1);
  }
  points.sort((a, b) => a.tc - b.tc);
  return {
    blocks: [...bySeq.values()],
    points,
    marks: [...marks.entries()].sort((a, b) => a[0] - b[0]),
    gaps,
    duration,
  };
}
