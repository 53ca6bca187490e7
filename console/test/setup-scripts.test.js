// scripts/setup, scripts/test and scripts/demo on a machine whose Node.js is too old or missing:
// each stops at once with setup's message, before anything is built, installed or started.
// They run with a PATH made of this machine's tools minus node and npm, plus stubs.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { repoRoot, tempDir } from '../testlib/harness.js';

const hidden = new Set(['node', 'nodejs', 'npm', 'npx', 'corepack']);

// A folder with every program of the system's PATH folders except Node's, and the given stubs.
function toolsWithout(t, stubs) {
  const dir = tempDir(t, 'vellmor-setup-test-');
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  for (const from of ['/usr/local/sbin', '/usr/local/bin', '/usr/sbin', '/usr/bin', '/sbin', '/bin']) {
    let names = [];
    try {
      names = fs.readdirSync(from);
    } catch {
      continue;
    }
    for (const name of names) {
      if (hidden.has(name) || fs.existsSync(path.join(bin, name))) continue;
      fs.symlinkSync(path.join(from, name), path.join(bin, name));
    }
  }
  for (const [name, body] of Object.entries(stubs)) stub(bin, name, body);
  return { dir, bin };
}

// Puts a stand-in in place of a linked program. The link is removed first and the file made with
// O_EXCL, so that writing can never follow the link to the real program.
function stub(bin, name, body) {
  const file = path.join(bin, name);
  fs.rmSync(file, { force: true });
  fs.writeFileSync(file, `#!/bin/sh\n${body}\n`, { mode: 0o755, flag: 'wx' });
}

function run(script, bin, env = {}) {
  const r = spawnSync(path.join(repoRoot, 'scripts', script), [], {
    env: { PATH: bin, HOME: path.dirname(bin), VELLMOR_DEMO_DIR: path.join(path.dirname(bin), 'demo'), ...env },
    encoding: 'utf8',
    timeout: 60_000,
  });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

const tooOld = 'the console needs Node.js 20 or later, but';

test('a Node.js older than 20 stops setup, test and demo with the same message', (t) => {
  const { bin } = toolsWithout(t, { node: 'echo v18.20.4', npm: 'echo 9.2.0' });
  const message = `scripts/setup: ${tooOld} ${path.join(bin, 'node')} is v18.20.4; install Node.js 20 or later (Debian 12's own nodejs is 18) and put its node and npm first on PATH`;
  const setup = run('setup', bin);
  assert.equal(setup.status, 1);
  assert.equal(setup.err.trim(), message);
  assert.equal(setup.out, '');

  const tests = run('test', bin);
  assert.notEqual(tests.status, 0);
  assert.equal(tests.err.trim(), message);
  assert.deepEqual(tests.out.trim().split('\n'), ['== setup failed; nothing was built or run', '0 passed, 1 failed']);

  const demo = run('demo', bin);
  assert.notEqual(demo.status, 0);
  assert.equal(demo.err.trim(), message);
  assert.equal(demo.out, '');
});

test('a Node.js of 20 or later passes', (t) => {
  const { bin } = toolsWithout(t, { node: 'echo v20.11.1', npm: 'echo 10.2.4' });
  assert.deepEqual(run('setup', bin), { status: 0, out: '', err: '' });
});

test('without any node on PATH, setup installs Debian\'s nodejs and npm and checks what came', (t) => {
  const { dir, bin } = toolsWithout(t, {});
  const log = path.join(dir, 'apt.log');
  // As root setup runs apt-get: this stand-in installs what Debian 12 has, a Node.js 18.
  stub(bin, 'apt-get', `echo "$*" >>'${log}'
case "$1" in install) printf '#!/bin/sh\\necho v18.19.0\\n' >'${bin}/node'; printf '#!/bin/sh\\necho 9.2.0\\n' >'${bin}/npm'; chmod +x '${bin}/node' '${bin}/npm';; esac`);
  const setup = run('setup', bin);
  assert.equal(setup.status, 1);
  if (process.getuid() === 0) {
    const calls = fs.readFileSync(log, 'utf8').trim().split('\n');
    assert.equal(calls[0], 'update -q');
    assert.deepEqual(calls[1].split(' ').slice(-2).sort(), ['nodejs', 'npm']);
    assert.match(setup.out, /^scripts\/setup: installing .*\bnodejs\b/);
    assert.match(setup.err, new RegExp(`^scripts/setup: ${tooOld} .*/node is v18\\.19\\.0;`));
  } else {
    assert.equal(fs.existsSync(log), false);
    assert.match(setup.err, /missing packages: .*\bnodejs\b.*\n.*run this script as root/);
    assert.match(setup.err, /Node\.js is not installed \(no node on PATH\); the console needs Node\.js 20 or later/);
  }
});
