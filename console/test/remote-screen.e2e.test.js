// A screen session end to end on 127.0.0.1: an X display of the test's own with a small X client
// on it, the console, the agent's real session process taking its picture from that display, and
// the viewer in headless Chromium. The technician opens the session from the device page; the
// canvas must show the X screen, a click and typed text must reach the X client, and with video
// on the canvas must still show the screen.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { findChromium, launch } from '../testlib/browser.js';
import { consoleWithDevice, repoRoot, tempDir, until } from '../testlib/harness.js';
import { e2eAgent, screenSkip, screenshot, startClient, startHelper, startXvfb } from '../testlib/xdisplay.js';

const program = e2eAgent;
const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');
const skip = screenSkip(chromium);

// How far the viewer's canvas is from an X screenshot: the share of pixels that are exactly the
// same where the last tile drawn there was a PNG (all of them with video), and the mean difference
// per colour channel where it was a JPEG (or video).
async function compare(page, png, { video = false } = {}) {
  return page.evaluate(async ({ b64, video }) => {
    const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
    // The screenshot's PNG carries a gamma of its own, which would otherwise shift its colours.
    const shot = await createImageBitmap(new Blob([bytes], { type: 'image/png' }), { colorSpaceConversion: 'none' });
    const canvas = document.getElementById('screen');
    const { width: w, height: h } = shot;
    if (canvas.width !== w || canvas.height !== h) return { size: `${canvas.width}x${canvas.height}` };
    const off = new OffscreenCanvas(w, h).getContext('2d');
    off.drawImage(shot, 0, 0);
    const want = off.getImageData(0, 0, w, h).data;
    const got = canvas.getContext('2d').getImageData(0, 0, w, h).data;
    // 1 where the last tile was a PNG, 2 where it was a JPEG, 0 where no tile was drawn.
    const kind = new Uint8Array(w * h).fill(video ? 2 : 0);
    if (!video) {
      for (const t of window.screenProbe.tiles) {
        for (let y = t.y; y < Math.min(h, t.y + t.h); y += 1) kind.fill(t.png ? 1 : 2, y * w + t.x, y * w + Math.min(w, t.x + t.w));
      }
    }
    const n = [0, 0, 0];
    let same = 0;
    let sum = 0;
    for (let p = 0; p < w * h; p += 1) {
      const i = p * 4;
      const d = Math.abs(want[i] - got[i]) + Math.abs(want[i + 1] - got[i + 1]) + Math.abs(want[i + 2] - got[i + 2]);
      n[kind[p]] += 1;
      if (kind[p] === 1 && d === 0) same += 1;
      if (kind[p] === 2) sum += d;
    }
    return { size: `${w}x${h}`, untiled: n[0], png: n[1], jpeg: n[2], pngSame: n[1] ? same / n[1] : 1, jpegMean: n[2] ? sum / n[2] / 3 : 0 };
  }, { b64: png.toString('base64'), video });
}

test('screen session with the real session process', { skip, timeout: 180_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  const root = tempDir(t, 'vellmor-screen-e2e-');
  const display = await startXvfb(t, { width: 800, height: 600 });
  const client = await startClient(t, display, 'events');
  const c = await consoleWithDevice(t, { dataDir: path.join(root, 'console') });
  await c.agent.connect();

  const browser = await launch(chromium);
  t.after(() => browser.close());
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
  await page.addInitScript(() => { window.screenProbe = { frames: [], tiles: [] }; });
  page.on('pageerror', (err) => t.diagnostic(`page error: ${err.message}`));
  page.on('console', (m) => m.type() === 'warning' && t.diagnostic(`page: ${m.text()}`));
  await page.goto(`${c.base}/signin`);
  await page.fill('#password', c.password);
  await page.click('button[type=submit]');
  await page.waitForURL(`${c.base}/devices`);
  await page.goto(`${c.base}/devices/${c.agent.deviceId}`);
  await page.waitForSelector('#device-body:not([hidden])');

  let helper;
  await t.test('the device page opens a screen session and the viewer shows the X screen', async () => {
    await page.click('button[data-action=remote_screen]');
    let order;
    do order = await c.agent.next(); while (order.type !== 'remote_start');
    assert.equal(order.mode, '');
    helper = startHelper(t, { program, server: c.base, order, display, dir: root });
    t.after(() => t.diagnostic(`session process: ${helper.log().trim()}`));
    await page.waitForURL(/\/remote\/[0-9a-f-]{36}$/);
    await page.waitForSelector('#state:text("Connected")', { timeout: 30_000 });
    await page.waitForSelector('#waiting[hidden]', { state: 'attached', timeout: 30_000 });
    // The X screenshot has no pointer in it.
    await page.uncheck('#cursor');
    // Frames keep coming until the picture is complete; then it matches the display.
    let seen;
    await until(async () => {
      seen = await compare(page, await screenshot(display));
      return seen.untiled === 0 && seen.pngSame === 1 && seen.jpegMean < 3;
    }, { ms: 20_000, every: 300, what: 'the canvas to show the X screen' }).catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(seen)}`);
    });
    assert.equal(seen.size, '800x600');
    t.diagnostic(`tiles: ${JSON.stringify(seen)}`);
    await page.waitForSelector('#stats:text-matches("tiles")', { timeout: 10_000 });
    await page.screenshot({ path: path.join(shots, 'screen-tiles.png') });
  });

  await t.test('a click and typed text reach the X client', async () => {
    const box = await page.locator('#screen').boundingBox();
    // X pixel (300, 200) is (200, 120) in the client's window at +100+80.
    await page.mouse.click(box.x + ((300 + 0.5) / 800) * box.width, box.y + ((200 + 0.5) / 600) * box.height);
    await until(() => client.lines.some((l) => l.startsWith('press 1 ')), { ms: 10_000, what: 'the press' });
    const [, , x, y] = client.lines.find((l) => l.startsWith('press 1 ')).split(' ').map(Number);
    assert.ok(Math.abs(x - 200) <= 1 && Math.abs(y - 120) <= 1, `pressed at ${x},${y}`);
    await page.keyboard.press('KeyQ');
    await page.fill('#type-text', 'Hi 42');
    await page.click('#type-form button');
    const typed = () => client.lines.filter((l) => l.startsWith('key ')).map((l) => l.slice(4)).join('');
    await until(() => typed() === 'qHi 42', { ms: 10_000, what: `the keys (so far "${typed()}")` });
  });

  await t.test('the viewer at 1280, 768 and 390 px: fit, actual size, full screen, the keys menu', async () => {
    for (const width of [1280, 768, 390]) {
      await page.setViewportSize({ width, height: width === 390 ? 844 : 900 });
      await page.selectOption('#view', 'fit');
      const fit = await page.locator('#screen').boundingBox();
      assert.ok(fit.width <= width, `the picture fits ${width} px (${fit.width})`);
      await page.screenshot({ path: path.join(shots, `screen-fit-${width}.png`) });
      await page.click('#keys summary');
      await page.waitForSelector('#keys-menu button:has-text("Force quit")');
      await page.screenshot({ path: path.join(shots, `screen-keys-${width}.png`) });
      await page.click('#keys summary');
    }
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.selectOption('#view', 'actual');
    assert.equal(Math.round((await page.locator('#screen').boundingBox()).width), 800);
    await page.screenshot({ path: path.join(shots, 'screen-actual-1280.png') });
    await page.selectOption('#view', 'fit');
    await page.click('#fullscreen');
    await page.waitForFunction(() => document.fullscreenElement?.id === 'screen-box');
    await page.screenshot({ path: path.join(shots, 'screen-fullscreen-1280.png') });
    await page.evaluate(() => document.exitFullscreen());
  });

  await t.test('a dropped connection and a reload rejoin the same session', async () => {
    const sessionId = page.url().split('/').pop();
    c.app.remote.dropViewer(sessionId);
    await page.waitForSelector('#state:text("Connection lost")', { timeout: 10_000 });
    await page.screenshot({ path: path.join(shots, 'screen-reconnecting-1280.png') });
    await page.waitForSelector('#state:text("Connected")', { timeout: 15_000 });
    await page.reload();
    await page.waitForSelector('#state:text("Connected")', { timeout: 20_000 });
    await page.waitForSelector('#waiting[hidden]', { state: 'attached', timeout: 20_000 });
    let seen;
    await until(async () => {
      seen = await compare(page, await screenshot(display));
      return seen.untiled === 0 && seen.pngSame === 1 && seen.jpegMean < 3;
    }, { ms: 20_000, every: 300, what: 'the rejoined canvas to show the X screen' }).catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(seen)}`);
    });
    await page.screenshot({ path: path.join(shots, 'screen-rejoined-1280.png') });
    const { data } = await c.tech.call('GET', `/api/remote/${sessionId}`);
    assert.equal(data.session.ended_at, null);
  });

  await t.test('with video on the canvas shows the X screen through WebCodecs, then sharpened by tiles', async (st) => {
    const support = await page.evaluate(async () => {
      if (typeof VideoDecoder === 'undefined') return 'no VideoDecoder';
      const r = await VideoDecoder.isConfigSupported({ codec: 'avc1.4D0033' });
      return r.supported ? '' : 'VideoDecoder has no H.264 decoder';
    });
    if (support) {
      st.skip(`this Chromium cannot decode H.264: ${support}`);
      return;
    }
    await page.waitForSelector('#mode option[value=h264]:not([disabled])', { state: 'attached' });
    t.diagnostic(`H.265: ${await page.$eval('#mode option[value=h265]', (o) => (o.disabled ? `not offered here (${o.title})` : 'offered'))}`);
    // First the video alone, then with the sharpening tiles over it.
    await page.uncheck('#sharpen');
    const tilesBefore = await page.evaluate(() => window.screenProbe.tiles.length);
    await page.selectOption('#mode', 'h264');
    await page.waitForSelector('#stats:text-matches("H.264")', { timeout: 15_000 });
    let seen;
    await until(async () => {
      seen = await compare(page, await screenshot(display), { video: true });
      return seen.jpegMean < 3;
    }, { ms: 20_000, every: 300, what: 'the canvas to show the X screen' }).catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(seen)}`);
    });
    const drawn = await page.evaluate(() => ({ video: window.screenProbe.video ?? 0, tiles: window.screenProbe.tiles.length }));
    assert.ok(drawn.video > 0, 'no video frame was drawn');
    assert.equal(drawn.tiles, tilesBefore, 'tiles came with video and no sharpening');
    t.diagnostic(`video: ${drawn.video} frames drawn, ${JSON.stringify(seen)}`);
    await page.screenshot({ path: path.join(shots, 'screen-video.png') });

    await page.check('#sharpen');
    await until(() => page.evaluate((n) => window.screenProbe.tiles.length > n, tilesBefore), { ms: 10_000, what: 'sharpening tiles' });
    await until(async () => {
      seen = await compare(page, await screenshot(display));
      return seen.pngSame === 1 && seen.jpegMean < 3;
    }, { ms: 20_000, every: 300, what: 'the sharpened canvas to show the X screen' }).catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(seen)}`);
    });
    t.diagnostic(`video sharpened: ${JSON.stringify(seen)}`);
  });

  await t.test('"End session" ends the session process', async () => {
    await page.click('#end');
    await page.waitForSelector('.ended-note');
    await Promise.race([helper.exited, until(() => false, { ms: 20_000, what: 'the session process to exit' })]);
    const { data } = await c.tech.call('GET', `/api/remote/${page.url().split('/').pop()}`);
    assert.equal(data.session.ended_how, 'viewer_ended');
    await page.setViewportSize({ width: 390, height: 800 });
    await page.screenshot({ path: path.join(shots, 'screen-ended-phone.png') });
  });
});
