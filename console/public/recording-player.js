// Plays a screen session's recording on a canvas, with the live viewer's own drawing code
// (screen-picture.js): play, pause, speeds, and seeking, which starts at the nearest point from
// which the picture can be rebuilt and replays from there to the chosen time without waiting.
// The file's blocks are read with range requests as playing needs them.
import { readBlock, what } from './recording-format.js';
import { createPicture, maxSide } from './screen-picture.js';

export const speeds = [1, 2, 4, 8];

// How far ahead of the playing position blocks are read, in recorded milliseconds at 1×.
const aheadMs = 6000;
// The most one range request asks for, and the most the blocks read take in memory.
const requestBytes = 4 * 1024 * 1024;
const keptBytes = 96 * 1024 * 1024;
// The longest wait between two looks at the clock while playing.
const tickMs = 40;

async function inflate(bytes) {
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

const decoder = new TextDecoder();
function json(bytes) {
  try {
    const v = JSON.parse(decoder.decode(bytes));
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

// Drops the tiles of a fast replay that later tiles paint over entirely, so that a seek decodes
// only what shows. Only the tiles after the last size change and the last video frame are
// looked at; `size` is the picture's size at the end.
function thinned(records, size) {
  let boundary = -1;
  for (let i = records.length - 1; i >= 0; i -= 1) {
    const r = records[i];
    const source = r.what & 3;
    if ((source === what.agentBinary && r.body[0] === 8) || (source === what.agentText && json(r.body)?.type === 'screen')) {
      boundary = i;
      break;
    }
  }
  if (!size || size.w < 1 || size.h < 1) return records;
  const cols = Math.ceil(size.w / 8);
  const rows = Math.ceil(size.h / 8);
  const covered = new Uint8Array(cols * rows);
  const keep = new Array(records.length).fill(true);
  for (let i = records.length - 1; i > boundary; i -= 1) {
    const r = records[i];
    if ((r.what & 3) !== what.agentBinary || r.body[0] !== 1 || r.body.length <= 9) continue;
    const v = new DataView(r.body.buffer, r.body.byteOffset, 9);
    const x = v.getUint16(1, true);
    const y = v.getUint16(3, true);
    const w = v.getUint16(5, true);
    const h = v.getUint16(7, true);
    const c0 = Math.floor(x / 8);
    const c1 = Math.min(cols, Math.ceil((x + w) / 8)) - 1;
    const r0 = Math.floor(y / 8);
    const r1 = Math.min(rows, Math.ceil((y + h) / 8)) - 1;
    let hidden = true;
    for (let row = r0; row <= r1 && hidden; row += 1) {
      for (let c = c0; c <= c1; c += 1) if (!covered[row * cols + c]) { hidden = false; break; }
    }
    if (hidden && c1 >= c0 && r1 >= r0) {
      keep[i] = false;
      continue;
    }
    // The cells this tile paints completely (at the picture's edge, up to the edge).
    const f0 = Math.ceil(x / 8);
    const f1 = x + w >= size.w ? cols - 1 : Math.floor((x + w) / 8) - 1;
    const g0 = Math.ceil(y / 8);
    const g1 = y + h >= size.h ? rows - 1 : Math.floor((y + h) / 8) - 1;
    for (let row = g0; row <= Math.min(g1, rows - 1); row += 1) {
      covered.fill(1, row * cols + f0, row * cols + Math.min(f1, cols - 1) + 1);
    }
  }
  return records.filter((_, i) => keep[i]);
}

// A player of the recording whose file is at `fileUrl` and whose index the console gave.
// onTime(ms) as the position moves, onState('playing' | 'paused' | 'loading' | 'ended'),
// onInput(message, ms) for each of the technician's messages played, onError(err).
export function createPlayer(canvas, { fileUrl, index, probe = null, onTime = () => {}, onState = () => {}, onInput = () => {}, onError = () => {} }) {
  const picture = createPicture(canvas, { probe });
  picture.skipStaleVideo(true);
  const blocks = index.blocks.map(([seq, offset, size, t0, t1, w, h, start]) => ({ seq, offset, size, t0, t1, w, h, start: start === 1 }));
  blocks.sort((a, b) => a.offset - b.offset);
  const bySeq = new Map(blocks.map((b, i) => [b.seq, i]));
  const points = index.points.map(([seq, t, tc]) => ({ seq, t, tc })).filter((p) => bySeq.has(p.seq)).sort((a, b) => a.tc - b.tc);
  const duration = index.duration;
  // Blocks read or being read: index → promise of records.
  const loaded = new Map();
  let loadedBytes = 0;

  let playing = false;
  let speed = 1;
  let anchorWall = 0;
  let anchorMedia = 0;
  // The next record to play: block i, record k.
  let at = { i: 0, k: 0 };
  let timer = 0;
  let ticking = false;
  // Each seek and each close makes the work of earlier ones stop.
  let epoch = 0;
  let closed = false;
  let size = null;

  const position = () => Math.min(duration, playing ? anchorMedia + (performance.now() - anchorWall) * speed : anchorMedia);

  function forget(keepFrom) {
    for (const [i, entry] of loaded) {
      if (loadedBytes <= keptBytes) break;
      if (i >= keepFrom) continue;
      loaded.delete(i);
      loadedBytes -= entry.bytes;
    }
  }

  // Block i as { records (a promise), list (the records once read) }; it and the blocks after it
  // that are not read yet come in one request.
  function load(i) {
    const have = loaded.get(i);
    if (have) return have;
    let j = i;
    while (j + 1 < blocks.length && !loaded.has(j + 1) && blocks[j + 1].offset + blocks[j + 1].size - blocks[i].offset <= requestBytes) j += 1;
    const from = blocks[i].offset;
    const to = blocks[j].offset + blocks[j].size - 1;
    const bytes = fetch(fileUrl, { headers: { Range: `bytes=${from}-${to}` }, credentials: 'same-origin' }).then(async (res) => {
      if (res.status !== 206 && res.status !== 200) throw new Error(`the recording could not be read (${res.status})`);
      const body = new Uint8Array(await res.arrayBuffer());
      return res.status === 200 ? body.subarray(from, to + 1) : body;
    });
    for (let n = i; n <= j; n += 1) {
      const b = blocks[n];
      const entry = { records: null, list: null, bytes: b.size };
      entry.records = bytes.then(async (all) => {
        const block = await readBlock(all.subarray(b.offset - from, b.offset - from + b.size), inflate);
        if (!block) throw new Error('a block of the recording is damaged');
        entry.list = block.records;
        return block.records;
      });
      // A failed read is tried again the next time it is wanted.
      entry.records.catch(() => loaded.get(n) === entry && loaded.delete(n));
      loaded.set(n, entry);
      loadedBytes += b.size;
    }
    forget(i);
    return loaded.get(i);
  }

  function prefetch(fromMs) {
    for (let i = at.i; i < blocks.length && blocks[i].t0 <= fromMs + aheadMs * speed; i += 1) if (!loaded.has(i)) load(i);
  }

  // One record, as the live viewer would have taken it.
  function play1(r, { quiet = false } = {}) {
    const source = r.what & 3;
    if (source === what.agentBinary) {
      picture.binary(r.body);
    } else if (source === what.agentText) {
      const m = json(r.body);
      if (m?.type === 'screen' && m.w >= 1 && m.h >= 1 && m.w <= maxSide && m.h <= maxSide) {
        size = { w: m.w, h: m.h };
        picture.setSize(m.w, m.h);
      }
    } else if (source === what.viewerText) {
      const m = json(r.body);
      if (!m) return;
      // The viewer lets its decoder go when the technician turns video off.
      if (m.t === 'video' && m.c === '') picture.dropDecoder();
      if (!quiet) onInput(m, r.t);
    }
  }

  function schedule(ms) {
    clearTimeout(timer);
    timer = setTimeout(tick, Math.max(0, Math.min(tickMs, ms)));
  }

  async function tick() {
    if (!playing || ticking || closed) return;
    ticking = true;
    const mine = epoch;
    try {
      let now = position();
      for (;;) {
        if (at.i >= blocks.length) {
          anchorMedia = duration;
          playing = false;
          // The end is where the last picture has been drawn.
          await picture.idle();
          if (mine !== epoch) return;
          onTime(duration);
          onState('ended');
          return;
        }
        const block = load(at.i);
        if (!block.list) {
          // Not read yet: the clock waits for it.
          anchorMedia = Math.min(now, Math.max(anchorMedia, blocks[at.i].t0));
          anchorWall = performance.now();
          onState('loading');
          await block.records;
          if (mine !== epoch || !playing) return;
          anchorWall = performance.now();
          onState('playing');
          now = position();
          continue;
        }
        const records = block.list;
        const r = records[at.k];
        if (r === undefined) {
          at = { i: at.i + 1, k: 0 };
          continue;
        }
        if (r.t > now) {
          prefetch(now);
          onTime(now);
          schedule((r.t - now) / speed);
          return;
        }
        play1(r);
        at.k += 1;
      }
    } catch (err) {
      playing = false;
      onState('paused');
      onError(err);
    } finally {
      ticking = false;
    }
  }

  const player = {
    picture,
    get duration() {
      return duration;
    },
    get time() {
      return position();
    },
    get playing() {
      return playing;
    },
    play() {
      if (playing || closed) return;
      if (anchorMedia >= duration && duration > 0) {
        player.seek(0).then(() => player.play());
        return;
      }
      playing = true;
      anchorWall = performance.now();
      onState('playing');
      tick();
    },
    pause() {
      if (!playing) return;
      anchorMedia = position();
      playing = false;
      clearTimeout(timer);
      onState('paused');
      onTime(anchorMedia);
    },
    setSpeed(s) {
      if (!speeds.includes(s)) return;
      anchorMedia = position();
      anchorWall = performance.now();
      speed = s;
    },
    // Shows the picture at `ms`: from the last point at or before it where the picture is whole,
    // every record up to `ms` is drawn without waiting. Resolves once it is drawn.
    async seek(ms) {
      const target = Math.max(0, Math.min(duration, Math.round(ms)));
      const started = performance.now();
      const mine = ++epoch;
      const resume = playing;
      playing = false;
      clearTimeout(timer);
      onState('loading');
      let point = null;
      for (const p of points) if (p.tc <= target) point = p;
      const first = point ? bySeq.get(point.seq) : 0;
      const block = blocks[first];
      try {
        picture.reset(block?.w || canvas.width, block?.h || canvas.height);
        size = block?.w ? { w: block.w, h: block.h } : null;
        const list = [];
        let i = first;
        let k = 0;
        while (i < blocks.length && blocks[i].t0 <= target) {
          const records = await load(i).records;
          if (mine !== epoch) return;
          k = 0;
          while (k < records.length && records[k].t <= target) list.push(records[k++]);
          if (k < records.length) break;
          i += 1;
          k = 0;
        }
        at = { i, k };
        // The size at the end, for the tiles that are painted over.
        for (const r of list) {
          if ((r.what & 3) !== what.agentText) continue;
          const m = json(r.body);
          if (m?.type === 'screen') size = { w: m.w, h: m.h };
        }
        const shown = thinned(list, size);
        let lastInput = null;
        for (const r of shown) {
          play1(r, { quiet: true });
          if ((r.what & 3) === what.viewerText) lastInput = r;
        }
        await picture.idle();
        if (mine !== epoch) return;
        anchorMedia = target;
        probe?.seeks?.push({ target, ms: performance.now() - started, from: point?.t ?? 0, records: list.length, drawn: shown.length });
        onTime(target);
        if (lastInput) {
          const m = json(lastInput.body);
          if (m) onInput(m, lastInput.t);
        }
        onState(target >= duration && duration > 0 ? 'ended' : 'paused');
        if (resume) player.play();
      } catch (err) {
        if (mine !== epoch) return;
        onState('paused');
        onError(err);
      }
    },
    close() {
      closed = true;
      epoch += 1;
      playing = false;
      clearTimeout(timer);
      picture.dropDecoder();
      loaded.clear();
    },
  };
  return player;
}
