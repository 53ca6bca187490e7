// Support requests against a scripted support program: the invite and its download, the code the
// person reads out, the question before a session, the session's ticket and the hand-over.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { WebSocket } from 'ws';

import { sosLimits } from '../lib/sos.js';
import { startConsole, technician, tempDir, until } from '../testlib/harness.js';

// The support program's side of "/api/sos/ws": its messages from the console, in order.
async function supportProgram(base, query = '') {
  const ws = new WebSocket(`${base.replace('http', 'ws')}/api/sos/ws${query}`);
  const got = [];
  const waiters = [];
  ws.on('message', (data) => {
    got.push(JSON.parse(data.toString()));
    waiters.splice(0).forEach((w) => w());
  });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  ws.send(JSON.stringify({ type: 'hello', name: 'Anna\u0007s Mac', user: 'anna', os: 'darwin', version: '0.8.37', admin: false }));
  let read = 0;
  return {
    ws,
    async next() {
      while (read >= got.length) await new Promise((r) => waiters.push(r));
      return got[read++];
    },
    send: (m) => ws.send(JSON.stringify(m)),
    close: () => new Promise((r) => { ws.once('close', r); ws.close(); }),
  };
}

async function setup(t, options = {}) {
  let now = Date.parse('2027-01-02T10:00:00Z');
  const dir = tempDir(t);
  const program = path.join(dir, 'vellmor-agent');
  fs.writeFileSync(program, Buffer.from('\x7fELF the agent program'));
  const c = await startConsole(t, { sosProgram: program, clock: () => now, ...options });
  const tech = await technician(c.base, c.password);
  return { ...c, tech, program, advance: (ms) => { now += ms; } };
}

const stateOf = async (tech, id) => (await tech.call('GET', `/api/sos/${id}`)).data.request.state;

test('a support link hands out the program with its invite, until the request expires', async (t) => {
  const { base, tech, advance } = await setup(t);
  const made = await tech.call('POST', '/api/sos', { technician: 'Sam' });
  assert.equal(made.status, 201);
  const { invite, download, request } = made.data;
  assert.match(invite, /^[0-9a-f]{24}$/);
  assert.equal(download, `/api/sos/download?k=${invite}`);
  assert.equal(request.state, 'waiting');
  assert.equal(request.hint, invite.slice(0, 4));
  // The list never shows the invite again.
  const listed = await tech.call('GET', '/api/sos');
  assert.ok(!JSON.stringify(listed.data).includes(invite));

  const res = await fetch(`${base}${download}`);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-disposition'), 'attachment; filename="VellmorSOS"');
  const body = Buffer.from(await res.arrayBuffer());
  assert.equal(body.toString('latin1'), `\x7fELF the agent program\nVELLMOR-SOS ${invite}\n`);

  for (const k of ['', 'ABCDEF0123456789abcdef01', `${invite}0`, '0'.repeat(24)]) {
    assert.equal((await fetch(`${base}/api/sos/download?k=${k}`)).status, 404, k);
  }
  advance(sosLimits.requestMs);
  assert.equal((await fetch(`${base}${download}`)).status, 410);
  assert.equal(await stateOf(tech, request.id), 'expired');
  // An expired invite still gets the person a code, but ties them to nothing.
  const late = await supportProgram(base, `?k=${invite}`);
  const code = await late.next();
  assert.equal(code.invited, false);
  await late.close();
});

test('an invited computer joins its request, and the person is asked before the session', async (t) => {
  const { base, tech, app } = await setup(t);
  const { invite, request } = (await tech.call('POST', '/api/sos', { technician: 'Sam' })).data;
  const sos = await supportProgram(base, `?k=${invite}`);
  const code = await sos.next();
  assert.equal(code.type, 'code');
  assert.equal(code.invited, true);
  assert.match(code.code, /^\d{6}$/);
  assert.equal(code.shown, `${code.code.slice(0, 3)} ${code.code.slice(3)}`);
  await until(async () => (await tech.call('GET', `/api/sos/${request.id}`)).data.request.host === 'Anna\u0007s Mac', { what: 'the hello' });
  assert.equal(await stateOf(tech, request.id), 'connected');

  assert.equal((await tech.call('POST', `/api/sos/${request.id}/ask`, { mode: 'screen' })).status, 200);
  assert.deepEqual(await sos.next(), { type: 'ask', technician: 'Sam', verified: true });
  assert.equal(await stateOf(tech, request.id), 'asking');
  assert.equal((await tech.call('POST', `/api/sos/${request.id}/ask`, {})).status, 409, 'one question at a time');
  sos.send({ type: 'answer', allow: false });
  await until(async () => (await stateOf(tech, request.id)) === 'declined', { what: 'the refusal' });

  await tech.call('POST', `/api/sos/${request.id}/ask`, { mode: 'screen' });
  await sos.next();
  sos.send({ type: 'answer', allow: true });
  const start = await sos.next();
  assert.equal(start.type, 'remote_start');
  assert.equal(start.mode, '');
  assert.equal(start.technician, 'Sam');
  assert.ok(start.session && start.ticket);
  await until(async () => (await stateOf(tech, request.id)) === 'in_session', { what: 'the session' });
  const shown = (await tech.call('GET', `/api/sos/${request.id}`)).data;
  assert.equal(shown.request.viewer, `/remote/${start.session}`);
  const remote = (await tech.call('GET', `/api/remote/${start.session}`)).data;
  assert.deepEqual({ ...remote.device, online: undefined }, { id: null, hostname: 'Anna\u0007s Mac', online: undefined, back: '/sos' });
  assert.equal(remote.session.sos_id, request.id);
  assert.equal(app.remote.state(start.session).agent, false);
  // The ticket lets the session's relay in once.
  const relay = new WebSocket(`${base.replace('http', 'ws')}/api/agent/remote?session=${start.session}`,
    { headers: { Authorization: `Bearer ${start.ticket}` } });
  await new Promise((resolve, reject) => { relay.once('open', resolve); relay.once('error', reject); });
  relay.close();

  // A second computer with the same invite joins nothing.
  const second = await supportProgram(base, `?k=${invite}`);
  assert.equal((await second.next()).invited, false);
  await second.close();

  assert.equal((await tech.call('POST', `/api/sos/${request.id}/handover`, {})).status, 200);
  assert.deepEqual(await sos.next(), { type: 'handover' });
  assert.equal(await stateOf(tech, request.id), 'handed_over');
  assert.equal((await tech.call('POST', `/api/sos/${request.id}/ask`, {})).status, 409);
});

test('the code the person reads out joins a computer; wrong codes are throttled like sign-ins', async (t) => {
  const { base, tech, app, logs, advance } = await setup(t);
  const { request } = (await tech.call('POST', '/api/sos', { technician: 'Sam' })).data;
  const sos = await supportProgram(base);
  const { code, invited } = await sos.next();
  assert.equal(invited, false);
  const wrong = String((Number(code) + 1) % 1_000_000).padStart(6, '0');
  for (let i = 0; i < sosLimits.wrongCodes.perAddress; i += 1) {
    const r = await tech.call('POST', `/api/sos/${request.id}/code`, { code: wrong });
    assert.equal(r.status, 404, r.data.error);
  }
  // Spent: even the right code waits for the window.
  assert.equal((await tech.call('POST', `/api/sos/${request.id}/code`, { code })).status, 429);
  advance(sosLimits.wrongCodes.windowMs);
  const right = await tech.call('POST', `/api/sos/${request.id}/code`, { code: `${code.slice(0, 3)} ${code.slice(3)}` });
  assert.equal(right.status, 200, right.data.error);
  assert.equal(right.data.request.state, 'connected');
  // Bound once: another request cannot take the same computer.
  const other = (await tech.call('POST', '/api/sos', {})).data.request;
  assert.equal((await tech.call('POST', `/api/sos/${other.id}/code`, { code })).status, 404);
  assert.ok(!logs.join('\n').includes(code), 'the code reached the log');

  // The computer goes away: the request waits for it again.
  await sos.close();
  await until(async () => (await stateOf(tech, request.id)) === 'waiting', { what: 'the request to wait again' });
  assert.equal((await tech.call('POST', `/api/sos/${request.id}/close`, {})).status, 200);
  assert.equal(await stateOf(tech, request.id), 'closed');
  assert.equal(app.sos.list().find((r) => r.id === request.id).state, 'closed');
});

test('support requests are for signed-in technicians only', async (t) => {
  const { base } = await setup(t);
  for (const [method, p] of [['GET', '/api/sos'], ['POST', '/api/sos'], ['GET', '/sos']]) {
    const r = await fetch(`${base}${p}`, { method, redirect: 'manual', headers: { Origin: base } });
    assert.ok([401, 302, 303].includes(r.status), `${method} ${p}: ${r.status}`);
  }
});
