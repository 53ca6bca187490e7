// The viewer's sound and calls in Chromium, against a stand-in for the device's side of the relay
// that speaks the device's sound messages: the computer's sound (a 1 kHz tone as stream 0) plays in
// the page once switched on, a call rings and connects, the person's voice (500 Hz, stream 1) plays,
// and the technician's microphone (Chromium's fake one, playing a 700 Hz file) reaches the device
// as voice frames, asked for only when the call is placed. Screenshots go to
// build/console-screenshots/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { WebSocket } from 'ws';

import { decodeFrame, encodeFrame, newCoder } from '../public/screen-adpcm.js';
import { findChromium, launch } from '../testlib/browser.js';
import { consoleWithDevice, repoRoot, tempDir, until } from '../testlib/harness.js';
import { tone, toneShare, toneWav } from '../testlib/sound.js';

const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');
const rate = 16000;

// The device's sound side: stream 0 while the sound is on and no call runs, stream 1 during a call,
// and every voice frame the viewer sends, decoded.
function standInDevice(ws) {
  const d = { texts: [], voice: [], voiceFrames: 0, sound: false, call: '' };
  const coders = [newCoder(), newCoder()];
  const at = [0, 0];
  const say = (v) => ws.send(JSON.stringify(v));
  const timer = setInterval(() => {
    const stream = d.call === 'active' ? 1 : d.sound ? 0 : -1;
    if (stream < 0) return;
    ws.send(encodeFrame(coders[stream], tone(stream === 1 ? 500 : 1000, 320, at[stream]), [6, stream]));
    at[stream] += 320;
  }, 20);
  ws.on('close', () => clearInterval(timer));
  ws.on('message', (data, binary) => {
    if (binary) {
      const bytes = new Uint8Array(data);
      if (bytes[0] !== 7) return;
      d.voiceFrames += 1;
      const s = decodeFrame(bytes.subarray(1));
      if (s) d.voice.push(...s);
      return;
    }
    const m = JSON.parse(data.toString());
    d.texts.push(m);
    if (m.t === 'sound') {
      d.sound = m.v === 1;
      say({ type: 'sound', on: d.sound });
    } else if (m.t === 'call' && m.a === 'ring') {
      d.call = 'ringing';
      say({ type: 'call', state: 'ringing', said: "Ringing on the computer's screen." });
      setTimeout(() => {
        d.call = 'active';
        say({ type: 'call', state: 'active', said: 'On the call.' });
      }, 300);
    } else if (m.t === 'call' && m.a === 'hangup') {
      d.call = '';
      say({ type: 'call', state: 'ended', said: 'You hung up.' });
    }
  });
  d.say = say;
  return d;
}

test('the viewer plays the computer\'s sound and calls both ways', { skip: chromium ? false : 'no chromium on PATH (scripts/setup installs Debian\'s)', timeout: 120_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  const dir = tempDir(t, 'vellmor-sound-viewer-');
  const wav = path.join(dir, 'voice.wav');
  toneWav(wav, 700, 5);
  const c = await consoleWithDevice(t);
  await c.agent.connect();
  const browser = await launch(chromium, {
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-audio-capture=${wav}`],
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

  const order = c.agent.next();
  const res = await c.tech.call('POST', `/api/devices/${c.agent.deviceId}/remote`, { mode: 'screen', technician: 'Dana' });
  assert.equal(res.status, 201, JSON.stringify(res.data));
  const o = await order;
  const ws = new WebSocket(`${c.base.replace(/^http/, 'ws')}/api/agent/remote?session=${o.session}`, {
    headers: { Authorization: `Bearer ${o.ticket}`, 'User-Agent': 'VellmorAgent/0.8.37' },
  });
  t.after(() => ws.terminate());
  await new Promise((resolve, reject) => ws.once('open', resolve).once('error', reject));
  const device = standInDevice(ws);
  device.say({ type: 'caps', picture: 2, sound: 1, voice: 1, video: ['h264'] });
  device.say({ type: 'screen', w: 800, h: 500, fw: 800, fh: 500, sc: 1 });
  await page.goto(`${c.base}/remote/${o.session}`);
  await page.waitForSelector('#sound-part:not([hidden])');
  await page.waitForSelector('#call-part:not([hidden])');

  const shotAt = async (name) => {
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 900 });
      await page.screenshot({ path: path.join(shots, `${name}-${width}.png`), fullPage: true });
    }
    await page.setViewportSize({ width: 1280, height: 900 });
  };
  const played = () => page.evaluate(() => window.screenProbe.sound.played.splice(0));
  const micRequests = () => page.evaluate(() => window.screenProbe.sound.micRequests);

  await t.test('the computer\'s sound plays once switched on, and the microphone is not asked for', async () => {
    await page.check('#sound-on');
    await until(() => device.texts.some((m) => m.t === 'sound' && m.v === 1), { what: 'the sound switch' });
    let heard = [];
    await until(async () => {
      heard.push(...(await played()));
      return heard.length >= rate;
    }, { ms: 20_000, what: 'a second of sound played in the page' });
    heard = heard.slice(-8000).map((v) => v * 32768);
    assert.ok(toneShare(heard, 1000) > 0.5, `1 kHz share ${toneShare(heard, 1000)}`);
    assert.equal(await micRequests(), 0);
    assert.equal(device.voiceFrames, 0);
    await shotAt('screen-sound-on');
  });

  await t.test('a call rings, connects, and carries the voices both ways', async () => {
    await page.click('#call');
    await page.waitForSelector('#call-state:text("On the call")', { timeout: 15_000 });
    const ring = device.texts.find((m) => m.t === 'call' && m.a === 'ring');
    assert.deepEqual(ring, { t: 'call', a: 'ring', from: 'Dana' });
    assert.equal(await micRequests(), 1);
    assert.equal(await page.evaluate(() => window.screenProbe.sound.micHeld), true);
    assert.equal(await page.textContent('#call-note'), 'On the call.');
    assert.equal(await page.isDisabled('#call'), true);
    // The technician's microphone reaches the device as 20 ms voice frames...
    await until(() => device.voice.length >= 2 * rate, { ms: 20_000, what: 'two seconds of the technician\'s voice' });
    const said = device.voice.slice(-rate);
    assert.ok(toneShare(said, 700) > 0.5, `700 Hz share ${toneShare(said, 700)}`);
    assert.equal(device.voice.length, device.voiceFrames * 320);
    // ...and the person's voice plays in the page.
    await played();
    let heard = [];
    await until(async () => {
      heard.push(...(await played()));
      return heard.length >= rate;
    }, { ms: 20_000, what: 'the person\'s voice played in the page' });
    heard = heard.slice(-8000).map((v) => v * 32768);
    assert.ok(toneShare(heard, 500) > 0.5, `500 Hz share ${toneShare(heard, 500)}`);
    await shotAt('screen-call-active');

    await page.click('#hangup');
    await page.waitForSelector('#call-state:text("Ended")');
    assert.equal(await page.textContent('#call-note'), 'You hung up.');
    // The microphone is let go.
    assert.equal(await page.evaluate(() => window.screenProbe.sound.micHeld), false);
    assert.equal(await page.isDisabled('#call'), false);
  });

  await t.test('a sound that breaks down is shown with its reason', async () => {
    device.sound = false;
    device.say({ type: 'sound', on: false, err: "The computer's sound stopped: the sound server went away." });
    await page.waitForSelector('#sound-note:text("the sound server went away")');
    assert.equal(await page.isChecked('#sound-on'), false);
    await shotAt('screen-sound-stopped');
  });
});
