// The agent trusts only commands and releases signed with the keys compiled into it, so a test that
// has the real agent run the console's scripts or install its releases needs an agent built with
// the console's keys: this builds one into build-console-e2e/ (a newer version into
// build-console-e2e-<version>/), siblings of build/ so that the compiler cache fits them.
//
// The test key pairs are kept beside the compiler cache, outside the clone, so that a fresh clone on
// the same machine builds the same keys in and the cache serves even the files that see them. They
// sign nothing but these tests' scripts and releases, for agents that exist only in those folders.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { keyNames, loadKeys } from '../lib/keys.js';
import { processAlive, repoRoot } from './harness.js';

export const e2eBuildDir = path.join(repoRoot, 'build-console-e2e');

function keysFolder() {
  const shared = '/var/cache/vellmor-console-e2e';
  try {
    fs.mkdirSync(shared, { recursive: true, mode: 0o700 });
    fs.accessSync(shared, fs.constants.W_OK);
    return shared;
  } catch {
    return path.join(e2eBuildDir, 'console-keys');
  }
}

function run(cmd, args, log, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { cwd: repoRoot, env, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (d) => log.push(d));
    child.stderr.on('data', (d) => log.push(d));
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`${cmd} ${args.join(' ')} ended with ${code}`))));
  });
}

// The compiler-cache settings of scripts/test, when it did not pass them down already.
function cacheEnv() {
  const env = { ...process.env };
  if (!env.CCACHE_DIR) {
    try {
      fs.accessSync('/var/cache/vellmor-ccache', fs.constants.W_OK);
      env.CCACHE_DIR = '/var/cache/vellmor-ccache';
    } catch {
      // ccache's own default then
    }
  }
  env.CCACHE_BASEDIR ??= repoRoot;
  env.CCACHE_NOHASHDIR ??= '1';
  return env;
}

// Takes the lock `name` (a folder), waiting while another process holds it; a lock whose process
// has gone is taken over. Gives the function that lets it go.
async function takeLock(name) {
  for (;;) {
    try {
      fs.mkdirSync(name);
      break;
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
    }
    let owner = 0;
    try {
      owner = Number(fs.readFileSync(path.join(name, 'pid'), 'utf8'));
    } catch {
      // being taken right now
    }
    if (owner > 0 && !processAlive(owner)) fs.rmSync(name, { recursive: true, force: true });
    else await new Promise((r) => setTimeout(r, 250));
  }
  fs.writeFileSync(path.join(name, 'pid'), String(process.pid));
  return () => fs.rmSync(name, { recursive: true, force: true });
}

// Runs `fn` holding the build folder's lock, so that two test files never run cmake or ninja in
// one folder at once.
async function withLock(dir, fn) {
  const release = await takeLock(`${dir}.lock`);
  try {
    return await fn();
  } finally {
    release();
  }
}

// Builds (or brings up to date) the keyed agent, which trusts the test's command and update keys;
// gives its path and the key pair's folder. With `version` it is that version, in a build folder
// of its own (a newer release for the self-update test). VELLMOR_E2E_AGENT names an agent of the
// default version built elsewhere with the same keys, to use instead.
export async function keyedAgent({ version } = {}) {
  const keysDir = keysFolder();
  fs.mkdirSync(keysDir, { recursive: true, mode: 0o700 });
  const keys = loadKeys(keysDir);
  const found = { keysDir, publicKey: keys.command.publicKey, updateKey: keys.update.publicKey };
  if (process.env.VELLMOR_E2E_AGENT && !version) return { program: path.resolve(process.env.VELLMOR_E2E_AGENT), ...found };
  const dir = version ? `${e2eBuildDir}-${version}` : e2eBuildDir;
  const log = [];
  const env = cacheEnv();
  const jobs = process.env.VELLMOR_JOBS ? ['-j', process.env.VELLMOR_JOBS] : [];
  try {
    // The same settings as scripts/test's build, so the cached objects fit.
    await withLock(dir, async () => {
      await run('cmake', ['-S', repoRoot, '-B', dir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
        '-DVELLMOR_WERROR=ON', `-DVELLMOR_COMMAND_KEY=${keys.command.publicKey}`, `-DVELLMOR_UPDATE_KEY=${keys.update.publicKey}`,
        ...(version ? [`-DVELLMOR_VERSION=${version}`] : [])], log, env);
      await run('ninja', ['-C', dir, ...jobs, 'vellmor-agent'], log, env);
    });
  } catch (err) {
    err.message += `\n${Buffer.concat(log).toString().split('\n').slice(-40).join('\n')}`;
    throw err;
  }
  return { program: path.join(dir, 'vellmor-agent'), ...found };
}

// Puts the test key pair into a console data folder before the console's first start.
export function installKeys(keysFrom, dataDir) {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  for (const name of Object.values(keyNames)) {
    fs.copyFileSync(path.join(keysFrom, name), path.join(dataDir, name));
    fs.chmodSync(path.join(dataDir, name), 0o600);
  }
}

// The support program that a console's download link hands out starts with no argument at all, so
// it must have that console as its default server. This builds such an agent into
// build-console-sos/ for a console on 127.0.0.1 at `sosPort`: one port per clone (from its path),
// so that clones on one machine do not meet and a clone's builds stay cached.
export const sosBuildDir = path.join(repoRoot, 'build-console-sos');
export const sosPort = 20000 + (parseInt(crypto.createHash('sha256').update(repoRoot).digest('hex').slice(0, 8), 16) % 10000);

// The console of a test that runs the support program must listen on `sosPort`; two such tests
// take turns. Held until the test `t` ends.
export async function holdSosPort(t) {
  t.after(await takeLock(`${sosBuildDir}.port.lock`));
}

export async function sosAgent() {
  const log = [];
  const env = cacheEnv();
  const jobs = process.env.VELLMOR_JOBS ? ['-j', process.env.VELLMOR_JOBS] : [];
  try {
    // Two test files (support mode and the app) build here at once: one at a time.
    await withLock(sosBuildDir, async () => {
      await run('cmake', ['-S', repoRoot, '-B', sosBuildDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
        '-DVELLMOR_WERROR=ON', '-DVELLMOR_BENCH=OFF', `-DVELLMOR_DEFAULT_SERVER=http://127.0.0.1:${sosPort}`], log, env);
      await run('ninja', ['-C', sosBuildDir, ...jobs, 'vellmor-agent'], log, env);
    });
  } catch (err) {
    err.message += `\n${Buffer.concat(log).toString().split('\n').slice(-40).join('\n')}`;
    throw err;
  }
  return path.join(sosBuildDir, 'vellmor-agent');
}

// The VelloSOS app's bundle from the same build, carrying that support program; null when the
// build has no app (Qt 6 is missing).
export async function sosBundle() {
  await sosAgent();
  const log = [];
  const jobs = process.env.VELLMOR_JOBS ? ['-j', process.env.VELLMOR_JOBS] : [];
  try {
    await withLock(sosBuildDir, () => run('ninja', ['-C', sosBuildDir, ...jobs, 'sos-bundle'], log, cacheEnv()));
  } catch {
    return null;
  }
  return path.join(sosBuildDir, 'VelloSOS.app');
}
