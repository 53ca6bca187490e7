// The agent trusts only commands signed with the key compiled into it, so a test that has the real
// agent run the console's scripts needs an agent built with the console's command key: this builds
// one into build-console-e2e/, a sibling of build/ so that the compiler cache fits it.
//
// The test key pair is kept beside the compiler cache, outside the clone, so that a fresh clone on
// the same machine builds the same key in and the cache serves even the files that see it. It
// signs nothing but this test's scripts, for an agent that exists only in that build folder.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { keyNames, loadKeys } from '../lib/keys.js';
import { repoRoot } from './harness.js';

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

// Builds (or brings up to date) the keyed agent; gives its path and the key pair's folder.
// VELLMOR_E2E_AGENT names an agent built elsewhere with the same key, to use instead.
export async function keyedAgent() {
  const keysDir = keysFolder();
  fs.mkdirSync(keysDir, { recursive: true, mode: 0o700 });
  const keys = loadKeys(keysDir);
  if (process.env.VELLMOR_E2E_AGENT) {
    return { program: path.resolve(process.env.VELLMOR_E2E_AGENT), keysDir, publicKey: keys.command.publicKey };
  }
  const log = [];
  const env = cacheEnv();
  try {
    // The same settings as scripts/test's build, so the cached objects fit.
    await run('cmake', ['-S', repoRoot, '-B', e2eBuildDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
      '-DVELLMOR_WERROR=ON', `-DVELLMOR_COMMAND_KEY=${keys.command.publicKey}`], log, env);
    await run('ninja', ['-C', e2eBuildDir, 'vellmor-agent'], log, env);
  } catch (err) {
    err.message += `\n${Buffer.concat(log).toString().split('\n').slice(-40).join('\n')}`;
    throw err;
  }
  return { program: path.join(e2eBuildDir, 'vellmor-agent'), keysDir, publicKey: keys.command.publicKey };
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

export async function sosAgent() {
  const log = [];
  const env = cacheEnv();
  try {
    await run('cmake', ['-S', repoRoot, '-B', sosBuildDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
      '-DVELLMOR_WERROR=ON', '-DVELLMOR_BENCH=OFF', `-DVELLMOR_DEFAULT_SERVER=http://127.0.0.1:${sosPort}`], log, env);
    await run('ninja', ['-C', sosBuildDir, 'vellmor-agent'], log, env);
  } catch (err) {
    err.message += `\n${Buffer.concat(log).toString().split('\n').slice(-40).join('\n')}`;
    throw err;
  }
  return path.join(sosBuildDir, 'vellmor-agent');
}
