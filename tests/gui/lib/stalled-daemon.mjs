// A daemon that never answers, on a Unix socket: node stalled-daemon.mjs MODE PATH
//   silent: accepts connections and never says a word (the HTTP/2 start never completes);
//   stall:  speaks HTTP/2 (settings, PING acknowledgements) and never answers a call.
// Prints one line per thing it sees: "listening", "accepted", "closed", "stream <path>" and
// "reset <code>" when the client resets a stream while the connection is still up.
import { createServer } from 'node:net';
import http2 from 'node:http2';
import { rmSync } from 'node:fs';

const [mode, path] = process.argv.slice(2);
const say = (line) => process.stdout.write(`${line}\n`);
rmSync(path, { force: true });

let server;
if (mode === 'silent') {
  const kept = [];
  server = createServer((socket) => {
    kept.push(socket);
    say('accepted');
    socket.resume();  // reads (and drops) what comes, so that the end is seen
    socket.on('close', () => say('closed'));
    socket.on('error', () => {});
  });
} else if (mode === 'stall') {
  server = http2.createServer();
  server.on('session', (session) => {
    say('accepted');
    session.on('error', () => {});
    session.on('close', () => say('closed'));
  });
  server.on('stream', (stream, headers) => {
    say(`stream ${headers[':path']}`);
    const { session } = stream;
    stream.on('error', () => {});
    stream.on('close', () => {
      if (session.destroyed || session.closed) return;
      say(`reset ${stream.rstCode}`);
    });
  });
} else {
  throw new Error(`unknown mode ${mode}`);
}
server.listen(path, () => say('listening'));
process.on('SIGTERM', () => process.exit(0));
