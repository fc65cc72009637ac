// A provider of our own inside the namespace harness: the WireGuard server and the DNS responder
// of the harness, the stand-in account API over HTTPS at the API host's address with a CA made
// here, and korvovpn-service in the client namespace. The client trusts that CA through its own
// CA bundle, mounted over the system's inside the client's private mount namespace, so the
// programs run exactly as shipped. Every wait is for a file, a line or a process, never a time.
import { execFile, spawn } from 'node:child_process';
import {
  createWriteStream, existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, realpathSync, writeFileSync,
} from 'node:fs';
import { request } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { GiveUp, sleepUntil as until } from '../../gui/lib/desktop.mjs';

export { GiveUp, until };

export const ROOT = fileURLToPath(new URL('../../..', import.meta.url));
const HERE = dirname(fileURLToPath(import.meta.url));
// Bound for a loaded two-core machine; it only ends a run that is already broken.
const WAIT_MS = 90_000;

// Programs of a build tree; ctest hands each in, the demo sets them from its build folder.
export function programs(env = process.env) {
  const build = env.KORVO_BUILD_DIR ?? join(ROOT, 'build');
  return {
    harness: env.KORVO_E2E_HARNESS ?? join(build, 'tests/e2e/harness'),
    daemon: env.KORVO_DAEMON_BINARY ?? join(build, 'daemon/korvovpn-service'),
    app: env.KORVO_APP_BINARY ?? join(build, 'app/qt/KorvoVPN'),
    pfctl: env.KORVO_PFCTL_BINARY ?? join(build, 'platform/standins/pfctl'),
    tsx: join(ROOT, 'ui/node_modules/.bin/tsx'),
  };
}

// The provider's built-in values, as the build reads them.
export const SETTINGS = JSON.parse(readFileSync(join(ROOT, 'config/provider.json'), 'utf8'));

// Why the namespace tests cannot run here, or null.
export function skipReason() {
  const p = programs();
  if (process.getuid() !== 0) return 'needs root (network and mount namespaces)';
  for (const [what, path] of Object.entries(p)) {
    if (!existsSync(path)) return `${what} not found at ${path}`;
  }
  return null;
}

// Runs a program to its end: {code, out, err}.
export function run(argv, { timeout = WAIT_MS, input } = {}) {
  return new Promise((resolve) => {
    const child = execFile(argv[0], argv.slice(1), { timeout, maxBuffer: 64 << 20 }, (error, out, err) => {
      resolve({ code: error ? (error.code ?? -1) : 0, out, err, argv });
    });
    if (input !== undefined) child.stdin.end(input);
  });
}

function describe(r) {
  return `${r.argv.join(' ')} -> ${r.code}\n${r.out}${r.err}`;
}

async function must(argv, options) {
  const r = await run(argv, options);
  if (r.code !== 0) throw new Error(describe(r));
  return r.out;
}

function readIf(path) {
  return existsSync(path) ? readFileSync(path, 'utf8') : '';
}

// A long-running program with its output in a file; ended by SIGTERM, then SIGKILL.
export class Service {
  constructor(argv, logPath, env) {
    this.logPath = logPath;
    const log = createWriteStream(logPath, { flags: 'a' });
    this.proc = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'], env: env ?? process.env });
    this.proc.stdout.pipe(log);
    this.proc.stderr.pipe(log);
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
  }

  running() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }

  output() {
    return readIf(this.logPath);
  }

  async waitOutput(text, timeout) {
    await until(() => {
      if (this.output().includes(text)) return true;
      if (!this.running()) throw new GiveUp(`exited before "${text}"`);
      return false;
    }, `"${text}" in ${this.logPath}`, timeout).catch((e) => {
      throw new Error(`${e.message}\n${this.output().slice(-3000)}`);
    });
  }

  // The pid of the process running `program`: the service's own when its launcher execs into it,
  // else the first descendant that runs it; null when none does.
  programPid(program) {
    const want = realpathSync(program);
    const find = (pid) => {
      try {
        if (readlinkSync(`/proc/${pid}/exe`) === want) return pid;
        const children = readdirSync(`/proc/${pid}/task`)
          .flatMap((t) => readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').split(' ').filter(Boolean));
        for (const child of children) {
          const found = find(Number(child));
          if (found !== null) return found;
        }
      } catch {
        // Gone meanwhile.
      }
      return null;
    };
    return find(this.proc.pid);
  }

  async stop(signal = 'SIGTERM') {
    if (!this.running()) return this.exited;
    this.proc.kill(signal);
    const ended = await until(() => !this.running(), 'exit', 20_000).then(() => true, () => false);
    if (!ended) this.proc.kill('SIGKILL');
    return this.exited;
  }
}

// Locations that all point at the harness's WireGuard server: one pool name per city, each
// answered by the DNS responder with the server's address.
export function standardLocations(serverPubkey) {
  const city = (name, c, country, iso) => ({
    name,
    city: c,
    country,
    iso,
    pool: `${name.slice(0, 6)}.pool.korvovpn.example`,
    pubkey: serverPubkey,
  });
  return [
    city('se-sto-1', 'Stockholm', 'Sweden', 'se'),
    city('se-got-1', 'Gothenburg', 'Sweden', 'se'),
    city('de-fra-1', 'Frankfurt', 'Germany', 'de'),
    city('sg-sin-1', 'Singapore', 'Singapore', 'sg'),
  ];
}

export class ProviderWorld {
  // accounts: as the stand-in takes them ({username, password, ...}). apiLatencyMs: each direction
  // of the API's connections is held back that long (lib/latency.mjs), as for a distant provider.
  static async up({ tag = 'w', accounts = [], locations = standardLocations, apiLatencyMs = 0 } = {}) {
    const w = new ProviderWorld();
    w.bin = programs();
    w.id = `${tag}${process.pid.toString(36)}${Math.floor(Math.random() * 36 ** 3).toString(36)}`.slice(0, 10);
    await run([w.bin.harness, 'reap']);
    // The harness's own client peer keeps an address the provider never hands out.
    const out = await must([
      w.bin.harness, 'up', w.id, '--owner-pid', String(process.pid),
      '--server-allowed-ips', '10.64.255.254/32,fd00:64::fffe/128',
    ]);
    w.env = Object.fromEntries(
      out.trim().split('\n').map((l) => {
        const i = l.indexOf('=');
        return [l.slice(0, i), l.slice(i + 1).replace(/^'|'$/g, '')];
      }),
    );
    w.dir = w.env.RUN_DIR;
    w.services = [];
    w.apiLatencyMs = apiLatencyMs;
    try {
      w.locations = locations(w.env.SERVER_WG_PUBKEY);
      await w.#dns();
      await w.#pki();
      await w.#trustInClient();
      await w.#startProvider(accounts);
    } catch (e) {
      await w.down();
      throw e;
    }
    return w;
  }

  // Argument vectors that run a program in either namespace.
  inClient(argv) {
    return [this.bin.harness, 'client', this.id, '--', ...argv];
  }

  inServer(argv) {
    return [this.bin.harness, 'server', this.id, '--', ...argv];
  }

  client(argv, options) {
    return run(this.inClient(argv), options);
  }

  server(argv, options) {
    return run(this.inServer(argv), options);
  }

  // A long-running program in a namespace, its output in the run folder.
  serve(side, argv, name, env) {
    const s = new Service(side === 'client' ? this.inClient(argv) : this.inServer(argv), join(this.dir, `${name}.log`), env);
    this.services.push(s);
    return s;
  }

  dnsScript() {
    // The API host's name is answered from as far away as the API itself.
    const late = this.apiLatencyMs > 0 ? ` delay=${this.apiLatencyMs}` : '';
    const lines = [`${SETTINGS.api_host} A ${this.env.API_V4}${late}`];
    const endpoint = this.env.SERVER_WG_ENDPOINT.split(':')[0];
    for (const pool of new Set(this.locations.map((l) => l.pool))) lines.push(`${pool} A ${endpoint}`);
    return lines.join('\n') + '\n';
  }

  async #dns() {
    const file = join(this.dir, 'dns.in');
    writeFileSync(file, this.dnsScript());
    await must([this.bin.harness, 'dns', this.id, 'script', file]);
    await must([this.bin.harness, 'dns', this.id, 'start']);
  }

  // A CA of this run and the API host's certificate signed by it.
  async #pki() {
    const d = join(this.dir, 'pki');
    mkdirSync(d, { mode: 0o700 });
    const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
    await must(['openssl', 'req', '-x509', ...ec, '-keyout', join(d, 'ca.key'), '-out', join(d, 'ca.pem'),
      '-days', '2', '-subj', `/CN=KorvoVPN test CA ${this.id}`,
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
    await must(['openssl', 'req', ...ec, '-keyout', join(d, 'api.key'), '-out', join(d, 'api.csr'),
      '-subj', `/CN=${SETTINGS.api_host}`]);
    writeFileSync(join(d, 'api.ext'),
      `subjectAltName=DNS:${SETTINGS.api_host}\nbasicConstraints=CA:FALSE\n` +
      'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
    await must(['openssl', 'x509', '-req', '-in', join(d, 'api.csr'), '-CA', join(d, 'ca.pem'),
      '-CAkey', join(d, 'ca.key'), '-CAcreateserial', '-days', '2', '-extfile', join(d, 'api.ext'),
      '-out', join(d, 'api.pem')]);
    this.pki = { ca: join(d, 'ca.pem'), cert: join(d, 'api.pem'), key: join(d, 'api.key') };
  }

  // The client's certificate folder holds this run's CA alone (bundle and hashed look-up alike).
  async #trustInClient() {
    const certs = join(this.dir, 'certs');
    mkdirSync(certs, { mode: 0o755 });
    writeFileSync(join(certs, 'ca-certificates.crt'), readFileSync(this.pki.ca), { mode: 0o644 });
    await must(['openssl', 'rehash', certs]);
    await must(this.inClient(['mount', '--bind', certs, '/etc/ssl/certs']));
  }

  async #startProvider(accounts) {
    const latencyMs = this.apiLatencyMs;
    const setup = join(this.dir, 'provider-setup.json');
    writeFileSync(setup, JSON.stringify({ accounts, locations: this.locations }));
    const ready = join(this.dir, 'provider.ready');
    this.provider = this.serve('server', [
      this.bin.tsx, join(ROOT, 'tests/provider/main.ts'),
      '--host', this.env.API_V4, '--port', latencyMs > 0 ? '0' : '443',
      '--cert', this.pki.cert, '--key', this.pki.key,
      '--wg-if', this.env.SERVER_WG_IF,
      '--setup', setup, '--ready-file', ready,
    ], 'provider');
    await until(() => {
      if (/control \d+/.test(readIf(ready))) return true;
      if (!this.provider.running()) throw new GiveUp('the provider exited');
      return false;
    }, 'the provider').catch((e) => {
      throw new Error(`${e.message}\n${this.provider.output()}`);
    });
    const controlPort = /control (\d+)/.exec(readIf(ready))[1];
    if (latencyMs > 0) {
      const apiPort = /api (\d+)/.exec(readIf(ready))[1];
      const late = this.serve('server', ['node', join(HERE, 'latency.mjs'), this.env.API_V4, '443', this.env.API_V4, apiPort,
        String(latencyMs)], 'api-latency');
      await late.waitOutput('ready');
    }
    this.controlSocket = join(this.dir, 'control.sock');
    const relay = this.serve('server', ['node', join(HERE, 'relay.mjs'), this.controlSocket, controlPort], 'control-relay');
    await relay.waitOutput('ready');
  }

  // The stand-in's controls (tests/provider/control.ts), from this namespace.
  control(method, path, body) {
    return new Promise((resolve, reject) => {
      const text = body === undefined ? '' : JSON.stringify(body);
      const req = request(
        { socketPath: this.controlSocket, method, path, headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) } },
        (res) => {
          let data = '';
          res.on('data', (c) => (data += c));
          res.on('end', () => {
            if (res.statusCode >= 300) return reject(new Error(`${method} ${path}: ${res.statusCode} ${data}`));
            resolve(data ? JSON.parse(data) : undefined);
          });
        },
      );
      req.on('error', reject);
      req.end(text);
    });
  }

  // One reply of the API replaced: route like "POST /tokens", fault {status, body, delay, times}.
  fault(route, fault) {
    const [method, path] = route.split(' ');
    return this.control('PUT', `/faults/${method}${path}`, fault);
  }

  clearFaults() {
    return this.control('DELETE', '/faults');
  }

  calls() {
    return this.control('GET', '/calls');
  }

  state() {
    return this.control('GET', '/state');
  }

  // The API host stops answering connections (SYNs dropped in the server namespace), so clients
  // run into their connect time-out; `false` lets it answer again.
  async silenceApi(silent) {
    const table = `korvo_api_silence`;
    if (silent) {
      await must(this.inServer(['nft', '-f', '-']), {
        input: `table inet ${table} {\n chain input {\n  type filter hook input priority -10;\n` +
          `  ip daddr ${this.env.API_V4} tcp dport 443 drop\n }\n}\n`,
      });
    } else {
      await run(this.inServer(['nft', 'delete', 'table', 'inet', table]));
    }
  }

  // The server's view of its peers: {pubkey: {allowedIps, endpoint, handshake, rx, tx}}.
  async wgPeers() {
    const out = await must(this.inServer(['wg', 'show', this.env.SERVER_WG_IF, 'dump']));
    const peers = {};
    for (const line of out.trim().split('\n').slice(1)) {
      const [pubkey, , endpoint, allowed, handshake, rx, tx] = line.split('\t');
      peers[pubkey] = { allowedIps: allowed, endpoint, handshake: +handshake, rx: +rx, tx: +tx };
    }
    return peers;
  }

  // korvovpn-service in the client namespace, serving once this resolves.
  async startDaemon() {
    const d = this.serve('client', [this.bin.daemon, '-v'], 'daemon');
    await d.waitOutput('gRPC server listening on unix socket');
    this.daemon = d;
    return d;
  }

  // Holds korvovpn-service itself (not a launcher of it) as a restart or an update does: SIGSTOP,
  // resolved once every thread of it has stopped; `false` lets it run again (SIGCONT).
  async holdDaemon(held) {
    const pid = this.daemon.programPid(this.bin.daemon);
    if (pid === null) throw new Error(`no korvovpn-service process below pid ${this.daemon.proc.pid}`);
    process.kill(pid, held ? 'SIGSTOP' : 'SIGCONT');
    // The state letter follows the parenthesised name: T when stopped by a signal.
    const stopped = (task) => {
      const stat = readFileSync(`/proc/${pid}/task/${task}/stat`, 'utf8');
      return stat[stat.lastIndexOf(')') + 2] === 'T';
    };
    await until(() => readdirSync(`/proc/${pid}/task`).every((task) => stopped(task) === held),
      held ? 'korvovpn-service to stop' : 'korvovpn-service to run again');
  }

  // A small web server on the server side's "internet" address: GET /whoami answers the address
  // the request came from, GET /blob/N answers N bytes.
  async startOrigin(port = 8080) {
    const s = this.serve('server', ['node', join(HERE, 'origin.mjs'), this.env.INTERNET_V4, String(port)], 'origin');
    await s.waitOutput('ready');
    this.origin = `http://${this.env.INTERNET_V4}:${port}`;
    return s;
  }

  async down() {
    for (const s of [...this.services].reverse()) await s.stop();
    if (this.id) await run([this.bin.harness, 'down', this.id]);
  }
}
