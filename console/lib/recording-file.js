// The file of a recording as it is written and read on the console's side (its format is in
// public/recording-format.js): the writer that lays out blocks behind a session and never makes
// the session wait, the SHA-256 of a finished file, and the index of a file from its blocks.
//
// Records only go into the block in memory; blocks are deflated and written behind it. When more
// than `maxPending` bytes wait for the disk, records are dropped (the recording goes on after a
// gap once the disk has caught up); a write that fails (the disk is full) ends the recording
// where it stands.
import fs from 'node:fs';
import { Worker } from 'node:worker_threads';
import zlib from 'node:zlib';

import {
  blockHeaderBytes, fileMagic, indexOf, parseBlockHeader, parseBlockMeta, parseFileHeader, what,
} from '../public/recording-format.js';

// The problems a recording can have, as the list shows them.
export const problems = {
  slowDisk: 'the disk could not keep up, so parts are missing',
  diskFull: 'the recordings disk is full, so it stops early',
  consoleStopped: 'the console stopped while it was recorded, so it stops early',
  noFile: 'its file is missing',
};


// Buffers of a few sizes, handed back once their block is written: a busy recording then makes
// no garbage of its own, and the relay's event loop does not pay for collecting it.
const pool = {
  free: new Map(),
  kept: 16,
  take(size) {
    const list = this.free.get(size);
    return list?.pop() ?? Buffer.allocUnsafeSlow(size);
  },
  give(buf) {
    let list = this.free.get(buf.length);
    if (!list) this.free.set(buf.length, (list = []));
    if (list.length < this.kept) list.push(buf);
  },
};

// A block's table or bulk, its bodies copied in: the socket's buffers go at once, and a block is
// a few large buffers instead of one per message.
class Bytes {
  constructor(size) {
    this.size = size;
    this.buf = pool.take(size);
    this.used = 0;
  }

  room(n) {
    if (this.used + n <= this.buf.length) return;
    // Larger than a block ought to be (one very large message): a buffer of its own.
    const next = Buffer.allocUnsafeSlow(Math.max(this.buf.length * 2, this.used + n));
    next.set(this.buf.subarray(0, this.used));
    this.release();
    this.buf = next;
  }

  add(body) {
    this.room(body.length);
    this.buf.set(body, this.used);
    this.used += body.length;
  }

  get bytes() {
    return this.buf.subarray(0, this.used);
  }

  // The buffer goes back to the pool when it is one of its sizes.
  release() {
    if (this.buf?.length === this.size) pool.give(this.buf);
    this.buf = null;
  }
}

class Table extends Bytes {
  record(t, w, body, inline) {
    this.room(9 + (inline ? body.length : 0));
    const b = this.buf;
    b.writeUInt32LE(t >>> 0, this.used);
    b[this.used + 4] = w;
    b.writeUInt32LE(body.length, this.used + 5);
    this.used += 9;
    if (inline) {
      b.set(body, this.used);
      this.used += body.length;
    }
  }
}

// The sizes of a block's table and of its bulk beyond `blockBytes`.
const tableBytes = 64 * 1024;
const bulkSlack = 256 * 1024;

const deflate = (bytes) => new Promise((resolve, reject) => {
  zlib.deflate(bytes, { level: 1 }, (err, out) => (err ? reject(err) : resolve(out)));
});

// Writes every byte of `buffers` at `position`, going on after a write that took only part.
async function writeAll(fh, buffers, position) {
  let list = buffers.filter((b) => b.length > 0);
  while (list.length) {
    const { bytesWritten } = await fh.writev(list, position);
    position += bytesWritten;
    let n = bytesWritten;
    while (list.length && n >= list[0].length) n -= list.shift().length;
    if (list.length && n > 0) list[0] = list[0].subarray(n);
  }
}

// The file of one recording: records go into the block in memory, blocks are deflated and
// written in order behind the session. `hooks.onBlock(meta)` is called for each new block before
// its first record; `onDrop()` when records start being dropped, `onResume()` when they are
// taken again, `onFail()` when a write failed.
export class RecordingWriter {
  #file;
  #header;
  #limits;
  #hooks;
  #fh = null;
  #ready;
  #queue = [];
  #block = null;
  #seq = 0;
  #pending = 0;
  #pumping = null;
  #gapNext = false;
  // Where the next block goes, the blocks being written in their order, and their writes.
  #laidOut = 0;
  #placed = [];
  #writes = new Set();
  // 'open', 'dropping' (until the disk has caught up), 'failed' or 'closed'.
  state = 'open';
  written = 0;
  problem = null;
  error = null;

  constructor(file, header, limits, hooks) {
    this.#file = file;
    this.#header = header;
    this.#limits = limits;
    this.#hooks = hooks;
    this.#ready = this.#open();
  }

  async #open() {
    const json = Buffer.from(JSON.stringify(this.#header));
    const head = Buffer.alloc(12);
    head.write(fileMagic, 0, 'latin1');
    head.writeUInt32LE(json.length, 8);
    this.#fh = await fs.promises.open(this.#file, 'wx', 0o600);
    await writeAll(this.#fh, [head, json], 0);
    this.written = head.length + json.length;
    this.#laidOut = this.written;
  }

  get accepting() {
    return this.state === 'open' || this.state === 'dropping';
  }

  // The block that the next record goes to, made when there is none.
  #current() {
    if (this.#block) return this.#block;
    const meta = { seq: this.#seq, t0: 0, t1: 0, n: 0 };
    this.#seq += 1;
    if (this.#gapNext) meta.gap = 1;
    this.#gapNext = false;
    this.#block = {
      meta, table: new Table(tableBytes), bulk: new Bytes(this.#limits.blockBytes + bulkSlack), bytes: 0, marks: new Map(), done: [], timer: null,
    };
    this.#hooks.onBlock(meta);
    return this.#block;
  }

  // Ends the block in memory (it is written) and gives the sequence number of the next one.
  cut() {
    if (this.#block && this.#block.meta.n > 0) this.#flush();
    return this.#current().meta.seq;
  }

  // Adds one record; false when it was dropped.
  add(t, w, body) {
    if (this.state === 'dropping') {
      if (this.#pending > this.#limits.resumeBelow) return false;
      this.state = 'open';
      this.#gapNext = true;
      this.#hooks.onResume();
    }
    if (this.state !== 'open') return false;
    const size = body.length + 9;
    if (this.#pending + size > this.#limits.maxPending) {
      this.#dropBlock();
      this.state = 'dropping';
      this.problem ??= problems.slowDisk;
      this.#hooks.onDrop();
      return false;
    }
    const inline = (w & 1) === 0 || body.length <= this.#limits.inlineMax;
    // A full or old block is written before the next record, not after the last one: the mark
    // or whole picture that the caller notes for a record then lands in that record's block.
    const open = this.#block;
    if (open && open.meta.n > 0 && (open.bytes >= this.#limits.blockBytes || t - open.meta.t0 >= this.#limits.blockMs
      // A body that does not fit the rest of the bulk begins the next block.
      || (!inline && open.bulk.used + body.length > open.bulk.size))) this.#flush();
    const b = this.#current();
    if (inline) {
      b.table.record(t, w, body, true);
    } else {
      b.table.record(t, w | what.bulk, body, false);
      b.bulk.add(body);
    }
    if (b.meta.n === 0) {
      b.meta.t0 = t;
      // A block that nothing follows is written all the same.
      b.timer = setTimeout(() => this.#block === b && this.#flush(), this.#limits.blockMs);
      b.timer.unref?.();
    }
    b.meta.n += 1;
    b.meta.t1 = t;
    b.bytes += size;
    this.#pending += size;
    return true;
  }

  // The technician's input in second `s`, for the timeline.
  mark(s, kinds) {
    if (!this.#block) return;
    this.#block.marks.set(s, (this.#block.marks.get(s) ?? 0) | kinds);
  }

  // From block `seq` on the picture is whole at `t`.
  done(seq, t) {
    this.#block?.done.push([seq, t]);
  }

  #dropBlock() {
    const b = this.#block;
    if (!b) return;
    clearTimeout(b.timer);
    b.table.release();
    b.bulk.release();
    this.#pending -= b.bytes;
    this.#block = null;
    this.#gapNext = true;
  }

  #flush() {
    const b = this.#block;
    if (!b || b.meta.n === 0) return;
    clearTimeout(b.timer);
    this.#block = null;
    if (b.marks.size) b.meta.marks = [...b.marks.entries()];
    if (b.done.length) b.meta.done = b.done;
    b.deflated = deflate(b.table.bytes).finally(() => b.table.release());
    // Seen by the writing loop, which keeps the first failure.
    b.deflated.catch(() => {});
    this.#queue.push(b);
    this.#pump();
  }

  #pump() {
    this.#pumping ??= this.#drain().finally(() => {
      this.#pumping = null;
    }).then(() => (this.#queue.length && this.state !== 'failed' ? this.#pump() : undefined));
    return this.#pumping;
  }

  // Blocks are laid out one after the other as their tables are deflated, and up to
  // `writesAtOnce` of them are written at once: a relay that keeps the event loop busy then
  // still leaves the disk enough to do.
  async #drain() {
    try {
      await this.#ready;
      while (this.#queue.length && this.state !== 'failed') {
        const b = this.#queue[0];
        const table = await b.deflated;
        if (this.state === 'failed') break;
        this.#queue.shift();
        const meta = Buffer.from(JSON.stringify(b.meta));
        const head = Buffer.alloc(blockHeaderBytes);
        head.write('VBLK', 0, 'latin1');
        head.writeUInt32LE(meta.length, 4);
        head.writeUInt32LE(table.length, 8);
        head.writeUInt32LE(b.bulk.used, 12);
        const place = { end: this.#laidOut + head.length + meta.length + table.length + b.bulk.used, done: false };
        const at = this.#laidOut;
        this.#laidOut = place.end;
        this.#placed.push(place);
        while (this.#writes.size >= this.#limits.writesAtOnce) await Promise.race(this.#writes);
        if (this.state === 'failed') break;
        const write = writeAll(this.#fh, [head, meta, table, b.bulk.bytes], at).then(() => {
          place.done = true;
          this.#pending -= b.bytes;
          // What is written without a hole before it counts.
          while (this.#placed.length && this.#placed[0].done) this.written = this.#placed.shift().end;
        }, (err) => this.#fail(err)).finally(() => b.bulk.release());
        this.#writes.add(write);
        write.finally(() => this.#writes.delete(write));
        // Blocks that came while the last writes went are written by this same loop.
        if (this.#queue.length === 0) await Promise.all(this.#writes);
      }
    } catch (err) {
      this.#fail(err);
    }
  }

  #fail(err) {
    if (this.state === 'failed') return;
    this.state = 'failed';
    this.error = err;
    this.problem = err.code === 'ENOSPC' || err.code === 'EDQUOT' ? problems.diskFull : `it could not be written (${err.message}), so it stops early`;
    this.#dropBlock();
    for (const b of this.#queue) b.bulk.release();
    this.#queue = [];
    this.#pending = 0;
    this.#hooks.onFail();
  }

  // Writes what is left and closes the file: { size, problem }. A write that failed part-way
  // leaves the file at its last whole block.
  async close() {
    if (this.state !== 'failed') this.#flush();
    await this.#pump();
    const failed = this.state === 'failed';
    this.state = failed ? 'failed' : 'closed';
    if (this.#fh) {
      try {
        if (failed) await this.#fh.truncate(this.written);
        await this.#fh.sync();
      } catch {
        // The blocks written stand; the file is read to its last whole block.
      }
      await this.#fh.close().catch(() => {});
    }
    return { size: this.written, problem: this.problem };
  }
}

// The SHA-256 of a file, worked out on a thread of its own: a recording of a long session is
// large, and the relay's event loop has sessions to pass on meanwhile.
const hashing = `
  const { parentPort, workerData } = require('node:worker_threads');
  const hash = require('node:crypto').createHash('sha256');
  require('node:fs').createReadStream(workerData).on('data', (d) => hash.update(d))
    .on('end', () => parentPort.postMessage(hash.digest('hex'))).on('error', (err) => { throw err; });
`;

export function sha256File(file) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(hashing, { eval: true, workerData: file });
    worker.once('message', resolve);
    worker.once('error', reject);
    worker.once('exit', (code) => code !== 0 && reject(new Error(`hashing ended with ${code}`)));
  });
}

// The index of a recording's file from its blocks' headers; a block cut short ends it.
export async function readIndex(file) {
  const fh = await fs.promises.open(file, 'r');
  try {
    const { size } = await fh.stat();
    const first = Buffer.alloc(Math.min(size, 64 * 1024));
    await fh.read(first, 0, first.length, 0);
    const head = parseFileHeader(first);
    if (!head) return { header: null, ...indexOf([]), valid: 0, size };
    const blocks = [];
    let at = head.size;
    const buf = Buffer.alloc(8192);
    while (at + blockHeaderBytes <= size) {
      const { bytesRead } = await fh.read(buf, 0, Math.min(buf.length, size - at), at);
      let bytes = buf.subarray(0, bytesRead);
      const lengths = parseBlockHeader(bytes);
      if (!lengths || at + lengths.size > size) break;
      if (blockHeaderBytes + lengths.meta > bytes.length) {
        bytes = Buffer.alloc(blockHeaderBytes + lengths.meta);
        await fh.read(bytes, 0, bytes.length, at);
      }
      const meta = parseBlockMeta(bytes, lengths);
      if (!meta) break;
      blocks.push({ offset: at, size: lengths.size, meta });
      at += lengths.size;
    }
    return { header: head.header, ...indexOf(blocks), valid: at, size };
  } finally {
    await fh.close();
  }
}
