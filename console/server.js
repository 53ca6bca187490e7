#!/usr/bin/env node
// Starts the development console (options: node server.js --help). At first start it prints the
// two public keys and the sign-in password, then the address it listens on.
import { createConsole } from './lib/app.js';
import { parseOptions, usage } from './lib/options.js';

let options;
try {
  options = parseOptions(process.argv.slice(2));
} catch (err) {
  process.stderr.write(`${err.message}\n${usage}`);
  process.exit(2);
}
if (options.help) {
  process.stdout.write(usage);
  process.exit(0);
}

// Log lines carry agent-provided texts only JSON-quoted, so they cannot drive the terminal.
const log = (line) => process.stdout.write(`${new Date().toISOString()} ${line}\n`);
const app = createConsole({ ...options, log });
process.stdout.write(`command key: ${app.keys.command.publicKey}\n`);
process.stdout.write(`update key: ${app.keys.update.publicKey}\n`);
if (app.password) process.stdout.write(`password: ${app.password}\n`);

try {
  const address = await app.listen(options.listen.host, options.listen.port);
  const host = address.family === 'IPv6' ? `[${address.address}]` : address.address;
  process.stdout.write(`listening on http://${host}:${address.port}\n`);
} catch (err) {
  process.stderr.write(`cannot listen on ${options.listen.host}:${options.listen.port}: ${err.message}\n`);
  process.exit(1);
}

let stopping = false;
const stop = () => {
  if (stopping) return;
  stopping = true;
  app.close().then(() => process.exit(0));
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
