// Who is asking: a device by its bearer token, a technician by the session cookie; and the checks
// that keep other sites' pages away from the technicians' side.
import net from 'node:net';

import { parseCookies, sessionCookie } from './auth.js';
import { HttpError, redirect } from './http.js';

export function bearer(req) {
  const h = String(req.headers.authorization ?? '');
  return h.startsWith('Bearer ') ? h.slice(7).trim() : '';
}

// The device whose token the request carries, if any.
export function deviceOf(ctx, req) {
  return ctx.store.deviceByToken(bearer(req));
}

export function signedIn(ctx, req) {
  return ctx.sessions.touch(parseCookies(req.headers.cookie)[sessionCookie]);
}

// Host names other than the console's own and localhost are refused on the technicians' side, so
// a page on another site cannot reach the console through a name that points here. Addresses
// written as IP literals cannot be rebound.
export function hostAllowed(hostHeader, publicHost) {
  if (typeof hostHeader !== 'string' || hostHeader === '') return false;
  let hostname;
  try {
    hostname = new URL(`http://${hostHeader}`).hostname.toLowerCase();
  } catch {
    return false;
  }
  const bare = hostname.startsWith('[') ? hostname.slice(1, -1) : hostname;
  if (net.isIP(bare) !== 0 || bare === 'localhost') return true;
  return publicHost !== undefined && bare === publicHost;
}

// The browser's Origin must be this console as the browser reached it.
export function sameOrigin(req) {
  const origin = req.headers.origin;
  if (typeof origin !== 'string') return false;
  try {
    const u = new URL(origin);
    return (u.protocol === 'http:' || u.protocol === 'https:') && u.host.toLowerCase() === String(req.headers.host).toLowerCase();
  } catch {
    return false;
  }
}

// A state-changing technician request must come from this console's own pages (or from a
// client that is not a browser and so sends no Origin).
export function checkSameSite(req) {
  const site = req.headers['sec-fetch-site'];
  if (site !== undefined && site !== 'same-origin' && site !== 'none') throw new HttpError(403, 'cross-site request refused');
  if (req.headers.origin !== undefined && !sameOrigin(req)) throw new HttpError(403, 'cross-site request refused');
}

// Who may call an HTTP route, by its access. A check lets the call go on (true), answers it itself
// (false: a signed-out browser asking for a page is sent to the sign-in page) or throws the refusal.
export const requestAccess = {
  public: () => true,
  agent(ctx, call) {
    call.device = deviceOf(ctx, call.req);
    if (!call.device) throw new HttpError(401, 'this device token is not known here');
    return true;
  },
  technician(ctx, call) {
    const { req, res } = call;
    if (!signedIn(ctx, req)) {
      if (call.api) throw new HttpError(401, 'sign in first');
      redirect(res, '/signin');
      return false;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') checkSameSite(req);
    return true;
  },
};

// Who may open a WebSocket, by its route's access; a refusal is thrown as its status. A browser
// opens WebSockets to any site without asking first, so a technician's must come from this
// console's own page.
export const upgradeAccess = {
  public() {},
  agent(ctx, call) {
    call.device = deviceOf(ctx, call.req);
    if (!call.device) throw new HttpError(401, 'this device token is not known here');
  },
  technician(ctx, call) {
    if (!hostAllowed(call.req.headers.host, ctx.publicHost) || !sameOrigin(call.req)) throw new HttpError(403, 'cross-site request refused');
    if (!signedIn(ctx, call.req)) throw new HttpError(401, 'sign in first');
  },
};
