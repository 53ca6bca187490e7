// The console's command line.
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

export const defaultListen = '127.0.0.1:8370';
// The agent's build default; both sides must use the same.
export const defaultUninstallSalt = 'vellmor-uninstall-7f3c9a';

export const usage = `usage: node server.js [options]
  --data DIR          the console's data folder (default ~/.vellmor-console)
  --recordings DIR    where screen session recordings are kept (default DIR/recordings)
  --listen HOST:PORT  where to listen (default ${defaultListen}; port 0 picks a free one)
  --public-url URL    the address agents and browsers use, when it is not the listen address
  --interval SECONDS  check-in interval handed to agents, 30 to 3600 (default 60)
  --token-prefix XYZ  enrollment-token prefix the agents were built with (default vlm)
  --uninstall-salt S  salt of the uninstall-code hash the agents were built with
  --new-password      make a new sign-in password and print it
  --sos-program FILE  the agent program that support links hand out (built with this console as its
                      default server); without it the download answers that there is none
`;

// "HOST:PORT", "[v6]:PORT", or ":PORT" for 127.0.0.1.
export function parseListen(text) {
  const m = /^(?:\[([^\]]+)\]|([^:[\]]*)):(\d{1,5})$/.exec(text);
  if (!m) throw new Error(`--listen wants HOST:PORT, not ${JSON.stringify(text)}`);
  const port = Number(m[3]);
  if (port > 65535) throw new Error('the port must be 0 to 65535');
  return { host: m[1] ?? (m[2] || '127.0.0.1'), port };
}

// The options, or an Error whose message says what is wrong.
export function parseOptions(argv) {
  const { values } = parseArgs({
    args: argv,
    options: {
      data: { type: 'string', default: path.join(os.homedir(), '.vellmor-console') },
      recordings: { type: 'string' },
      listen: { type: 'string', default: defaultListen },
      'public-url': { type: 'string' },
      interval: { type: 'string', default: '60' },
      'token-prefix': { type: 'string', default: 'vlm' },
      'uninstall-salt': { type: 'string', default: defaultUninstallSalt },
      'new-password': { type: 'boolean', default: false },
      'sos-program': { type: 'string' },
      help: { type: 'boolean', short: 'h', default: false },
    },
  });
  let publicUrl;
  if (values['public-url'] !== undefined) {
    const u = new URL(values['public-url']);
    if (u.protocol !== 'http:' && u.protocol !== 'https:') throw new Error('--public-url must be an http or https address');
    publicUrl = `${u.protocol}//${u.host}`;
  }
  const interval = Number(values.interval);
  if (!Number.isInteger(interval) || interval < 30 || interval > 3600) throw new Error('--interval must be 30 to 3600 seconds');
  if (!/^[a-z]{3}$/.test(values['token-prefix'])) throw new Error('--token-prefix must be three lower-case letters');
  return {
    dataDir: path.resolve(values.data),
    recordingsDir: values.recordings === undefined ? undefined : path.resolve(values.recordings),
    listen: parseListen(values.listen),
    publicUrl,
    interval,
    tokenPrefix: values['token-prefix'],
    uninstallSalt: values['uninstall-salt'],
    newPassword: values['new-password'],
    sosProgram: values['sos-program'] === undefined ? undefined : path.resolve(values['sos-program']),
    help: values.help,
  };
}
