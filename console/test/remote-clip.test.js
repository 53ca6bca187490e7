// The screen viewer's clipboard panel in Chromium against a stand-in for the agent's side of a
// screen session: the device's copies shown and, where the page may use the clipboard, written to
// the browser's clipboard; the technician's copies and typed text sent as "clip"; the switches sent
// as "clipcfg"; a picture too big and a refused write shown. Screenshots of the panel at 1280 and
// 390 px go to build/console-screenshots/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { WebSocket } from 'ws';

import { findChromium, launch } from '../testlib/browser.js';
import { consoleWithDevice, repoRoot, until } from '../testlib/harness.js';

const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');

// The agent's side of one screen session: it announces the clipboard, shows a small picture size,
// and keeps what the viewer sends.
function standIn(base, order) {
  const ws = new WebSocket(`${base.replace(/^http/, 'ws')}/api/agent/remote?session=${order.session}`, {
    headers: { Authorization: `Bearer ${order.ticket}`, 'User-Agent': 'VellmorAgent/0.8.37' }, maxPayload: 6 * 1024 * 1024,
  });
  const got = [];
  const say = (v) => ws.send(JSON.stringify(v));
  ws.on('open', () => {
    say({ type: 'caps', picture: 2, direct: 0, version: '0.8.37', power: 1, safe_mode: '', sound: 0, voice: 0, video: ['h264'], clip: 2, ann: 0, print: 0, winsess: 0, track: 0 });
    say({ type: 'screen', w: 320, h: 200, fw: 320, fh: 200, sc: 1 });
  });
  ws.on('message', (data, binary) => {
    if (binary) return;
    const m = JSON.parse(String(data));
    if (m.t === 'clip' || m.t === 'clipcfg') got.push(m);
  });
  return { say, got, opened: new Promise((resolve) => ws.once('open', resolve)) };
}

async function openViewer(t, c, browser, { api, label }) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  t.after(() => context.close());
  if (api) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: c.base });
  const page = await context.newPage();
  // A page where the browser offers no clipboard to it, as without a secure context.
  if (!api) await page.addInitScript(() => Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined }));
  page.on('pageerror', (err) => t.diagnostic(`${label} page error: ${err.message}`));
  await page.goto(`${c.base}/signin`);
  await page.fill('#password', c.password);
  await page.click('button[type=submit]');
  await page.waitForURL(`${c.base}/devices`);
  await page.goto(`${c.base}/devices/${c.agent.deviceId}`);
  await page.waitForSelector('#report .card');
  await page.click('button[data-action=remote_screen]');
  let order;
  do order = await c.agent.next(); while (order.type !== 'remote_start');
  const device = standIn(c.base, order);
  await device.opened;
  await page.waitForURL(/\/remote\/[0-9a-f-]{36}$/);
  await page.waitForSelector('#clip-panel:not([hidden])');
  return { page, device };
}

test('screen viewer clipboard panel', { skip: chromium ? false : 'no chromium on PATH (scripts/setup installs Debian\'s)', timeout: 180_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  const c = await consoleWithDevice(t);
  await c.agent.checkin();
  await c.agent.connect();
  const browser = await launch(chromium);
  t.after(() => browser.close());

  await t.test('without the browser\'s clipboard the panel carries text both ways and says what went wrong', async () => {
    const { page, device } = await openViewer(t, c, browser, { api: false, label: 'panel' });
    await page.waitForSelector('#clip-state:text("does not let the page use the clipboard")');
    // The switches as they stand, once the device announced its clipboard, then each change.
    await until(() => device.got.some((m) => m.t === 'clipcfg' && m.v === 3), { what: 'the first clipcfg' });
    await page.uncheck('#clip-clear');
    await until(() => device.got.at(-1)?.v === 1, { what: 'clipcfg 1' });

    device.say({ type: 'cliptext', text: 'copied on the device\nsecond line' });
    await page.waitForSelector('#clip-from pre:text("copied on the device")');
    await page.fill('#clip-text', 'typed for the device');
    await page.click('#clip-form button[type=submit]');
    await until(() => device.got.some((m) => m.t === 'clip' && m.s === 'typed for the device'), { what: 'the clip message' });
    device.say({ type: 'clipset', ok: true });
    await page.waitForSelector('#clip-sent:text("On the device\'s clipboard since")');

    device.say({ type: 'clipimage', big: true });
    await page.waitForSelector('#clip-note .notice:text("larger than 4 MiB")');
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 900 });
      const sideways = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(sideways <= 0, `the page scrolls sideways by ${sideways} px at ${width}`);
      await page.locator('#clip-panel').screenshot({ path: path.join(shots, `screen-clip-panel-${width}.png`) });
    }
    await page.setViewportSize({ width: 1280, height: 900 });

    device.say({ type: 'clipset', ok: false, err: 'The picture is too large for the clipboard: send it as a file.' });
    await page.waitForSelector('#clip-note .error:text("too large for the clipboard")');

    // Off: nothing goes, and the panel says why.
    const sent = device.got.length;
    await page.uncheck('#clip-on');
    await until(() => device.got.at(-1)?.v === 0, { what: 'clipcfg 0' });
    await page.click('#clip-form button[type=submit]');
    await page.waitForSelector('#clip-note .notice:text("Keep clipboard in step is off.")');
    assert.equal(device.got.length, sent + 1);
  });

  await t.test('with the browser\'s clipboard both clipboards are kept in step', async () => {
    const { page, device } = await openViewer(t, c, browser, { api: true, label: 'in step' });
    await page.bringToFront();
    await page.waitForSelector('#clip-state:text("Copying on either side reaches the other.")');
    await until(() => device.got.some((m) => m.t === 'clipcfg'), { what: 'the first clipcfg' });
    // The device's copy lands in the browser's clipboard and does not come back.
    device.say({ type: 'cliptext', text: 'from the device' });
    await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'from the device', { what: 'the browser\'s clipboard' });
    // The technician copies: the next look sends it.
    await page.evaluate(() => navigator.clipboard.writeText('copied in the browser'));
    await until(() => device.got.some((m) => m.t === 'clip' && m.s === 'copied in the browser'), { ms: 10_000, what: 'the clip message' });
    assert.ok(!device.got.some((m) => m.t === 'clip' && m.s === 'from the device'), 'the device\'s copy was sent back');
    // A picture copied on the device becomes a PNG in the browser's clipboard.
    const png = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEUlEQVR4nGP4z8AAQv8ZYAwAQ84H+VjtZqAAAAAASUVORK5CYII=';
    device.say({ type: 'clipimage', png });
    await until(async () => (await page.evaluate(async () => (await navigator.clipboard.read())[0].types.join(','))).includes('image/png'),
      { what: 'a picture in the browser\'s clipboard' });
    await page.waitForSelector('#clip-from img');
    await page.locator('#clip-panel').screenshot({ path: path.join(shots, 'screen-clip-panel-in-step.png') });
  });
});
