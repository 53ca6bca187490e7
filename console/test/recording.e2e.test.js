// Recorded screen sessions end to end on 127.0.0.1: an X display of the test's own with a square
// that changes colour and a window of scrolling text, the console recording every screen session,
// the agent's real session process, and the live viewer in headless Chromium; then the player on
// the device page. A tiles session and an H.264 session each play back with the picture the live
// viewer showed: the live canvas is kept at several moments (just after a frame end was drawn, or
// a video frame), and the player, sought to the time those messages have in the recording, must
// show the same pixels, at the start, the middle and the end.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { what } from '../public/recording-format.js';
import { findChromium, launch } from '../testlib/browser.js';
import { consoleWithDevice, repoRoot, tempDir } from '../testlib/harness.js';
import { recordingsWhen, recordsOf } from '../testlib/recordings.js';
import { startClient, startHelper, startXvfb } from '../testlib/xdisplay.js';

const program = path.resolve(process.env.VELLMOR_E2E_AGENT ?? path.join(repoRoot, 'build', 'vellmor-agent'));
const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');
const missing = ['Xvfb', 'python3'].find((tool) => !process.env.PATH.split(':').some((d) => fs.existsSync(path.join(d, tool))))
  ?? (spawnSync('python3', ['-c', 'import tkinter']).status === 0 ? undefined : 'python3-tk');
const skip = !fs.existsSync(program) ? 'the agent is not built (scripts/test builds build/ first)'
  : !chromium ? 'no chromium on PATH (scripts/setup installs Debian\'s)'
    : missing ? `${missing} is missing (scripts/setup installs it)` : false;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// How two pictures (base64 RGBA of the same size) differ: the share of pixels that are not
// exactly the same, and the mean difference per channel.
function difference(a, b) {
  const x = Buffer.from(a, 'base64');
  const y = Buffer.from(b, 'base64');
  if (x.length !== y.length) return { size: false };
  let differ = 0;
  let sum = 0;
  for (let i = 0; i < x.length; i += 4) {
    const d = Math.abs(x[i] - y[i]) + Math.abs(x[i + 1] - y[i + 1]) + Math.abs(x[i + 2] - y[i + 2]);
    if (d) differ += 1;
    sum += d;
  }
  const n = x.length / 4;
  return { size: true, differ: differ / n, mean: sum / n / 3 };
}

// The moments of the recording that the live canvas was kept at: for each kept snapshot, the time
// of the message it was kept after, when no later tile or video frame has the same time (a seek
// shows everything up to its time).
function moments(records, snaps) {
  const picture = records.filter((r) => r.what & 1 && (r.body[0] === 1 || r.body[0] === 2 || r.body[0] === 8));
  const found = [];
  for (const s of snaps) {
    const i = picture.findIndex((r) => (s.what === 'frame' ? r.body[0] === 2 && r.body.readUInt32LE(1) === s.n
      : r.body[0] === 8 && r.body.readUInt32LE(6) === s.n));
    if (i < 0) continue;
    const t = picture[i].t;
    // Frame ends change nothing on the canvas.
    const next = picture.slice(i + 1).find((r) => r.body[0] !== 2);
    if (next && next.t <= t) continue;
    found.push({ ...s, t });
  }
  return found;
}

test('recorded screen sessions play back as the live viewer showed them', { skip, timeout: 240_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  const root = tempDir(t, 'vellmor-recording-e2e-');
  const display = await startXvfb(t, { width: 800, height: 600 });
  await startClient(t, display, 'blink');
  await startClient(t, display, 'scroll', '+140+160');
  // Whole pictures every two seconds, so that even short sessions have several points to seek from.
  const c = await consoleWithDevice(t, { dataDir: path.join(root, 'console'), recordingLimits: { keyEveryMs: 2000, keyBytes: 1, keyMaxMs: 4000 } });
  await c.agent.connect();
  assert.equal((await c.tech.call('POST', '/api/settings/recording', { record_all: true })).status, 200);

  const browser = await launch(chromium);
  t.after(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.on('pageerror', (err) => t.diagnostic(`page error: ${err.message}`));
  // The live viewer keeps its canvas about once a second, just after a frame end or a video frame
  // was drawn.
  await page.addInitScript(() => {
    window.snaps = [];
    let last = 0;
    window.screenProbe = {
      frames: [],
      tiles: [],
      snap(kind, n, g) {
        if (kind !== window.snapKind || performance.now() - last < 900) return;
        last = performance.now();
        const { width, height } = g.canvas;
        window.snaps.push({ what: kind, n, data: g.getImageData(0, 0, width, height).data.slice() });
      },
    };
    window.playerProbe = { seeks: [] };
  });
  page.on('dialog', (d) => d.accept());
  await page.goto(`${c.base}/signin`);
  await page.fill('#password', c.password);
  await page.click('button[type=submit]');
  await page.waitForURL(`${c.base}/devices`);
  const toBase64 = (px) => page.evaluate((i) => {
    const bytes = window.snaps[i].data;
    let s = '';
    for (let k = 0; k < bytes.length; k += 0x8000) s += String.fromCharCode(...bytes.subarray(k, k + 0x8000));
    return btoa(s);
  }, px);

  // One recorded session: opened from the device page, watched for `seconds`, then ended.
  async function session(name, { video = false, seconds = 7 } = {}) {
    await page.goto(`${c.base}/devices/${c.agent.deviceId}`);
    await page.waitForSelector('#device-body:not([hidden])');
    await page.click('button[data-action=remote_screen]');
    let order;
    do order = await c.agent.next(); while (order.type !== 'remote_start');
    fs.mkdirSync(path.join(root, name));
    const helper = startHelper(t, { program, server: c.base, order, display, dir: path.join(root, name) });
    await page.waitForURL(/\/remote\/[0-9a-f-]{36}$/);
    await page.waitForSelector('#rec .rec-pill:text("Recorded")', { timeout: 30_000 });
    await page.waitForSelector('#waiting[hidden]', { state: 'attached', timeout: 30_000 });
    await page.uncheck('#cursor');
    if (video) {
      await page.waitForSelector('#mode option[value=h264]:not([disabled])', { state: 'attached' });
      await page.selectOption('#mode', 'h264');
      await page.waitForSelector('#stats:text-matches("H.264")', { timeout: 15_000 });
    }
    await page.evaluate((kind) => { window.snapKind = kind; window.snaps.length = 0; }, video ? 'video' : 'frame');
    await sleep(seconds * 1000);
    await page.evaluate(() => { window.snapKind = ''; });
    const snaps = [];
    for (const [i, { what: kind, n }] of (await page.evaluate(() => window.snaps.map((x) => ({ what: x.what, n: x.n })))).entries()) {
      snaps.push({ what: kind, n, data: await toBase64(i) });
    }
    await page.screenshot({ path: path.join(shots, `recording-live-${name}.png`) });
    await page.click('#end');
    await page.waitForSelector('.ended-note');
    await Promise.race([helper.exited, sleep(20_000)]);
    return { id: order.session, snaps, log: helper.log };
  }

  // Plays the session's recording on the device page and compares three moments with the live
  // canvas, the middle one last so that it is sought to from later on.
  async function compare(s, { tolerance }) {
    const listed = await recordingsWhen(c.tech, c.agent.deviceId, (l) => l.some((r) => r.session_id === s.id && r.ended_at));
    const r = listed.recordings.find((x) => x.session_id === s.id);
    assert.equal(r.state, 'complete', `${r.state}: ${r.problem}`);
    const { index, records } = await recordsOf(c.app.recordings.file(c.app.store.recording(r.id, c.agent.deviceId)));
    assert.ok(index.points.length >= 2, `${index.points.length} points to seek from`);
    const found = moments(records, s.snaps);
    if (found.length < 3) t.diagnostic(`kept: ${JSON.stringify(s.snaps.map((x) => [x.what, x.n]))}; video in the recording: ${JSON.stringify(records.filter((x) => x.what & 1 && x.body[0] === 8).slice(0, 5).map((x) => [x.t, x.body.readUInt32LE(6)]))}`);
    assert.ok(found.length >= 3, `${found.length} of ${s.snaps.length} kept pictures found in the recording`);
    const middle = found[Math.floor(found.length / 2)];
    const picks = [found[0], found.at(-1), middle];
    await page.goto(`${c.base}/devices/${c.agent.deviceId}`);
    await page.click(`table.recordings tr[data-recording="${r.id}"] button:text("Play")`);
    await page.waitForFunction(() => window.playerProbe.seeks.length > 0 && window.player);
    const results = [];
    for (const m of picks) {
      await page.evaluate((ms) => window.player.seek(ms), m.t);
      const played = await page.evaluate(() => {
        const canvas = document.querySelector('.player-screen canvas');
        const bytes = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        let text = '';
        for (let k = 0; k < bytes.length; k += 0x8000) text += String.fromCharCode(...bytes.subarray(k, k + 0x8000));
        return btoa(text);
      });
      const d = difference(m.data, played);
      const seek = await page.evaluate(() => window.playerProbe.seeks.at(-1));
      results.push({ at: m.t, ...d, seekMs: Math.round(seek.ms), from: seek.from, replayed: seek.records, drawn: seek.drawn });
    }
    t.diagnostic(`${s.id}: ${JSON.stringify(results)}`);
    for (const x of results) {
      assert.ok(x.size, `the player's picture at ${x.at} ms has the live picture's size`);
      assert.ok(x.differ <= tolerance.differ && x.mean <= tolerance.mean, `at ${x.at} ms the player differs from the live viewer: ${JSON.stringify(x)}`);
    }
    assert.ok(results.at(-1).from > 0, 'the middle is sought from a point after the start');
    return r;
  }

  await t.test('a tiles session', async () => {
    const s = await session('tiles');
    // Tiles are PNG and JPEG pictures that the browser decodes the same way each time.
    await compare(s, { tolerance: { differ: 0, mean: 0 } });
    await page.screenshot({ path: path.join(shots, 'recording-player-tiles.png'), fullPage: true });
  });

  await t.test('an H.264 session', async (st) => {
    const support = await page.evaluate(async () => {
      if (typeof VideoDecoder === 'undefined') return 'no VideoDecoder';
      return (await VideoDecoder.isConfigSupported({ codec: 'avc1.4D0033' })).supported ? '' : 'VideoDecoder has no H.264 decoder';
    });
    if (support) {
      st.skip(`this Chromium cannot decode H.264: ${support}`);
      return;
    }
    const s = await session('video', { video: true, seconds: 8 });
    // The same decoder on the same frames: any difference is the drawing's, and small.
    await compare(s, { tolerance: { differ: 0.01, mean: 0.5 } });
    await page.screenshot({ path: path.join(shots, 'recording-player-video.png'), fullPage: true });
  });
});
