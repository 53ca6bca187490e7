// Test helpers: a console on 127.0.0.1 with a fresh data folder, a technician's signed-in client,
// and a scripted agent that speaks the agent's side of the protocol.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { WebSocket } from 'ws';

import { createConsole } from '../lib/app.js';

export const consoleDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const repoRoot = path.resolve(consoleDir, '..');

export function tempDir(t, prefix = 'vellmor-console-test-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A console in this process, listening on a free port of 127.0.0.1; closed when the test ends.
export async function startConsole(t, options = {}) {
  const dataDir = options.dataDir ?? tempDir(t);
  const logs = [];
  const app = createConsole({ dataDir, log: (l) => logs.push(l), ...options });
  const address = await app.listen('127.0.0.1', 0);
  const base = `http://127.0.0.1:${address.port}`;
  t.after(() => app.close());
  return { app, base, dataDir, password: app.password, logs, port: address.port };
}

// Starts `node server.js ARGS` and resolves with the lines it printed up to "listening on".
export function runServer(t, args) {
  const child = spawn(process.execPath, [path.join(consoleDir, 'server.js'), ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  t.after(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  });
  return new Promise((resolve, reject) => {
    const lines = [];
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const rl = readline.createInterface({ input: child.stdout });
    rl.on('line', (line) => {
      lines.push(line);
      if (line.startsWith('listening on ')) resolve({ child, lines });
    });
    child.on('exit', (code) => reject(new Error(`server.js ended with ${code}: ${stderr}`)));
  });
}

// Whether a process of this id runs (or is a zombie not yet reaped).
export function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Stops a child and waits until it is reaped.
export function stopChild(child, signal = 'SIGTERM') {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => {
    child.once('exit', (code) => resolve(code));
    child.kill(signal);
  });
}

// A technician's client: signs in, then sends the console's cookie and a same-origin Origin.
export async function technician(base, password) {
  const res = await fetch(`${base}/api/session`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', Origin: base }, body: JSON.stringify({ password }),
  });
  if (res.status !== 200) throw new Error(`sign-in failed: ${res.status}`);
  const cookie = res.headers.get('set-cookie').split(';')[0];
  const call = async (method, p, body) => {
    const r = await fetch(`${base}${p}`, {
      method,
      headers: { Cookie: cookie, Origin: base, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = await r.json().catch(() => ({}));
    return { status: r.status, data };
  };
  return { cookie, setCookie: res.headers.get('set-cookie'), call };
}

export function postJson(base, p, body, headers = {}) {
  return fetch(`${base}${p}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
}

// A report like the agent's on a Mac.
export function sampleReport(overrides = {}) {
  return {
    agent_version: '0.8.37',
    machine_id: 'C02XK0AAJG5H-UUID',
    hostname: 'Studio-Mac',
    platform: 'darwin',
    os: 'macOS 14.5',
    kernel: '23.5.0',
    arch: 'amd64',
    manufacturer: 'Apple',
    model: 'Mac14,13',
    serial_number: 'C02XK0AAJG5H',
    cpu: { name: 'Apple M2 Max', cores: 12, percent: 23.5 },
    memory: { total_bytes: 34359738368, used_bytes: 20615843020, percent: 60 },
    disks: [{ mount: '/', fs: 'apfs', total_bytes: 994662584320, free_bytes: 412316860416 },
      { mount: '/Volumes/Backup', fs: 'apfs', total_bytes: 2000398934016, free_bytes: 120023936040 }],
    uptime_seconds: 273600,
    boot_time: '2024-05-01T08:00:00Z',
    last_user: 'ada',
    users: ['ada'],
    ips: ['192.0.2.10', 'fe80::1c2b:3a4d'],
    mac: 'a4:83:e7:12:34:56',
    wake: { nics: [{ name: 'en0', wired: true, magic: true }], os_allows: true },
    firewall: { enabled: true },
    updates: { pending: 2, security: 1, items: [{ id: 'MSU_UPDATE_23F79', title: 'macOS Sonoma 14.5.1', reboot: 'restart', size: 1200000000 }, { id: 'Safari17.5', title: 'Safari 17.5' }], scanned_at: '2024-05-03T10:00:00Z' },
    probes: [{ id: 'intranet', ok: true, ms: 41, detail: 'answered 200', cert_days: 64 }, { id: 'printer', ok: false, ms: 3000, detail: 'no answer within 3 s' }],
    volumes: [{ drive: '/', protected: true, status: 'On', method: 'XTS-AES-128', keys: [{ id: '{ab12-cd34}', password: 'ABCD-EFGH-IJKL-MNOP' }] }],
    patch: { apple_silicon: true, automatic_check: true },
    ...overrides,
  };
}

// The agent's side of the protocol, scripted.
export class FakeAgent {
  constructor(base) {
    this.base = base;
  }

  async enroll(enrollToken, report = sampleReport()) {
    const res = await postJson(this.base, '/api/agent/enroll', {
      agent_version: report.agent_version, device_type: '', enroll_token: enrollToken, hostname: report.hostname,
      machine_id: report.machine_id, os: report.os, platform: report.platform, serial_number: report.serial_number,
    });
    const data = await res.json();
    if (res.status !== 200) throw new Error(`enrol: ${res.status} ${data.error}`);
    this.deviceId = data.device_id;
    this.token = data.token;
    return data;
  }

  auth() {
    return { Authorization: `Bearer ${this.token}`, 'User-Agent': 'VellmorAgent/0.8.37', 'X-Agent-Build': 'darwin/amd64' };
  }

  async checkin(report = sampleReport()) {
    const res = await postJson(this.base, '/api/agent/checkin', report, this.auth());
    return { status: res.status, data: await res.json() };
  }

  async event(p, body) {
    const res = await postJson(this.base, p, { ...body, sent_at: new Date().toISOString() }, this.auth());
    return { status: res.status, data: await res.json() };
  }

  // Opens the control channel; messages from the console queue up for next().
  connect() {
    const url = `${this.base.replace(/^http/, 'ws')}/api/agent/ws`;
    const ws = new WebSocket(url, { headers: this.auth() });
    const queue = [];
    const waiters = [];
    ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      if (waiters.length) waiters.shift()(msg);
      else queue.push(msg);
    });
    this.ws = ws;
    this.next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiters.push(r)));
    return new Promise((resolve, reject) => {
      ws.once('open', () => resolve(ws));
      ws.once('unexpected-response', (_req, res) => reject(new Error(`control channel refused: ${res.statusCode}`)));
      ws.once('error', reject);
    });
  }

  say(msg) {
    this.ws.send(JSON.stringify(msg));
  }
}

// Waits until `fn` gives a truthy value, checking every `every` ms, up to `ms`.
export async function until(fn, { ms = 5000, every = 50, what = 'the condition' } = {}) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

// Resolves with the first event of the console's hub that `pred` accepts, within `ms`.
export function nextEvent(app, pred = () => true, ms = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      app.hub.events.off('event', on);
      reject(new Error('no such console event came'));
    }, ms);
    function on(ev) {
      if (!pred(ev)) return;
      clearTimeout(timer);
      app.hub.events.off('event', on);
      resolve(ev);
    }
    app.hub.events.on('event', on);
  });
}

// A console with one enrolled scripted agent and a signed-in technician.
export async function consoleWithDevice(t, { report, ...options } = {}) {
  const c = await startConsole(t, options);
  const tech = await technician(c.base, c.password);
  const { data: made } = await tech.call('POST', '/api/enroll-tokens', { org: 'Default', expires_days: 1 });
  const agent = new FakeAgent(c.base);
  await agent.enroll(made.token, report);
  return { ...c, tech, agent, enrollToken: made.token };
}
