import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { describe, test } from 'node:test';

import { inputsBlock, kindOf, scriptCommand, sha256Hex, signCommand, signedBytes, utc } from '../lib/envelope.js';
import { publicKeyFromRaw, rawPublicKey } from '../lib/keys.js';
import { expectedText, verifyScript } from '../testlib/agent-rules.js';

const { privateKey } = crypto.generateKeyPairSync('ed25519');
const commandKey = rawPublicKey(privateKey);
const device = '6f1d3c2a-9b8e-4f70-a1b2-c3d4e5f60718';
const t0 = new Date('2024-05-01T12:00:00Z');

// One record of every kind with the exact text the agent signs for it, written out by hand.
const cases = [
  {
    name: 'script with inputs',
    command: {
      type: 'agent.script.command', schema_version: 1, command_id: 'c1', run_id: 'r1', run_target_id: 't1', device_id: 'd1',
      language: 'bash', code: 'ZWNobyBoaQo=', content_sha256: 'ab', run_as: 'system', timeout_seconds: 300, may_reboot: false,
      inputs: { b: '2', a: 'x|y', Z: 'upper' }, not_before_utc: '2024-05-01T12:00:00Z', expires_at_utc: '2024-05-02T12:00:00Z',
    },
    text: 'vellmor-script-v1|c1|r1|t1|d1|bash|ab|system|300|false|2024-05-01T12:00:00Z|2024-05-02T12:00:00Z|Z=upper\na=x|y\nb=2\n',
  },
  {
    name: 'script without inputs',
    command: {
      type: 'agent.script.command', command_id: 'c', run_id: 'r', run_target_id: 't', device_id: 'd', language: 'zsh',
      content_sha256: 'ff', run_as: 'system', timeout_seconds: 1, may_reboot: true, inputs: {},
      not_before_utc: 'nb', expires_at_utc: 'ex',
    },
    text: 'vellmor-script-v1|c|r|t|d|zsh|ff|system|1|true|nb|ex|',
  },
  {
    name: 'application removal (empty package and version stay as empty fields)',
    command: {
      type: 'agent.apps.command', command_id: 'c', target_id: 't', device_id: 'd', action: 'remove',
      product_code: '{12345678-1234-1234-1234-123456789ABC}', not_before_utc: 'nb', expires_at_utc: 'ex',
    },
    text: 'vellmor-apps-v1|c|t|d|remove|||{12345678-1234-1234-1234-123456789ABC}|nb|ex',
  },
  {
    name: 'discovery',
    command: { type: 'agent.discover.command', command_id: 'c', job_id: 'j', device_id: 'd', snmp: true, not_before_utc: 'nb', expires_at_utc: 'ex' },
    text: 'vellmor-discover-v1|c|j|d|true|nb|ex',
  },
  {
    name: 'file run (arguments joined by blanks)',
    command: {
      type: 'agent.file.run', command_id: 'c', run_id: 'r', device_id: 'd', file_id: 'f', sha256: 'aa', size: 1024,
      name: 'Setup.EXE', args: ['/quiet', 'KEY=1'], not_before_utc: 'nb', expires_at_utc: 'ex',
    },
    text: 'vellmor-file-v1|c|r|d|f|aa|1024|Setup.EXE|/quiet KEY=1|nb|ex',
  },
  {
    name: 'OS patch (items joined by commas)',
    command: {
      type: 'agent.patch.command', command_id: 'c', target_id: 't', device_id: 'd', kind: 'mac',
      items: ['macOS Sonoma 14.5-23F79', 'Safari17.5'], not_before_utc: 'nb', expires_at_utc: 'ex',
    },
    text: 'vellmor-patch-v1|c|t|d|mac|macOS Sonoma 14.5-23F79,Safari17.5|nb|ex',
  },
  {
    name: 'restart prompt (defers_used is not signed)',
    command: {
      type: 'agent.restart.prompt', prompt_id: 'p', device_id: 'd', reason: 'updates', deadline_utc: 'dl', defers_max: 3,
      defers_used: 2, expires_at_utc: 'ex',
    },
    text: 'vellmor-restart-v1|p|d|updates|dl|3|ex',
  },
  {
    name: 'update install',
    command: {
      type: 'agent.updates.command', command_id: 'c', target_id: 't', device_id: 'd',
      update_ids: ['0f8fad5b-d9cb-469f-a165-70867728950e', '7C9E6679-7425-40DE-944B-E07FC1F90AE7'], not_before_utc: 'nb', expires_at_utc: 'ex',
    },
    text: 'vellmor-updates-v1|c|t|d|0f8fad5b-d9cb-469f-a165-70867728950e,7C9E6679-7425-40DE-944B-E07FC1F90AE7|nb|ex',
  },
];

describe('signed texts', () => {
  for (const c of cases) {
    test(c.name, () => {
      assert.equal(signedBytes(c.command).toString('utf8'), c.text);
      // The independent statement of the agent's rules agrees.
      assert.equal(expectedText(c.command), c.text);
    });
  }

  test('every kind is known by its type value', () => {
    assert.deepEqual(cases.map((c) => kindOf(c.command)),
      ['script', 'script', 'apps', 'discover', 'file', 'patch', 'restart', 'updates']);
    assert.equal(kindOf({ type: 'agent.other' }), undefined);
    assert.throws(() => signedBytes({ type: 'agent.other' }), /unknown command type/);
  });

  test('input keys are ordered by their UTF-8 bytes, not by UTF-16 units', () => {
    // U+FF5E comes after U+1F600 in UTF-16 units (0xFF5E > 0xD83D) but before it in UTF-8 (EF < F0).
    const a = '\uff5e';
    const b = '\u{1f600}';
    assert.ok(a > b, 'UTF-16 order puts the emoji first');
    assert.equal(inputsBlock({ [a]: '1', [b]: '2' }), `${a}=1\n${b}=2\n`);
    assert.equal(inputsBlock({ B: '', a: '', _: '' }), 'B=\n_=\na=\n');
    assert.equal(inputsBlock(undefined), '');
  });

  test('texts are UTF-8 and values are used exactly as given', () => {
    const c = { ...cases[3].command, job_id: 'Zürich ✓ |x' };
    assert.deepEqual(signedBytes(c), Buffer.from('vellmor-discover-v1|c|Zürich ✓ |x|d|true|nb|ex', 'utf8'));
  });
});

describe('signatures', () => {
  const fresh = (over = {}) => signCommand(scriptCommand({
    commandId: crypto.randomUUID(), runId: crypto.randomUUID(), runTargetId: crypto.randomUUID(), deviceId: device,
    language: 'bash', code: 'echo "hello"\n', timeoutSeconds: 300, inputs: { greeting: 'hi', Name: 'Ada' },
    notBefore: t0, expiresAt: new Date(t0.getTime() + 3600_000), ...over,
  }), privateKey);

  test('a signed script command passes every check of the agent', () => {
    const c = fresh();
    assert.equal(verifyScript(c, commandKey, device, t0), undefined);
    assert.equal(Buffer.from(c.server_signature, 'base64').length, 64);
    assert.ok(crypto.verify(null, signedBytes(c), publicKeyFromRaw(commandKey), Buffer.from(c.server_signature, 'base64')));
    assert.equal(c.content_sha256, sha256Hex('echo "hello"\n'));
    assert.equal(Buffer.from(c.code, 'base64').toString(), 'echo "hello"\n');
  });

  test('the record has the agent\'s keys in order, signature last', () => {
    assert.deepEqual(Object.keys(fresh()), ['type', 'schema_version', 'command_id', 'run_id', 'run_target_id', 'device_id',
      'language', 'code', 'content_sha256', 'run_as', 'timeout_seconds', 'may_reboot', 'inputs', 'not_before_utc',
      'expires_at_utc', 'server_signature']);
  });

  test('signing again replaces an old signature instead of signing it', () => {
    const c = fresh();
    const again = signCommand({ ...c, server_signature: 'stale' }, privateKey);
    assert.equal(again.server_signature, c.server_signature);
  });

  // What a changed record gets from the agent.
  const tampered = [
    ['the script body', (c) => ({ ...c, code: Buffer.from('rm -rf /\n').toString('base64') }), 'code fingerprint does not match the approved version'],
    ['an input', (c) => ({ ...c, inputs: { ...c.inputs, greeting: 'bye' } }), 'signature'],
    ['an added input', (c) => ({ ...c, inputs: { ...c.inputs, extra: '' } }), 'signature'],
    ['the time-out', (c) => ({ ...c, timeout_seconds: 301 }), 'signature'],
    ['the device', (c) => ({ ...c, device_id: 'another' }), 'signature'],
    ['the language', (c) => ({ ...c, language: 'zsh' }), 'signature'],
    ['the body and its fingerprint', (c) => {
      const code = Buffer.from('id\n');
      return { ...c, code: code.toString('base64'), content_sha256: sha256Hex(code) };
    }, 'signature'],
    ['unreadable code', (c) => ({ ...c, code: '***' }), 'code unreadable'],
  ];
  for (const [what, change, reason] of tampered) {
    test(`changing ${what} after signing is refused with "${reason}"`, () => {
      assert.equal(verifyScript(change(fresh()), commandKey, device, t0), reason);
    });
  }

  test('the signature is bound to the console\'s key and the device', () => {
    const other = rawPublicKey(crypto.generateKeyPairSync('ed25519').privateKey);
    assert.equal(verifyScript(fresh(), other, device, t0), 'signature');
    assert.equal(verifyScript(fresh(), '', device, t0), 'this agent has no command key: script commands are not trusted');
    assert.equal(verifyScript(fresh(), 'AAAA', device, t0), 'command key is damaged');
    assert.equal(verifyScript(fresh({ deviceId: 'other-device' }), commandKey, device, t0), 'wrong device');
  });

  test('validity window as the agent reads it', () => {
    const c = fresh();
    assert.equal(verifyScript(c, commandKey, device, new Date(t0.getTime() + 3600_000)), undefined);
    assert.equal(verifyScript(c, commandKey, device, new Date(t0.getTime() + 3601_000)), 'expired');
    assert.equal(verifyScript(c, commandKey, device, new Date(t0.getTime() - 119_000)), undefined);
    assert.equal(verifyScript(c, commandKey, device, new Date(t0.getTime() - 121_000)), 'not yet valid (clock)');
  });

  test('times are RFC 3339 UTC without fractions', () => {
    assert.equal(utc(new Date('2024-05-01T12:00:00.987Z')), '2024-05-01T12:00:00Z');
    const c = fresh();
    assert.match(c.not_before_utc, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.match(c.expires_at_utc, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  });

  test('the public key is the 32 raw bytes in standard base64', () => {
    assert.match(commandKey, /^[A-Za-z0-9+/]{43}=$/);
    const der = crypto.createPublicKey(privateKey).export({ format: 'der', type: 'spki' });
    assert.equal(commandKey, der.subarray(der.length - 32).toString('base64'));
  });
});
