// The remote-session relay: the "remote_start" order and its record, the ticket rules of the
// agent's side, messages passed unchanged both ways, either side's close ending both, and
// back-pressure from a viewer that reads slower than the agent sends.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';
import { describe, test } from 'node:test';
import { WebSocket } from 'ws';

import { remoteLimits } from '../lib/remote.js';
import { consoleWithDevice, nextEvent, until } from '../testlib/harness.js';

// A console with a connected device; `open()` orders a session and gives the order the device got.
async function setup(t, options) {
  const c = await consoleWithDevice(t, options);
  await c.agent.connect();
  const wsBase = c.base.replace(/^http/, 'ws');
  const sockets = [];
  t.after(() => { for (const ws of sockets) ws.terminate(); });
  const dial = (url, headers) => new Promise((resolve) => {
    const ws = new WebSocket(url, { headers, maxPayload: 64 * 1024 * 1024 });
    sockets.push(ws);
    // What arrives right behind the handshake is kept too.
    const inbox = messages(ws);
    ws.once('open', () => resolve({ ws, inbox }));
    ws.once('unexpected-response', (_req, res) => resolve({ status: res.statusCode }));
    ws.once('error', () => resolve({ status: 0 }));
  });
  return {
    ...c,
    async open(body = { mode: 'tools' }) {
      const order = c.agent.next();
      const res = await c.tech.call('POST', `/api/devices/${c.agent.deviceId}/remote`, body);
      assert.equal(res.status, 201, JSON.stringify(res.data));
      return { ...res.data, order: await order };
    },
    agentSide: (session, ticket) => dial(`${wsBase}/api/agent/remote?session=${session}`, {
      Authorization: `Bearer ${ticket}`, 'User-Agent': 'VellmorAgent/0.8.37',
    }),
    viewerSide: (session, headers = { Cookie: c.tech.cookie, Origin: c.base }) => dial(`${wsBase}/api/remote/${session}/relay`, headers),
    record: async (session) => (await c.tech.call('GET', `/api/remote/${session}`)).data.session,
  };
}

const messages = (ws) => {
  const got = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    got.push({ data, isBinary });
    for (const w of waiters.splice(0)) w();
  });
  return {
    got,
    next: async (n = 1) => {
      while (got.length < n) await new Promise((r) => waiters.push(r));
      return got[n - 1];
    },
  };
};
const closed = (ws) => new Promise((resolve) => ws.once('close', (code) => resolve(code)));

// An upgrade that passes the console's checks (its headers carry the credentials) but whose
// WebSocket handshake fails: the version is one no server speaks. Resolves with the answer's
// status line once the console has closed the connection.
function failedHandshake(port, target, headers) {
  return new Promise((resolve, reject) => {
    let answer = '';
    const lines = [`GET ${target} HTTP/1.1`, `Host: 127.0.0.1:${port}`, 'Upgrade: websocket', 'Connection: Upgrade',
      'Sec-WebSocket-Version: 12', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==',
      ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`)];
    const socket = net.connect(port, '127.0.0.1', () => socket.write(`${lines.join('\r\n')}\r\n\r\n`));
    socket.on('data', (d) => { answer += d.toString('latin1'); });
    socket.on('error', reject);
    socket.on('close', () => resolve(answer.split('\r\n')[0]));
  });
}

describe('remote sessions', () => {
  test('"remote_start" carries a fresh session and ticket, and the record says who opened it', async (t) => {
    const c = await setup(t);
    const a = await c.open({ mode: 'tools', technician: 'Dana' });
    const b = await c.open();
    const { order } = a;
    assert.deepEqual(Object.keys(order), ['type', 'session', 'ticket', 'mode', 'technician', 'notify']);
    assert.deepEqual({ ...order, session: 0, ticket: 0 }, { type: 'remote_start', session: 0, ticket: 0, mode: 'tools', technician: 'Dana', notify: true });
    assert.equal(order.session, a.session.id);
    assert.notEqual(order.session, b.order.session);
    assert.notEqual(order.ticket, b.order.ticket);
    // At least 128 random bits.
    assert.ok(Buffer.from(order.ticket, 'base64url').length >= 16);
    assert.equal(b.order.technician, 'Technician');
    const record = await c.record(order.session);
    assert.equal(record.device_id, c.agent.deviceId);
    assert.equal(record.mode, 'tools');
    assert.equal(record.technician, 'Dana');
    assert.equal(record.ended_at, null);
    assert.ok(!JSON.stringify(record).includes(order.ticket), 'the ticket is not kept');
    const { data } = await c.tech.call('GET', `/api/devices/${c.agent.deviceId}`);
    assert.deepEqual(data.remote_sessions.map((s) => s.id).sort(), [a.session.id, b.session.id].sort());

    // A device that is not connected gets no order and no record.
    c.agent.ws.close();
    await until(() => !c.app.hub.online(c.agent.deviceId));
    assert.equal((await c.tech.call('POST', `/api/devices/${c.agent.deviceId}/remote`, { mode: 'tools' })).status, 409);
    assert.equal((await c.tech.call('POST', `/api/devices/${c.agent.deviceId}/remote`, { mode: 'bogus' })).status, 400);
  });

  test('only the session\'s own ticket, once and before it expires, opens the agent\'s side', async (t) => {
    let now = Date.now();
    const c = await setup(t, { clock: () => now });
    const { order } = await c.open();
    const { order: otherOrder } = await c.open();
    const flipped = `${order.ticket.slice(0, -1)}${order.ticket.endsWith('A') ? 'B' : 'A'}`;
    for (const [what, session, ticket] of [
      ['a wrong ticket', order.session, flipped],
      ['no ticket', order.session, ''],
      ['another session\'s ticket', order.session, otherOrder.ticket],
      ['an unknown session', crypto.randomUUID(), order.ticket],
    ]) {
      assert.equal((await c.agentSide(session, ticket)).status, 401, what);
    }
    const first = await c.agentSide(order.session, order.ticket);
    assert.ok(first.ws, 'the right ticket opens');
    assert.equal((await c.agentSide(order.session, order.ticket)).status, 401, 'a used ticket');

    // The other session's ticket, a minute on.
    now += remoteLimits.ticketMs;
    const ended = nextEvent(c.app, (e) => e.what === 'remote' && e.session === otherOrder.session);
    assert.equal((await c.agentSide(otherOrder.session, otherOrder.ticket)).status, 401, 'an expired ticket');
    await ended;
    assert.equal((await c.record(otherOrder.session)).ended_how, 'ticket_expired');
  });

  test('a handshake that fails after the checks gives back the agent\'s ticket and the viewer\'s place', async (t) => {
    const c = await setup(t);
    const { order } = await c.open();
    const agentHeaders = { Authorization: `Bearer ${order.ticket}`, 'User-Agent': 'VellmorAgent/0.8.37' };
    assert.match(await failedHandshake(c.port, `/api/agent/remote?session=${order.session}`, agentHeaders), / 400 /);
    assert.match(await failedHandshake(c.port, `/api/remote/${order.session}/relay`, { Cookie: c.tech.cookie, Origin: c.base }), / 400 /);
    const agent = await c.agentSide(order.session, order.ticket);
    assert.ok(agent.ws, 'the ticket still opens the agent\'s side');
    const viewer = await c.viewerSide(order.session);
    assert.ok(viewer.ws, 'the viewer\'s place is still free');
    // Taken by a handshake that succeeded, they are spent as before.
    assert.equal((await c.agentSide(order.session, order.ticket)).status, 401);
    assert.equal((await c.viewerSide(order.session)).status, 409);
  });

  test('a device has at most two sessions open, and the technician who asks for a third is told so', async (t) => {
    const c = await setup(t);
    const first = await c.open();
    await c.open({ mode: 'screen' });
    const third = await c.tech.call('POST', `/api/devices/${c.agent.deviceId}/remote`, { mode: 'screen' });
    assert.equal(third.status, 409);
    assert.equal(third.data.error, 'this device has 2 sessions open already, the most at once: end one of them to open another');
    const sessions = async () => (await c.tech.call('GET', `/api/devices/${c.agent.deviceId}`)).data.remote_sessions;
    assert.equal((await sessions()).length, 2, 'the third got no record (and the device no order)');
    // One of them ends: a third may open.
    const { ws: agent } = await c.agentSide(first.order.session, first.order.ticket);
    agent.close();
    await until(() => !c.app.remote.state(first.order.session), { what: 'the first session to end' });
    await c.open();
    assert.equal((await sessions()).length, 3);
  });

  test('a ticket nobody uses expires with its session', async (t) => {
    const c = await setup(t, { remoteLimits: { ticketMs: 200 } });
    const { order } = await c.open();
    const viewer = await c.viewerSide(order.session);
    assert.ok(viewer.ws, 'the viewer may come first and wait');
    assert.equal(await closed(viewer.ws), 1000);
    const record = await c.record(order.session);
    assert.equal(record.ended_how, 'ticket_expired');
    assert.equal(record.connected_at, null);
    assert.equal((await c.viewerSide(order.session)).status, 404);
  });

  test('the viewer\'s side needs the sign-in and this console\'s page', async (t) => {
    const c = await setup(t);
    const { order } = await c.open();
    assert.equal((await c.viewerSide(order.session, { Origin: c.base })).status, 401);
    assert.equal((await c.viewerSide(order.session, { Cookie: c.tech.cookie, Origin: 'http://elsewhere.example' })).status, 403);
    assert.ok((await c.viewerSide(order.session)).ws);
    assert.equal((await c.viewerSide(order.session)).status, 409, 'one viewer per session');
  });

  test('messages pass unchanged both ways, also what a side said while it waited', async (t) => {
    const c = await setup(t);
    const { order } = await c.open();
    const { ws: viewer, inbox: toViewer } = await c.viewerSide(order.session);
    viewer.send(JSON.stringify({ t: 'ping', n: 1 }));
    const { ws: agent, inbox: toAgent } = await c.agentSide(order.session, order.ticket);
    const early = await toAgent.next(1);
    assert.equal(early.isBinary, false);
    assert.equal(early.data.toString(), '{"t":"ping","n":1}');

    const big = crypto.randomBytes(remoteLimits.maxMessage);
    big[0] = 4;
    agent.send('{"type":"pong","n":1}');
    agent.send(big);
    viewer.send(Buffer.from([3, 1, 0, 0, 0, 0xff, 0xfe]));
    assert.deepEqual(await toViewer.next(1), { data: Buffer.from('{"type":"pong","n":1}'), isBinary: false });
    const got = await toViewer.next(2);
    assert.equal(got.isBinary, true);
    assert.ok(got.data.equals(big), 'a 6 MiB message arrives whole');
    assert.deepEqual(await toAgent.next(2), { data: Buffer.from([3, 1, 0, 0, 0, 0xff, 0xfe]), isBinary: true });
    assert.ok((await c.record(order.session)).connected_at);
  });

  for (const [what, closer, how] of [
    ['the viewer closing ends the agent\'s side', 'viewer', 'viewer_ended'],
    ['the agent closing ends the viewer\'s side', 'agent', 'agent_closed'],
    ['a message over 6 MiB ends both', 'oversized', 'relay_error'],
  ]) {
    test(what, async (t) => {
      const c = await setup(t);
      const { order } = await c.open();
      const { ws: viewer } = await c.viewerSide(order.session);
      const { ws: agent } = await c.agentSide(order.session, order.ticket);
      const ends = Promise.all([closed(viewer), closed(agent)]);
      const recorded = nextEvent(c.app, (e) => e.what === 'remote' && e.session === order.session && !c.app.remote.state(order.session));
      if (closer === 'viewer') {
        viewer.send(JSON.stringify({ type: 'ended' }));
        viewer.close();
      } else if (closer === 'agent') {
        agent.close();
      } else {
        agent.send(Buffer.alloc(remoteLimits.maxMessage + 1, 4));
      }
      await ends;
      await recorded;
      const record = await c.record(order.session);
      assert.equal(record.ended_how, how);
      assert.ok(record.ended_at);
    });
  }

  test('a viewer that reads slowly pauses the agent\'s side instead of filling the console\'s memory', async (t) => {
    const c = await setup(t);
    const { order } = await c.open();
    const { ws: viewer } = await c.viewerSide(order.session);
    const { ws: agent } = await c.agentSide(order.session, order.ticket);
    const frame = 1024 * 1024;
    const total = 96;
    const sent = crypto.createHash('sha256');
    // The viewer stops reading before the agent sends everything at once.
    viewer.pause();
    for (let i = 0; i < total; i += 1) {
      const chunk = crypto.randomBytes(frame);
      chunk[0] = 4;
      sent.update(chunk);
      agent.send(chunk);
    }
    await until(() => c.app.remote.state(order.session).toViewer.queued > remoteLimits.highWater, { what: 'the relay to hold back' });
    const received = crypto.createHash('sha256');
    let count = 0;
    const done = new Promise((resolve) => {
      viewer.on('message', (data) => {
        received.update(data);
        count += 1;
        // A slow reader: a pause after every few messages.
        if (count % 4 === 0) {
          viewer.pause();
          setTimeout(() => viewer.resume(), 5);
        }
        if (count === total) resolve();
      });
    });
    viewer.resume();
    await done;
    assert.equal(received.digest('hex'), sent.digest('hex'), 'every byte arrived, in order');
    const state = c.app.remote.state(order.session);
    assert.equal(state.toViewer.bytes, total * frame);
    // What waited in the console for the viewer: the pause threshold and the message that crossed it.
    assert.ok(state.toViewer.peak <= remoteLimits.highWater + frame, `${state.toViewer.peak} bytes were queued at most`);
  });
});

describe('a viewer that goes without saying so', () => {
  test('comes back within its time with the same sign-in and is told the picture\'s size again; otherwise the record says "viewer lost"', async (t) => {
    const s = await setup(t, { remoteLimits: { viewerReturnMs: 400 } });
    const { session, order } = await s.open({ mode: 'screen' });
    const agent = await s.agentSide(session.id, order.ticket);
    const viewer = await s.viewerSide(session.id);
    agent.ws.send(JSON.stringify({ type: 'caps', picture: 2 }));
    agent.ws.send(JSON.stringify({ type: 'screen', w: 640, h: 400, fw: 640, fh: 400, sc: 1 }));
    await viewer.inbox.next(2);

    s.app.remote.dropViewer(session.id);
    await closed(viewer.ws);
    // Meanwhile the device goes on; what it says waits for the viewer.
    agent.ws.send(Buffer.from([2, 7, 0, 0, 0]));
    // Another sign-in is refused; the same one comes back.
    const stranger = await s.viewerSide(session.id, { Cookie: 'vellmor_session=someone-else', Origin: s.base });
    assert.ok(stranger.status === 401 || stranger.status === 409, String(stranger.status));
    const back = await s.viewerSide(session.id);
    assert.ok(back.ws, 'the technician came back');
    const types = [];
    for (let i = 1; i <= 3; i += 1) {
      const m = await back.inbox.next(i);
      types.push(m.isBinary ? `kind ${m.data[0]}` : JSON.parse(m.data.toString()).type);
    }
    assert.deepEqual(types, ['caps', 'screen', 'kind 2']);
    back.ws.send(JSON.stringify({ t: 'ack', n: 7 }));
    assert.equal(JSON.parse((await agent.inbox.next(1)).data.toString()).t, 'ack');
    assert.equal((await s.record(session.id)).ended_at, null);

    // Lost again, and not back in time.
    s.app.remote.dropViewer(session.id);
    assert.equal(await closed(agent.ws), 1000);
    await until(async () => (await s.record(session.id)).ended_how === 'viewer_lost');
  });
});
