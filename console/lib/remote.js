// Remote sessions: the "remote_start" order with its single-use ticket, and the relay that joins
// the agent's session connection to the technician's viewer. Messages pass unchanged both ways;
// when one side reads slower than the other sends, the fast side's socket is paused until the
// slow side has taken what is queued for it, so a long transfer holds only a little memory here.
import crypto from 'node:crypto';
import { WebSocket } from 'ws';

import { HttpError } from './http.js';

export const remoteLimits = {
  // An order's ticket is good for this long; unused, the session ends with it.
  ticketMs: 60_000,
  // An agent that arrives first waits this long for the viewer.
  viewerWaitMs: 60_000,
  // The largest message either side may send.
  maxMessage: 6 * 1024 * 1024,
  // Bytes queued toward one side above which the other side's reading pauses, and below which
  // it goes on again.
  highWater: 1024 * 1024,
  lowWater: 256 * 1024,
  // A side asked to close that has not closed by then is cut off.
  closeGraceMs: 3000,
  // Sessions open at once on one device: each is a process on the device with its own picture
  // and transfers.
  perDevice: 2,
  // A viewer that went without saying "ended" (a reload, a dropped network) may come back this
  // long; meanwhile the agent's side waits.
  viewerReturnMs: 30_000,
};

// How a session ended, as the record keeps it.
export const endings = {
  viewerEnded: 'viewer_ended',
  agentClosed: 'agent_closed',
  relayError: 'relay_error',
  ticketExpired: 'ticket_expired',
  viewerAbsent: 'viewer_absent',
  viewerLost: 'viewer_lost',
  consoleStopped: 'console_stopped',
  deviceForgotten: 'device_forgotten',
};

export const remoteModes = ['tools', 'screen'];

const sides = ['agent', 'viewer'];
const other = (side) => (side === 'agent' ? 'viewer' : 'agent');
function saysEnded(data) {
  try {
    const m = JSON.parse(data.toString('utf8'));
    return m !== null && typeof m === 'object' && m.type === 'ended';
  } catch {
    return false;
  }
}

const digest = (text) => crypto.createHash('sha256').update(String(text), 'utf8').digest();

// What the agent says once or only on a change, kept for a viewer that comes back: it cannot ask
// again and would have no picture size, monitors or capabilities without them.
const remembered = ['caps', 'monitors', 'screen'];
function typeOf(data) {
  if (data.length > 64 * 1024) return undefined;
  try {
    const m = JSON.parse(data.toString('utf8'));
    return m !== null && typeof m === 'object' && typeof m.type === 'string' ? m.type : undefined;
  } catch {
    return undefined;
  }
}

export class RemoteSessions {
  #open = new Map();
  #ctx;
  #limits;
  #clock;

  constructor(ctx, { limits = {}, clock = Date.now } = {}) {
    this.#ctx = ctx;
    this.#limits = { ...remoteLimits, ...limits };
    this.#clock = clock;
  }

  get limits() {
    return this.#limits;
  }

  // Makes a session and its ticket and hands the order to `send`; the record is kept only when
  // `send` delivered it. Gives the record, or undefined. A device with `perDevice` sessions open
  // gets no order: that is an HttpError (409) saying so. `deviceId` is null for the session of a
  // support request, named by `sos`.
  open(deviceId, { mode, technician, sos = null }, send) {
    let already = 0;
    if (deviceId !== null) for (const entry of this.#open.values()) if (entry.deviceId === deviceId) already += 1;
    if (already >= this.#limits.perDevice) {
      throw new HttpError(409, `this device has ${already} sessions open already, the most at once: end one of them to open another`);
    }
    const id = crypto.randomUUID();
    const ticket = crypto.randomBytes(32).toString('base64url');
    const order = { type: 'remote_start', session: id, ticket, mode: mode === 'tools' ? 'tools' : '', technician, notify: true };
    if (!send(order)) return undefined;
    const record = this.#ctx.store.addRemoteSession({ id, deviceId, sosId: sos, mode, technician });
    const entry = {
      id, deviceId, mode, technician, ticketHash: digest(ticket), expiresAt: this.#clock() + this.#limits.ticketMs, claimed: false,
      viewerClaimed: false, viewerSaidEnd: false, agent: null, viewer: null, held: { agent: [], viewer: [] }, error: null, ended: false,
      // Who holds the viewer's side (a digest of the sign-in), and what the agent said that a
      // returning viewer is told again.
      viewerWho: null, viewerComing: false, lastSaid: new Map(),
      // Per receiving side: bytes queued toward it, the most ever queued, bytes passed on, and
      // whether the other side is paused because of it.
      flow: { agent: { queued: 0, peak: 0, bytes: 0, holding: false }, viewer: { queued: 0, peak: 0, bytes: 0, holding: false } },
      timer: null,
    };
    // A screen session's recorder (recorder.js) sees every message the relay passes.
    entry.recorder = this.#ctx.recordings?.watch(entry) ?? null;
    // Until the agent has come, the ticket's expiry ends the session (and a viewer waiting for it).
    entry.timer = setTimeout(() => {
      if (!entry.agent) this.#end(entry, entry.claimed ? endings.relayError : endings.ticketExpired);
    }, this.#limits.ticketMs);
    entry.timer.unref?.();
    this.#open.set(id, entry);
    this.#publish(entry);
    return record;
  }

  // The agent's side, before its handshake: only the session's own ticket, unused and unexpired,
  // lets it in, and using it spends it.
  admitAgent(sessionId, ticket) {
    const entry = typeof sessionId === 'string' ? this.#open.get(sessionId) : undefined;
    // The comparison runs on fixed-length digests in constant time, also when there is no session.
    const want = entry?.ticketHash ?? digest(crypto.randomBytes(16).toString('hex'));
    const right = crypto.timingSafeEqual(digest(ticket), want);
    if (!entry || !right || entry.claimed || entry.ended) throw new HttpError(401, 'this session ticket is not valid');
    if (this.#clock() >= entry.expiresAt) {
      this.#end(entry, endings.ticketExpired);
      throw new HttpError(401, 'this session ticket is not valid');
    }
    entry.claimed = true;
    return entry;
  }

  // The viewer's side, before its handshake: one viewer per open session; one that was lost comes
  // back only with the same sign-in (`who`).
  admitViewer(sessionId, who = '') {
    const entry = this.#open.get(sessionId);
    if (!entry) throw new HttpError(404, 'this session has ended or never was');
    const key = digest(who).toString('hex');
    const back = entry.viewerClaimed && !entry.viewer && !entry.viewerComing && entry.viewerWho === key;
    if (entry.viewerClaimed && !back) throw new HttpError(409, 'this session has a viewer already');
    entry.viewerClaimed = true;
    entry.viewerComing = true;
    entry.viewerWho = key;
    return entry;
  }

  // A handshake that failed after its admit (a bad key, a socket that went away) opened nothing:
  // the agent's ticket is good again until it expires, and the viewer's place is free (a lost
  // viewer's stays kept for the same technician).
  releaseAgent(entry) {
    if (!entry.ended && !entry.agent) entry.claimed = false;
  }

  releaseViewer(entry) {
    if (entry.ended || entry.viewer) return;
    entry.viewerComing = false;
    if (!entry.lost) entry.viewerClaimed = false;
  }

  // Drops the viewer's socket as a broken network would (for tests); the session waits for it.
  dropViewer(sessionId) {
    this.#open.get(sessionId)?.viewer?.terminate();
  }

  attach(entry, side, ws) {
    if (entry.ended) {
      ws.terminate();
      return;
    }
    entry[side] = ws;
    const returning = side === 'viewer' && entry.lost;
    if (side === 'viewer') {
      entry.viewerComing = false;
      entry.lost = false;
    }
    if (side === 'agent') entry.recorder?.agentJoined();
    ws.on('message', (data, isBinary) => this.#forward(entry, side, data, isBinary));
    ws.on('error', (err) => {
      entry.error ??= err;
      ws.terminate();
    });
    ws.on('close', () => this.#closed(entry, side, ws));
    if (returning) {
      for (const type of remembered) {
        const said = entry.lastSaid.get(type);
        if (said) this.#send(entry, 'agent', said, false);
      }
    }
    const peer = entry[other(side)];
    if (!peer) {
      if (side === 'agent') {
        clearTimeout(entry.timer);
        entry.timer = setTimeout(() => this.#end(entry, endings.viewerAbsent), this.#limits.viewerWaitMs);
        entry.timer.unref?.();
      }
      return;
    }
    clearTimeout(entry.timer);
    entry.timer = null;
    this.#ctx.store.remoteConnected(entry.id);
    // What either side said while it waited goes out now, in order.
    for (const from of sides) {
      const held = entry.held[from];
      entry.held[from] = [];
      for (const [data, isBinary] of held) this.#send(entry, from, data, isBinary);
      if (!entry.flow[other(from)].holding) entry[from].resume();
    }
    this.#publish(entry);
  }

  // The live state of an open session, for its page and for tests.
  state(sessionId) {
    const entry = this.#open.get(sessionId);
    if (!entry) return undefined;
    const flow = (side) => ({ queued: entry.flow[side].queued, peak: entry.flow[side].peak, bytes: entry.flow[side].bytes });
    return { agent: entry.agent !== null, viewer: entry.viewer !== null, toAgent: flow('agent'), toViewer: flow('viewer') };
  }

  endDevice(deviceId, how = endings.deviceForgotten) {
    for (const entry of [...this.#open.values()]) if (entry.deviceId === deviceId) this.#end(entry, how);
  }

  close() {
    for (const entry of [...this.#open.values()]) this.#end(entry, endings.consoleStopped);
  }

  #forward(entry, from, data, isBinary) {
    if (entry.ended) return;
    if (from === 'agent' && !isBinary) {
      const type = typeOf(data);
      if (remembered.includes(type)) entry.lastSaid.set(type, data);
    }
    entry.recorder?.take(from, data, isBinary);
    // The viewer's goodbye: whichever side then closes first, the technician ended the session.
    if (from === 'viewer' && !isBinary && data.length < 64 && saysEnded(data)) entry.viewerSaidEnd = true;
    const peer = entry[other(from)];
    if (!peer) {
      // The other side is not here yet: keep what came and read no further until it is.
      entry.held[from].push([data, isBinary]);
      entry[from].pause();
      return;
    }
    this.#send(entry, from, data, isBinary);
  }

  #send(entry, from, data, isBinary) {
    const to = other(from);
    const peer = entry[to];
    const flow = entry.flow[to];
    if (peer.readyState !== WebSocket.OPEN) return;
    flow.queued += data.length;
    flow.bytes += data.length;
    if (flow.queued > flow.peak) flow.peak = flow.queued;
    peer.send(data, { binary: isBinary }, () => {
      flow.queued -= data.length;
      if (flow.holding && flow.queued <= this.#limits.lowWater) {
        flow.holding = false;
        if (!entry.ended && entry[from]) entry[from].resume();
      }
    });
    if (!flow.holding && flow.queued > this.#limits.highWater) {
      flow.holding = true;
      entry[from].pause();
    }
  }

  #closed(entry, side, ws) {
    if (entry.ended || entry[side] !== ws) return;
    if (side === 'viewer' && !entry.viewerSaidEnd && entry.agent) {
      // Gone without saying so: the agent's side waits for the same technician to come back, what
      // it says meanwhile held, its reading paused.
      entry.viewer = null;
      entry.lost = true;
      entry.error = null;
      clearTimeout(entry.timer);
      entry.timer = setTimeout(() => this.#end(entry, endings.viewerLost), this.#limits.viewerReturnMs);
      entry.timer.unref?.();
      this.#publish(entry);
      return;
    }
    let how = side === 'viewer' ? endings.viewerEnded : endings.agentClosed;
    if (entry.viewerSaidEnd) how = endings.viewerEnded;
    else if (entry.error) how = endings.relayError;
    this.#end(entry, how);
  }

  #end(entry, how) {
    if (entry.ended) return;
    entry.ended = true;
    clearTimeout(entry.timer);
    this.#open.delete(entry.id);
    entry.held = { agent: [], viewer: [] };
    entry.recorder?.end();
    try {
      this.#ctx.store.remoteEnded(entry.id, how, { toViewer: entry.flow.viewer.bytes, toAgent: entry.flow.agent.bytes });
    } catch (err) {
      this.#ctx.log(`remote session ${entry.id} end not kept: ${err.message}`);
    }
    for (const side of sides) {
      const ws = entry[side];
      if (!ws || ws.readyState === WebSocket.CLOSED) continue;
      // A paused side would never read the answer to its close.
      ws.resume();
      ws.close(how === endings.relayError ? 1011 : 1000, how);
      setTimeout(() => ws.terminate(), this.#limits.closeGraceMs).unref?.();
    }
    this.#publish(entry);
  }

  #publish(entry) {
    this.#ctx.hub.publish({ what: 'remote', device_id: entry.deviceId, session: entry.id });
    if (entry.deviceId === null) this.#ctx.hub.publish({ what: 'sos' });
  }
}
