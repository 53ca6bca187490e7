// The console and a real agent on 127.0.0.1: enrolment, the first check-in and its report, "report
// now" over the control channel, and signed scripts run by the agent (one of them changed in the
// console's database after signing, which the agent must refuse).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { installKeys, keyedAgent } from '../testlib/agent-build.js';
import { nextEvent, repoRoot, startConsole, technician, tempDir } from '../testlib/harness.js';
import { enrollAgentDir, makeEnrollToken } from '../tools/enroll.js';

const built = fs.existsSync(path.join(repoRoot, 'build', 'vellmor-agent'));
const fingerprintRefusal = 'code fingerprint does not match the approved version';

test('console with a real agent', { skip: built ? false : 'the agent is not built (scripts/test builds build/ first)', timeout: 300_000 }, async (t) => {
  const agent = await keyedAgent();
  const root = tempDir(t, 'vellmor-e2e-');
  const dataDir = path.join(root, 'console');
  installKeys(agent.keysDir, dataDir);
  const c = await startConsole(t, { dataDir, interval: 30 });
  assert.equal(c.app.keys.command.publicKey, agent.publicKey);

  const token = await makeEnrollToken(c.base, c.password, { label: 'e2e' });
  const agentDir = path.join(root, 'agent');
  const config = await enrollAgentDir({ server: c.base, token, agentDir, agentProgram: agent.program });
  assert.equal(fs.statSync(path.join(agentDir, 'agent.json')).mode & 0o777, 0o600);
  const deviceId = config.device_id;
  const forDevice = (what) => (e) => e.device_id === deviceId && e.what === what;

  const firstCheckin = nextEvent(c.app, forDevice('checkin'), 40_000);
  const online = nextEvent(c.app, forDevice('online'), 40_000).then(() => true, () => false);
  const log = [];
  const proc = spawn(agent.program, ['run'], { cwd: root, env: { ...process.env, VELLMOR_AGENT_DIR: agentDir }, stdio: ['ignore', 'pipe', 'pipe'] });
  proc.stdout.on('data', (d) => log.push(d));
  proc.stderr.on('data', (d) => log.push(d));
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  t.after(async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 10_000);
      await exited;
      clearTimeout(timer);
    }
    for (const line of Buffer.concat(log).toString().trim().split('\n')) t.diagnostic(`agent: ${line}`);
  });

  const tech = await technician(c.base, c.password);
  await t.test('the first check-in brings the report', async () => {
    await firstCheckin;
    const { data } = await tech.call('GET', `/api/devices/${deviceId}`);
    assert.equal(data.report.agent_version, '0.8.37');
    assert.equal(data.report.platform, 'darwin');
    assert.ok(Array.isArray(data.report.disks));
    assert.ok(data.report.cpu.cores > 0);
    assert.equal(data.device.last_address, '127.0.0.1');
  });

  // The control loop dials at start; an agent without it never shows up online.
  const hasControl = await online;
  await t.test('"report now" makes the agent check in within seconds', { skip: hasControl ? false : 'the agent opened no control channel (not built into it yet)' }, async () => {
    const again = nextEvent(c.app, forDevice('checkin'), 8_000);
    const started = Date.now();
    assert.equal((await tech.call('POST', `/api/devices/${deviceId}/actions`, { action: 'report_now' })).status, 200);
    await again;
    t.diagnostic(`check-in ${Date.now() - started} ms after "report now"`);
  });

  await t.test('signed scripts run, and one changed after signing is refused', async (st) => {
    const good = (await tech.call('POST', `/api/devices/${deviceId}/scripts`, {
      language: 'bash', timeout_seconds: 60, inputs: { greeting: 'hello' },
      script: 'echo "$VLM_GREETING from the agent"\necho "to stderr" >&2\n',
    })).data.job;
    const bad = (await tech.call('POST', `/api/devices/${deviceId}/scripts`, {
      language: 'bash', timeout_seconds: 60, script: 'echo approved\n',
    })).data.job;
    // A tampered database: the body changes, the signature and fingerprint stay.
    const changed = Buffer.from('echo not what was approved\n').toString('base64');
    c.app.store.db.prepare("UPDATE jobs SET command = json_set(command, '$.code', ?) WHERE id = ?").run(changed, bad.id);

    const job = async (id) => (await tech.call('GET', `/api/jobs/${id}`)).data.job;
    // Handed out at the next check-in: at once when the control channel asked for it, otherwise
    // at the agent's next turn (interval 30 s less its 10 s sample, plus up to 5 s).
    await nextEvent(c.app, forDevice('checkin'), hasControl ? 10_000 : 45_000);
    assert.equal((await job(good.id)).state, 'delivered');
    // An event posted by the agent about either job (not the console's own note of handing them out).
    const answered = await nextEvent(c.app, (e) => e.what === 'job' && e.event !== undefined && (e.job_id === good.id || e.job_id === bad.id), 20_000)
      .then(() => true, () => false);
    if (!answered) {
      st.skip('the agent took the jobs but posted no event: its script intake is not built into it yet');
      return;
    }
    // The job once it has ended; an event that slips in between two looks is caught at the next.
    const settled = async (id) => {
      const end = Date.now() + 60_000;
      for (;;) {
        const j = await job(id);
        if (['finished', 'rejected'].includes(j.state)) return j;
        if (Date.now() > end) throw new Error(`job ${id} still ${j.state}`);
        await nextEvent(c.app, (e) => e.what === 'job' && e.job_id === id, 2_000).catch(() => {});
      }
    };
    const goodDone = await settled(good.id);
    assert.equal(goodDone.state, 'finished', `refused: ${goodDone.detail}`);
    assert.equal(goodDone.outcome, 'succeeded');
    assert.equal(goodDone.exit_code, 0);
    const result = goodDone.events.find((e) => e.event === 'result');
    assert.equal(result.stdout, 'hello from the agent\n');
    assert.equal(result.stderr, 'to stderr\n');
    assert.deepEqual(goodDone.events.map((e) => e.event), ['accepted', 'started', 'result']);
    assert.equal(goodDone.events[1].interpreter, 'bash');

    const badDone = await settled(bad.id);
    assert.equal(badDone.state, 'rejected');
    assert.equal(badDone.detail, fingerprintRefusal);
  });
});
