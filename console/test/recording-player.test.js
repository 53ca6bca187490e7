// The recordings on the device page and the viewer's switch, in Chromium against a scripted
// device whose picture is known at every frame: the list with its states and SHA-256, and the
// player, whose seeks must show the device's picture exactly as it was at the chosen time, which
// plays at 8× to the end, and whose timeline marks the technician's input. Screenshots go to
// build/console-screenshots/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { WebSocket } from 'ws';

import { what } from '../public/recording-format.js';
import { findChromium, launch } from '../testlib/browser.js';
import { consoleWithDevice, repoRoot } from '../testlib/harness.js';
import { recordingsWhen, recordsOf } from '../testlib/recordings.js';
import { screenDevice } from '../testlib/screen-device.js';

const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The canvas's colour at the middle of each 64-pixel tile of a w×h picture, row by row.
function tileColours(page, w, h) {
  return page.evaluate(([w, h]) => {
    const canvas = document.querySelector('.player-screen canvas');
    if (canvas.width !== w || canvas.height !== h) return `${canvas.width}x${canvas.height}`;
    const g = canvas.getContext('2d');
    const out = [];
    for (let y = 32; y < h; y += 64) for (let x = 32; x < w; x += 64) out.push([...g.getImageData(x, y, 1, 1).data.subarray(0, 3)]);
    return out;
  }, [w, h]);
}

test('recordings on the device page and the viewer\'s switch', { skip: chromium ? false : 'no chromium on PATH (scripts/setup installs Debian\'s)', timeout: 180_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  // A whole picture asked for twice a second, so that a short recording has several points.
  const c = await consoleWithDevice(t, { recordingLimits: { keyEveryMs: 500, keyBytes: 1, keyMaxMs: 1000 } });
  await c.agent.connect();
  const browser = await launch(chromium);
  t.after(() => browser.close());
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
  page.on('pageerror', (err) => t.diagnostic(`page error: ${err.message}`));
  page.on('dialog', (d) => d.accept());
  await page.addInitScript(() => { window.playerProbe = { seeks: [] }; });
  await page.goto(`${c.base}/signin`);
  await page.fill('#password', c.password);
  await page.click('button[type=submit]');
  await page.waitForURL(`${c.base}/devices`);

  const open = async () => {
    const next = c.agent.next();
    await c.tech.call('POST', `/api/devices/${c.agent.deviceId}/remote`, { mode: 'screen' });
    const order = await next;
    const device = screenDevice(c.base, order, { w: 320, h: 192 });
    t.after(() => device.ws.terminate());
    await device.opened;
    return { id: order.session, device };
  };
  const w = 320;
  const h = 192;

  await t.test('the viewer records the session when the technician switches it on, and says so', async () => {
    const { id, device } = await open();
    await page.goto(`${c.base}/remote/${id}`);
    await page.waitForSelector('#record');
    device.screen();
    device.frame();
    await page.waitForSelector('#waiting[hidden]', { state: 'attached' });
    await page.click('#record');
    await page.waitForSelector('#rec .rec-pill:text("Recorded")');
    await device.hears((m) => m.type === 'rec' && m.on === true);
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 800 });
      await page.screenshot({ path: path.join(shots, `screen-recorded-${width}.png`) });
    }
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.click('#end');
    await page.waitForSelector('.ended-note');
  });

  // The second recording: every screen session is recorded; the device's picture after each of
  // its frames is kept beside it.
  await c.tech.call('POST', '/api/settings/recording', { record_all: true });
  const { id, device } = await open();
  const viewer = new WebSocket(`${c.base.replace(/^http/, 'ws')}/api/remote/${id}/relay`, { headers: { Cookie: c.tech.cookie, Origin: c.base } });
  t.after(() => viewer.terminate());
  await new Promise((resolve) => viewer.once('open', resolve));
  const say = (v) => viewer.send(JSON.stringify(v));
  const pictures = new Map();
  device.screen();
  for (let i = 0; i < 15; i += 1) device.paint(i, [i * 16, 128, 255 - i * 16]);
  pictures.set(device.frame(), Array.from({ length: 15 }, (_, i) => device.at((i % 5) * 64, Math.floor(i / 5) * 64)));
  for (let step = 1; step <= 40; step += 1) {
    device.paint((step * 7) % 15, [(step * 53) % 256, (step * 97) % 256, (step * 29) % 256]);
    if (step % 3 === 0) device.paint((step * 4) % 15, [step * 6, 0, 90]);
    const n = device.frame();
    pictures.set(n, Array.from({ length: 15 }, (_, i) => device.at((i % 5) * 64, Math.floor(i / 5) * 64)));
    if (step % 10 === 2) say({ t: 'kd', c: 'KeyA' });
    if (step % 10 === 7) say({ t: 'd', b: 0 });
    // A key and a click in the same second: the timeline shows both.
    if (step === 38) {
      say({ t: 'kd', c: 'KeyB' });
      say({ t: 'd', b: 0 });
    }
    await sleep(60);
  }
  say({ type: 'ended' });
  viewer.close();
  const listed = await recordingsWhen(c.tech, c.agent.deviceId, (l) => l.length === 2 && l.every((r) => r.ended_at));
  const r = listed.recordings[0];
  const { index, records } = await recordsOf(c.app.recordings.file(c.app.store.recording(r.id, c.agent.deviceId)));
  assert.ok(index.points.length >= 3, `${index.points.length} points from which the picture is whole`);
  // When each frame end came: the picture at that time is the device's after that frame.
  const frameEnds = records.filter((x) => x.what === what.agentBinary && x.body[0] === 2).map((x) => ({ n: x.body.readUInt32LE(1), t: x.t }));

  await t.test('the device page lists the recordings with their state, size and SHA-256', async () => {
    await page.goto(`${c.base}/devices/${c.agent.deviceId}`);
    const row = `table.recordings tr[data-recording="${r.id}"]`;
    await page.waitForSelector(row);
    const text = await page.textContent(row);
    assert.match(text, /Technician/);
    assert.match(text, /Complete/);
    assert.ok(text.includes(r.sha256), 'the whole SHA-256 is shown');
    assert.match(await page.textContent('#rec-space'), /^2 of this device's, /);
    assert.equal(await page.$eval('#rec-all', (x) => x.checked), true);
  });

  await t.test('a seek shows the picture as it was at the chosen time', async () => {
    await page.click(`table.recordings tr[data-recording="${r.id}"] button:text("Play")`);
    await page.waitForFunction(() => window.playerProbe.seeks.length === 1);
    // Early, in the middle and late; the last seek goes back to the middle again.
    const picks = [frameEnds[3], frameEnds[Math.floor(frameEnds.length / 2)], frameEnds.at(-2), frameEnds[Math.floor(frameEnds.length / 2) + 1]];
    for (const f of picks) {
      await page.evaluate((ms) => window.player.seek(ms), f.t);
      assert.deepEqual(await tileColours(page, w, h), pictures.get(f.n), `frame ${f.n} at ${f.t} ms`);
    }
    const seeks = await page.evaluate(() => window.playerProbe.seeks.slice(1));
    t.diagnostic(`seeks: ${JSON.stringify(seeks)}`);
    assert.ok(seeks.some((s) => s.from > 0), 'a seek starts at a later point, not at the beginning');
    assert.ok(seeks.some((s) => s.drawn < s.records), 'tiles painted over later are not drawn');
    // Dragging the position does the same.
    await page.$eval('#player-position', (x, ms) => { x.value = String(ms); x.dispatchEvent(new Event('change')); }, picks[0].t);
    await page.waitForFunction((ms) => window.playerProbe.seeks.at(-1).target === ms, picks[0].t);
    assert.deepEqual(await tileColours(page, w, h), pictures.get(picks[0].n));
  });

  await t.test('it plays at 8× to the end, and the timeline marks the input', async () => {
    await page.selectOption('#player-speed', '8');
    await page.click('#player-play');
    await page.waitForSelector('.player[data-state=ended]', { timeout: 20_000 });
    assert.deepEqual(await tileColours(page, w, h), pictures.get(frameEnds.at(-1).n));
    assert.match(await page.textContent('#player-time'), /^(\d+:\d\d) \/ \1$/);
    assert.ok(await page.$('.timeline .mark.keys'), 'key presses are marked');
    assert.ok(await page.$('.timeline .mark.pointer'), 'clicks are marked');
    const shared = await page.$$eval('.timeline .mark:not(.gap)', (list) => {
      const at = new Map();
      for (const m of list) at.set(m.style.left, [...(at.get(m.style.left) ?? []), m.classList[1]]);
      return [...at.values()].some((kinds) => kinds.includes('keys') && kinds.includes('pointer'));
    });
    assert.ok(shared, 'a second with a key and a click shows both');
    assert.match(await page.textContent('#player-input'), /Pressed the left button|Key KeyA/);
    await page.evaluate(() => window.player.seek(window.player.duration / 2));
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 900 });
      await page.locator('#recordings').screenshot({ path: path.join(shots, `device-recordings-${width}.png`) });
    }
    const sideways = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(sideways <= 0, `the page scrolls ${sideways} px sideways at a phone's width`);
  });
});
