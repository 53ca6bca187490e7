// A stand-in for the agent's side of a tools session, for the viewer's tests: it dials the relay
// with the order's ticket and answers pings, the terminal (a real "/bin/sh -i" on pipes), the
// process tools and the file operations, with the device's message shapes. Small on purpose: it
// knows the happy paths and the errors the viewer shows, not every rule of the real agent.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WebSocket } from 'ws';

const frameBytes = 256 * 1024;

function processes() {
  const out = execFileSync('ps', ['-eo', 'pid=,rss=,user=,comm='], { encoding: 'utf8' });
  return out.trim().split('\n').map((l) => l.trim().split(/\s+/)).map(([pid, rss, user, ...name]) => ({
    pid: Number(pid), name: name.join(' '), cpu: 0, mem: Number(rss) * 1024, user,
  })).filter((p) => p.name !== '');
}

export function fakeSession(base, order, { places = null } = {}) {
  const ws = new WebSocket(`${base.replace(/^http/, 'ws')}/api/agent/remote?session=${order.session}`, {
    headers: { Authorization: `Bearer ${order.ticket}`, 'User-Agent': 'VellmorAgent/0.8.37' }, maxPayload: 6 * 1024 * 1024,
  });
  const terms = new Map();
  let nextSid = 0;
  const uploads = new Map();
  const downloads = new Map();
  const say = (v) => ws.readyState === WebSocket.OPEN && ws.send(JSON.stringify(v));
  const reply = (id, v) => say({ type: 'fs', id, ...v });
  const fail = (id, err) => reply(id, { error: err.code === 'ENOENT' ? 'It is not there any more.' : err.message });

  const tools = {
    'term.open': () => {
      nextSid += 1;
      const sid = nextSid;
      const sh = spawn('/bin/sh', ['-i'], { stdio: ['pipe', 'pipe', 'pipe'] });
      terms.set(sid, sh);
      const out = (d) => say({ type: 'term', sid, data: d.toString('utf8') });
      sh.stdout.on('data', out);
      sh.stderr.on('data', out);
      sh.on('exit', () => {
        terms.delete(sid);
        say({ type: 'term', sid, closed: true });
      });
      return { sid };
    },
    'term.in': (r) => {
      const sh = terms.get(r.sid);
      if (!sh) throw new Error('that terminal has closed');
      sh.stdin.write(r.data);
      return null;
    },
    'term.close': (r) => {
      terms.get(r.sid)?.kill('SIGKILL');
      return null;
    },
    procs: () => ({ processes: processes(), self: process.pid }),
    stats: () => ({ cpu: 12.5, mem_total: os.totalmem(), mem_used: os.totalmem() - os.freemem(), mem_free: os.freemem(), mem: 40, processes: processes().length }),
    sysinfo: () => ({
      os: { name: 'linux', version: os.release(), kernel: os.release(), arch: os.arch(), hostname: os.hostname(), uptime: Math.round(os.uptime()) },
      cpu: { name: os.cpus()[0]?.model ?? '', mhz: os.cpus()[0]?.speed ?? 0, cores: os.cpus().length, threads: os.cpus().length },
      memory: { total: os.totalmem(), used: os.totalmem() - os.freemem(), free: os.freemem() },
      drives: [{ mount: '/', fs: 'ext4', total: 100e9, free: 40e9 }],
      network: null,
    }),
    kill: (r) => {
      const p = processes().find((x) => x.pid === r.pid);
      if (!p) throw new Error('that process has already ended');
      process.kill(r.pid, 'SIGKILL');
      return { ended: p.name };
    },
    start: (r) => new Promise((resolve, reject) => {
      const cmd = String(r.cmd ?? '').trim();
      if (!cmd) throw new Error('type the program to start');
      spawn('/bin/sh', ['-c', `${cmd} >/dev/null 2>&1 &`], { stdio: 'ignore' }).on('exit', (code) => (code === 0 ? resolve({ started: cmd }) : reject(new Error(`${cmd} could not be started`))));
    }),
  };

  async function fsOp(r) {
    const { id } = r;
    try {
      switch (r.op) {
        case 'roots':
          return reply(id, { roots: [{ name: '/', path: '/' }], places, sep: '/' });
        case 'list': {
          const dir = path.resolve(r.path);
          const entries = fs.readdirSync(dir, { withFileTypes: true }).map((e) => {
            const st = fs.statSync(path.join(dir, e.name), { throwIfNoEntry: false });
            return { name: e.name, dir: e.isDirectory(), size: e.isDirectory() ? 0 : st?.size ?? 0, mtime: Math.floor((st?.mtimeMs ?? 0) / 1000) };
          }).sort((a, b) => (a.dir === b.dir ? a.name.localeCompare(b.name) : a.dir ? -1 : 1));
          return reply(id, { path: dir, parent: dir === '/' ? '' : path.dirname(dir), entries, more: false });
        }
        case 'mkdir':
          fs.mkdirSync(r.path, { mode: 0o755 });
          return reply(id, { ok: true });
        case 'delete':
          for (const p of r.paths ?? []) fs.rmSync(p, { recursive: true, force: true });
          return reply(id, { ok: true });
        case 'rename':
          fs.renameSync(r.path, r.to);
          return reply(id, { ok: true });
        case 'put': {
          if (fs.existsSync(r.path) && r.mode !== 'replace') return reply(id, { error: 'A file with that name already exists.', exists: true });
          const part = `${r.path}.vellmor-part`;
          uploads.set(id, { fd: fs.openSync(part, 'w', 0o644), part, final: r.path, size: r.size ?? 0, done: 0 });
          if ((r.size ?? 0) === 0) return finish(id);
          return reply(id, { ack: 0 });
        }
        case 'cancel': {
          const up = uploads.get(id);
          if (up) {
            uploads.delete(id);
            fs.closeSync(up.fd);
            fs.rmSync(up.part, { force: true });
          }
          downloads.get(id)?.('cancel');
          return reply(id, { ok: true });
        }
        case 'get': {
          const fd = fs.openSync(r.path, 'r');
          const { size } = fs.fstatSync(fd);
          reply(id, { size, name: path.basename(r.path) });
          const buf = Buffer.alloc(frameBytes + 5);
          for (;;) {
            const n = fs.readSync(fd, buf, 5, frameBytes, null);
            if (n === 0) break;
            buf[0] = 4;
            buf.writeUInt32LE(id, 1);
            ws.send(buf.subarray(0, n + 5));
            const why = await new Promise((resolve) => downloads.set(id, resolve));
            if (why === 'cancel') return fs.closeSync(fd);
          }
          downloads.delete(id);
          fs.closeSync(fd);
          return reply(id, { ok: true });
        }
        default:
          return reply(id, { error: 'Unknown request.' });
      }
    } catch (err) {
      return fail(id, err);
    }
  }

  function finish(id) {
    const up = uploads.get(id);
    uploads.delete(id);
    fs.closeSync(up.fd);
    fs.renameSync(up.part, up.final);
    reply(id, { ok: true, ack: up.done });
  }

  function chunk(data) {
    const id = data.readUInt32LE(1);
    const up = uploads.get(id);
    if (!up) return;
    up.done += fs.writeSync(up.fd, data, 5);
    if (up.done === up.size) finish(id);
    else reply(id, { ack: up.done });
  }

  ws.on('message', async (data, isBinary) => {
    if (isBinary) {
      if (data[0] === 3 && data.length >= 5) chunk(data);
      return;
    }
    const m = JSON.parse(data.toString());
    if (m.type === 'ended') return ws.close();
    if (m.t === 'ping') return say({ type: 'pong', n: m.n });
    if (m.t === 'fsack') return downloads.get(m.n)?.('ack');
    if (m.t === 'fs') return fsOp(m);
    if (m.t !== 'tool') return undefined;
    try {
      const fn = tools[m.op];
      if (!fn) throw new Error(`this agent does not know the tool "${m.op}"`);
      say({ type: 'tool', id: m.id, data: await fn(m) });
    } catch (err) {
      say({ type: 'tool', id: m.id, error: err.message });
    }
    return undefined;
  });
  ws.on('close', () => {
    for (const sh of terms.values()) sh.kill('SIGKILL');
    for (const up of uploads.values()) fs.closeSync(up.fd);
  });
  const closed = new Promise((resolve) => ws.once('close', resolve));
  return { ws, closed, opened: new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); }) };
}
