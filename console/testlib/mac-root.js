// The fixed places of a Mac for the real agent, without touching this machine's: a private mount
// namespace whose / is an overlay of this machine's root (every change lands in a folder of the
// test), entered through a keeper process that holds the namespace open. Inside it /bin/launchctl
// plays launchd for the one daemon the agent installs: "bootstrap" starts a supervisor that keeps
// the installed program running as the daemon (XPC_SERVICE_NAME set, output in launchd.log) and
// restarts it when it ends, "kickstart -k" ends the running one, "bootout" stops both.
// Needs root, util-linux's unshare and nsenter, and overlay mounts; `reason` says what is missing.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { processAlive } from './harness.js';

export const installDir = '/Library/Application Support/Vellmor';
export const dataDir = `${installDir}/data`;

const launchctl = `#!/bin/sh
# launchd for the test's one daemon.
state=/launchd
program="${installDir}/vellmor-agent"
log="${dataDir}/launchd.log"
running() { [ -f "$state/supervisor.pid" ] && kill -0 "$(cat "$state/supervisor.pid")" 2>/dev/null; }
case "$1" in
  print)
    if running; then printf 'system/com.vellmor.agent = {\\n\\tstate = running\\n}\\n'; exit 0; fi
    echo 'Could not find service "com.vellmor.agent" in domain for system' >&2
    exit 113 ;;
  enable) exit 0 ;;
  bootstrap)
    if running; then echo 'Bootstrap failed: 5: Input/output error' >&2; exit 5; fi
    mkdir -p "$state"
    rm -f "$state/stopped"
    setsid sh -c '
      echo $$ > "$0/supervisor.pid"
      while [ ! -e "$0/stopped" ]; do
        XPC_SERVICE_NAME=com.vellmor.agent "$1" run >> "$2" 2>&1 &
        echo $! > "$0/agent.pid"
        wait $!
        [ -e "$0/stopped" ] || sleep 1
      done' "$state" "$program" "$log" < /dev/null > /dev/null 2>&1 &
    exit 0 ;;
  kickstart)
    [ "$2" = "-k" ] && [ -f "$state/agent.pid" ] && kill -TERM "$(cat "$state/agent.pid")" 2>/dev/null
    running ;;
  bootout)
    touch "$state/stopped"
    [ -f "$state/agent.pid" ] && kill -TERM "$(cat "$state/agent.pid")" 2>/dev/null
    exit 0 ;;
  *) echo "launchctl: $1 is not played here" >&2; exit 64 ;;
esac
`;

function have(cmd) {
  return spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;
}

// Why a private Mac root cannot be made here, or undefined when it can be tried.
export function reason() {
  if (process.getuid?.() !== 0) return 'needs root (a private mount namespace)';
  for (const cmd of ['unshare', 'nsenter', 'chroot', 'mount']) if (!have(cmd)) return `needs ${cmd} (util-linux)`;
  return undefined;
}

// Makes the namespace; gives `run` (a command inside it), `file` (where a path inside it can be
// read from outside) and the pids of the daemon's processes. Everything ends with the test.
export async function macRoot(t) {
  // Removed by the hook below once nothing runs in it any more.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vellmor-mac-root-'));
  const upper = path.join(dir, 'upper');
  const work = path.join(dir, 'work');
  const root = path.join(dir, 'root');
  for (const d of [upper, work, root, path.join(upper, 'usr', 'bin')]) fs.mkdirSync(d, { recursive: true });
  fs.writeFileSync(path.join(upper, 'usr', 'bin', 'launchctl'), launchctl, { mode: 0o755 });

  const setup = [
    'set -e',
    `mount -t overlay overlay -o lowerdir=/,upperdir="${upper}",workdir="${work}" "${root}"`,
    `mount --rbind /dev "${root}/dev"`,
    `mount -t proc proc "${root}/proc"`,
    `mount --rbind /sys "${root}/sys"`,
    'echo ready',
    // Holds the namespace until its standard input closes.
    `exec chroot "${root}" /bin/sh -c 'read line'`,
  ].join('\n');
  const keeper = spawn('unshare', ['--mount', '--propagation', 'private', '--', '/bin/sh', '-c', setup], { stdio: ['pipe', 'pipe', 'pipe'] });
  let said = '';
  keeper.stderr.on('data', (d) => { said += d; });
  const file = (p) => path.join(upper, p);
  const pidOf = (name) => {
    try {
      return Number(fs.readFileSync(file(`launchd/${name}.pid`), 'utf8'));
    } catch {
      return 0;
    }
  };
  const lastLooks = [];
  t.after(async () => {
    for (const look of lastLooks) look();
    // launchd's own stop first: the daemon ends in order. Then whatever is left, the supervisor
    // first so that it starts nothing again, and the keeper.
    if (keeper.exitCode === null) await run(['/bin/launchctl', 'bootout', 'system/com.vellmor.agent'], { timeoutMs: 15_000 });
    const agentPid = pidOf('agent');
    for (let i = 0; i < 150 && agentPid > 0 && processAlive(agentPid); i++) await new Promise((r) => setTimeout(r, 100));
    for (const name of ['supervisor', 'agent']) {
      const pid = pidOf(name);
      if (pid > 0) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
    }
    keeper.stdin.end();
    if (keeper.exitCode === null && keeper.signalCode === null) await new Promise((r) => keeper.once('exit', r));
    fs.rmSync(dir, { recursive: true, force: true });
  });
  await new Promise((resolve, reject) => {
    readline.createInterface({ input: keeper.stdout }).once('line', (line) => (line === 'ready' ? resolve() : reject(new Error(line))));
    keeper.once('exit', (code) => reject(new Error(`the mount namespace could not be made (${code}): ${said.trim()}`)));
  });

  // Runs a command inside, with a plain root environment; resolves with its status and output.
  function run(args, { env = {}, timeoutMs = 120_000 } = {}) {
    const child = spawn('nsenter', ['--target', String(keeper.pid), '--mount', '--root', '--wd', '--', ...args], {
      env: { PATH: '/usr/sbin:/usr/bin:/sbin:/bin', HOME: '/root', LANG: 'C.UTF-8', ...env }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    return new Promise((resolve) => {
      const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
      child.once('exit', (code, signal) => {
        clearTimeout(timer);
        resolve({ code, signal, out, err });
      });
    });
  }

  // `lastLook` runs when the test ends, before anything inside is stopped or removed.
  return { run, file, lastLook: (fn) => lastLooks.push(fn), installed: `${installDir}/vellmor-agent` };
}
