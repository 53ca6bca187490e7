// Network scans and watch probes from the console: the signed scan job the agent verifies, its
// progress and hosts on the device page, and the watch list handed out at check-in. The scripted
// agent here never scans anything; it posts the events a scan would.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { signedBytes } from '../lib/envelope.js';
import { publicKeyFromRaw } from '../lib/keys.js';
import { devicePage, findChromium, launch } from '../testlib/browser.js';
import { consoleWithDevice, repoRoot, sampleReport } from '../testlib/harness.js';

const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');

function scanResult(hosts) {
  return {
    agent_version: '0.8.37', system: 'darwin', started_utc: '2026-01-05T10:00:00Z', finished_utc: '2026-01-05T10:00:21Z', snmp: true,
    subnets: [{ cidr: '192.168.1.0/24', scanned: '192.168.1.0/24', interface: 'en0', own_ip: '192.168.1.20', own_mac: 'aa:bb:cc:dd:ee:01', gateway: '192.168.1.1' }],
    hosts,
    notes: ['SNMP could not be asked: no buffer space'],
  };
}

const sampleHosts = [
  { ip: '192.168.1.1', mac: '02:00:00:00:00:01', gateway: true, seen_by: ['arp'] },
  { ip: '192.168.1.9', mac: '02:00:00:00:00:09', netbios_name: 'FILES', netbios_group: 'OFFICE', seen_by: ['netbios', 'arp'] },
  { ip: '192.168.1.20', mac: 'aa:bb:cc:dd:ee:01', self: true, seen_by: ['self'] },
  { ip: '192.168.1.30', dns_name: 'printer.office.example', snmp: { descr: 'Office printer', name: 'printer-3', serial: 'E7X-1234' }, seen_by: ['snmp'] },
];

describe('network discovery', () => {
  test('a scan is a signed job the device gets at its next check-in, one at a time', async (t) => {
    const c = await consoleWithDevice(t);
    const { status, data } = await c.tech.call('POST', `/api/devices/${c.agent.deviceId}/discover`, { snmp: true });
    assert.equal(status, 201);
    assert.equal(data.job.kind, 'discover');
    const again = await c.tech.call('POST', `/api/devices/${c.agent.deviceId}/discover`, {});
    assert.equal(again.status, 409);
    assert.match(again.data.error, /already waiting or running/);
    assert.equal((await c.tech.call('POST', `/api/devices/${c.agent.deviceId}/discover`, { snmp: 'yes' })).status, 400);

    const { data: answer } = await c.agent.checkin();
    assert.equal(answer.discover.length, 1);
    const cmd = answer.discover[0];
    assert.deepEqual(Object.keys(cmd), ['type', 'command_id', 'job_id', 'device_id', 'snmp', 'not_before_utc', 'expires_at_utc', 'server_signature']);
    assert.equal(cmd.type, 'agent.discover.command');
    assert.equal(cmd.job_id, data.job.id);
    assert.equal(cmd.device_id, c.agent.deviceId);
    assert.equal(cmd.snmp, true);
    // The agent's check: the signature over its own rebuilding of the text, with the public key it carries.
    assert.equal(signedBytes(cmd).toString(), ['vellmor-discover-v1', cmd.command_id, cmd.job_id, cmd.device_id, 'true',
      cmd.not_before_utc, cmd.expires_at_utc].join('|'));
    const key = publicKeyFromRaw(c.app.keys.command.publicKey);
    assert.ok(crypto.verify(null, signedBytes(cmd), key, Buffer.from(cmd.server_signature, 'base64')));

    const ids = { job_id: cmd.job_id, command_id: cmd.command_id };
    for (const e of [{ event: 'started' }, { event: 'progress', percent: 5, phase: 'Asking each address on the network (0 of 254)' },
      { event: 'progress', percent: 40, phase: 'Asking each address on the network (120 of 254)' }]) {
      assert.equal((await c.agent.event('/api/agent/discover/event', { ...e, ...ids })).status, 200);
    }
    let job = (await c.tech.call('GET', `/api/jobs/${cmd.job_id}`)).data.job;
    assert.equal(job.state, 'running');
    assert.deepEqual(job.events.map((e) => e.event), ['started', 'progress'], 'a run of progress keeps its newest');
    assert.equal(job.events[1].percent, 40);

    await c.agent.event('/api/agent/discover/event', { event: 'result', ...ids, result: scanResult(sampleHosts) });
    job = (await c.tech.call('GET', `/api/jobs/${cmd.job_id}`)).data.job;
    assert.equal(job.state, 'finished');
    assert.equal(job.outcome, 'succeeded');
    assert.equal(job.events.at(-1).result.hosts.length, 4);
    // Ended: the next scan may be asked for.
    assert.equal((await c.tech.call('POST', `/api/devices/${c.agent.deviceId}/discover`, {})).status, 201);
  });

  test('the watch list goes out at every check-in until it is cleared', async (t) => {
    const c = await consoleWithDevice(t);
    assert.equal((await c.agent.checkin()).data.watch, null);
    const probes = [
      { id: 'gw', kind: 'ping', target: '192.168.1.1' },
      { id: 'ssh', kind: 'port', target: '::1', port: 22 },
      { id: 'intranet', kind: 'website', target: 'https://intranet.example.org/', keyword: 'Welcome' },
    ];
    const saved = await c.tech.call('POST', `/api/devices/${c.agent.deviceId}/watch`, { probes });
    assert.equal(saved.status, 200);
    const want = { services: [], events: [], probes };
    assert.deepEqual(saved.data.watch, want);
    assert.deepEqual((await c.agent.checkin()).data.watch, want);
    assert.deepEqual((await c.agent.checkin()).data.watch, want, 'the same list every time');
    assert.deepEqual((await c.tech.call('GET', `/api/devices/${c.agent.deviceId}`)).data.watch, want);

    const bad = [
      [{ id: 'x', kind: 'port', target: 'h' }, /port must be 1 to 65535/],
      [{ id: 'x', kind: 'website', target: 'intranet' }, /begins with http/],
      [{ id: 'x', kind: 'dns', target: 'h' }, /pick ping, port or website/],
      [{ id: 'a b', kind: 'ping', target: 'h' }, /needs a name/],
      [{ id: 'x', kind: 'ping', target: ' ' }, /needs a target/],
    ];
    for (const [probe, error] of bad) {
      const r = await c.tech.call('POST', `/api/devices/${c.agent.deviceId}/watch`, { probes: [probe] });
      assert.equal(r.status, 400, JSON.stringify(probe));
      assert.match(r.data.error, error);
    }
    const many = Array.from({ length: 51 }, (_, i) => ({ id: `p${i}`, kind: 'ping', target: 'h' }));
    assert.equal((await c.tech.call('POST', `/api/devices/${c.agent.deviceId}/watch`, { probes: many })).status, 400);
    assert.deepEqual((await c.agent.checkin()).data.watch, want, 'a refused list changes nothing');

    await c.tech.call('POST', `/api/devices/${c.agent.deviceId}/watch`, { probes: [] });
    assert.equal((await c.agent.checkin()).data.watch, null);
  });
});

test('device page: scan button, progress, hosts, and the watch editor', { skip: chromium ? false : 'no chromium on PATH (scripts/setup installs Debian\'s)', timeout: 120_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  const report = sampleReport({ probes: [
    { id: 'gw', ok: true, ms: 12, detail: 'Replied to ping.' },
    { id: 'intranet', ok: true, ms: 140, detail: 'Answered 200.', cert_days: -3 },
  ] });
  const c = await consoleWithDevice(t, { report });
  await c.agent.checkin(report);
  const browser = await launch(chromium);
  t.after(() => browser.close());
  const page = await devicePage(browser, c);

  await page.check('#discover-snmp');
  await page.click('#discover-start');
  await page.waitForSelector('#discover-state:has-text("Waiting for the device to take the scan")');
  assert.ok(await page.isDisabled('#discover-start'), 'one scan at a time');
  const { data: answer } = await c.agent.checkin(report);
  const cmd = answer.discover[0];
  assert.equal(cmd.snmp, true);
  const ids = { job_id: cmd.job_id, command_id: cmd.command_id };
  await c.agent.event('/api/agent/discover/event', { event: 'started', ...ids });
  await c.agent.event('/api/agent/discover/event', { event: 'progress', ...ids, percent: 40, phase: 'Asking each address on the network (120 of 254)' });
  await page.waitForSelector('#discover-state .discover-progress[data-percent="40"]');
  assert.match(await page.textContent('#discover-state'), /Asking each address on the network \(120 of 254\)40 %/);

  // A big network's result is larger than the page's job list carries whole.
  const many = Array.from({ length: 400 }, (_, i) => ({ ip: `192.168.2.${i % 250}`, netbios_name: `PC-${i}-${'x'.repeat(60)}`, seen_by: ['netbios'] }));
  await c.agent.event('/api/agent/discover/event', { event: 'result', ...ids, result: scanResult([...sampleHosts, ...many]) });
  await page.waitForSelector('#discover-state table');
  const rows = await page.$$eval('#discover-state tbody tr', (r) => r.map((x) => x.textContent));
  assert.equal(rows.length, 301, '300 hosts and a line for the rest');
  assert.match(rows[0], /^192\.168\.1\.1 gateway02:00:00:00:00:01arp$/);
  assert.match(rows[1], /FILESOFFICE/);
  assert.match(rows[2], /this device/);
  assert.match(rows[3], /printer\.office\.example.*printer-3 · Office printer · serial E7X-1234/);
  assert.match(rows[300], /and 104 more hosts/);
  assert.match(await page.textContent('#discover-state'), /SNMP could not be asked/);
  assert.ok(!(await page.isDisabled('#discover-start')));
  await (await page.$('#discovery')).screenshot({ path: path.join(shots, 'discovery-desktop.png') });

  // The probes' results from the report, and the editor.
  assert.match(await page.textContent('#report'), /intranet.*Answered 200\. \(certificate: -3 days\)/);
  await page.click('#watch-add');
  await page.fill('#probe-id-0', 'intranet');
  await page.selectOption('#probe-kind-0', 'website');
  await page.fill('#probe-target-0', 'https://intranet.example.org/');
  await page.fill('#probe-keyword-0', 'Welcome');
  await page.click('#watch-add');
  await page.selectOption('#probe-kind-1', 'port');
  await page.fill('#probe-target-1', '192.168.1.9');
  await page.fill('#probe-port-1', '445');
  await page.click('#watch-form button[type=submit]');
  await page.waitForSelector('#watch-message:has-text("Saved")');
  assert.deepEqual((await c.agent.checkin(report)).data.watch.probes, [
    { id: 'intranet', kind: 'website', target: 'https://intranet.example.org/', keyword: 'Welcome' },
    { id: 'probe-2', kind: 'port', target: '192.168.1.9', port: 445 },
  ]);
  await page.screenshot({ path: path.join(shots, 'device-discovery-1280.png'), fullPage: true });

  // At a phone's width nothing scrolls sideways.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(200);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, `the page scrolls ${overflow} px sideways`);
  await (await page.$('#discovery')).screenshot({ path: path.join(shots, 'discovery-390.png') });
  await (await page.$('#watch')).screenshot({ path: path.join(shots, 'watch-390.png') });
});
