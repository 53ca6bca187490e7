// The device page's feedback in Chromium: the control channel shows one row per technician's
// order with the device's answer, "update now" says when the device checked in after it and what
// changed, and a running job shows its clock and the events so far.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { devicePage, findChromium, launch } from '../testlib/browser.js';
import { consoleWithDevice, nextEvent, repoRoot, sampleReport } from '../testlib/harness.js';

const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');

test('device page feedback', { skip: chromium ? false : 'no chromium on PATH (scripts/setup installs Debian\'s)', timeout: 90_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  const c = await consoleWithDevice(t);
  await c.agent.checkin();
  await c.agent.connect();

  const browser = await launch(chromium);
  t.after(() => browser.close());
  const page = await devicePage(browser, c);
  page.on('dialog', (d) => d.accept());

  let jobs = [];
  const rows = () => page.$$eval('#messages .channel-row:not(.channel-head)', (r) => r.map((x) => ({
    type: x.dataset.type, text: x.textContent,
  })));

  await t.test('five scripts and one "report now" make one row, with the check-in that answered it', async () => {
    for (let i = 0; i < 5; i++) {
      const { data } = await c.tech.call('POST', `/api/devices/${c.agent.deviceId}/scripts`, { language: 'bash', script: `echo ${i}`, timeout_seconds: 60 });
      jobs.push(data.job);
      assert.deepEqual(await c.agent.next(), { type: 'report_now' }, 'each script still wakes the device');
    }
    const order = c.agent.next();
    await page.click('button[data-action=report_now]');
    assert.deepEqual(await order, { type: 'report_now' });
    await page.waitForSelector('#messages .channel-row[data-type=report_now]');
    assert.match(await page.textContent('#messages .channel-row[data-type=report_now] .answer'), /^Waiting for its check-in$/);
    const handed = await c.agent.checkin();
    assert.equal(handed.data.commands.length, 5);
    await page.waitForSelector('#messages .channel-row[data-type=report_now] .answer:text-matches("^Checked in \\\\d+ s later")');
    const all = await rows();
    assert.deepEqual(all.map((r) => r.type), ['report_now']);
    assert.match(all[0].text, /Technician: Report now/);
    await (await page.$('#messages')).screenshot({ path: path.join(shots, 'control-channel-report-now.png') });
  });

  await t.test('"update now" says it was sent, when the device checked in and what changed', async () => {
    const order = c.agent.next();
    await page.click('button[data-action=update_now]');
    assert.deepEqual(await order, { type: 'update_now' });
    await page.waitForSelector('#action-status:has-text("Update now sent")');
    assert.match(await page.textContent('#action-status'), /^Update now sent .+\. Waiting for its check-in\.$/);
    await c.agent.checkin(sampleReport({ agent_version: '0.8.38', ips: ['192.0.2.10', 'fe80::1c2b:3a4d', '192.0.2.11'] }));
    await page.waitForSelector('#action-status:has-text("changed")');
    assert.match(await page.textContent('#action-status'),
      /^Update now sent .+\. Checked in \d+ s later \(.+\); changed: agent version 0\.8\.37 → 0\.8\.38, addresses\.$/);
    assert.match(await page.textContent('#messages .channel-row[data-type=update_now] .answer'), /changed: agent version 0\.8\.37 → 0\.8\.38, addresses$/);

    // Nothing new in the next report: the page says so rather than nothing.
    const again = c.agent.next();
    await page.click('button[data-action=update_now]');
    await again;
    await c.agent.checkin(sampleReport({ agent_version: '0.8.38', ips: ['192.0.2.10', 'fe80::1c2b:3a4d', '192.0.2.11'], cpu: { name: 'Apple M2 Max', cores: 12, percent: 80 } }));
    await page.waitForSelector('#action-status:has-text("nothing in its report changed")');
  });

  await t.test('a power order and the device\'s answers share one row; what the device says on its own gets its own', async () => {
    const order = c.agent.next();
    await page.selectOption('#power', 'lock');
    await page.click('button[data-action=power]');
    const sent = await order;
    assert.equal(sent.action, 'lock');
    const said = nextEvent(c.app, (e) => e.what === 'message');
    c.agent.say({ type: 'power_status', id: sent.id, action: 'lock', stage: 'failed', said: 'Nobody is signed in at this Mac\'s screen.' });
    await said;
    await page.waitForSelector('#messages .channel-row[data-type=power] .answer:text("Failed")');
    assert.match(await page.textContent('#messages .channel-row[data-type=power]'), /Technician: Power: lock the screen.*Failed — Nobody is signed in at this Mac's screen\./);
    const woke = nextEvent(c.app, (e) => e.what === 'message');
    c.agent.say({ type: 'woke', slept_s: 600 });
    await woke;
    await page.waitForSelector('#messages .channel-row[data-type=woke]');
    assert.match(await page.textContent('#messages .channel-row[data-type=woke]'), /Device: woke.*Woke after 10 min asleep/);
    assert.deepEqual((await rows()).map((r) => r.type), ['woke', 'power', 'update_now', 'update_now', 'report_now']);
  });

  await t.test('a running job shows its clock and its events so far', async () => {
    const [job] = jobs;
    const ids = { command_id: job.command_id, run_target_id: job.id };
    await c.agent.event('/api/agent/script/event', { event: 'accepted', ...ids });
    await c.agent.event('/api/agent/script/event', { event: 'started', ...ids, interpreter: 'bash' });
    const pill = `.job[data-job="${job.id}"] .pill.running`;
    await page.waitForSelector(pill);
    const first = await page.textContent(pill);
    assert.match(first, /^Running \d+ s$/);
    // The clock moves on by itself.
    await page.waitForFunction(([sel, was]) => document.querySelector(sel)?.textContent !== was, [pill, first], { timeout: 5000 });
    const events = await page.$$eval(`.job[data-job="${job.id}"] ul.events li`, (li) => li.map((x) => x.lastChild.textContent));
    assert.deepEqual(events, ['accepted', 'started (bash)']);
    await page.screenshot({ path: path.join(shots, 'device-feedback.png'), fullPage: true });
  });

  await t.test('a demo agent that says its power orders are dry runs gets a note; others do not', async () => {
    assert.equal(await page.isVisible('#dry-run'), false, 'an ordinary report');
    await c.agent.checkin(sampleReport({ dry_run: true }));
    await page.waitForSelector('#dry-run', { state: 'visible' });
    assert.match(await page.textContent('#dry-run'), /power orders and uninstall are dry runs/);
    await page.screenshot({ path: path.join(shots, 'device-dry-run.png') });
    await c.agent.checkin();
    await page.waitForSelector('#dry-run', { state: 'hidden' });
  });
});
