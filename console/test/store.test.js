import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import Database from 'better-sqlite3';

import { hashToken, normaliseKeyId, openStore } from '../lib/store.js';
import { consoleWithDevice, sampleReport, tempDir } from '../testlib/harness.js';

describe('storage', () => {
  test('no device or enrolment token is stored in the clear', async (t) => {
    const c = await consoleWithDevice(t);
    await c.agent.checkin();
    c.app.store.db.pragma('wal_checkpoint(TRUNCATE)');
    const files = fs.readdirSync(c.dataDir).filter((f) => f.startsWith('console.db'));
    const bytes = Buffer.concat(files.map((f) => fs.readFileSync(path.join(c.dataDir, f))));
    for (const secret of [c.agent.token, c.enrollToken, c.password]) assert.equal(bytes.indexOf(secret), -1);
    assert.notEqual(bytes.indexOf(hashToken(c.agent.token)), -1);
  });

  test('texts that look like SQL are stored and shown as they came', async (t) => {
    const hostile = `Robert'); DROP TABLE devices;--`;
    const c = await consoleWithDevice(t, { report: sampleReport({ hostname: hostile }) });
    await c.agent.checkin(sampleReport({ hostname: hostile, os: `" OR 1=1 --` }));
    const { data } = await c.tech.call('GET', '/api/devices');
    assert.deepEqual(data.devices.map((d) => [d.hostname, d.os]), [[hostile, `" OR 1=1 --`]]);
    const org = `x' OR '1'='1`;
    const made = await c.tech.call('POST', '/api/enroll-tokens', { org });
    assert.equal(made.data.org, org);
    assert.deepEqual((await c.tech.call('GET', '/api/orgs')).data.orgs.map((o) => o.name), ['Default', org]);
  });

  test('the data lasts across a restart of the store', (t) => {
    const dir = tempDir(t);
    const s = openStore(dir);
    const org = s.ensureOrg('Acme');
    s.addEnrollToken({ orgId: org.id, token: 'vlm_aaaa', label: 'l' });
    const { device, token } = s.enrollDevice(s.validEnrollToken('vlm_aaaa'), { hostname: 'h' }, '127.0.0.1');
    s.recordCheckin(device.id, sampleReport(), '127.0.0.1');
    s.close();
    const again = openStore(dir);
    t.after(() => again.close());
    assert.equal(again.deviceByToken(token).id, device.id);
    assert.equal(again.lastReport(device.id).report.hostname, 'Studio-Mac');
    assert.equal(again.enrollTokens()[0].uses, 1);
    assert.equal(again.deviceByToken(''), undefined);
    assert.equal(again.deviceByToken(undefined), undefined);
  });

  test('a file from before the list columns gets them, filled from each device\'s newest report', (t) => {
    const dir = tempDir(t);
    const s = openStore(dir);
    const org = s.ensureOrg('Acme');
    s.addEnrollToken({ orgId: org.id, token: 'vlm_bbbb' });
    const { device } = s.enrollDevice(s.validEnrollToken('vlm_bbbb'), { hostname: 'h', machine_id: 'M' }, '127.0.0.1');
    s.recordCheckin(device.id, sampleReport({ last_user: 'grace', ips: ['192.0.2.7', 5, 'x'.repeat(100)] }), '127.0.0.1');
    s.close();
    const raw = new Database(path.join(dir, 'console.db'));
    raw.exec('DROP INDEX devices_by_enrolment');
    for (const column of ['enroll_token_id', 'last_user', 'ips']) raw.exec(`ALTER TABLE devices DROP COLUMN ${column}`);
    raw.close();
    const again = openStore(dir);
    t.after(() => again.close());
    const [row] = again.devices();
    assert.equal(row.last_user, 'grace');
    assert.deepEqual(JSON.parse(row.ips), ['192.0.2.7', 'x'.repeat(64)]);
    // Devices enrolled before the file knew their token are enrolled anew.
    const next = again.enrollDevice(again.validEnrollToken('vlm_bbbb'), { hostname: 'h', machine_id: 'M' }, '127.0.0.1');
    assert.equal(next.again, false);
    assert.equal(again.enrollDevice(again.validEnrollToken('vlm_bbbb'), { machine_id: 'M' }, '127.0.0.1').device.id, next.device.id);
  });

  test('a file whose sessions all belonged to devices keeps them and takes support sessions too', (t) => {
    const dir = tempDir(t);
    const s = openStore(dir);
    const org = s.ensureOrg('Acme');
    s.addEnrollToken({ orgId: org.id, token: 'vlm_cccc' });
    const { device } = s.enrollDevice(s.validEnrollToken('vlm_cccc'), { hostname: 'h', machine_id: 'M' }, '127.0.0.1');
    s.close();
    // The sessions table as it was before support requests.
    const raw = new Database(path.join(dir, 'console.db'));
    raw.exec(`DROP TABLE remote_sessions; CREATE TABLE remote_sessions (id TEXT PRIMARY KEY,
      device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE, mode TEXT NOT NULL, technician TEXT NOT NULL,
      opened_at TEXT NOT NULL, connected_at TEXT, ended_at TEXT, ended_how TEXT NOT NULL DEFAULT '',
      to_viewer_bytes INTEGER NOT NULL DEFAULT 0, to_agent_bytes INTEGER NOT NULL DEFAULT 0)`);
    raw.prepare("INSERT INTO remote_sessions(id, device_id, mode, technician, opened_at, ended_how) VALUES ('r1', ?, 'tools', 'Sam', 'x', 'viewer_ended')").run(device.id);
    raw.prepare("INSERT INTO recordings(id, session_id, device_id, file, started_at) VALUES ('k1', 'r1', ?, 'k1.vrec', 'x')").run(device.id);
    raw.close();
    const again = openStore(dir);
    t.after(() => again.close());
    assert.equal(again.remoteSessions(device.id)[0].ended_how, 'viewer_ended');
    // A recording of a session keeps it through the rebuild, and still names the sessions table.
    assert.equal(again.recordingOfSession('r1')?.id, 'k1');
    const sos = again.addSosRequest({ id: 'q1', invite: 'a'.repeat(24), technician: 'Sam', expiresAt: 'y' });
    again.addRemoteSession({ id: 'r2', sosId: sos.id, mode: 'screen', technician: 'Sam' });
    assert.equal(again.sosSessions('q1')[0].device_id, null);
    assert.equal(again.sosRequestByInvite('a'.repeat(24)).id, 'q1');
    // The device's sessions still go with it.
    again.forgetDevice(device.id);
    assert.equal(again.remoteSession('r1'), undefined);
    assert.equal(again.recordingOfSession('r1'), undefined);
  });

  test('recovery-key IDs are compared as the agent compares them', () => {
    assert.equal(normaliseKeyId(' {ab12-Cd34} '), 'AB12-CD34');
    assert.equal(normaliseKeyId('AB12'), 'AB12');
  });
});
