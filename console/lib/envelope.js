// Signed commands: the record of each job kind, the exact text that is signed, and the Ed25519
// signature over it. The agent rebuilds the same text from the fields it receives and checks the
// signature with its compiled-in command key, so a byte of difference here means a refused job.
import crypto from 'node:crypto';

// Kind → the `type` value, the signing tag and the fields of the signed text in order. A field is
// a key of the record, or a function of the record for the joined lists and the inputs block.
const kinds = {
  script: {
    type: 'agent.script.command',
    tag: 'vellmor-script-v1',
    fields: ['command_id', 'run_id', 'run_target_id', 'device_id', 'language', 'content_sha256', 'run_as',
      'timeout_seconds', 'may_reboot', 'not_before_utc', 'expires_at_utc', (c) => inputsBlock(c.inputs)],
  },
  apps: {
    type: 'agent.apps.command',
    tag: 'vellmor-apps-v1',
    fields: ['command_id', 'target_id', 'device_id', 'action', 'package_id', 'version', 'product_code',
      'not_before_utc', 'expires_at_utc'],
  },
  discover: {
    type: 'agent.discover.command',
    tag: 'vellmor-discover-v1',
    fields: ['command_id', 'job_id', 'device_id', 'snmp', 'not_before_utc', 'expires_at_utc'],
  },
  file: {
    type: 'agent.file.run',
    tag: 'vellmor-file-v1',
    fields: ['command_id', 'run_id', 'device_id', 'file_id', 'sha256', 'size', 'name',
      (c) => (c.args ?? []).join(' '), 'not_before_utc', 'expires_at_utc'],
  },
  patch: {
    type: 'agent.patch.command',
    tag: 'vellmor-patch-v1',
    fields: ['command_id', 'target_id', 'device_id', 'kind', (c) => (c.items ?? []).join(','),
      'not_before_utc', 'expires_at_utc'],
  },
  restart: {
    type: 'agent.restart.prompt',
    tag: 'vellmor-restart-v1',
    fields: ['prompt_id', 'device_id', 'reason', 'deadline_utc', 'defers_max', 'expires_at_utc'],
  },
  updates: {
    type: 'agent.updates.command',
    tag: 'vellmor-updates-v1',
    fields: ['command_id', 'target_id', 'device_id', (c) => (c.update_ids ?? []).join(','),
      'not_before_utc', 'expires_at_utc'],
  },
};

export const kindNames = Object.keys(kinds);

// The kind whose `type` value the record carries, or undefined.
export function kindOf(command) {
  return kindNames.find((k) => kinds[k].type === command?.type);
}

// Each input as "key=value\n", keys in ascending order of their UTF-8 bytes (not of UTF-16 code
// units, which order some characters differently).
export function inputsBlock(inputs) {
  const keys = Object.keys(inputs ?? {});
  keys.sort((a, b) => Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8')));
  return keys.map((k) => `${k}=${inputs[k]}\n`).join('');
}

function fieldText(value) {
  if (value === undefined || value === null) return '';
  if (typeof value === 'boolean') return value ? 'true' : 'false';
  if (typeof value === 'number') {
    if (!Number.isSafeInteger(value)) throw new Error(`not an integer: ${value}`);
    return String(value);
  }
  return String(value);
}

// The bytes that are signed for a command of the given kind (by default the record's own type).
export function signedBytes(command, kind = kindOf(command)) {
  const form = kinds[kind];
  if (!form) throw new Error(`unknown command type ${JSON.stringify(command?.type)}`);
  const parts = [form.tag];
  for (const f of form.fields) parts.push(typeof f === 'function' ? f(command) : fieldText(command[f]));
  return Buffer.from(parts.join('|'), 'utf8');
}

// Returns a copy of the record with `server_signature` set: the standard base64 of the Ed25519
// signature over its signed bytes. Fields are kept in the order the record was built with.
export function signCommand(command, privateKey) {
  const { server_signature: _old, ...rest } = command;
  const sig = crypto.sign(null, signedBytes(rest), privateKey);
  return { ...rest, server_signature: sig.toString('base64') };
}

// RFC 3339 in UTC without fractions, the form the agent's examples use.
export function utc(date) {
  return new Date(Math.floor(date.getTime() / 1000) * 1000).toISOString().replace('.000Z', 'Z');
}

export function sha256Hex(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

// A script command record in the agent's key order, not yet signed.
export function scriptCommand({ commandId, runId, runTargetId, deviceId, language, code, timeoutSeconds,
  inputs = {}, mayReboot = false, notBefore, expiresAt }) {
  const body = Buffer.isBuffer(code) ? code : Buffer.from(code, 'utf8');
  return {
    type: kinds.script.type,
    schema_version: 1,
    command_id: commandId,
    run_id: runId,
    run_target_id: runTargetId,
    device_id: deviceId,
    language,
    code: body.toString('base64'),
    content_sha256: sha256Hex(body),
    run_as: 'system',
    timeout_seconds: timeoutSeconds,
    may_reboot: mayReboot,
    inputs,
    not_before_utc: utc(notBefore),
    expires_at_utc: utc(expiresAt),
  };
}
