#!/usr/bin/env node
// Enrols an agent data folder with a console, the way `vellmor-agent install --token` will once it
// is built: asks the console's enrolment endpoint for a device token and writes agent.json.
//   node tools/enroll.js --server URL --agent-dir DIR [--token TOKEN] [--agent PROGRAM]
// Without --token it signs in with the password in VELLMOR_CONSOLE_PASSWORD and makes a token.
// With --agent the machine's details come from that program's `report` command.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

async function call(server, method, p, { body, cookie } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  if (cookie) headers.Cookie = cookie;
  const res = await fetch(`${server}${p}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const data = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(`${method} ${p}: ${data.error ?? `${res.status} ${res.statusText}`}`);
  return { data, res };
}

// Signs in as a technician and makes an enrolment token.
export async function makeEnrollToken(server, password, { org = 'Default', label = '', days = 1 } = {}) {
  const { res } = await call(server, 'POST', '/api/session', { body: { password } });
  const cookie = String(res.headers.get('set-cookie') ?? '').split(';')[0];
  const { data } = await call(server, 'POST', '/api/enroll-tokens', { cookie, body: { org, label, expires_days: days } });
  return data.token;
}

// The enrolment request's machine details: the agent's own report when a program is given.
function machineDetails(agentProgram, agentDir) {
  if (!agentProgram) return { hostname: os.hostname(), platform: 'darwin' };
  const out = execFileSync(agentProgram, ['report'], {
    env: { ...process.env, VELLMOR_AGENT_DIR: agentDir }, encoding: 'utf8', timeout: 60_000,
  });
  return JSON.parse(out);
}

// Enrols and writes agent.json (keys in the agent's order, false and empty ones left out), with the
// folder private to its owner.
export async function enrollAgentDir({ server, token, agentDir, agentProgram }) {
  fs.mkdirSync(agentDir, { recursive: true, mode: 0o700 });
  fs.chmodSync(agentDir, 0o700);
  const r = machineDetails(agentProgram, agentDir);
  const request = {
    agent_version: r.agent_version ?? '', device_type: r.device_type ?? '', enroll_token: token, hostname: r.hostname ?? '',
    machine_id: r.machine_id ?? '', os: r.os ?? '', platform: r.platform ?? 'darwin', serial_number: r.serial_number ?? '',
  };
  const { data } = await call(server, 'POST', '/api/agent/enroll', { body: request });
  if (!data.token) throw new Error('the server gave no device token');
  const config = { server, device_id: data.device_id, token: data.token };
  if (data.uninstall_locked) config.uninstall_locked = true;
  if (data.uninstall_code_hash) config.uninstall_code_hash = data.uninstall_code_hash;
  const file = path.join(agentDir, 'agent.json');
  fs.writeFileSync(`${file}.tmp`, JSON.stringify(config, null, 2), { mode: 0o600 });
  fs.chmodSync(`${file}.tmp`, 0o600);
  fs.renameSync(`${file}.tmp`, file);
  return config;
}

async function main() {
  const { values } = parseArgs({
    options: {
      server: { type: 'string' }, 'agent-dir': { type: 'string' }, token: { type: 'string' }, agent: { type: 'string' },
      org: { type: 'string', default: 'Default' }, label: { type: 'string', default: '' },
    },
  });
  if (!values.server || !values['agent-dir']) throw new Error('usage: enroll.js --server URL --agent-dir DIR [--token TOKEN] [--agent PROGRAM]');
  const server = values.server.replace(/\/+$/, '');
  let token = values.token;
  if (!token) {
    const password = process.env.VELLMOR_CONSOLE_PASSWORD;
    if (!password) throw new Error('give --token, or the sign-in password in VELLMOR_CONSOLE_PASSWORD');
    token = await makeEnrollToken(server, password, { org: values.org, label: values.label });
  }
  const config = await enrollAgentDir({ server, token, agentDir: path.resolve(values['agent-dir']), agentProgram: values.agent });
  process.stdout.write(`Enrolled as device ${config.device_id}\n`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((err) => {
    process.stderr.write(`enroll: ${err.message}\n`);
    process.exit(1);
  });
}
