// The clipboard of a screen session end to end on 127.0.0.1: an X display of the test's own, the
// console, the agent's real session process, xclip standing for the person's programs, and the
// viewer in headless Chromium with the clipboard permissions granted. Text copied on the display
// must reach the browser's clipboard and the reverse; a picture must arrive as one.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { findChromium, launch } from '../testlib/browser.js';
import { consoleWithDevice, repoRoot, tempDir, until } from '../testlib/harness.js';
import { startHelper, startXvfb } from '../testlib/xdisplay.js';

const program = path.resolve(process.env.VELLMOR_E2E_AGENT ?? path.join(repoRoot, 'build', 'vellmor-agent'));
const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');
const missing = ['Xvfb', 'xclip'].find((tool) => !process.env.PATH.split(':').some((d) => fs.existsSync(path.join(d, tool))));
const skip = !fs.existsSync(program) ? 'the agent is not built (scripts/test builds build/ first)'
  : !chromium ? 'no chromium on PATH (scripts/setup installs Debian\'s)'
    : missing ? `${missing} is missing (scripts/setup installs it)` : false;

// xclip copying `data` on the display as `target`, in the foreground until another program takes
// the clipboard; ended with the test.
function copyOnDisplay(t, display, data, target = 'UTF8_STRING') {
  const child = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', target, '-i'], { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'ignore', 'ignore'] });
  child.stdin.end(data);
  t.after(() => child.exitCode === null && child.signalCode === null && child.kill('SIGKILL'));
  return child;
}

function pasteOnDisplay(display, target = 'UTF8_STRING') {
  return new Promise((resolve) => {
    execFile('xclip', ['-selection', 'clipboard', '-o', '-t', target], { env: { ...process.env, DISPLAY: display }, encoding: 'buffer' },
      (err, stdout) => resolve(err ? Buffer.alloc(0) : stdout));
  });
}

test('clipboard of a screen session with the real session process', { skip, timeout: 180_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  const root = tempDir(t, 'vellmor-clip-e2e-');
  const display = await startXvfb(t, { width: 640, height: 480 });
  const c = await consoleWithDevice(t, { dataDir: path.join(root, 'console') });
  await c.agent.connect();

  const browser = await launch(chromium);
  t.after(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: c.base });
  const page = await context.newPage();
  page.on('pageerror', (err) => t.diagnostic(`page error: ${err.message}`));
  await page.goto(`${c.base}/signin`);
  await page.fill('#password', c.password);
  await page.click('button[type=submit]');
  await page.waitForURL(`${c.base}/devices`);
  await page.goto(`${c.base}/devices/${c.agent.deviceId}`);
  await page.waitForSelector('#device-body:not([hidden])');
  await page.click('button[data-action=remote_screen]');
  let order;
  do order = await c.agent.next(); while (order.type !== 'remote_start');
  const helper = startHelper(t, { program, server: c.base, order, display, dir: root });
  t.after(() => t.diagnostic(`session process: ${helper.log().trim()}`));
  await page.waitForURL(/\/remote\/[0-9a-f-]{36}$/);
  await page.waitForSelector('#state:text("Connected")', { timeout: 30_000 });
  await page.waitForSelector('#clip-panel:not([hidden])');
  await page.bringToFront();
  await page.waitForSelector('#clip-state:text("Copying on either side reaches the other.")');

  const browserText = () => page.evaluate(() => navigator.clipboard.readText());

  await t.test('text copied on the display appears in the browser\'s clipboard', async () => {
    copyOnDisplay(t, display, 'copied on the display: grüße');
    await until(async () => (await browserText()) === 'copied on the display: grüße', { ms: 10_000, what: 'the browser\'s clipboard' });
    await page.waitForSelector('#clip-from pre:text("copied on the display")');
  });

  await t.test('text copied in the browser can be pasted on the display', async () => {
    await page.evaluate(() => navigator.clipboard.writeText('copied in the browser: 100 €'));
    let pasted = '';
    await until(async () => (pasted = (await pasteOnDisplay(display)).toString()) === 'copied in the browser: 100 €',
      { ms: 10_000, what: `the display's clipboard (so far "${pasted}")` });
    await page.waitForSelector('#clip-sent:text("On the device\'s clipboard since")');
  });

  await t.test('a picture copied on the display arrives as a picture', async () => {
    // A 3 x 2 PNG of three colours over two rows.
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAYAAACddGYaAAAAGElEQVR4nGP4z8Dwn+EEA4j6D0ZAAswCAKYjDrv4ke2vAAAAAElFTkSuQmCC', 'base64');
    copyOnDisplay(t, display, png, 'image/png');
    await until(async () => (await page.evaluate(async () => (await navigator.clipboard.read())[0].types)).includes('image/png'),
      { ms: 10_000, what: 'a picture in the browser\'s clipboard' });
    await page.waitForSelector('#clip-from .muted:text("A picture of 3 × 2 pixels")');
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 900 });
      const sideways = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(sideways <= 0, `the page scrolls sideways by ${sideways} px at ${width}`);
      await page.locator('#clip-panel').screenshot({ path: path.join(shots, `screen-clip-e2e-${width}.png`) });
    }
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.screenshot({ path: path.join(shots, 'screen-clip-e2e-page.png'), fullPage: true });
  });

  await page.click('#end');
  assert.equal(await helper.exited, 0);
});
