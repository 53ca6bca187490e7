// Support requests: one-time support of a computer that is not managed. A technician makes a
// request, which gives an invite and a download link; the person runs the downloaded support
// program, which connects to "/api/sos/ws" and gets a support code to read out. The technician
// types the code (or the invite has already told the console who it is), asks the person, and once
// the person allows, the console sends "remote_start" with a session and a single-use ticket and
// the session runs through the same relay and viewers as for managed devices.
//
// The invite and the support codes are secrets for as long as they live: the store keeps only the
// invite's hash, codes are compared as digests in constant time and are never logged, and wrong
// codes are throttled like sign-in guesses.
import crypto from 'node:crypto';
import fs from 'node:fs';

import { HttpError } from './http.js';
import { Throttle } from './limits.js';

export const sosLimits = {
  // An invite is good for this long; a request that no computer answered by then has expired.
  requestMs: 60 * 60_000,
  // Support connections open at once; more are refused.
  maxConnections: 200,
  // The largest message a support program may send.
  maxMessage: 64 * 1024,
  // Wrong support codes: per technician address and for the whole console, per window.
  wrongCodes: { perAddress: 5, overall: 30, windowMs: 60_000 },
  // The person has this long to answer the allow-connection question.
  answerMs: 5 * 60_000,
};

export const sosStates = ['waiting', 'connected', 'asking', 'declined', 'in_session', 'expired', 'closed', 'handed_over'];

const inviteForm = /^[0-9a-f]{24}$/;
const digest = (text) => crypto.createHash('sha256').update(String(text), 'utf8').digest();
const clip = (v, max) => (typeof v === 'string' ? v.slice(0, max) : '');

// Six digits; shown to the person in two groups of three, as they read them out.
function newCode() {
  return String(crypto.randomInt(0, 1_000_000)).padStart(6, '0');
}

export class SupportDesk {
  #ctx;
  #clock;
  #program;
  // Open support connections: { ws, codeHash, request, hello, asking, session, timer }.
  #conns = new Set();
  // Live state of requests that are not closed, by id: { conn, declined }.
  #live = new Map();
  #byAddress;
  #overall;

  constructor(ctx, { program, clock = Date.now } = {}) {
    this.#ctx = ctx;
    this.#clock = clock;
    this.#program = program;
    const { perAddress, overall, windowMs } = sosLimits.wrongCodes;
    this.#byAddress = new Throttle({ limit: perAddress, windowMs, clock });
    this.#overall = new Throttle({ limit: overall, windowMs, clock });
  }

  // ---- the technician's side ----

  // Makes a request; gives its record and, this once, the invite.
  make({ technician }) {
    const id = crypto.randomUUID();
    const invite = crypto.randomBytes(12).toString('hex');
    const expiresAt = new Date(this.#clock() + sosLimits.requestMs).toISOString();
    const record = this.#ctx.store.addSosRequest({ id, invite, technician, expiresAt });
    this.#live.set(id, { conn: null, declined: false });
    this.#publish();
    return { request: this.#view(record), invite, download: `/api/sos/download?k=${invite}` };
  }

  list() {
    return this.#ctx.store.sosRequests().map((r) => this.#view(r));
  }

  show(id) {
    const r = this.#request(id);
    return { request: this.#view(r), sessions: this.#ctx.store.sosSessions(r.id) };
  }

  // The code that the person read out: binds the computer that shows it to the request.
  enterCode(id, code, address) {
    const r = this.#open(id);
    const live = this.#live.get(r.id);
    if (live.conn) throw new HttpError(409, 'a computer is connected to this request already');
    if (this.#byAddress.blocked(address) || !this.#overall.take('*')) {
      throw new HttpError(429, 'too many wrong codes; wait a minute and try again');
    }
    this.#byAddress.take(address);
    const typed = digest(String(code ?? '').replace(/\s+/g, ''));
    // Every waiting computer is compared, each in constant time, so the time says nothing.
    let found;
    for (const c of this.#conns) {
      if (crypto.timingSafeEqual(typed, c.codeHash) && !c.request && !found) found = c;
    }
    if (!found) throw new HttpError(404, 'no computer shows that code; check it with the person');
    this.#byAddress.clear(address);
    this.#overall.refund('*');
    this.#bind(found, r, false);
    return this.show(r.id);
  }

  // Asks the person whether the technician may connect; on yes a session of `mode` starts.
  ask(id, mode) {
    const r = this.#open(id);
    const c = this.#live.get(r.id).conn;
    if (!c) throw new HttpError(409, 'no computer is connected to this request');
    if (c.asking) throw new HttpError(409, 'the person has not answered yet');
    if (c.session && this.#ctx.remote.state(c.session)) throw new HttpError(409, 'a session is running already');
    c.asking = { mode };
    c.timer = setTimeout(() => this.#answered(c, false), sosLimits.answerMs);
    c.timer.unref?.();
    this.#live.get(r.id).declined = false;
    this.#send(c, { type: 'ask', technician: r.technician, verified: true });
    this.#publish();
    return this.show(r.id);
  }

  // The support program ends at once; the request is done.
  handover(id) {
    const r = this.#open(id);
    const c = this.#live.get(r.id).conn;
    if (!c) throw new HttpError(409, 'no computer is connected to this request');
    this.#send(c, { type: 'handover' });
    this.#close(r.id, 'handed_over');
    return this.show(r.id);
  }

  close(id) {
    const r = this.#request(id);
    if (r.closed_at === null) this.#close(r.id, 'closed');
    return this.show(r.id);
  }

  // ---- the download ----

  // The support program for an invite, with the invite in its trailer.
  download(invite) {
    if (typeof invite !== 'string' || !inviteForm.test(invite)) throw new HttpError(404, 'no such support link');
    const r = this.#ctx.store.sosRequestByInvite(invite);
    if (!r) throw new HttpError(404, 'no such support link');
    if (this.#stateOf(r) === 'expired' || r.closed_at !== null) {
      throw new HttpError(410, 'this support link has expired; ask your technician for a new one');
    }
    if (!this.#program) throw new HttpError(503, 'this console has no support program to hand out (start it with --sos-program)');
    let body;
    try {
      body = fs.readFileSync(this.#program);
    } catch (err) {
      this.#ctx.log(`support program ${this.#program} not readable: ${err.message}`);
      throw new HttpError(503, 'the support program cannot be read on this console');
    }
    return Buffer.concat([body, Buffer.from(`\nVELLMOR-SOS ${invite}\n`, 'ascii')]);
  }

  // ---- the support program's side ----

  admitAgent() {
    if (this.#conns.size >= sosLimits.maxConnections) throw new HttpError(503, 'too many support connections');
  }

  attachAgent(ws, url) {
    // No two computers show the same code at once, so a typed code names one of them.
    let code;
    do code = newCode(); while ([...this.#conns].some((o) => crypto.timingSafeEqual(o.codeHash, digest(code))));
    const c = { ws, codeHash: digest(code), request: null, hello: null, asking: null, session: null, timer: null };
    this.#conns.add(c);
    ws.on('message', (data, isBinary) => {
      if (!isBinary) this.#fromAgent(c, data.toString('utf8'));
    });
    ws.on('error', () => ws.terminate());
    ws.on('close', () => this.#gone(c));
    // An invite that names an open request binds the computer to it at once.
    const invite = url.searchParams.get('k');
    const r = typeof invite === 'string' && inviteForm.test(invite) ? this.#ctx.store.sosRequestByInvite(invite) : undefined;
    const usable = r && r.closed_at === null && this.#stateOf(r) !== 'expired' && !this.#live.get(r.id)?.conn;
    this.#send(c, { type: 'code', code, shown: `${code.slice(0, 3)} ${code.slice(3)}`, invited: Boolean(usable) });
    if (usable) this.#bind(c, r, true);
  }

  closeAll() {
    for (const c of this.#conns) c.ws.terminate();
  }

  // ---- inside ----

  #fromAgent(c, text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (!m || typeof m !== 'object' || Array.isArray(m)) return;
    if (m.type === 'hello') {
      c.hello = { name: clip(m.name, 255), user: clip(m.user, 255), os: clip(m.os, 32), version: clip(m.version, 32) };
      if (c.request) this.#ctx.store.sosSeen(c.request, c.hello.name, c.hello.user);
      this.#publish();
    } else if (m.type === 'answer') {
      this.#answered(c, m.allow === true);
    }
  }

  #answered(c, allow) {
    if (!c.asking) return;
    const { mode } = c.asking;
    c.asking = null;
    clearTimeout(c.timer);
    const r = c.request && this.#ctx.store.sosRequest(c.request);
    if (!r || r.closed_at !== null) return;
    if (!allow) {
      this.#live.get(r.id).declined = true;
      this.#publish();
      return;
    }
    const record = this.#ctx.remote.open(null, { mode, technician: r.technician, sos: r.id }, (order) => {
      // The support program runs a full screen session whatever the viewer; tools only on request.
      return this.#send(c, { ...order, mode: mode === 'tools' ? 'tools' : '' });
    });
    if (record) c.session = record.id;
    this.#publish();
  }

  #bind(c, r, invited) {
    c.request = r.id;
    this.#live.set(r.id, { conn: c, declined: false });
    if (c.hello) this.#ctx.store.sosSeen(r.id, c.hello.name, c.hello.user);
    this.#ctx.log(`support request ${r.id.slice(0, 8)} answered by a computer${invited ? ' through its invite' : ''}`);
    this.#publish();
  }

  #gone(c) {
    this.#conns.delete(c);
    clearTimeout(c.timer);
    if (c.request) {
      const live = this.#live.get(c.request);
      if (live?.conn === c) live.conn = null;
    }
    this.#publish();
  }

  #close(id, how) {
    this.#ctx.store.closeSosRequest(id, how);
    const c = this.#live.get(id)?.conn;
    this.#live.delete(id);
    if (c) {
      c.request = null;
      c.ws.close(1000, how);
    }
    this.#publish();
  }

  #send(c, msg) {
    if (c.ws.readyState !== c.ws.OPEN) return false;
    c.ws.send(JSON.stringify(msg));
    return true;
  }

  #request(id) {
    const r = typeof id === 'string' ? this.#ctx.store.sosRequest(id) : undefined;
    if (!r) throw new HttpError(404, 'no such support request');
    return r;
  }

  #open(id) {
    const r = this.#request(id);
    if (r.closed_at !== null) throw new HttpError(409, 'this support request is closed');
    if (this.#stateOf(r) === 'expired') throw new HttpError(410, 'this support request has expired');
    if (!this.#live.has(r.id)) this.#live.set(r.id, { conn: null, declined: false });
    return r;
  }

  #stateOf(r) {
    if (r.closed_at !== null) return r.closed_how === 'handed_over' ? 'handed_over' : 'closed';
    const live = this.#live.get(r.id);
    const c = live?.conn;
    if (!c) return this.#clock() >= Date.parse(r.expires_at) ? 'expired' : 'waiting';
    if (c.session && this.#ctx.remote.state(c.session)) return 'in_session';
    if (c.asking) return 'asking';
    return live.declined ? 'declined' : 'connected';
  }

  #view(r) {
    const c = this.#live.get(r.id)?.conn;
    const session = c?.session && this.#ctx.remote.state(c.session) ? c.session : null;
    return {
      id: r.id, technician: r.technician, hint: r.hint, created_at: r.created_at, expires_at: r.expires_at,
      closed_at: r.closed_at, state: this.#stateOf(r), host: c?.hello?.name ?? r.host, user: c?.hello?.user ?? r.user,
      computer: c ? { os: c.hello?.os ?? '', version: c.hello?.version ?? '' } : null,
      session, viewer: session ? `/remote/${session}` : null,
    };
  }

  #publish() {
    this.#ctx.hub.publish({ what: 'sos' });
  }
}
