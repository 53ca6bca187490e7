// Recordings of screen sessions in the relay, against a scripted device and viewer: what a
// recording keeps (every message of the device, kind 5 copies unwrapped, and the viewer's input,
// with their times), the policy and the viewer's switch, the index of whole pictures, a console
// that stops in the middle, a disk that fills or cannot keep up, retention, and who may read a
// recording.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { WebSocket } from 'ws';

import { RecordingWriter } from '../lib/recording-file.js';
import { problems, readIndex, recordingLimits } from '../lib/recordings.js';
import { markKinds, what } from '../public/recording-format.js';
import { FakeAgent, consoleWithDevice, runServer, sampleReport, stopChild, technician, tempDir, until } from '../testlib/harness.js';
import { fromDevice, recordingsWhen, recordsOf } from '../testlib/recordings.js';
import { screenDevice } from '../testlib/screen-device.js';

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// A device's side and a viewer's side of sessions on a console, with the recording settings.
function sessions(c, t) {
  const sockets = [];
  t.after(() => { for (const ws of sockets) ws.terminate(); });
  return {
    policy: (on) => c.tech.call('POST', '/api/settings/recording', { record_all: on }),
    async open(mode = 'screen', size) {
      const next = c.agent.next();
      const res = await c.tech.call('POST', `/api/devices/${c.agent.deviceId}/remote`, { mode });
      assert.equal(res.status, 201, JSON.stringify(res.data));
      const order = await next;
      const device = screenDevice(c.base, order, size);
      sockets.push(device.ws);
      await device.opened;
      return { id: order.session, device };
    },
    async viewer(id, headers = { Cookie: c.tech.cookie, Origin: c.base }) {
      const ws = new WebSocket(`${c.base.replace(/^http/, 'ws')}/api/remote/${id}/relay`, { headers, maxPayload: 64 * 1024 * 1024 });
      sockets.push(ws);
      const got = [];
      ws.on('message', (data, isBinary) => got.push({ data, isBinary }));
      await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
      return { ws, got, say: (v) => ws.send(JSON.stringify(v)), end: () => { ws.send(JSON.stringify({ type: 'ended' })); ws.close(); } };
    },
    file: (rid, deviceId = c.agent.deviceId) => c.app.recordings.file(c.app.store.recording(rid, deviceId)),
    // A session that every screen session being recorded records, with its viewer and the device's
    // first frame.
    async recorded() {
      await this.policy(true);
      const { id, device } = await this.open();
      const viewer = await this.viewer(id);
      device.screen();
      device.frame();
      return { id, device, viewer };
    },
    // Ends a session once the viewer has everything; gives its recording.
    async finish(viewer, device) {
      await until(() => viewer.got.length >= device.log.length, { what: 'the viewer to get everything' });
      viewer.end();
      return (await recordingsWhen(c.tech, c.agent.deviceId, ended)).recordings[0];
    },
  };
}

async function withSessions(t, options) {
  const c = await consoleWithDevice(t, options);
  await c.agent.connect();
  return { c, s: sessions(c, t) };
}

const ended = (list) => list.length > 0 && list.every((r) => r.ended_at);

describe('recordings of screen sessions', () => {
  test('keep every message of the device and the technician\'s input, in order, with the times and the whole pictures', async (t) => {
    const { c, s } = await withSessions(t);
    assert.equal((await s.policy(true)).data.record_all, true);
    const { id, device } = await s.open();
    // The device is told first, so that the person at the Mac sees it.
    assert.deepEqual(await device.hears(() => true), { type: 'rec', on: true });
    const viewer = await s.viewer(id);
    device.screen();
    for (let i = 0; i < 8; i += 1) device.paint(i, [i * 30, 200, 40]);
    device.frame();
    device.text({ type: 'pstats', fps: 12 });
    device.paint(3, [9, 9, 9]);
    device.frame();
    device.binary(Buffer.from([6, 1, 2, 3]));
    const sent = [{ t: 'm', x: 0.5, y: 0.5 }, { t: 'd', b: 0 }, { t: 'u', b: 0 }, { t: 'kd', c: 'KeyQ' }, { t: 'text', s: 'Hi 42' }, { t: 'ack', n: 2 }];
    for (const m of sent) viewer.say(m);
    // File and voice data from the viewer are not input.
    viewer.ws.send(Buffer.from([3, 1, 0, 0, 0, 9, 9]));
    await until(() => viewer.got.length >= device.log.length && device.heard.length >= sent.length + 1, { what: 'both sides to get everything' });
    viewer.end();
    const [r] = (await recordingsWhen(c.tech, c.agent.deviceId, ended)).recordings;

    assert.equal(r.state, 'complete');
    assert.equal(r.problem, '');
    assert.equal(r.technician, 'Technician');
    const file = s.file(r.id);
    assert.equal(r.sha256, sha256(file));
    assert.equal(r.size_bytes, fs.statSync(file).size);
    const { index, records } = await recordsOf(file);
    assert.deepEqual(fromDevice(records), device.log, 'the device\'s messages, each once and unchanged');
    assert.deepEqual(records.filter((x) => x.what === what.viewerText).map((x) => JSON.parse(x.body)), [...sent, { type: 'ended' }]);
    const times = records.map((x) => x.t);
    assert.deepEqual(times, [...times].sort((a, b) => a - b), 'times never go back');
    assert.ok(times.at(-1) <= r.duration_ms, `${times.at(-1)} ms within the ${r.duration_ms} ms recorded`);
    // The first frame paints the whole picture: from its block the picture is whole at its last tile.
    const lastTile = records.findIndex((x) => x.what === what.agentBinary && x.body[0] === 2);
    assert.equal(index.points[0].seq, records.find((x) => x.body.includes('"screen"')).seq);
    assert.equal(index.points[0].tc, records[lastTile - 1].t);
    const second = Math.floor(records.find((x) => x.what === what.viewerText && x.body.includes('"kd"')).t / 1000);
    assert.ok(index.marks.some(([sec, kinds]) => sec === second && kinds & 2), 'the key press is marked');
  });

  test('the input mark and the whole picture noted for a record that comes after a block is old stay in the index', async (t) => {
    const file = path.join(tempDir(t), 'one.vrec');
    const writer = new RecordingWriter(file, { recording: 'one' }, recordingLimits, {
      onBlock: (meta) => { if (meta.seq === 0) meta.start = 1; }, onDrop() {}, onResume() {}, onFail() {},
    });
    writer.add(0, what.agentText, Buffer.from('{"type":"screen","w":64,"h":64}'));
    // Later than a block lasts: this record begins the next block.
    const late = recordingLimits.blockMs + 500;
    assert.equal(writer.add(late, what.viewerText, Buffer.from('{"t":"d","b":0}')), true);
    writer.mark(Math.floor(late / 1000), markKinds.pointer);
    writer.done(0, late);
    await writer.close();
    const index = await readIndex(file);
    assert.equal(index.blocks.length, 2);
    assert.deepEqual(index.marks, [[Math.floor(late / 1000), markKinds.pointer]]);
    assert.deepEqual(index.points, [{ seq: 0, t: 0, tc: late }]);
  });

  test('unwrap kind 5 copies, text and binary, and skip one cut short without breaking the file', async (t) => {
    const { c, s } = await withSessions(t);
    const { device, viewer } = await s.recorded();
    const tile = device.log.find((m) => m.binary && m.data[0] === 1).data;
    const text = Buffer.from('{"type":"cshape","v":"text"}');
    const crafted = [
      Buffer.concat([Buffer.from([5, 1]), tile]),
      Buffer.concat([Buffer.from([5, 0]), text]),
      Buffer.from([5]),
      Buffer.from([5, 1]),
      Buffer.concat([Buffer.from([5, 7]), tile]),
      Buffer.concat([Buffer.from([5, 1]), Buffer.from([2, 9, 0, 0, 0])]),
    ];
    for (const m of crafted) device.binary(m);
    device.paint(0, [1, 2, 3]);
    device.frame();
    const r = await s.finish(viewer, device);
    // The relay passed the copies on as they came.
    assert.deepEqual(viewer.got.filter((m) => m.data[0] === 5).map((m) => m.data), crafted);
    const { records } = await recordsOf(s.file(r.id));
    const copies = records.filter((x) => x.what & what.copy);
    assert.deepEqual(copies.map((x) => [x.what, x.body]), [
      [what.agentBinary | what.copy, tile], [what.agentText | what.copy, text], [what.agentBinary | what.copy, Buffer.from([2, 9, 0, 0, 0])],
    ]);
    // What came after the cut ones is there as it came.
    assert.deepEqual(fromDevice(records).slice(-2), device.log.slice(-2));
    assert.equal(r.state, 'incomplete');
    assert.equal(r.problem, 'some of its copies were cut short');
  });

  test('the viewer\'s switch records the rest of an open session: the device is told and asked for a whole picture', async (t) => {
    const { c, s } = await withSessions(t);
    const { id, device } = await s.open();
    const viewer = await s.viewer(id);
    device.screen();
    device.frame();
    device.paint(1, [50, 60, 70]);
    device.frame();
    await until(() => viewer.got.length === device.log.length);
    assert.deepEqual((await c.tech.call('GET', `/api/remote/${id}/recording`)).data, { recording: null, record_all: false });
    const before = device.log.length;

    const on = await c.tech.call('POST', `/api/remote/${id}/recording`, {});
    assert.equal(on.status, 200);
    assert.equal(on.data.recording.state, 'recording');
    await device.hears((m) => m.t === 'kf');
    assert.deepEqual(device.heard.filter((m) => m.type === 'rec' || m.t === 'kf'), [{ type: 'rec', on: true }, { t: 'kf' }]);
    // Switching on again changes nothing.
    assert.equal((await c.tech.call('POST', `/api/remote/${id}/recording`, {})).data.recording.id, on.data.recording.id);
    device.frame();
    viewer.end();
    const [r] = (await recordingsWhen(c.tech, c.agent.deviceId, ended)).recordings;
    const { index, records } = await recordsOf(s.file(r.id));
    // The picture's size from before, then only what came after the switch.
    assert.deepEqual(fromDevice(records), [device.log[0], ...device.log.slice(before)]);
    assert.equal(records[0].t, 0);
    assert.equal(index.points.length, 1, 'the whole picture asked for');
    assert.equal((await c.tech.call('GET', `/api/remote/${id}/recording`)).data.recording.state, 'complete');

    const tools = await s.open('tools');
    assert.equal((await c.tech.call('POST', `/api/remote/${tools.id}/recording`, {})).status, 409);
  });

  test('a session that no viewer joined keeps no recording, and a tools session is never recorded', async (t) => {
    const { c, s } = await withSessions(t, { remoteLimits: { viewerWaitMs: 100 } });
    await s.policy(true);
    const { device } = await s.open();
    device.screen();
    await device.closed;
    const tools = await s.open('tools');
    const viewer = await s.viewer(tools.id);
    tools.device.text({ type: 'fs', id: 1, ok: true });
    await until(() => viewer.got.length === 1);
    viewer.end();
    await tools.device.closed;
    await c.app.recordings.close();
    assert.deepEqual((await c.tech.call('GET', `/api/devices/${c.agent.deviceId}/recordings`)).data.recordings, []);
    assert.deepEqual(fs.readdirSync(c.app.recordings.dir), []);
  });

  test('a recording survives a console that stops in the middle: what was written plays', async (t) => {
    const data = tempDir(t);
    const start = async () => {
      const { child, lines } = await runServer(t, ['--data', data, '--listen', '127.0.0.1:0']);
      const base = lines.find((l) => l.startsWith('listening on ')).slice('listening on '.length);
      return { child, base, password: lines.find((l) => l.startsWith('password: '))?.slice(10) };
    };
    const first = await start();
    const tech = await technician(first.base, first.password);
    const { data: made } = await tech.call('POST', '/api/enroll-tokens', { org: 'Default', expires_days: 1 });
    const agent = new FakeAgent(first.base);
    await agent.enroll(made.token);
    await agent.connect();
    const c = { base: first.base, tech, agent };
    const s = sessions(c, t);
    await s.policy(true);
    const { id, device } = await s.open();
    await s.viewer(id);
    device.screen();
    for (let n = 0; n < 6; n += 1) {
      device.paint(n, [n * 40, 0, 0]);
      device.frame();
    }
    const dir = path.join(data, 'recordings');
    const file = () => path.join(dir, fs.readdirSync(dir)[0]);
    // Once a block is on the disk the console is killed; what came after it may be lost.
    await until(async () => fs.readdirSync(dir).length === 1 && (await readIndex(file())).blocks.length > 0, { ms: 10_000, what: 'a block on the disk' });
    await stopChild(first.child, 'SIGKILL');

    // The password stays what it was.
    const second = await start();
    const tech2 = await technician(second.base, first.password);
    const data2 = await recordingsWhen(tech2, agent.deviceId, ended);
    const [r] = data2.recordings;
    assert.equal(r.state, 'incomplete');
    assert.equal(r.problem, problems.consoleStopped);
    assert.equal(r.sha256, sha256(file()));
    assert.equal(r.size_bytes, fs.statSync(file()).size);
    const { index, records } = await recordsOf(file());
    const got = fromDevice(records);
    assert.ok(got.length > 0, 'records were kept');
    assert.deepEqual(got, device.log.slice(0, got.length), 'what was kept is what came first');
    assert.ok(index.points.length >= 1 && index.duration === r.duration_ms);
    const shown = await tech2.call('GET', `/api/devices/${agent.deviceId}/recordings/${r.id}`);
    assert.equal(shown.data.index.bytes, r.size_bytes);
    await stopChild(second.child);
  });

  test('a full recordings disk stops the recording, not the session, which plays up to where it stopped', { skip: process.getuid?.() === 0 ? false : 'mounting a small disk needs root' }, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vellmor-recordings-full-'));
    try {
      execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=1m,mode=0700', 'tmpfs', dir], { stdio: ['ignore', 'ignore', 'pipe'] });
    } catch (err) {
      // Root in a container without the right to mount.
      fs.rmdirSync(dir);
      t.skip(`a small disk could not be mounted: ${err.stderr?.toString().trim() || err.message}`);
      return;
    }
    // Before the console closes: a lazy unmount lets the console's open file go with it.
    t.after(() => {
      execFileSync('umount', ['-l', dir]);
      fs.rmdirSync(dir);
    });
    const { c, s } = await withSessions(t, { recordingsDir: dir });
    await s.policy(true);
    const { id, device } = await s.open();
    const viewer = await s.viewer(id);
    device.screen();
    device.frame();
    // The picture is on the disk before the disk fills.
    await until(async () => fs.readdirSync(dir).length === 1 && (await readIndex(path.join(dir, fs.readdirSync(dir)[0]))).blocks.length > 0,
      { what: 'the first block on the disk' });
    const stopped = new Promise((resolve) => c.app.hub.events.on('event', (e) => e.what === 'recording' && c.app.recordings.ofSession(id)?.state === 'stopped' && resolve()));
    // 6 MB of file data from the device: far more than the disk takes.
    const sent = crypto.createHash('sha256');
    for (let i = 0; i < 96; i += 1) {
      const chunk = crypto.randomBytes(64 * 1024);
      chunk[0] = 4;
      sent.update(chunk);
      device.binary(chunk);
    }
    await stopped;
    device.paint(2, [7, 7, 7]);
    device.frame();
    await until(() => viewer.got.length === device.log.length, { ms: 20_000, what: 'the viewer to get everything' });
    const got = crypto.createHash('sha256');
    for (const m of viewer.got.filter((x) => x.data[0] === 4)) got.update(m.data);
    assert.equal(got.digest('hex'), sent.digest('hex'), 'every byte reached the viewer');
    assert.equal(c.app.recordings.ofSession(id).problem, problems.diskFull, 'the viewer is told while the session goes on');
    viewer.end();
    const [r] = (await recordingsWhen(c.tech, c.agent.deviceId, ended)).recordings;
    assert.equal(r.state, 'incomplete');
    assert.equal(r.problem, problems.diskFull);
    const file = s.file(r.id);
    assert.equal(r.sha256, sha256(file));
    assert.ok(r.size_bytes <= 1024 * 1024);
    const { index, records } = await recordsOf(file);
    const kept = fromDevice(records);
    assert.ok(kept.length >= 2, 'the picture and some data were kept');
    assert.deepEqual(kept, device.log.slice(0, kept.length), 'what was kept is what came first');
    assert.ok(index.points.length === 1 && index.duration > 0, 'it plays from its start');
  });

  test('when the disk cannot keep up, records are dropped and the recording goes on after a gap', async (t) => {
    // A budget smaller than one block: whatever waits beyond it is dropped.
    const { s } = await withSessions(t, { recordingLimits: { maxPending: 200 * 1024, resumeBelow: 64 * 1024 } });
    const { device, viewer } = await s.recorded();
    for (let i = 0; i < 8; i += 1) device.binary(Buffer.alloc(64 * 1024, 4));
    await device.hears((m) => m.t === 'kf');
    device.frame();
    const r = await s.finish(viewer, device);
    assert.equal(r.state, 'incomplete');
    assert.equal(r.problem, problems.slowDisk);
    const { index, records } = await recordsOf(s.file(r.id));
    assert.ok(index.gaps.length >= 1, 'the gap is in the index');
    const kept = fromDevice(records);
    assert.ok(kept.length < device.log.length, 'some were dropped');
    // The whole picture sent after the gap is kept, and a seek can start from it.
    assert.deepEqual(kept.slice(-9), device.log.slice(-9));
    assert.ok(index.points.some((p) => p.t >= index.gaps.at(-1)), 'a whole picture after the gap');
  });

  test('retention deletes recordings older than the days they are kept', async (t) => {
    let now = Date.now();
    const { c, s } = await withSessions(t, { clock: () => now });
    assert.equal((await c.tech.call('POST', '/api/settings/recording', { keep_days: 0 })).status, 400);
    assert.equal((await c.tech.call('POST', '/api/settings/recording', { record_all: 'yes' })).status, 400);
    assert.deepEqual((await c.tech.call('GET', '/api/settings/recording')).data, { record_all: false, keep_days: recordingLimits.keepDaysDefault });
    assert.deepEqual((await c.tech.call('POST', '/api/settings/recording', { record_all: true, keep_days: 2 })).data, { record_all: true, keep_days: 2 });
    const { device, viewer } = await s.recorded();
    const r = await s.finish(viewer, device);
    const file = s.file(r.id);
    now += 86400_000;
    await c.app.recordings.prune();
    assert.ok(fs.existsSync(file), 'a day old: kept');
    now += 2 * 86400_000;
    await c.app.recordings.prune();
    assert.ok(!fs.existsSync(file), 'three days old: deleted');
    assert.deepEqual((await c.tech.call('GET', `/api/devices/${c.agent.deviceId}/recordings`)).data.recordings, []);
  });

  test('only a signed-in technician reads a recording, only under its own device, and no ID names a path', async (t) => {
    const { c, s } = await withSessions(t);
    const { id, device, viewer } = await s.recorded();
    const r = await s.finish(viewer, device);
    const other = new FakeAgent(c.base);
    await other.enroll(c.enrollToken, sampleReport({ hostname: 'Other-Mac', machine_id: 'OTHER-UUID' }));
    const mine = `/api/devices/${c.agent.deviceId}/recordings`;
    const call = async (p, headers = { Cookie: c.tech.cookie }) => (await fetch(`${c.base}${p}`, { headers })).status;

    for (const p of [mine, `${mine}/${r.id}`, `${mine}/${r.id}/file`]) assert.equal(await call(p, {}), 401, `${p} signed out`);
    assert.equal((await fetch(`${c.base}/api/remote/${id}/recording`, { method: 'POST', headers: { Origin: c.base, 'Content-Type': 'application/json' }, body: '{}' })).status, 401);
    for (const p of [
      `/api/devices/${other.deviceId}/recordings/${r.id}`,
      `/api/devices/${other.deviceId}/recordings/${r.id}/file`,
      `${mine}/${crypto.randomUUID()}/file`,
      `${mine}/..%2F..%2Fconsole.db/file`,
      `${mine}/${r.id}%2F..%2F..%2Fconsole.db`,
      `${mine}/%2e%2e%2fconsole.db`,
      `${mine}/${r.id}.vrec/file`,
    ]) assert.equal(await call(p), 404, p);
    assert.equal((await c.tech.call('GET', `/api/devices/${other.deviceId}/recordings`)).data.recordings.length, 0);

    // The player reads the file in ranges.
    const file = fs.readFileSync(s.file(r.id));
    const range = await fetch(`${c.base}${mine}/${r.id}/file`, { headers: { Cookie: c.tech.cookie, Range: 'bytes=0-11' } });
    assert.equal(range.status, 206);
    assert.equal(range.headers.get('content-range'), `bytes 0-11/${file.length}`);
    assert.deepEqual(Buffer.from(await range.arrayBuffer()), file.subarray(0, 12));
    const whole = await fetch(`${c.base}${mine}/${r.id}/file`, { headers: { Cookie: c.tech.cookie } });
    assert.equal(whole.status, 200);
    assert.equal(crypto.createHash('sha256').update(Buffer.from(await whole.arrayBuffer())).digest('hex'), r.sha256);
    for (const bad of [`bytes=${file.length}-`, 'bytes=5-2', 'lines=0-1']) {
      assert.equal((await fetch(`${c.base}${mine}/${r.id}/file`, { headers: { Cookie: c.tech.cookie, Range: bad } })).status, 416, bad);
    }

    // A forgotten device keeps no recordings.
    assert.equal((await c.tech.call('DELETE', `/api/devices/${c.agent.deviceId}`)).status, 200);
    assert.deepEqual(fs.readdirSync(c.app.recordings.dir), []);
  });
});
