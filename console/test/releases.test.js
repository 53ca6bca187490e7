// Agent releases: the release command signs what the agent checks, the check-in announces the
// current release, its files are served only to agents and only by their names, and the device's
// "update_status" messages become one status per device and one history row per stage.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { publicKeyFromRaw } from '../lib/keys.js';
import { releaseText } from '../lib/releases.js';
import { consoleDir, consoleWithDevice, nextEvent, tempDir } from '../testlib/harness.js';
import { release } from '../tools/release.js';

// A program of `size` bytes that says it is `version`, as the agent's `version` command does.
function fakeProgram(dir, version, size = 1_048_600, name = `agent-${version}`) {
  const file = path.join(dir, name);
  const head = `#!/bin/sh\necho ${version}\nexit 0\n`;
  fs.writeFileSync(file, head + '#'.repeat(size - head.length - 1) + '\n', { mode: 0o755 });
  return file;
}

const sha = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

test('the release command signs a release that the check-in announces and the agent can fetch', async (t) => {
  const c = await consoleWithDevice(t);
  const work = tempDir(t);
  const program = fakeProgram(work, '0.8.38');
  const app = fakeProgram(work, '0.8.38', 1_100_000, 'helper');

  // The version comes from the program itself; the tool prints what it made.
  const out = execFileSync(process.execPath, [path.join(consoleDir, 'tools', 'release.js'), '--data', c.dataDir, '--app', app, program], { encoding: 'utf8' });
  assert.match(out, /^release 0\.8\.38: vellmor-agent-0\.8\.38, 1048600 bytes, SHA-256 [0-9a-f]{64}\nhelper app: vellmor-agent-0\.8\.38-app, 1100000 bytes/);

  const { status, data } = await c.agent.checkin();
  assert.equal(status, 200);
  const d = data.agent;
  assert.deepEqual(Object.keys(d), ['version', 'file', 'sha256', 'size', 'sig', 'app']);
  assert.deepEqual({ version: d.version, file: d.file, sha256: d.sha256, size: d.size },
    { version: '0.8.38', file: 'vellmor-agent-0.8.38', sha256: sha(program), size: 1_048_600 });
  assert.equal(d.app.file, 'vellmor-agent-0.8.38-app');
  assert.equal(d.app.sha256, sha(app));
  // Both signatures check with the console's update key over the agent's release text.
  const key = publicKeyFromRaw(c.app.keys.update.publicKey);
  for (const r of [d, d.app]) assert.ok(crypto.verify(null, Buffer.from(releaseText(r)), key, Buffer.from(r.sig, 'base64')), r.file);
  assert.equal(releaseText(d), `vellmor-agent-update\nvellmor-agent-0.8.38\n0.8.38\n${sha(program)}\n`);

  const get = (name, headers = c.agent.auth()) => fetch(`${c.base}/api/agent/update/${name}`, { headers });
  for (const [name, file] of [[d.file, program], [d.app.file, app]]) {
    const res = await get(name);
    assert.equal(res.status, 200, name);
    assert.equal(res.headers.get('content-length'), String(fs.statSync(file).size));
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(fs.readFileSync(file)), name);
  }
  // Only the current release's files, only for agents.
  assert.equal((await get(d.file, {})).status, 401);
  for (const name of ['current.json', 'vellmor-agent-0.8.38.json', 'vellmor-agent-0.8.37', '..%2Fconsole.db', 'vellmor-agent-..%2F..%2Fconsole.db']) {
    assert.equal((await get(name)).status, 404, name);
  }

  // A later release replaces it in the next check-in's answer.
  await release({ dataDir: c.dataDir, program: fakeProgram(work, '0.8.39') });
  const next = (await c.agent.checkin()).data.agent;
  assert.equal(next.version, '0.8.39');
  assert.equal(next.app, undefined);
  assert.equal((await get('vellmor-agent-0.8.38')).status, 404);
});

test('the release command refuses what no agent would take', async (t) => {
  const data = tempDir(t);
  const work = tempDir(t);
  const program = fakeProgram(work, '0.8.38');
  await assert.rejects(release({ dataDir: data, program }), /holds no console update key: start the console with --data/);
  // The console's keys, as its first start makes them.
  const c = await consoleWithDevice(t, { dataDir: data });
  await assert.rejects(release({ dataDir: data, program: fakeProgram(work, '0.8.38', 1_048_575, 'small') }), /has 1048575 bytes; an agent takes 1 MiB to 200 MiB/);
  await assert.rejects(release({ dataDir: data, program, version: '0.8.38/../x' }), /the version must be three numbers/);
  assert.equal((await c.agent.checkin()).data.agent, null);
});

test('update reports become the device\'s status, one history row per stage', async (t) => {
  const c = await consoleWithDevice(t);
  await c.agent.connect();
  const say = async (msg) => {
    const seen = nextEvent(c.app, (e) => e.what === 'message' && e.device_id === c.agent.deviceId);
    c.agent.say({ type: 'update_status', version: '0.8.38', percent: 0, error: '', ...msg });
    return seen;
  };
  const device = async () => (await c.tech.call('GET', `/api/devices/${c.agent.deviceId}`)).data;

  await say({ stage: 'downloading' });
  await say({ stage: 'downloading', percent: 60 });
  await say({ stage: 'downloading', percent: 40 });  // an earlier report that came late
  let d = await device();
  assert.equal(d.update.status.stage, 'downloading');
  assert.equal(d.update.status.percent, 60);
  assert.equal(d.update.offered, null);

  await say({ stage: 'failed', error: 'the update\'s signature does not match Vellmor\'s key; it was refused' });
  // A progress report that comes after the attempt failed changes nothing, and neither does a stage
  // the console does not know; the message after them shows that both were taken in.
  c.agent.say({ type: 'update_status', stage: 'downloading', version: '0.8.38', percent: 100, error: '' });
  c.agent.say({ type: 'update_status', stage: 'bogus', version: '0.8.38', percent: 1, error: '' });
  const after = nextEvent(c.app, (e) => e.what === 'message' && e.device_id === c.agent.deviceId);
  c.agent.say({ type: 'woke', slept_s: 5 });
  await after;
  d = await device();
  assert.equal(d.update.status.stage, 'failed');
  assert.equal(d.update.status.error, 'the update\'s signature does not match Vellmor\'s key; it was refused');
  const rows = d.messages.filter((m) => m.type === 'update_status').map((m) => `${m.message.stage} ${m.message.percent}`);
  assert.deepEqual(rows, ['failed 0', 'downloading 60']);

  // A new attempt starts again at 0.
  await say({ stage: 'downloading' });
  d = await device();
  assert.equal(d.update.status.stage, 'downloading');
  assert.equal(d.update.status.percent, 0);
});
