// The screen viewer and the device page in Chromium against a stand-in for the device's side of
// the relay, at the console's limits: a "screen" size beyond 8,192 per side is refused with a
// notice and leaves the canvas as it was, and a third session of one device is refused on the
// device page with the reason. Screenshots go to build/console-screenshots/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { WebSocket } from 'ws';

import { findChromium, launch } from '../testlib/browser.js';
import { consoleWithDevice, repoRoot, until } from '../testlib/harness.js';

const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');
const widths = [1280, 390];

test('screen viewer and device page at the session limits', { skip: chromium ? false : 'no chromium on PATH (scripts/setup installs Debian\'s)', timeout: 120_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  // A viewer that leaves is waited for a little only, so that its session ends within the test.
  const c = await consoleWithDevice(t, { remoteLimits: { viewerReturnMs: 500 } });
  await c.agent.connect();
  const browser = await launch(chromium);
  t.after(() => browser.close());
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
  page.on('pageerror', (err) => t.diagnostic(`page error: ${err.message}`));
  await page.goto(`${c.base}/signin`);
  await page.fill('#password', c.password);
  await page.click('button[type=submit]');
  await page.waitForURL(`${c.base}/devices`);
  const shotAt = async (name) => {
    for (const width of widths) {
      await page.setViewportSize({ width, height: 900 });
      await page.screenshot({ path: path.join(shots, `${name}-${width}.png`), fullPage: true });
    }
    await page.setViewportSize({ width: 1280, height: 900 });
  };

  // The device's side of a session: dials the relay with the order's ticket.
  const open = async (mode) => {
    const order = c.agent.next();
    const res = await c.tech.call('POST', `/api/devices/${c.agent.deviceId}/remote`, { mode });
    assert.equal(res.status, 201, JSON.stringify(res.data));
    const o = await order;
    const ws = new WebSocket(`${c.base.replace(/^http/, 'ws')}/api/agent/remote?session=${o.session}`, {
      headers: { Authorization: `Bearer ${o.ticket}`, 'User-Agent': 'VellmorAgent/0.8.37' },
    });
    t.after(() => ws.terminate());
    await new Promise((resolve, reject) => ws.once('open', resolve).once('error', reject));
    return { id: o.session, ws };
  };
  const screen = await open('screen');
  await page.goto(`${c.base}/remote/${screen.id}`);
  const canvasSize = () => page.evaluate(() => {
    const canvas = document.getElementById('screen');
    return [canvas.width, canvas.height];
  });

  await t.test('a picture larger than 8192 per side is refused, and the canvas keeps its size', async () => {
    for (const [w, h] of [[16384, 16384], [8193, 600], [800, 8193]]) {
      screen.ws.send(JSON.stringify({ type: 'screen', w, h, fw: w, fh: h, sc: 1 }));
      await page.waitForFunction((text) => document.querySelector('#message .size-refused')?.textContent.includes(text), `${w}×${h}`);
      assert.deepEqual(await canvasSize(), [1, 1], `${w}×${h}`);
    }
    assert.equal(await page.textContent('#message .size-refused'),
      'The device announced a picture of 800×8193 pixels; this viewer shows at most 8192 per side, so the picture stays as it was.');
    await shotAt('screen-size-refused');
    // The largest size there is, and then an ordinary one, are taken; the notice goes.
    for (const [w, h] of [[8192, 1536], [1280, 800]]) {
      screen.ws.send(JSON.stringify({ type: 'screen', w, h, fw: w, fh: h, sc: 1 }));
      await page.waitForFunction(([w, h]) => document.getElementById('screen').width === w && document.getElementById('screen').height === h, [w, h]);
    }
    assert.equal(await page.$('#message .size-refused'), null);
  });

  await t.test('the device page says why a third session does not open', async () => {
    // Leaving the viewer ends the screen session once it is not back in time; two others are then open.
    await page.goto(`${c.base}/devices/${c.agent.deviceId}`);
    await until(() => !c.app.remote.state(screen.id), { what: 'the screen session to end' });
    await open('tools');
    await open('tools');
    await page.reload();
    await page.waitForSelector('#report .card');
    await page.click('button[data-action=remote_screen]');
    const alert = await page.waitForSelector('#message [role=alert]');
    assert.equal(await alert.textContent(), 'This device has 2 sessions open already, the most at once: end one of them to open another');
    assert.equal(page.url(), `${c.base}/devices/${c.agent.deviceId}`);
    await shotAt('device-third-session');
  });
});
