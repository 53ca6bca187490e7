// The console's storage: one SQLite file in the data folder. Every value from a request reaches
// SQL as a bound parameter; no statement text is ever built from request data.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import Database from 'better-sqlite3';

import { clipJson, jsonSize } from './clip.js';

// How many reports of each device are kept (the newest one is the one shown).
export const reportHistory = 20;

const schema = `
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS orgs (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  uninstall_locked INTEGER NOT NULL DEFAULT 0,
  uninstall_code_hash TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS enroll_tokens (
  id INTEGER PRIMARY KEY,
  org_id INTEGER NOT NULL REFERENCES orgs(id),
  token_hash TEXT NOT NULL UNIQUE,
  hint TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  expires_at TEXT,
  revoked_at TEXT,
  uses INTEGER NOT NULL DEFAULT 0,
  last_used_at TEXT
);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  org_id INTEGER NOT NULL REFERENCES orgs(id),
  token_hash TEXT NOT NULL UNIQUE,
  hostname TEXT NOT NULL DEFAULT '',
  machine_id TEXT NOT NULL DEFAULT '',
  serial_number TEXT NOT NULL DEFAULT '',
  os TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT '',
  device_type TEXT NOT NULL DEFAULT '',
  agent_version TEXT NOT NULL DEFAULT '',
  enrolled_at TEXT NOT NULL,
  last_checkin_at TEXT,
  last_address TEXT NOT NULL DEFAULT '',
  enroll_token_id INTEGER,
  last_user TEXT NOT NULL DEFAULT '',
  ips TEXT NOT NULL DEFAULT '[]',
  os_version TEXT NOT NULL DEFAULT '',
  watch TEXT,
  update_status TEXT
);
CREATE TABLE IF NOT EXISTS reports (
  id INTEGER PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  at TEXT NOT NULL,
  body TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS reports_by_device ON reports(device_id, id);
CREATE TABLE IF NOT EXISTS escrow (
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  key_id TEXT NOT NULL,
  drive TEXT NOT NULL DEFAULT '',
  password TEXT NOT NULL,
  at TEXT NOT NULL,
  PRIMARY KEY (device_id, key_id)
);
CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  command_id TEXT NOT NULL UNIQUE,
  run_id TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  command TEXT NOT NULL,
  state TEXT NOT NULL,
  outcome TEXT NOT NULL DEFAULT '',
  exit_code INTEGER,
  detail TEXT NOT NULL DEFAULT '',
  cancel_requested INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  delivered_at TEXT,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS jobs_by_device ON jobs(device_id, created_at);
CREATE TABLE IF NOT EXISTS job_events (
  id INTEGER PRIMARY KEY,
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  at TEXT NOT NULL,
  event TEXT NOT NULL,
  body TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS job_events_by_job ON job_events(job_id, id);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  at TEXT NOT NULL,
  origin TEXT NOT NULL,
  type TEXT NOT NULL,
  body TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_by_device ON messages(device_id, id);
CREATE TABLE IF NOT EXISTS remote_sessions (
  id TEXT PRIMARY KEY,
  device_id TEXT REFERENCES devices(id) ON DELETE CASCADE,
  sos_id TEXT,
  mode TEXT NOT NULL,
  technician TEXT NOT NULL,
  opened_at TEXT NOT NULL,
  connected_at TEXT,
  ended_at TEXT,
  ended_how TEXT NOT NULL DEFAULT '',
  to_viewer_bytes INTEGER NOT NULL DEFAULT 0,
  to_agent_bytes INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS remote_sessions_by_device ON remote_sessions(device_id, opened_at);
CREATE TABLE IF NOT EXISTS sos_requests (
  id TEXT PRIMARY KEY,
  invite_hash TEXT NOT NULL UNIQUE,
  hint TEXT NOT NULL,
  technician TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  host TEXT NOT NULL DEFAULT '',
  user TEXT NOT NULL DEFAULT '',
  closed_at TEXT,
  closed_how TEXT NOT NULL DEFAULT ''
);
`;

const recordingSchema = `
CREATE TABLE IF NOT EXISTS recordings (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES remote_sessions(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  technician TEXT NOT NULL DEFAULT '',
  file TEXT NOT NULL UNIQUE,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  complete INTEGER NOT NULL DEFAULT 0,
  problem TEXT NOT NULL DEFAULT '',
  sha256 TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS recordings_by_device ON recordings(device_id, started_at);
CREATE INDEX IF NOT EXISTS recordings_by_start ON recordings(started_at);
`;

// Columns that later versions added to the devices table, for files made before them.
const addedDeviceColumns = [
  ['enroll_token_id', 'INTEGER'],
  ['last_user', "TEXT NOT NULL DEFAULT ''"],
  ['ips', "TEXT NOT NULL DEFAULT '[]'"],
  ['os_version', "TEXT NOT NULL DEFAULT ''"],
  ['watch', 'TEXT'],
  ['update_status', 'TEXT'],
];

// Job states in the order a job passes them; the last three are final.
export const jobStates = ['queued', 'delivered', 'accepted', 'running', 'finished', 'rejected', 'cancelled'];
const finalStates = new Set(['finished', 'rejected', 'cancelled']);
// The events that end a job. Each is kept whole (the request's size limit bounds it): a script's
// result carries its output.
const finalEvents = new Set(['result', 'rejected']);

// What the console keeps of a device's job events. A job of the agent posts a handful of events
// and a run of progress reports (kept as the newest one only), so the limits only bite a device
// that floods its own jobs.
export const eventLimits = {
  // Events kept per job; later ones still move the job on but are not kept.
  perJob: 100,
  // A kept event that does not end its job: texts cut to this many characters, ...
  text: 4096,
  // ... and the whole at most this many bytes of JSON, or only its name is kept.
  size: 16 * 1024,
};

// What the device page gets of its jobs' events: the newest `perJob` of each job and `budget`
// bytes of event JSON in all; an event that does not fit whole is given as a preview with
// texts cut to `preview` characters and "clipped": true, at most `previews` of them (each one
// means reading a large event).
export const eventPage = { perJob: 20, budget: 512 * 1024, preview: 1024, previews: 10 };

// Control-channel messages kept: texts cut to this many characters, at most `size` bytes of
// JSON in all.
export const messageLimits = { text: 1024, size: 4096 };

// The stages of a device's self-update, in the order an attempt passes them.
export const updateStages = ['waiting', 'downloading', 'installing', 'failed'];

export function hashToken(token) {
  return crypto.createHash('sha256').update(token, 'utf8').digest('hex');
}

function now() {
  return new Date().toISOString();
}

// Only as much of an agent's text as a list column needs.
function clip(value, max = 255) {
  return typeof value === 'string' ? value.slice(0, max) : '';
}

// The report's members that the device list shows, cut to what a list row can carry.
function listFields(report) {
  const ips = Array.isArray(report?.ips) ? report.ips.filter((x) => typeof x === 'string').slice(0, 8).map((x) => clip(x, 64)) : [];
  return { last_user: clip(report?.last_user), ips: JSON.stringify(ips), os_version: clip(report?.os_version, 64) };
}

// A non-final event as it is kept: texts cut, and nothing but the name when still too large.
function keptEventBody(body) {
  const { value, cut } = clipJson(body, { text: eventLimits.text, items: 100, keys: 100, depth: 8 });
  if (jsonSize(value) > eventLimits.size) return { clipped: true };
  return cut ? { ...value, clipped: true } : value;
}

function keptMessage(msg) {
  const { value, cut } = clipJson(msg, { text: messageLimits.text, items: 50, keys: 50, depth: 6 });
  if (jsonSize(value) > messageLimits.size) return { type: clip(msg.type, 64), clipped: true };
  return cut ? { ...value, clipped: true } : value;
}

// How an event moves a job that is still open on; undefined when it does not.
function jobChange(job, name, body) {
  switch (name) {
    case 'rejected':
      return { state: 'rejected', detail: clip(String(body.reason ?? ''), 4096), cancel_requested: 0 };
    case 'accepted':
      return ['queued', 'delivered'].includes(job.state) ? { state: 'accepted' } : undefined;
    case 'started':
      return { state: 'running', detail: clip(String(body.interpreter ?? ''), 4096) };
    case 'result': {
      const result = body.result && typeof body.result === 'object' ? body.result : body;
      const exit = Number.isSafeInteger(result.exit_code) ? result.exit_code : null;
      // A scan's result is its success: it has no exit code, and what it could not do are its notes.
      const outcome = typeof body.outcome === 'string' ? clip(body.outcome, 64)
        : job.kind === 'discover' || exit === 0 ? 'succeeded' : 'failed';
      return { state: 'finished', outcome, exit_code: exit, detail: clip(String(result.error ?? ''), 4096), cancel_requested: 0 };
    }
    case 'cancel_ack':
      return { cancel_requested: 0 };
    default:
      return undefined;
  }
}

function eventView(row) {
  return { ...JSON.parse(row.body), at: row.at, event: row.event, seq: row.id };
}

// A recovery-key ID the way the agent compares them: without braces and blanks, upper case.
export function normaliseKeyId(id) {
  return String(id).replace(/^[{} ]+|[{} ]+$/g, '').toUpperCase();
}

export class Store {
  // The prepared statements: this class is the only place that speaks SQL.
  #s = {};

  constructor(file) {
    // It holds token hashes and escrowed recovery keys: readable by the console's user only (SQLite
    // gives its side files the same mode).
    fs.closeSync(fs.openSync(file, 'a', 0o600));
    fs.chmodSync(file, 0o600);
    // Visible only for tests that play a tampered or aged database; the console itself goes
    // through the methods below.
    this.db = new Database(file);
    this.db.pragma('journal_mode = WAL');
    this.db.pragma('foreign_keys = ON');
    this.db.pragma('busy_timeout = 5000');
    this.#allowSessionsWithoutDevice();
    this.db.exec(schema);
    this.#addColumns();
    this.db.exec('CREATE INDEX IF NOT EXISTS devices_by_enrolment ON devices(enroll_token_id, machine_id)');
    const prep = (name, sql) => { this.#s[name] = this.db.prepare(sql); };
    prep('getMeta', 'SELECT value FROM meta WHERE key = ?');
    prep('setMeta', 'INSERT INTO meta(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value');
    prep('orgByName', 'SELECT * FROM orgs WHERE name = ?');
    prep('orgById', 'SELECT * FROM orgs WHERE id = ?');
    prep('addOrg', 'INSERT INTO orgs(name, created_at) VALUES (?, ?)');
    prep('listOrgs', 'SELECT * FROM orgs ORDER BY name');
    prep('setOrgUninstall', 'UPDATE orgs SET uninstall_locked = ?, uninstall_code_hash = ? WHERE id = ?');
    prep('addToken', `INSERT INTO enroll_tokens(org_id, token_hash, hint, label, created_at, expires_at)
      VALUES (@org_id, @token_hash, @hint, @label, @created_at, @expires_at)`);
    prep('tokenByHash', 'SELECT * FROM enroll_tokens WHERE token_hash = ?');
    prep('useToken', 'UPDATE enroll_tokens SET uses = uses + 1, last_used_at = ? WHERE id = ?');
    prep('listTokens', `SELECT t.id, t.hint, t.label, t.created_at, t.expires_at, t.revoked_at, t.uses,
      t.last_used_at, o.name AS org FROM enroll_tokens t JOIN orgs o ON o.id = t.org_id ORDER BY t.id DESC`);
    prep('revokeToken', 'UPDATE enroll_tokens SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL');
    prep('addDevice', `INSERT INTO devices(id, org_id, token_hash, hostname, machine_id, serial_number, os,
      platform, device_type, agent_version, enrolled_at, last_address, enroll_token_id)
      VALUES (@id, @org_id, @token_hash, @hostname, @machine_id, @serial_number, @os, @platform,
      @device_type, @agent_version, @enrolled_at, @last_address, @enroll_token_id)`);
    prep('deviceByEnrolment', `SELECT id FROM devices WHERE enroll_token_id = ? AND machine_id = ?
      ORDER BY enrolled_at, id LIMIT 1`);
    prep('reenrollDevice', `UPDATE devices SET token_hash = @token_hash, hostname = @hostname,
      serial_number = @serial_number, os = @os, platform = @platform, device_type = @device_type,
      agent_version = @agent_version, last_address = @last_address WHERE id = @id`);
    prep('deviceByTokenHash', 'SELECT * FROM devices WHERE token_hash = ?');
    prep('deviceById', `SELECT d.*, o.name AS org FROM devices d JOIN orgs o ON o.id = d.org_id WHERE d.id = ?`);
    prep('listDevices', `SELECT d.id, d.hostname, d.os, d.platform, d.agent_version, d.enrolled_at,
      d.last_checkin_at, d.last_address, d.last_user, d.ips, d.os_version, d.serial_number, d.machine_id, o.name AS org
      FROM devices d JOIN orgs o ON o.id = d.org_id
      ORDER BY d.hostname COLLATE NOCASE, d.id`);
    prep('forgetDevice', 'DELETE FROM devices WHERE id = ?');
    prep('checkinDevice', `UPDATE devices SET hostname = @hostname, os = @os, agent_version = @agent_version,
      machine_id = @machine_id, serial_number = @serial_number, last_checkin_at = @at, last_address = @address,
      last_user = @last_user, ips = @ips, os_version = @os_version WHERE id = @id`);
    prep('addReport', 'INSERT INTO reports(device_id, at, body) VALUES (?, ?, ?)');
    prep('pruneReports', `DELETE FROM reports WHERE device_id = ? AND id NOT IN
      (SELECT id FROM reports WHERE device_id = ? ORDER BY id DESC LIMIT ?)`);
    prep('lastReport', 'SELECT at, body FROM reports WHERE device_id = ? ORDER BY id DESC LIMIT 1');
    prep('reportTimes', 'SELECT at FROM reports WHERE device_id = ? ORDER BY id DESC');
    prep('reportFrom', 'SELECT id, at FROM reports WHERE device_id = ? AND at >= ? ORDER BY id LIMIT 1');
    prep('reportBody', 'SELECT body FROM reports WHERE id = ?');
    prep('reportBefore', 'SELECT body FROM reports WHERE device_id = ? AND id < ? ORDER BY id DESC LIMIT 1');
    prep('escrowKey', `INSERT INTO escrow(device_id, key_id, drive, password, at) VALUES (?, ?, ?, ?, ?)
      ON CONFLICT(device_id, key_id) DO UPDATE SET password = excluded.password, drive = excluded.drive, at = excluded.at`);
    prep('escrowed', 'SELECT key_id FROM escrow WHERE device_id = ? ORDER BY key_id');
    prep('addJob', `INSERT INTO jobs(id, device_id, kind, command_id, run_id, summary, command, state,
      created_at, expires_at, updated_at) VALUES (@id, @device_id, @kind, @command_id, @run_id, @summary,
      @command, 'queued', @created_at, @expires_at, @created_at)`);
    prep('jobById', 'SELECT * FROM jobs WHERE id = ?');
    prep('jobForDevice', 'SELECT * FROM jobs WHERE id = ? AND device_id = ?');
    prep('jobByRunIdForDevice', 'SELECT * FROM jobs WHERE run_id = ? AND device_id = ? AND kind = ?');
    prep('pendingJobs', `SELECT id, kind, command FROM jobs WHERE device_id = ? AND state IN ('queued', 'delivered')
      AND expires_at > ? ORDER BY created_at, id`);
    prep('cancelsFor', `SELECT id FROM jobs WHERE device_id = ? AND kind = 'script' AND cancel_requested = 1
      AND state IN ('delivered', 'accepted', 'running') ORDER BY created_at, id`);
    prep('markDelivered', `UPDATE jobs SET state = 'delivered', delivered_at = COALESCE(delivered_at, @at),
      updated_at = @at WHERE id = @id AND state IN ('queued', 'delivered')`);
    prep('listJobs', 'SELECT * FROM jobs WHERE device_id = ? ORDER BY created_at DESC, id DESC LIMIT ?');
    prep('setWatch', 'UPDATE devices SET watch = ? WHERE id = ?');
    prep('watchFor', 'SELECT watch FROM devices WHERE id = ?');
    prep('openJobOfKind', `SELECT id FROM jobs WHERE device_id = ? AND kind = ? AND state NOT IN ('finished', 'rejected', 'cancelled')
      AND expires_at > ? LIMIT 1`);
    prep('jobEvents', 'SELECT id, at, event, body FROM job_events WHERE job_id = ? ORDER BY id');
    prep('jobEventsBefore', `SELECT id, at, event, body FROM job_events WHERE job_id = ? AND id < ?
      ORDER BY id DESC LIMIT ?`);
    prep('jobEventCount', 'SELECT COUNT(*) AS n FROM job_events WHERE job_id = ?');
    prep('lastJobEvent', 'SELECT id, event FROM job_events WHERE job_id = ? ORDER BY id DESC LIMIT 1');
    prep('addJobEvent', 'INSERT INTO job_events(job_id, at, event, body) VALUES (?, ?, ?, ?)');
    prep('replaceJobEvent', 'UPDATE job_events SET at = ?, body = ? WHERE id = ?');
    prep('updateJob', `UPDATE jobs SET state = @state, outcome = @outcome, exit_code = @exit_code,
      detail = @detail, cancel_requested = @cancel_requested, updated_at = @updated_at WHERE id = @id`);
    prep('addMessage', 'INSERT INTO messages(device_id, at, origin, type, body) VALUES (?, ?, ?, ?, ?)');
    prep('lastMessage', 'SELECT id, origin, type, body FROM messages WHERE device_id = ? ORDER BY id DESC LIMIT 1');
    prep('replaceMessage', 'UPDATE messages SET at = ?, body = ? WHERE id = ?');
    prep('updateStatus', 'SELECT update_status FROM devices WHERE id = ?');
    prep('setUpdateStatus', 'UPDATE devices SET update_status = ? WHERE id = ?');
    prep('pruneMessages', `DELETE FROM messages WHERE device_id = ? AND id NOT IN
      (SELECT id FROM messages WHERE device_id = ? ORDER BY id DESC LIMIT 200)`);
    prep('addRemote', `INSERT INTO remote_sessions(id, device_id, sos_id, mode, technician, opened_at)
      VALUES (@id, @device_id, @sos_id, @mode, @technician, @opened_at)`);
    prep('addSos', `INSERT INTO sos_requests(id, invite_hash, hint, technician, created_at, expires_at)
      VALUES (@id, @invite_hash, @hint, @technician, @created_at, @expires_at)`);
    prep('sosById', 'SELECT * FROM sos_requests WHERE id = ?');
    prep('sosByInvite', 'SELECT * FROM sos_requests WHERE invite_hash = ?');
    prep('sosSeen', 'UPDATE sos_requests SET host = ?, user = ? WHERE id = ?');
    prep('sosClose', 'UPDATE sos_requests SET closed_at = ?, closed_how = ? WHERE id = ? AND closed_at IS NULL');
    prep('listSos', 'SELECT * FROM sos_requests ORDER BY created_at DESC, id DESC LIMIT ?');
    prep('sosSessions', 'SELECT * FROM remote_sessions WHERE sos_id = ? ORDER BY opened_at DESC, id DESC LIMIT 20');
    prep('remoteById', 'SELECT * FROM remote_sessions WHERE id = ?');
    prep('remoteConnected', 'UPDATE remote_sessions SET connected_at = ? WHERE id = ? AND connected_at IS NULL AND ended_at IS NULL');
    prep('remoteEnded', `UPDATE remote_sessions SET ended_at = @at, ended_how = @how, to_viewer_bytes = @to_viewer,
      to_agent_bytes = @to_agent WHERE id = @id AND ended_at IS NULL`);
    prep('listRemotes', 'SELECT * FROM remote_sessions WHERE device_id = ? ORDER BY opened_at DESC, id DESC LIMIT ?');
    prep('endOpenRemotes', "UPDATE remote_sessions SET ended_at = ?, ended_how = 'console_stopped' WHERE ended_at IS NULL");
    prep('listMessages', 'SELECT at, origin, type, body FROM messages WHERE device_id = ? ORDER BY id DESC LIMIT ?');
    this.#prepareRecordings(prep);
  }

  // Recordings of screen sessions: which file holds which session, and how it ended. The files
  // themselves are the recorder's (recorder.js).
  #prepareRecordings(prep) {
    this.db.exec(recordingSchema);
    prep('addRecording', `INSERT INTO recordings(id, session_id, device_id, technician, file, started_at)
      VALUES (@id, @session_id, @device_id, @technician, @file, @started_at)`);
    prep('recordingEnded', `UPDATE recordings SET ended_at = @ended_at, duration_ms = @duration_ms, size_bytes = @size_bytes,
      complete = @complete, problem = @problem, sha256 = @sha256 WHERE id = @id AND ended_at IS NULL`);
    prep('recordingForDevice', 'SELECT * FROM recordings WHERE id = ? AND device_id = ?');
    prep('recordingOfSession', 'SELECT * FROM recordings WHERE session_id = ? ORDER BY started_at DESC LIMIT 1');
    prep('recordingsOfDevice', 'SELECT * FROM recordings WHERE device_id = ? ORDER BY started_at DESC, id DESC');
    prep('openRecordings', 'SELECT * FROM recordings WHERE ended_at IS NULL');
    prep('recordingFiles', 'SELECT id, file FROM recordings');
    prep('recordingsStartedBefore', 'SELECT * FROM recordings WHERE started_at < ? AND ended_at IS NOT NULL');
    prep('deleteRecording', 'DELETE FROM recordings WHERE id = ?');
    prep('recordingBytes', 'SELECT COALESCE(SUM(size_bytes), 0) AS n FROM recordings');
  }

  // Sessions of support requests belong to no device: a file whose sessions table still needs a
  // device gets the table rebuilt (SQLite cannot drop NOT NULL in place), with every row kept.
  #allowSessionsWithoutDevice() {
    const cols = this.db.prepare('PRAGMA table_info(remote_sessions)').all();
    if (!cols.some((c) => c.name === 'device_id' && c.notnull === 1)) return;
    // The tables that refer to the sessions (recordings) must keep naming "remote_sessions", and
    // dropping the old table must not cascade into them: both checks are off while it is rebuilt.
    this.db.pragma('foreign_keys = OFF');
    this.db.pragma('legacy_alter_table = ON');
    try {
      this.db.transaction(() => {
        this.db.exec('ALTER TABLE remote_sessions RENAME TO remote_sessions_old');
        this.db.exec('DROP INDEX IF EXISTS remote_sessions_by_device');
        this.db.exec(schema);
        const names = cols.map((c) => c.name).join(', ');
        this.db.exec(`INSERT INTO remote_sessions(${names}) SELECT ${names} FROM remote_sessions_old`);
        this.db.exec('DROP TABLE remote_sessions_old');
        if (this.db.pragma('foreign_key_check').length > 0) throw new Error('the rebuilt sessions table breaks a reference');
      })();
    } finally {
      this.db.pragma('legacy_alter_table = OFF');
      this.db.pragma('foreign_keys = ON');
    }
  }

  // Brings a file made by an older console up to this schema; the list columns start from each
  // device's newest report.
  #addColumns() {
    const have = new Set(this.db.prepare('PRAGMA table_info(devices)').all().map((c) => c.name));
    const missing = addedDeviceColumns.filter(([name]) => !have.has(name));
    if (missing.length === 0) return;
    this.db.transaction(() => {
      for (const [name, decl] of missing) this.db.exec(`ALTER TABLE devices ADD COLUMN ${name} ${decl}`);
      const fill = this.db.prepare('UPDATE devices SET last_user = @last_user, ips = @ips, os_version = @os_version WHERE id = @id');
      const newest = this.db.prepare('SELECT body FROM reports WHERE device_id = ? ORDER BY id DESC LIMIT 1');
      for (const { id } of this.db.prepare('SELECT id FROM devices').all()) {
        const row = newest.get(id);
        let report;
        try {
          report = row ? JSON.parse(row.body) : undefined;
        } catch {
          report = undefined;
        }
        fill.run({ id, ...listFields(report) });
      }
    })();
  }

  close() {
    this.db.close();
  }

  getMeta(key) {
    return this.#s.getMeta.get(key)?.value;
  }

  setMeta(key, value) {
    this.#s.setMeta.run(key, value);
  }

  // Organizations

  org(name) {
    return this.#s.orgByName.get(name);
  }

  orgById(id) {
    return this.#s.orgById.get(id);
  }

  ensureOrg(name) {
    const found = this.#s.orgByName.get(name);
    if (found) return found;
    const { lastInsertRowid } = this.#s.addOrg.run(name, now());
    return this.#s.orgById.get(lastInsertRowid);
  }

  orgs() {
    return this.#s.listOrgs.all();
  }

  setOrgUninstall(orgId, locked, codeHash) {
    this.#s.setOrgUninstall.run(locked ? 1 : 0, codeHash, orgId);
  }

  // Enrolment tokens, kept as SHA-256 hashes: the full token is shown once, when it is made.

  addEnrollToken({ orgId, token, label = '', expiresAt = null }) {
    const { lastInsertRowid } = this.#s.addToken.run({
      org_id: orgId, token_hash: hashToken(token), hint: `${token.slice(0, 10)}…`, label,
      created_at: now(), expires_at: expiresAt,
    });
    return Number(lastInsertRowid);
  }

  // The token's row when it exists, is not revoked and has not expired.
  validEnrollToken(token, at = new Date()) {
    const row = this.#s.tokenByHash.get(hashToken(token));
    if (!row || row.revoked_at) return undefined;
    if (row.expires_at && new Date(row.expires_at) <= at) return undefined;
    return row;
  }

  enrollTokens() {
    return this.#s.listTokens.all();
  }

  revokeEnrollToken(id) {
    return this.#s.revokeToken.run(now(), id).changes > 0;
  }

  // Devices

  // Enrols a device under the token's organization; gives the device and its bearer token, which
  // is stored only as its hash. A machine that this token enrolled before (same machine ID) stays
  // the same device: it gets a new token, the old one stops working, and `again` is true.
  enrollDevice(tokenRow, fields, address) {
    const token = crypto.randomBytes(32).toString('base64url');
    const fresh = crypto.randomUUID();
    const at = now();
    const row = {
      token_hash: hashToken(token), hostname: clip(fields.hostname), machine_id: clip(fields.machine_id),
      serial_number: clip(fields.serial_number), os: clip(fields.os), platform: clip(fields.platform, 32),
      device_type: clip(fields.device_type, 64), agent_version: clip(fields.agent_version, 32),
      last_address: clip(address, 64),
    };
    const known = this.db.transaction(() => {
      const found = row.machine_id === '' ? undefined : this.#s.deviceByEnrolment.get(tokenRow.id, row.machine_id);
      if (found) this.#s.reenrollDevice.run({ ...row, id: found.id });
      else this.#s.addDevice.run({ ...row, id: fresh, org_id: tokenRow.org_id, enrolled_at: at, enroll_token_id: tokenRow.id });
      this.#s.useToken.run(at, tokenRow.id);
      return found;
    })();
    return { device: this.device(known?.id ?? fresh), token, again: known !== undefined };
  }

  deviceByToken(token) {
    if (typeof token !== 'string' || token === '') return undefined;
    return this.#s.deviceByTokenHash.get(hashToken(token));
  }

  device(id) {
    return this.#s.deviceById.get(id);
  }

  devices() {
    return this.#s.listDevices.all();
  }

  forgetDevice(id) {
    return this.#s.forgetDevice.run(id).changes > 0;
  }

  // Stores a check-in: the device's list columns, the report (recovery passwords moved into the
  // escrow table, so they are not kept in the report history) and the history's length.
  recordCheckin(deviceId, report, address) {
    const at = now();
    const kept = structuredClone(report);
    const keys = [];
    if (Array.isArray(kept.volumes)) {
      for (const volume of kept.volumes) {
        if (!volume || !Array.isArray(volume.keys)) continue;
        for (const key of volume.keys) {
          if (!key || typeof key.id !== 'string' || typeof key.password !== 'string') continue;
          keys.push({ id: normaliseKeyId(key.id), drive: clip(volume.drive), password: key.password });
          key.password = '(escrowed)';
        }
      }
    }
    this.db.transaction(() => {
      this.#s.checkinDevice.run({
        id: deviceId, hostname: clip(kept.hostname), os: clip(kept.os), agent_version: clip(kept.agent_version, 32),
        machine_id: clip(kept.machine_id), serial_number: clip(kept.serial_number), at, address: clip(address, 64),
        ...listFields(kept),
      });
      this.#s.addReport.run(deviceId, at, JSON.stringify(kept));
      this.#s.pruneReports.run(deviceId, deviceId, reportHistory);
      for (const k of keys) this.#s.escrowKey.run(deviceId, k.id, k.drive, k.password, at);
    })();
    return at;
  }

  lastReport(deviceId) {
    const row = this.#s.lastReport.get(deviceId);
    return row ? { at: row.at, report: JSON.parse(row.body) } : undefined;
  }

  reportTimes(deviceId) {
    return this.#s.reportTimes.all(deviceId).map((r) => r.at);
  }

  // The first check-in at or after `at` (an ISO time), if it is still in the history; with
  // `withReports` also its report and the one before it.
  checkinFrom(deviceId, at, withReports = false) {
    const row = this.#s.reportFrom.get(deviceId, at);
    if (!row) return undefined;
    if (!withReports) return { at: row.at };
    const previous = this.#s.reportBefore.get(deviceId, row.id);
    return {
      at: row.at, report: JSON.parse(this.#s.reportBody.get(row.id).body), previous: previous ? JSON.parse(previous.body) : undefined,
    };
  }

  escrowedKeyIds(deviceId) {
    return this.#s.escrowed.all(deviceId).map((r) => r.key_id);
  }

  // The watch list handed to the device at each check-in, or null.
  setWatch(deviceId, wanted) {
    this.#s.setWatch.run(wanted ? JSON.stringify(wanted) : null, deviceId);
  }

  watchFor(deviceId) {
    const row = this.#s.watchFor.get(deviceId);
    return row?.watch ? JSON.parse(row.watch) : null;
  }

  // Jobs

  // A job of this kind for the device that has not ended, or undefined.
  openJobOfKind(deviceId, kind) {
    return this.#s.openJobOfKind.get(deviceId, kind, new Date().toISOString());
  }

  addJob({ id, deviceId, kind, commandId, runId, summary, command, expiresAt }) {
    this.#s.addJob.run({
      id, device_id: deviceId, kind, command_id: commandId, run_id: runId, summary,
      command: JSON.stringify(command), created_at: now(), expires_at: expiresAt,
    });
    return this.job(id);
  }

  // What the next check-in hands out: the signed records of jobs not yet taken up (the agent
  // ignores one it has seen before), grouped by kind, and the scripts to cancel.
  pendingFor(deviceId, at = new Date()) {
    const jobs = this.#s.pendingJobs.all(deviceId, at.toISOString());
    const cancels = this.#s.cancelsFor.all(deviceId).map((r) => r.id);
    return { jobs: jobs.map((j) => ({ id: j.id, kind: j.kind, command: JSON.parse(j.command) })), cancels };
  }

  markDelivered(ids) {
    const at = now();
    this.db.transaction(() => {
      for (const id of ids) this.#s.markDelivered.run({ id, at });
    })();
  }

  job(id) {
    const row = this.#s.jobById.get(id);
    return row && this.#jobView(row);
  }

  // A job's record without its events, for the agent's requests (they need the job, not its story).
  jobRecord(id) {
    const row = this.#s.jobById.get(id);
    return row && this.#jobRow(row);
  }

  jobForDevice(id, deviceId) {
    const row = this.#s.jobForDevice.get(id, deviceId);
    return row && this.#jobRow(row);
  }

  jobByRunId(runId, deviceId, kind) {
    const row = this.#s.jobByRunIdForDevice.get(runId, deviceId, kind);
    return row && this.#jobRow(row);
  }

  // A device's newest jobs for its page, each with a page of its newest events (see eventPage)
  // and `events_total`, the number of events the job has.
  recentJobs(deviceId, { limit = 50, ...page } = {}) {
    const { perJob, budget, preview, previews } = { ...eventPage, ...page };
    let left = budget;
    let previewsLeft = previews;
    return this.#s.listJobs.all(deviceId, limit).map((row) => {
      const events = [];
      const rows = left > 0 ? this.#s.jobEventsBefore.all(row.id, Number.MAX_SAFE_INTEGER, perJob) : [];
      for (const e of rows) {
        // The stored text's length is a lower bound of its size: a body clearly too large is not parsed for nothing.
        const whole = e.body.length < left ? eventView(e) : undefined;
        const size = whole ? jsonSize(whole) : Infinity;
        if (size <= left) {
          events.push(whole);
          left -= size;
          continue;
        }
        if (previewsLeft === 0) {
          left = 0;
          break;
        }
        previewsLeft -= 1;
        const shown = { ...clipJson(whole ?? eventView(e), { text: preview, items: 20, keys: 50, depth: 4 }).value, clipped: true };
        const previewSize = jsonSize(shown);
        if (previewSize > left) {
          // No room left: this job's older events and every older job's stay out.
          left = 0;
          break;
        }
        events.push(shown);
        left -= previewSize;
      }
      events.reverse();
      return { ...this.#jobRow(row), events, events_total: this.#s.jobEventCount.get(row.id).n };
    });
  }

  // Up to `limit` events of a job older than the event numbered `before` (all when it is not
  // given), oldest first; `more` says whether older ones remain.
  jobEvents(jobId, { before = Number.MAX_SAFE_INTEGER, limit = 50 } = {}) {
    const rows = this.#s.jobEventsBefore.all(jobId, before, limit + 1);
    const more = rows.length > limit;
    return { events: rows.slice(0, limit).map(eventView).reverse(), more };
  }

  // The stored record itself, for tests that play a tampered database.
  rawJobCommand(id) {
    return this.#s.jobById.get(id)?.command;
  }

  #jobRow(row) {
    return { ...row, command: JSON.parse(row.command), cancel_requested: row.cancel_requested === 1 };
  }

  #jobView(row) {
    return { ...this.#jobRow(row), events: this.#s.jobEvents.all(row.id).map(eventView) };
  }

  // Asks for a job to stop: one still waiting is simply dropped; one the agent has is cancelled
  // through the next check-in. False when the job has already ended.
  requestCancel(id) {
    const job = this.#s.jobById.get(id);
    if (!job || finalStates.has(job.state)) return false;
    const at = now();
    if (job.state === 'queued') {
      this.#setJob(job, { state: 'cancelled', detail: 'cancelled before the device took it' }, at);
    } else {
      this.#setJob(job, { cancel_requested: 1 }, at);
    }
    return true;
  }

  #setJob(job, change, at) {
    const next = { ...job, ...change, updated_at: at };
    this.#s.updateJob.run({
      id: job.id, state: next.state, outcome: next.outcome, exit_code: next.exit_code ?? null, detail: next.detail,
      cancel_requested: next.cancel_requested, updated_at: at,
    });
  }

  // Records an event that the device posted about one of its jobs and moves the job on. A job in
  // a final state stays as it ended: later events are ignored, and false is returned.
  addJobEvent(jobId, event) {
    const { event: name, ...body } = event;
    return this.db.transaction(() => {
      const job = this.#s.jobById.get(jobId);
      if (!job || finalStates.has(job.state)) return false;
      const at = now();
      this.#keepEvent(job.id, String(name), body, at);
      const change = jobChange(job, String(name), body);
      if (change) this.#setJob(job, change, at);
      return true;
    })();
  }

  #keepEvent(jobId, name, body, at) {
    if (finalEvents.has(name)) {
      this.#s.addJobEvent.run(jobId, at, name, JSON.stringify(body));
      return;
    }
    const kept = JSON.stringify(keptEventBody(body));
    const last = this.#s.lastJobEvent.get(jobId);
    // A run of progress reports keeps only its newest.
    if (name === 'progress' && last?.event === 'progress') {
      this.#s.replaceJobEvent.run(at, kept, last.id);
      return;
    }
    if (this.#s.jobEventCount.get(jobId).n >= eventLimits.perJob) return;
    this.#s.addJobEvent.run(jobId, at, name, kept);
  }

  // The control channel's traffic: what the device said (origin "agent") and the orders the
  // console sent it (origin "console").

  addMessage(deviceId, origin, type, body) {
    const at = now();
    this.#s.addMessage.run(deviceId, at, origin, type, JSON.stringify(keptMessage(body)));
    this.#s.pruneMessages.run(deviceId, deviceId);
    return at;
  }

  // The device's self-update, as its "update_status" messages tell it: the newest status (with
  // the time it came) for the page, and one row of the control channel's history per stage, so
  // that a download's progress reports do not crowd out everything else. Reports travel on their
  // own and may come late: one that comes after the attempt went on to installing or failing
  // changes nothing. False when the message was not taken.
  noteUpdateStatus(deviceId, msg) {
    const stage = updateStages.includes(msg.stage) ? msg.stage : undefined;
    if (!stage) return false;
    const status = {
      stage, version: clip(msg.version, 32), percent: Number.isSafeInteger(msg.percent) ? Math.min(100, Math.max(0, msg.percent)) : 0,
      error: clip(msg.error, messageLimits.text), at: now(),
    };
    return this.db.transaction(() => {
      const prev = this.updateStatus(deviceId);
      const sameAttempt = prev && prev.version === status.version;
      if (stage === 'downloading' && status.percent > 0 && sameAttempt) {
        if (prev.stage === 'installing' || prev.stage === 'failed') return false;
        if (prev.stage === 'downloading') status.percent = Math.max(status.percent, prev.percent);
      }
      this.#s.setUpdateStatus.run(JSON.stringify(status), deviceId);
      const body = JSON.stringify({ type: 'update_status', stage, version: status.version, percent: status.percent, error: status.error });
      const last = this.#s.lastMessage.get(deviceId);
      const lastBody = last?.type === 'update_status' && last.origin === 'agent' ? JSON.parse(last.body) : undefined;
      if (lastBody && lastBody.stage === stage && lastBody.version === status.version) {
        this.#s.replaceMessage.run(status.at, body, last.id);
      } else {
        this.#s.addMessage.run(deviceId, status.at, 'agent', 'update_status', body);
        this.#s.pruneMessages.run(deviceId, deviceId);
      }
      return true;
    })();
  }

  updateStatus(deviceId) {
    const row = this.#s.updateStatus.get(deviceId);
    return row?.update_status ? JSON.parse(row.update_status) : null;
  }

  // Remote sessions: who opened which session on which device, and when and how it ended. The
  // ticket is never stored.

  addRemoteSession({ id, deviceId = null, sosId = null, mode, technician }) {
    this.#s.addRemote.run({ id, device_id: deviceId, sos_id: sosId, mode, technician, opened_at: now() });
    return this.remoteSession(id);
  }

  // Support requests: a technician's invitation to a person whose computer is not managed. Only
  // the invite's hash is kept.

  addSosRequest({ id, invite, technician, expiresAt }) {
    this.#s.addSos.run({
      id, invite_hash: hashToken(invite), hint: invite.slice(0, 4), technician, created_at: now(), expires_at: expiresAt,
    });
    return this.sosRequest(id);
  }

  sosRequest(id) {
    return this.#s.sosById.get(id);
  }

  sosRequestByInvite(invite) {
    return this.#s.sosByInvite.get(hashToken(invite));
  }

  sosSeen(id, host, user) {
    this.#s.sosSeen.run(clip(host, 255), clip(user, 255), id);
  }

  closeSosRequest(id, how) {
    return this.#s.sosClose.run(now(), how, id).changes > 0;
  }

  sosRequests(limit = 50) {
    return this.#s.listSos.all(limit);
  }

  sosSessions(id) {
    return this.#s.sosSessions.all(id);
  }

  remoteSession(id) {
    return this.#s.remoteById.get(id);
  }

  remoteConnected(id) {
    return this.#s.remoteConnected.run(now(), id).changes > 0;
  }

  // Ends the record once; false when it had ended already.
  remoteEnded(id, how, { toViewer = 0, toAgent = 0 } = {}) {
    return this.#s.remoteEnded.run({ id, at: now(), how, to_viewer: toViewer, to_agent: toAgent }).changes > 0;
  }

  remoteSessions(deviceId, limit = 20) {
    return this.#s.listRemotes.all(deviceId, limit);
  }

  // Sessions left open by an earlier run of the console ended with it.
  endOpenRemoteSessions() {
    return this.#s.endOpenRemotes.run(now()).changes;
  }

  // Recordings of screen sessions.

  addRecording({ id, sessionId, deviceId, technician, file, startedAt }) {
    this.#s.addRecording.run({ id, session_id: sessionId, device_id: deviceId, technician, file, started_at: startedAt });
    return this.#s.recordingForDevice.get(id, deviceId);
  }

  // Ends the record once; false when it had ended already.
  recordingEnded(id, { endedAt, durationMs = 0, sizeBytes = 0, complete, problem = '', sha256 = '' }) {
    return this.#s.recordingEnded.run({
      id, ended_at: endedAt, duration_ms: durationMs, size_bytes: sizeBytes, complete: complete ? 1 : 0, problem, sha256,
    }).changes > 0;
  }

  // The recording, only when it is one of the device's.
  recording(id, deviceId) {
    return this.#s.recordingForDevice.get(id, deviceId);
  }

  recordingOfSession(sessionId) {
    return this.#s.recordingOfSession.get(sessionId);
  }

  recordings(deviceId) {
    return this.#s.recordingsOfDevice.all(deviceId);
  }

  openRecordings() {
    return this.#s.openRecordings.all();
  }

  allRecordingFiles() {
    return this.#s.recordingFiles.all();
  }

  // Ended recordings that began before `at` (an ISO time).
  recordingsStartedBefore(at) {
    return this.#s.recordingsStartedBefore.all(at);
  }

  deleteRecording(id) {
    return this.#s.deleteRecording.run(id).changes > 0;
  }

  recordingBytes() {
    return this.#s.recordingBytes.get().n;
  }

  messages(deviceId, limit = 50) {
    return this.#s.listMessages.all(deviceId, limit).map((m) => ({ message: JSON.parse(m.body), at: m.at, origin: m.origin, type: m.type }));
  }
}

export function openStore(dataDir) {
  return new Store(path.join(dataDir, 'console.db'));
}
