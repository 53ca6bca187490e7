// An X display of a test's own (Xvfb, which picks a free number and says it with -displayfd), the
// small X client in xclient.py, screenshots of the display and the agent's session process for a
// screen session, started from a "remote_start" order as the service starts it.
import { execFile, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// The agent program that the end-to-end screen tests run.
export const e2eAgent = path.resolve(process.env.VELLMOR_E2E_AGENT ?? path.join(here, '..', '..', 'build', 'vellmor-agent'));

// Why an end-to-end screen test cannot run here (the agent, the browser or a tool is missing), or false.
export function screenSkip(chromium) {
  const missing = ['Xvfb', 'import', 'python3'].find((tool) => !process.env.PATH.split(':').some((d) => fs.existsSync(path.join(d, tool))))
    ?? (spawnSync('python3', ['-c', 'import tkinter']).status === 0 ? undefined : 'python3-tk');
  return !fs.existsSync(e2eAgent) ? 'the agent is not built (scripts/test builds build/ first)'
    : !chromium ? 'no chromium on PATH (scripts/setup installs Debian\'s)'
      : missing ? `${missing} is missing (scripts/setup installs it)` : false;
}

function stopOnExit(t, child) {
  const exited = new Promise((resolve) => child.once('exit', resolve));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await exited;
  });
  return exited;
}

export async function startXvfb(t, { width = 800, height = 600 } = {}) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-noreset', '-screen', '0', `${width}x${height}x24`],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  stopOnExit(t, child);
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const number = await new Promise((resolve, reject) => {
    let out = '';
    child.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim());
    });
    child.once('exit', (code) => reject(new Error(`Xvfb ended with ${code}: ${log}`)));
  });
  return `:${number}`;
}

// Starts xclient.py in one of its modes; resolves once it said "ready". `lines` collects the rest.
export async function startClient(t, display, mode, ...args) {
  const child = spawn('python3', [path.join(here, 'xclient.py'), mode, ...args], { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'pipe'] });
  stopOnExit(t, child);
  const lines = [];
  const rl = readline.createInterface({ input: child.stdout });
  await new Promise((resolve, reject) => {
    rl.on('line', (line) => {
      if (line === 'ready') resolve();
      else lines.push(line);
    });
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    child.once('exit', (code) => reject(new Error(`xclient.py ended with ${code}: ${err}`)));
  });
  return { child, lines };
}

// A click of the person at the computer at (x, y) on `display`.
export function click(display, x, y) {
  return new Promise((resolve, reject) => {
    execFile('python3', [path.join(here, 'xclick.py'), String(x), String(y)], { env: { ...process.env, DISPLAY: display } },
      (err) => (err ? reject(err) : resolve()));
  });
}

// The whole display as PNG bytes.
export function screenshot(display) {
  return new Promise((resolve, reject) => {
    execFile('import', ['-window', 'root', 'png:-'], { env: { ...process.env, DISPLAY: display }, encoding: 'buffer', maxBuffer: 64 << 20 },
      (err, stdout) => (err ? reject(err) : resolve(stdout)));
  });
}

// The agent's session process for `order`, with its picture from `display` (and `env` added to
// its environment); `prefix` runs it through another command (such as `ip netns exec NAME`).
export function startHelper(t, { program, server, order, display, dir, env = {}, prefix = [] }) {
  const agentDir = path.join(dir, 'agent');
  fs.mkdirSync(agentDir, { mode: 0o700 });
  const log = [];
  const [cmd, ...args] = [...prefix, program, 'remote-helper'];
  const child = spawn(cmd, args, { env: { ...process.env, ...env, DISPLAY: display, VELLMOR_AGENT_DIR: agentDir }, stdio: ['pipe', 'ignore', 'pipe'] });
  child.stderr.on('data', (d) => log.push(d));
  const exited = stopOnExit(t, child);
  child.stdin.end(`${JSON.stringify({ Server: server, Session: order.session, Ticket: order.ticket, Mode: order.mode, Technician: order.technician, Quiet: true })}\n`);
  return { child, exited, log: () => Buffer.concat(log).toString(), agentLog: () => fs.readFileSync(path.join(agentDir, 'agent.log'), 'utf8') };
}
