#!/usr/bin/env node
// Measures a screen session through the console on 127.0.0.1: an Xvfb display of its own
// (BENCH_SIZE, 1920x1080 unless told), the agent's real session process taking its picture from
// it, and the viewer page in headless Chromium; a session without recording, then one that the
// console records.
//   1. Capture to canvas: a small X client changes a 200x200 square's colour every 500 ms; the
//      page notes when each frame end arrives and when the frame is drawn. Prints the median and
//      95th percentile from the change to the arrival and to the drawing.
//   2. A still screen (the session without recording only): nothing changes for
//      BENCH_STILL_SECONDS (60 unless told) while the viewer stays; prints the session process's
//      processor time over that span as a share of one core.
//   3. Video: the viewer switches to H.264 while an X window scrolls text; prints the frames per
//      second and the bit rate reaching the viewer, and the rate controller's target ("pstats").
// Run: node console/bench/screen.js   (BENCH_SECONDS per part, 20 unless told; BENCH_BUSY=1 keeps
// another window scrolling during part 1 at 15 pictures a second, so that the device never idles;
// VELLMOR_AGENT names another agent program)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { createConsole } from '../lib/app.js';
import { findChromium, launch } from '../testlib/browser.js';
import { startClient, startHelper, startXvfb } from '../testlib/xdisplay.js';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const program = path.resolve(process.env.VELLMOR_AGENT ?? path.join(repoRoot, 'build', 'vellmor-agent'));
const seconds = Number(process.env.BENCH_SECONDS ?? 20);
const stillSeconds = Number(process.env.BENCH_STILL_SECONDS ?? 60);
// A process's user and system time so far, in seconds (Linux's /proc).
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in clock ticks of 1/100 s
}
const [width, height] = (process.env.BENCH_SIZE ?? '1920x1080').split('x').map(Number);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The helpers in testlib clean up through a test's after(); here at the end of the run.
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };

function quantile(sorted, q) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

const ms = (v) => `${v.toFixed(1)} ms`;

// One session: the parts above, recorded or not. Gives its lines.
async function session({ app, base, context, display, root, device, recorded, n }) {
  app.store.setMeta('recording.all', recorded ? '1' : '0');
  // A session made through the console's own modules; the order goes to the session process
  // started here.
  let order;
  const record = app.remote.open(device.id, { mode: 'screen', technician: 'bench' }, (o) => { order = o; return true; });
  const blink = await startClient(t, display, 'blink');
  const dir = path.join(root, `session-${n}`);
  fs.mkdirSync(dir);
  const helper = startHelper(t, { program, server: base, order, display, dir });
  const page = await context.newPage();
  await page.addInitScript(() => { window.screenProbe = { frames: [], tiles: [], pstats: [], at: { x: 100, y: 100 } }; });
  await page.goto(`${base}/remote/${record.id}`);
  await page.waitForSelector('#waiting[hidden]', { state: 'attached', timeout: 30_000 });
  await page.uncheck('#cursor');
  const busy = process.env.BENCH_BUSY === '1' ? await startClient(t, display, 'scroll', '+300+300') : null;
  if (busy) await page.selectOption('#fps', '15');
  await sleep(1000);

  // ---- 1. capture to canvas ----
  const from = blink.lines.length;
  await page.evaluate(() => { window.screenProbe.frames.length = 0; });
  await sleep(seconds * 1000);
  const changes = blink.lines.slice(from).filter((l) => l.startsWith('change ')).map((l) => {
    const [, at, colour] = l.split(' ');
    return { at: Number(at), rgb: [1, 3, 5].map((i) => parseInt(colour.slice(i, i + 2), 16)) };
  });
  const frames = await page.evaluate(() => window.screenProbe.frames);
  const arrive = [];
  const draw = [];
  const inPage = frames.map((f) => f.drawn - f.arrived).sort((a, b) => a - b);
  // The first frame drawn after the change that shows the square's new colour.
  for (const { at, rgb } of changes.slice(0, -1)) {
    const f = frames.find((x) => x.drawn >= at && x.px && x.px.every((v, i) => Math.abs(v - rgb[i]) <= 8));
    if (!f || f.arrived - at > 500) continue;
    arrive.push(f.arrived - at);
    draw.push(f.drawn - at);
  }
  arrive.sort((a, b) => a - b);
  draw.sort((a, b) => a - b);
  const lines = [
    `${recorded ? 'with recording' : 'without recording'}:`,
    `capture to canvas (${draw.length} of ${changes.length - 1} changes matched, tiles, ${busy ? 'another window scrolling, 15 pictures/s' : 'nothing else changing, the default options'}):`,
    `  change to frame arrival: median ${ms(quantile(arrive, 0.5))}, 95th percentile ${ms(quantile(arrive, 0.95))}`,
    `  change to frame drawn:   median ${ms(quantile(draw, 0.5))}, 95th percentile ${ms(quantile(draw, 0.95))}`,
    `  frame arrival to drawn (all ${inPage.length} frames): median ${ms(quantile(inPage, 0.5))}, 95th percentile ${ms(quantile(inPage, 0.95))}`,
  ];
  blink.child.kill('SIGTERM');
  busy?.child.kill('SIGTERM');

  // ---- 2. a still screen ----
  if (!recorded) {
    await sleep(2000);
    const cpu0 = cpuSeconds(helper.child.pid);
    const wall0 = performance.now();
    await sleep(stillSeconds * 1000);
    const share = (cpuSeconds(helper.child.pid) - cpu0) / ((performance.now() - wall0) / 1000);
    lines.push(`still screen for ${stillSeconds} s: the session process used ${(share * 100).toFixed(2)} % of a core`);
  }

  // ---- 3. video with a scrolling window ----
  const scroll = await startClient(t, display, 'scroll');
  await page.selectOption('#mode', 'h264');
  await page.waitForSelector('#stats:text-matches("H.264")', { timeout: 15_000 });
  await sleep(2000);
  const start = await page.evaluate(() => ({ at: performance.now(), video: window.screenProbe.video ?? 0, bytes: window.screenProbe.videoBytes ?? 0, stats: window.screenProbe.pstats.length }));
  await sleep(seconds * 1000);
  const end = await page.evaluate(() => ({ at: performance.now(), video: window.screenProbe.video ?? 0, bytes: window.screenProbe.videoBytes ?? 0, pstats: window.screenProbe.pstats }));
  const secs = (end.at - start.at) / 1000;
  const stats = end.pstats.slice(start.stats).filter((p) => p.mode === 'h264');
  const avg = (k) => stats.reduce((sum, p) => sum + (p[k] ?? 0), 0) / Math.max(1, stats.length);
  lines.push(
    `video, H.264, text scrolling 4 px every 33 ms in a 640x400 window on a ${width}x${height} screen (${secs.toFixed(1)} s):`,
    `  reaching the viewer: ${((end.video - start.video) / secs).toFixed(1)} frames/s drawn, ${(((end.bytes - start.bytes) * 8) / 1000 / secs).toFixed(0)} kbit/s`,
    `  the device's figures ("pstats", ${stats.length} reports): ${avg('fps').toFixed(1)} frames/s, ${((avg('kbs') * 1024 * 8) / 1000).toFixed(0)} kbit/s sent, rate controller target ${avg('kbps').toFixed(0)} kbit/s (from ${stats[0]?.kbps} to ${stats.at(-1)?.kbps}), engine ${stats[0]?.engine ?? '?'}`,
  );
  scroll.child.kill('SIGTERM');
  await page.click('#end');
  await Promise.race([helper.exited, sleep(10_000)]);
  await page.close();
  await app.recordings.close();
  const kept = app.store.recordingOfSession(record.id);
  if (kept) lines.push(`  recording: ${(kept.size_bytes / 1e6).toFixed(1)} MB, ${(kept.duration_ms / 1000).toFixed(0)} s, ${kept.complete ? 'complete' : `incomplete: ${kept.problem}`}`);
  return lines;
}

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vellmor-screen-bench-'));
  cleanups.push(() => fs.rmSync(root, { recursive: true, force: true }));
  const display = await startXvfb(t, { width, height });
  const app = createConsole({ dataDir: path.join(root, 'console') });
  cleanups.push(() => app.close());
  const { port } = await app.listen('127.0.0.1', 0);
  const base = `http://127.0.0.1:${port}`;
  const org = app.store.ensureOrg('Default');
  app.store.addEnrollToken({ orgId: org.id, token: 'bench-token' });
  const { device } = app.store.enrollDevice(app.store.validEnrollToken('bench-token'), { hostname: 'bench', machine_id: 'bench' }, '127.0.0.1');
  const signIn = await fetch(`${base}/api/session`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', Origin: base }, body: JSON.stringify({ password: app.password }),
  });
  const [name, value] = signIn.headers.get('set-cookie').split(';')[0].split('=');
  const browser = await launch(findChromium());
  cleanups.push(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  await context.addCookies([{ name, value, url: base }]);
  // A session without recording and one with, in one run.
  const lines = [];
  for (const [n, recorded] of [false, true].entries()) lines.push(...await session({ app, base, context, display, root, device, recorded, n }));
  process.stdout.write(`${lines.join('\n')}\n`);
}

try {
  await main();
} finally {
  for (const fn of cleanups.reverse()) await fn();
}
