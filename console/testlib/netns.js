// Two network namespaces of a test's own, joined by a veth pair on two private addresses, for the
// direct link between the agent and the browser. Nothing touches the machine's own interfaces: the
// console stays on 127.0.0.1 here, and each namespace reaches it on its own 127.0.0.1 at the same
// port, through a forwarder inside the namespace that talks over a Unix socket to this process.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// Why namespaces cannot be made here, or '' when they can.
export function netnsMissing() {
  if (process.getuid?.() !== 0) return 'network namespaces need root';
  try {
    execFileSync('ip', ['-V'], { stdio: 'ignore' });
  } catch {
    return 'the ip tool is missing (scripts/setup installs iproute2)';
  }
  return '';
}

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });

// Makes the two namespaces ("agent" and "viewer" sides) with the pair between them; removed when the
// test ends. Gives their names and addresses.
export function makeNamespaces(t) {
  const tag = crypto.randomBytes(3).toString('hex');
  const net3 = 16 + (crypto.randomBytes(1)[0] % 200);
  const a = { ns: `vlm-a-${tag}`, dev: `vlma${tag}`, addr: `10.213.${net3}.1` };
  const b = { ns: `vlm-b-${tag}`, dev: `vlmb${tag}`, addr: `10.213.${net3}.2` };
  ip('netns', 'add', a.ns);
  t.after(() => ip('netns', 'del', a.ns));
  ip('netns', 'add', b.ns);
  t.after(() => ip('netns', 'del', b.ns));
  ip('link', 'add', a.dev, 'netns', a.ns, 'type', 'veth', 'peer', 'name', b.dev, 'netns', b.ns);
  for (const side of [a, b]) {
    ip('-n', side.ns, 'link', 'set', 'lo', 'up');
    ip('-n', side.ns, 'addr', 'add', `${side.addr}/24`, 'dev', side.dev);
    ip('-n', side.ns, 'link', 'set', side.dev, 'up');
  }
  return { a, b };
}

// Lets programs in `ns` reach 127.0.0.1:`port` of this process's namespace at their own
// 127.0.0.1:`port`. Resolves once the forwarder listens.
export async function forwardInto(t, ns, port, dir) {
  const sock = path.join(dir, `fwd-${ns}.sock`);
  const server = net.createServer((client) => {
    const up = net.connect(port, '127.0.0.1');
    client.pipe(up).pipe(client);
    const end = () => {
      client.destroy();
      up.destroy();
    };
    client.on('error', end);
    up.on('error', end);
    client.on('close', end);
    up.on('close', end);
  });
  await new Promise((resolve) => server.listen(sock, resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  const child = spawn('ip', ['netns', 'exec', ns, process.execPath, path.join(here, 'forward.js'), String(port), sock],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await exited;
  });
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    child.once('exit', (code) => reject(new Error(`forwarder in ${ns} ended with ${code}: ${err}`)));
  });
}

// A program file that runs Chromium inside `ns`, for playwright's executablePath.
export function chromiumIn(ns, chromium, dir) {
  const file = path.join(dir, `chromium-${ns}`);
  fs.writeFileSync(file, `#!/bin/sh\nexec ip netns exec '${ns}' '${chromium}' "$@"\n`, { mode: 0o755 });
  return file;
}
