// The console: the agent API the agent's protocol fixes, the technician API behind a session, the
// pages, and the two WebSockets (the devices' control channel and the technicians' live feed).
import fs from 'node:fs';
import http from 'node:http';

import { Sessions, SignInGuard, generatePassword, hashPassword } from './auth.js';
import { checkSameSite, deviceOf as deviceOfIn, hostAllowed, signedIn as signedInTo } from './access.js';
import {
  HttpError, limits, readJson, redirect, requestUrl, sendError, setCommonHeaders,
} from './http.js';
import * as agent from './agent-api.js';
import * as pages from './pages.js';
import * as technician from './technician-api.js';
import * as websockets from './websockets.js';
import { createSockets } from './websockets.js';
import { Hub } from './hub.js';
import { loadKeys } from './keys.js';
import { Throttle } from './limits.js';
import { defaultUninstallSalt } from './options.js';
import { openStore } from './store.js';

export { defaultInterval, enrollLimit } from './agent-api.js';
export { powerActions, reportChanges, scriptLanguages } from './technician-api.js';

export function createConsole({ dataDir, interval = agent.defaultInterval, tokenPrefix = 'vlm', uninstallSalt = defaultUninstallSalt,
  publicUrl, newPassword = false, log = () => {}, clock = Date.now }) {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const keys = loadKeys(dataDir);
  const store = openStore(dataDir);
  const hub = new Hub();
  const sessions = new Sessions();
  const signInGuard = new SignInGuard({ clock });
  const enrolments = new Throttle({ ...agent.enrollLimit, clock });
  const assets = pages.loadAssets();
  const publicHost = publicUrl ? new URL(publicUrl).hostname.toLowerCase().replace(/^\[|\]$/g, '') : undefined;
  const tokenForm = new RegExp(`^${tokenPrefix}_[A-Za-z0-9_-]{40}$`);
  const defaultOrg = store.ensureOrg('Default');

  // The password is made at first start (or when asked for) and only its hash is kept.
  let password;
  if (newPassword || !store.getMeta('password')) {
    password = generatePassword();
    store.setMeta('password', hashPassword(password));
  }

  // ---- agent API ----

  const ctx = {
    dataDir, interval, tokenPrefix, uninstallSalt, publicUrl, publicHost, tokenForm, log, keys, store, hub, sessions,
    signInGuard, enrolments, defaultOrg, assets,
  };
  const deviceOf = (req) => deviceOfIn(ctx, req);

  // ---- technicians ----

  const signedIn = (req) => signedInTo(ctx, req);

  async function technicianApi(req, res, url) {
    const p = url.pathname;
    const m = req.method;
    if (p === '/api/session') {
      if (m === 'POST') return technician.signIn(ctx, { req, res });
      if (m === 'DELETE') return technician.signOut(ctx, { req, res });
      if (m === 'GET') return technician.session(ctx, { req, res });
    }
    if (!signedIn(req)) throw new HttpError(401, 'sign in first');
    if (m !== 'GET') checkSameSite(req);
    const body = m === 'POST' ? await readJson(req, limits.technician) : undefined;
    const table = [
      ['GET', /^\/api\/devices$/, technician.listDevices],
      ['GET', /^\/api\/devices\/([^/]+)$/, technician.showDevice],
      ['DELETE', /^\/api\/devices\/([^/]+)$/, technician.forgetDevice],
      ['POST', /^\/api\/devices\/([^/]+)\/scripts$/, technician.queueScript],
      ['POST', /^\/api\/devices\/([^/]+)\/actions$/, technician.sendAction],
      ['GET', /^\/api\/jobs\/([^/]+)$/, technician.showJob],
      ['GET', /^\/api\/jobs\/([^/]+)\/events$/, technician.jobEvents],
      ['POST', /^\/api\/jobs\/([^/]+)\/cancel$/, technician.cancelJob],
      ['GET', /^\/api\/orgs$/, technician.listOrgs],
      ['POST', /^\/api\/orgs\/(\d+)\/uninstall-protection$/, technician.setUninstallProtection],
      ['GET', /^\/api\/enroll-tokens$/, technician.listEnrollTokens],
      ['POST', /^\/api\/enroll-tokens$/, technician.makeEnrollToken],
      ['POST', /^\/api\/enroll-tokens\/(\d+)\/revoke$/, technician.revokeEnrollToken],
    ];
    for (const [method, form, handler] of table) {
      const parts = p.match(form);
      if (method === m && parts) return handler(ctx, { req, res, url, params: { id: parts[1] }, body });
    }
    throw new HttpError(404, 'not found');
  }

  async function route(req, res) {
    setCommonHeaders(res);
    const url = requestUrl(req);
    const p = url.pathname;

    if (p.startsWith('/api/agent/')) {
      if (req.method === 'POST' && p === '/api/agent/enroll') return agent.enroll(ctx, { req, res });
      const device = () => {
        const d = deviceOf(req);
        if (!d) throw new HttpError(401, 'this device token is not known here');
        return d;
      };
      const events = {
        '/api/agent/script/event': agent.scriptEvent,
        '/api/agent/apps/event': agent.appsEvent,
        '/api/agent/files/event': agent.fileEvent,
        '/api/agent/updates/event': agent.updatesEvent,
        '/api/agent/updates/restart-event': agent.restartEvent,
        '/api/agent/discover/event': agent.discoverEvent,
      };
      if (req.method === 'POST' && p === '/api/agent/checkin') return agent.checkin(ctx, { req, res, device: device() });
      if (req.method === 'POST' && events[p]) return events[p](ctx, { req, res, device: device() });
      const file = p.match(/^\/api\/agent\/files\/run\/([^/]+)$/);
      if (req.method === 'GET' && file) return agent.fileForRun(ctx, { req, res, params: { runId: file[1] }, device: device() });
      throw new HttpError(404, 'not found');
    }

    if (!hostAllowed(req.headers.host, publicHost)) throw new HttpError(421, 'this console is not served under that name');
    if (p.startsWith('/api/')) return technicianApi(req, res, url);
    if (req.method !== 'GET' && req.method !== 'HEAD') throw new HttpError(405, 'method not allowed');
    const call = { req, res, url };
    if (p.startsWith('/static/')) return pages.asset(ctx, { ...call, params: { rest: p.slice('/static/'.length) } });
    if (p === '/') return pages.home(ctx, call);
    if (p === '/signin') return pages.signIn(ctx, call);
    const page = { '/devices': pages.devices, '/enroll': pages.enroll }[p] ?? (/^\/devices\/[0-9a-f-]{36}$/.test(p) ? pages.device : undefined);
    if (!page) throw new HttpError(404, 'not found');
    if (!signedIn(req)) return redirect(res, '/signin');
    return page(ctx, call);
  }

  const server = http.createServer({ requestTimeout: 120_000, headersTimeout: 30_000 }, (req, res) => {
    route(req, res).catch((err) => {
      if (err instanceof HttpError) return sendError(res, err.status, err.message);
      log(`request ${req.method} ${JSON.stringify(String(req.url).slice(0, 200))} failed: ${err.stack ?? err}`);
      return sendError(res, 500, 'the console could not do that');
    }).catch(() => res.destroy());
  });

  const sockets = createSockets(ctx, [
    { method: 'WS', path: '/api/agent/ws', access: 'agent', handler: websockets.controlChannel },
    { method: 'WS', path: '/api/live', access: 'technician', handler: websockets.liveFeed },
  ]);
  server.on('upgrade', sockets.upgrade);

  return {
    server,
    store,
    hub,
    keys,
    // Set only when this start made a new password.
    password,
    listen(host, port) {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => {
          server.off('error', reject);
          resolve(server.address());
        });
      });
    },
    close() {
      return new Promise((resolve) => {
        hub.close();
        sockets.close();
        server.close(() => {
          store.close();
          resolve();
        });
        server.closeAllConnections();
      });
    },
  };
}
