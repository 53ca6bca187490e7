// The VelloSOS app end to end on 127.0.0.1, on an X display of the test's own. First the app as it
// comes from a support request's download link (the quarantine record of the download names the
// link, so the request is joined without a code): the technician asks in headless Chromium, the
// person allows in the app's question, the session bar comes up, the viewer shows the display, the
// bar's "End session" ends the session and the app closes itself. Then the app with no record: the
// technician types the code that the app shows, and Return closes the app.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import Database from 'better-sqlite3';

import { createConsole } from '../lib/app.js';
import { holdSosPort, sosBundle, sosPort } from '../testlib/agent-build.js';
import { findChromium, launch } from '../testlib/browser.js';
import { repoRoot, technician, tempDir, until } from '../testlib/harness.js';
import { screenshot, startXvfb } from '../testlib/xdisplay.js';

const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');
const onPath = (tool) => process.env.PATH.split(':').some((d) => fs.existsSync(path.join(d, tool)));
const missing = ['Xvfb', 'import', 'convert', 'python3', 'cmake', 'ninja'].find((tool) => !onPath(tool));
const skip = !chromium ? 'no chromium on PATH (scripts/setup installs Debian\'s)' : missing ? `${missing} is missing (scripts/setup installs it)` : false;
const W = 1024;
const H = 768;
const red = [196, 30, 30];
// A point inside the session bar (560 × 38 at the top centre, 4 below the top) left of its text.
const inBar = [W / 2 - 274, 23];

// The person's hand on the display: a key or a click, through XTest.
function person(display, what, ...args) {
  const script = `
import ctypes, sys
x = ctypes.cdll.LoadLibrary('libX11.so.6'); t = ctypes.cdll.LoadLibrary('libXtst.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
d = ctypes.c_void_p(x.XOpenDisplay(None))
if sys.argv[1] == 'key':
    code = x.XKeysymToKeycode(d, x.XStringToKeysym(sys.argv[2].encode()))
    t.XTestFakeKeyEvent(d, code, 1, 0); t.XTestFakeKeyEvent(d, code, 0, 0)
else:
    t.XTestFakeMotionEvent(d, -1, int(sys.argv[2]), int(sys.argv[3]), 0)
    t.XTestFakeButtonEvent(d, 1, 1, 0); t.XTestFakeButtonEvent(d, 1, 0, 0)
x.XSync(d, 0)
`;
  const r = spawnSync('python3', ['-c', script, what, ...args.map(String)], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

async function pixel(display, [x, y]) {
  const r = spawnSync('convert', ['png:-', '-crop', `1x1+${x}+${y}`, '-depth', '8', 'rgb:-'], { input: await screenshot(display) });
  return [...r.stdout];
}
const near = (got, want) => got.length === 3 && got.every((v, i) => Math.abs(v - want[i]) < 12);

test('the VelloSOS app end to end', { skip, timeout: 600_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  const built = await sosBundle();
  await holdSosPort(t);
  if (!built) return t.skip('this build has no VelloSOS app (Qt 6 is missing)');
  const root = tempDir(t, 'vellmor-sosapp-e2e-');
  const app = createConsole({ dataDir: path.join(root, 'console'), sosProgram: path.join(built, 'Contents/MacOS/vellmor-agent'), log: () => {} });
  await app.listen('127.0.0.1', sosPort);
  t.after(() => app.close());
  const base = `http://127.0.0.1:${sosPort}`;
  const display = await startXvfb(t, { width: W, height: H });

  const browser = await launch(chromium);
  t.after(() => browser.close());
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
  page.on('pageerror', (err) => t.diagnostic(`page error: ${err.message}`));
  await page.goto(`${base}/signin`);
  await page.fill('#password', app.password);
  await page.click('button[type=submit]');
  await page.waitForURL(`${base}/devices`);
  const request = async () => {
    await page.goto(`${base}/sos`);
    await page.fill('#technician', 'Sam Rivera');
    await page.click('#sos-form button[type=submit]');
    await page.waitForSelector('#made:not([hidden])');
    return page.textContent('#link');
  };

  // The app in a home folder of its own, as a download into Downloads. Its support program writes
  // its events on through tee as well, so that the test reads what the person sees.
  const download = (name, link) => {
    const home = path.join(root, name);
    const bundle = path.join(home, 'Downloads', 'VelloSOS.app');
    fs.mkdirSync(path.dirname(bundle), { recursive: true });
    fs.cpSync(built, bundle, { recursive: true });
    const macos = path.join(bundle, 'Contents/MacOS');
    fs.renameSync(path.join(macos, 'vellmor-agent'), path.join(macos, 'vellmor-agent.real'));
    const events = path.join(home, 'events.jsonl');
    fs.writeFileSync(path.join(macos, 'vellmor-agent'), `#!/bin/sh\n"$(dirname "$0")/vellmor-agent.real" "$@" | tee -a '${events}'\n`, { mode: 0o755 });
    let recorded = false;
    if (link) {
      const prefs = path.join(home, 'Library/Preferences');
      fs.mkdirSync(prefs, { recursive: true });
      const db = new Database(path.join(prefs, 'com.apple.LaunchServices.QuarantineEventsV2'));
      db.exec('CREATE TABLE LSQuarantineEvent (LSQuarantineEventIdentifier TEXT PRIMARY KEY NOT NULL, LSQuarantineDataURLString TEXT)');
      db.prepare('INSERT INTO LSQuarantineEvent VALUES (?, ?)').run('9A8B7C6D-0000-4000-8000-000000000001', link);
      db.close();
      const attr = spawnSync('python3', ['-c', 'import os, sys; os.setxattr(sys.argv[1], "user.com.apple.quarantine", b"0083;65a1b2c3;Chromium;9a8b7c6d-0000-4000-8000-000000000001")', bundle], { encoding: 'utf8' });
      recorded = attr.status === 0; // a file system without user attributes keeps no record
    }
    const agentDir = path.join(home, 'agent');
    fs.mkdirSync(agentDir);
    let stderr = '';
    const child = spawn(path.join(macos, 'VelloSOS'), [], {
      env: { ...process.env, DISPLAY: display, HOME: home, VELLMOR_AGENT_DIR: agentDir, XDG_RUNTIME_DIR: home },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    child.stderr.on('data', (d) => { stderr += d; });
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ?? code)));
    t.after(async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
    });
    const read = () => (fs.existsSync(events) ? fs.readFileSync(events, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
    return {
      recorded,
      exited,
      stderr: () => stderr,
      event: (pred, what) => until(() => read().find(pred), { ms: 30_000, what }),
      programGone: () => until(() => spawnSync('pgrep', ['-f', path.join(macos, 'vellmor-agent.real')]).status !== 0,
        { ms: 5000, what: 'the support program to end' }),
    };
  };

  const link = await request();
  const first = download('downloaded', link);

  await t.test('the downloaded app finds its request and shows the code', async () => {
    const code = await first.event((e) => e.ev === 'code' && e.shown, 'the code');
    assert.match(code.shown, /^\d{3} \d{3}$/);
    assert.equal(code.invited, first.recorded);
    if (!first.recorded) {
      const row = page.locator('tr[data-state=waiting]').first();
      await row.locator('.code-input').fill(code.shown);
      await row.locator('.code-form button').click();
    }
    await page.waitForSelector('tr[data-state=connected]');
    fs.writeFileSync(path.join(shots, 'sosapp-code.png'), await screenshot(display));
  });

  await t.test('the technician asks, the person allows in the app, and the bar comes up', async () => {
    const before = await screenshot(display);
    await page.click('tr[data-state=connected] .ask-screen');
    const ask = await first.event((e) => e.ev === 'ask', 'the question');
    assert.equal(ask.name, 'Sam Rivera');
    await until(async () => !(await screenshot(display)).equals(before), { ms: 10_000, what: 'the question on the screen' });
    fs.writeFileSync(path.join(shots, 'sosapp-question.png'), await screenshot(display));
    // The question has the focus, and Allow is its default button.
    person(display, 'key', 'Return');
    const on = await first.event((e) => e.ev === 'session' && e.on, 'the session');
    assert.equal(on.bar, 'Vellmor is connected · Sam Rivera');
    await until(async () => near(await pixel(display, inBar), red), { ms: 10_000, what: 'the red bar at the top centre' });
    fs.writeFileSync(path.join(shots, 'sosapp-session.png'), await screenshot(display));
  });

  await t.test('the technician sees the desktop; "End session" on the bar ends the session', async () => {
    await page.waitForSelector('tr[data-state=in_session] .open-viewer');
    await page.click('tr[data-state=in_session] .open-viewer');
    await page.waitForURL(/\/remote\/[0-9a-f-]{36}$/);
    await page.waitForSelector('#state:text("Connected")', { timeout: 30_000 });
    // The viewer's picture is the display's: the bar's red where the bar is.
    await until(async () => page.evaluate(([x, y]) => {
      const canvas = document.getElementById('screen');
      if (!canvas || canvas.width === 0) return false;
      const [r, g, b] = canvas.getContext('2d').getImageData(x, y, 1, 1).data;
      return Math.abs(r - 196) < 12 && Math.abs(g - 30) < 12 && Math.abs(b - 30) < 12;
    }, inBar), { ms: 30_000, every: 300, what: 'the bar in the viewer' });
    await page.screenshot({ path: path.join(shots, 'sosapp-viewer.png') });
    // "End session" is at the bar's right end.
    person(display, 'click', W / 2 + 235, 23);
    await first.event((e) => e.ev === 'session' && !e.on, 'the end of the session');
    await until(async () => !near(await pixel(display, inBar), red), { ms: 10_000, what: 'the bar to go' });
    await page.goto(`${base}/sos`);
    await page.waitForSelector('tr[data-state=connected]');
  });

  await t.test('after the session the app closes itself, and its support program ends with it', async () => {
    fs.writeFileSync(path.join(shots, 'sosapp-countdown.png'), await screenshot(display));
    const code = await Promise.race([first.exited, new Promise((r) => setTimeout(() => r('still running 30 s later'), 30_000))]);
    assert.equal(code, 0, first.stderr());
    await first.programGone();
  });

  await t.test('without a download record the technician types the code; Return closes the app', async () => {
    const tech = await technician(base, app.password);
    const { data: made } = await tech.call('POST', '/api/sos', { technician: 'Sam Rivera' });
    const stateOf = async () => (await tech.call('GET', `/api/sos/${made.request.id}`)).data.request.state;
    const second = download('copied');
    const code = await second.event((e) => e.ev === 'code' && e.shown, 'the code');
    assert.equal(code.invited, false);
    await second.event((e) => e.ev === 'status' && e.text.startsWith('Read this code'), 'the code status');
    assert.equal(await stateOf(), 'waiting');
    assert.equal((await tech.call('POST', `/api/sos/${made.request.id}/code`, { code: code.shown })).status, 200);
    await until(async () => (await stateOf()) === 'connected', { ms: 10_000, what: 'the request to be connected' });
    // Nobody is connected: Return presses "Close", which quits at once.
    person(display, 'key', 'Return');
    const exit = await Promise.race([second.exited, new Promise((r) => setTimeout(() => r('still running 10 s later'), 10_000))]);
    assert.equal(exit, 0, second.stderr());
    await second.programGone();
  });
});
