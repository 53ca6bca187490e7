// An X display of a test's own (Xvfb, which picks a free number and says it with -displayfd), the
// small X client in xclient.py, screenshots of the display and the agent's session process for a
// screen session, started from a "remote_start" order as the service starts it.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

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

// The whole display as PNG bytes.
export function screenshot(display) {
  return new Promise((resolve, reject) => {
    execFile('import', ['-window', 'root', 'png:-'], { env: { ...process.env, DISPLAY: display }, encoding: 'buffer', maxBuffer: 64 << 20 },
      (err, stdout) => (err ? reject(err) : resolve(stdout)));
  });
}

// The agent's session process for `order`, with its picture from `display` (and `env` added to
// its environment).
export function startHelper(t, { program, server, order, display, dir, env = {} }) {
  const agentDir = path.join(dir, 'agent');
  fs.mkdirSync(agentDir, { mode: 0o700 });
  const log = [];
  const child = spawn(program, ['remote-helper'], { env: { ...process.env, ...env, DISPLAY: display, VELLMOR_AGENT_DIR: agentDir }, stdio: ['pipe', 'ignore', 'pipe'] });
  child.stderr.on('data', (d) => log.push(d));
  const exited = stopOnExit(t, child);
  child.stdin.end(`${JSON.stringify({ Server: server, Session: order.session, Ticket: order.ticket, Mode: order.mode, Technician: order.technician, Quiet: true })}\n`);
  return { child, exited, log: () => Buffer.concat(log).toString() };
}
