// Hostile clients against the console: malformed requests, password guesses sent headers-first,
// devices that flood or rewrite their own jobs, nesting meant to exhaust the stack, and
// enrolment floods. Each test replays the attack and checks that the console keeps serving.
import assert from 'node:assert/strict';
import net from 'node:net';
import { performance } from 'node:perf_hooks';
import { describe, test } from 'node:test';

import { SignInGuard } from '../lib/auth.js';
import { clipJson } from '../lib/clip.js';
import { nestedDeeperThan } from '../lib/http.js';
import { Gate, Throttle } from '../lib/limits.js';
import { enrollLimit } from '../lib/app.js';
import { eventLimits, eventPage } from '../lib/store.js';
import { FakeAgent, consoleWithDevice, nextEvent, postJson, sampleReport, startConsole, technician } from '../testlib/harness.js';

// Sends raw bytes and resolves with everything the console answered until it closed the connection.
function rawExchange(port, text) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const socket = net.connect(port, '127.0.0.1', () => socket.write(text));
    socket.setTimeout(5000, () => socket.destroy(new Error('no answer within 5 s')));
    socket.on('data', (d) => chunks.push(d));
    socket.on('error', reject);
    socket.on('close', () => resolve(Buffer.concat(chunks).toString('latin1')));
  });
}

// The status of the first answer on a socket (0 when it closed without one).
function statusOn(socket) {
  return new Promise((resolve) => {
    let got = '';
    socket.on('data', (d) => {
      got += d.toString('latin1');
      const m = /^HTTP\/1\.1 (\d{3})/.exec(got);
      if (m) {
        resolve(Number(m[1]));
        socket.destroy();
      }
    });
    socket.on('error', () => {});
    socket.on('close', () => resolve(0));
  });
}

async function queueScript(tech, agent) {
  const { data } = await tech.call('POST', `/api/devices/${agent.deviceId}/scripts`, { language: 'bash', script: 'echo hi', timeout_seconds: 60 });
  const cmd = (await agent.checkin()).data.commands.find((x) => x.run_target_id === data.job.id);
  return { job: data.job, ids: { command_id: cmd.command_id, run_target_id: cmd.run_target_id } };
}

const nested = (depth) => `${'{"a":'.repeat(depth)}null${'}'.repeat(depth)}`;

describe('malformed requests', () => {
  test('a request target that is no URL is answered 400, and the console keeps serving', { timeout: 20_000 }, async (t) => {
    const c = await consoleWithDevice(t);
    const upgrade = 'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n';
    const cases = [
      ['the live feed\'s upgrade', `GET http://a:b:c/api/live HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\n${upgrade}\r\n`],
      ['the control channel\'s upgrade', `GET http://a:b:c/api/agent/ws HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\n${upgrade}\r\n`],
      ['a plain request', `GET http://a:b:c/api/devices HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\nConnection: close\r\n\r\n`],
      ['an agent request', `POST http://a:b:c/api/agent/checkin HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`],
    ];
    for (const [what, text] of cases) {
      const answer = await rawExchange(c.port, text);
      assert.match(answer, /^HTTP\/1\.1 400 /, what);
      assert.equal((await fetch(`${c.base}/signin`)).status, 200, `still serving after ${what}`);
    }
    assert.equal((await c.agent.checkin()).status, 200);
    assert.deepEqual(c.logs.filter((l) => l.includes('failed')), []);
  });
});

describe('password guesses', () => {
  test('guesses sent headers-first are counted as they start, and an agent is answered meanwhile', { timeout: 60_000 }, async (t) => {
    const c = await consoleWithDevice(t);
    const guesses = 100;
    const body = JSON.stringify({ password: 'not-the-password' });
    let seen = 0;
    const allStarted = new Promise((resolve) => {
      c.app.server.on('request', (req) => {
        if (req.url === '/api/session' && (seen += 1) === guesses) resolve();
      });
    });
    const sockets = [];
    const statuses = [];
    for (let i = 0; i < guesses; i += 1) {
      const s = net.connect(c.port, '127.0.0.1');
      s.write(`POST /api/session HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\nContent-Type: application/json\r\n`
        + `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n`);
      statuses.push(statusOn(s));
      sockets.push(s);
    }
    await allStarted;
    // Every guess has been let in (or turned away) before any password arrives.
    const sent = performance.now();
    for (const s of sockets) if (!s.destroyed) s.write(body);
    const checkin = c.agent.checkin().then((r) => ({ status: r.status, ms: performance.now() - sent }));
    const got = await Promise.all(statuses);
    const answered = await checkin;
    const count = (status) => got.filter((x) => x === status).length;
    assert.equal(count(401), 5, 'only the first five guesses were judged');
    assert.equal(count(429), guesses - 5);
    assert.equal(answered.status, 200);
    t.diagnostic(`check-in answered ${answered.ms.toFixed(1)} ms after the ${guesses} guesses' passwords were sent`);
    assert.ok(answered.ms < 1000, `check-in took ${answered.ms} ms`);
    assert.equal((await postJson(c.base, '/api/session', { password: c.password })).status, 429);
  });

  test('each address, and all of them together, get a few attempts per window', () => {
    let now = 0;
    const guard = new SignInGuard({ perAddress: 2, overall: 3, windowMs: 1000, clock: () => now });
    assert.ok(guard.begin('a'));
    assert.ok(guard.begin('a'));
    assert.equal(guard.begin('a'), undefined, 'the address is spent');
    assert.ok(guard.begin('b'));
    assert.equal(guard.begin('c'), undefined, 'the console-wide budget is spent');
    now = 1000;
    const right = guard.begin('c');
    assert.ok(right);
    right.succeeded();
    // The right password costs nothing: both further attempts and the other addresses' remain.
    assert.ok(guard.begin('c'));
    assert.ok(guard.begin('d'));
    assert.ok(guard.begin('d'));
    assert.equal(guard.begin('e'), undefined);
  });

  test('the windows forget old attempts and stay bounded in size', () => {
    let now = 0;
    const th = new Throttle({ limit: 1, windowMs: 10, clock: () => now, maxKeys: 3 });
    for (const k of ['a', 'b', 'c', 'd']) assert.ok(th.take(k), k);
    // "a" was pushed out to make room; the newer ones are still counted.
    assert.ok(th.take('a'));
    assert.equal(th.take('d'), false);
    now = 10;
    assert.ok(th.take('d'));
  });

  test('the hashing gate lets a few run at once, in order of arrival', async () => {
    const gate = new Gate(2);
    const order = [];
    const releases = [];
    let most = 0;
    const tasks = [0, 1, 2, 3, 4].map((i) => gate.run(async () => {
      order.push(i);
      most = Math.max(most, gate.running);
      await new Promise((r) => releases.push(r));
    }));
    while (order.length < 5) {
      await new Promise((r) => setImmediate(r));
      assert.ok(gate.running <= 2);
      releases.shift()?.();
    }
    releases.forEach((r) => r());
    await Promise.all(tasks);
    assert.deepEqual(order, [0, 1, 2, 3, 4]);
    assert.equal(most, 2);
    assert.equal(gate.running, 0);
  });
});

describe('a device flooding its own page', () => {
  test('events of 4 MiB keep the device page small, and the stored events bounded', { timeout: 120_000 }, async (t) => {
    const c = await consoleWithDevice(t);
    const { job, ids } = await queueScript(c.tech, c.agent);
    const huge = 'x'.repeat(4 * 1024 * 1024 - 1024);
    for (let i = 0; i < 30; i += 1) {
      assert.equal((await c.agent.event('/api/agent/script/event', { event: 'started', ...ids, interpreter: huge })).status, 200);
    }
    const stdout = 'out\n'.repeat(50_000);
    await c.agent.event('/api/agent/script/event', { event: 'result', ...ids, outcome: 'succeeded', exit_code: 0, stdout, stderr: '' });
    // After the result nothing more is kept.
    for (let i = 0; i < 5; i += 1) {
      assert.equal((await c.agent.event('/api/agent/script/event', { event: 'started', ...ids, interpreter: huge })).status, 200);
    }

    const res = await fetch(`${c.base}/api/devices/${c.agent.deviceId}`, { headers: { Cookie: c.tech.cookie } });
    const text = await res.text();
    t.diagnostic(`device page answer: ${text.length} bytes`);
    assert.ok(Buffer.byteLength(text) < 1_000_000, `the answer has ${text.length} bytes`);
    const shown = JSON.parse(text).jobs.find((j) => j.id === job.id);
    assert.equal(shown.state, 'finished');
    assert.equal(shown.events_total, 31);
    assert.equal(shown.events.length, eventPage.perJob);
    const result = shown.events.at(-1);
    assert.equal(result.event, 'result');
    assert.equal(result.stdout, stdout, 'the newest result fits whole');
    assert.ok(shown.detail.length <= 4096);

    const kept = c.app.store.db.prepare('SELECT COUNT(*) AS n, MAX(LENGTH(body)) AS most FROM job_events WHERE job_id = ? AND event = ?')
      .get(job.id, 'started');
    assert.equal(kept.n, 30);
    assert.ok(kept.most <= eventLimits.size);
  });

  test('a job keeps a bounded number of events, a run of progress only its newest, and pages the rest', { timeout: 60_000 }, async (t) => {
    const c = await consoleWithDevice(t);
    const { job, ids } = await queueScript(c.tech, c.agent);
    const post = (body) => c.agent.event('/api/agent/script/event', { ...ids, ...body });
    for (let i = 0; i < 50; i += 1) await post({ event: 'progress', phase: `downloading ${i} %` });
    for (let i = 0; i < 150; i += 1) await post({ event: 'note', n: i });
    await post({ event: 'result', outcome: 'succeeded', exit_code: 0, stdout: 'done' });

    const { data: full } = await c.tech.call('GET', `/api/jobs/${job.id}`);
    const names = full.job.events.map((e) => e.event);
    assert.equal(names.length, eventLimits.perJob + 1);
    assert.deepEqual(names.filter((n) => n === 'progress'), ['progress']);
    assert.equal(full.job.events[0].phase, 'downloading 49 %');
    assert.equal(names.at(-1), 'result');

    // Paged newest first, each page oldest first.
    const first = await c.tech.call('GET', `/api/jobs/${job.id}/events?limit=30`);
    assert.equal(first.data.events.length, 30);
    assert.equal(first.data.more, true);
    assert.equal(first.data.events.at(-1).event, 'result');
    const pages = [first.data.events];
    let before = first.data.events[0].seq;
    for (;;) {
      const { data } = await c.tech.call('GET', `/api/jobs/${job.id}/events?limit=30&before=${before}`);
      pages.unshift(data.events);
      if (!data.more) break;
      before = data.events[0].seq;
    }
    assert.deepEqual(pages.flat().map((e) => e.seq), full.job.events.map((e) => e.seq));
    for (const bad of ['limit=0', 'limit=101', 'before=x', 'limit=1e3']) {
      assert.equal((await c.tech.call('GET', `/api/jobs/${job.id}/events?${bad}`)).status, 400, bad);
    }
  });

  test('the device page holds its event budget when every job is full', { timeout: 60_000 }, async (t) => {
    const c = await consoleWithDevice(t);
    const big = 'y'.repeat(300 * 1024);
    for (let j = 0; j < 4; j += 1) {
      const { ids } = await queueScript(c.tech, c.agent);
      await c.agent.event('/api/agent/script/event', { event: 'result', ...ids, outcome: 'failed', exit_code: 1, stdout: big, stderr: big });
    }
    const res = await fetch(`${c.base}/api/devices/${c.agent.deviceId}`, { headers: { Cookie: c.tech.cookie } });
    const text = await res.text();
    assert.ok(Buffer.byteLength(text) < eventPage.budget + 64 * 1024, `${text.length} bytes`);
    const jobs = JSON.parse(text).jobs;
    // Newest first: the first result is a preview, and the budget reaches at least one more.
    assert.equal(jobs[0].events[0].clipped, true);
    assert.equal(jobs[0].events[0].stdout.length, eventPage.preview);
    assert.ok(jobs.every((j) => j.events_total === 1 && j.state === 'finished'));
    // The whole result is one request away.
    assert.equal((await c.tech.call('GET', `/api/jobs/${jobs[0].id}`)).data.job.events[0].stdout, big);
  });

  test('the device list carries each agent text cut to a list row', { timeout: 30_000 }, async (t) => {
    const c = await consoleWithDevice(t);
    const report = sampleReport({ last_user: 'u'.repeat(600_000), ips: Array.from({ length: 20 }, () => 'i'.repeat(60_000)) });
    assert.equal((await c.agent.checkin(report)).status, 200);
    await c.agent.connect();
    const said = nextEvent(c.app, (e) => e.what === 'message');
    c.agent.say({ type: 'woke', pad: 'p'.repeat(60 * 1024) });
    await said;
    const res = await fetch(`${c.base}/api/devices`, { headers: { Cookie: c.tech.cookie } });
    const text = await res.text();
    t.diagnostic(`device list answer: ${text.length} bytes`);
    assert.ok(text.length < 4096, `${text.length} bytes for one device`);
    const [d] = JSON.parse(text).devices;
    assert.equal(d.last_user.length, 255);
    assert.equal(d.ips.length, 8);
    assert.ok(d.ips.every((ip) => ip.length === 64));
    const { data } = await c.tech.call('GET', `/api/devices/${c.agent.deviceId}`);
    assert.deepEqual(data.device.ips, d.ips);
    const message = data.messages.find((m) => m.type === 'woke');
    assert.equal(message.message.clipped, true);
    assert.ok(JSON.stringify(message).length < 8192);
  });
});

describe('final states', () => {
  test('a job that has ended keeps its state and its events', { timeout: 30_000 }, async (t) => {
    const c = await consoleWithDevice(t);
    const cases = [
      ['succeeded', [{ event: 'result', outcome: 'succeeded', exit_code: 0 }], { state: 'finished', outcome: 'succeeded' }],
      ['rejected', [{ event: 'rejected', reason: 'code fingerprint does not match the approved version' }], { state: 'rejected', outcome: '' }],
      ['cancelled while waiting', 'cancel', { state: 'cancelled', outcome: '' }],
    ];
    const rewrites = [
      { event: 'rejected', reason: 'made up later' },
      { event: 'result', outcome: 'failed', exit_code: 3, error: 'made up later' },
      { event: 'started', interpreter: 'zsh' },
      { event: 'accepted' },
    ];
    for (const [what, ending, want] of cases) {
      const { job, ids } = await queueScript(c.tech, c.agent);
      if (ending === 'cancel') {
        // The technician drops it before the device acknowledged it; a late device cannot revive it.
        c.app.store.db.prepare("UPDATE jobs SET state = 'queued' WHERE id = ?").run(job.id);
        assert.equal((await c.tech.call('POST', `/api/jobs/${job.id}/cancel`, {})).status, 200);
      } else {
        for (const e of ending) await c.agent.event('/api/agent/script/event', { ...ids, ...e });
      }
      const before = (await c.tech.call('GET', `/api/jobs/${job.id}`)).data.job;
      assert.equal(before.state, want.state, what);
      for (const e of rewrites) assert.equal((await c.agent.event('/api/agent/script/event', { ...ids, ...e })).status, 200, what);
      const after = (await c.tech.call('GET', `/api/jobs/${job.id}`)).data.job;
      assert.deepEqual([after.state, after.outcome, after.detail, after.exit_code], [before.state, before.outcome, before.detail, before.exit_code], what);
      assert.equal(after.outcome, want.outcome, what);
      assert.deepEqual(after.events, before.events, what);
    }
  });
});

describe('deep nesting', () => {
  test('a report nested 2,000 deep is answered 400 without a failure in the log', { timeout: 30_000 }, async (t) => {
    const c = await consoleWithDevice(t);
    const report = JSON.stringify(sampleReport()).replace(/}$/, `,"extra":${nested(2000)}}`);
    const res = await postJson(c.base, '/api/agent/checkin', report, c.agent.auth());
    assert.equal(res.status, 400);
    assert.match((await res.json()).error, /nested too deeply/);
    const { ids } = await queueScript(c.tech, c.agent);
    const event = JSON.stringify({ event: 'result', ...ids, result: JSON.parse(nested(20)) }).replace(/}$/, `,"x":${nested(2000)}}`);
    assert.equal((await postJson(c.base, '/api/agent/script/event', event, c.agent.auth())).status, 400);
    const tech = await fetch(`${c.base}/api/enroll-tokens`, {
      method: 'POST', headers: { Cookie: c.tech.cookie, 'Content-Type': 'application/json' }, body: `{"label":"x","x":${nested(2000)}}`,
    });
    assert.equal(tech.status, 400);
    assert.deepEqual(c.logs.filter((l) => l.includes('failed')), []);
    // A report as deep as real ones is taken.
    assert.equal((await c.agent.checkin(sampleReport({ extra: JSON.parse(nested(20)) }))).status, 200);
  });

  test('the nesting scan skips brackets inside texts', () => {
    const cases = [
      ['[[1]]', 2, false],
      ['[[[1]]]', 2, true],
      ['{"a":"[[[[[[","b":[1]}', 2, false],
      ['{"a":"\\"[[[[","b":{}}', 2, false],
      ['{"a":"\\\\","b":[[[]]]}', 2, true],
    ];
    for (const [text, max, deeper] of cases) assert.equal(nestedDeeperThan(Buffer.from(text), max), deeper, text);
  });

  test('clipping copies members named like prototypes as plain members', () => {
    const { value, cut } = clipJson(JSON.parse('{"__proto__":{"polluted":1},"a":"abcdefghijkl"}'), { text: 9 });
    assert.equal(cut, true);
    assert.equal(Object.getPrototypeOf(value), Object.prototype);
    assert.deepEqual(Object.keys(value), ['__proto__', 'a']);
    assert.equal(value.a, 'abcdefghi');
    assert.equal({}.polluted, undefined);
  });
});

describe('enrolment floods', () => {
  test('one machine enrolling again stays one device, and a token enrols only so often', { timeout: 60_000 }, async (t) => {
    let now = Date.now();
    const c = await startConsole(t, { clock: () => now });
    const tech = await technician(c.base, c.password);
    const { data: made } = await tech.call('POST', '/api/enroll-tokens', { expires_days: 1 });
    const body = (machine) => ({
      agent_version: '0.8.37', device_type: '', enroll_token: made.token, hostname: 'Mac', machine_id: machine,
      os: 'macOS 14.5', platform: 'darwin', serial_number: 'S1',
    });
    const answers = await Promise.all(Array.from({ length: 300 }, async () => {
      const res = await postJson(c.base, '/api/agent/enroll', body('SAME-MACHINE'));
      return { status: res.status, data: await res.json() };
    }));
    const taken = answers.filter((a) => a.status === 200);
    assert.equal(taken.length, enrollLimit.limit);
    assert.equal(answers.filter((a) => a.status === 429).length, 300 - enrollLimit.limit);
    assert.equal(new Set(taken.map((a) => a.data.device_id)).size, 1, 'every enrolment gave the same device');
    assert.equal((await tech.call('GET', '/api/devices')).data.devices.length, 1);
    // Only the newest token of the device works.
    const agents = taken.map((a) => Object.assign(new FakeAgent(c.base), { token: a.data.token, deviceId: a.data.device_id }));
    const working = [];
    for (const a of agents) if ((await a.checkin(sampleReport({ machine_id: 'SAME-MACHINE' }))).status === 200) working.push(a);
    assert.equal(working.length, 1);
    assert.equal((await tech.call('GET', '/api/enroll-tokens')).data.tokens[0].uses, enrollLimit.limit);

    // Another token has its own allowance; a machine enrolled again loses its old control channel.
    const other = (await tech.call('POST', '/api/enroll-tokens', {})).data;
    const fresh = new FakeAgent(c.base);
    await fresh.enroll(other.token, sampleReport({ machine_id: 'OTHER' }));
    const ws = await fresh.connect();
    const closed = new Promise((resolve) => ws.once('close', resolve));
    const again = new FakeAgent(c.base);
    await again.enroll(other.token, sampleReport({ machine_id: 'OTHER' }));
    assert.equal(again.deviceId, fresh.deviceId);
    await closed;

    // The window passes: the first token enrols again.
    assert.equal((await postJson(c.base, '/api/agent/enroll', body('THIRD'))).status, 429);
    now += enrollLimit.windowMs;
    assert.equal((await postJson(c.base, '/api/agent/enroll', body('THIRD'))).status, 200);
    assert.equal((await tech.call('GET', '/api/devices')).data.devices.length, 3);
  });
});
