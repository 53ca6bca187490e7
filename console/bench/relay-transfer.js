#!/usr/bin/env node
// Measures a file transfer through the console's session relay on 127.0.0.1: the console in this
// process, the real agent's session process (`build/vellmor-agent remote-helper`, started with its
// helperSpec line as the service starts it) and a viewer in a child process that downloads and
// then uploads a file of BENCH_MIB MiB (256 unless told) with the session protocol: 256 KiB frames,
// an acknowledgement per frame, the sender up to four frames ahead (as the device and the viewer
// page are). Rounds without and with the console recording the session take turns (BENCH_ROUNDS of
// each, 3), each with a console of its own. Beside them the yardstick of one WebSocket hop: the same
// file in the same frames from a child process straight to a `ws` server here, unacknowledged.
// Prints the median MB/s each way against the hop (MB = 10^6 bytes) and what recording costs, the
// console's resident memory at its peak with the most the relay held queued, and the session
// process's peak (VmHWM).
// Run: node console/bench/relay-transfer.js   (VELLMOR_AGENT names another agent program;
// BENCH_DIR where the consoles keep their data, os.tmpdir() unless told)
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocket } from 'ws';

const here = fileURLToPath(import.meta.url);
const frameBytes = 256 * 1024;
const framesAhead = 4;
const mib = (n) => `${(n / 1048576).toFixed(1)} MiB`;

// ---- the viewer (child process) ----

async function viewer({ url, cookie, origin, source, target }) {
  const ws = new WebSocket(url, { headers: { Cookie: cookie, Origin: origin }, maxPayload: 8 * 1024 * 1024 });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  const handlers = new Map();
  ws.on('message', (data, isBinary) => {
    if (isBinary) handlers.get(data.readUInt32LE(1))?.(null, data);
    else {
      const m = JSON.parse(data.toString());
      if (m.type === 'fs') handlers.get(m.id)?.(m, null);
    }
  });
  const send = (v) => ws.send(JSON.stringify(v));

  const download = () => new Promise((resolve, reject) => {
    const hash = crypto.createHash('sha256');
    let bytes = 0;
    const started = process.hrtime.bigint();
    handlers.set(1, (m, frame) => {
      if (frame) {
        // Acknowledged first, so the next frame is on its way while this one is hashed.
        send({ t: 'fsack', n: 1 });
        hash.update(frame.subarray(5));
        bytes += frame.length - 5;
      } else if (m.error) reject(new Error(m.error));
      else if (m.ok) resolve({ bytes, ns: Number(process.hrtime.bigint() - started), sha: hash.digest('hex') });
    });
    send({ t: 'fs', id: 1, op: 'get', path: source });
  });

  const upload = () => new Promise((resolve, reject) => {
    const fd = fs.openSync(source, 'r');
    const { size } = fs.fstatSync(fd);
    const frame = Buffer.alloc(frameBytes + 5);
    frame[0] = 3;
    frame.writeUInt32LE(2, 1);
    const started = process.hrtime.bigint();
    let sentUpTo = 0;
    handlers.set(2, (m) => {
      if (m.error) return reject(new Error(m.error));
      if (m.ok) {
        fs.closeSync(fd);
        return resolve({ bytes: m.ack, ns: Number(process.hrtime.bigint() - started) });
      }
      if (typeof m.ack !== 'number') return undefined;
      while (sentUpTo < size && sentUpTo - m.ack < framesAhead * frameBytes) {
        const n = fs.readSync(fd, frame, 5, frameBytes, sentUpTo);
        ws.send(Buffer.from(frame.subarray(0, n + 5)));  // a copy: ws may still hold the last
        sentUpTo += n;
      }
      return undefined;
    });
    send({ t: 'fs', id: 2, op: 'put', path: target, size });
  });

  const down = await download();
  const up = await upload();
  send({ type: 'ended' });
  ws.close();
  process.stdout.write(`${JSON.stringify({ down, up })}\n`);
}

// The yardstick's sender (child process): the file in frames, as fast as the socket takes them.
async function hopSender({ url, source }) {
  const ws = new WebSocket(url, { maxPayload: 8 * 1024 * 1024 });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  const fd = fs.openSync(source, 'r');
  for (let at = 0; ;) {
    const frame = Buffer.alloc(frameBytes + 5);
    const n = fs.readSync(fd, frame, 5, frameBytes, at);
    if (n === 0) break;
    at += n;
    ws.send(frame.subarray(0, n + 5));
    // Wait while the socket holds more than the relay's four frames.
    while (ws.bufferedAmount > framesAhead * frameBytes) await new Promise((r) => setImmediate(r));
  }
  fs.closeSync(fd);
  ws.close();
  await new Promise((r) => ws.once('close', r));
}

// One WebSocket hop: a `ws` server here that takes the file from a child process.
async function oneHop(source, size) {
  const { WebSocketServer } = await import('ws');
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 8 * 1024 * 1024 });
  await new Promise((r) => server.once('listening', r));
  let bytes = 0, started = 0n, ended = 0n;
  const done = new Promise((resolve) => server.on('connection', (sock) => {
    started = process.hrtime.bigint();
    sock.on('message', (data) => {
      bytes += data.length - 5;
      if (bytes >= size) { ended = process.hrtime.bigint(); resolve(); }
    });
  }));
  const child = spawn(process.execPath, [here, 'hop', JSON.stringify({ url: `ws://127.0.0.1:${server.address().port}/`, source })],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  await done;
  await new Promise((r) => child.once('exit', r));
  server.close();
  return { bytes, ns: Number(ended - started) };
}

// ---- the console and the session process (this process) ----

function vmHWM(pid) {
  try {
    const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) * 1024 : undefined;
  } catch {
    return undefined;
  }
}

// One transfer each way through a console of its own, recorded or not: the figures.
async function round({ root, program, source, sourceSha, recorded, n }) {
  const { createConsole } = await import('../lib/app.js');
  const dir = path.join(root, `round-${n}`);
  const app = createConsole({ dataDir: path.join(dir, 'console') });
  try {
    const { port } = await app.listen('127.0.0.1', 0);
    const base = `http://127.0.0.1:${port}`;

    // A device and a session made through the console's own modules; the order goes nowhere. A
    // recorded round is a screen session to the console, which records every one, while the
    // session process it starts is a tools session, which carries files.
    if (recorded) app.store.setMeta('recording.all', '1');
    const org = app.store.ensureOrg('Default');
    app.store.addEnrollToken({ orgId: org.id, token: 'bench-token' });
    const { device } = app.store.enrollDevice(app.store.validEnrollToken('bench-token'), { hostname: 'bench', machine_id: 'bench' }, '127.0.0.1');
    let order;
    const record = app.remote.open(device.id, { mode: recorded ? 'screen' : 'tools', technician: 'bench' }, (o) => { order = o; return true; });

    const signIn = await fetch(`${base}/api/session`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', Origin: base }, body: JSON.stringify({ password: app.password }),
    });
    const cookie = signIn.headers.get('set-cookie').split(';')[0];
    const target = path.join(dir, 'uploaded.bin');

    const agentDir = path.join(dir, 'agent');
    fs.mkdirSync(agentDir, { mode: 0o700 });
    const helper = spawn(program, ['remote-helper'], { env: { ...process.env, VELLMOR_AGENT_DIR: agentDir }, stdio: ['pipe', 'ignore', 'inherit'] });
    helper.stdin.end(`${JSON.stringify({ Server: base, Session: order.session, Ticket: order.ticket, Mode: 'tools', Technician: 'bench', Quiet: true })}\n`);
    const helperDone = new Promise((resolve) => helper.once('exit', (code, signal) => resolve({ code, signal })));

    globalThis.gc?.();
    const before = process.memoryUsage.rss();
    let peak = before;
    let helperPeak = 0;
    // The most the relay held for either side at once.
    let queued = 0;
    const sampler = setInterval(() => {
      peak = Math.max(peak, process.memoryUsage.rss());
      const live = app.remote.state(record.id);
      if (live) queued = Math.max(queued, live.toViewer.peak, live.toAgent.peak);
      helperPeak = vmHWM(helper.pid) ?? helperPeak;
    }, 25);

    const child = spawn(process.execPath, [here, 'viewer', JSON.stringify({
      url: `${base.replace(/^http/, 'ws')}/api/remote/${record.id}/relay`, cookie, origin: base, source, target,
    })], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    const viewerCode = await new Promise((resolve) => child.once('exit', resolve));
    const ended = await Promise.race([helperDone, new Promise((r) => setTimeout(() => r(null), 15_000))]);
    clearInterval(sampler);
    if (viewerCode !== 0) throw new Error(`the viewer ended with ${viewerCode}`);
    if (!ended) helper.kill('SIGKILL');
    const { down, up } = JSON.parse(out);
    const upHash = crypto.createHash('sha256');
    for await (const piece of fs.createReadStream(target)) upHash.update(piece);
    await app.recordings.close();
    const kept = app.store.recordingOfSession(record.id);
    return {
      down, up, downSame: down.sha === sourceSha, upSame: upHash.digest('hex') === sourceSha, before, peak, queued, helperPeak, ended,
      how: app.store.remoteSession(record.id).ended_how,
      recording: kept ? { bytes: kept.size_bytes, complete: kept.complete === 1, problem: kept.problem } : null,
    };
  } finally {
    await app.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function main() {
  const repoRoot = path.resolve(path.dirname(here), '..', '..');
  const program = path.resolve(process.env.VELLMOR_AGENT ?? path.join(repoRoot, 'build', 'vellmor-agent'));
  const size = Number(process.env.BENCH_MIB ?? 256) * 1048576;
  const rounds = Number(process.env.BENCH_ROUNDS ?? 3);
  const root = fs.mkdtempSync(path.join(process.env.BENCH_DIR ?? os.tmpdir(), 'vellmor-relay-bench-'));
  try {
    const source = path.join(root, 'source.bin');
    const fd = fs.openSync(source, 'w');
    const block = Buffer.alloc(16 * 1048576);
    const hash = crypto.createHash('sha256');
    for (let done = 0; done < size; done += block.length) {
      crypto.randomFillSync(block);
      const piece = block.subarray(0, Math.min(block.length, size - done));
      hash.update(piece);
      fs.writeSync(fd, piece);
    }
    fs.closeSync(fd);
    const sourceSha = hash.digest('hex');

    // Rounds without and with recording take turns, so that both meet the same machine.
    const results = { off: [], on: [] };
    for (let n = 0; n < rounds * 2; n += 1) {
      const recorded = n % 2 === 1;
      results[recorded ? 'on' : 'off'].push(await round({ root, program, source, sourceSha, recorded, n }));
    }
    const mbs = (r) => (r.bytes / 1e6) / (r.ns / 1e9);
    const median = (list, key) => [...list].sort((a, b) => mbs(a[key]) - mbs(b[key]))[Math.floor(list.length / 2)][key];
    const hop = await oneHop(source, size);
    const lines = [`file: ${mib(size)}, ${rounds} rounds without and with recording, by turns; medians`,
      `one WebSocket hop (the yardstick): ${mbs(hop).toFixed(0)} MB/s`];
    for (const [name, list] of [['without recording', results.off], ['with recording', results.on]]) {
      const same = list.every((r) => r.downSame && r.upSame) ? 'same SHA-256 every time' : 'SHA-256 DIFFERS';
      const last = list.at(-1);
      const recording = last.recording ? `; recording ${mib(last.recording.bytes)}, ${last.recording.complete ? 'complete' : `incomplete: ${last.recording.problem}`}` : '';
      lines.push(
        `${name}:`,
        `  download (device to viewer): ${mbs(median(list, 'down')).toFixed(0)} MB/s, ${(mbs(median(list, 'down')) / mbs(hop)).toFixed(2)}x the hop (rounds ${list.map((r) => mbs(r.down).toFixed(0)).join(', ')}), upload (viewer to device): ${mbs(median(list, 'up')).toFixed(0)} MB/s, ${(mbs(median(list, 'up')) / mbs(hop)).toFixed(2)}x the hop (rounds ${list.map((r) => mbs(r.up).toFixed(0)).join(', ')}); ${same}${recording}`,
        `  console resident memory at peak: +${mib(Math.max(...list.map((r) => r.peak - r.before)))}; the relay held at most ${mib(Math.max(...list.map((r) => r.queued)))} for one side; session process peak (VmHWM) ${mib(Math.max(...list.map((r) => r.helperPeak)))}`,
        `  session process: ${list.every((r) => r.ended) ? 'exited every time' : 'still running 15 s after the end'}; records: ${[...new Set(list.map((r) => r.how))].join(', ')}`,
      );
    }
    const cost = (key) => `${((1 - mbs(median(results.on, key)) / mbs(median(results.off, key))) * 100).toFixed(1)} %`;
    lines.push(`recording costs the download ${cost('down')} of its throughput, the upload ${cost('up')}`);
    process.stdout.write(`${lines.join('\n')}\n`);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

if (process.argv[2] === 'viewer') await viewer(JSON.parse(process.argv[3]));
else if (process.argv[2] === 'hop') await hopSender(JSON.parse(process.argv[3]));
else if (process.env.MALLOC_ARENA_MAX === undefined) {
  // The console as it is run (scripts/demo, the README): with two malloc arenas, since more let
  // freed message buffers stay resident.
  const run = spawn(process.execPath, [here], { stdio: 'inherit', env: { ...process.env, MALLOC_ARENA_MAX: '2' } });
  process.exitCode = await new Promise((r) => run.once('exit', (code) => r(code ?? 1)));
} else await main();
