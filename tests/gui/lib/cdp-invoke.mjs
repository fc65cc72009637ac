// Runs one bridge call in KorvoVPN's page over CDP and prints {ok} or {err} as JSON. For a program
// in another network namespace, run this inside it: node cdp-invoke.mjs PORT COMMAND [ARGS_JSON]
import { KorvoApp } from './desktop.mjs';

const [port, command, args] = process.argv.slice(2);
// Only the page is needed: the program runs elsewhere, its debugging port is here.
const app = new KorvoApp();
app.port = Number(port);
console.log(JSON.stringify(await app.invoke(command, args === undefined ? undefined : JSON.parse(args))));
await app.closeCdp();
