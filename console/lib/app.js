// The console: the agent API the agent's protocol fixes, the technician API behind a session, the
// pages, and the two WebSockets (the devices' control channel and the technicians' live feed).
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';

import {
  Sessions, SignInGuard, codeHash, generatePassword, generateUninstallCode, hashPassword, parseCookies, sessionCookie,
} from './auth.js';
import { scriptCommand, signCommand } from './envelope.js';
import { checkSameSite, deviceOf as deviceOfIn, hostAllowed, sameOrigin, signedIn as signedInTo } from './access.js';
import {
  HttpError, limits, readJson, redirect, remoteAddress, requestUrl, sendError, sendJson, setCommonHeaders, textField, uuidForm,
} from './http.js';
import * as agent from './agent-api.js';
import { Hub } from './hub.js';
import { loadKeys } from './keys.js';
import { Throttle } from './limits.js';
import { defaultUninstallSalt } from './options.js';
import { openStore } from './store.js';

export { defaultInterval, enrollLimit } from './agent-api.js';

const publicDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'public');

// How long a queued job stays valid for a device that is away.
const jobLifetimeMs = 24 * 3600 * 1000;

export const scriptLanguages = ['bash', 'zsh', 'python', 'powershell', 'powershell7'];
export const powerActions = ['restart', 'shutdown', 'sign_out', 'lock', 'hibernate'];
const maxScriptBytes = 256 * 1024;
const maxInputs = 50;
const inputKeyForm = /^[A-Za-z_][A-Za-z0-9_]{0,63}$/;

const pages = {
  '/signin': 'signin.html',
  '/devices': 'devices.html',
  '/enroll': 'enroll.html',
};

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

function loadAssets() {
  const assets = new Map();
  for (const name of fs.readdirSync(publicDir)) {
    const type = contentTypes[path.extname(name)];
    if (type) assets.set(name, { type, body: fs.readFileSync(path.join(publicDir, name)) });
  }
  return assets;
}

// Report members that change at every check-in and so say nothing about an order's effect.
const everChanging = new Set(['cpu', 'memory', 'uptime_seconds', 'disks', 'probes', 'events', 'services', 'smart']);

// The members that differ between two reports, with both values when they are plain ones.
export function reportChanges(before, after) {
  if (!before || typeof before !== 'object' || !after || typeof after !== 'object') return [];
  const plain = (v) => (v === null || ['string', 'number', 'boolean'].includes(typeof v) ? String(v).slice(0, 80) : undefined);
  const changes = [];
  for (const key of new Set([...Object.keys(before), ...Object.keys(after)])) {
    if (everChanging.has(key) || JSON.stringify(before[key]) === JSON.stringify(after[key])) continue;
    changes.push({ key: key.slice(0, 64), before: plain(before[key]), after: plain(after[key]) });
    if (changes.length === 12) break;
  }
  return changes;
}

// An upgrade refused before it became a WebSocket.
function refuseUpgrade(socket, status) {
  socket.write(`HTTP/1.1 ${status} ${http.STATUS_CODES[status] ?? ''}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
  socket.destroy();
}

// The device list's columns of one device.
function deviceSummary(d, online) {
  let ips;
  try {
    ips = JSON.parse(d.ips ?? '[]');
  } catch {
    ips = [];
  }
  return {
    id: d.id,
    hostname: d.hostname,
    org: d.org,
    os: d.os,
    agent_version: d.agent_version,
    enrolled_at: d.enrolled_at,
    last_checkin_at: d.last_checkin_at,
    last_address: d.last_address,
    online: online.has(d.id),
    ips: Array.isArray(ips) ? ips : [],
    last_user: d.last_user ?? '',
    serial_number: d.serial_number ?? '',
    machine_id: d.machine_id ?? '',
    os_version: d.os_version ?? '',
  };
}

// A paging number from the query: absent gives the default, anything but a whole number in range is a 400.
function queryNumber(url, name, fallback, max) {
  const v = url.searchParams.get(name);
  if (v === null) return fallback;
  if (!/^\d{1,15}$/.test(v) || Number(v) < 1 || Number(v) > max) throw new HttpError(400, `${name} must be a whole number from 1 to ${max}`);
  return Number(v);
}

export function createConsole({ dataDir, interval = agent.defaultInterval, tokenPrefix = 'vlm', uninstallSalt = defaultUninstallSalt,
  publicUrl, newPassword = false, log = () => {}, clock = Date.now }) {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const keys = loadKeys(dataDir);
  const store = openStore(dataDir);
  const hub = new Hub();
  const sessions = new Sessions();
  const signInGuard = new SignInGuard({ clock });
  const enrolments = new Throttle({ ...agent.enrollLimit, clock });
  const assets = loadAssets();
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
    signInGuard, enrolments, defaultOrg,
  };
  const deviceOf = (req) => deviceOfIn(ctx, req);

  function controlMessage(device, text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg) || typeof msg.type !== 'string') return;
    try {
      store.addMessage(device.id, 'agent', msg.type.slice(0, 64), msg);
    } catch (err) {
      log(`control message of device ${device.id} not kept: ${err.message}`);
      return;
    }
    hub.publish({ what: 'message', device_id: device.id });
  }

  // ---- technicians ----

  const signedIn = (req) => signedInTo(ctx, req);

  async function signIn(req, res) {
    checkSameSite(req);
    // Counted before the body is read: a guess whose body comes later has been counted already.
    const attempt = signInGuard.begin(remoteAddress(req));
    if (!attempt) {
      res.setHeader('Connection', 'close');
      throw new HttpError(429, 'too many wrong passwords; wait a minute and try again');
    }
    const body = await readJson(req, limits.signIn);
    if (!(await attempt.check(body.password, store.getMeta('password')))) throw new HttpError(401, 'that password is not right');
    attempt.succeeded();
    const id = sessions.create();
    const secure = publicUrl?.startsWith('https:') ? '; Secure' : '';
    res.setHeader('Set-Cookie', `${sessionCookie}=${id}; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200${secure}`);
    sendJson(res, 200, { ok: true });
  }

  function signOut(req, res) {
    checkSameSite(req);
    sessions.end(parseCookies(req.headers.cookie)[sessionCookie]);
    res.setHeader('Set-Cookie', `${sessionCookie}=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0`);
    sendJson(res, 200, { ok: true });
  }

  function deviceOr404(id) {
    const d = uuidForm.test(id) ? store.device(id) : undefined;
    if (!d) throw new HttpError(404, 'no such device');
    return d;
  }

  function deviceDetail(d) {
    const online = hub.onlineIds();
    const last = store.lastReport(d.id);
    return {
      device: { ...deviceSummary(d, online), machine_id: d.machine_id, serial_number: d.serial_number, platform: d.platform },
      report: last?.report ?? null,
      report_at: last?.at ?? null,
      report_times: store.reportTimes(d.id),
      jobs: store.recentJobs(d.id).map(jobView),
      messages: withCheckins(d.id, store.messages(d.id)),
      escrowed: store.escrowedKeyIds(d.id).length,
    };
  }

  // Report-now and update-now are answered by the device's next check-in: each such order carries
  // that check-in's time, and update-now also what changed in the report (for the newest few).
  function withCheckins(deviceId, messages) {
    let diffs = 0;
    return messages.map((m) => {
      if (m.origin !== 'console' || (m.type !== 'report_now' && m.type !== 'update_now')) return m;
      const withReports = m.type === 'update_now' && diffs++ < 5;
      const found = store.checkinFrom(deviceId, m.at, withReports);
      if (!found) return { ...m, checkin: null };
      return { ...m, checkin: { at: found.at, changes: withReports ? reportChanges(found.previous, found.report) : undefined } };
    });
  }

  // What a technician's page sees of a job: the record without the script's base64 copy.
  function jobView(job) {
    const { command, ...rest } = job;
    const script = job.kind === 'script' ? Buffer.from(String(command.code ?? ''), 'base64').toString('utf8') : undefined;
    return {
      ...rest,
      language: command.language,
      timeout_seconds: command.timeout_seconds,
      inputs: command.inputs,
      script,
    };
  }

  function queueScript(d, body) {
    const language = textField(body, 'language', 32);
    if (!scriptLanguages.includes(language)) throw new HttpError(400, 'pick one of the script languages');
    const code = textField(body, 'script', maxScriptBytes);
    if (code.trim() === '') throw new HttpError(400, 'the script is empty');
    if (Buffer.byteLength(code, 'utf8') > maxScriptBytes) throw new HttpError(400, 'the script is too long');
    const timeout = body.timeout_seconds ?? 300;
    if (!Number.isSafeInteger(timeout) || timeout < 1 || timeout > 14400) {
      throw new HttpError(400, 'the time-out must be 1 to 14400 seconds');
    }
    const inputs = {};
    const given = body.inputs ?? {};
    if (typeof given !== 'object' || Array.isArray(given)) throw new HttpError(400, 'inputs must be an object');
    const entries = Object.entries(given);
    if (entries.length > maxInputs) throw new HttpError(400, 'too many inputs');
    for (const [k, v] of entries) {
      if (!inputKeyForm.test(k)) throw new HttpError(400, `the input name ${JSON.stringify(k)} is not allowed (letters, digits, _)`);
      if (typeof v !== 'string' || v.length > 4096) throw new HttpError(400, `the input ${k} must be a text of at most 4096 characters`);
      // Inputs are signed as "name=value" lines: a value with a line end could pose as more inputs.
      if (v.includes('\n')) throw new HttpError(400, `the input ${k} must not hold a line end`);
      inputs[k] = v;
    }
    const start = new Date();
    const expires = new Date(start.getTime() + jobLifetimeMs);
    const runTargetId = crypto.randomUUID();
    const command = signCommand(scriptCommand({
      commandId: crypto.randomUUID(), runId: crypto.randomUUID(), runTargetId, deviceId: d.id, language,
      code, timeoutSeconds: timeout, inputs, notBefore: start, expiresAt: expires,
    }), keys.command.privateKey);
    const firstLine = code.split('\n').find((l) => l.trim() !== '' && !l.startsWith('#!')) ?? code;
    const job = store.addJob({
      id: runTargetId, deviceId: d.id, kind: 'script', commandId: command.command_id, runId: command.run_id,
      summary: firstLine.trim().slice(0, 120), command, expiresAt: expires.toISOString(),
    });
    // A connected device checks in at once instead of at its next turn. That is the console's own
    // doing, not a technician's order, so the control channel's history does not keep it.
    hub.send(d.id, { type: 'report_now' });
    hub.publish({ what: 'job', device_id: d.id, job_id: job.id });
    return jobView(job);
  }

  function order(d, body) {
    const action = textField(body, 'action', 32);
    let msg;
    switch (action) {
      case 'report_now':
      case 'update_now':
      case 'uninstall':
        msg = { type: action };
        break;
      case 'power': {
        const what = textField(body, 'power', 32);
        if (!powerActions.includes(what)) throw new HttpError(400, 'unknown power action');
        msg = { type: 'power', id: crypto.randomBytes(12).toString('base64url'), action: what };
        break;
      }
      default:
        throw new HttpError(400, 'unknown action');
    }
    if (!hub.send(d.id, msg)) throw new HttpError(409, 'the device is not connected to the console right now');
    store.addMessage(d.id, 'console', msg.type, msg);
    hub.publish({ what: 'message', device_id: d.id });
    return msg;
  }

  function installCommand(req, token) {
    const base = publicUrl ?? `http://${req.headers.host}`;
    return `sudo ./vellmor-agent install --server ${base} --token ${token}`;
  }

  function makeEnrollToken(req, body) {
    const orgName = (textField(body, 'org', 100) || defaultOrg.name).trim();
    if (orgName === '') throw new HttpError(400, 'the organization needs a name');
    const label = textField(body, 'label', 200).trim();
    const days = body.expires_days ?? 7;
    if (days !== 0 && (!Number.isSafeInteger(days) || days < 0 || days > 3650)) {
      throw new HttpError(400, 'the validity must be 0 (never expires) to 3650 days');
    }
    const org = store.ensureOrg(orgName);
    const token = `${tokenPrefix}_${crypto.randomBytes(30).toString('base64url')}`;
    const expiresAt = days === 0 ? null : new Date(Date.now() + days * 86400_000).toISOString();
    const id = store.addEnrollToken({ orgId: org.id, token, label, expiresAt });
    const base = publicUrl ?? `http://${req.headers.host}`;
    return { id, token, org: org.name, label, expires_at: expiresAt, server: base, command: installCommand(req, token) };
  }

  async function technicianApi(req, res, url) {
    const p = url.pathname;
    const m = req.method;
    if (p === '/api/session') {
      if (m === 'POST') return signIn(req, res);
      if (m === 'DELETE') return signOut(req, res);
      if (m === 'GET') return sendJson(res, 200, { signed_in: signedIn(req) });
    }
    if (!signedIn(req)) throw new HttpError(401, 'sign in first');
    if (m !== 'GET') checkSameSite(req);
    const body = m === 'POST' ? await readJson(req, limits.technician) : undefined;
    let parts;
    if (p === '/api/devices' && m === 'GET') {
      const online = hub.onlineIds();
      return sendJson(res, 200, { devices: store.devices().map((d) => deviceSummary(d, online)) });
    }
    if ((parts = p.match(/^\/api\/devices\/([^/]+)$/))) {
      const d = deviceOr404(parts[1]);
      if (m === 'GET') return sendJson(res, 200, deviceDetail(d));
      if (m === 'DELETE') {
        hub.disconnect(d.id);
        store.forgetDevice(d.id);
        hub.publish({ what: 'forgotten', device_id: d.id });
        return sendJson(res, 200, { ok: true });
      }
    }
    if ((parts = p.match(/^\/api\/devices\/([^/]+)\/scripts$/)) && m === 'POST') {
      return sendJson(res, 201, { job: queueScript(deviceOr404(parts[1]), body) });
    }
    if ((parts = p.match(/^\/api\/devices\/([^/]+)\/actions$/)) && m === 'POST') {
      return sendJson(res, 200, { sent: order(deviceOr404(parts[1]), body) });
    }
    if ((parts = p.match(/^\/api\/jobs\/([^/]+)$/)) && m === 'GET') {
      const job = uuidForm.test(parts[1]) ? store.job(parts[1]) : undefined;
      if (!job) throw new HttpError(404, 'no such job');
      return sendJson(res, 200, { job: jobView(job) });
    }
    if ((parts = p.match(/^\/api\/jobs\/([^/]+)\/events$/)) && m === 'GET') {
      const job = uuidForm.test(parts[1]) ? store.jobRecord(parts[1]) : undefined;
      if (!job) throw new HttpError(404, 'no such job');
      const page = { before: queryNumber(url, 'before', Number.MAX_SAFE_INTEGER, Number.MAX_SAFE_INTEGER), limit: queryNumber(url, 'limit', 50, 100) };
      return sendJson(res, 200, store.jobEvents(job.id, page));
    }
    if ((parts = p.match(/^\/api\/jobs\/([^/]+)\/cancel$/)) && m === 'POST') {
      const job = uuidForm.test(parts[1]) ? store.job(parts[1]) : undefined;
      if (!job) throw new HttpError(404, 'no such job');
      if (!store.requestCancel(job.id)) throw new HttpError(409, 'the job has already ended');
      hub.send(job.device_id, { type: 'report_now' });
      hub.publish({ what: 'job', device_id: job.device_id, job_id: job.id });
      return sendJson(res, 200, { job: jobView(store.job(job.id)) });
    }
    if (p === '/api/orgs' && m === 'GET') {
      return sendJson(res, 200, { orgs: store.orgs().map((o) => ({ id: o.id, name: o.name, uninstall_locked: o.uninstall_locked === 1 })) });
    }
    if ((parts = p.match(/^\/api\/orgs\/(\d+)\/uninstall-protection$/)) && m === 'POST') {
      // A new code replaces the old one; the code itself is shown only in this answer. Agents take
      // the change at their next check-in.
      const org = store.orgById(Number(parts[1]));
      if (!org) throw new HttpError(404, 'no such organization');
      if (typeof body.locked !== 'boolean') throw new HttpError(400, 'locked must be true or false');
      const code = body.locked ? generateUninstallCode() : '';
      store.setOrgUninstall(org.id, body.locked, body.locked ? codeHash(uninstallSalt, code) : '');
      return sendJson(res, 200, { locked: body.locked, code: body.locked ? code : undefined });
    }
    if (p === '/api/enroll-tokens') {
      if (m === 'GET') return sendJson(res, 200, { tokens: store.enrollTokens(), server: publicUrl ?? `http://${req.headers.host}` });
      if (m === 'POST') return sendJson(res, 201, makeEnrollToken(req, body));
    }
    if ((parts = p.match(/^\/api\/enroll-tokens\/(\d+)\/revoke$/)) && m === 'POST') {
      if (!store.revokeEnrollToken(Number(parts[1]))) throw new HttpError(404, 'no such token, or already revoked');
      return sendJson(res, 200, { ok: true });
    }
    throw new HttpError(404, 'not found');
  }

  function servePage(req, res, name) {
    const asset = assets.get(name);
    res.writeHead(200, { 'Content-Type': asset.type, 'Cache-Control': 'no-store' });
    res.end(asset.body);
  }

  function serveStatic(req, res, name) {
    const asset = assets.get(name);
    if (!asset || name.endsWith('.html')) throw new HttpError(404, 'not found');
    res.writeHead(200, { 'Content-Type': asset.type, 'Cache-Control': 'no-cache' });
    res.end(asset.body);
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
    if (p.startsWith('/static/')) return serveStatic(req, res, p.slice('/static/'.length));
    if (p === '/') return redirect(res, signedIn(req) ? '/devices' : '/signin');
    if (p === '/signin') return signedIn(req) ? redirect(res, '/devices') : servePage(req, res, pages[p]);
    const page = pages[p] ?? (/^\/devices\/[0-9a-f-]{36}$/.test(p) ? 'device.html' : undefined);
    if (!page) throw new HttpError(404, 'not found');
    if (!signedIn(req)) return redirect(res, '/signin');
    return servePage(req, res, page);
  }

  const server = http.createServer({ requestTimeout: 120_000, headersTimeout: 30_000 }, (req, res) => {
    route(req, res).catch((err) => {
      if (err instanceof HttpError) return sendError(res, err.status, err.message);
      log(`request ${req.method} ${JSON.stringify(String(req.url).slice(0, 200))} failed: ${err.stack ?? err}`);
      return sendError(res, 500, 'the console could not do that');
    }).catch(() => res.destroy());
  });

  // ---- WebSockets ----

  const agentWss = new WebSocketServer({ noServer: true, maxPayload: limits.controlMessage });
  const liveWss = new WebSocketServer({ noServer: true, maxPayload: limits.technicianMessage });

  function upgrade(req, socket, head) {
    const p = requestUrl(req).pathname;
    if (p === '/api/agent/ws') {
      const device = deviceOf(req);
      if (!device) return refuseUpgrade(socket, 401);
      return agentWss.handleUpgrade(req, socket, head, (ws) => {
        hub.attachAgent(device.id, ws, (text) => controlMessage(device, text));
      });
    }
    if (p === '/api/live') {
      if (!hostAllowed(req.headers.host, publicHost) || !sameOrigin(req)) return refuseUpgrade(socket, 403);
      if (!signedIn(req)) return refuseUpgrade(socket, 401);
      return liveWss.handleUpgrade(req, socket, head, (ws) => hub.attachWatcher(ws));
    }
    return refuseUpgrade(socket, 404);
  }

  server.on('upgrade', (req, socket, head) => {
    socket.on('error', () => socket.destroy());
    try {
      upgrade(req, socket, head);
    } catch (err) {
      if (err instanceof HttpError) return refuseUpgrade(socket, err.status);
      log(`upgrade ${JSON.stringify(String(req.url).slice(0, 200))} failed: ${err.stack ?? err}`);
      return refuseUpgrade(socket, 500);
    }
  });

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
        agentWss.close();
        liveWss.close();
        server.close(() => {
          store.close();
          resolve();
        });
        server.closeAllConnections();
      });
    },
  };
}
