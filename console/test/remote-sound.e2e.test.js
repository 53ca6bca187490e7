// The session's sound end to end on 127.0.0.1: a PulseAudio daemon and an X display of the test's
// own, another application playing a 1 kHz tone on that daemon's output, the console, the agent's
// real session process, and the viewer in headless Chromium. The computer's sound must play in the
// page once switched on; a call must ring on the display, be taken and hung up by the person there,
// and the microphone be let go again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { findChromium, launch } from '../testlib/browser.js';
import { consoleWithDevice, repoRoot, tempDir, until } from '../testlib/harness.js';
import { play, startPulse } from '../testlib/pulse.js';
import { rate, toneShare, toneWav } from '../testlib/sound.js';
import { click, startHelper, startXvfb } from '../testlib/xdisplay.js';

const program = path.resolve(process.env.VELLMOR_E2E_AGENT ?? path.join(repoRoot, 'build', 'vellmor-agent'));
const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');
// Where the call question and the on-call box show on the test's 640x400 display: the question's
// "Accept" button, and the box's "Hang up" (both as the dialogs lay themselves out).
const accept = { x: 110 + 304 + 48, y: 82 + 104 + 14 };
const hangUp = { x: 294 + 232 + 42, y: 320 + 17 + 15 };
const missing = ['Xvfb', 'pulseaudio', 'pactl', 'paplay'].find((tool) => !process.env.PATH.split(':').some((d) => fs.existsSync(path.join(d, tool))));
const skip = !fs.existsSync(program) ? 'the agent is not built (scripts/test builds build/ first)'
  : !chromium ? 'no chromium on PATH (scripts/setup installs Debian\'s)'
    : missing ? `${missing} is missing (scripts/setup installs it)` : false;

test('the computer\'s sound with the real session process', { skip, timeout: 180_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  const root = tempDir(t, 'vellmor-sound-e2e-');
  const pulse = await startPulse(t);
  const music = path.join(root, 'tone.wav');
  toneWav(music, 1000, 60);
  play(t, pulse, music);
  const voice = path.join(root, 'voice.wav');
  toneWav(voice, 700, 5);
  const display = await startXvfb(t, { width: 640, height: 400 });
  const c = await consoleWithDevice(t, { dataDir: path.join(root, 'console') });
  await c.agent.connect();

  const browser = await launch(chromium, {
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-audio-capture=${voice}`],
  });
  t.after(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.grantPermissions(['microphone'], { origin: c.base });
  const page = await context.newPage();
  await page.addInitScript(() => { window.screenProbe = { frames: [], tiles: [] }; });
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
  const helper = startHelper(t, { program, server: c.base, order, display, dir: root, env: { PULSE_SERVER: pulse } });
  t.after(() => t.diagnostic(`session process: ${helper.log().trim()}`));
  await page.waitForURL(/\/remote\/[0-9a-f-]{36}$/);
  await page.waitForSelector('#state:text("Connected")', { timeout: 30_000 });
  await page.waitForSelector('#sound-part:not([hidden])');
  const played = () => page.evaluate(() => window.screenProbe.sound.played.splice(0));

  await t.test('the computer\'s sound plays in the page', async () => {
    await page.check('#sound-on');
    // A second of what the page played that is mostly the computer's tone, after the first second
    // (the streams settle); on a busy machine a second with a gap in it is followed by another.
    let heard = [];
    let best = 0;
    await until(async () => {
      heard.push(...(await played()));
      if (heard.length < 2 * rate) return false;
      best = Math.max(best, toneShare(heard.slice(-rate).map((v) => v * 32768), 1000));
      heard = heard.slice(-rate);
      return best > 0.5;
    }, { ms: 30_000, what: 'a second of the computer\'s 1 kHz tone in the page' });
    assert.equal(await page.isChecked('#sound-on'), true);
  });

  await t.test('a call rings on the computer, the person takes it and hangs up, and the microphone is let go', async () => {
    await page.click('#call');
    await page.waitForSelector('#call-state:text("Ringing")', { timeout: 30_000 });
    // The person presses "Accept" once the question shows.
    await until(async () => {
      await click(display, accept.x, accept.y);
      return (await page.textContent('#call-state')) === 'On the call';
    }, { ms: 30_000, every: 300, what: 'the call to be taken on the computer' });
    assert.equal(await page.evaluate(() => window.screenProbe.sound.micHeld), true);
    await page.screenshot({ path: path.join(shots, 'screen-sound-e2e.png') });
    await until(async () => {
      await click(display, hangUp.x, hangUp.y);
      return (await page.textContent('#call-state')) === 'Ended';
    }, { ms: 30_000, every: 300, what: 'the person to hang up' });
    assert.equal(await page.textContent('#call-note'), 'The person at the computer hung up.');
    assert.equal(await page.evaluate(() => window.screenProbe.sound.micHeld), false);
    assert.equal(await page.isDisabled('#call'), false);
  });

  await t.test('"End session" ends the session process while its sound runs', async () => {
    await page.click('#end');
    await page.waitForSelector('.ended-note');
    await Promise.race([helper.exited, until(() => false, { ms: 20_000, what: 'the session process to exit' })]);
    assert.equal(helper.child.exitCode, 0, helper.log());
  });
});
