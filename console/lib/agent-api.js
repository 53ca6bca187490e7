// The agents' side of the console as the agent's protocol fixes it: enrolment, check-ins, job
// events and the files of file runs. Each handler takes the console's context and the call
// (`req`, `res`, `params` and, on routes that need a device token, the `device`).
import fs from 'node:fs';
import path from 'node:path';

import { HttpError, limits, readJson, remoteAddress, sendJson, textField, uuidForm } from './http.js';

// Check-in interval handed to agents, in seconds (they accept 30 to 3600).
export const defaultInterval = 60;

// Enrolments one token may make per window. An installer enrols once, so only a flood comes near.
export const enrollLimit = { limit: 30, windowMs: 60_000 };

// The check-in answer's list for each job kind.
const answerLists = {
  script: 'commands', discover: 'discover', patch: 'updates', updates: 'updates', restart: 'restarts',
  apps: 'apps', file: 'files',
};

export async function enroll(ctx, { req, res }) {
  const { store, hub } = ctx;
  const body = await readJson(req, limits.enroll);
  const token = body.enroll_token;
  if (typeof token !== 'string' || !ctx.tokenForm.test(token)) throw new HttpError(400, 'that is not an enrollment token');
  const row = store.validEnrollToken(token);
  if (!row) throw new HttpError(403, 'this enrollment token is not known here, or no longer valid');
  const fields = {};
  for (const key of ['machine_id', 'hostname', 'platform', 'os', 'serial_number', 'device_type', 'agent_version']) {
    fields[key] = textField(body, key, 1024);
  }
  if (!ctx.enrolments.take(row.id)) throw new HttpError(429, 'too many enrollments with this token; wait a minute and try again');
  const { device, token: deviceToken, again } = store.enrollDevice(row, fields, remoteAddress(req));
  const org = store.orgById(device.org_id);
  // The control channel opened with the old token goes with it.
  if (again) hub.disconnect(device.id);
  ctx.log(`device ${device.id} ${again ? 'enrolled again' : 'enrolled'} (${JSON.stringify(device.hostname)})`);
  hub.publish({ what: 'enrolled', device_id: device.id });
  sendJson(res, 200, {
    device_id: device.id,
    token: deviceToken,
    uninstall_locked: org.uninstall_locked === 1,
    uninstall_code_hash: org.uninstall_code_hash,
  });
}

export async function checkin(ctx, { req, res, device }) {
  const { store, hub } = ctx;
  const report = await readJson(req, limits.checkin);
  store.recordCheckin(device.id, report, remoteAddress(req));
  const org = store.orgById(device.org_id);
  const { jobs, cancels } = store.pendingFor(device.id);
  const answer = {
    interval: ctx.interval,
    agent: ctx.releases.current(),
    uninstall: { locked: org.uninstall_locked === 1, code_hash: org.uninstall_code_hash },
    commands: [],
    cancels,
    discover: [],
    updates: [],
    restarts: [],
    apps: [],
    files: [],
    watch: store.watchFor(device.id),
    escrowed: store.escrowedKeyIds(device.id),
  };
  for (const job of jobs) answer[answerLists[job.kind]].push(job.command);
  store.markDelivered(jobs.map((j) => j.id));
  hub.publish({ what: 'checkin', device_id: device.id });
  for (const job of jobs) hub.publish({ what: 'job', device_id: device.id, job_id: job.id, delivered: true });
  sendJson(res, 200, answer);
}

// The handler of one job-event path: the job kinds that post there and the member that names the
// job (the console's job id).
function jobEvents(kinds, idMember) {
  return async function jobEvent(ctx, { req, res, device }) {
    const { store, hub } = ctx;
    const body = await readJson(req, limits.event);
    if (typeof body.event !== 'string' || body.event === '' || body.event.length > 64) {
      throw new HttpError(400, 'the event has no name');
    }
    const id = body[idMember];
    const job = typeof id === 'string' ? store.jobForDevice(id, device.id) : undefined;
    if (!job || !kinds.includes(job.kind)) throw new HttpError(404, 'no such job on this device');
    if (body.command_id !== undefined && body.command_id !== job.command_id) {
      throw new HttpError(404, 'no such job on this device');
    }
    // An event for a job that has ended is taken (so the agent stops sending it) and ignored.
    if (store.addJobEvent(job.id, body)) hub.publish({ what: 'job', device_id: device.id, job_id: job.id, event: body.event.slice(0, 64) });
    sendJson(res, 200, { ok: true });
  };
}

export const scriptEvent = jobEvents(['script'], 'run_target_id');
export const appsEvent = jobEvents(['apps'], 'target_id');
export const fileEvent = jobEvents(['file'], 'run_id');
export const updatesEvent = jobEvents(['patch', 'updates'], 'target_id');
export const restartEvent = jobEvents(['restart'], 'prompt_id');
export const discoverEvent = jobEvents(['discover'], 'job_id');

export function fileForRun(ctx, { res, params, device }) {
  const job = uuidForm.test(params.runId) ? ctx.store.jobByRunId(params.runId, device.id, 'file') : undefined;
  if (!job || !job.command.file_id) throw new HttpError(404, 'no such file run for this device');
  const file = path.join(ctx.dataDir, 'files', job.command.sha256);
  let stat;
  try {
    stat = fs.statSync(file);
  } catch {
    throw new HttpError(404, 'the file of this run is gone');
  }
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': stat.size, 'Cache-Control': 'no-store' });
  fs.createReadStream(file).on('error', () => res.destroy()).pipe(res);
}

// A file of the current release (the agent's program or the helper app), streamed.
export function updateFile(ctx, { res, params }) {
  const file = ctx.releases.file(params.file);
  let stat;
  try {
    stat = file ? fs.statSync(file) : undefined;
  } catch {
    stat = undefined;
  }
  if (!stat) throw new HttpError(404, 'no such release');
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': stat.size, 'Cache-Control': 'no-store' });
  fs.createReadStream(file).on('error', () => res.destroy()).pipe(res);
}
