// The recorder of one screen session, which the relay hands every message it passes: what it
// keeps of the device's messages (kind 5 copies unwrapped) and of the viewer's, the picture's size,
// and the points from which the picture can be rebuilt, asking the device for a whole picture when
// the last one is old. Its file is a RecordingWriter's (recording-file.js).
import { markOf, what } from '../public/recording-format.js';
import { RecordingWriter } from './recording-file.js';

// Text messages of the device up to this size are looked at for the picture's size.
const textLookMax = 4096;
const rec = JSON.stringify({ type: 'rec', on: true });
const keyFrameWanted = JSON.stringify({ t: 'kf' });

// A kind 5 message carries a copy of a message that went to the viewer over the direct link:
// byte 1 says whether the copy was binary (1) or text (0), the copy follows. Null for one that
// is cut short or unknown.
export function unwrapCopy(data) {
  if (data.length < 3 || (data[1] !== 0 && data[1] !== 1)) return null;
  return { isBinary: data[1] === 1, data: data.subarray(2) };
}

// The picture size of a "screen" message, or null.
function screenSize(data) {
  if (data.length > textLookMax || !data.includes('"screen"')) return null;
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

// The recorder of one screen session, made when the relay opens the session. It looks at the
// device's picture size and capabilities until it records, and records once the policy or the
// technician switched it on.
export class Recorder {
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
      if (from === 'agent' && !isBinary && data.length <= textLookMax) this.#remember(data);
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
