// Drawing end to end on 127.0.0.1: the technician draws in the viewer, the agent's real session
// process shows the drawing over its X display (a `mac-ui overlay` of its own), and the drawing comes
// back in the picture; the laser dot shows on the display but never in the picture.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { findChromium, launch, openDevicePage } from '../testlib/browser.js';
import { consoleWithDevice, repoRoot, tempDir, until } from '../testlib/harness.js';
import { e2eAgent, screenSkip, screenshot, startClient, startHelper, startXvfb } from '../testlib/xdisplay.js';

const program = e2eAgent;
const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');
const skip = screenSkip(chromium);

const near = (a, b, d = 24) => a.every((v, i) => Math.abs(v - b[i]) <= d);

// The colour at a point of the canvas, in picture pixels.
const canvasAt = (page, x, y) => page.evaluate(([px, py]) => [...document.getElementById('screen').getContext('2d').getImageData(px, py, 1, 1).data.slice(0, 3)], [x, y]);

// The colour at a point of the X display, from a screenshot.
async function displayAt(page, display, x, y) {
  const png = await screenshot(display);
  return page.evaluate(async ({ b64, px, py }) => {
    const shot = await createImageBitmap(new Blob([Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0))], { type: 'image/png' }), { colorSpaceConversion: 'none' });
    const off = new OffscreenCanvas(shot.width, shot.height).getContext('2d');
    off.drawImage(shot, 0, 0);
    return [...off.getImageData(px, py, 1, 1).data.slice(0, 3)];
  }, { b64: png.toString('base64'), px: x, py: y });
}

test('drawing with the real session process', { skip, timeout: 180_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  const root = tempDir(t, 'vellmor-draw-e2e-');
  const display = await startXvfb(t, { width: 800, height: 600 });
  await startClient(t, display, 'events');
  const c = await consoleWithDevice(t, { dataDir: path.join(root, 'console') });
  await c.agent.connect();

  const browser = await launch(chromium);
  t.after(() => browser.close());
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
  page.on('pageerror', (err) => t.diagnostic(`page error: ${err.message}`));
  await openDevicePage(page, c);
  await page.click('button[data-action=remote_screen]');
  let order;
  do order = await c.agent.next(); while (order.type !== 'remote_start');
  const helper = startHelper(t, { program, server: c.base, order, display, dir: root });
  t.after(() => t.diagnostic(`session process: ${helper.log().trim()}`));
  await page.waitForSelector('#waiting[hidden]', { state: 'attached', timeout: 30_000 });
  await page.waitForSelector('#draw-tools:not([hidden])', { timeout: 10_000 });
  await page.uncheck('#cursor');
  let box;
  const at = (x, y) => [box.x + (x / 800) * box.width, box.y + (y / 600) * box.height];

  await t.test('a pen stroke shows on the display and comes back in the picture', async () => {
    await page.click('#draw-tools button[data-tool=pen]');
    await page.locator('#draw-colour').fill('#ff8000');
    await page.selectOption('#draw-width', '16');
    box = await page.locator('#screen').boundingBox();
    await page.mouse.move(...at(60, 520));
    await page.mouse.down();
    for (let x = 80; x <= 740; x += 20) await page.mouse.move(...at(x, 520));
    await page.mouse.up();
    await until(async () => near(await displayAt(page, display, 400, 520), [255, 128, 0]), { ms: 15_000, every: 200, what: 'the stroke on the display' });
    await until(async () => near(await canvasAt(page, 400, 520), [255, 128, 0]), { ms: 15_000, every: 200, what: 'the stroke in the picture' });
    await page.screenshot({ path: path.join(shots, 'screen-draw-e2e.png') });
  });

  await t.test('the laser shows on the display and not in the picture', async () => {
    await page.click('#draw-tools button[data-tool=laser]');
    const under = await canvasAt(page, 300, 200);
    await page.mouse.move(...at(300, 200));
    await page.mouse.down();
    await page.mouse.move(...at(301, 200));
    await until(async () => near(await displayAt(page, display, 301, 200), [255, 48, 48], 8), { ms: 15_000, every: 200, what: 'the laser on the display' });
    // Pictures keep coming (the pointer is moving); none shows the dot.
    for (let i = 0; i < 5; i += 1) {
      await page.mouse.move(...at(300 + (i % 2), 200));
      await new Promise((r) => setTimeout(r, 200));
      assert.ok(near(await canvasAt(page, 301, 200), under, 12), `the picture shows ${await canvasAt(page, 301, 200)}, not ${under}`);
    }
    await page.mouse.up();
    await until(async () => !near(await displayAt(page, display, 301, 200), [255, 48, 48], 8), { ms: 15_000, every: 200, what: 'the laser to go' });
  });

  await t.test('"Remove drawing" takes the stroke away', async () => {
    await page.click('#draw-off');
    await until(async () => !near(await canvasAt(page, 400, 520), [255, 128, 0]), { ms: 15_000, every: 200, what: 'the stroke to go from the picture' });
  });

  await page.click('#end');
  await page.waitForSelector('.ended-note');
  await helper.exited;
});
