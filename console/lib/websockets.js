// The console's WebSockets: each device's control channel, the technicians' live feed and the two
// sides of a remote session's relay. An upgrade goes by its path to one WS route of the route
// table; its access (and the kind's own `admit`, when it has one) is checked before the
// handshake, and each kind of socket has its own server with its own message size limit.
//
// A kind of socket is { maxPayload, admit?(ctx, call), release?(ctx, call), open(ctx, ws, call) };
// `admit` throws an HttpError to refuse, and `release` gives back what it took when the handshake
// then fails. The control channel and the live feed
// speak JSON through the hub; a kind that carries binary frames between two peers (the session
// relay) gets the raw socket from `open` and can pause one side while the other's buffer drains.
import http from 'node:http';
import { WebSocketServer } from 'ws';

import { bearer, upgradeAccess } from './access.js';
import { parseCookies, sessionCookie } from './auth.js';
import { HttpError, limits, requestUrl } from './http.js';
import { remoteLimits } from './remote.js';
import { routeFinder } from './router.js';

// What a device says on its control channel is kept for its page, one JSON object per message.
function controlMessage(ctx, device, text) {
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return;
  }
  if (!msg || typeof msg !== 'object' || Array.isArray(msg) || typeof msg.type !== 'string') return;
  try {
    if (msg.type === 'update_status') {
      if (!ctx.store.noteUpdateStatus(device.id, msg)) return;
    } else {
      ctx.store.addMessage(device.id, 'agent', msg.type.slice(0, 64), msg);
    }
  } catch (err) {
    ctx.log(`control message of device ${device.id} not kept: ${err.message}`);
    return;
  }
  ctx.hub.publish({ what: 'message', device_id: device.id });
}

export const controlChannel = {
  maxPayload: limits.controlMessage,
  open(ctx, ws, { device }) {
    ctx.hub.attachAgent(device.id, ws, (text) => controlMessage(ctx, device, text));
  },
};

export const liveFeed = {
  maxPayload: limits.technicianMessage,
  open(ctx, ws) {
    ctx.hub.attachWatcher(ws);
  },
};

// The agent's end of a remote session: the session's ticket is its only credential.
export const remoteAgent = {
  maxPayload: remoteLimits.maxMessage,
  admit(ctx, call) {
    call.remote = ctx.remote.admitAgent(call.url.searchParams.get('session'), bearer(call.req));
  },
  release(ctx, call) {
    ctx.remote.releaseAgent(call.remote);
  },
  open(ctx, ws, call) {
    ctx.remote.attach(call.remote, 'agent', ws);
  },
};

// The technician's end: the viewer page of a session that is still open.
export const remoteViewer = {
  maxPayload: remoteLimits.maxMessage,
  admit(ctx, call) {
    // The sign-in names the technician: only the same one takes up a viewer that was lost.
    call.remote = ctx.remote.admitViewer(call.params.id, parseCookies(call.req.headers.cookie)[sessionCookie] ?? '');
  },
  release(ctx, call) {
    ctx.remote.releaseViewer(call.remote);
  },
  open(ctx, ws, call) {
    ctx.remote.attach(call.remote, 'viewer', ws);
  },
};

// An upgrade refused before it became a WebSocket.
function refuseUpgrade(socket, status) {
  socket.write(`HTTP/1.1 ${status} ${http.STATUS_CODES[status] ?? ''}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
  socket.destroy();
}

// The upgrade handler for the WS routes of `table`, and close() for the sockets' servers.
export function createSockets(ctx, table) {
  const upgrades = table.filter((r) => r.method === 'WS');
  const find = routeFinder(upgrades);
  const servers = new Map();
  for (const { handler } of upgrades) {
    if (!servers.has(handler)) servers.set(handler, new WebSocketServer({ noServer: true, maxPayload: handler.maxPayload }));
  }

  function upgrade(req, socket, head) {
    const url = requestUrl(req);
    const found = find('WS', url.pathname);
    if (!found) return refuseUpgrade(socket, 404);
    const { access, handler } = found.route;
    const call = { req, url, params: found.params };
    upgradeAccess[access](ctx, call);
    handler.admit?.(ctx, call);
    // The handshake can still fail (a bad key or version, a socket gone): then the socket closes
    // without having opened, and what admit took is given back.
    let opened = false;
    if (handler.release) socket.once('close', () => opened || handler.release(ctx, call));
    return servers.get(handler).handleUpgrade(req, socket, head, (ws) => {
      opened = true;
      handler.open(ctx, ws, call);
    });
  }

  return {
    upgrade(req, socket, head) {
      socket.on('error', () => socket.destroy());
      try {
        upgrade(req, socket, head);
      } catch (err) {
        if (err instanceof HttpError) return refuseUpgrade(socket, err.status);
        ctx.log(`upgrade ${JSON.stringify(String(req.url).slice(0, 200))} failed: ${err.stack ?? err}`);
        return refuseUpgrade(socket, 500);
      }
      return undefined;
    },
    close() {
      for (const wss of servers.values()) wss.close();
    },
  };
}
