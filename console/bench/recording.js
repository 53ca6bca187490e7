#!/usr/bin/env node
// Measures what recording a screen session costs the console's relay, and how fast the player
// seeks in a long recording, on 127.0.0.1:
//   1. Capture: the agent's real session process on an Xvfb display of 1920x1080 with a square
//      that changes colour every 500 ms and a window of text that scrolls all the time; a viewer
//      in this process acknowledges every frame and asks for a whole picture every 10 s, as the
//      recorder does. BENCH_CAPTURE seconds (15) of tiles at 15 pictures a second, then as many
//      of H.264; every message of the device is kept with its time.
//   2. Relay throughput: a device and a viewer, each a child process, pass one capture through
//      the relay again and again, the device as fast as the relay takes it, BENCH_MB (600) MB a
//      round, without and with recording, three rounds each (a round's recording is deleted after
//      it). Prints MB/s and messages/s at the viewer, the median of the rounds, and what
//      recording costs.
//   3. Seeking: each capture, repeated, becomes a recording of BENCH_MINUTES (30) written by the
//      console's recorder. The player on the device page in headless Chromium seeks to 20 points
//      spread over it; prints the time until each picture is drawn (median, 95th percentile, the
//      most), and whether each picture equals the one at the same place of the first repetition.
// Run: node console/bench/recording.js   (VELLMOR_AGENT names another agent program; BENCH_PARTS
// chooses "relay", "seek" or both; BENCH_CAPTURES names a folder where the captures are kept and
// taken from in the next run; BENCH_DIR where the consoles keep their data, os.tmpdir() unless told)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { WebSocket } from 'ws';

const here = fileURLToPath(import.meta.url);
const repoRoot = path.resolve(path.dirname(here), '..', '..');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mb = (n) => `${(n / 1e6).toFixed(1)} MB`;

// A capture on disk: per message u32 time (ms), u8 binary, u32 length, the bytes.
function writeCapture(file, messages) {
  const parts = [];
  for (const m of messages) {
    const head = Buffer.alloc(9);
    head.writeUInt32LE(Math.round(m.t), 0);
    head[4] = m.binary ? 1 : 0;
    head.writeUInt32LE(m.data.length, 5);
    parts.push(head, m.data);
  }
  fs.writeFileSync(file, Buffer.concat(parts));
}

function readCapture(file) {
  const bytes = fs.readFileSync(file);
  const messages = [];
  for (let at = 0; at + 9 <= bytes.length;) {
    const n = bytes.readUInt32LE(at + 5);
    messages.push({ t: bytes.readUInt32LE(at), binary: bytes[at + 4] === 1, data: bytes.subarray(at + 9, at + 9 + n) });
    at += 9 + n;
  }
  return messages;
}

// ---- the child processes of step 2 ----

// The device: sends the capture's messages in a loop until `total` bytes went, keeping at most
// 4 MiB in its socket, then a last text message that says how much went.
async function device({ url, ticket, capture, total }) {
  const messages = readCapture(capture);
  const ws = new WebSocket(url, { headers: { Authorization: `Bearer ${ticket}` }, maxPayload: 64 << 20 });
  // The viewer's hello, which may arrive right behind the handshake.
  const hello = new Promise((resolve) => ws.on('message', (d) => d.includes('hello') && resolve()));
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  await hello;
  let inFlight = 0;
  let wake = null;
  let sent = 0;
  let bytes = 0;
  for (let i = 0; bytes < total; i = (i + 1) % messages.length) {
    const m = messages[i];
    while (inFlight > 4 << 20) await new Promise((r) => { wake = r; });
    inFlight += m.data.length;
    ws.send(m.data, { binary: m.binary }, () => {
      inFlight -= m.data.length;
      if (wake && inFlight <= 2 << 20) {
        const w = wake;
        wake = null;
        w();
      }
    });
    sent += 1;
    bytes += m.data.length;
    if (sent % 256 === 0) await new Promise((r) => setImmediate(r));
  }
  ws.send(JSON.stringify({ type: 'bench-end', sent, bytes }));
  await new Promise((r) => ws.once('close', r));
}

// The viewer: counts what arrives from its first message to the device's last.
async function viewer({ url, cookie, origin }) {
  const ws = new WebSocket(url, { headers: { Cookie: cookie, Origin: origin }, maxPayload: 64 << 20 });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  let first = 0;
  let n = 0;
  let bytes = 0;
  await new Promise((resolve) => {
    ws.on('message', (data, isBinary) => {
      if (!first) first = performance.now();
      if (!isBinary && data.length < 200 && data.toString().includes('bench-end')) {
        process.stdout.write(`${JSON.stringify({ n, bytes, ms: performance.now() - first })}\n`);
        resolve();
        return;
      }
      n += 1;
      bytes += data.length;
    });
    ws.send(JSON.stringify({ t: 'hello' }));
  });
  ws.send(JSON.stringify({ type: 'ended' }));
  ws.close();
}

function child(mode, args) {
  const p = spawn(process.execPath, [here, mode, JSON.stringify(args)], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  p.stdout.on('data', (d) => { out += d; });
  return new Promise((resolve, reject) => p.once('exit', (code) => (code === 0 ? resolve(out) : reject(new Error(`${mode} ended with ${code}`)))));
}

// ---- this process ----

const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };

async function signedIn(app, base) {
  const res = await fetch(`${base}/api/session`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', Origin: base }, body: JSON.stringify({ password: app.password }),
  });
  return res.headers.get('set-cookie').split(';')[0];
}

function benchDevice(app) {
  const org = app.store.ensureOrg('Default');
  const token = `bench-${crypto.randomUUID()}`;
  app.store.addEnrollToken({ orgId: org.id, token });
  return app.store.enrollDevice(app.store.validEnrollToken(token), { hostname: 'bench', machine_id: token }, '127.0.0.1').device;
}

// Step 1: the messages of a real session, tiles and then H.264.
async function capture(root, program, seconds) {
  const { createConsole } = await import('../lib/app.js');
  const { startClient, startHelper, startXvfb } = await import('../testlib/xdisplay.js');
  const display = await startXvfb(t, { width: 1920, height: 1080 });
  await startClient(t, display, 'blink');
  await startClient(t, display, 'scroll', '+300+200');
  const app = createConsole({ dataDir: path.join(root, 'capture-console') });
  const { port } = await app.listen('127.0.0.1', 0);
  const base = `http://127.0.0.1:${port}`;
  const dev = benchDevice(app);
  let order;
  const record = app.remote.open(dev.id, { mode: 'screen', technician: 'bench' }, (o) => { order = o; return true; });
  const cookie = await signedIn(app, base);
  fs.mkdirSync(path.join(root, 'capture'));
  const helper = startHelper(t, { program, server: base, order, display, dir: path.join(root, 'capture') });
  const ws = new WebSocket(`${base.replace(/^http/, 'ws')}/api/remote/${record.id}/relay`, { headers: { Cookie: cookie, Origin: base }, maxPayload: 64 << 20 });
  await new Promise((resolve) => ws.once('open', resolve));
  const say = (v) => ws.send(JSON.stringify(v));
  const start = performance.now();
  const got = [];
  ws.on('message', (data, isBinary) => {
    got.push({ t: performance.now() - start, binary: isBinary, data });
    if (isBinary && data[0] === 2 && data.length === 5) say({ t: 'ack', n: data.readUInt32LE(1) });
  });
  say({ t: 'q', v: 80, sc: 1, fps: 15, gray: 0, tj: 0 });
  say({ t: 'cursor', v: 0 });
  const asker = setInterval(() => say({ t: 'kf' }), 10_000);
  await sleep(seconds * 1000);
  const switched = got.length;
  say({ t: 'video', c: 'h264', dirty: 0 });
  await sleep(seconds * 1000);
  clearInterval(asker);
  say({ type: 'ended' });
  ws.close();
  await Promise.race([helper.exited, sleep(10_000)]);
  await app.close();
  const tiles = got.slice(0, switched);
  // The H.264 part from its first key frame, with its own times.
  const key = got.findIndex((m, i) => i >= switched && m.binary && m.data[0] === 8 && (m.data[1] & 1));
  const t0 = got[key].t;
  // The picture's size goes first, as in a session.
  const screen = got.slice(0, key).filter((m) => !m.binary && m.data.includes('"screen"')).at(-1);
  const video = [{ ...screen, t: 0 }, ...got.slice(key).map((m) => ({ ...m, t: m.t - t0 }))];
  return { tiles, video };
}

// Step 2: one round through the relay; gives the viewer's figures.
async function throughput(root, captureFile, total, recorded) {
  const { createConsole } = await import('../lib/app.js');
  const dataDir = path.join(root, `relay-${recorded}-${Date.now()}`);
  const app = createConsole({ dataDir });
  try {
    const { port } = await app.listen('127.0.0.1', 0);
    const base = `http://127.0.0.1:${port}`;
    if (recorded) app.store.setMeta('recording.all', '1');
    const dev = benchDevice(app);
    let order;
    const record = app.remote.open(dev.id, { mode: 'screen', technician: 'bench' }, (o) => { order = o; return true; });
    const cookie = await signedIn(app, base);
    const wsBase = base.replace(/^http/, 'ws');
    const sender = child('device', { url: `${wsBase}/api/agent/remote?session=${order.session}`, ticket: order.ticket, capture: captureFile, total });
    const figures = JSON.parse(await child('viewer', { url: `${wsBase}/api/remote/${record.id}/relay`, cookie, origin: base }));
    await sender;
    await app.recordings.close();
    const row = app.store.recordingOfSession(record.id);
    return { ...figures, recording: row ? { bytes: row.size_bytes, complete: row.complete === 1, problem: row.problem } : null };
  } finally {
    await app.close();
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
}

// Step 3: a long recording made of one capture again and again, written by the recorder with
// its times: gives the recording and the capture's length.
async function longRecording(app, messages, minutes, name) {
  const { Recordings } = await import('../lib/recordings.js');
  const dev = benchDevice(app);
  const session = app.store.addRemoteSession({ id: crypto.randomUUID(), deviceId: dev.id, mode: 'screen', technician: name });
  let now = 0;
  const recordings = new Recordings({ store: app.store, hub: { publish() {} }, log: (l) => process.stderr.write(`${l}\n`) }, { dir: app.recordings.dir, now: () => now });
  app.store.setMeta('recording.all', '1');
  const entry = { id: session.id, deviceId: dev.id, mode: 'screen', technician: name, agent: null, viewer: null };
  const tap = recordings.watch(entry);
  const span = messages.at(-1).t + 100;
  const loops = Math.ceil((minutes * 60_000) / span);
  for (let k = 0; k < loops; k += 1) {
    for (const [i, m] of messages.entries()) {
      now = k * span + m.t;
      let data = m.data;
      // The video frame's own clock goes on, as in one long session.
      if (m.binary && data[0] === 8 && data.length >= 10) {
        data = Buffer.from(data);
        data.writeUInt32LE((data.readUInt32LE(6) + k * span) >>> 0, 6);
      }
      tap.take('agent', data, m.binary);
      if (i % 64 === 0) await new Promise((r) => setImmediate(r));
    }
    // The disk is given the time a session would give it.
    await sleep(20);
  }
  entry.agent = {};
  entry.viewer = {};
  now = loops * span;
  tap.end();
  await recordings.close();
  const row = app.store.recordingOfSession(session.id);
  return { row, span, deviceId: dev.id };
}

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

async function seeks(page, base, { row, span, deviceId }) {
  await page.goto(`${base}/devices/${deviceId}`);
  const clicked = performance.now();
  await page.click(`table.recordings tr[data-recording="${row.id}"] button:text("Play")`);
  await page.waitForFunction(() => window.player && window.playerProbe.seeks.length > 0, null, { timeout: 60_000, polling: 10 });
  const opened = performance.now() - clicked;
  const duration = await page.evaluate(() => window.player.duration);
  // Points spread over the recording, the same in every run.
  let seed = 7;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const targets = Array.from({ length: 20 }, (_, i) => Math.round(((i + random()) / 20) * duration));
  const picture = () => page.evaluate(async () => {
    const canvas = document.querySelector('.player-screen canvas');
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    return [...new Uint8Array(await crypto.subtle.digest('SHA-256', data))].map((b) => b.toString(16).padStart(2, '0')).join('');
  });
  const times = [];
  let same = 0;
  let twins = 0;
  for (const target of targets) {
    await page.evaluate((ms) => window.player.seek(ms), target);
    const seek = await page.evaluate(() => window.playerProbe.seeks.at(-1));
    times.push(seek.ms);
    // The same place of the first repetition, once its first whole picture is drawn.
    const twin = target % span;
    if (target >= span && twin >= 2000) {
      const shown = await picture();
      await page.evaluate((ms) => window.player.seek(ms), twin);
      twins += 1;
      if ((await picture()) === shown) same += 1;
    }
  }
  times.sort((a, b) => a - b);
  return { duration, times, same, twins, opened };
}

async function main() {
  const program = path.resolve(process.env.VELLMOR_AGENT ?? path.join(repoRoot, 'build', 'vellmor-agent'));
  const total = Number(process.env.BENCH_MB ?? 600) * 1e6;
  const captureSeconds = Number(process.env.BENCH_CAPTURE ?? 15);
  const minutes = Number(process.env.BENCH_MINUTES ?? 30);
  // BENCH_DIR names where the consoles keep their data (and so the recordings).
  const root = fs.mkdtempSync(path.join(process.env.BENCH_DIR ?? os.tmpdir(), 'vellmor-recording-bench-'));
  cleanups.push(() => fs.rmSync(root, { recursive: true, force: true }));
  const lines = [];
  const say = (line) => {
    lines.push(line);
    process.stdout.write(`${line}\n`);
  };

  // BENCH_CAPTURES names a folder that keeps the captures for the next run.
  const keep = process.env.BENCH_CAPTURES;
  const kept = keep && ['tiles', 'video'].every((n) => fs.existsSync(path.join(keep, `${n}.capture`)));
  const captured = kept ? { tiles: readCapture(path.join(keep, 'tiles.capture')), video: readCapture(path.join(keep, 'video.capture')) }
    : await capture(root, program, captureSeconds);
  const files = {};
  for (const [name, messages] of Object.entries(captured)) {
    files[name] = path.join(keep ?? root, `${name}.capture`);
    if (keep) fs.mkdirSync(keep, { recursive: true });
    if (!kept) writeCapture(files[name], messages);
    const bytes = messages.reduce((n, m) => n + m.data.length, 0);
    const secs = messages.at(-1).t / 1000;
    say(`capture ${name}, 1920x1080: ${messages.length} messages, ${mb(bytes)} in ${secs.toFixed(1)} s (${(bytes / 1e6 / secs).toFixed(2)} MB/s, ${(messages.length / secs).toFixed(0)} messages/s)`);
  }

  const parts = (process.env.BENCH_PARTS ?? 'relay,seek').split(',');
  for (const name of parts.includes('relay') ? Object.keys(files) : []) {
    const rounds = { off: [], on: [] };
    for (let round = 0; round < 3; round += 1) {
      for (const recorded of [false, true]) {
        const r = await throughput(root, files[name], total, recorded);
        rounds[recorded ? 'on' : 'off'].push(r);
      }
    }
    const rate = (r) => r.bytes / 1e6 / (r.ms / 1000);
    const median = (list) => [...list].sort((a, b) => rate(a) - rate(b))[1];
    const off = median(rounds.off);
    const on = median(rounds.on);
    const rec = on.recording;
    say(`relay, ${name} as fast as it goes, ${mb(total)} a round, the median of 3 rounds:`);
    say(`  without recording: ${rate(off).toFixed(0)} MB/s, ${(off.n / (off.ms / 1000)).toFixed(0)} messages/s (rounds: ${rounds.off.map((r) => rate(r).toFixed(0)).join(', ')} MB/s)`);
    say(`  with recording:    ${rate(on).toFixed(0)} MB/s, ${(on.n / (on.ms / 1000)).toFixed(0)} messages/s (rounds: ${rounds.on.map((r) => rate(r).toFixed(0)).join(', ')} MB/s); recording ${rec ? `${mb(rec.bytes)}, ${rec.complete ? 'complete' : `incomplete: ${rec.problem}`}` : 'none'}`);
    say(`  recording costs the relay ${((1 - rate(on) / rate(off)) * 100).toFixed(1)} % of its throughput`);
  }

  if (!parts.includes('seek')) return lines;
  const { createConsole } = await import('../lib/app.js');
  const { findChromium, launch } = await import('../testlib/browser.js');
  const app = createConsole({ dataDir: path.join(root, 'seek-console') });
  cleanups.push(() => app.close());
  const { port } = await app.listen('127.0.0.1', 0);
  const base = `http://127.0.0.1:${port}`;
  const made = {};
  for (const [name, messages] of Object.entries(captured)) {
    const started = performance.now();
    made[name] = await longRecording(app, messages, minutes, name);
    const { row } = made[name];
    say(`recording ${name}, ${minutes} min: ${mb(row.size_bytes)}, ${row.complete ? 'complete' : `incomplete: ${row.problem}`}, written in ${((performance.now() - started) / 1000).toFixed(1)} s`);
  }
  const browser = await launch(findChromium());
  cleanups.push(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  const [name, value] = (await signedIn(app, base)).split('=');
  await context.addCookies([{ name, value, url: base }]);
  const page = await context.newPage();
  await page.addInitScript(() => { window.playerProbe = { seeks: [] }; });
  for (const [what, rec] of Object.entries(made)) {
    const index = await app.recordings.index(rec.row);
    const r = await seeks(page, base, rec);
    const ms = (v) => `${v.toFixed(0)} ms`;
    say(`seek in the ${what} recording (${(r.duration / 60000).toFixed(1)} min, ${index.points.length} points, ${index.blocks.length} blocks): the player opened with its first picture in ${ms(r.opened)}; 20 seeks, median ${ms(quantile(r.times, 0.5))}, 95th percentile ${ms(quantile(r.times, 0.95))}, most ${ms(r.times.at(-1))}; ${r.same} of ${r.twins} pictures equal the first repetition's at the same place`);
  }
  return lines;
}

if (process.argv[2] === 'device') await device(JSON.parse(process.argv[3]));
else if (process.argv[2] === 'viewer') await viewer(JSON.parse(process.argv[3]));
else {
  try {
    await main();
  } finally {
    for (const fn of cleanups.reverse()) await fn();
  }
}
