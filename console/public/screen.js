// The viewer of a screen session: the device's picture on a canvas (screen-picture.js), the
// mouse, the keys and typed text sent back, the picture options, and the parts of the session that
// plug in beside them (each a module with an attach(viewer) of its own, listed in `parts` below).
// Every frame end is answered with "ack" so that the device sends the next one.
import { api, clear, clip, el, header, localTime, showError } from './common.js';
import * as draw from './screen-draw.js';
import * as clipboard from './screen-clip.js';
import { createLink, isObj } from './screen-link.js';
import * as direct from './screen-direct.js';
import * as recording from './screen-record.js';
import { createPicture, decodable, maxSide } from './screen-picture.js';
import * as print from './screen-print.js';
import * as sound from './screen-sound.js';

header('devices');
const sessionId = location.pathname.split('/').pop();
const message = document.getElementById('message');
const canvas = document.getElementById('screen');
const pingEveryMs = 2000;
// A viewer whose connection broke tries again this often, for as long as the console holds the
// device's side for it.
const retryMs = 1000;
const retryForMs = 30_000;
// Tests and measurements set window.screenProbe = { frames: [], tiles: [] } before the page loads:
// then the arrival and drawing time of each frame end (with the colour at `at` when given), the
// place and kind of each tile, the number of video frames drawn, the bytes of video received and
// the "pstats" messages are kept.
const probe = window.screenProbe ?? null;

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

const link = createLink(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/api/remote/${sessionId}/relay`);
const send = (value) => link.send(value);
let ended = false;
let nextPing = 1;
const pings = new Map();
let caps = { video: [] };

function setState(text, cls) {
  const pill = document.getElementById('state');
  pill.className = `pill ${cls}`;
  pill.textContent = text;
}

let pictured = false;
// Frame ends of the last two seconds, for the frame rate the status line shows.
const frameTimes = [];
const picture = createPicture(canvas, {
  probe,
  onFrameEnd: (n) => {
    send({ t: 'ack', n });
    frameTimes.push(performance.now());
    if (!pictured) {
      pictured = true;
      document.getElementById('waiting').hidden = true;
    }
  },
  onKeyWanted: () => send({ t: 'kf' }),
});
for (const kind of [1, 2, 8]) link.onBinary(kind, (bytes) => picture.binary(bytes));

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
  if (c === '') picture.dropDecoder();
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
  focusKeys();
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
// The keyboard goes through a text field over the picture: keys with a modifier, and keys that
// type nothing (Enter, arrows, Escape...), go to the device as keys; characters go as the text they
// are, whichever keyboard, layout, on-screen keyboard or input method made them.
const keysIn = field('keys-in');
const typesText = (e) => e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey;
const held = new Set();
keysIn.addEventListener('keydown', (e) => {
  if (e.isComposing || e.keyCode === 229 || !e.code || e.key === 'Unidentified') return;
  if (typesText(e)) return;  // its text comes as input
  e.preventDefault();
  held.add(e.code);
  send({ t: 'kd', c: e.code });
});
keysIn.addEventListener('keyup', (e) => {
  if (!held.delete(e.code)) return;
  e.preventDefault();
  send({ t: 'ku', c: e.code });
});
keysIn.addEventListener('blur', () => {
  // Keys let go of outside the picture would stay down on the device.
  for (const c of held) send({ t: 'ku', c });
  held.clear();
});
keysIn.addEventListener('input', (e) => {
  if (e.isComposing) return;
  if (e.inputType === 'insertText' || e.inputType === 'insertReplacementText') {
    if (e.data) send({ t: 'text', s: e.data });
  } else if (e.inputType === 'insertLineBreak') {
    send({ t: 'text', s: '\n' });
  }
  keysIn.value = '';
});
keysIn.addEventListener('compositionend', (e) => {
  if (e.data) send({ t: 'text', s: e.data });
  keysIn.value = '';
});
keysIn.addEventListener('paste', (e) => {
  const s = e.clipboardData?.getData('text/plain');
  if (s) send({ t: 'text', s });
  e.preventDefault();
});
const focusKeys = () => keysIn.focus({ preventScroll: true });

// ---- the keys menu: the Mac's combinations that this computer keeps for itself ----

const combos = [
  ['Command-Tab', 'Switch application', ['MetaLeft', 'Tab']],
  ['Command-Space', 'Spotlight', ['MetaLeft', 'Space']],
  ['Command-Q', 'Quit the application', ['MetaLeft', 'KeyQ']],
  ['Command-W', 'Close the window', ['MetaLeft', 'KeyW']],
  ['Command-H', 'Hide the application', ['MetaLeft', 'KeyH']],
  ['Command-`', 'Next window', ['MetaLeft', 'Backquote']],
  ['Option-Command-Esc', 'Force quit', ['AltLeft', 'MetaLeft', 'Escape']],
  ['Control-Command-Q', 'Lock the screen', ['ControlLeft', 'MetaLeft', 'KeyQ']],
  ['Shift-Command-3', 'Screenshot of the screen', ['ShiftLeft', 'MetaLeft', 'Digit3']],
  ['Shift-Command-4', 'Screenshot of a part', ['ShiftLeft', 'MetaLeft', 'Digit4']],
  ['Option-Command-D', 'Show or hide the Dock', ['AltLeft', 'MetaLeft', 'KeyD']],
  ['Control-Up', 'Mission Control', ['ControlLeft', 'ArrowUp']],
];
function pressCombo(codes) {
  for (const c of codes) send({ t: 'kd', c });
  for (const c of [...codes].reverse()) send({ t: 'ku', c });
}
clear(field('keys-menu'), combos.map(([keys, what, codes]) => el('button', {
  type: 'button', role: 'menuitem', on: { click: () => { pressCombo(codes); field('keys').open = false; focusKeys(); } },
}, el('span', {}, what), el('kbd', {}, keys))));

// ---- layout: fit or actual size, and full screen with the keyboard kept for the device ----

const box = field('screen-box');
field('view').addEventListener('change', () => {
  box.classList.toggle('fit', field('view').value === 'fit');
  box.classList.toggle('actual', field('view').value === 'actual');
});
field('fullscreen').addEventListener('click', async () => {
  try {
    if (document.fullscreenElement) return await document.exitFullscreen();
    await box.requestFullscreen({ navigationUI: 'hide' });
    // System shortcuts (Command-Tab, Escape...) then reach the device instead of this computer.
    await navigator.keyboard?.lock?.();
  } catch {
    // A browser without full screen or keyboard lock keeps the window as it is.
  }
  focusKeys();
});
document.addEventListener('fullscreenchange', () => {
  field('fullscreen').textContent = document.fullscreenElement ? 'Leave full screen' : 'Full screen';
  if (!document.fullscreenElement) navigator.keyboard?.unlock?.();
});

field('type-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const s = field('type-text').value;
  if (s) send({ t: 'text', s });
  field('type-text').value = '';
  focusKeys();
});

// ---- the connection ----

link.on('caps', (m) => {
  caps = m;
  offerCodecs();
  for (const part of attached) part.caps?.(m);
});
// The device never sends a larger picture; a canvas sized from a larger claim would take the
// browser's memory (16384×16384 is 1 GiB of pixels).
link.on('screen', (m) => {
  const w = num(m.w) ?? 0;
  const h = num(m.h) ?? 0;
  if (w > maxSide || h > maxSide) {
    clear(message, el('div', { class: 'error size-refused', role: 'alert' },
      `The device announced a picture of ${clip(String(w), 12)}×${clip(String(h), 12)} pixels; this viewer shows at most ${maxSide} per side, so the picture stays as it was.`));
    return;
  }
  if (message.querySelector('.size-refused')) clear(message);
  if (w && h) canvas.style.setProperty('--ratio', String(w / h));
  picture.setSize(w, h);
});
link.on('monitors', showMonitors);
link.on('pstats', (m) => {
  probe?.pstats?.push(m);
  showStats(m);
  for (const part of attached) part.pstats?.(m);
});
link.on('pong', (m) => {
  const sent = pings.get(m.n);
  pings.delete(m.n);
  if (sent) field('rtt').textContent = `${Math.round(performance.now() - sent)} ms`;
  showRate();
});

function showRate() {
  const now = performance.now();
  while (frameTimes.length && frameTimes[0] < now - 2000) frameTimes.shift();
  field('fps-now').textContent = `${(frameTimes.length / 2).toFixed(1)}/s`;
}

function ping() {
  showRate();
  const n = nextPing++;
  pings.set(n, performance.now());
  for (const k of pings.keys()) if (k < n - 20) pings.delete(k);
  send({ t: 'ping', n });
}

let pinger = 0;
let lostAt = 0;
let retrier = 0;

function connected() {
  setState('Connected', 'online');
  clearInterval(pinger);
  pinger = setInterval(ping, pingEveryMs);
  focusKeys();
}

// Joining a session that had a viewer before (a reload, a dropped connection): the frames that viewer
// did not acknowledge are acknowledged all at once, and the whole picture is asked for again.
let rejoining = false;
function rejoin() {
  send({ t: 'ack', n: 0xFFFFFFFF });
  send({ t: 'q', v: Number(field('quality').value), sc: Number(field('scale').value), fps: Number(field('fps').value),
    gray: field('gray').checked ? 1 : 0, tj: field('tj').checked ? 1 : 0, full: 1 });
  send({ type: 'redraw' });
}

link.listen('first', () => {
  connected();
  if (rejoining) rejoin();
  else sendOptions();
});
link.listen('open', () => {
  if (lostAt) {
    lostAt = 0;
    clearTimeout(retrier);
    field('lost').hidden = true;
    box.classList.remove('dim');
    connected();
    rejoin();
  } else {
    setState('Waiting for the device', 'info running');
  }
  ping();
});
link.listen('close', () => connectionLost());

// A closed relay is not yet the end: the console holds the device's side for a while, and the same
// technician may take it up again.
async function connectionLost() {
  if (ended) return;
  let how = '';
  try {
    const info = await api('GET', `/api/remote/${sessionId}`);
    if (info.session?.ended_at) how = info.session.ended_how ?? '';
  } catch {
    // The console itself is unreachable: try again as for a lost relay.
  }
  if (how !== '' || (lostAt && performance.now() - lostAt > retryForMs)) {
    sessionEnded();
    return;
  }
  if (!lostAt) lostAt = performance.now();
  clearInterval(pinger);
  setState('Connection lost, reconnecting', 'bad');
  field('lost').hidden = false;
  box.classList.add('dim');
  retrier = setTimeout(() => link.connect(), retryMs);
}

// The parts of the session beside the picture: each gets the viewer and registers what it handles.
const parts = [draw, print, recording, clipboard, direct, sound];
const viewer = { link, send, picture, canvas, field, probe, sessionId, message };
const attached = parts.map((p) => p.attach(viewer));

const endings = {
  viewer_ended: 'It was ended from this console.', agent_closed: 'The device closed it.', relay_error: 'The connection failed.',
  ticket_expired: 'The device did not answer within a minute.', viewer_absent: 'No viewer joined it in time.',
  viewer_lost: 'The viewer was lost and did not come back within 30 seconds.',
  console_stopped: 'The console stopped.', device_forgotten: 'The device was forgotten.',
};

let backHref = '/devices';
let backText = 'Back to the device';

async function sessionEnded() {
  if (ended) return;
  ended = true;
  clearInterval(pinger);
  picture.dropDecoder();
  for (const part of attached) part.ended?.();
  for (const c of document.querySelectorAll('main select, main input, main button, main textarea')) c.disabled = true;
  setState('Ended', 'offline');
  document.querySelector('.screen-page').classList.add('ended');
  field('lost').hidden = true;
  box.classList.add('dim');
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
  link.close(1000);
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
    rejoining = Boolean(info.session.connected_at);
  } catch (err) {
    showError(message, err);
    return;
  }
  link.connect();
}
start();
