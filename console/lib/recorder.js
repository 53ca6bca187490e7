// Recordings of screen sessions: the policy (record every screen session, or the technician
// switches it on for one), the recorder that the relay hands every message of a recorded session,
// the files in the recordings folder (format in public/recording-format.js), their index, and the
// retention that deletes old ones.
//
// The relay must never wait for the disk: a recorder only appends to the block in memory, blocks
// are written behind it, and when more than `maxPending` bytes wait for the disk the records are
// dropped (the recording is marked incomplete and goes on after a gap once the disk has caught
// up). A write that fails (the disk is full) ends the recording where it stands.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { Worker } from 'node:worker_threads';
import zlib from 'node:zlib';

import {
  blockHeaderBytes, fileMagic, indexOf, markOf, parseBlockHeader, parseBlockMeta, parseFileHeader, what,
} from '../public/recording-format.js';
import { HttpError } from './http.js';

export const recordingLimits = {
  // A block is written once its records reach this many bytes, or once its first record is
  // `blockMs` old: a console that stops loses at most about a second.
  blockBytes: 4 * 1024 * 1024,
  blockMs: 1000,
  // Bytes waiting for the disk above which records are dropped, and below which recording goes
  // on again.
  maxPending: 32 * 1024 * 1024,
  resumeBelow: 8 * 1024 * 1024,
  // The device is asked for a whole picture when the last one is this old and this many bytes of
  // picture came since, or when it is `keyMaxMs` old: a seek then replays little.
  keyEveryMs: 10_000,
  keyBytes: 1024 * 1024,
  keyMaxMs: 60_000,
  // Binary bodies up to this size are kept in the deflated table (frame ends); larger ones are
  // pictures, sound and file data, stored as they are.
  inlineMax: 64,
  // Blocks written at once.
  writesAtOnce: 4,
  // Text messages of the device up to this size are looked at for the picture's size.
  textLookMax: 4096,
  keepDaysDefault: 30,
  keepDaysMax: 3650,
  pruneEveryMs: 3600_000,
};

const settingKeys = { all: 'recording.all', keepDays: 'recording.keep_days' };
const rec = JSON.stringify({ type: 'rec', on: true });
const keyFrameWanted = JSON.stringify({ t: 'kf' });

// The problems a recording can have, as the list shows them.
export const problems = {
  slowDisk: 'the disk could not keep up, so parts are missing',
  diskFull: 'the recordings disk is full, so it stops early',
  consoleStopped: 'the console stopped while it was recorded, so it stops early',
  noFile: 'its file is missing',
};

// A kind 5 message carries a copy of a message that went to the viewer over the direct link:
// byte 1 says whether the copy was binary (1) or text (0), the copy follows. Null for one that
// is cut short or unknown.
export function unwrapCopy(data) {
  if (data.length < 3 || (data[1] !== 0 && data[1] !== 1)) return null;
  return { isBinary: data[1] === 1, data: data.subarray(2) };
}

// The picture size of a "screen" message, or null.
function screenSize(data) {
  if (data.length > recordingLimits.textLookMax || !data.includes('"screen"')) return null;
  try {
    const m = JSON.parse(data.toString('utf8'));
    if (m?.type !== 'screen' || !Number.isSafeInteger(m.w) || !Number.isSafeInteger(m.h)) return null;
    return m.w >= 1 && m.h >= 1 && m.w <= 8192 && m.h <= 8192 ? { w: m.w, h: m.h } : null;
  } catch {
    return null;
  }
}

// The viewer message's type, looked at only near its start when it is long.
function viewerType(data) {
  const head = data.subarray(0, 256).toString('utf8');
  return /"t"\s*:\s*"([A-Za-z]{1,16})"/.exec(head)?.[1] ?? '';
}

// Which parts of the picture the tiles since a point have painted, on the 8-pixel grid the
// device's tiles keep to, a bit a cell. A cell counts only when a tile covers all of it.
class Coverage {
  constructor({ w, h }) {
    this.w = w;
    this.h = h;
    this.cols = Math.ceil(w / 8);
    this.rows = Math.ceil(h / 8);
    this.words = Math.ceil(this.cols / 32);
    this.bits = new Uint32Array(this.rows * this.words);
    // Cells not painted yet, in all and in each row: rows already whole are not looked at again.
    this.rowLeft = new Uint16Array(this.rows).fill(this.cols);
    this.left = this.cols * this.rows;
  }

  #span(from, n, size, count) {
    const first = Math.ceil(from / 8);
    const last = from + n >= size ? count - 1 : Math.floor((from + n) / 8) - 1;
    return [first, Math.min(last, count - 1)];
  }

  tile(x, y, w, h) {
    const [c0, c1] = this.#span(x, w, this.w, this.cols);
    const [r0, r1] = this.#span(y, h, this.h, this.rows);
    if (c0 > c1) return this.left === 0;
    const { bits, words, rowLeft } = this;
    for (let r = r0; r <= r1; r += 1) {
      if (rowLeft[r] === 0) continue;
      for (let word = c0 >> 5; word <= c1 >> 5; word += 1) {
        const lo = Math.max(c0, word << 5) - (word << 5);
        const hi = Math.min(c1, (word << 5) + 31) - (word << 5);
        const mask = hi - lo === 31 ? 0xffffffff : (((1 << (hi - lo + 1)) - 1) << lo) >>> 0;
        const i = r * words + word;
        const fresh = (mask & ~bits[i]) >>> 0;
        if (fresh === 0) continue;
        bits[i] = (bits[i] | mask) >>> 0;
        const n = popcount(fresh);
        rowLeft[r] -= n;
        this.left -= n;
      }
    }
    return this.left === 0;
  }
}

function popcount(v) {
  let x = v - ((v >>> 1) & 0x55555555);
  x = (x & 0x33333333) + ((x >>> 2) & 0x33333333);
  return (((x + (x >>> 4)) & 0x0f0f0f0f) * 0x01010101) >>> 24;
}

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
class RecordingWriter {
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
    // A body that does not fit the rest of the bulk begins the next block.
    if (!inline && this.#block && this.#block.meta.n > 0 && this.#block.bulk.used + body.length > this.#block.bulk.size) this.#flush();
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
    if (b.bytes >= this.#limits.blockBytes || t - b.meta.t0 >= this.#limits.blockMs) this.#flush();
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

// The recorder of one screen session, made when the relay opens the session. It looks at the
// device's picture size and capabilities until it records, and records once the policy or the
// technician switched it on.
class Recorder {
  #owner;
  #entry;
  #limits;
  #now;
  #writer = null;
  #start = 0;
  // The device's last "caps", "screen" and "monitors", for a recording that begins later.
  #remembered = new Map();
  #size = null;
  #candidate = null;
  #coverage = null;
  #lastWhole = 0;
  #pictureBytes = 0;
  #askedAt = null;
  #agentSpoke = false;
  skipped = 0;
  row = null;
  state = 'watching';

  constructor(owner, entry, limits, now) {
    this.#owner = owner;
    this.#entry = entry;
    this.#limits = limits;
    this.#now = now;
  }

  get recording() {
    return this.state === 'recording';
  }

  get writer() {
    return this.#writer;
  }

  // Starts recording (once); the device is told, so that the person at the Mac sees it.
  begin(row, file) {
    if (this.state !== 'watching') return;
    this.row = row;
    this.state = 'recording';
    this.#start = this.#now();
    this.#writer = new RecordingWriter(file, {
      recording: row.id, session: row.session_id, device: row.device_id, technician: row.technician, started_at: row.started_at,
    }, this.#limits, {
      onBlock: (meta) => this.#onBlock(meta),
      onDrop: () => {
        this.#candidate = null;
        this.#owner.changed(this);
      },
      onResume: () => this.#askForPicture(this.#t()),
      onFail: () => this.#owner.changed(this),
    });
    // What the device said before stands at the recording's start.
    for (const type of ['screen', 'caps', 'monitors']) {
      const data = this.#remembered.get(type);
      if (data) this.#agent(data, false, 0, 0);
    }
    this.#remembered.clear();
    if (this.#entry.agent) this.agentJoined();
  }

  agentJoined() {
    if (!this.recording) return;
    this.#toAgent(rec);
    // A recording that begins in the middle wants a whole picture to begin with.
    if (this.#agentSpoke) this.#askForPicture(this.#t());
  }

  #toAgent(text) {
    const ws = this.#entry.agent;
    if (ws && ws.readyState === 1) ws.send(text);
  }

  #t() {
    return Math.max(0, Math.round(this.#now() - this.#start));
  }

  // One message that the relay passes on.
  take(from, data, isBinary) {
    if (from === 'agent') this.#agentSpoke = true;
    if (this.state === 'watching') {
      if (from === 'agent' && !isBinary && data.length <= this.#limits.textLookMax) this.#remember(data);
      return;
    }
    if (!this.recording || !this.#writer.accepting) return;
    if (from === 'viewer') {
      // The viewer's binary messages are file and voice data, not input.
      if (isBinary) return;
      const t = this.#t();
      if (this.#writer.add(t, what.viewerText, data)) {
        const kinds = markOf(viewerType(data));
        if (kinds) this.#writer.mark(Math.floor(t / 1000), kinds);
      }
      return;
    }
    if (isBinary && data.length > 0 && data[0] === 5) {
      const copy = unwrapCopy(data);
      if (!copy) {
        this.skipped += 1;
        return;
      }
      this.#agent(copy.data, copy.isBinary, what.copy);
      return;
    }
    this.#agent(data, isBinary, 0);
  }

  #remember(data) {
    const size = screenSize(data);
    if (size) {
      this.#remembered.set('screen', Buffer.from(data));
      return;
    }
    for (const type of ['caps', 'monitors']) {
      if (data.includes(`"${type}"`)) {
        try {
          if (JSON.parse(data.toString('utf8'))?.type === type) this.#remembered.set(type, Buffer.from(data));
        } catch {
          // not JSON: not remembered
        }
      }
    }
  }

  #onBlock(meta) {
    if (this.#size) {
      meta.w = this.#size.w;
      meta.h = this.#size.h;
    }
    if (this.#candidate === null && this.#size) {
      meta.start = 1;
      this.#candidate = meta.seq;
      this.#coverage = new Coverage(this.#size);
    }
  }

  #whole(t) {
    this.#writer.done(this.#candidate, t);
    this.#candidate = null;
    this.#coverage = null;
    this.#lastWhole = t;
    this.#pictureBytes = 0;
    this.#askedAt = null;
  }

  #askForPicture(t) {
    this.#candidate = null;
    this.#writer.cut();
    this.#askedAt = t;
    this.#toAgent(keyFrameWanted);
  }

  #agent(data, isBinary, copy, t = this.#t()) {
    const w = (isBinary ? what.agentBinary : what.agentText) | copy;
    if (!isBinary) {
      const size = screenSize(data);
      if (size && (!this.#size || size.w !== this.#size.w || size.h !== this.#size.h)) {
        // The canvas is cleared at a new size: the next whole picture is painted after it.
        this.#size = size;
        this.#candidate = null;
        this.#writer.cut();
      }
      this.#writer.add(t, w, data);
      return;
    }
    const kind = data.length > 0 ? data[0] : 0;
    const key = kind === 8 && data.length >= 10 && (data[1] & 1) === 1;
    if (key && this.#size) {
      // A key frame paints the whole picture by itself.
      this.#candidate = null;
      this.#writer.cut();
    }
    if (!this.#writer.add(t, w, data)) return;
    if (kind !== 1 && kind !== 8) return;
    this.#pictureBytes += data.length;
    if (key && this.#candidate !== null) this.#whole(t);
    else if (kind === 1 && data.length > 9 && this.#coverage) {
      const x = data.readUInt16LE(1);
      const y = data.readUInt16LE(3);
      if (this.#coverage.tile(x, y, data.readUInt16LE(5), data.readUInt16LE(7))) this.#whole(t);
    }
    if (this.#size && this.#pictureBytes > 0 && this.#due(t)) this.#askForPicture(t);
  }

  #due(t) {
    const l = this.#limits;
    // Asked already: again only when no whole picture came of it.
    if (this.#askedAt !== null) return t - this.#askedAt >= l.keyEveryMs;
    const age = t - this.#lastWhole;
    return (age >= l.keyEveryMs && this.#pictureBytes >= l.keyBytes) || age >= l.keyMaxMs;
  }

  // The session ended: what is left is written.
  async end() {
    const was = this.state;
    this.state = 'ended';
    if (was !== 'recording') return null;
    return { ...(await this.#writer.close()), duration: this.#t() };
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

function sha256File(file) {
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

// Every recording of the console: its settings, the recorders of open sessions, the files.
export class Recordings {
  #ctx;
  #dir;
  #limits;
  #clock;
  #now;
  #bySession = new Map();
  #finishing = new Set();
  #forgotten = new Set();
  #indexes = new Map();
  #timer = null;

  constructor(ctx, { dir, limits = {}, clock = Date.now, now = () => performance.now() }) {
    this.#ctx = ctx;
    this.#dir = dir;
    this.#limits = { ...recordingLimits, ...limits };
    this.#clock = clock;
    this.#now = now;
  }

  get dir() {
    return this.#dir;
  }

  // Makes the folder, finishes what an earlier run left open and starts the retention.
  start() {
    fs.mkdirSync(this.#dir, { recursive: true, mode: 0o700 });
    const recovered = this.#recover();
    this.#finishing.add(recovered);
    recovered.finally(() => this.#finishing.delete(recovered));
    this.prune();
    this.#timer = setInterval(() => this.prune(), this.#limits.pruneEveryMs);
    this.#timer.unref?.();
  }

  settings() {
    const days = Number(this.#ctx.store.getMeta(settingKeys.keepDays));
    return {
      record_all: this.#ctx.store.getMeta(settingKeys.all) === '1',
      keep_days: Number.isSafeInteger(days) && days >= 1 ? days : this.#limits.keepDaysDefault,
    };
  }

  setSettings({ record_all: all, keep_days: days }) {
    if (all !== undefined && typeof all !== 'boolean') throw new HttpError(400, 'record_all must be true or false');
    if (days !== undefined && (!Number.isSafeInteger(days) || days < 1 || days > this.#limits.keepDaysMax)) {
      throw new HttpError(400, `recordings are kept 1 to ${this.#limits.keepDaysMax} days`);
    }
    if (all !== undefined) this.#ctx.store.setMeta(settingKeys.all, all ? '1' : '0');
    if (days !== undefined) this.#ctx.store.setMeta(settingKeys.keepDays, String(days));
    this.prune();
    return this.settings();
  }

  // The relay's recorder for a session it opens (screen sessions only), recording at once when
  // every screen session is.
  watch(entry) {
    if (entry.mode !== 'screen') return null;
    const recorder = new Recorder(this, entry, this.#limits, this.#now);
    this.#bySession.set(entry.id, { recorder, entry });
    if (this.settings().record_all) {
      try {
        this.#begin(recorder, entry);
      } catch {
        // Logged; the session goes on unrecorded, and its viewer says so.
      }
    }
    return {
      take: (from, data, isBinary) => recorder.take(from, data, isBinary),
      agentJoined: () => recorder.agentJoined(),
      end: () => this.#end(recorder, entry),
    };
  }

  // The technician's switch for an open screen session; gives the recording's row.
  switchOn(sessionId) {
    const open = this.#bySession.get(sessionId);
    if (!open) throw new HttpError(409, 'only an open screen session can be recorded');
    if (open.recorder.state === 'watching') this.#begin(open.recorder, open.entry);
    return this.#view(open.recorder.row, open.recorder);
  }

  // The recording of a session, as its viewer shows it (null when it is not recorded).
  ofSession(sessionId) {
    const open = this.#bySession.get(sessionId);
    if (open?.recorder.row) return this.#view(open.recorder.row, open.recorder);
    const row = this.#ctx.store.recordingOfSession(sessionId);
    return row ? this.#view(row) : null;
  }

  #begin(recorder, entry) {
    const id = crypto.randomUUID();
    // The file's name is the console's own; nothing of a request ever names a file.
    const file = `${id}.vrec`;
    let row;
    try {
      row = this.#ctx.store.addRecording({
        id, sessionId: entry.id, deviceId: entry.deviceId, technician: entry.technician ?? '', file, startedAt: new Date(this.#clock()).toISOString(),
      });
      recorder.begin(row, path.join(this.#dir, file));
    } catch (err) {
      this.#ctx.log(`recording of session ${entry.id} could not start: ${err.message}`);
      if (row) this.#ctx.store.deleteRecording(row.id);
      throw new HttpError(500, 'the recording could not start');
    }
    this.changed(recorder);
  }

  // A recording started, lost records or stopped: its pages look again.
  changed(recorder) {
    const row = recorder.row;
    if (row) this.#ctx.hub.publish({ what: 'recording', device_id: row.device_id, session: row.session_id, recording: row.id });
  }

  #end(recorder, entry) {
    this.#bySession.delete(entry.id);
    const done = (async () => {
      const result = await recorder.end();
      const row = recorder.row;
      if (!result || !row) return;
      const file = path.join(this.#dir, row.file);
      // Nobody saw a session that the device and a viewer never both joined; and a forgotten
      // device keeps nothing.
      if (!entry.agent || !entry.viewer || this.#forgotten.has(row.device_id)) {
        await fs.promises.rm(file, { force: true });
        this.#ctx.store.deleteRecording(row.id);
        return;
      }
      const sha256 = await sha256File(file).catch(() => '');
      this.#ctx.store.recordingEnded(row.id, {
        endedAt: new Date(this.#clock()).toISOString(), durationMs: result.duration, sizeBytes: result.size,
        complete: result.problem === null && recorder.skipped === 0, problem: result.problem ?? (recorder.skipped ? 'some of its copies were cut short' : ''), sha256,
      });
      this.changed(recorder);
    })().catch((err) => this.#ctx.log(`recording of session ${entry.id} not finished: ${err.stack ?? err}`));
    this.#finishing.add(done);
    done.finally(() => this.#finishing.delete(done));
  }

  // Recordings that an earlier run of the console left open end as far as they were written.
  async #recover() {
    for (const row of this.#ctx.store.openRecordings()) {
      const file = path.join(this.#dir, row.file);
      let fields = { durationMs: 0, sizeBytes: 0, problem: problems.noFile, sha256: '' };
      try {
        const index = await readIndex(file);
        if (index.valid < index.size) await fs.promises.truncate(file, index.valid);
        fields = { durationMs: index.duration, sizeBytes: index.valid, problem: problems.consoleStopped, sha256: await sha256File(file) };
      } catch (err) {
        if (err.code !== 'ENOENT') this.#ctx.log(`recording ${row.id} could not be read: ${err.message}`);
      }
      this.#ctx.store.recordingEnded(row.id, { endedAt: new Date(this.#clock()).toISOString(), complete: false, ...fields });
    }
    // Files no recording names. A recording's row is kept before its file is made, so the rows
    // read after the folder name every file of this run.
    const names = await fs.promises.readdir(this.#dir).catch(() => []);
    const known = new Set(this.#ctx.store.allRecordingFiles().map((r) => r.file));
    for (const name of names) {
      if (name.endsWith('.vrec') && !known.has(name)) await fs.promises.rm(path.join(this.#dir, name), { force: true });
    }
  }

  // Deletes the recordings that have been kept their days; resolves once their files are gone.
  prune() {
    const before = new Date(this.#clock() - this.settings().keep_days * 86400_000).toISOString();
    return Promise.all(this.#ctx.store.recordingsStartedBefore(before).map((row) => this.#delete(row)));
  }

  // A device that is forgotten keeps no recordings; resolves once the files of those that ended
  // are gone (those still being made go when they end).
  forgetDevice(deviceId) {
    this.#forgotten.add(deviceId);
    return Promise.all(this.#ctx.store.recordings(deviceId).filter((row) => row.ended_at).map((row) => this.#delete(row)));
  }

  // The row goes at once, so that nothing lists it any more; the file, which may be large, after.
  #delete(row) {
    this.#ctx.store.deleteRecording(row.id);
    this.#indexes.delete(row.id);
    const gone = fs.promises.rm(path.join(this.#dir, row.file), { force: true })
      .catch((err) => this.#ctx.log(`recording ${row.id} could not be deleted: ${err.message}`));
    this.#finishing.add(gone);
    gone.finally(() => this.#finishing.delete(gone));
    return gone;
  }

  // A recording of the device, or a 404: the ID only ever selects one of the device's rows.
  row(deviceId, id) {
    const row = this.#ctx.store.recording(id, deviceId);
    if (!row) throw new HttpError(404, 'no such recording');
    return row;
  }

  file(row) {
    return path.join(this.#dir, row.file);
  }

  // What the list shows of a recording; one still being made has its size so far.
  #view(row, recorder = this.#bySession.get(row.session_id)?.recorder) {
    const live = recorder?.row?.id === row.id && recorder.recording ? recorder.writer : null;
    let state = row.complete === 1 ? 'complete' : 'incomplete';
    // Still being made: "stopped" once a write failed, while the session itself goes on.
    if (live) state = live.state === 'failed' ? 'stopped' : 'recording';
    return {
      id: row.id, session_id: row.session_id, technician: row.technician, started_at: row.started_at, ended_at: row.ended_at,
      duration_ms: live ? null : row.duration_ms, size_bytes: live ? live.written : row.size_bytes,
      state, problem: live ? live.problem ?? '' : row.problem, sha256: row.sha256,
    };
  }

  async list(deviceId) {
    const rows = this.#ctx.store.recordings(deviceId);
    let free = null;
    try {
      const s = await fs.promises.statfs(this.#dir);
      free = s.bavail * s.bsize;
    } catch {
      // unknown
    }
    return {
      recordings: rows.map((r) => this.#view(r)),
      bytes: rows.reduce((n, r) => n + (this.#view(r).size_bytes ?? 0), 0),
      all_bytes: this.#ctx.store.recordingBytes(),
      free_bytes: free,
      ...this.settings(),
    };
  }

  // The index of a recording's file, read again only when the file has grown.
  async index(row) {
    const file = this.file(row);
    const { size } = await fs.promises.stat(file).catch(() => {
      throw new HttpError(410, 'the file of this recording is missing');
    });
    const cached = this.#indexes.get(row.id);
    if (cached?.size === size) return cached.index;
    const index = await readIndex(file);
    this.#indexes.set(row.id, { size, index });
    if (this.#indexes.size > 32) this.#indexes.delete(this.#indexes.keys().next().value);
    return index;
  }

  view(row) {
    return this.#view(row);
  }

  // Waits for the recorders of ended sessions to finish their files.
  async close() {
    clearInterval(this.#timer);
    while (this.#finishing.size) await Promise.allSettled([...this.#finishing]);
  }
}
