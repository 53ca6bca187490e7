import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { FakeAgent, consoleWithDevice, nextEvent, postJson, sampleReport, startConsole, technician } from '../testlib/harness.js';
import { codeHash } from '../lib/auth.js';
import { verifyScript } from '../testlib/agent-rules.js';

describe('enrolment', () => {
  test('a valid token enrols a device with the answer the agent decodes', async (t) => {
    const c = await startConsole(t);
    const tech = await technician(c.base, c.password);
    const { status, data } = await tech.call('POST', '/api/enroll-tokens', { org: 'Acme', label: 'office', expires_days: 7 });
    assert.equal(status, 201);
    assert.match(data.token, /^vlm_[A-Za-z0-9_-]{40}$/);
    assert.equal(data.command, `sudo ./vellmor-agent install --server ${c.base} --token ${data.token}`);

    const res = await postJson(c.base, '/api/agent/enroll', {
      agent_version: '0.8.37', device_type: '', enroll_token: data.token, hostname: 'Mac-1', machine_id: 'M1',
      os: 'macOS 14.5', platform: 'darwin', serial_number: 'S1',
    });
    assert.equal(res.status, 200);
    const answer = await res.json();
    assert.deepEqual(Object.keys(answer), ['device_id', 'token', 'uninstall_locked', 'uninstall_code_hash']);
    assert.equal(typeof answer.uninstall_locked, 'boolean');
    assert.equal(typeof answer.uninstall_code_hash, 'string');
    assert.ok(answer.token.length >= 40);
    const { data: list } = await tech.call('GET', '/api/devices');
    assert.deepEqual(list.devices.map((d) => [d.id, d.hostname, d.org]), [[answer.device_id, 'Mac-1', 'Acme']]);
  });

  test('tokens of the wrong form, unknown, revoked or expired ones are refused', async (t) => {
    const c = await startConsole(t);
    const tech = await technician(c.base, c.password);
    const revoked = (await tech.call('POST', '/api/enroll-tokens', {})).data;
    assert.equal((await tech.call('POST', `/api/enroll-tokens/${revoked.id}/revoke`, {})).status, 200);
    const expiring = (await tech.call('POST', '/api/enroll-tokens', { expires_days: 1 })).data;
    c.app.store.db.prepare('UPDATE enroll_tokens SET expires_at = ? WHERE id = ?').run('2000-01-01T00:00:00.000Z', expiring.id);
    const cases = [
      ['no token', undefined, 400],
      ['a number', 42, 400],
      ['another prefix', `abc_${'a'.repeat(40)}`, 400],
      ['too short', `vlm_${'a'.repeat(39)}`, 400],
      ['a character outside the form', `vlm_${'a'.repeat(39)}!`, 400],
      ['unknown', `vlm_${'a'.repeat(40)}`, 403],
      ['revoked', revoked.token, 403],
      ['expired', expiring.token, 403],
    ];
    for (const [what, token, status] of cases) {
      const res = await postJson(c.base, '/api/agent/enroll', { enroll_token: token, hostname: 'x' });
      assert.equal(res.status, status, what);
      assert.equal(typeof (await res.json()).error, 'string', what);
    }
    assert.equal((await tech.call('GET', '/api/devices')).data.devices.length, 0);
  });

  test('the token prefix follows the setting', async (t) => {
    const c = await startConsole(t, { tokenPrefix: 'abc' });
    const tech = await technician(c.base, c.password);
    const { data } = await tech.call('POST', '/api/enroll-tokens', {});
    assert.match(data.token, /^abc_[A-Za-z0-9_-]{40}$/);
    await new FakeAgent(c.base).enroll(data.token);
  });
});

describe('check-in', () => {
  test('an unknown or missing device token is answered 401', async (t) => {
    const c = await startConsole(t);
    for (const headers of [{}, { Authorization: 'Bearer nope' }, { Authorization: 'Basic abc' }]) {
      const res = await postJson(c.base, '/api/agent/checkin', sampleReport(), headers);
      assert.equal(res.status, 401);
    }
  });

  test('the answer carries every member the agent reads, with their types', async (t) => {
    const { agent } = await consoleWithDevice(t, { interval: 45 });
    const { status, data } = await agent.checkin();
    assert.equal(status, 200);
    assert.equal(data.interval, 45);
    assert.equal(data.agent, null);
    assert.deepEqual(data.uninstall, { locked: false, code_hash: '' });
    for (const key of ['commands', 'cancels', 'discover', 'updates', 'restarts', 'apps', 'files']) {
      assert.deepEqual(data[key], [], key);
    }
    assert.equal(data.watch, null);
    // The recovery key of the report is now held, under the ID the agent compares.
    assert.deepEqual(data.escrowed, ['AB12-CD34']);
  });

  test('the report is stored, recovery passwords only in the escrow, and the history stays short', async (t) => {
    const { app, agent, tech } = await consoleWithDevice(t);
    for (let i = 0; i < 23; i += 1) await agent.checkin(sampleReport({ uptime_seconds: i }));
    const { data } = await tech.call('GET', `/api/devices/${agent.deviceId}`);
    assert.equal(data.report.uptime_seconds, 22);
    assert.equal(data.report_times.length, 20);
    assert.equal(data.report.volumes[0].keys[0].password, '(escrowed)');
    assert.equal(data.escrowed, 1);
    const bodies = app.store.db.prepare('SELECT body FROM reports').all().map((r) => r.body).join('');
    assert.ok(!bodies.includes('ABCD-EFGH-IJKL-MNOP'));
    const held = app.store.db.prepare('SELECT key_id, password FROM escrow').all();
    assert.deepEqual(held, [{ key_id: 'AB12-CD34', password: 'ABCD-EFGH-IJKL-MNOP' }]);
    assert.equal(data.device.hostname, 'Studio-Mac');
  });

  test('bodies that are not JSON objects are refused', async (t) => {
    const { base, agent } = await consoleWithDevice(t);
    const cases = [
      ['not JSON', 'application/json', '{"a":', 400],
      ['an array', 'application/json', '[1,2]', 400],
      ['null', 'application/json', 'null', 400],
      ['another type', 'text/plain', '{}', 415],
    ];
    for (const [what, type, body, status] of cases) {
      const res = await fetch(`${base}/api/agent/checkin`, { method: 'POST', headers: { ...agent.auth(), 'Content-Type': type }, body });
      assert.equal(res.status, status, what);
    }
  });
});

describe('size limits', () => {
  const cases = [
    ['an enrolment', '/api/agent/enroll', 16 * 1024],
    ['a check-in', '/api/agent/checkin', 2 * 1024 * 1024],
    ['a script event', '/api/agent/script/event', 4 * 1024 * 1024],
    ['a sign-in', '/api/session', 4 * 1024],
  ];
  for (const [what, p, limit] of cases) {
    test(`${what} body over ${limit} bytes is refused with 413`, async (t) => {
      const { base, agent } = await consoleWithDevice(t);
      const pad = (n) => JSON.stringify({ event: 'x', pad: 'x'.repeat(n) });
      const over = await postJson(base, p, pad(limit), agent.auth());
      assert.equal(over.status, 413);
      // Just under the limit is read (and then judged on its content).
      const under = await postJson(base, p, pad(limit - 100), agent.auth());
      assert.notEqual(under.status, 413);
    });
  }

  test('a body without a declared length is cut off at the limit', async (t) => {
    const { base, agent } = await consoleWithDevice(t);
    const chunk = Buffer.alloc(64 * 1024, 0x20);
    let sent = 0;
    const stream = new ReadableStream({
      pull(controller) {
        if (sent > 8 * 1024 * 1024) controller.close();
        else {
          sent += chunk.length;
          controller.enqueue(chunk);
        }
      },
    });
    const res = await fetch(`${base}/api/agent/checkin`, {
      method: 'POST', headers: { ...agent.auth(), 'Content-Type': 'application/json' }, body: stream, duplex: 'half',
    }).catch((err) => err);
    // Either the 413 came back before the upload ended, or the console closed the connection.
    if (res instanceof Error) assert.match(String(res.cause?.code ?? res.message), /ECONNRESET|EPIPE|UND_ERR|fetch failed/);
    else assert.equal(res.status, 413);
  });
});

describe('scripts and their events', () => {
  async function queue(tech, deviceId, body = {}) {
    const r = await tech.call('POST', `/api/devices/${deviceId}/scripts`, {
      language: 'bash', script: 'echo "hi $VLM_WHO"\n', timeout_seconds: 60, inputs: { WHO: 'there' }, ...body,
    });
    assert.equal(r.status, 201, JSON.stringify(r.data));
    return r.data.job;
  }

  test('a queued script goes out signed in the next check-in until the agent takes it up', async (t) => {
    const { app, agent, tech } = await consoleWithDevice(t);
    const job = await queue(tech, agent.deviceId);
    assert.equal(job.state, 'queued');
    const first = await agent.checkin();
    assert.equal(first.data.commands.length, 1);
    const cmd = first.data.commands[0];
    assert.equal(cmd.run_target_id, job.id);
    assert.equal(verifyScript(cmd, app.keys.command.publicKey, agent.deviceId), undefined);
    assert.equal(Buffer.from(cmd.code, 'base64').toString(), 'echo "hi $VLM_WHO"\n');
    assert.deepEqual(cmd.inputs, { WHO: 'there' });
    assert.equal((await tech.call('GET', `/api/jobs/${job.id}`)).data.job.state, 'delivered');
    // Handed out again (the agent ignores a command it has seen) until an event says it was taken.
    assert.equal((await agent.checkin()).data.commands.length, 1);

    const ids = { command_id: cmd.command_id, run_target_id: cmd.run_target_id };
    assert.equal((await agent.event('/api/agent/script/event', { event: 'accepted', ...ids })).status, 200);
    assert.equal((await agent.checkin()).data.commands.length, 0);
    await agent.event('/api/agent/script/event', { event: 'started', ...ids, interpreter: 'bash' });
    const shown = nextEvent(app, (e) => e.what === 'job' && e.job_id === job.id);
    await agent.event('/api/agent/script/event', {
      event: 'result', ...ids, outcome: 'succeeded', duration_ms: 12, stdout: 'hi there\n', stderr: '', truncated: false,
      terminated: true, exit_code: 0,
    });
    await shown;
    const done = (await tech.call('GET', `/api/jobs/${job.id}`)).data.job;
    assert.equal(done.state, 'finished');
    assert.equal(done.outcome, 'succeeded');
    assert.equal(done.exit_code, 0);
    assert.deepEqual(done.events.map((e) => e.event), ['accepted', 'started', 'result']);
    assert.equal(done.events[2].stdout, 'hi there\n');
  });

  test('a rejection is kept with its reason', async (t) => {
    const { agent, tech } = await consoleWithDevice(t);
    const job = await queue(tech, agent.deviceId);
    const cmd = (await agent.checkin()).data.commands[0];
    await agent.event('/api/agent/script/event', {
      event: 'rejected', command_id: cmd.command_id, run_target_id: cmd.run_target_id,
      reason: 'code fingerprint does not match the approved version',
    });
    const j = (await tech.call('GET', `/api/jobs/${job.id}`)).data.job;
    assert.equal(j.state, 'rejected');
    assert.equal(j.detail, 'code fingerprint does not match the approved version');
    assert.equal((await agent.checkin()).data.commands.length, 0);
  });

  test('a cancel goes out until the agent answers it; a job still waiting is just dropped', async (t) => {
    const { agent, tech } = await consoleWithDevice(t);
    const waiting = await queue(tech, agent.deviceId);
    assert.equal((await tech.call('POST', `/api/jobs/${waiting.id}/cancel`, {})).data.job.state, 'cancelled');
    assert.equal((await agent.checkin()).data.commands.length, 0);

    const running = await queue(tech, agent.deviceId);
    const cmd = (await agent.checkin()).data.commands[0];
    await agent.event('/api/agent/script/event', { event: 'accepted', command_id: cmd.command_id, run_target_id: cmd.run_target_id });
    assert.equal((await tech.call('POST', `/api/jobs/${running.id}/cancel`, {})).status, 200);
    assert.deepEqual((await agent.checkin()).data.cancels, [running.id]);
    await agent.event('/api/agent/script/event', { event: 'cancel_ack', run_target_id: running.id, stopped: false, reason: 'not running on this computer' });
    assert.deepEqual((await agent.checkin()).data.cancels, []);
    await agent.event('/api/agent/script/event', { event: 'result', command_id: cmd.command_id, run_target_id: running.id, outcome: 'cancelled' });
    assert.equal((await tech.call('POST', `/api/jobs/${running.id}/cancel`, {})).status, 409);
  });

  test('a device cannot post events for another device\'s job or on another kind\'s path', async (t) => {
    const c = await consoleWithDevice(t);
    const { data: made } = await c.tech.call('POST', '/api/enroll-tokens', {});
    const other = new FakeAgent(c.base);
    await other.enroll(made.token);
    const job = await queue(c.tech, c.agent.deviceId);
    const cmd = (await c.agent.checkin()).data.commands[0];
    const ids = { command_id: cmd.command_id, run_target_id: job.id };
    const cases = [
      ['another device', other, '/api/agent/script/event', { event: 'result', ...ids, outcome: 'succeeded' }, 404],
      ['another kind', c.agent, '/api/agent/apps/event', { event: 'result', ...ids, target_id: job.id }, 404],
      ['a wrong command id', c.agent, '/api/agent/script/event', { event: 'result', ...ids, command_id: 'x' }, 404],
      ['no event name', c.agent, '/api/agent/script/event', { ...ids }, 400],
    ];
    for (const [what, who, p, body, status] of cases) {
      assert.equal((await who.event(p, body)).status, status, what);
    }
    const noToken = await postJson(c.base, '/api/agent/script/event', { event: 'accepted', ...ids });
    assert.equal(noToken.status, 401);
    assert.equal((await c.tech.call('GET', `/api/jobs/${job.id}`)).data.job.state, 'delivered');
  });

  test('every job-event path asks for a device token', async (t) => {
    const c = await startConsole(t);
    for (const p of ['/api/agent/script/event', '/api/agent/apps/event', '/api/agent/files/event', '/api/agent/updates/event',
      '/api/agent/updates/restart-event', '/api/agent/discover/event']) {
      assert.equal((await postJson(c.base, p, { event: 'x' })).status, 401, p);
    }
    assert.equal((await fetch(`${c.base}/api/agent/files/run/${crypto.randomUUID()}`)).status, 401);
  });

  test('the script form\'s values are checked before anything is signed', async (t) => {
    const { agent, tech } = await consoleWithDevice(t);
    const cases = [
      [{ language: 'cmd' }, /language/],
      [{ script: '   ' }, /empty/],
      [{ timeout_seconds: 0 }, /time-out/],
      [{ timeout_seconds: 14401 }, /time-out/],
      [{ timeout_seconds: 1.5 }, /time-out/],
      [{ inputs: { 'bad-name': 'x' } }, /input name/],
      [{ inputs: { OK: 5 } }, /input OK/],
      [{ inputs: { a: '1\nb=2' } }, /the input a must not hold a line end/],
      [{ inputs: [] }, /object/],
      [{ script: 'x'.repeat(256 * 1024 + 1) }, /too long/],
    ];
    for (const [change, error] of cases) {
      const r = await tech.call('POST', `/api/devices/${agent.deviceId}/scripts`, {
        language: 'bash', script: 'true', timeout_seconds: 5, ...change,
      });
      assert.equal(r.status, 400, JSON.stringify(change).slice(0, 80));
      assert.match(r.data.error, error);
    }
    assert.equal((await agent.checkin()).data.commands.length, 0);
  });
});

describe('file runs', () => {
  test('the approved file of a run is served to its device only', async (t) => {
    const c = await consoleWithDevice(t);
    const content = Buffer.from('MZ approved installer');
    const sha = crypto.createHash('sha256').update(content).digest('hex');
    fs.mkdirSync(path.join(c.dataDir, 'files'), { recursive: true });
    fs.writeFileSync(path.join(c.dataDir, 'files', sha), content);
    const runId = crypto.randomUUID();
    c.app.store.addJob({
      id: runId, deviceId: c.agent.deviceId, kind: 'file', commandId: crypto.randomUUID(), runId, summary: 'setup.exe',
      command: { type: 'agent.file.run', run_id: runId, file_id: 'f1', sha256: sha, size: content.length, name: 'setup.exe' },
      expiresAt: new Date(Date.now() + 60_000).toISOString(),
    });
    const got = await fetch(`${c.base}/api/agent/files/run/${runId}`, { headers: c.agent.auth() });
    assert.equal(got.status, 200);
    assert.deepEqual(Buffer.from(await got.arrayBuffer()), content);

    const { data: made } = await c.tech.call('POST', '/api/enroll-tokens', {});
    const other = new FakeAgent(c.base);
    await other.enroll(made.token);
    assert.equal((await fetch(`${c.base}/api/agent/files/run/${runId}`, { headers: other.auth() })).status, 404);
    assert.equal((await fetch(`${c.base}/api/agent/files/run/${crypto.randomUUID()}`, { headers: c.agent.auth() })).status, 404);
    assert.equal((await fetch(`${c.base}/api/agent/files/run/..%2f..%2fconsole.db`, { headers: c.agent.auth() })).status, 404);
  });
});

describe('uninstall protection', () => {
  const sha = (text) => crypto.createHash('sha256').update(text).digest('hex');

  test('an organization\'s code reaches its agents as the hash they check, and can be turned off', async (t) => {
    const c = await consoleWithDevice(t, { uninstallSalt: 'salt-1' });
    const org = (await c.tech.call('GET', '/api/orgs')).data.orgs.find((o) => o.name === 'Default');
    const on = await c.tech.call('POST', `/api/orgs/${org.id}/uninstall-protection`, { locked: true });
    assert.equal(on.status, 200);
    assert.match(on.data.code, /^[A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4}$/);
    const hash = sha(`salt-1${on.data.code}`);
    assert.deepEqual((await c.agent.checkin()).data.uninstall, { locked: true, code_hash: hash });

    // A device enrolled now gets the protection with its enrolment.
    const { data: made } = await c.tech.call('POST', '/api/enroll-tokens', {});
    const later = await new FakeAgent(c.base).enroll(made.token);
    assert.equal(later.uninstall_locked, true);
    assert.equal(later.uninstall_code_hash, hash);
    assert.equal((await c.tech.call('GET', '/api/orgs')).data.orgs[0].uninstall_locked, true);

    const again = await c.tech.call('POST', `/api/orgs/${org.id}/uninstall-protection`, { locked: true });
    assert.notEqual(again.data.code, on.data.code);
    assert.equal((await c.agent.checkin()).data.uninstall.code_hash, sha(`salt-1${again.data.code}`));

    assert.equal((await c.tech.call('POST', `/api/orgs/${org.id}/uninstall-protection`, { locked: false })).status, 200);
    assert.deepEqual((await c.agent.checkin()).data.uninstall, { locked: false, code_hash: '' });
    assert.equal((await c.tech.call('POST', `/api/orgs/${org.id}/uninstall-protection`, { locked: 'yes' })).status, 400);
    assert.equal((await c.tech.call('POST', '/api/orgs/999/uninstall-protection', { locked: true })).status, 404);
  });

  test('the hash takes the code as a person types it', () => {
    assert.equal(codeHash('s', ' abcd-efgh \n'), sha('sABCD-EFGH'));
    assert.equal(codeHash('s', '  '), '');
  });
});
