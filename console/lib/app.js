// The console: the state every part shares (keys, store, hub, sessions, remote sessions, limits), the HTTP server
// that dispatches through the one route table, and the WebSocket upgrades. What each audience
// can do lives beside it: agent-api.js, technician-api.js, pages.js and websockets.js.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { defaultInterval, enrollLimit } from './agent-api.js';
import { Sessions, SignInGuard, generatePassword, hashPassword } from './auth.js';
import { Hub } from './hub.js';
import { loadKeys } from './keys.js';
import { Throttle } from './limits.js';
import { defaultUninstallSalt } from './options.js';
import { loadAssets, loadVendor } from './pages.js';
import { Recordings } from './recordings.js';
import { RemoteSessions } from './remote.js';
import { createRouter } from './router.js';
import { routes } from './routes.js';
import { Releases } from './releases.js';
import { SupportDesk } from './sos.js';
import { openStore } from './store.js';
import { createSockets } from './websockets.js';

export { defaultInterval, enrollLimit } from './agent-api.js';
export { powerActions, reportChanges, scriptLanguages } from './technician-api.js';

export function createConsole({ dataDir, interval = defaultInterval, tokenPrefix = 'vlm', uninstallSalt = defaultUninstallSalt,
  publicUrl, newPassword = false, log = () => {}, clock = Date.now, remoteLimits = {}, sosProgram, recordingsDir, recordingLimits = {} }) {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const keys = loadKeys(dataDir);
  const store = openStore(dataDir);
  const hub = new Hub();

  // What the handlers share. Only the store touches the database.
  const ctx = {
    dataDir,
    interval,
    tokenPrefix,
    tokenForm: new RegExp(`^${tokenPrefix}_[A-Za-z0-9_-]{40}$`),
    uninstallSalt,
    publicUrl,
    publicHost: publicUrl ? new URL(publicUrl).hostname.toLowerCase().replace(/^\[|\]$/g, '') : undefined,
    log,
    keys,
    store,
    hub,
    releases: new Releases(dataDir),
    sessions: new Sessions(),
    signInGuard: new SignInGuard({ clock }),
    enrolments: new Throttle({ ...enrollLimit, clock }),
    assets: loadAssets(),
    vendor: loadVendor(),
    defaultOrg: store.ensureOrg('Default'),
  };
  ctx.recordings = new Recordings(ctx, { dir: recordingsDir ?? path.join(dataDir, 'recordings'), limits: recordingLimits, clock });
  ctx.remote = new RemoteSessions(ctx, { limits: remoteLimits, clock });
  ctx.sos = new SupportDesk(ctx, { program: sosProgram, clock });
  store.endOpenRemoteSessions();
  ctx.recordings.start();

  // The password is made at first start (or when asked for) and only its hash is kept.
  let password;
  if (newPassword || !store.getMeta('password')) {
    password = generatePassword();
    store.setMeta('password', hashPassword(password));
  }

  const server = http.createServer({ requestTimeout: 120_000, headersTimeout: 30_000 }, createRouter(ctx, routes));
  const sockets = createSockets(ctx, routes);
  server.on('upgrade', sockets.upgrade);

  return {
    server,
    store,
    hub,
    keys,
    remote: ctx.remote,
    sos: ctx.sos,
    recordings: ctx.recordings,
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
        ctx.remote.close();
        ctx.sos.closeAll();
        hub.close();
        sockets.close();
        // The recordings of the sessions just ended are finished before the store closes.
        const recorded = ctx.recordings.close();
        server.close(() => {
          recorded.then(() => {
            store.close();
            resolve();
          });
        });
        server.closeAllConnections();
      });
    },
  };
}
