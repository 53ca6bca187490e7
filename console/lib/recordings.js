// Recordings of screen sessions: the policy (record every screen session, or the technician
// switches it on for one), a recorder (recorder.js) for each open screen session, the files in the
// recordings folder and their index, what an earlier run of the console left open, and the
// retention that deletes old ones.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

import { HttpError } from './http.js';
import { Recorder } from './recorder.js';
import { problems, readIndex, sha256File } from './recording-file.js';

export { problems, readIndex } from './recording-file.js';

export const recordingLimits = {
  // A block is written once its records reach this many bytes, or once its first record is
  // `blockMs` old: a console that stops loses at most about a second.
  blockBytes: 4 * 1024 * 1024,
  blockMs: 1000,
  // Bytes waiting for the disk above which records are dropped, and below which recording goes
  // on again.
  maxPending: 32 * 1024 * 1024,
  resumeBelow: 8 * 1024 * 1024,
  // The device is asked for a whole picture when the last one is this old and this many bytes of
  // picture came since, or when it is `keyMaxMs` old: a seek then replays little.
  keyEveryMs: 10_000,
  keyBytes: 1024 * 1024,
  keyMaxMs: 60_000,
  // Binary bodies up to this size are kept in the deflated table (frame ends); larger ones are
  // pictures, sound and file data, stored as they are.
  inlineMax: 64,
  // Blocks written at once.
  writesAtOnce: 4,
  keepDaysDefault: 30,
  keepDaysMax: 3650,
  pruneEveryMs: 3600_000,
};


const settingKeys = { all: 'recording.all', keepDays: 'recording.keep_days' };

// Every recording of the console: its settings, the recorders of open sessions, the files.
export class Recordings {
  #ctx;
  #dir;
  #limits;
  #clock;
  #now;
  #bySession = new Map();
  #finishing = new Set();
  #forgotten = new Set();
  #indexes = new Map();
  #timer = null;

  constructor(ctx, { dir, limits = {}, clock = Date.now, now = () => performance.now() }) {
    this.#ctx = ctx;
    this.#dir = dir;
    this.#limits = { ...recordingLimits, ...limits };
    this.#clock = clock;
    this.#now = now;
  }

  get dir() {
    return this.#dir;
  }

  // Makes the folder, finishes what an earlier run left open and starts the retention.
  start() {
    fs.mkdirSync(this.#dir, { recursive: true, mode: 0o700 });
    const recovered = this.#recover();
    this.#finishing.add(recovered);
    recovered.finally(() => this.#finishing.delete(recovered));
    this.prune();
    this.#timer = setInterval(() => this.prune(), this.#limits.pruneEveryMs);
    this.#timer.unref?.();
  }

  settings() {
    const days = Number(this.#ctx.store.getMeta(settingKeys.keepDays));
    return {
      record_all: this.#ctx.store.getMeta(settingKeys.all) === '1',
      keep_days: Number.isSafeInteger(days) && days >= 1 ? days : this.#limits.keepDaysDefault,
    };
  }

  setSettings({ record_all: all, keep_days: days }) {
    if (all !== undefined && typeof all !== 'boolean') throw new HttpError(400, 'record_all must be true or false');
    if (days !== undefined && (!Number.isSafeInteger(days) || days < 1 || days > this.#limits.keepDaysMax)) {
      throw new HttpError(400, `recordings are kept 1 to ${this.#limits.keepDaysMax} days`);
    }
    if (all !== undefined) this.#ctx.store.setMeta(settingKeys.all, all ? '1' : '0');
    if (days !== undefined) this.#ctx.store.setMeta(settingKeys.keepDays, String(days));
    this.prune();
    return this.settings();
  }

  // The relay's recorder for a session it opens (screen sessions only), recording at once when
  // every screen session is.
  watch(entry) {
    if (entry.mode !== 'screen') return null;
    const recorder = new Recorder(this, entry, this.#limits, this.#now);
    this.#bySession.set(entry.id, { recorder, entry });
    if (this.settings().record_all) {
      try {
        this.#begin(recorder, entry);
      } catch {
        // Logged; the session goes on unrecorded, and its viewer says so.
      }
    }
    return {
      take: (from, data, isBinary) => recorder.take(from, data, isBinary),
      agentJoined: () => recorder.agentJoined(),
      end: () => this.#end(recorder, entry),
    };
  }

  // The technician's switch for an open screen session; gives the recording's row.
  switchOn(sessionId) {
    const open = this.#bySession.get(sessionId);
    if (!open) throw new HttpError(409, 'only an open screen session can be recorded');
    if (open.recorder.state === 'watching') this.#begin(open.recorder, open.entry);
    return this.#view(open.recorder.row, open.recorder);
  }

  // The recording of a session, as its viewer shows it (null when it is not recorded).
  ofSession(sessionId) {
    const open = this.#bySession.get(sessionId);
    if (open?.recorder.row) return this.#view(open.recorder.row, open.recorder);
    const row = this.#ctx.store.recordingOfSession(sessionId);
    return row ? this.#view(row) : null;
  }

  #begin(recorder, entry) {
    const id = crypto.randomUUID();
    // The file's name is the console's own; nothing of a request ever names a file.
    const file = `${id}.vrec`;
    let row;
    try {
      row = this.#ctx.store.addRecording({
        id, sessionId: entry.id, deviceId: entry.deviceId, technician: entry.technician ?? '', file, startedAt: new Date(this.#clock()).toISOString(),
      });
      recorder.begin(row, path.join(this.#dir, file));
    } catch (err) {
      this.#ctx.log(`recording of session ${entry.id} could not start: ${err.message}`);
      if (row) this.#ctx.store.deleteRecording(row.id);
      throw new HttpError(500, 'the recording could not start');
    }
    this.changed(recorder);
  }

  // A recording started, lost records or stopped: its pages look again.
  changed(recorder) {
    const row = recorder.row;
    if (row) this.#ctx.hub.publish({ what: 'recording', device_id: row.device_id, session: row.session_id, recording: row.id });
  }

  #end(recorder, entry) {
    this.#bySession.delete(entry.id);
    const done = (async () => {
      const result = await recorder.end();
      const row = recorder.row;
      if (!result || !row) return;
      const file = path.join(this.#dir, row.file);
      // Nobody saw a session that the device and a viewer never both joined; and a forgotten
      // device keeps nothing.
      if (!entry.agent || !entry.viewer || this.#forgotten.has(row.device_id)) {
        await fs.promises.rm(file, { force: true });
        this.#ctx.store.deleteRecording(row.id);
        return;
      }
      const sha256 = await sha256File(file).catch(() => '');
      this.#ctx.store.recordingEnded(row.id, {
        endedAt: new Date(this.#clock()).toISOString(), durationMs: result.duration, sizeBytes: result.size,
        complete: result.problem === null && recorder.skipped === 0, problem: result.problem ?? (recorder.skipped ? 'some of its copies were cut short' : ''), sha256,
      });
      this.changed(recorder);
    })().catch((err) => this.#ctx.log(`recording of session ${entry.id} not finished: ${err.stack ?? err}`));
    this.#finishing.add(done);
    done.finally(() => this.#finishing.delete(done));
  }

  // Recordings that an earlier run of the console left open end as far as they were written.
  async #recover() {
    for (const row of this.#ctx.store.openRecordings()) {
      const file = path.join(this.#dir, row.file);
      let fields = { durationMs: 0, sizeBytes: 0, problem: problems.noFile, sha256: '' };
      try {
        const index = await readIndex(file);
        if (index.valid < index.size) await fs.promises.truncate(file, index.valid);
        fields = { durationMs: index.duration, sizeBytes: index.valid, problem: problems.consoleStopped, sha256: await sha256File(file) };
      } catch (err) {
        if (err.code !== 'ENOENT') this.#ctx.log(`recording ${row.id} could not be read: ${err.message}`);
      }
      this.#ctx.store.recordingEnded(row.id, { endedAt: new Date(this.#clock()).toISOString(), complete: false, ...fields });
    }
    // Files no recording names. A recording's row is kept before its file is made, so the rows
    // read after the folder name every file of this run.
    const names = await fs.promises.readdir(this.#dir).catch(() => []);
    const known = new Set(this.#ctx.store.allRecordingFiles().map((r) => r.file));
    for (const name of names) {
      if (name.endsWith('.vrec') && !known.has(name)) await fs.promises.rm(path.join(this.#dir, name), { force: true });
    }
  }

  // Deletes the recordings that have been kept their days; resolves once their files are gone.
  prune() {
    const before = new Date(this.#clock() - this.settings().keep_days * 86400_000).toISOString();
    return Promise.all(this.#ctx.store.recordingsStartedBefore(before).map((row) => this.#delete(row)));
  }

  // A device that is forgotten keeps no recordings; resolves once the files of those that ended
  // are gone (those still being made go when they end).
  forgetDevice(deviceId) {
    this.#forgotten.add(deviceId);
    return Promise.all(this.#ctx.store.recordings(deviceId).filter((row) => row.ended_at).map((row) => this.#delete(row)));
  }

  // The row goes at once, so that nothing lists it any more; the file, which may be large, after.
  #delete(row) {
    this.#ctx.store.deleteRecording(row.id);
    this.#indexes.delete(row.id);
    const gone = fs.promises.rm(path.join(this.#dir, row.file), { force: true })
      .catch((err) => this.#ctx.log(`recording ${row.id} could not be deleted: ${err.message}`));
    this.#finishing.add(gone);
    gone.finally(() => this.#finishing.delete(gone));
    return gone;
  }

  // A recording of the device, or a 404: the ID only ever selects one of the device's rows.
  row(deviceId, id) {
    const row = this.#ctx.store.recording(id, deviceId);
    if (!row) throw new HttpError(404, 'no such recording');
    return row;
  }

  file(row) {
    return path.join(this.#dir, row.file);
  }

  // What the list shows of a recording; one still being made has its size so far.
  #view(row, recorder = this.#bySession.get(row.session_id)?.recorder) {
    const live = recorder?.row?.id === row.id && recorder.recording ? recorder.writer : null;
    let state = row.complete === 1 ? 'complete' : 'incomplete';
    // Still being made: "stopped" once a write failed, while the session itself goes on.
    if (live) state = live.state === 'failed' ? 'stopped' : 'recording';
    return {
      id: row.id, session_id: row.session_id, technician: row.technician, started_at: row.started_at, ended_at: row.ended_at,
      duration_ms: live ? null : row.duration_ms, size_bytes: live ? live.written : row.size_bytes,
      state, problem: live ? live.problem ?? '' : row.problem, sha256: row.sha256,
    };
  }

  async list(deviceId) {
    const rows = this.#ctx.store.recordings(deviceId);
    let free = null;
    try {
      const s = await fs.promises.statfs(this.#dir);
      free = s.bavail * s.bsize;
    } catch {
      // unknown
    }
    return {
      recordings: rows.map((r) => this.#view(r)),
      bytes: rows.reduce((n, r) => n + (this.#view(r).size_bytes ?? 0), 0),
      all_bytes: this.#ctx.store.recordingBytes(),
      free_bytes: free,
      ...this.settings(),
    };
  }

  // The index of a recording's file, read again only when the file has grown.
  async index(row) {
    const file = this.file(row);
    const { size } = await fs.promises.stat(file).catch(() => {
      throw new HttpError(410, 'the file of this recording is missing');
    });
    const cached = this.#indexes.get(row.id);
    if (cached?.size === size) return cached.index;
    const index = await readIndex(file);
    this.#indexes.set(row.id, { size, index });
    if (this.#indexes.size > 32) this.#indexes.delete(this.#indexes.keys().next().value);
    return index;
  }

  view(row) {
    return this.#view(row);
  }

  // Waits for the recorders of ended sessions to finish their files.
  async close() {
    clearInterval(this.#timer);
    while (this.#finishing.size) await Promise.allSettled([...this.#finishing]);
  }
}
