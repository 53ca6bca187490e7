// Support mode end to end on 127.0.0.1: the console makes a support request; the real agent in
// support mode (its JSON-lines interface driven here as the front app drives it) shows the code;
// the technician types it on the Support page in headless Chromium and asks; the person allows;
// the session runs inside the support program on an X display of the test's own and the viewer
// shows that display. Then the terminal interface in a real terminal (tmux, 80×24) with y/n
// answers, and the downloaded file, run as it is, which starts in support mode with its invite.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { test } from 'node:test';

import { createConsole } from '../lib/app.js';
import { holdSosPort, sosAgent, sosPort } from '../testlib/agent-build.js';
import { findChromium, launch } from '../testlib/browser.js';
import { repoRoot, technician, tempDir, until } from '../testlib/harness.js';
import { screenshot, startClient, startXvfb } from '../testlib/xdisplay.js';

const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');
const onPath = (tool) => process.env.PATH.split(':').some((d) => fs.existsSync(path.join(d, tool)));
const missing = ['Xvfb', 'import', 'python3', 'tmux', 'cmake', 'ninja'].find((tool) => !onPath(tool))
  ?? (spawnSync('python3', ['-c', 'import tkinter']).status === 0 ? undefined : 'python3-tk');
const skip = !chromium ? 'no chromium on PATH (scripts/setup installs Debian\'s)' : missing ? `${missing} is missing (scripts/setup installs it)` : false;

// The support program with its JSON-lines interface: its events, and instructions to it.
function jsonProgram(t, program, args, env) {
  const child = spawn(program, args, { env: { ...process.env, VELLMOR_SOS_UI: 'json', ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  const events = [];
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  readline.createInterface({ input: child.stdout }).on('line', (line) => events.push(JSON.parse(line)));
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  t.after(async () => {
    if (child.exitCode === null) child.kill('SIGKILL');
    await exited;
  });
  return {
    child,
    events,
    exited,
    stderr: () => err,
    say: (m) => child.stdin.write(`${JSON.stringify(m)}\n`),
    event: (pred, what) => until(() => events.find(pred), { ms: 30_000, what }),
  };
}

// How far the viewer's canvas is from the X screen: the mean difference per colour channel.
async function canvasDistance(page, png) {
  return page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
    const shot = await createImageBitmap(new Blob([bytes], { type: 'image/png' }), { colorSpaceConversion: 'none' });
    const canvas = document.getElementById('screen');
    if (canvas.width !== shot.width || canvas.height !== shot.height) return Infinity;
    const off = new OffscreenCanvas(shot.width, shot.height).getContext('2d');
    off.drawImage(shot, 0, 0);
    const want = off.getImageData(0, 0, shot.width, shot.height).data;
    const got = canvas.getContext('2d').getImageData(0, 0, shot.width, shot.height).data;
    let sum = 0;
    for (let i = 0; i < want.length; i += 4) sum += Math.abs(want[i] - got[i]) + Math.abs(want[i + 1] - got[i + 1]) + Math.abs(want[i + 2] - got[i + 2]);
    return sum / (want.length / 4) / 3;
  }, png.toString('base64'));
}

const tmux = (...args) => spawnSync('tmux', args, { encoding: 'utf8' });

test('support mode end to end', { skip, timeout: 600_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  const root = tempDir(t, 'vellmor-sos-e2e-');
  // The support program that the download hands out has this console as its default server.
  const program = await sosAgent();
  await holdSosPort(t);
  const app = createConsole({ dataDir: path.join(root, 'console'), sosProgram: program, log: () => {} });
  await app.listen('127.0.0.1', sosPort).catch((err) => {
    throw new Error(`the support test's console needs 127.0.0.1:${sosPort}, which this clone's support program is built for: ${err.message}`);
  });
  t.after(() => app.close());
  const base = `http://127.0.0.1:${sosPort}`;
  const tech = await technician(base, app.password);
  const display = await startXvfb(t, { width: 800, height: 600 });
  await startClient(t, display, 'events');
  const env = (name) => {
    const dir = path.join(root, name);
    fs.mkdirSync(dir);
    return { DISPLAY: display, VELLMOR_AGENT_DIR: dir, TMPDIR: dir };
  };

  const browser = await launch(chromium);
  t.after(() => browser.close());
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
  page.on('pageerror', (err) => t.diagnostic(`page error: ${err.message}`));
  await page.goto(`${base}/signin`);
  await page.fill('#password', app.password);
  await page.click('button[type=submit]');
  await page.waitForURL(`${base}/devices`);

  let link;
  await t.test('the device list leads to the Support page, which makes a request with a link', async () => {
    await page.click('#support-link');
    await page.waitForURL(`${base}/sos`);
    await page.fill('#technician', 'Sam Rivera');
    await page.click('#sos-form button[type=submit]');
    await page.waitForSelector('#made:not([hidden])');
    link = await page.textContent('#link');
    assert.match(link, new RegExp(`^${base}/api/sos/download\\?k=[0-9a-f]{24}$`));
    await page.waitForSelector('tr[data-state=waiting]');
  });

  let person;
  await t.test('the support program shows a code; the technician types it and asks; the person allows', async () => {
    person = jsonProgram(t, program, ['sos', '--server', base], env('json'));
    const code = await person.event((e) => e.ev === 'code' && e.shown, 'the code');
    assert.match(code.shown, /^\d{3} \d{3}$/);
    assert.equal(code.invited, false);
    await person.event((e) => e.ev === 'status' && e.text.startsWith('Read this code'), 'the code status');

    const row = page.locator('tr[data-state=waiting]').first();
    await row.locator('.code-input').fill(code.shown);
    await row.locator('.code-form button').click();
    await page.waitForSelector('tr[data-state=connected]');
    assert.equal(await page.locator('#message .error').count(), 0);
    await page.screenshot({ path: path.join(shots, 'sos-connected-1280.png'), fullPage: true });
    await page.click('tr[data-state=connected] .ask-screen');
    const ask = await person.event((e) => e.ev === 'ask', 'the question');
    assert.equal(ask.id, 1);
    assert.equal(ask.name, 'Sam Rivera');
    assert.equal(ask.verified, true);
    assert.ok(ask.text.includes('Sam Rivera from Vellmor would like to see and control this computer'));
    await page.waitForSelector('tr[data-state=asking]');
    person.say({ t: 'answer', id: 1, allow: true });
    const on = await person.event((e) => e.ev === 'session' && e.on, 'the session');
    assert.equal(on.bar, 'Vellmor is connected · Sam Rivera');
  });

  await t.test('the session runs inside the support program and the viewer shows the X display', async () => {
    await page.waitForSelector('tr[data-state=in_session] .open-viewer');
    await page.click('tr[data-state=in_session] .open-viewer');
    await page.waitForURL(/\/remote\/[0-9a-f-]{36}$/);
    await page.waitForSelector('#state:text("Connected")', { timeout: 30_000 });
    await page.uncheck('#cursor');
    let d;
    await until(async () => {
      d = await canvasDistance(page, await screenshot(display));
      return d < 4;
    }, { ms: 30_000, every: 300, what: 'the canvas to show the X display' }).catch((err) => {
      throw new Error(`${err.message}: mean difference ${d}`);
    });
    assert.equal(await page.getAttribute('#back', 'href'), '/sos');
    await page.screenshot({ path: path.join(shots, 'sos-screen-session.png') });

    await page.click('#end');
    await person.event((e) => e.ev === 'session' && !e.on, 'the end of the session');
    await person.event((e) => e.ev === 'status' && e.text.startsWith('The session has ended.'), 'the ended status');
  });

  await t.test('"Hand over" ends the support program with status 0', async () => {
    await page.goto(`${base}/sos`);
    page.once('dialog', (dialog) => dialog.accept());
    await page.click('tr[data-state=connected] .handover');
    assert.equal(await person.exited, 0, person.stderr());
    await page.waitForSelector('tr[data-state=handed_over]');
  });

  await t.test('the terminal interface in an 80×24 terminal, answered with n and then y', async () => {
    const { data: made } = await tech.call('POST', '/api/sos', { technician: 'Sam Rivera' });
    const name = `vellmor-sos-${process.pid}`;
    const e = env('term');
    const command = `env DISPLAY=${e.DISPLAY} VELLMOR_AGENT_DIR=${e.VELLMOR_AGENT_DIR} ${program} sos --server ${base}; echo "exit $?"; sleep 30`;
    assert.equal(tmux('new-session', '-d', '-s', name, '-x', '80', '-y', '24', command).status, 0);
    t.after(() => tmux('kill-session', '-t', name));
    const pane = () => tmux('capture-pane', '-p', '-t', name).stdout;
    const shown = await until(() => /Code: (\d{3} \d{3})/.exec(pane())?.[1], { ms: 30_000, what: 'the code in the terminal' });
    assert.ok(pane().startsWith('VelloSOS 0.8.37\nVellmor will never ask for bank details'), pane());
    assert.equal((await tech.call('POST', `/api/sos/${made.request.id}/code`, { code: shown })).status, 200);

    const stateOf = async () => (await tech.call('GET', `/api/sos/${made.request.id}`)).data.request.state;
    await tech.call('POST', `/api/sos/${made.request.id}/ask`, { mode: 'screen' });
    await until(() => pane().includes('Allow? (y/n)'), { ms: 30_000, what: 'the question in the terminal' });
    tmux('send-keys', '-t', name, 'n', 'Enter');
    await until(async () => (await stateOf()) === 'declined', { ms: 10_000, what: 'the refusal' });

    await tech.call('POST', `/api/sos/${made.request.id}/ask`, { mode: 'screen' });
    await until(() => pane().split('Allow? (y/n)').length === 3, { ms: 30_000, what: 'the second question' });
    tmux('send-keys', '-t', name, ' Y ', 'Enter');
    await until(() => pane().includes('Vellmor is connected · Sam Rivera · press Ctrl+D to end'), { ms: 30_000, what: 'the session line' });
    await until(async () => (await stateOf()) === 'in_session', { ms: 10_000, what: 'the session' });
    for (const line of pane().split('\n')) assert.ok(line.length <= 80, line);
    fs.writeFileSync(path.join(shots, 'sos-terminal.txt'), pane());

    tmux('send-keys', '-t', name, 'C-d');
    await until(() => pane().includes('exit 0'), { ms: 30_000, what: 'the end of the run' });
  });

  await t.test('the downloaded file, run as it is, starts in support mode with its invite', async () => {
    // A request of its own: the first one's link was used up by the hand-over.
    const { data: made } = await tech.call('POST', '/api/sos', { technician: 'Sam Rivera' });
    assert.equal((await fetch(link)).status, 410);
    const res = await fetch(`${base}${made.download}`);
    assert.equal(res.status, 200);
    const dir = path.join(root, 'Downloads');
    fs.mkdirSync(dir);
    const file = path.join(dir, /filename="([^"]+)"/.exec(res.headers.get('content-disposition'))[1]);
    fs.writeFileSync(file, Buffer.from(await res.arrayBuffer()), { mode: 0o755 });
    assert.equal(path.basename(file), 'VellmorSOS');
    const run = jsonProgram(t, file, [], env('download'));
    const code = await run.event((e) => e.ev === 'code' && e.shown, 'the code');
    assert.equal(code.invited, true);
    await run.event((e) => e.ev === 'status' && e.text === 'Your technician has been told you are ready. Keep this window open.', 'the ready status');
    await page.goto(`${base}/sos`);
    await page.waitForSelector('tr[data-state=connected]');
    await page.screenshot({ path: path.join(shots, 'sos-invited-1280.png'), fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(shots, 'sos-invited-390.png'), fullPage: true });
    // The front app closing the pipe ends the run.
    run.child.stdin.end();
    assert.equal(await run.exited, 0, run.stderr());
  });
});
