// The direct link end to end: the agent's real session process in one network namespace, headless
// Chromium in another, the two joined by a veth pair on private addresses; the console stays on
// 127.0.0.1 and each namespace reaches it through a forwarder. The link must open over the local
// network, carry pictures and input, carry H.264 frames on its video track, admit no input when
// offered view-only, fall back to the relay without losing the picture when the browser closes its
// channel, and answer a seventh offer with "fail".
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { findChromium, launch } from '../testlib/browser.js';
import { consoleWithDevice, repoRoot, tempDir, until } from '../testlib/harness.js';
import { chromiumIn, forwardInto, makeNamespaces, netnsMissing } from '../testlib/netns.js';
import { startClient, startHelper, startXvfb } from '../testlib/xdisplay.js';

const program = path.resolve(process.env.VELLMOR_E2E_AGENT ?? path.join(repoRoot, 'build', 'vellmor-agent'));
const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');
const missing = ['Xvfb', 'python3'].find((tool) => !process.env.PATH.split(':').some((d) => fs.existsSync(path.join(d, tool))))
  ?? (spawnSync('python3', ['-c', 'import tkinter']).status === 0 ? undefined : 'python3-tk');
const skip = !fs.existsSync(program) ? 'the agent is not built (scripts/test builds build/ first)'
  : !chromium ? 'no chromium on PATH (scripts/setup installs Debian\'s)'
    : missing ? `${missing} is missing (scripts/setup installs it)` : netnsMissing() || false;

const couldNotOpen = 'This computer could not open a direct connection.';
const closedLine = "remote: direct connection closed, back through Vellmor's relay";

test('the direct link between namespaces, with headless Chromium as the viewer', { skip, timeout: 240_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  const root = tempDir(t, 'vellmor-direct-e2e-');
  const { a, b } = makeNamespaces(t);
  const display = await startXvfb(t, { width: 800, height: 600 });
  const client = await startClient(t, display, 'events');
  const c = await consoleWithDevice(t, { dataDir: path.join(root, 'console') });
  await c.agent.connect();
  await forwardInto(t, a.ns, c.port, root);
  await forwardInto(t, b.ns, c.port, root);

  const browser = await launch(chromiumIn(b.ns, chromium, root), { args: ['--disable-features=WebRtcHideLocalIpsWithMdns'] });
  t.after(() => browser.close());
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
  await page.addInitScript(() => { window.screenProbe = { frames: [], tiles: [], pstats: [], trackSilentMs: 60000 }; });
  page.on('pageerror', (err) => t.diagnostic(`page error: ${err.message}`));
  page.on('console', (m) => m.type() === 'warning' && t.diagnostic(`page: ${m.text()}`));
  await page.goto(`${c.base}/signin`);
  await page.fill('#password', c.password);
  await page.click('button[type=submit]');
  await page.waitForURL(`${c.base}/devices`);
  await page.goto(`${c.base}/devices/${c.agent.deviceId}`);
  await page.waitForSelector('#device-body:not([hidden])');

  const probe = (fn) => page.evaluate(fn);
  const frames = () => probe(() => window.screenProbe.frames.length);
  const presses = () => client.lines.filter((l) => l.startsWith('press 1 ')).length;
  const canvasClick = async () => {
    const box = await page.locator('#screen').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  };
  let helper;
  // The agent's log, told when a step fails (its folder is gone by the end of the test).
  const step = (name, fn) => t.test(name, async (st) => {
    try {
      await fn(st);
    } catch (err) {
      if (helper) t.diagnostic(`agent log:\n${helper.agentLog()}`);
      t.diagnostic(JSON.stringify(await probe(async () => ({ rtc: window.screenProbe.rtc, direct: window.screenProbe.direct, frames: window.screenProbe.trackFrames, stats: await window.screenProbe.directControl.stats(), pstats: window.screenProbe.pstats.slice(-2) }))));
      throw err;
    }
  });

  await step('the link opens over the local network and carries the picture and input', async () => {
    await page.click('button[data-action=remote_screen]');
    let order;
    do order = await c.agent.next(); while (order.type !== 'remote_start');
    helper = startHelper(t, { program, server: c.base, order, display, dir: root, prefix: ['ip', 'netns', 'exec', a.ns] });
    await page.waitForURL(/\/remote\/[0-9a-f-]{36}$/);
    await page.waitForSelector('#state:text("Connected")', { timeout: 30_000 });
    await until(() => probe(() => window.screenProbe.direct?.open === true), { ms: 90_000, what: 'the direct link to open' });
    const rtc = await probe(() => window.screenProbe.rtc);
    assert.deepEqual(rtc.filter((m) => m.kind === 'path').map((m) => m.path), ['lan']);
    await page.waitForSelector('#path:text-matches("Direct · lan")');
    // Frame ends keep coming, now over the data channel.
    const before = await probe(() => window.screenProbe.directIn ?? 0);
    await until(async () => (await probe(() => window.screenProbe.directIn ?? 0)) > before + 2, { ms: 45_000, what: 'frames over the data channel' });
    await canvasClick();
    await until(() => presses() === 1, { ms: 30_000, what: 'the click over the data channel' });
    assert.ok((await probe(() => window.screenProbe.directOut ?? 0)) > 0, 'nothing went out over the data channel');
  });

  await step('an offer with video gets a track, and the viewer draws H.264 frames from it', async (st) => {
    const support = await probe(async () => {
      if (typeof VideoDecoder === 'undefined') return 'no VideoDecoder';
      const r = await VideoDecoder.isConfigSupported({ codec: 'avc1.42E01F' });
      return r.supported ? '' : 'no H.264 decoder';
    });
    if (support) {
      st.skip(`this Chromium cannot decode H.264: ${support}`);
      return;
    }
    await page.waitForSelector('#mode option[value=h264]:not([disabled])', { state: 'attached' });
    await page.uncheck('#sharpen');
    await page.selectOption('#mode', 'h264');
    await until(() => probe(() => (window.screenProbe.trackFrames ?? 0) > 5), { ms: 90_000, what: 'frames drawn from the video track' });
    await until(() => probe(() => window.screenProbe.pstats.some((m) => m.track === 1 && m.kbps > 0)), { ms: 45_000, what: 'statistics of the track' });
    await page.waitForSelector('#path:text-matches("estimate [0-9]+ kbit/s")', { timeout: 15_000 });
    await page.screenshot({ path: path.join(shots, 'screen-direct-track.png') });
    await page.setViewportSize({ width: 390, height: 800 });
    await page.screenshot({ path: path.join(shots, 'screen-direct-track-phone.png') });
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.selectOption('#mode', '');
  });

  await step('closing the channel from the browser falls back to the relay once, and the picture goes on', async () => {
    await probe(() => window.screenProbe.directControl.closeChannel());
    await until(() => probe(() => window.screenProbe.direct?.open === false), { ms: 30_000, what: 'the link to close' });
    await until(() => helper.agentLog().includes(closedLine), { ms: 45_000, what: 'the agent to go back to the relay' });
    // New picture options make the device send the whole picture again, now over the relay.
    const n = await frames();
    await page.selectOption('#quality', '60');
    await until(async () => (await frames()) > n, { ms: 60_000, what: 'frames over the relay' });
    await page.waitForSelector('#path:text("Relay")');
    await page.screenshot({ path: path.join(shots, 'screen-direct-relay.png') });
    assert.equal(helper.agentLog().split(closedLine).length - 1, 1, 'the fall-back was logged more than once');
  });

  await step('a view-only link admits no input', async () => {
    await probe(() => window.screenProbe.directControl.offer({ viewOnly: true, withVideo: true }));
    await until(() => probe(() => window.screenProbe.direct?.open === true), { ms: 90_000, what: 'the view-only link to open' });
    const pressed = presses();
    await canvasClick();  // goes over the relay: the viewer sends only what a view-only link admits
    await until(() => presses() === pressed + 1, { ms: 30_000, what: 'the click over the relay' });
    // Sent straight on the link it is not acted on; a later click over the relay shows it would have been.
    await probe(() => {
      for (const m of [{ t: 'm', x: 0.5, y: 0.5 }, { t: 'd', b: 0 }, { t: 'u', b: 0 }]) window.screenProbe.directControl.sendRaw(m);
    });
    await probe(() => window.screenProbe.directControl.closeChannel());
    await until(() => probe(() => window.screenProbe.direct?.open === false), { ms: 30_000, what: 'the link to close' });
    await canvasClick();
    await until(() => presses() === pressed + 2, { ms: 30_000, what: 'the second click over the relay' });
    assert.equal(presses(), pressed + 2, 'input over the view-only link was acted on');
  });

  await step('the seventh offer is answered with "fail" and the session goes on', async () => {
    const answers = () => probe(() => window.screenProbe.rtc.filter((m) => m.kind === 'answer').length);
    for (let i = (await answers()); i < 6; i += 1) {
      await probe(() => window.screenProbe.directControl.offer({ withVideo: false }));
      await until(async () => (await answers()) > i, { ms: 60_000, what: `answer ${i + 1}` });
    }
    await probe(() => window.screenProbe.directControl.offer({ withVideo: false }));
    await until(() => probe(() => window.screenProbe.rtc.some((m) => m.kind === 'fail')), { ms: 60_000, what: 'the "fail" answer' });
    const fail = (await probe(() => window.screenProbe.rtc)).find((m) => m.kind === 'fail');
    assert.equal(fail.said, couldNotOpen);
    assert.match(helper.agentLog(), /remote: no direct connection: too many tries/);
    const n = await frames();
    await page.selectOption('#quality', '80');
    await until(async () => (await frames()) > n, { ms: 60_000, what: 'frames after the refusal' });
  });

  await step('"End session" ends the session process', async () => {
    await page.click('#end');
    await page.waitForSelector('.ended-note');
    await Promise.race([helper.exited, until(() => false, { ms: 60_000, what: 'the session process to exit' })]);
  });
});
