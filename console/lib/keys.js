// The console's two Ed25519 key pairs: the command key signs every job, the update key signs agent
// releases. Made once in the data folder; the private halves never leave it and are never logged.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const keyNames = { command: 'command-key.pem', update: 'update-key.pem' };

// The public key as the agent's build setting carries it: the 32 raw bytes in standard base64.
export function rawPublicKey(key) {
  const publicKey = key.type === 'private' ? crypto.createPublicKey(key) : key;
  const jwk = publicKey.export({ format: 'jwk' });
  if (jwk.kty !== 'OKP' || jwk.crv !== 'Ed25519') throw new Error('not an Ed25519 key');
  return Buffer.from(jwk.x, 'base64url').toString('base64');
}

// A public key object from the agent's 44-character form, to check signatures as the agent does.
export function publicKeyFromRaw(base64) {
  const raw = Buffer.from(base64, 'base64');
  if (raw.length !== 32) throw new Error('an Ed25519 public key has 32 bytes');
  return crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: raw.toString('base64url') }, format: 'jwk' });
}

// Loads the key pair kept in `file`, or makes one and writes it with mode 0600. A file that exists
// but is readable by others is tightened rather than trusted as it is.
export function loadOrCreateKey(file) {
  let pem;
  try {
    pem = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code !== 'ENOENT') throw err;
  }
  if (pem !== undefined) {
    if ((fs.statSync(file).mode & 0o077) !== 0) fs.chmodSync(file, 0o600);
    const privateKey = crypto.createPrivateKey(pem);
    if (privateKey.asymmetricKeyType !== 'ed25519') throw new Error(`${file} does not hold an Ed25519 key`);
    return { privateKey, publicKey: rawPublicKey(privateKey), created: false };
  }
  const { privateKey } = crypto.generateKeyPairSync('ed25519');
  const text = privateKey.export({ format: 'pem', type: 'pkcs8' });
  // Written under a temporary name and renamed, so a crash never leaves half a key behind.
  const tmp = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, text, { mode: 0o600, flag: 'wx' });
  fs.renameSync(tmp, file);
  return { privateKey, publicKey: rawPublicKey(privateKey), created: true };
}

export function loadKeys(dataDir) {
  return {
    command: loadOrCreateKey(path.join(dataDir, keyNames.command)),
    update: loadOrCreateKey(path.join(dataDir, keyNames.update)),
  };
}
