// The device page's "Agent update" card in Chromium, at a desk's width and a phone's: what the
// console offers, the device's progress, its refusal with the reason, the wait for a session to end,
// and the new version once the device checks in with it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { devicePage, findChromium, launch } from '../testlib/browser.js';
import { consoleWithDevice, nextEvent, repoRoot, sampleReport, tempDir } from '../testlib/harness.js';
import { release } from '../tools/release.js';

const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');
const refusal = 'the update\'s signature does not match Vellmor\'s key; it was refused';

test('device page: agent update', { skip: chromium ? false : 'no chromium on PATH (scripts/setup installs Debian\'s)', timeout: 90_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  const c = await consoleWithDevice(t);
  await c.agent.checkin();
  await c.agent.connect();
  const say = async (msg) => {
    const seen = nextEvent(c.app, (e) => e.what === 'message' && e.device_id === c.agent.deviceId);
    c.agent.say({ type: 'update_status', version: '0.8.38', percent: 0, error: '', ...msg });
    await seen;
  };

  const browser = await launch(chromium);
  t.after(() => browser.close());
  const pages = [];
  for (const width of [1280, 390]) pages.push({ page: await devicePage(browser, c, { width }), width });
  const [desk] = pages;
  const shoot = async (name) => {
    for (const { page, width } of pages) await (await page.$('#update')).screenshot({ path: path.join(shots, `update-${name}-${width}.png`) });
  };
  const stateText = async (page = desk.page) => (await page.innerText('#update-state')).replace(/\s+/g, ' ').trim();

  await t.test('without a release and without reports the card stays hidden', async () => {
    assert.equal(await desk.page.isHidden('#update'), true);
  });

  await t.test('an offered release and the download under way', async () => {
    const work = tempDir(t);
    const program = path.join(work, 'vellmor-agent');
    fs.writeFileSync(program, `#!/bin/sh\necho 0.8.38\n#${'x'.repeat(1_048_600)}\n`, { mode: 0o755 });
    await release({ dataDir: c.dataDir, program });
    await say({ stage: 'downloading' });
    await say({ stage: 'downloading', percent: 45 });
    for (const { page } of pages) await page.waitForSelector('#update .meter[data-percent="45"]');
    assert.match(await stateText(), /This device runs agent 0\.8\.37 The console offers agent 0\.8\.38 \(1\.0 MB\).*Downloading 0\.8\.38 45 %/);
    await shoot('downloading');
  });

  await t.test('a refused release shows why', async () => {
    await say({ stage: 'failed', error: refusal });
    for (const { page } of pages) await page.waitForSelector('#update .update-error');
    assert.match(await stateText(), new RegExp(`Agent 0\\.8\\.38 was not installed: ${refusal.replace(/[.()']/g, '\\$&')}`));
    // The control channel keeps one row per stage.
    const rows = await desk.page.$$eval('#messages .channel-row[data-type=update_status] .answer', (r) => r.map((x) => x.textContent));
    assert.deepEqual(rows, [`Not installed 0.8.38: ${refusal}`, 'Downloading 0.8.38 (45 %)']);
    await shoot('refused');
    await (await desk.page.$('#messages')).screenshot({ path: path.join(shots, 'update-control-channel-1280.png') });
  });

  await t.test('a session holds the update back', async () => {
    await say({ stage: 'waiting', error: 'a remote session is open on this computer' });
    for (const { page } of pages) await page.waitForSelector('#update .pill.warn');
    assert.match(await stateText(), /Waiting to install 0\.8\.38 a remote session is open on this computer/);
    await shoot('waiting');
  });

  await t.test('the new version checks in', async () => {
    await say({ stage: 'installing', percent: 100 });
    for (const { page } of pages) await page.waitForSelector('#update .pill.running');
    assert.match(await stateText(), /Installing 0\.8\.38 the agent restarts in a moment/);
    const checkedIn = nextEvent(c.app, (e) => e.what === 'checkin');
    await c.agent.checkin(sampleReport({ agent_version: '0.8.38' }));
    await checkedIn;
    for (const { page } of pages) await page.waitForSelector('#update .pill.good');
    assert.match(await stateText(), /This device runs agent 0\.8\.38 .*Updated to 0\.8\.38 checked in with it/);
    await shoot('updated');
    for (const { page, width } of pages) await page.screenshot({ path: path.join(shots, `update-device-page-${width}.png`), fullPage: width === 390 });
  });
});
