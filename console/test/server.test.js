import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { rawPublicKey } from '../lib/keys.js';
import { parseListen, parseOptions } from '../lib/options.js';
import { runServer, stopChild, tempDir } from '../testlib/harness.js';

describe('start-up', () => {
  test('a first start prints the keys and the password, then the address; later starts keep them', async (t) => {
    const dir = path.join(tempDir(t), 'data');
    const first = await runServer(t, ['--data', dir, '--listen', '127.0.0.1:0']);
    assert.equal(first.lines.length, 4);
    const [command, update, password, listening] = first.lines;
    assert.match(command, /^command key: [A-Za-z0-9+/]{43}=$/);
    assert.match(update, /^update key: [A-Za-z0-9+/]{43}=$/);
    assert.match(password, /^password: \S{12,}$/);
    assert.match(listening, /^listening on http:\/\/127\.0\.0\.1:\d+$/);
    assert.notEqual(command.slice(13), update.slice(12));

    // The private keys are the printed keys' halves, readable by the owner only, and never printed.
    const pem = fs.readFileSync(path.join(dir, 'command-key.pem'), 'utf8');
    assert.equal(rawPublicKey(crypto.createPrivateKey(pem)), command.slice('command key: '.length));
    for (const name of ['command-key.pem', 'update-key.pem', 'console.db']) {
      assert.equal(fs.statSync(path.join(dir, name)).mode & 0o777, 0o600, name);
    }
    assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
    assert.ok(!first.lines.join('\n').includes('PRIVATE'));

    // Answers on the printed address.
    const res = await fetch(`${listening.slice('listening on '.length)}/signin`);
    assert.equal(res.status, 200);
    assert.equal(await stopChild(first.child), 0);

    const second = await runServer(t, ['--data', dir, '--listen', '127.0.0.1:0']);
    assert.deepEqual(second.lines.slice(0, 2), [command, update]);
    assert.match(second.lines[2], /^listening on /, 'no password the second time');
    await stopChild(second.child);

    const third = await runServer(t, ['--data', dir, '--listen', '127.0.0.1:0', '--new-password']);
    assert.match(third.lines[2], /^password: /);
    assert.notEqual(third.lines[2], password);
    await stopChild(third.child);
  });

  test('command-line values are checked', () => {
    assert.deepEqual(parseListen('127.0.0.1:8370'), { host: '127.0.0.1', port: 8370 });
    assert.deepEqual(parseListen('[::1]:0'), { host: '::1', port: 0 });
    assert.deepEqual(parseListen(':9000'), { host: '127.0.0.1', port: 9000 });
    for (const bad of ['8370', 'host', 'a:b', '127.0.0.1:70000', '::1:80']) assert.throws(() => parseListen(bad), undefined, bad);
    const o = parseOptions(['--data', 'x', '--public-url', 'https://console.example.org/path/']);
    assert.equal(o.publicUrl, 'https://console.example.org');
    assert.equal(o.listen.host, '127.0.0.1', 'loopback unless told otherwise');
    assert.equal(o.interval, 60);
    for (const bad of [['--interval', '20'], ['--interval', '4000'], ['--token-prefix', 'VLM'], ['--public-url', 'ftp://x'], ['--nope']]) {
      assert.throws(() => parseOptions(bad), undefined, bad.join(' '));
    }
  });
});
