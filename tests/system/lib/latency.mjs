// A TCP relay that holds every chunk back for a while in each direction, so a service on the same
// machine answers as one further away would: a request's round trips take their time, and what
// is still on its way when a route goes is lost with it.
//
//   node latency.mjs LISTEN_ADDRESS LISTEN_PORT TARGET_ADDRESS TARGET_PORT DELAY_MS
// Prints "ready" once it listens. Chunks keep their order (timers of one length fire in order).
import { createConnection, createServer } from 'node:net';

const [listenAddress, listenPort, targetAddress, targetPort, delayMs] = process.argv.slice(2);
const delay = Number(delayMs);
if (!listenAddress || !/^\d+$/.test(listenPort ?? '') || !targetAddress || !/^\d+$/.test(targetPort ?? '') || !(delay >= 0)) {
  console.error('usage: latency.mjs LISTEN_ADDRESS LISTEN_PORT TARGET_ADDRESS TARGET_PORT DELAY_MS');
  process.exit(2);
}

// `from`'s data and its end reach `to` `delay` ms later.
function late(from, to) {
  from.on('data', (chunk) => setTimeout(() => to.destroyed || to.write(chunk), delay));
  from.on('end', () => setTimeout(() => to.destroyed || to.end(), delay));
}

// Half-open sockets, so an end passes on only when its delay is over.
const server = createServer({ allowHalfOpen: true }, (client) => {
  const target = createConnection({ port: Number(targetPort), host: targetAddress, allowHalfOpen: true });
  late(client, target);
  late(target, client);
  const drop = () => setTimeout(() => {
    client.destroy();
    target.destroy();
  }, delay);
  for (const s of [client, target]) {
    s.on('error', drop);
    s.on('close', (hadError) => hadError && drop());
  }
});
server.listen(Number(listenPort), listenAddress, () => process.stdout.write('ready\n'));
const stop = () => server.close(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
