// The technicians' API behind the sign-in: devices, their jobs and orders, organizations and
// enrolment tokens, and the session itself. Each handler takes the console's context and the call
// (`req`, `res`, `url`, `params` and, for a POST, the JSON `body` the router has read).
import crypto from 'node:crypto';

import { checkSameSite, signedIn } from './access.js';
import { codeHash, generateUninstallCode, parseCookies, sessionCookie } from './auth.js';
import { scriptCommand, signCommand, utc } from './envelope.js';
import { HttpError, limits, readJson, remoteAddress, sendJson, textField, uuidForm } from './http.js';
import { remoteModes } from './remote.js';

// How long a queued job stays valid for a device that is away.
const jobLifetimeMs = 24 * 3600 * 1000;

export const scriptLanguages = ['bash', 'zsh', 'python', 'powershell', 'powershell7'];
export const powerActions = ['restart', 'shutdown', 'sign_out', 'lock', 'hibernate'];
const maxScriptBytes = 256 * 1024;
const maxInputs = 50;
const inputKeyForm = /^[A-Za-z_][A-Za-z0-9_]{0,63}$/;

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

function deviceOr404(ctx, id) {
  const d = uuidForm.test(id) ? ctx.store.device(id) : undefined;
  if (!d) throw new HttpError(404, 'no such device');
  return d;
}

// The job with its events, or with `bare` only its record.
function jobOr404(ctx, id, { bare = false } = {}) {
  const job = !uuidForm.test(id) ? undefined : bare ? ctx.store.jobRecord(id) : ctx.store.job(id);
  if (!job) throw new HttpError(404, 'no such job');
  return job;
}

// Report-now and update-now are answered by the device's next check-in: each such order carries
// that check-in's time, and update-now also what changed in the report (for the newest few).
function withCheckins(store, deviceId, messages) {
  let diffs = 0;
  return messages.map((m) => {
    if (m.origin !== 'console' || (m.type !== 'report_now' && m.type !== 'update_now')) return m;
    const withReports = m.type === 'update_now' && diffs++ < 5;
    const found = store.checkinFrom(deviceId, m.at, withReports);
    if (!found) return { ...m, checkin: null };
    return { ...m, checkin: { at: found.at, changes: withReports ? reportChanges(found.previous, found.report) : undefined } };
  });
}

// What the page shows of the release that check-ins announce.
function releaseSummary(r) {
  if (!r) return null;
  return { version: r.version, file: r.file, size: r.size, app_version: r.app?.version ?? null };
}

function serverAddress(ctx, req) {
  return ctx.publicUrl ?? `http://${req.headers.host}`;
}

// ---- the session ----

export function session(ctx, { req, res }) {
  sendJson(res, 200, { signed_in: signedIn(ctx, req) });
}

export async function signIn(ctx, { req, res }) {
  checkSameSite(req);
  // Counted before the body is read: a guess whose body comes later has been counted already.
  const attempt = ctx.signInGuard.begin(remoteAddress(req));
  if (!attempt) {
    res.setHeader('Connection', 'close');
    throw new HttpError(429, 'too many wrong passwords; wait a minute and try again');
  }
  const body = await readJson(req, limits.signIn);
  if (!(await attempt.check(body.password, ctx.store.getMeta('password')))) throw new HttpError(401, 'that password is not right');
  attempt.succeeded();
  const id = ctx.sessions.create();
  const secure = ctx.publicUrl?.startsWith('https:') ? '; Secure' : '';
  res.setHeader('Set-Cookie', `${sessionCookie}=${id}; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200${secure}`);
  sendJson(res, 200, { ok: true });
}

export function signOut(ctx, { req, res }) {
  checkSameSite(req);
  ctx.sessions.end(parseCookies(req.headers.cookie)[sessionCookie]);
  res.setHeader('Set-Cookie', `${sessionCookie}=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0`);
  sendJson(res, 200, { ok: true });
}

// ---- devices ----

export function listDevices(ctx, { res }) {
  const online = ctx.hub.onlineIds();
  sendJson(res, 200, { devices: ctx.store.devices().map((d) => deviceSummary(d, online)) });
}

export function showDevice(ctx, { res, params }) {
  const { store } = ctx;
  const d = deviceOr404(ctx, params.id);
  const last = store.lastReport(d.id);
  sendJson(res, 200, {
    device: { ...deviceSummary(d, ctx.hub.onlineIds()), machine_id: d.machine_id, serial_number: d.serial_number, platform: d.platform },
    report: last?.report ?? null,
    report_at: last?.at ?? null,
    report_times: store.reportTimes(d.id),
    jobs: store.recentJobs(d.id).map(jobView),
    messages: withCheckins(store, d.id, store.messages(d.id)),
    escrowed: store.escrowedKeyIds(d.id).length,
    remote_sessions: store.remoteSessions(d.id),
    watch: store.watchFor(d.id),
    update: { offered: releaseSummary(ctx.releases.current()), status: store.updateStatus(d.id) },
  });
}

export async function forgetDevice(ctx, { res, params }) {
  const d = deviceOr404(ctx, params.id);
  ctx.hub.disconnect(d.id);
  ctx.remote.endDevice(d.id);
  await ctx.recordings.forgetDevice(d.id);
  ctx.store.forgetDevice(d.id);
  ctx.hub.publish({ what: 'forgotten', device_id: d.id });
  sendJson(res, 200, { ok: true });
}

export function queueScript(ctx, { res, params, body }) {
  const d = deviceOr404(ctx, params.id);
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
  }), ctx.keys.command.privateKey);
  const firstLine = code.split('\n').find((l) => l.trim() !== '' && !l.startsWith('#!')) ?? code;
  const job = ctx.store.addJob({
    id: runTargetId, deviceId: d.id, kind: 'script', commandId: command.command_id, runId: command.run_id,
    summary: firstLine.trim().slice(0, 120), command, expiresAt: expires.toISOString(),
  });
  // A connected device checks in at once instead of at its next turn. That is the console's own
  // doing, not a technician's order, so the control channel's history does not keep it.
  ctx.hub.send(d.id, { type: 'report_now' });
  ctx.hub.publish({ what: 'job', device_id: d.id, job_id: job.id });
  sendJson(res, 201, { job: jobView(job) });
}

// An order on the device's control channel; refused when the device is not connected.
export function sendAction(ctx, { res, params, body }) {
  const d = deviceOr404(ctx, params.id);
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
  if (!ctx.hub.send(d.id, msg)) throw new HttpError(409, 'the device is not connected to the console right now');
  ctx.store.addMessage(d.id, 'console', msg.type, msg);
  ctx.hub.publish({ what: 'message', device_id: d.id });
  sendJson(res, 200, { sent: msg });
}

// ---- remote sessions ----

// Orders the device to open a session; the viewer page then joins it through the relay.
export function openRemote(ctx, { res, params, body }) {
  const d = deviceOr404(ctx, params.id);
  const mode = textField(body, 'mode', 16) || 'tools';
  if (!remoteModes.includes(mode)) throw new HttpError(400, 'the mode must be tools or screen');
  const technician = textField(body, 'technician', 64).trim() || 'Technician';
  const record = ctx.remote.open(d.id, { mode, technician }, (order) => ctx.hub.send(d.id, order));
  if (!record) throw new HttpError(409, 'the device is not connected to the console right now');
  sendJson(res, 201, { session: record, viewer: `/remote/${record.id}` });
}

export function showRemote(ctx, { res, params }) {
  const record = uuidForm.test(params.id) ? ctx.store.remoteSession(params.id) : undefined;
  if (!record) throw new HttpError(404, 'no such session');
  // A support request's session has no device: the viewer names the computer and goes back to
  // the support page.
  let device;
  if (record.device_id === null) {
    const r = record.sos_id ? ctx.store.sosRequest(record.sos_id) : undefined;
    device = { id: null, hostname: r?.host ?? '', online: ctx.remote.state(record.id) !== undefined, back: '/sos' };
  } else {
    const d = ctx.store.device(record.device_id);
    device = { id: d.id, hostname: d.hostname, online: ctx.hub.online(d.id), back: `/devices/${d.id}` };
  }
  sendJson(res, 200, { session: record, live: ctx.remote.state(record.id) ?? null, device });
}

// A network scan of the device's private networks, as a signed job. One at a time per device: the
// agent refuses a second while one runs, and the console does not queue one behind another.
export function queueDiscover(ctx, { res, params, body }) {
  const d = deviceOr404(ctx, params.id);
  if (body.snmp !== undefined && typeof body.snmp !== 'boolean') throw new HttpError(400, 'snmp must be true or false');
  const snmp = body.snmp === true;
  if (ctx.store.openJobOfKind(d.id, 'discover')) throw new HttpError(409, 'a scan of this device\'s networks is already waiting or running');
  const start = new Date();
  const expires = new Date(start.getTime() + jobLifetimeMs);
  const jobId = crypto.randomUUID();
  const command = signCommand({
    type: 'agent.discover.command',
    command_id: crypto.randomUUID(),
    job_id: jobId,
    device_id: d.id,
    snmp,
    not_before_utc: utc(start),
    expires_at_utc: utc(expires),
  }, ctx.keys.command.privateKey);
  const job = ctx.store.addJob({
    id: jobId, deviceId: d.id, kind: 'discover', commandId: command.command_id, runId: jobId,
    summary: snmp ? 'Network scan with SNMP' : 'Network scan', command, expiresAt: expires.toISOString(),
  });
  ctx.hub.send(d.id, { type: 'report_now' });
  ctx.hub.publish({ what: 'job', device_id: d.id, job_id: job.id });
  sendJson(res, 201, { job: jobView(job) });
}

// ---- watch list ----

export const watchLimits = { probes: 50, id: 64, target: 2048, keyword: 200 };
const probeKinds = ['ping', 'port', 'website'];
const probeIdForm = /^[A-Za-z0-9._-]{1,64}$/;

// The device's watch list: its probes (a Mac watches no services and has no event logs). An empty
// list clears it. The agent takes it at its next check-in.
export function setWatch(ctx, { res, params, body }) {
  const d = deviceOr404(ctx, params.id);
  const given = body.probes ?? [];
  if (!Array.isArray(given)) throw new HttpError(400, 'probes must be a list');
  if (given.length > watchLimits.probes) throw new HttpError(400, `at most ${watchLimits.probes} probes`);
  const ids = new Set();
  const probes = given.map((p, i) => {
    const n = `probe ${i + 1}`;
    if (!p || typeof p !== 'object' || Array.isArray(p)) throw new HttpError(400, `${n} is not a probe`);
    const id = textField(p, 'id', watchLimits.id);
    if (!probeIdForm.test(id)) throw new HttpError(400, `${n} needs a name of letters, digits, ".", "_" or "-"`);
    if (ids.has(id)) throw new HttpError(400, `two probes are named ${id}`);
    ids.add(id);
    const kind = textField(p, 'kind', 16);
    if (!probeKinds.includes(kind)) throw new HttpError(400, `${n}: pick ping, port or website`);
    const target = textField(p, 'target', watchLimits.target).trim();
    if (target === '') throw new HttpError(400, `${n} needs a target`);
    const probe = { id, kind, target };
    if (kind === 'port') {
      if (!Number.isSafeInteger(p.port) || p.port < 1 || p.port > 65535) throw new HttpError(400, `${n}: the port must be 1 to 65535`);
      probe.port = p.port;
    }
    if (kind === 'website') {
      if (!/^https?:\/\//.test(target)) throw new HttpError(400, `${n}: a website begins with http:// or https://`);
      const keyword = textField(p, 'keyword', watchLimits.keyword);
      if (keyword !== '') probe.keyword = keyword;
    }
    return probe;
  });
  const wanted = probes.length ? { services: [], events: [], probes } : null;
  ctx.store.setWatch(d.id, wanted);
  ctx.hub.publish({ what: 'watch', device_id: d.id });
  sendJson(res, 200, { watch: wanted });
}

// ---- jobs ----

export function showJob(ctx, { res, params }) {
  sendJson(res, 200, { job: jobView(jobOr404(ctx, params.id)) });
}

export function jobEvents(ctx, { res, url, params }) {
  const job = jobOr404(ctx, params.id, { bare: true });
  const page = { before: queryNumber(url, 'before', Number.MAX_SAFE_INTEGER, Number.MAX_SAFE_INTEGER), limit: queryNumber(url, 'limit', 50, 100) };
  sendJson(res, 200, ctx.store.jobEvents(job.id, page));
}

export function cancelJob(ctx, { res, params }) {
  const job = jobOr404(ctx, params.id);
  if (!ctx.store.requestCancel(job.id)) throw new HttpError(409, 'the job has already ended');
  ctx.hub.send(job.device_id, { type: 'report_now' });
  ctx.hub.publish({ what: 'job', device_id: job.device_id, job_id: job.id });
  sendJson(res, 200, { job: jobView(ctx.store.job(job.id)) });
}

// ---- organizations and enrolment tokens ----

export function listOrgs(ctx, { res }) {
  sendJson(res, 200, { orgs: ctx.store.orgs().map((o) => ({ id: o.id, name: o.name, uninstall_locked: o.uninstall_locked === 1 })) });
}

// A new code replaces the old one; the code itself is shown only in this answer. Agents take the
// change at their next check-in.
export function setUninstallProtection(ctx, { res, params, body }) {
  const org = ctx.store.orgById(Number(params.id));
  if (!org) throw new HttpError(404, 'no such organization');
  if (typeof body.locked !== 'boolean') throw new HttpError(400, 'locked must be true or false');
  const code = body.locked ? generateUninstallCode() : '';
  ctx.store.setOrgUninstall(org.id, body.locked, body.locked ? codeHash(ctx.uninstallSalt, code) : '');
  sendJson(res, 200, { locked: body.locked, code: body.locked ? code : undefined });
}

export function listEnrollTokens(ctx, { req, res }) {
  sendJson(res, 200, { tokens: ctx.store.enrollTokens(), server: serverAddress(ctx, req) });
}

export function makeEnrollToken(ctx, { req, res, body }) {
  const orgName = (textField(body, 'org', 100) || ctx.defaultOrg.name).trim();
  if (orgName === '') throw new HttpError(400, 'the organization needs a name');
  const label = textField(body, 'label', 200).trim();
  const days = body.expires_days ?? 7;
  if (days !== 0 && (!Number.isSafeInteger(days) || days < 0 || days > 3650)) {
    throw new HttpError(400, 'the validity must be 0 (never expires) to 3650 days');
  }
  const org = ctx.store.ensureOrg(orgName);
  const token = `${ctx.tokenPrefix}_${crypto.randomBytes(30).toString('base64url')}`;
  const expiresAt = days === 0 ? null : new Date(Date.now() + days * 86400_000).toISOString();
  const id = ctx.store.addEnrollToken({ orgId: org.id, token, label, expiresAt });
  const server = serverAddress(ctx, req);
  sendJson(res, 201, {
    id, token, org: org.name, label, expires_at: expiresAt, server, command: `sudo ./vellmor-agent install --server ${server} --token ${token}`,
  });
}

export function revokeEnrollToken(ctx, { res, params }) {
  if (!ctx.store.revokeEnrollToken(Number(params.id))) throw new HttpError(404, 'no such token, or already revoked');
  sendJson(res, 200, { ok: true });
}
