import assert from 'node:assert/strict';
import http from 'node:http';
import { describe, test } from 'node:test';
import { WebSocket } from 'ws';

import { checkPassword, generatePassword, hashPassword } from '../lib/auth.js';
import { consoleWithDevice, nextEvent, postJson, startConsole, technician } from '../testlib/harness.js';

// Opens the technicians' live feed; resolves with the socket or rejects with the refusal's status.
function openLive(base, headers) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`${base.replace(/^http/, 'ws')}/api/live`, { headers });
    ws.once('open', () => resolve(ws));
    ws.once('unexpected-response', (_req, res) => reject(Object.assign(new Error('refused'), { status: res.statusCode })));
    ws.once('error', reject);
  });
}

describe('passwords', () => {
  test('generated passwords are long, varied and kept only as a hash', () => {
    const a = generatePassword();
    const b = generatePassword();
    assert.match(a, /^[A-Za-z2-9]{7}-[A-Za-z2-9]{7}-[A-Za-z2-9]{7}$/);
    assert.notEqual(a, b);
    const h = hashPassword(a);
    assert.ok(!h.includes(a));
    assert.ok(checkPassword(a, h));
    assert.ok(!checkPassword(b, h));
    assert.ok(!checkPassword(undefined, h));
    assert.notEqual(hashPassword(a), h, 'each hash has its own salt');
  });
});

describe('sign-in and sessions', () => {
  test('pages and the technician API need a session', async (t) => {
    const c = await startConsole(t);
    for (const p of ['/devices', '/enroll', '/devices/00000000-0000-4000-8000-000000000000']) {
      const res = await fetch(`${c.base}${p}`, { redirect: 'manual' });
      assert.equal(res.status, 303, p);
      assert.equal(res.headers.get('location'), '/signin');
    }
    for (const [method, p] of [['GET', '/api/devices'], ['GET', '/api/enroll-tokens'], ['POST', '/api/enroll-tokens'], ['GET', '/api/orgs']]) {
      const res = await fetch(`${c.base}${p}`, { method, headers: { 'Content-Type': 'application/json' }, body: method === 'POST' ? '{}' : undefined });
      assert.equal(res.status, 401, `${method} ${p}`);
    }
    const signin = await fetch(`${c.base}/signin`);
    assert.equal(signin.status, 200);
    assert.match(await signin.text(), /Sign in/);
  });

  test('the right password gives a strict, HttpOnly session cookie; signing out ends it', async (t) => {
    const c = await startConsole(t);
    const tech = await technician(c.base, c.password);
    assert.match(tech.setCookie, /HttpOnly/);
    assert.match(tech.setCookie, /SameSite=Strict/);
    assert.match(tech.setCookie, /Path=\//);
    assert.equal((await tech.call('GET', '/api/devices')).status, 200);
    const page = await fetch(`${c.base}/devices`, { headers: { Cookie: tech.cookie } });
    assert.equal(page.status, 200);
    assert.equal((await tech.call('DELETE', '/api/session')).status, 200);
    assert.equal((await tech.call('GET', '/api/devices')).status, 401);
  });

  test('wrong passwords are refused, and many of them lock the address out for a while', async (t) => {
    const c = await startConsole(t);
    const attempt = (password) => postJson(c.base, '/api/session', { password }).then((r) => r.status);
    for (let i = 0; i < 5; i += 1) assert.equal(await attempt('guess'), 401);
    assert.equal(await attempt('guess'), 429);
    assert.equal(await attempt(c.password), 429, 'even the right one, until the window has passed');
  });

  test('a new password can be asked for; the old one stops working', async (t) => {
    const c = await startConsole(t);
    await c.app.close();
    const again = await startConsole(t, { dataDir: c.dataDir });
    assert.equal(again.password, undefined, 'a second start keeps the password');
    await again.app.close();
    const renewed = await startConsole(t, { dataDir: c.dataDir, newPassword: true });
    assert.notEqual(renewed.password, c.password);
    assert.equal((await postJson(renewed.base, '/api/session', { password: c.password })).status, 401);
    await technician(renewed.base, renewed.password);
  });
});

describe('browser protections', () => {
  test('every answer carries a strict content policy and no-sniffing', async (t) => {
    const c = await startConsole(t);
    for (const p of ['/signin', '/static/style.css', '/api/session', '/nothing']) {
      const res = await fetch(`${c.base}${p}`);
      const csp = res.headers.get('content-security-policy');
      assert.match(csp, /default-src 'none'/, p);
      assert.match(csp, /script-src 'self'(;|$)/, p);
      assert.ok(!csp.includes('unsafe-inline'), p);
      assert.match(csp, /frame-ancestors 'none'/, p);
      assert.equal(res.headers.get('x-content-type-options'), 'nosniff', p);
    }
  });

  test('pages hold no inline script or style that the policy would have to allow', async (t) => {
    const c = await startConsole(t);
    const tech = await technician(c.base, c.password);
    for (const p of ['/signin', '/devices', '/enroll', '/devices/00000000-0000-4000-8000-000000000000']) {
      const html = await (await fetch(`${c.base}${p}`, { headers: { Cookie: tech.cookie } })).text();
      for (const m of html.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)) assert.equal(m[1].trim(), '', p);
      assert.ok(!/\sstyle=|<style|\son[a-z]+=/i.test(html), p);
    }
  });

  test('the page scripts never hand text to the HTML parser', async (t) => {
    const c = await startConsole(t);
    for (const name of ['common.js', 'signin.js', 'devices.js', 'device.js', 'enroll.js']) {
      const js = await (await fetch(`${c.base}/static/${name}`)).text();
      assert.ok(!/\.(innerHTML|outerHTML)\s*=|insertAdjacentHTML|document\.write|\beval\(|new Function|DOMParser/.test(js), name);
    }
  });

  test('technician requests under a foreign host name are refused', async (t) => {
    const c = await startConsole(t);
    const tech = await technician(c.base, c.password);
    // fetch() will not send another Host than the URL's, so this one goes by hand.
    const statusUnder = (port, cookie, host) => new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port, path: '/api/devices', headers: { Cookie: cookie, Host: host } }, (res) => {
        res.resume();
        resolve(res.statusCode);
      }).on('error', reject);
    });
    const get = (host) => statusUnder(c.port, tech.cookie, host);
    assert.equal(await get('attacker.example:80'), 421);
    assert.equal(await get(`localhost:${c.port}`), 200);
    assert.equal(await get(`127.0.0.1:${c.port}`), 200);
    const named = await startConsole(t, { publicUrl: 'https://console.example.org' });
    const t2 = await technician(named.base, named.password);
    assert.equal(await statusUnder(named.port, t2.cookie, 'console.example.org'), 200);
    assert.equal(await statusUnder(named.port, t2.cookie, 'console.example.org.attacker.example'), 421);
  });

  test('state changes from other sites are refused', async (t) => {
    const c = await startConsole(t);
    const tech = await technician(c.base, c.password);
    const cases = [
      [{ Origin: 'http://attacker.example' }, 403],
      [{ Origin: 'null' }, 403],
      [{ 'Sec-Fetch-Site': 'cross-site' }, 403],
      [{ Origin: c.base, 'Sec-Fetch-Site': 'same-origin' }, 201],
      [{}, 201],
    ];
    for (const [headers, status] of cases) {
      const res = await fetch(`${c.base}/api/enroll-tokens`, {
        method: 'POST', headers: { Cookie: tech.cookie, 'Content-Type': 'application/json', ...headers }, body: '{}',
      });
      assert.equal(res.status, status, JSON.stringify(headers));
    }
    // A form post (which needs no CORS preflight) is not JSON and is refused.
    const form = await fetch(`${c.base}/api/enroll-tokens`, {
      method: 'POST', headers: { Cookie: tech.cookie, 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'org=x',
    });
    assert.equal(form.status, 415);
  });

  test('the live feed checks its Origin and the session', async (t) => {
    const c = await startConsole(t);
    const tech = await technician(c.base, c.password);
    const cases = [
      ['no Origin', { Cookie: tech.cookie }, 403],
      ['a foreign Origin', { Cookie: tech.cookie, Origin: 'http://attacker.example' }, 403],
      ['another port', { Cookie: tech.cookie, Origin: 'http://127.0.0.1:1' }, 403],
      ['no session', { Origin: c.base }, 401],
    ];
    for (const [what, headers, status] of cases) {
      await assert.rejects(openLive(c.base, headers), (err) => err.status === status, what);
    }
    const ws = await openLive(c.base, { Cookie: tech.cookie, Origin: c.base });
    const got = new Promise((resolve) => ws.once('message', (d) => resolve(JSON.parse(d.toString()))));
    c.app.hub.publish({ what: 'checkin', device_id: 'x' });
    assert.deepEqual(await got, { what: 'checkin', device_id: 'x' });
    ws.close();
  });
});

describe('control channel', () => {
  test('only a valid device token opens it', async (t) => {
    const { base, agent } = await consoleWithDevice(t);
    const good = agent.token;
    agent.token = 'forged';
    await assert.rejects(agent.connect(), /refused: 401/);
    agent.token = good;
    const ws = await agent.connect();
    ws.close();
    const plain = new WebSocket(`${base.replace(/^http/, 'ws')}/api/agent/ws`);
    await assert.rejects(new Promise((res, rej) => {
      plain.once('open', res);
      plain.once('unexpected-response', (_q, r) => rej(new Error(String(r.statusCode))));
    }), /401/);
  });

  test('orders reach the device, and its answers are shown on the device page', async (t) => {
    const { app, agent, tech } = await consoleWithDevice(t);
    const offline = await tech.call('POST', `/api/devices/${agent.deviceId}/actions`, { action: 'report_now' });
    assert.equal(offline.status, 409);

    const online = nextEvent(app, (e) => e.what === 'online');
    await agent.connect();
    await online;
    assert.equal((await tech.call('GET', '/api/devices')).data.devices[0].online, true);

    for (const action of ['report_now', 'update_now', 'uninstall']) {
      assert.equal((await tech.call('POST', `/api/devices/${agent.deviceId}/actions`, { action })).status, 200);
      assert.deepEqual(await agent.next(), { type: action });
    }
    assert.equal((await tech.call('POST', `/api/devices/${agent.deviceId}/actions`, { action: 'power', power: 'restart' })).status, 200);
    const power = await agent.next();
    assert.equal(power.type, 'power');
    assert.equal(power.action, 'restart');
    assert.match(power.id, /^[A-Za-z0-9_-]{8,64}$/);
    assert.equal((await tech.call('POST', `/api/devices/${agent.deviceId}/actions`, { action: 'power', power: 'safe_mode' })).status, 400);
    assert.equal((await tech.call('POST', `/api/devices/${agent.deviceId}/actions`, { action: 'reboot' })).status, 400);

    const said = nextEvent(app, (e) => e.what === 'message');
    agent.say({ type: 'power_status', id: power.id, action: 'restart', stage: 'accepted', said: '', safe_mode: false });
    await said;
    agent.ws.send('not json');
    agent.ws.send('[1]');
    const woke = nextEvent(app, (e) => e.what === 'message');
    agent.say({ type: 'woke', slept_s: 600 });
    await woke;
    const { data } = await tech.call('GET', `/api/devices/${agent.deviceId}`);
    const fromDevice = data.messages.filter((m) => m.origin === 'agent');
    assert.deepEqual(fromDevice.map((m) => m.type), ['woke', 'power_status']);
    assert.equal(fromDevice[1].message.stage, 'accepted');
    assert.deepEqual(data.messages.filter((m) => m.origin === 'console').map((m) => m.type), ['power', 'uninstall', 'update_now', 'report_now']);

    const offlineAgain = nextEvent(app, (e) => e.what === 'offline');
    agent.ws.close();
    await offlineAgain;
    assert.equal((await tech.call('GET', '/api/devices')).data.devices[0].online, false);
  });

  test('queueing a script asks a connected device to check in at once', async (t) => {
    const { agent, tech } = await consoleWithDevice(t);
    await agent.connect();
    await tech.call('POST', `/api/devices/${agent.deviceId}/scripts`, { language: 'bash', script: 'true', timeout_seconds: 5 });
    assert.deepEqual(await agent.next(), { type: 'report_now' });
  });

  test('a message larger than 64 KiB ends the connection', async (t) => {
    const { agent } = await consoleWithDevice(t);
    const ws = await agent.connect();
    const closed = new Promise((resolve) => ws.once('close', (code) => resolve(code)));
    ws.send(JSON.stringify({ type: 'x', pad: 'x'.repeat(70 * 1024) }));
    assert.equal(await closed, 1009);
  });

  test('forgetting a device closes its channel and its token stops working', async (t) => {
    const { agent, tech } = await consoleWithDevice(t);
    const ws = await agent.connect();
    const closed = new Promise((resolve) => ws.once('close', resolve));
    assert.equal((await tech.call('DELETE', `/api/devices/${agent.deviceId}`)).status, 200);
    await closed;
    assert.equal((await agent.checkin()).status, 401);
    assert.equal((await tech.call('GET', `/api/devices/${agent.deviceId}`)).status, 404);
  });
});
