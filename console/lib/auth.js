// Technician sign-in: one password, generated at first start and kept only as a scrypt hash, and
// sessions held in memory behind an HttpOnly, SameSite=Strict cookie.
import crypto from 'node:crypto';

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

export function checkPassword(password, stored) {
  if (typeof password !== 'string' || typeof stored !== 'string') return false;
  const [scheme, N, r, p, salt, hash] = stored.split('$');
  if (scheme !== 'scrypt') return false;
  const want = Buffer.from(hash, 'base64');
  const got = crypto.scryptSync(password, Buffer.from(salt, 'base64'), want.length,
    { N: Number(N), r: Number(r), p: Number(p) });
  return crypto.timingSafeEqual(got, want);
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

// Slows down password guessing: after `limit` failures from one address within the window, that
// address is refused until the window has passed.
export class Throttle {
  #failures = new Map();

  constructor({ limit = 5, windowMs = 60_000 } = {}) {
    this.limit = limit;
    this.windowMs = windowMs;
  }

  blocked(address) {
    const f = this.#failures.get(address);
    if (!f) return false;
    if (Date.now() - f.first > this.windowMs) {
      this.#failures.delete(address);
      return false;
    }
    return f.count >= this.limit;
  }

  fail(address) {
    const f = this.#failures.get(address);
    if (!f || Date.now() - f.first > this.windowMs) this.#failures.set(address, { first: Date.now(), count: 1 });
    else f.count += 1;
  }

  clear(address) {
    this.#failures.delete(address);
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
