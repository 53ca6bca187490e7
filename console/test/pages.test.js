// The technician's pages in headless Chromium: sign-in, the device list, the device page with its
// report, the script form and the enrolment page. Screenshots go to build/console-screenshots/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { findChromium, launch } from '../testlib/browser.js';
import { FakeAgent, consoleWithDevice, nextEvent, repoRoot, sampleReport } from '../testlib/harness.js';

const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');

// Markup and script in every field a hostile agent controls.
const hostileName = '<img src=x onerror="window.__pwned=1">Evil<script>window.__pwned=2</script>';
const hostileText = '<b>bold?</b><script>window.__pwned=3</script><img src=x onerror="window.__pwned=4">';

test('technician pages in Chromium', { skip: chromium ? false : 'no chromium on PATH (scripts/setup installs Debian\'s)', timeout: 90_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  const c = await consoleWithDevice(t);
  await c.agent.checkin();
  await c.agent.connect();

  const { data: made } = await c.tech.call('POST', '/api/enroll-tokens', {});
  const evil = new FakeAgent(c.base);
  await evil.enroll(made.token, sampleReport({ hostname: hostileName }));
  const hostileReport = sampleReport({
    hostname: hostileName, os: hostileText, last_user: hostileText, ips: [hostileText],
    disks: [{ mount: hostileText, fs: 'apfs', total_bytes: 100, free_bytes: 5 }],
    probes: [{ id: hostileText, ok: false, ms: 1, detail: hostileText }],
  });
  await evil.checkin(hostileReport);
  await evil.connect();
  const said = nextEvent(c.app, (e) => e.what === 'message');
  evil.say({ type: hostileText, text: hostileText });
  await said;
  // A job whose events carry markup: the rejection reason and the output.
  const { data: queued } = await c.tech.call('POST', `/api/devices/${evil.deviceId}/scripts`, { language: 'bash', script: 'echo hi', timeout_seconds: 5 });
  const cmd = (await evil.checkin(hostileReport)).data.commands[0];
  const ids = { command_id: cmd.command_id, run_target_id: queued.job.id };
  await evil.event('/api/agent/script/event', { event: 'started', ...ids, interpreter: hostileText });
  await evil.event('/api/agent/script/event', {
    event: 'result', ...ids, outcome: 'failed', duration_ms: 3, stdout: hostileText, stderr: hostileText, exit_code: 1, truncated: false, terminated: true,
  });

  const browser = await launch(chromium);
  t.after(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('dialog', (d) => d.accept());
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => console.error(`CSP: ${e.violatedDirective} ${e.blockedURI}`));
  });

  await t.test('sign-in', async () => {
    await page.goto(`${c.base}/`);
    assert.equal(new URL(page.url()).pathname, '/signin');
    await page.screenshot({ path: path.join(shots, 'signin.png') });
    await page.fill('#password', 'not the password');
    await page.click('button[type=submit]');
    await page.waitForSelector('.error');
    assert.equal(await page.textContent('.error'), 'That password is not right');
    await page.screenshot({ path: path.join(shots, 'signin-wrong.png') });
    await page.fill('#password', c.password);
    await page.click('button[type=submit]');
    await page.waitForURL(`${c.base}/devices`);
    // The browser logs the refused wrong password as a failed load; that one was meant.
    assert.deepEqual(problems.filter((p) => !p.includes('401')), []);
    problems.length = 0;
  });

  await t.test('device list', async () => {
    await page.waitForSelector(`tr[data-id="${c.agent.deviceId}"]`);
    await page.waitForSelector(`tr[data-id="${evil.deviceId}"]`);
    const rows = await page.$$eval('#devices tbody tr', (trs) => trs.map((tr) => [
      tr.querySelector('.device-name').textContent, ...[...tr.cells].slice(1).map((td) => td.textContent.trim())]));
    const good = rows.find((r) => r[0] === 'Studio-Mac');
    assert.deepEqual(good.slice(1, 2), ['Online']);
    assert.equal(good[3], 'macOS 14.5');
    assert.equal(good[4], 'ada');
    // The hostile name is shown as the text it is; nothing in it became an element or ran.
    assert.ok(rows.some((r) => r[0] === hostileName));
    assert.equal(await page.$$eval('#devices img, #devices script, #devices b', (n) => n.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.fill('#filter', 'studio');
    assert.equal(await page.$$eval('#devices tbody tr', (n) => n.length), 1);
    await page.fill('#filter', '');
    await page.screenshot({ path: path.join(shots, 'devices.png') });
  });

  await t.test('hostile device page shows its texts as text', async () => {
    await page.goto(`${c.base}/devices/${evil.deviceId}`);
    await page.waitForSelector('.job .output pre');
    assert.equal((await page.textContent('#title')).startsWith(hostileName), true);
    assert.equal(await page.textContent('.job .output pre'), hostileText);
    const main = await page.$$eval('main img, main script, main b', (n) => n.length);
    assert.equal(main, 0);
    // The console keeps 64 characters of a message's type.
    assert.ok((await page.textContent('#messages')).includes(hostileText.slice(0, 64)));
    assert.ok((await page.textContent('#report')).includes(hostileText));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.screenshot({ path: path.join(shots, 'device-hostile.png'), fullPage: true });
  });

  await t.test('device page and script form', async () => {
    await page.goto(`${c.base}/devices/${c.agent.deviceId}`);
    await page.waitForSelector('#report .card');
    const titles = await page.$$eval('#report .card h2', (h) => h.map((x) => x.textContent));
    assert.deepEqual(titles, ['Identity', 'Operating system', 'Load', 'Disks', 'Network', 'Security', 'Software updates', 'Watch probes', 'Update settings']);
    assert.equal(await page.$$eval('#report .bar', (b) => b.length), 4, 'processor, memory and two disks');
    const diskFill = await page.$eval('#report .card:nth-child(4) .bar .fill', (f) => f.style.width);
    assert.ok(Math.abs(parseFloat(diskFill) - ((994662584320 - 412316860416) / 994662584320) * 100) < 0.01, diskFill);

    const order = c.agent.next();
    await page.click('button[data-action=report_now]');
    assert.deepEqual(await order, { type: 'report_now' });

    await page.selectOption('#language', 'bash');
    await page.fill('#script', 'echo "disk: $(df -h / | tail -1)"\necho "hello $VLM_NAME"\n');
    await page.fill('#inputs', 'NAME=technician');
    await page.fill('#timeout', '120');
    const wake = c.agent.next();
    await page.click('#script-form button[type=submit]');
    assert.deepEqual(await wake, { type: 'report_now' }, 'a connected device is asked to check in at once');
    await page.waitForSelector('.job');
    const cmd = (await c.agent.checkin()).data.commands[0];
    assert.deepEqual(cmd.inputs, { NAME: 'technician' });
    assert.equal(cmd.timeout_seconds, 120);
    assert.equal(Buffer.from(cmd.code, 'base64').toString(), 'echo "disk: $(df -h / | tail -1)"\necho "hello $VLM_NAME"\n');
    const ids = { command_id: cmd.command_id, run_target_id: cmd.run_target_id };
    await c.agent.event('/api/agent/script/event', { event: 'accepted', ...ids });
    await c.agent.event('/api/agent/script/event', { event: 'started', ...ids, interpreter: 'bash' });
    await c.agent.event('/api/agent/script/event', {
      event: 'result', ...ids, outcome: 'succeeded', duration_ms: 48, exit_code: 0, truncated: false, terminated: true,
      stdout: 'disk: /dev/disk3s1  926Gi  542Gi  384Gi  59% /\nhello technician\n', stderr: '',
    });
    // The live feed brings the output without a reload.
    await page.waitForSelector('.job .pill.good');
    assert.equal(await page.textContent('.job .output pre'), 'disk: /dev/disk3s1  926Gi  542Gi  384Gi  59% /\nhello technician\n');
    assert.match(await page.textContent('.job ul.events'), /result: succeeded, exit 0, 48 ms/);

    // A refusal by the agent is shown on the job.
    const { data: refused } = await c.tech.call('POST', `/api/devices/${c.agent.deviceId}/scripts`, { language: 'zsh', script: 'echo changed', timeout_seconds: 5 });
    await c.agent.next();
    await c.agent.checkin();
    await c.agent.event('/api/agent/script/event', {
      event: 'rejected', command_id: refused.job.command_id, run_target_id: refused.job.id,
      reason: 'code fingerprint does not match the approved version',
    });
    await page.waitForSelector(`.job[data-job="${refused.job.id}"] .pill.bad`);
    assert.equal(await page.textContent(`.job[data-job="${refused.job.id}"] .error`),
      'Refused by the agent: code fingerprint does not match the approved version');

    // A bad form is answered on the form.
    await page.fill('#inputs', 'not an input');
    await page.click('#script-form button[type=submit]');
    await page.waitForSelector('#script-message .error');
    await page.fill('#inputs', '');
    await page.screenshot({ path: path.join(shots, 'device.png'), fullPage: true });
  });

  await t.test('enrolment page', async () => {
    await page.goto(`${c.base}/enroll`);
    await page.fill('#label', 'office Macs');
    await page.click('#token-form button[type=submit]');
    await page.waitForSelector('#result:not([hidden])');
    const command = await page.textContent('#command');
    assert.match(command, new RegExp(`^sudo \\./vellmor-agent install --server ${c.base.replace(/\./g, '\\.')} --token vlm_[A-Za-z0-9_-]{40}$`));
    await page.waitForSelector('#tokens tbody tr:nth-child(3)');
    await page.click('#org-list button');
    await page.waitForSelector('#org-code .notice');
    const code = await page.textContent('#org-code .notice strong');
    assert.match(code, /^[A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4}$/);
    await page.waitForSelector('#org-list .pill.good');
    assert.equal((await c.agent.checkin()).data.uninstall.locked, true);
    await page.screenshot({ path: path.join(shots, 'enroll.png'), fullPage: true });
  });

  assert.deepEqual(problems, []);
});
