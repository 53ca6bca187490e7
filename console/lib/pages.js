// The technicians' pages and the files they load, read from public/ once at start. Each handler
// takes the console's context and the call (`req`, `res`, `params`).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { signedIn } from './access.js';
import { HttpError, contentSecurityPolicy, redirect } from './http.js';

const consoleDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const publicDir = path.join(consoleDir, 'public');

// Files of the libraries the pages load, by the name they are served under (/vendor/NAME).
const vendorFiles = {
  'xterm.mjs': 'node_modules/@xterm/xterm/lib/xterm.mjs',
  'xterm.css': 'node_modules/@xterm/xterm/css/xterm.css',
};

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

export function loadAssets() {
  const assets = new Map();
  for (const name of fs.readdirSync(publicDir)) {
    const type = contentTypes[path.extname(name)];
    if (type) assets.set(name, { type, body: fs.readFileSync(path.join(publicDir, name)) });
  }
  return assets;
}

// The libraries' files; one that is missing (no `npm ci` yet) is simply not served.
export function loadVendor() {
  const files = new Map();
  for (const [name, file] of Object.entries(vendorFiles)) {
    try {
      files.set(name, { type: contentTypes[path.extname(name)], body: fs.readFileSync(path.join(consoleDir, file)) });
    } catch {
      // left out
    }
  }
  return files;
}

function servePage(ctx, res, name) {
  const asset = ctx.assets.get(name);
  res.writeHead(200, { 'Content-Type': asset.type, 'Cache-Control': 'no-store' });
  res.end(asset.body);
}

function page(name) {
  return function showPage(ctx, { res }) {
    servePage(ctx, res, name);
  };
}

export const devices = page('devices.html');
export const device = page('device.html');
export const enroll = page('enroll.html');
export const sos = page('sos.html');

// The session viewer's terminal sets its own styles in style elements it makes at run time;
// scripts stay limited to the console's own.
// A screen session has a viewer of its own.
export function remote(ctx, { res, params }) {
  if (ctx.store.remoteSession(params.id)?.mode === 'screen') {
    servePage(ctx, res, 'screen.html');
    return;
  }
  res.setHeader('Content-Security-Policy', contentSecurityPolicy.replace("style-src 'self'", "style-src 'self' 'unsafe-inline'"));
  servePage(ctx, res, 'remote.html');
}

export function home(ctx, { req, res }) {
  redirect(res, signedIn(ctx, req) ? '/devices' : '/signin');
}

// Someone signed in already has no use for the sign-in page.
export function signIn(ctx, { req, res }) {
  if (signedIn(ctx, req)) redirect(res, '/devices');
  else servePage(ctx, res, 'signin.html');
}

// Scripts, styles and pictures; the pages themselves only under their own paths.
export function asset(ctx, { res, params }) {
  const found = ctx.assets.get(params.rest);
  if (!found || params.rest.endsWith('.html')) throw new HttpError(404, 'not found');
  res.writeHead(200, { 'Content-Type': found.type, 'Cache-Control': 'no-cache' });
  res.end(found.body);
}

export function vendor(ctx, { res, params }) {
  const found = ctx.vendor.get(params.rest);
  if (!found) throw new HttpError(404, 'not found');
  res.writeHead(200, { 'Content-Type': found.type, 'Cache-Control': 'no-cache' });
  res.end(found.body);
}
