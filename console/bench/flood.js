#!/usr/bin/env node
// Measures the console under two floods from hostile clients on 127.0.0.1 and prints the figures:
//   events  - a device posts 30 job events of 4 MiB (FLOOD_ROUNDS=N for another number) and the
//             device page is read three times; the answer's size, and the console's memory (after
//             a collection) before the flood and after the reads;
//   guesses - 100 sign-in guesses sent headers-first, then their bodies; how long an agent's
//             check-in sent right after them waits for its answer.
// Run: node --expose-gc console/bench/flood.js
import net from 'node:net';
import { performance } from 'node:perf_hooks';

import { consoleWithDevice } from '../testlib/harness.js';

const mib = (n) => `${(n / 1048576).toFixed(1)} MiB`;

function memory() {
  globalThis.gc?.();
  const m = process.memoryUsage();
  return `rss ${mib(m.rss)}, heap ${mib(m.heapUsed)}, external ${mib(m.external + m.arrayBuffers)}`;
}

// A test context for the harness: cleanups run at the end.
function context() {
  const cleanups = [];
  return { after: (fn) => cleanups.push(fn), done: async () => { for (const fn of cleanups.reverse()) await fn(); } };
}

async function events() {
  const t = context();
  const c = await consoleWithDevice(t);
  const { data } = await c.tech.call('POST', `/api/devices/${c.agent.deviceId}/scripts`, { language: 'bash', script: 'echo hi', timeout_seconds: 60 });
  const cmd = (await c.agent.checkin()).data.commands[0];
  const ids = { command_id: cmd.command_id, run_target_id: data.job.id };
  const before = memory();
  const huge = 'x'.repeat(4 * 1024 * 1024 - 1024);
  const rounds = Number(process.env.FLOOD_ROUNDS ?? 30);
  for (let i = 0; i < rounds; i += 1) await c.agent.event('/api/agent/script/event', { event: 'started', ...ids, interpreter: huge });
  let size = 0;
  for (let i = 0; i < 3; i += 1) {
    const res = await fetch(`${c.base}/api/devices/${c.agent.deviceId}`, { headers: { Cookie: c.tech.cookie } });
    size = (await res.arrayBuffer()).byteLength;
  }
  const after = memory();
  process.stdout.write(`events: device page answer ${size} bytes\n  before the flood: ${before}\n  after the reads:  ${after}\n`);
  await t.done();
}

async function guesses() {
  const t = context();
  const c = await consoleWithDevice(t);
  const n = 100;
  const body = JSON.stringify({ password: 'not-the-password' });
  let seen = 0;
  const started = new Promise((resolve) => c.app.server.on('request', (req) => { if (req.url === '/api/session' && (seen += 1) === n) resolve(); }));
  const answers = [];
  const sockets = [];
  for (let i = 0; i < n; i += 1) {
    const s = net.connect(c.port, '127.0.0.1');
    s.on('error', () => {});
    s.write(`POST /api/session HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n`);
    answers.push(new Promise((resolve) => {
      let got = '';
      s.on('data', (d) => { got += d; });
      s.on('close', () => resolve(Number(got.slice(9, 12)) || 0));
    }));
    sockets.push(s);
  }
  await started;
  const sent = performance.now();
  for (const s of sockets) if (!s.destroyed) s.write(body);
  const checkin = c.agent.checkin().then((r) => ({ status: r.status, ms: performance.now() - sent }));
  const statuses = await Promise.all(answers);
  const { status, ms } = await checkin;
  const count = (x) => statuses.filter((y) => y === x).length;
  process.stdout.write(`guesses: ${count(401)} judged (401), ${count(429)} refused (429); check-in ${status} after ${ms.toFixed(1)} ms\n`);
  await t.done();
}

if (!globalThis.gc) process.stdout.write('(run with --expose-gc for memory after a collection)\n');
await events();
await guesses();
