// A stand-in for the provider's account API: the endpoints KorvoVPN's UI calls, under "/v3", with
// controls for tests (accounts, device limits, protected devices, per-route faults) and a log of
// every call. It serves plain HTTP or, given a key and certificate, HTTPS.
import { randomBytes, randomUUID } from "node:crypto";
import { createServer as createHttpServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import type { AddressInfo } from "node:net";

export interface Device {
  id: string;
  device_name: string;
  ipv4_address: string;
  ipv4_netmask: number;
  ipv6_address: string;
  ipv6_netmask: number;
  dns: string[];
  block_device_deletion: boolean;
  keys: { key: string }[];
  // The token whose holder registered the key; purged with it.
  token?: string;
}

export interface Account {
  username: string;
  password: string;
  is_active: boolean;
  device_limit: number;
  created_at: number;
  expires_at: number;
  devices: Device[];
}

export interface Token {
  key: string;
  id: string;
  username: string;
  device_name: string;
}

export interface Fault {
  status?: number;
  body?: unknown; // objects go out as JSON, texts as they are
  delay?: number; // ms before the reply, also when only delaying the normal answer
  times?: number; // how many calls it applies to; every call when absent
  until?: Promise<unknown>; // in-process only: the reply is held until this settles
}

export interface CallRecord {
  method: string;
  route: string; // "GET /locations": the path below /v3
  query: string;
  authorization?: string;
  body: unknown;
  status: number;
  at: number;
}

export interface ServerLocation {
  name: string;
  city: string;
  country: string;
  iso: string;
  pool: string;
  pubkey: string;
}

export interface AppInfo {
  version: string;
  url: string;
  name: string;
  min_os_version: string;
}

export interface PeerHooks {
  added?(publicKey: string, allowedIps: string[]): Promise<void> | void;
  removed?(publicKey: string): Promise<void> | void;
}

export interface ProviderOptions {
  tls?: { key: string | Buffer; cert: string | Buffer };
  peers?: PeerHooks;
  dns?: string[];
  locations?: ServerLocation[];
  apps?: { macos: AppInfo; windows: AppInfo };
  // Tunnel addresses handed out: prefix + host number (from 2 up).
  ipv4Prefix?: string;
  ipv6Prefix?: string;
}

export interface NewAccount {
  username: string;
  password: string;
  is_active?: boolean;
  device_limit?: number;
  created_at?: number;
  expires_at?: number;
  devices?: Array<Partial<Device> & { key?: string }>;
}

class HttpError {
  constructor(
    readonly status: number,
    readonly body?: unknown,
  ) {}
}

export class StandInProvider {
  readonly accounts = new Map<string, Account>();
  readonly tokens = new Map<string, Token>();
  readonly calls: CallRecord[] = [];
  readonly revoked: string[] = [];
  locations: ServerLocation[];
  apps: { macos: AppInfo; windows: AppInfo };
  dns: string[];
  private faults = new Map<string, Fault>();
  private server?: Server;
  private nextHost = 2;
  private nextDevice = 1;

  constructor(private readonly options: ProviderOptions = {}) {
    this.dns = options.dns ?? ["10.64.0.1", "198.51.100.53", "198.51.100.53"];
    this.locations = options.locations ?? [];
    this.apps = options.apps ?? {
      macos: { version: "0.2.0", url: "https://korvovpn.example/download/macos", name: "KorvoVPN", min_os_version: "13.0" },
      windows: { version: "0.2.0", url: "https://korvovpn.example/download/windows", name: "KorvoVPN", min_os_version: "10" },
    };
  }

  // ---- controls -------------------------------------------------------------------------------

  addAccount(init: NewAccount): Account {
    const account: Account = {
      username: init.username,
      password: init.password,
      is_active: init.is_active ?? true,
      device_limit: init.device_limit ?? 5,
      created_at: init.created_at ?? 1_700_000_000,
      expires_at: init.expires_at ?? 1_933_459_200,
      devices: [],
    };
    this.accounts.set(account.username, account);
    for (const { key, ...fields } of init.devices ?? []) {
      account.devices.push({ ...this.allocate(key ?? randomBytes(32).toString("base64")), ...fields });
    }
    return account;
  }

  account(username: string): Account {
    const account = this.accounts.get(username);
    if (!account) throw new Error(`no account ${username}`);
    return account;
  }

  setActive(username: string, active: boolean): void {
    this.account(username).is_active = active;
  }

  setDeviceLimit(username: string, limit: number): void {
    this.account(username).device_limit = limit;
  }

  // Faults for one route, such as "POST /tokens"; a later call replaces it.
  inject(route: string, fault: Fault): void {
    this.faults.set(route, { ...fault });
  }

  clearFaults(): void {
    this.faults.clear();
  }

  callsTo(route: string): CallRecord[] {
    return this.calls.filter((c) => c.route === route);
  }

  clearCalls(): void {
    this.calls.length = 0;
  }

  snapshot() {
    return {
      accounts: [...this.accounts.values()],
      tokens: [...this.tokens.values()],
      revoked: this.revoked,
      faults: Object.fromEntries(this.faults),
    };
  }

  // ---- serving --------------------------------------------------------------------------------

  async listen(port = 0, host = "127.0.0.1"): Promise<number> {
    const handler = (req: IncomingMessage, res: ServerResponse) => void this.handle(req, res);
    this.server = this.options.tls ? createHttpsServer(this.options.tls, handler) : createHttpServer(handler);
    await new Promise<void>((resolve, reject) => {
      this.server!.once("error", reject);
      this.server!.listen(port, host, () => resolve());
    });
    return (this.server.address() as AddressInfo).port;
  }

  async close(): Promise<void> {
    if (!this.server) return;
    this.server.closeAllConnections?.();
    await new Promise<void>((resolve) => this.server!.close(() => resolve()));
    this.server = undefined;
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const url = new URL(req.url ?? "/", "http://stand-in");
    const raw = await readBody(req);
    let body: unknown = undefined;
    if (raw.length > 0) {
      try {
        body = JSON.parse(raw);
      } catch {
        body = raw;
      }
    }
    const path = url.pathname.startsWith("/v3/") ? url.pathname.slice(3) : url.pathname;
    const route = `${req.method} ${path}`;
    const authorization = req.headers.authorization;
    const record: CallRecord = {
      method: req.method ?? "",
      route,
      query: url.search,
      authorization,
      body,
      status: 0,
      at: Date.now(),
    };
    this.calls.push(record);

    let status: number;
    let reply: unknown;
    const fault = this.takeFault(route);
    if (fault?.delay) await new Promise((r) => setTimeout(r, fault.delay));
    if (fault?.until) await fault.until.catch(() => undefined);
    if (fault && fault.status !== undefined) {
      status = fault.status;
      reply = fault.body;
    } else {
      try {
        if (!url.pathname.startsWith("/v3/")) throw new HttpError(404, { message: "Not found" });
        [status, reply] = await this.route(route, url.searchParams, body, authorization);
      } catch (e) {
        if (!(e instanceof HttpError)) throw e;
        status = e.status;
        reply = e.body;
      }
    }
    record.status = status;
    const text = reply === undefined ? "" : typeof reply === "string" ? reply : JSON.stringify(reply);
    res.writeHead(status, {
      "content-type": typeof reply === "string" ? "text/html" : "application/json",
      "content-length": Buffer.byteLength(text),
    });
    res.end(text);
  }

  private takeFault(route: string): Fault | undefined {
    const fault = this.faults.get(route);
    if (!fault) return undefined;
    if (fault.times !== undefined) {
      fault.times -= 1;
      if (fault.times <= 0) this.faults.delete(route);
    }
    return fault;
  }

  private bearer(authorization: string | undefined): { token: Token; account: Account } {
    const match = /^Bearer (.+)$/.exec(authorization ?? "");
    const token = match ? this.tokens.get(match[1]) : undefined;
    if (!token) throw new HttpError(401, { message: "Invalid bearer token" });
    return { token, account: this.account(token.username) };
  }

  private async route(
    route: string,
    query: URLSearchParams,
    body: unknown,
    authorization: string | undefined,
  ): Promise<[number, unknown]> {
    const input = (body ?? {}) as Record<string, unknown>;
    switch (route) {
      case "POST /tokens": {
        const account = this.accounts.get(String(input.username ?? ""));
        if (!account || account.password !== input.password) {
          throw new HttpError(400, { message: "Invalid username or password" });
        }
        const token: Token = {
          key: randomBytes(24).toString("hex"),
          id: randomUUID(),
          username: account.username,
          device_name: "",
        };
        this.tokens.set(token.key, token);
        return [201, { data: { key: token.key, id: token.id, device_name: token.device_name } }];
      }
      case "DELETE /tokens": {
        const { token, account } = this.bearer(authorization);
        this.tokens.delete(token.key);
        this.revoked.push(token.key);
        if (query.get("purge_resources") === "true") {
          const purged = account.devices.filter((d) => d.token === token.key);
          account.devices = account.devices.filter((d) => d.token !== token.key);
          for (const d of purged) await this.options.peers?.removed?.(d.keys[0].key);
        }
        return [200, { data: { deleted: true } }];
      }
      case "GET /users/me": {
        const { account } = this.bearer(authorization);
        return [200, { data: this.userData(account) }];
      }
      case "PUT /users/me/username": {
        const { account } = this.bearer(authorization);
        const name = String(input.new_username ?? "");
        if (name.trim().length === 0) throw new HttpError(400, { message: "Username can not be empty" });
        if (name !== account.username && this.accounts.has(name)) {
          throw new HttpError(400, { message: "Username is already taken" });
        }
        const old = account.username;
        this.accounts.delete(old);
        account.username = name;
        this.accounts.set(name, account);
        for (const t of this.tokens.values()) if (t.username === old) t.username = name;
        return [200, { data: this.userData(account) }];
      }
      case "GET /apps":
        return [200, { data: this.apps }];
      case "GET /locations":
        this.bearer(authorization);
        return [200, { locations: this.locations }];
      case "GET /ips": {
        const { account } = this.bearer(authorization);
        return [200, { data: account.devices.map(publicDevice) }];
      }
      case "POST /ips": {
        const { token, account } = this.bearer(authorization);
        const key = String(input.key ?? "");
        if (!/^[A-Za-z0-9+/]{43}=$/.test(key)) throw new HttpError(400, { message: "Invalid public key" });
        if (account.devices.length >= account.device_limit) {
          throw new HttpError(403, { message: "Device limit reached" });
        }
        const device = { ...this.allocate(key), token: token.key, device_name: token.device_name || token.id };
        account.devices.push(device);
        await this.options.peers?.added?.(key, [`${device.ipv4_address}/32`, `${device.ipv6_address}/128`]);
        const { id, ipv4_address, ipv4_netmask, ipv6_address, ipv6_netmask, dns } = device;
        return [201, { data: { id, ipv4_address, ipv4_netmask, ipv6_address, ipv6_netmask, dns } }];
      }
      case "DELETE /ips": {
        const { account } = this.bearer(authorization);
        const ids = query.getAll("ids[]");
        if (ids.length === 0) throw new HttpError(400, { message: "No ids given" });
        const blocked = account.devices.filter((d) => ids.includes(d.id) && d.block_device_deletion);
        if (blocked.length > 0) {
          throw new HttpError(400, { message: blocked.map((d) => `Device ${d.device_name} can not be deleted`) });
        }
        const removed = account.devices.filter((d) => ids.includes(d.id));
        account.devices = account.devices.filter((d) => !ids.includes(d.id));
        for (const d of removed) for (const k of d.keys) await this.options.peers?.removed?.(k.key);
        return [200, { data: { deleted: removed.map((d) => d.id) } }];
      }
    }
    throw new HttpError(404, { message: "Not found" });
  }

  private userData(account: Account) {
    return {
      username: account.username,
      ips: {
        allocated: account.devices.length,
        available: Math.max(0, account.device_limit - account.devices.length),
      },
      expires_at: account.expires_at,
      created_at: account.created_at,
      is_active: account.is_active,
    };
  }

  private allocate(key: string): Device {
    const host = this.nextHost++;
    const v4 = this.options.ipv4Prefix ?? "10.64.0.";
    const v6 = this.options.ipv6Prefix ?? "fd00:64::";
    return {
      id: `dev-${this.nextDevice++}`,
      device_name: `device-${host}`,
      ipv4_address: `${v4}${host}`,
      ipv4_netmask: 32,
      ipv6_address: `${v6}${host.toString(16)}`,
      ipv6_netmask: 128,
      dns: [...this.dns],
      block_device_deletion: false,
      keys: [{ key }],
    };
  }
}

function publicDevice(d: Device) {
  return {
    id: d.id,
    device_name: d.device_name,
    ipv4_address: d.ipv4_address,
    block_device_deletion: d.block_device_deletion,
    keys: d.keys,
  };
}

function readBody(req: IncomingMessage): Promise<string> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}
