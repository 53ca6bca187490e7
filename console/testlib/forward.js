// Runs inside a test's network namespace: listens on 127.0.0.1:PORT there and joins each connection
// to the Unix socket SOCK, whose other end is the test in the machine's namespace. Says "ready".
import net from 'node:net';

const [port, sock] = process.argv.slice(2);
const server = net.createServer((client) => {
  const up = net.connect(sock);
  client.pipe(up).pipe(client);
  const end = () => {
    client.destroy();
    up.destroy();
  };
  client.on('error', end);
  up.on('error', end);
  client.on('close', end);
  up.on('close', end);
});
server.listen(Number(port), '127.0.0.1', () => process.stdout.write('ready\n'));
