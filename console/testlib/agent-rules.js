// The agent's acceptance rules for signed commands, written out again independently of the
// console's own code, so that tests can tell whether the agent would take what the console signs.
import crypto from 'node:crypto';

const strictBase64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

function b64(text) {
  if (typeof text !== 'string' || !strictBase64.test(text)) return null;
  return Buffer.from(text, 'base64');
}

const s = (v) => (v === undefined || v === null ? '' : String(v));

// The text each kind signs, one template per kind.
export function expectedText(c) {
  switch (c.type) {
    case 'agent.script.command': {
      const keys = Object.keys(c.inputs ?? {}).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
      const block = keys.map((k) => `${k}=${c.inputs[k]}\n`).join('');
      return `vellmor-script-v1|${c.command_id}|${c.run_id}|${c.run_target_id}|${c.device_id}|${c.language}|${c.content_sha256}|${c.run_as}|${c.timeout_seconds}|${c.may_reboot}|${c.not_before_utc}|${c.expires_at_utc}|${block}`;
    }
    case 'agent.apps.command':
      return `vellmor-apps-v1|${c.command_id}|${c.target_id}|${c.device_id}|${c.action}|${s(c.package_id)}|${s(c.version)}|${s(c.product_code)}|${c.not_before_utc}|${c.expires_at_utc}`;
    case 'agent.discover.command':
      return `vellmor-discover-v1|${c.command_id}|${c.job_id}|${c.device_id}|${c.snmp}|${c.not_before_utc}|${c.expires_at_utc}`;
    case 'agent.file.run':
      return `vellmor-file-v1|${c.command_id}|${c.run_id}|${c.device_id}|${c.file_id}|${c.sha256}|${c.size}|${c.name}|${(c.args ?? []).join(' ')}|${c.not_before_utc}|${c.expires_at_utc}`;
    case 'agent.patch.command':
      return `vellmor-patch-v1|${c.command_id}|${c.target_id}|${c.device_id}|${c.kind}|${(c.items ?? []).join(',')}|${c.not_before_utc}|${c.expires_at_utc}`;
    case 'agent.restart.prompt':
      return `vellmor-restart-v1|${c.prompt_id}|${c.device_id}|${c.reason}|${c.deadline_utc}|${c.defers_max}|${c.expires_at_utc}`;
    case 'agent.updates.command':
      return `vellmor-updates-v1|${c.command_id}|${c.target_id}|${c.device_id}|${(c.update_ids ?? []).join(',')}|${c.not_before_utc}|${c.expires_at_utc}`;
    default:
      throw new Error(`no such kind ${c.type}`);
  }
}

// The agent's verdict on a script command: undefined when it would run it, else its reason.
export function verifyScript(c, commandKey, deviceId, now = new Date()) {
  if (!commandKey) return 'this agent has no command key: script commands are not trusted';
  const raw = b64(commandKey);
  if (!raw || raw.length !== 32) return 'command key is damaged';
  const key = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: raw.toString('base64url') }, format: 'jwk' });
  const sig = b64(c.server_signature);
  if (!sig || sig.length !== 64 || !crypto.verify(null, Buffer.from(expectedText(c), 'utf8'), key, sig)) return 'signature';
  if (c.device_id !== deviceId) return 'wrong device';
  const expires = Date.parse(c.expires_at_utc);
  if (Number.isNaN(expires) || now.getTime() > expires) return 'expired';
  const notBefore = Date.parse(c.not_before_utc);
  if (!Number.isNaN(notBefore) && notBefore - now.getTime() > 120_000) return 'not yet valid (clock)';
  const code = b64(c.code);
  if (!code) return 'code unreadable';
  if (crypto.createHash('sha256').update(code).digest('hex') !== String(c.content_sha256).toLowerCase()) {
    return 'code fingerprint does not match the approved version';
  }
  if (c.run_as !== 'system') return 'run as the signed-in user is not supported by this agent yet';
  if (!(c.timeout_seconds >= 1 && c.timeout_seconds <= 14400)) return 'timeout out of range';
  return undefined;
}
