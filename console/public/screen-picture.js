// The picture of a screen session on a canvas: tiles (PNG or JPEG rectangles, decoded by the
// browser), H.264/H.265 video decoded with WebCodecs with sharpening tiles drawn over it, and the
// frame ends that close each step. Shared by the live viewer and anything that replays a session's
// messages: it only draws what it is given, and says when a frame end has been drawn.

const hex2 = (n) => n.toString(16).padStart(2, '0').toUpperCase();

// The largest picture side the device may announce; larger sizes are refused.
export const maxSide = 8192;

// The codec name of a key frame: for H.264 from its sequence parameter set (profile, constraint
// flags, level); H.265 streams carry their parameter sets in band, so Main is enough.
export function codecName(h265, data) {
  if (h265) return 'hev1.1.6.L153.B0';
  for (let i = 0; i + 7 < data.length; i += 1) {
    if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1 && (data[i + 3] & 0x1f) === 7) {
      return `avc1.${hex2(data[i + 4])}${hex2(data[i + 5])}${hex2(data[i + 6])}`;
    }
  }
  return 'avc1.4D0033';
}

// Whether this browser decodes the codec ("h264" or "h265").
export async function decodable(c) {
  if (typeof VideoDecoder === 'undefined') return false;
  const codec = c === 'h265' ? 'hev1.1.6.L153.B0' : 'avc1.4D0033';
  try {
    return (await VideoDecoder.isConfigSupported({ codec })).supported === true;
  } catch {
    return false;
  }
}

// How long a tile waits at most for the video frames before it to be drawn.
const videoWaitMs = 500;

// A picture on `canvas`. `probe` (optional) collects what tests and measurements look at: frame
// ends with their arrival and drawing times (and the colour at probe.at), tiles, video frames and
// bytes; probe.snap(what, n, context), when given, is called just after frame end n ('frame') or
// the video frame of n milliseconds ('video') has been drawn. `onFrameEnd(n)` is called once a
// frame end has been drawn, in order; `onKeyWanted()` when the video decoder failed and needs a
// key frame.
export function createPicture(canvas, { probe = null, onFrameEnd = () => {}, onKeyWanted = () => {} } = {}) {
  const g = canvas.getContext('2d', { alpha: false, willReadFrequently: !!probe?.at || !!probe?.snap });
  const now = () => performance.timeOrigin + performance.now();

  // Drawing happens in arrival order: each tile's decoding starts at once, but it is drawn (and a
  // frame end answered) only after everything before it. Steps queued before a reset() are skipped.
  let drawn = Promise.resolve();
  let generation = 0;
  const later = (step) => {
    const mine = generation;
    drawn = drawn.then(() => (mine === generation ? step() : undefined)).catch((err) => console.warn('screen:', err));
  };

  let decoder = null;
  let decoderCodec = '';
  let videoPending = 0;
  // The changed area of each frame given to the decoder, in order (no frame is reordered).
  const areas = [];
  let needKey = true;
  // With skipStale, a decoded frame is not drawn when a later one has been given to the decoder
  // already: a replay that runs ahead of the decoder draws only where it has got to. The decoder
  // gives frames back in the order they went in.
  let skipStale = false;
  let given = 0;
  let taken = 0;
  let skipped = false;
  const drainWaiters = [];

  function drained() {
    if (videoPending === 0) for (const w of drainWaiters.splice(0)) w();
  }

  // Until every frame given to the decoder has come out of it, at most `ms`. (A flush would make
  // the decoder want a key frame next.)
  function videoOut(ms) {
    if (videoPending === 0) return Promise.resolve();
    return new Promise((resolve) => {
      drainWaiters.push(resolve);
      setTimeout(resolve, ms);
    });
  }

  function drawVideo(frame) {
    const area = areas.shift();
    videoPending = Math.max(0, videoPending - 1);
    taken += 1;
    if (skipStale && taken < given) {
      frame.close();
      skipped = true;
      drained();
      return;
    }
    const fw = frame.displayWidth;
    const fh = frame.displayHeight;
    // After frames that were not drawn, only the whole frame shows the picture.
    if (area && area.w > 0 && area.h > 0 && !skipped) {
      // Only the changed area: around it the sharpened tiles stay on the canvas.
      g.drawImage(frame, area.x, area.y, area.w, area.h, area.x, area.y, area.w, area.h);
    } else {
      g.drawImage(frame, 0, 0, fw, fh, 0, 0, canvas.width, canvas.height);
    }
    skipped = false;
    const ms = frame.timestamp / 1000;
    frame.close();
    if (probe) {
      probe.video = (probe.video ?? 0) + 1;
      probe.snap?.('video', ms, g);
    }
    drained();
  }

  function dropDecoder() {
    try {
      decoder?.close();
    } catch {
      // closed already
    }
    decoder = null;
    decoderCodec = '';
    videoPending = 0;
    areas.length = 0;
    needKey = true;
    given = 0;
    taken = 0;
    skipped = false;
    drained();
  }

  return {
    canvas,
    context: g,
    // Whatever is queued has been drawn.
    settled: () => drawn,
    // Whatever is queued has been drawn, the video frames given to the decoder too.
    async idle() {
      const queued = drawn;
      await queued;
      await videoOut(2000);
      if (queued !== drawn) await this.idle();
    },
    dropDecoder,
    // A replay's choice: a decoded video frame is not drawn when a later one has been given to
    // the decoder.
    skipStaleVideo(on) {
      skipStale = on;
    },
    // Forgets everything queued and the decoder, and starts again from a black picture of w×h.
    reset(w, h) {
      generation += 1;
      dropDecoder();
      later(() => {
        if (w >= 1 && h >= 1 && w <= maxSide && h <= maxSide) {
          canvas.width = w;
          canvas.height = h;
        }
        g.fillStyle = '#000';
        g.fillRect(0, 0, canvas.width, canvas.height);
      });
    },

    // A size of 0 or beyond maxSide on either side is refused: false.
    setSize(w, h) {
      if (!(w >= 1 && h >= 1 && w <= maxSide && h <= maxSide)) return false;
      if (canvas.width === w && canvas.height === h) return true;
      later(() => {
        canvas.width = w;
        canvas.height = h;
        g.fillStyle = '#000';
        g.fillRect(0, 0, w, h);
      });
      return true;
    },

    // Kind 1: a tile at its place.
    tile(bytes) {
      if (bytes.length <= 9) return;
      const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      const x = v.getUint16(1, true);
      const y = v.getUint16(3, true);
      const picture = createImageBitmap(new Blob([bytes.subarray(9)]));
      probe?.tiles?.push({ x, y, w: v.getUint16(5, true), h: v.getUint16(7, true), png: bytes[9] === 0x89 });
      later(async () => {
        const bitmap = await picture;
        // Video frames still in the decoder would otherwise be drawn over this tile.
        if (decoder && videoPending > 0) await videoOut(videoWaitMs);
        g.drawImage(bitmap, x, y);
        bitmap.close();
      });
    },

    // Kind 2: the end of a frame, answered once everything before it is drawn.
    frameEnd(bytes) {
      if (bytes.length !== 5) return;
      const n = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(1, true);
      const arrived = probe ? now() : 0;
      later(() => {
        onFrameEnd(n);
        if (probe) {
          const drawnAt = now();
          // The colour at probe.at, read after the time is taken.
          const px = probe.at ? [...g.getImageData(probe.at.x, probe.at.y, 1, 1).data.subarray(0, 3)] : null;
          probe.frames?.push({ n, arrived, drawn: drawnAt, px });
          probe.snap?.('frame', n, g);
        }
      });
    },

    // Kind 8: a video frame.
    videoFrame(bytes) {
      if (bytes.length < 10 || typeof VideoDecoder === 'undefined') return;
      const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      const flags = bytes[1];
      const key = (flags & 1) !== 0;
      const h265 = (flags & 4) !== 0;
      const ms = v.getUint32(6, true);
      let area = null;
      let at = 10;
      if (flags & 2) {
        if (bytes.length < 18) return;
        area = { x: v.getUint16(10, true), y: v.getUint16(12, true), w: v.getUint16(14, true), h: v.getUint16(16, true) };
        at = 18;
      }
      const data = bytes.subarray(at);
      if (probe) probe.videoBytes = (probe.videoBytes ?? 0) + bytes.length;
      later(() => {
        if (key) {
          const codec = codecName(h265, data);
          if (!decoder || codec !== decoderCodec) {
            dropDecoder();
            decoder = new VideoDecoder({
              output: drawVideo,
              error: (err) => {
                console.warn('screen: video decoder:', err);
                dropDecoder();
                onKeyWanted();
              },
            });
            decoder.configure({ codec, optimizeForLatency: true });
            decoderCodec = codec;
          }
          needKey = false;
        }
        if (!decoder || needKey) return;
        const chunk = new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: ms * 1000, data });
        decoder.decode(chunk);
        areas.push(key ? null : area);
        videoPending += 1;
        given += 1;
      });
    },

    // One binary message of the picture (kinds 1, 2 and 8); false for any other.
    binary(bytes) {
      if (bytes.length === 0) return false;
      switch (bytes[0]) {
        case 1: this.tile(bytes); return true;
        case 2: this.frameEnd(bytes); return true;
        case 8: this.videoFrame(bytes); return true;
        default: return false;
      }
    },
  };
}
