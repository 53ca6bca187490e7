// The viewer of a screen session: draws the device's picture on a canvas, either as tiles (PNG or
// JPEG rectangles, decoded by the browser) or as H.264/H.265 video decoded with WebCodecs, with
// sharpening tiles drawn over the video; sends the mouse, the keys and typed text back. Every frame
// end is answered with "ack" so that the device sends the next one.
import { api, clear, clip, el, header, localTime, showError } from './common.js';

header('devices');
const sessionId = location.pathname.split('/').pop();
const message = document.getElementById('message');
const canvas = document.getElementById('screen');
const g = canvas.getContext('2d', { alpha: false });
const pingEveryMs = 3000;
// Tests and measurements set window.screenProbe = { frames: [], tiles: [] } before the page loads:
// then the arrival and drawing time of each frame end (with the colour at `at` when given), the place and kind of each tile, the
// number of video frames drawn, the bytes of video received and the "pstats" messages are kept.
const probe = window.screenProbe ?? null;

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const now = () => performance.timeOrigin + performance.now();

let ws = null;
let connected = false;
let ended = false;
let nextPing = 1;
const pings = new Map();
let caps = { video: [] };

function send(value) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(value));
}

function setState(text, cls) {
  const pill = document.getElementById('state');
  pill.className = `pill ${cls}`;
  pill.textContent = text;
}

// ---- the picture ----

// Drawing happens in arrival order: each tile's decoding starts at once, but it is drawn (and a
// frame end answered) only after everything before it.
let drawn = Promise.resolve();
const later = (step) => {
  drawn = drawn.then(step).catch((err) => console.warn('screen:', err));
};

function setSize(w, h) {
  if (w < 1 || h < 1 || (canvas.width === w && canvas.height === h)) return;
  later(() => {
    canvas.width = w;
    canvas.height = h;
    g.fillStyle = '#000';
    g.fillRect(0, 0, w, h);
  });
}

function tile(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const x = v.getUint16(1, true);
  const y = v.getUint16(3, true);
  const picture = createImageBitmap(new Blob([bytes.subarray(9)]));
  probe?.tiles.push({ x, y, w: v.getUint16(5, true), h: v.getUint16(7, true), png: bytes[9] === 0x89 });
  later(async () => {
    const bitmap = await picture;
    // Video frames still in the decoder would otherwise be drawn over this tile.
    if (decoder && videoPending > 0) await decoder.flush();
    g.drawImage(bitmap, x, y);
    bitmap.close();
  });
}

function frameEnd(bytes) {
  const n = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(1, true);
  const arrived = probe ? now() : 0;
  later(() => {
    send({ t: 'ack', n });
    if (probe) {
      const drawnAt = now();
      // The colour at probe.at, read after the time is taken.
      const px = probe.at ? [...g.getImageData(probe.at.x, probe.at.y, 1, 1).data.subarray(0, 3)] : null;
      probe.frames.push({ n, arrived, drawn: drawnAt, px });
    }
    if (!pictured) {
      pictured = true;
      document.getElementById('waiting').hidden = true;
    }
  });
}
let pictured = false;

// ---- video ----

let decoder = null;
let decoderCodec = '';
let videoPending = 0;
// The changed area of each frame given to the decoder, in order (no frame is reordered).
const areas = [];
let needKey = true;

const hex2 = (n) => n.toString(16).padStart(2, '0').toUpperCase();

// The codec name of a key frame: for H.264 from its sequence parameter set (profile, constraint
// flags, level); H.265 streams carry their parameter sets in band, so Main is enough.
function codecName(h265, data) {
  if (h265) return 'hev1.1.6.L153.B0';
  for (let i = 0; i + 7 < data.length; i += 1) {
    if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1 && (data[i + 3] & 0x1f) === 7) {
      return `avc1.${hex2(data[i + 4])}${hex2(data[i + 5])}${hex2(data[i + 6])}`;
    }
  }
  return 'avc1.4D0033';
}

function drawVideo(frame) {
  const area = areas.shift();
  videoPending = Math.max(0, videoPending - 1);
  const fw = frame.displayWidth;
  const fh = frame.displayHeight;
  if (area && area.w > 0 && area.h > 0) {
    // Only the changed area: around it the sharpened tiles stay on the canvas.
    g.drawImage(frame, area.x, area.y, area.w, area.h, area.x, area.y, area.w, area.h);
  } else {
    g.drawImage(frame, 0, 0, fw, fh, 0, 0, canvas.width, canvas.height);
  }
  frame.close();
  if (probe) probe.video = (probe.video ?? 0) + 1;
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
}

function videoFrame(bytes) {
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
            send({ t: 'kf' });
          },
        });
        decoder.configure({ codec, optimizeForLatency: true });
        decoderCodec = codec;
      }
      needKey = false;
    }
    if (!decoder || needKey) return;
    areas.push(key ? null : area);
    videoPending += 1;
    decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: ms * 1000, data }));
  });
}

// Which of the offered codecs this browser decodes.
async function decodable(c) {
  if (typeof VideoDecoder === 'undefined') return false;
  const codec = c === 'h265' ? 'hev1.1.6.L153.B0' : 'avc1.4D0033';
  try {
    return (await VideoDecoder.isConfigSupported({ codec })).supported === true;
  } catch {
    return false;
  }
}

async function offerCodecs() {
  const offered = Array.isArray(caps.video) ? caps.video : [];
  for (const o of document.querySelectorAll('#mode option')) {
    if (o.value === '') continue;
    const ok = offered.includes(o.value) && (await decodable(o.value));
    o.disabled = !ok;
    o.title = ok ? '' : offered.includes(o.value) ? 'This browser cannot decode it' : 'The device does not offer it';
  }
}

// ---- options ----

const field = (id) => document.getElementById(id);

function sendOptions() {
  send({
    t: 'q', v: Number(field('quality').value), sc: Number(field('scale').value), fps: Number(field('fps').value),
    gray: field('gray').checked ? 1 : 0, tj: field('tj').checked ? 1 : 0,
  });
}

function sendVideo() {
  const c = field('mode').value;
  if (c === '') dropDecoder();
  send({ t: 'video', c, dirty: field('sharpen').checked ? 1 : 0 });
}

for (const id of ['quality', 'scale', 'fps', 'gray', 'tj']) field(id).addEventListener('change', sendOptions);
field('mode').addEventListener('change', sendVideo);
field('sharpen').addEventListener('change', () => field('mode').value !== '' && sendVideo());
field('cursor').addEventListener('change', () => send({ t: 'cursor', v: field('cursor').checked ? 1 : 0 }));
field('monitor').addEventListener('change', () => send({ t: 'mon', v: Number(field('monitor').value) }));

// "mon" takes an index of the list, or -1 for all monitors at once.
function showMonitors(m) {
  const monitors = Array.isArray(m.list) ? m.list.filter(isObj) : [];
  const select = field('monitor');
  const options = [el('option', { value: '-1' }, 'All')];
  monitors.forEach((d, i) => options.push(el('option', { value: String(i) },
    `${i + 1}: ${num(d.w) ?? '?'}×${num(d.h) ?? '?'}${d.primary === true ? ' (main)' : ''}`)));
  clear(select, options);
  select.disabled = monitors.length < 2;
  const current = num(m.current);
  select.value = String(current !== undefined && current >= 0 && current < monitors.length ? current : -1);
}

function showStats(m) {
  const parts = [
    m.mode === 'tiles' ? 'tiles' : String(m.mode ?? '').toUpperCase().replace('H26', 'H.26'),
    typeof m.engine === 'string' ? clip(m.engine, 24) : '',
    num(m.fps) !== undefined ? `${m.fps.toFixed(1)} fps` : '',
    num(m.kbs) !== undefined ? `${Math.round(m.kbs)} KiB/s` : '',
    num(m.kbps) ? `target ${m.kbps} kbit/s` : '',
    num(m.w) && num(m.h) ? `${m.w}×${m.h}` : '',
  ];
  field('stats').textContent = parts.filter(Boolean).join(' · ');
}

// ---- input ----

// The pointer as shares of the picture: 0 is the first pixel, 1 the last.
function share(e) {
  const r = canvas.getBoundingClientRect();
  const px = Math.min(canvas.width - 1, Math.max(0, Math.floor(((e.clientX - r.left) / r.width) * canvas.width)));
  const py = Math.min(canvas.height - 1, Math.max(0, Math.floor(((e.clientY - r.top) / r.height) * canvas.height)));
  return { x: canvas.width > 1 ? px / (canvas.width - 1) : 0, y: canvas.height > 1 ? py / (canvas.height - 1) : 0 };
}

// Moves go out at most once a display frame.
let move = null;
canvas.addEventListener('pointermove', (e) => {
  if (!move) requestAnimationFrame(() => { send({ t: 'm', ...move }); move = null; });
  move = share(e);
});
canvas.addEventListener('pointerdown', (e) => {
  if (e.button > 2) return;
  e.preventDefault();
  canvas.focus();
  canvas.setPointerCapture(e.pointerId);
  send({ t: 'm', ...share(e) });
  send({ t: 'd', b: e.button });
});
canvas.addEventListener('pointerup', (e) => {
  if (e.button > 2) return;
  send({ t: 'm', ...share(e) });
  send({ t: 'u', b: e.button });
});
canvas.addEventListener('contextmenu', (e) => e.preventDefault());
canvas.addEventListener('wheel', (e) => {
  e.preventDefault();
  const dy = e.deltaMode === 1 ? e.deltaY * 40 : e.deltaMode === 2 ? e.deltaY * 800 : e.deltaY;
  if (dy !== 0) send({ t: 'w', dy });
}, { passive: false });
canvas.addEventListener('keydown', (e) => {
  if (!e.code) return;
  e.preventDefault();
  send({ t: 'kd', c: e.code });
});
canvas.addEventListener('keyup', (e) => {
  if (!e.code) return;
  e.preventDefault();
  send({ t: 'ku', c: e.code });
});
canvas.addEventListener('paste', (e) => {
  const s = e.clipboardData?.getData('text/plain');
  if (s) send({ t: 'text', s });
  e.preventDefault();
});
field('type-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const s = field('type-text').value;
  if (s) send({ t: 'text', s });
  field('type-text').value = '';
  canvas.focus();
});

// ---- the connection ----

function onText(raw) {
  let m;
  try {
    m = JSON.parse(raw);
  } catch {
    return;
  }
  if (!isObj(m)) return;
  if (!connected) becameConnected();
  switch (m.type) {
    case 'caps':
      caps = m;
      offerCodecs();
      break;
    case 'screen':
      setSize(num(m.w) ?? 0, num(m.h) ?? 0);
      break;
    case 'monitors':
      showMonitors(m);
      break;
    case 'pstats':
      probe?.pstats?.push(m);
      showStats(m);
      break;
    case 'pong': {
      const sent = pings.get(m.n);
      pings.delete(m.n);
      if (sent) field('rtt').textContent = `${Math.round(performance.now() - sent)} ms`;
      break;
    }
    default:
      break;
  }
}

function onBinary(buf) {
  const bytes = new Uint8Array(buf);
  if (bytes.length === 5 && bytes[0] === 2) frameEnd(bytes);
  else if (bytes.length > 9 && bytes[0] === 1) tile(bytes);
  else if (bytes[0] === 8) videoFrame(bytes);
}

function ping() {
  const n = nextPing++;
  pings.set(n, performance.now());
  for (const k of pings.keys()) if (k < n - 20) pings.delete(k);
  send({ t: 'ping', n });
}

let pinger = 0;

function becameConnected() {
  connected = true;
  setState('Connected', 'online');
  pinger = setInterval(ping, pingEveryMs);
  sendOptions();
  canvas.focus();
}

function connect() {
  ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/api/remote/${sessionId}/relay`);
  ws.binaryType = 'arraybuffer';
  ws.addEventListener('open', () => {
    setState('Waiting for the device', 'info running');
    ping();
  });
  ws.addEventListener('message', (e) => (typeof e.data === 'string' ? onText(e.data) : onBinary(e.data)));
  ws.addEventListener('close', () => sessionEnded());
}

const endings = {
  viewer_ended: 'It was ended from this console.', agent_closed: 'The device closed it.', relay_error: 'The connection failed.',
  ticket_expired: 'The device did not answer within a minute.', viewer_absent: 'No viewer joined it in time.',
  console_stopped: 'The console stopped.', device_forgotten: 'The device was forgotten.',
};

let backHref = '/devices';
let backText = 'Back to the device';

async function sessionEnded() {
  if (ended) return;
  ended = true;
  clearInterval(pinger);
  dropDecoder();
  for (const c of document.querySelectorAll('main select, main input, main button')) c.disabled = true;
  setState('Ended', 'offline');
  let how = '';
  // The console may take a moment longer than the browser to see the end.
  for (let i = 0; i < 10 && how === ''; i += 1) {
    try {
      how = endings[(await api('GET', `/api/remote/${sessionId}`)).session?.ended_how] ?? '';
    } catch {
      break;
    }
    if (how === '') await new Promise((r) => setTimeout(r, 300));
  }
  clear(message, el('div', { class: 'notice info ended-note' }, el('strong', {}, 'The session has ended. '), how,
    ' ', el('a', { href: backHref }, backText)));
}

field('end').addEventListener('click', () => {
  send({ type: 'ended' });
  ws?.close(1000);
});

async function start() {
  try {
    const info = await api('GET', `/api/remote/${sessionId}`);
    const d = info.device;
    backHref = d.back;
    if (d.id === null) backText = 'Back to support requests';
    field('back').href = backHref;
    field('back').textContent = `← ${clip(d.hostname, 60) || 'Device'}`;
    document.title = `${clip(d.hostname, 60) || 'Device'} · Screen session · Vellmor Console`;
    clear(field('title'), el('span', { class: 'long' }, clip(d.hostname, 120) || '(no name)'), el('span', { class: 'tag' }, 'screen'));
    field('subtitle').textContent = `Opened ${localTime(info.session.opened_at)} by ${clip(info.session.technician, 64)}`;
    if (info.session.ended_at) {
      sessionEnded();
      return;
    }
  } catch (err) {
    showError(message, err);
    return;
  }
  connect();
}
start();
