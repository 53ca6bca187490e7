// Small HTTP helpers: bounded bodies, JSON answers and the headers every answer carries.

export class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// Request body limits in bytes, by what the request carries.
export const limits = {
  enroll: 16 * 1024,
  // A report with a long list of updates and apps stays far below this.
  checkin: 2 * 1024 * 1024,
  // A script result carries up to 256 KiB of each output stream, which JSON escaping can grow.
  event: 4 * 1024 * 1024,
  signIn: 4 * 1024,
  technician: 1024 * 1024,
  // One control-channel message, as the agent limits the other direction.
  controlMessage: 64 * 1024,
  technicianMessage: 16 * 1024,
};

// The page may load its own scripts, styles and pictures and talk to its own origin; nothing
// inline, nothing from elsewhere, never framed.
export const contentSecurityPolicy = [
  "default-src 'none'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' data:",
  "font-src 'self'",
  "connect-src 'self'",
  "form-action 'self'",
  "frame-ancestors 'none'",
  "base-uri 'none'",
].join('; ');

export function setCommonHeaders(res) {
  res.setHeader('Content-Security-Policy', contentSecurityPolicy);
  res.setHeader('X-Content-Type-Options', 'nosniff');
  res.setHeader('X-Frame-Options', 'DENY');
  res.setHeader('Referrer-Policy', 'no-referrer');
  res.setHeader('Cross-Origin-Opener-Policy', 'same-origin');
  res.setHeader('Cross-Origin-Resource-Policy', 'same-origin');
}

// Reads the whole body, refusing one longer than `limit` as soon as it is seen to be.
export function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      reject(new HttpError(413, 'the request is too large'));
      req.resume();
      return;
    }
    const chunks = [];
    let size = 0;
    let done = false;
    req.on('data', (chunk) => {
      if (done) return;
      size += chunk.length;
      if (size > limit) {
        done = true;
        reject(new HttpError(413, 'the request is too large'));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (!done) {
        done = true;
        resolve(Buffer.concat(chunks));
      }
    });
    req.on('error', (err) => {
      if (!done) {
        done = true;
        reject(err);
      }
    });
  });
}

// No request of agent or technician nests deeper than a few levels; much deeper structures only
// exhaust the stack of whatever walks them later.
export const maxJsonDepth = 32;

// Whether the JSON text nests arrays and objects deeper than `max`. Looks at bytes: the brackets and
// quotes of JSON are ASCII and never part of a UTF-8 sequence.
export function nestedDeeperThan(bytes, max) {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < bytes.length; i += 1) {
    const b = bytes[i];
    if (inString) {
      if (b === 0x5c) i += 1;
      else if (b === 0x22) inString = false;
    } else if (b === 0x22) {
      inString = true;
    } else if (b === 0x7b || b === 0x5b) {
      depth += 1;
      if (depth > max) return true;
    } else if (b === 0x7d || b === 0x5d) {
      depth -= 1;
    }
  }
  return false;
}

// The request's target as a URL; a target that is not one (such as an absolute form with a bad
// port) is the client's fault.
export function requestUrl(req) {
  try {
    return new URL(String(req.url ?? ''), 'http://console.invalid');
  } catch {
    throw new HttpError(400, 'the request target is not valid');
  }
}

// A JSON object body; anything else is a 400 (or 415 for another content type).
export async function readJson(req, limit) {
  const type = String(req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
  if (type !== 'application/json') throw new HttpError(415, 'the request must be JSON');
  const body = await readBody(req, limit);
  if (nestedDeeperThan(body, maxJsonDepth)) throw new HttpError(400, 'the request is nested too deeply');
  let value;
  try {
    value = JSON.parse(body.toString('utf8'));
  } catch {
    throw new HttpError(400, 'the request is not valid JSON');
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new HttpError(400, 'the request must be a JSON object');
  }
  return value;
}

// A text member of a request body: absent or null gives '', anything else but a text of at most
// `max` characters is a 400.
export function textField(body, key, max) {
  const v = body[key];
  if (v === undefined || v === null) return '';
  if (typeof v !== 'string') throw new HttpError(400, `${key} must be a text`);
  if (v.length > max) throw new HttpError(400, `${key} is too long`);
  return v;
}

// The form of the IDs the console hands out (devices, jobs, runs); anything else names nothing.
export const uuidForm = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

export function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
    'Cache-Control': 'no-store',
  });
  res.end(body);
}

export function sendError(res, status, message) {
  if (res.headersSent) {
    res.destroy();
    return;
  }
  // A body that was refused for its size is not read further: close once the answer is out.
  if (status === 413) res.setHeader('Connection', 'close');
  sendJson(res, status, { error: message });
}

export function redirect(res, location) {
  res.writeHead(303, { Location: location, 'Cache-Control': 'no-store' });
  res.end();
}

// The client's address as this server sees it (no proxy headers are trusted).
export function remoteAddress(req) {
  const a = req.socket.remoteAddress ?? '';
  return a.startsWith('::ffff:') ? a.slice(7) : a;
}
