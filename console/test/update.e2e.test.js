// Self-update end to end, as root in a private mount namespace that plays a Mac's fixed places:
// the real agent is installed as the daemon, the console announces a newer signed build made with
// its release command, the running service downloads and checks it and starts its `install`, which
// replaces the program, keeps the enrolment and restarts the daemon, and the new version checks in.
// Then a tampered release is refused for its signature and the agent keeps running.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { installKeys, keyedAgent } from '../testlib/agent-build.js';
import { nextEvent, repoRoot, startConsole, technician, tempDir } from '../testlib/harness.js';
import { dataDir, macRoot, reason } from '../testlib/mac-root.js';
import { makeEnrollToken } from '../tools/enroll.js';
import { release } from '../tools/release.js';

const built = fs.existsSync(path.join(repoRoot, 'build', 'vellmor-agent'));
const why = !built ? 'the agent is not built (scripts/test builds build/ first)' : reason();
const refusal = 'the update\'s signature does not match Vellmor\'s key; it was refused';
const sha = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

test('self-update of the installed daemon', { skip: why ?? false, timeout: 600_000 }, async (t) => {
  const [agent, next] = await Promise.all([keyedAgent(), keyedAgent({ version: '0.8.38' })]);
  const root = tempDir(t, 'vellmor-update-e2e-');
  const consoleData = path.join(root, 'console');
  installKeys(agent.keysDir, consoleData);
  const c = await startConsole(t, { dataDir: consoleData, interval: 30 });
  assert.equal(c.app.keys.update.publicKey, agent.updateKey);
  const tech = await technician(c.base, c.password);
  const mac = await macRoot(t);
  const inside = (p) => mac.file(p);
  const agentLog = () => {
    try {
      return fs.readFileSync(inside(`${dataDir}/agent.log`), 'utf8');
    } catch {
      return '';
    }
  };
  mac.lastLook(() => {
    for (const line of agentLog().trim().split('\n')) t.diagnostic(`agent: ${line}`);
  });

  let deviceId;
  const device = async () => (await tech.call('GET', `/api/devices/${deviceId}`)).data;
  // Resolves with what `check` gives once it gives something, looking again at every console event.
  const when = (what, ms, check) => new Promise((resolve, reject) => {
    let busy = false;
    let again = false;
    const done = () => {
      clearTimeout(timer);
      c.app.hub.events.off('event', look);
    };
    const timer = setTimeout(() => {
      done();
      reject(new Error(`timed out waiting for ${what}`));
    }, ms);
    async function look() {
      if (busy) {
        again = true;
        return;
      }
      busy = true;
      try {
        do {
          again = false;
          const v = await check();
          if (v) {
            done();
            resolve(v);
            return;
          }
        } while (again);
      } catch (err) {
        done();
        reject(err);
      } finally {
        busy = false;
      }
    }
    c.app.hub.events.on('event', look);
    look();
  });
  // The device online and its last report from `version`.
  const runningAs = (version, ms) => when(`a check-in of ${version}`, ms, async () => {
    const d = await device();
    return d.device.online && d.report?.agent_version === version && d;
  });
  const updateStatus = (what, ms, pred) => when(what, ms, async () => {
    const d = await device();
    return d.update.status && pred(d.update.status) && d;
  });

  await t.test('the agent installs itself as the daemon and checks in', async () => {
    const token = await makeEnrollToken(c.base, c.password, { label: 'update e2e' });
    const enrolled = nextEvent(c.app, (e) => e.what === 'enrolled', 60_000);
    const r = await mac.run([agent.program, 'install', '--token', token, '--server', c.base]);
    assert.equal(r.code, 0, r.err);
    assert.match(r.out, /Vellmor Agent is installed and running\./);
    deviceId = (await enrolled).device_id;
    assert.equal(JSON.parse(fs.readFileSync(inside(`${dataDir}/agent.json`), 'utf8')).device_id, deviceId);
    await runningAs('0.8.37', 60_000);
  });

  const enrolment = fs.readFileSync(inside(`${dataDir}/agent.json`), 'utf8');

  await t.test('a newer signed release replaces the program, keeps the enrolment, and the new version checks in', async () => {
    const made = await release({ dataDir: consoleData, program: next.program });
    assert.equal(made.version, '0.8.38');
    assert.equal((await tech.call('POST', `/api/devices/${deviceId}/actions`, { action: 'update_now' })).status, 200);
    await updateStatus('"installing"', 120_000, (s) => s.stage === 'installing' && s.version === '0.8.38');
    const d = await runningAs('0.8.38', 180_000);
    assert.equal(d.device.agent_version, '0.8.38');
    assert.equal(d.update.status.version, '0.8.38');
    assert.equal(sha(inside(mac.installed)), made.sha256);
    assert.equal(fs.readFileSync(inside(`${dataDir}/agent.json`), 'utf8'), enrolment);
    assert.match(fs.readFileSync(inside(`${dataDir}/update.log`), 'utf8'), /Vellmor Agent is installed and running\./);
    const log = agentLog();
    assert.match(log, /update: agent 0\.8\.38 is available \(this is 0\.8\.37\), downloading/);
    assert.match(log, /update: installing agent 0\.8\.38; this service restarts in a moment/);
    assert.match(log, /agent 0\.8\.38 started, reporting to /);
    // The device's messages told the stages on the way.
    const stages = d.messages.filter((m) => m.type === 'update_status').map((m) => m.message.stage).reverse();
    assert.deepEqual(stages, ['downloading', 'installing']);
  });

  await t.test('a tampered release is refused and the agent keeps running', async () => {
    // Someone with the console's files but not its key: another program under the signed name,
    // its digest and size put into the description.
    const made = await release({ dataDir: consoleData, program: next.program, version: '0.8.39' });
    const releases = path.join(consoleData, 'releases');
    fs.copyFileSync(agent.program, path.join(releases, made.file));
    const tampered = { ...made, sha256: sha(agent.program), size: fs.statSync(agent.program).size };
    fs.writeFileSync(path.join(releases, 'current.json'), JSON.stringify(tampered));
    assert.equal((await tech.call('POST', `/api/devices/${deviceId}/actions`, { action: 'update_now' })).status, 200);
    const { update } = await updateStatus('the refusal', 120_000, (s) => s.stage === 'failed' && s.version === '0.8.39');
    assert.equal(update.status.error, refusal);
    assert.match(agentLog(), new RegExp(`update: not installed: ${refusal.replace(/[.()']/g, '\\$&')}`));
    assert.equal(sha(inside(mac.installed)), sha(next.program));
    // Still the same service, still reporting as 0.8.38.
    const before = (await device()).device.last_checkin_at;
    assert.equal((await tech.call('POST', `/api/devices/${deviceId}/actions`, { action: 'report_now' })).status, 200);
    const d = await when('a check-in after "report now"', 60_000, async () => {
      const now = await device();
      return now.device.last_checkin_at !== before && now;
    });
    assert.equal(d.report.agent_version, '0.8.38');
    assert.equal(fs.existsSync(inside(`${dataDir}/update/vellmor-agent-update`)), true, 'the installed release stays where it was downloaded');
  });
});
