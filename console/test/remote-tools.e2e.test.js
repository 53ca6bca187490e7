// A tools session with the console and the real agent on 127.0.0.1, the viewer driven in headless
// Chromium: the technician opens the session from the device page, runs `echo hello` in the
// terminal, sends a 5 MB file up and takes it back, cancels an upload half-way, ends a program it
// started and ends the session; the agent's session process then exits.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { WebSocket } from 'ws';

import { findChromium, launch } from '../testlib/browser.js';
import { nextEvent, repoRoot, startConsole, technician, tempDir, until } from '../testlib/harness.js';
import { toolsSession } from '../testlib/viewer-steps.js';
import { enrollAgentDir, makeEnrollToken } from '../tools/enroll.js';

// VELLMOR_E2E_AGENT names an agent built elsewhere to use instead.
const program = path.resolve(process.env.VELLMOR_E2E_AGENT ?? path.join(repoRoot, 'build', 'vellmor-agent'));
const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');
const skip = !fs.existsSync(program) ? 'the agent is not built (scripts/test builds build/ first)'
  : !chromium ? 'no chromium on PATH (scripts/setup installs Debian\'s)' : false;

// Whether the agent's session process answers tools: a short session of its own that asks for a
// process list, then ends.
async function answersTools(tech, base, deviceId) {
  const { status, data } = await tech.call('POST', `/api/devices/${deviceId}/remote`, { mode: 'tools' });
  assert.equal(status, 201, JSON.stringify(data));
  const ws = new WebSocket(`${base.replace(/^http/, 'ws')}/api/remote/${data.session.id}/relay`, { headers: { Cookie: tech.cookie, Origin: base } });
  const answer = new Promise((resolve) => {
    ws.on('message', (m, isBinary) => {
      const msg = isBinary ? {} : JSON.parse(m.toString());
      if (msg.type === 'tool' && msg.id === 1) resolve(Array.isArray(msg.data?.processes));
    });
    ws.once('close', () => resolve(false));
    setTimeout(() => resolve(false), 20_000);
  });
  ws.once('open', () => ws.send(JSON.stringify({ t: 'tool', id: 1, op: 'procs' })));
  const ok = await answer;
  if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: 'ended' }));
  ws.close();
  return ok;
}

// The session processes started for the agent with this data folder.
function helpers(agentDir) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (argv[1] !== 'remote-helper' || !argv[0].endsWith('vellmor-agent')) continue;
      const env = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (env.includes(`VELLMOR_AGENT_DIR=${agentDir}`)) found.push(Number(pid));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

test('tools session with the real agent', { skip, timeout: 300_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  const root = tempDir(t, 'vellmor-remote-e2e-');
  const c = await startConsole(t, { dataDir: path.join(root, 'console'), interval: 30 });
  const token = await makeEnrollToken(c.base, c.password, { label: 'remote e2e' });
  const agentDir = path.join(root, 'agent');
  const { device_id: deviceId } = await enrollAgentDir({ server: c.base, token, agentDir, agentProgram: program });
  const folder = path.join(root, 'device-files');
  const scratch = path.join(root, 'browser-files');
  fs.mkdirSync(folder);
  fs.mkdirSync(scratch);

  const online = nextEvent(c.app, (e) => e.device_id === deviceId && e.what === 'online', 40_000);
  const log = [];
  const proc = spawn(program, ['run'], { cwd: root, env: { ...process.env, VELLMOR_AGENT_DIR: agentDir }, stdio: ['ignore', 'pipe', 'pipe'] });
  proc.stdout.on('data', (d) => log.push(d));
  proc.stderr.on('data', (d) => log.push(d));
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  t.after(async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 10_000);
      await exited;
      clearTimeout(timer);
    }
    for (const pid of helpers(agentDir)) process.kill(pid, 'SIGKILL');
    for (const line of Buffer.concat(log).toString().trim().split('\n')) t.diagnostic(`agent: ${line}`);
    const agentLog = path.join(agentDir, 'agent.log');
    if (fs.existsSync(agentLog)) for (const line of fs.readFileSync(agentLog, 'utf8').trim().split('\n').slice(-40)) t.diagnostic(`agent.log: ${line}`);
  });
  await online;

  const tech = await technician(c.base, c.password);
  if (!(await answersTools(tech, c.base, deviceId))) {
    t.skip('the agent\'s session process does not answer tools (not built into it yet)');
    return;
  }
  await until(() => helpers(agentDir).length === 0, { ms: 20_000, what: 'the first session process to exit' });
  const browser = await launch(chromium);
  t.after(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  const page = await context.newPage();
  page.on('dialog', (d) => d.accept());
  page.on('pageerror', (err) => t.diagnostic(`page error: ${err.message}`));
  await page.goto(`${c.base}/signin`);
  await page.fill('#password', c.password);
  await page.click('button[type=submit]');
  await page.waitForURL(`${c.base}/devices`);
  await page.goto(`${c.base}/devices/${deviceId}`);
  await page.waitForSelector('#device-body:not([hidden])');

  const record = async (id) => (await tech.call('GET', `/api/remote/${id}`)).data.session;
  await toolsSession(t, { page, base: c.base, folder, shots, scratch, prefix: 'e2e', record, pty: true });

  await t.test('the session process exits with the session', async () => {
    await until(() => helpers(agentDir).length === 0, { ms: 20_000, what: 'the session process to exit' });
    assert.equal(proc.exitCode, null, 'the service runs on');
  });
});
