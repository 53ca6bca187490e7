#!/usr/bin/env node
// Makes an agent program the console's current release: copies it into the console's data folder,
// signs its description with the console's update key, and from the next check-in on every agent
// is offered it (those of an older version download and install it).
//   node tools/release.js [--data DIR] [--version X.Y.Z] [--app FILE] PROGRAM
// Without --version the version is what `PROGRAM version` prints. --app adds the signed
// screen-sharing helper-app executable of the same version.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { keyNames, loadOrCreateKey } from '../lib/keys.js';
import { makeRelease } from '../lib/releases.js';

export const usage = 'usage: node tools/release.js [--data DIR] [--version X.Y.Z] [--app FILE] PROGRAM\n';

// The version the program says it is.
function versionOf(program) {
  return execFileSync(program, ['version'], { encoding: 'utf8', timeout: 30_000, stdio: ['ignore', 'pipe', 'pipe'] }).trim();
}

export async function release({ dataDir, program, version, app }) {
  const keyFile = path.join(dataDir, keyNames.update);
  // A key made here would be one that no agent trusts.
  if (!fs.existsSync(keyFile)) throw new Error(`${dataDir} holds no console update key: start the console with --data ${dataDir} once first`);
  const { privateKey } = loadOrCreateKey(keyFile);
  return makeRelease({ dataDir, program, version: version ?? versionOf(program), app, privateKey });
}

async function main() {
  const { values, positionals } = parseArgs({
    allowPositionals: true,
    options: {
      data: { type: 'string', default: path.join(os.homedir(), '.vellmor-console') },
      version: { type: 'string' },
      app: { type: 'string' },
      help: { type: 'boolean', short: 'h', default: false },
    },
  });
  if (values.help) {
    process.stdout.write(usage);
    return;
  }
  if (positionals.length !== 1) throw new Error(`give one program\n${usage}`);
  const d = await release({
    dataDir: path.resolve(values.data), program: path.resolve(positionals[0]), version: values.version,
    app: values.app === undefined ? undefined : path.resolve(values.app),
  });
  process.stdout.write(`release ${d.version}: ${d.file}, ${d.size} bytes, SHA-256 ${d.sha256}\n`);
  if (d.app) process.stdout.write(`helper app: ${d.app.file}, ${d.app.size} bytes, SHA-256 ${d.app.sha256}\n`);
  process.stdout.write('Agents of an older version install it after their next check-in.\n');
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((err) => {
    process.stderr.write(`release: ${err.message}\n`);
    process.exit(1);
  });
}
