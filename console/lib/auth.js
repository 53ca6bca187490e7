// Technician sign-in: one password, generated at first start and kept only as a scrypt hash, and
// sessions held in memory behind an HttpOnly, SameSite=Strict cookie.
import crypto from 'node:crypto';
import { promisify } from 'node:util';

import { Gate, Throttle } from './limits.js';

const scrypt = promisify(crypto.scrypt);

export const sessionCookie = 'vellmor_session';
const scryptParams = { N: 16384, r: 8, p: 1 };
const idleLimitMs = 12 * 3600 * 1000;

// 120 random bits in letters and digits that survive being read aloud or typed.
export function generatePassword() {
  const alphabet = 'abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789';
  const bytes = crypto.randomBytes(40);
  let out = '';
  for (const b of bytes) {
    // 224 is the largest multiple of the alphabet's 56 letters below 256: no bias.
    if (b < 224) out += alphabet[b % alphabet.length];
    if (out.length === 21) break;
  }
  if (out.length < 21) return generatePassword();
  return `${out.slice(0, 7)}-${out.slice(7, 14)}-${out.slice(14)}`;
}

// The uninstall-code hash as the agent checks it: SHA-256 of the salt followed by the code with
// surrounding white space removed, in upper case, as 64 lower-case hexadecimal digits.
export function codeHash(salt, code) {
  const c = String(code).trim().toUpperCase();
  if (c === '') return '';
  return crypto.createHash('sha256').update(salt + c, 'utf8').digest('hex');
}

// An uninstall code to read out over the telephone: three groups of four letters and digits.
export function generateUninstallCode() {
  const alphabet = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
  const bytes = crypto.randomBytes(12);
  const chars = [...bytes].map((b) => alphabet[b % alphabet.length]).join('');
  return `${chars.slice(0, 4)}-${chars.slice(4, 8)}-${chars.slice(8, 12)}`;
}

export function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const hash = crypto.scryptSync(password, salt, 32, scryptParams);
  const { N, r, p } = scryptParams;
  return `scrypt$${N}$${r}$${p}$${salt.toString('base64')}$${hash.toString('base64')}`;
}

function parseHash(stored) {
  if (typeof stored !== 'string') return undefined;
  const [scheme, N, r, p, salt, hash] = stored.split('$');
  if (scheme !== 'scrypt' || hash === undefined) return undefined;
  return { salt: Buffer.from(salt, 'base64'), want: Buffer.from(hash, 'base64'), params: { N: Number(N), r: Number(r), p: Number(p) } };
}

export function checkPassword(password, stored) {
  const h = parseHash(stored);
  if (typeof password !== 'string' || !h) return false;
  return crypto.timingSafeEqual(crypto.scryptSync(password, h.salt, h.want.length, h.params), h.want);
}

// The same check on the thread pool.
export async function verifyPassword(password, stored) {
  const h = parseHash(stored);
  if (typeof password !== 'string' || !h) return false;
  const got = await scrypt(password, h.salt, h.want.length, h.params);
  return crypto.timingSafeEqual(got, h.want);
}

export class Sessions {
  #sessions = new Map();

  create() {
    const id = crypto.randomBytes(32).toString('base64url');
    this.#sessions.set(id, { lastSeen: Date.now() });
    return id;
  }

  // Whether the id names a live session; using it keeps it alive.
  touch(id) {
    if (typeof id !== 'string') return false;
    const s = this.#sessions.get(id);
    if (!s) return false;
    if (Date.now() - s.lastSeen > idleLimitMs) {
      this.#sessions.delete(id);
      return false;
    }
    s.lastSeen = Date.now();
    return true;
  }

  end(id) {
    this.#sessions.delete(id);
  }
}

// Sign-in attempts. Each address may try `perAddress` times per window and all addresses together
// `overall` times, counted as an attempt starts (before its body is read), so guesses sent
// headers-first cannot slip past the count. The password hashes run off the event loop, `hashing`
// at a time, so a burst of guesses does not hold up the agents' requests.
export class SignInGuard {
  #byAddress;
  #overall;
  #gate;

  constructor({ perAddress = 5, overall = 30, windowMs = 60_000, hashing = 2, clock = Date.now } = {}) {
    this.#byAddress = new Throttle({ limit: perAddress, windowMs, clock });
    this.#overall = new Throttle({ limit: overall, windowMs, clock });
    this.#gate = new Gate(hashing);
  }

  // One attempt from the address, or undefined when it or the console has had too many.
  begin(address) {
    if (this.#byAddress.blocked(address)) return undefined;
    if (!this.#overall.take('*')) return undefined;
    this.#byAddress.take(address);
    return {
      check: (password, stored) => this.#gate.run(() => verifyPassword(password, stored)),
      // The right password: the address starts afresh and the attempt was no failure.
      succeeded: () => {
        this.#byAddress.clear(address);
        this.#overall.refund('*');
      },
    };
  }
}

export function parseCookies(header) {
  const out = {};
  for (const part of String(header ?? '').split(';')) {
    const i = part.indexOf('=');
    if (i < 0) continue;
    out[part.slice(0, i).trim()] = part.slice(i + 1).trim();
  }
  return out;
}
