// The direct link of a screen session: when the device offers one and this browser can, a WebRTC
// connection with two data channels ("vlm-screen" for pictures, input and answers, "vlm-fast" for
// answers that must not wait) and, when the browser decodes H.264, a video track drawn on the same
// canvas. The device's messages on it go to the same handlers as the relay's; what the viewer sends
// goes over it while it is open (only the types the device takes from it), and everything falls back
// to the relay when the device says "fail" or a channel closes. The status line shows the path.

import { codecName } from './screen-picture.js';

// What the device admits over the link, by mode.
const fullControl = new Set(['notrack', 'm', 'd', 'u', 'w', 'kd', 'ku', 'text', 'ack', 'ping', 'q', 'mon', 'cursor', 'ann']);
const viewOnlyTypes = new Set(['notrack', 'ack', 'ping', 'q', 'mon', 'cursor']);
const gatherMs = 3000;
// Frames announced by "vr" kept for matching with the track's frames.
const announcedMax = 240;
// With frames announced but none drawn for this long, the track does not work here: "notrack".
const trackSilentMs = 3000;
const pieceKind = 16;
const lastPieceKind = 17;
// A message joined from pieces is at most this large (the device's largest message).
const joinedMax = 6 * 1024 * 1024;

const pathNames = { lan: 'local network', internet: 'internet', turn: 'relay server' };

async function receivesH264() {
  try {
    const caps = RTCRtpReceiver.getCapabilities?.('video');
    return !!caps?.codecs?.some((c) => /h264/i.test(c.mimeType));
  } catch {
    return false;
  }
}

export function attach(viewer) {
  const { link, canvas, field, probe } = viewer;
  const g = canvas.getContext('2d');
  let pc = null;
  let main = null;
  let open = false;
  let viewOnly = false;
  let path = '';
  let trackOn = false;
  let target = 0;
  let caps = null;
  let ended = false;
  const pieces = [];
  let piecesBytes = 0;
  const announced = new Map();
  let video = null;
  let lastVr = 0;
  let lastDrawn = 0;
  let noTrackSent = false;
  let watch = 0;

  function status() {
    const el = field('path');
    if (!el) return;
    if (!open) {
      el.textContent = pc ? 'Relay · direct link starting' : 'Relay';
      el.title = '';
      return;
    }
    const bits = [`Direct · ${path || 'lan'}`];
    if (trackOn && target) bits.push(`video track, estimate ${target} kbit/s`);
    el.textContent = bits.join(' · ');
    el.title = `The picture comes straight from the device over the ${pathNames[path] ?? 'local network'}.`;
  }

  // What the viewer sends takes the link while it is open and the device takes that type from it.
  function route(value) {
    if (!open || !main || main.readyState !== 'open') return false;
    const t = value?.t;
    if (typeof t !== 'string' || !(viewOnly ? viewOnlyTypes : fullControl).has(t)) return false;
    try {
      main.send(JSON.stringify(value));
      if (probe) probe.directOut = (probe.directOut ?? 0) + 1;
      return true;
    } catch {
      return false;
    }
  }

  function fromDevice(data) {
    if (probe) probe.directIn = (probe.directIn ?? 0) + 1;
    if (typeof data === 'string') {
      link.deliverText(data);
      return;
    }
    const bytes = new Uint8Array(data);
    if (bytes.length === 0) return;
    if (bytes[0] === pieceKind || bytes[0] === lastPieceKind) {
      piecesBytes += bytes.length - 1;
      if (piecesBytes > joinedMax) {
        pieces.length = 0;
        piecesBytes = 0;
        return;
      }
      pieces.push(bytes.subarray(1));
      if (bytes[0] === lastPieceKind) {
        const whole = new Uint8Array(piecesBytes);
        let at = 0;
        for (const p of pieces) {
          whole.set(p, at);
          at += p.length;
        }
        pieces.length = 0;
        piecesBytes = 0;
        link.deliverBinary(whole);
      }
      return;
    }
    link.deliverBinary(bytes);
  }

  // `tell`: this side gave the connection up (it failed or its channel closed). The device may never
  // see that happen (a path that carries nothing carries no goodbye either) and would go on sending
  // the picture into it; "bye" over the relay makes it close its side and send the picture here.
  function drop(reason, { tell = false } = {}) {
    const was = open;
    const had = pc !== null;
    open = false;
    trackOn = false;
    link.setRoute(null);
    clearInterval(watch);
    try {
      pc?.close();
    } catch {
      // closed already
    }
    pc = null;
    main = null;
    pieces.length = 0;
    piecesBytes = 0;
    announced.clear();
    if (video) {
      video.srcObject = null;
      video.remove();
      video = null;
    }
    if (tell && had && !ended) link.send({ t: 'rtc', kind: 'bye' });
    if (probe) probe.direct = { ...(probe.direct ?? {}), open: false, dropped: (probe.direct?.dropped ?? 0) + (was ? 1 : 0), reason };
    status();
  }

  // One frame of the track: the area "vr" announced for it (found by its RTP time), or all of it.
  function draw(source, rtpTimestamp, width, height) {
    let v = announced.get(rtpTimestamp);
    if (!v && rtpTimestamp === undefined) v = announced.values().next().value;
    if (v) announced.delete(v.ts);
    if (v && v.rw > 0 && v.rh > 0 && typeof v.x === 'number') {
      g.drawImage(source, v.x, v.y, v.rw, v.rh, v.x, v.y, v.rw, v.rh);
    } else {
      g.drawImage(source, 0, 0, width, height, 0, 0, canvas.width, canvas.height);
    }
    lastDrawn = performance.now();
    if (probe) probe.trackFrames = (probe.trackFrames ?? 0) + 1;
  }

  // The track's frames. Where the browser hands out the encoded frames, they are decoded here with
  // WebCodecs, each keyed by its RTP time (Debian's headless Chromium decodes a track but never
  // passes its frames on to a page); elsewhere they come decoded from a track processor, or from a
  // video element that plays where nobody sees it.
  function takeTrack(e, conn) {
    if (typeof e.receiver.createEncodedStreams === 'function' && typeof VideoDecoder !== 'undefined') {
      const reader = e.receiver.createEncodedStreams().readable.getReader();
      let decoder = null;
      let codec = '';
      const frames = new Map();  // decoder time stamp → RTP time
      let n = 0;
      // A decoder that failed waits for a key frame, and the device is asked for one: it sends key
      // frames only when asked (or after many seconds), and the browser's own requests are not
      // made for frames decoded here.
      const failed = (which, err) => {
        if (which !== decoder) return;
        console.warn('screen: direct link video decoder:', err);
        if (probe) probe.decodeErrors = (probe.decodeErrors ?? 0) + 1;
        decoder = null;
        if (pc === conn) viewer.send({ t: 'kf' });
      };
      (async () => {
        for (;;) {
          const { value: f, done } = await reader.read();
          if (done || pc !== conn) return;
          const data = new Uint8Array(f.data);
          const key = f.type === 'key';
          if (key) {
            const c = codecName(false, data);
            if (!decoder || c !== codec) {
              decoder?.close();
              const d = new VideoDecoder({
                output: (frame) => {
                  const rtp = frames.get(frame.timestamp);
                  frames.delete(frame.timestamp);
                  if (pc === conn) draw(frame, rtp, frame.displayWidth, frame.displayHeight);
                  frame.close();
                },
                error: (err) => failed(d, err),
              });
              decoder = d;
              codec = c;
              try {
                d.configure({ codec: c, optimizeForLatency: true });
              } catch (err) {
                failed(d, err);
              }
            }
          }
          if (!decoder || decoder.state !== 'configured' || data.length === 0) continue;
          n += 1;
          frames.set(n, f.getMetadata().rtpTimestamp);
          if (frames.size > announcedMax) frames.delete(frames.keys().next().value);
          const d = decoder;
          try {
            d.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: n, data }));
          } catch (err) {
            if (d.state !== 'closed') d.close();
            failed(d, err);
          }
        }
      })().catch((err) => console.warn('screen: direct link video:', err));
      return;
    }
    if (typeof MediaStreamTrackProcessor !== 'undefined') {
      const reader = new MediaStreamTrackProcessor({ track: e.track }).readable.getReader();
      (async () => {
        for (;;) {
          const { value: frame, done } = await reader.read();
          if (done) return;
          if (pc === conn) draw(frame, frame.metadata?.().rtpTimestamp, frame.displayWidth, frame.displayHeight);
          frame.close();
          if (pc !== conn) {
            reader.cancel().catch(() => {});
            return;
          }
        }
      })().catch((err) => console.warn('screen: direct link video:', err));
      return;
    }
    video = document.createElement('video');
    video.muted = true;
    video.playsInline = true;
    video.className = 'direct-track';
    canvas.parentElement?.append(video);
    video.srcObject = new MediaStream([e.track]);
    video.play().catch(() => {});
    const onFrame = (now, meta) => {
      if (!video || pc !== conn) return;
      draw(video, meta.rtpTimestamp, video.videoWidth, video.videoHeight);
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  }

  async function offer({ viewOnly: asViewOnly = false, withVideo = true } = {}) {
    drop('new offer');
    viewOnly = asViewOnly;
    noTrackSent = false;
    // Encoded frames of the track are taken where the browser offers them (see takeTrack).
    const conn = new RTCPeerConnection({ iceServers: [], encodedInsertableStreams: typeof RTCRtpReceiver.prototype.createEncodedStreams === 'function' });
    pc = conn;
    const dc = conn.createDataChannel('vlm-screen', { ordered: true });
    dc.binaryType = 'arraybuffer';
    const fast = conn.createDataChannel('vlm-fast', { ordered: false });
    fast.binaryType = 'arraybuffer';
    main = dc;
    if (withVideo && (caps?.track ?? 0) >= 1 && (await receivesH264())) conn.addTransceiver('video', { direction: 'recvonly' });
    conn.ontrack = (e) => {
      if (pc === conn) takeTrack(e, conn);
    };
    dc.onmessage = (e) => fromDevice(e.data);
    fast.onmessage = (e) => fromDevice(e.data);
    dc.onopen = () => {
      if (pc !== conn) return;
      open = true;
      link.setRoute(route);
      if (probe) probe.direct = { ...(probe.direct ?? {}), open: true, opened: (probe.direct?.opened ?? 0) + 1 };
      status();
    };
    dc.onclose = () => {
      if (pc === conn) drop('channel closed', { tell: true });
    };
    conn.onconnectionstatechange = () => {
      if (pc === conn && ['failed', 'closed'].includes(conn.connectionState)) drop(conn.connectionState, { tell: true });
    };
    await conn.setLocalDescription(await conn.createOffer());
    // No trickling: the offer goes with the candidates gathered so far.
    await new Promise((resolve) => {
      if (conn.iceGatheringState === 'complete') return resolve();
      const timer = setTimeout(resolve, gatherMs);
      conn.addEventListener('icegatheringstatechange', () => {
        if (conn.iceGatheringState === 'complete') {
          clearTimeout(timer);
          resolve();
        }
      });
    });
    if (pc !== conn || ended) return;
    link.send({ t: 'rtc', kind: 'offer', sdp: conn.localDescription.sdp, view_only: viewOnly || undefined });
    if (probe) probe.offerSDP = conn.localDescription.sdp;
    status();
    // The track works when its frames come; announced frames with none drawn mean it does not.
    watch = setInterval(() => {
      if (!open || !trackOn || noTrackSent) return;
      if (lastVr - lastDrawn > (probe?.trackSilentMs ?? trackSilentMs)) {
        noTrackSent = true;
        viewer.send({ t: 'notrack' });
      }
    }, 1000);
  }

  link.on('rtc', async (m) => {
    if (probe) (probe.rtc ??= []).push({ kind: m.kind, said: m.said, path: m.path });
    if (m.kind === 'answer' && pc && typeof m.sdp === 'string') {
      try {
        if (probe) probe.answerSDP = m.sdp;
        await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
      } catch (err) {
        console.warn('screen: direct link:', err);
        drop('bad answer', { tell: true });
      }
    } else if (m.kind === 'fail') {
      drop(typeof m.said === 'string' ? m.said : 'failed');
    } else if (m.kind === 'path' && typeof m.path === 'string') {
      path = m.path;
      status();
    }
  });
  link.on('vr', (m) => {
    if (typeof m.ts !== 'number') return;
    trackOn = true;
    lastVr = performance.now();
    if (lastDrawn === 0) lastDrawn = lastVr;
    announced.set(m.ts, m);
    if (announced.size > announcedMax) announced.delete(announced.keys().next().value);
  });

  if (probe) {
    probe.directControl = {
      offer: (opts) => offer(opts),
      // Closes the main channel from this side, as a browser that drops it would.
      closeChannel: () => main?.close(),
      // The connection's inbound video statistics.
      stats: async () => {
        const out = [];
        (await pc?.getStats())?.forEach((r) => {
          if (r.type === 'inbound-rtp' || r.type === 'transport' || r.type === 'candidate-pair') out.push(r);
        });
        return out;
      },
      // Sends a message on the main channel whatever its type.
      sendRaw: (value) => main?.send(JSON.stringify(value)),
    };
  }

  return {
    caps(m) {
      caps = m;
      if ((m.direct ?? 0) >= 2 && typeof RTCPeerConnection !== 'undefined' && !probe?.noDirect) offer(probe?.directOptions).catch((err) => {
        console.warn('screen: direct link:', err);
        drop('no offer');
      });
      status();
    },
    pstats(m) {
      trackOn = m.track === 1;
      target = typeof m.kbps === 'number' ? m.kbps : 0;
      status();
    },
    ended() {
      ended = true;
      drop('ended');
      const el = field('path');
      if (el) el.textContent = '';
    },
  };
}
