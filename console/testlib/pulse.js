// A PulseAudio daemon of a test's own, in a private folder, its default output a null sink; and a
// player of a WAV file on it, as another application. Both end with the test.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { until } from './harness.js';

function stopOnEnd(t, child) {
  const exited = new Promise((resolve) => child.once('exit', resolve));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await exited;
  });
}

// Resolves with the daemon's server address once it answers.
export async function startPulse(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vellmor-pulse-e2e-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const child = spawn('pulseaudio', ['-n', '--daemonize=no', '--use-pid-file=no', '--exit-idle-time=-1', '--realtime=no',
    '--high-priority=no', `--log-target=file:${dir}/log`,
    '-L', `module-native-protocol-unix socket=${dir}/native auth-anonymous=1`,
    '-L', 'module-null-sink sink_name=vellmor_test rate=48000'], {
    env: { ...process.env, XDG_RUNTIME_DIR: dir, HOME: dir, XDG_CONFIG_HOME: dir }, stdio: 'ignore',
  });
  stopOnEnd(t, child);
  const server = `unix:${dir}/native`;
  await until(() => {
    try {
      execFileSync('pactl', ['-s', server, 'info'], { stdio: 'ignore' });
      return true;
    } catch {
      return false;
    }
  }, { ms: 10_000, what: 'the PulseAudio daemon' });
  return server;
}

// Plays `file` on `server`'s default output until the test ends.
export function play(t, server, file) {
  const child = spawn('paplay', [`--server=${server}`, file], { stdio: 'ignore' });
  stopOnEnd(t, child);
  return child;
}
