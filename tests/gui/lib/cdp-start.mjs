// Starts one bridge call in KorvoVPN's page over CDP without waiting for its answer, for a
// program in another network namespace: node cdp-start.mjs PORT COMMAND [ARGS_JSON]
import { KorvoApp } from './desktop.mjs';

const [port, command, args] = process.argv.slice(2);
const app = new KorvoApp();
app.port = Number(port);
const a = args === undefined ? '' : `, ${args}`;
console.log(JSON.stringify(await app.evaluate(
  `(window.__KORVO_IPC__.invoke(${JSON.stringify(command)}${a}).catch(() => {}), 'started')`)));
await app.closeCdp();
