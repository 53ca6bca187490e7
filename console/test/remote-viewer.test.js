// The tools-session viewer in Chromium against a stand-in for the agent's session side: the
// terminal, uploads and downloads with their progress and cancel, the process list with
// "start" and "end", the system sheet, and "End session". Screenshots go to
// build/console-screenshots/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { findChromium, launch } from '../testlib/browser.js';
import { fakeSession } from '../testlib/fake-session.js';
import { consoleWithDevice, repoRoot, tempDir } from '../testlib/harness.js';
import { toolsSession } from '../testlib/viewer-steps.js';

const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');

test('tools session viewer', { skip: chromium ? false : 'no chromium on PATH (scripts/setup installs Debian\'s)', timeout: 180_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  const c = await consoleWithDevice(t);
  await c.agent.checkin();
  await c.agent.connect();
  const folder = tempDir(t, 'vellmor-viewer-device-');
  const scratch = tempDir(t, 'vellmor-viewer-browser-');
  // The device answers the order by dialling the relay, as the agent does.
  const sessions = [];
  (async () => {
    for (;;) {
      const order = await c.agent.next();
      if (order.type === 'remote_start') sessions.push(fakeSession(c.base, order, { places: [{ name: 'Test folder', path: folder }] }));
    }
  })();

  const browser = await launch(chromium);
  t.after(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  const page = await context.newPage();
  page.on('dialog', (d) => d.accept());
  page.on('pageerror', (err) => t.diagnostic(`page error: ${err.message}`));
  page.on('console', (m) => m.type() === 'error' && t.diagnostic(`page console: ${m.text()}`));
  await page.goto(`${c.base}/signin`);
  await page.fill('#password', c.password);
  await page.click('button[type=submit]');
  await page.waitForURL(`${c.base}/devices`);
  await page.goto(`${c.base}/devices/${c.agent.deviceId}`);
  await page.waitForSelector('#report .card');

  const record = async (id) => (await c.tech.call('GET', `/api/remote/${id}`)).data.session;
  const id = await toolsSession(t, { page, base: c.base, folder, shots, scratch, prefix: 'viewer', record });
  await sessions[0].closed;

  await t.test('the device page lists the session and how it ended', async () => {
    await page.goto(`${c.base}/devices/${c.agent.deviceId}`);
    await page.waitForSelector(`#remote-sessions tr[data-session="${id}"][data-ended=viewer_ended]`);
    assert.match(await page.textContent(`#remote-sessions tr[data-session="${id}"]`), /tools.*Technician.*Ended by the technician/);
    await (await page.$('#remote-sessions')).screenshot({ path: path.join(shots, 'device-remote-sessions.png') });
  });
});
