#!/usr/bin/env node
// Measures the direct link's bandwidth estimator under a capped link: the agent's real session
// process in one network namespace, headless Chromium in another, joined through two tap devices,
// two vde switches and a wirefilter that adds delay and caps the bandwidth (this kernel has no
// netem). The console stays on 127.0.0.1 and each namespace reaches it through a forwarder. The X
// display keeps a window of changing squares (BENCH_PICTURE=scroll: scrolling text), so that the
// encoder always has something to send. For each cap
// it prints, every two seconds, the estimator's target (the rate the screen loop runs the video at,
// from "pstats"), the frames a second the viewer drew from the track, the pictures a second it drew
// otherwise (video messages and tile frames over the data channel or the relay) and whether it still
// holds the direct link (else why it dropped it), then the medians of the second half.
// Run as root: node console/bench/direct-cap.js   (BENCH_SECONDS per cap, 60 unless told;
// BENCH_CAPS in kbit/s, "2000,500" unless told; BENCH_DELAY_MS one way, 20 unless told;
// BENCH_AGENT_LOG names a file to keep the session process's log in)
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { createConsole } from '../lib/app.js';
import { findChromium, launch } from '../testlib/browser.js';
import { chromiumIn, forwardInto, netnsMissing } from '../testlib/netns.js';
import { startClient, startHelper, startXvfb } from '../testlib/xdisplay.js';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const program = path.resolve(process.env.VELLMOR_AGENT ?? path.join(repoRoot, 'build', 'vellmor-agent'));
const seconds = Number(process.env.BENCH_SECONDS ?? 60);
const caps = (process.env.BENCH_CAPS ?? '2000,500').split(',').map(Number);
const delayMs = Number(process.env.BENCH_DELAY_MS ?? 20);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };
const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'inherit'] });

function median(v) {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
}

// Two namespaces, each with a tap device plugged into a vde switch of its own; the switches are
// joined by the wirefilter that setCap starts.
function makeLink(dir) {
  const tag = crypto.randomBytes(3).toString('hex');
  const net3 = 16 + (crypto.randomBytes(1)[0] % 200);
  const sides = ['a', 'b'].map((s, i) => ({ ns: `vlm-bench-${s}-${tag}`, tap: `vt${s}${tag}`, addr: `10.215.${net3}.${i + 1}`, sw: path.join(dir, `sw-${s}`) }));
  const daemons = [];
  // The switch ends when its standard input does: it gets a pipe that stays open.
  const run = (cmd, args) => {
    const child = spawn(cmd, args, { stdio: ['pipe', 'ignore', 'inherit'] });
    daemons.push(child);
    return child;
  };
  for (const s of sides) {
    ip('netns', 'add', s.ns);
    cleanups.push(() => ip('netns', 'del', s.ns));
    ip('-n', s.ns, 'link', 'set', 'lo', 'up');
    ip('-n', s.ns, 'tuntap', 'add', 'dev', s.tap, 'mode', 'tap');
    ip('-n', s.ns, 'addr', 'add', `${s.addr}/24`, 'dev', s.tap);
    ip('-n', s.ns, 'link', 'set', s.tap, 'up');
    run('vde_switch', ['-s', s.sw]);
  }
  cleanups.push(() => daemons.forEach((d) => d.kill('SIGKILL')));
  let filter = null;
  return {
    sides,
    async plug() {
      await sleep(300);  // the switches' sockets
      for (const s of sides) run('ip', ['netns', 'exec', s.ns, 'vde_plug2tap', '-s', s.sw, s.tap]);
    },
    // Caps both directions at `kbps` with `delayMs` each way.
    async setCap(kbps) {
      if (filter) {
        filter.kill('SIGKILL');
        await new Promise((r) => filter.once('exit', r));
      }
      filter = run('wirefilter', ['-v', `${sides[0].sw}:${sides[1].sw}`, '-d', String(delayMs), '-b', String(Math.round((kbps * 1000) / 8))]);
      await sleep(200);
    },
  };
}

async function main() {
  const missing = netnsMissing();
  if (missing) throw new Error(missing);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vellmor-direct-bench-'));
  cleanups.push(() => fs.rmSync(root, { recursive: true, force: true }));
  const link = makeLink(root);
  await link.plug();
  await link.setCap(caps[0]);
  const [a, b] = link.sides;

  const display = await startXvfb(t, { width: 1024, height: 768 });
  await startClient(t, display, process.env.BENCH_PICTURE ?? 'noise', '+0+0');
  const app = createConsole({ dataDir: path.join(root, 'console') });
  cleanups.push(() => app.close());
  const { port } = await app.listen('127.0.0.1', 0);
  const base = `http://127.0.0.1:${port}`;
  await forwardInto(t, a.ns, port, root);
  await forwardInto(t, b.ns, port, root);

  const org = app.store.ensureOrg('Default');
  app.store.addEnrollToken({ orgId: org.id, token: 'bench-token' });
  const { device } = app.store.enrollDevice(app.store.validEnrollToken('bench-token'), { hostname: 'bench', machine_id: 'bench' }, '127.0.0.1');
  let order;
  const record = app.remote.open(device.id, { mode: 'screen', technician: 'bench' }, (o) => { order = o; return true; });
  const signIn = await fetch(`${base}/api/session`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', Origin: base }, body: JSON.stringify({ password: app.password }),
  });
  const [name, value] = signIn.headers.get('set-cookie').split(';')[0].split('=');

  const helper = startHelper(t, { program, server: base, order, display, dir: root, prefix: ['ip', 'netns', 'exec', a.ns] });
  const browser = await launch(chromiumIn(b.ns, findChromium(), root), ['--disable-features=WebRtcHideLocalIpsWithMdns']);
  cleanups.push(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  await context.addCookies([{ name, value, url: base }]);
  const page = await context.newPage();
  page.on('console', (m) => m.type() === 'warning' && process.stderr.write(`browser: ${m.text()}\n`));
  await page.addInitScript(() => { window.screenProbe = { frames: [], tiles: [], pstats: [] }; });
  await page.goto(`${base}/remote/${record.id}`);
  await page.waitForFunction(() => window.screenProbe.direct?.open === true, null, { timeout: 30_000 }).catch(async (err) => {
    const p = await page.evaluate(() => ({ rtc: window.screenProbe.rtc, offer: window.screenProbe.offerSDP, answer: window.screenProbe.answerSDP }));
    let log = "(no agent.log)";
    try { log = helper.agentLog(); } catch { /* none */ }
    throw new Error(`${err.message}\n${JSON.stringify(p, null, 1)}\n${log}\nstderr: ${helper.log()} exit ${helper.child.exitCode} ${helper.child.signalCode}`);
  });
  await page.uncheck('#sharpen');
  await page.selectOption('#fps', '15');
  await page.selectOption('#mode', 'h264');
  await page.waitForFunction(() => (window.screenProbe.trackFrames ?? 0) > 0, null, { timeout: 60_000 });
  const path0 = await page.textContent('#path');
  process.stdout.write(`direct link: ${path0.trim()}; ${delayMs} ms each way\n`);

  for (const cap of caps) {
    await link.setCap(cap);
    process.stdout.write(`\ncap ${cap} kbit/s for ${seconds} s\n   s  target kbit/s  viewer fps  other fps  link\n`);
    const rows = [];
    let lastFrames = await page.evaluate(() => window.screenProbe.trackFrames ?? 0);
    let lastOthers = await page.evaluate(() => (window.screenProbe.video ?? 0) + window.screenProbe.frames.length);
    let lastAt = Date.now();
    for (let s = 2; s <= seconds; s += 2) {
      await sleep(2000);
      const { frames, others, pstats, direct } = await page.evaluate(() => ({
        frames: window.screenProbe.trackFrames ?? 0,
        others: (window.screenProbe.video ?? 0) + window.screenProbe.frames.length,
        pstats: window.screenProbe.pstats.at(-1),
        direct: window.screenProbe.direct,
      }));
      const now = Date.now();
      const fps = ((frames - lastFrames) * 1000) / (now - lastAt);
      const otherFps = ((others - lastOthers) * 1000) / (now - lastAt);
      lastFrames = frames;
      lastOthers = others;
      lastAt = now;
      const target = pstats?.track === 1 ? pstats.kbps : NaN;
      rows.push({ s, target, fps });
      const via = direct?.open ? 'direct' : `relay (${direct?.reason ?? 'no link'})`;
      process.stdout.write(`${String(s).padStart(4)}  ${String(target).padStart(13)}  ${fps.toFixed(1).padStart(10)}  ${otherFps.toFixed(1).padStart(9)}  ${via}\n`);
    }
    const late = rows.slice(Math.floor(rows.length / 2));
    process.stdout.write(`second half: target median ${median(late.map((r) => r.target))} kbit/s against the cap of ${cap}; `
      + `viewer ${median(late.map((r) => r.fps)).toFixed(1)} fps\n`);
  }
  const log = helper.agentLog().split('\n').filter((l) => l.includes('direct') || l.includes('track')).join('\n');
  process.stdout.write(`\nagent: ${log}\n`);
  if (process.env.BENCH_AGENT_LOG) fs.copyFileSync(path.join(root, 'agent', 'agent.log'), process.env.BENCH_AGENT_LOG);
}

main().catch((err) => {
  process.stderr.write(`${err.stack ?? err}\n`);
  process.exitCode = 1;
}).finally(async () => {
  for (const fn of cleanups.reverse()) {
    try {
      await fn();
    } catch {
      // keep cleaning
    }
  }
});
