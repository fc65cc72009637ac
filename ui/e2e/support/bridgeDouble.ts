// The shell and back end as the page sees them, for browser tests: the twenty back-end
// commands over an in-memory keychain and daemon, the plugin commands the UI uses, events, and
// the HTTP bridge forwarding to the stand-in provider on loopback.
import { request as httpRequest } from "node:http";
import type { BrowserContext, Page } from "playwright-core";
import { gate, type Gate } from "../../src/test/gate";
import { installPageDouble } from "./pageScript";

export const API_HOST = "api.korvovpn.example";
export const PAGES = {
  privacy: "https://korvovpn.example/privacy",
  terms: "https://korvovpn.example/terms",
  account_site: "https://korvovpn.example/account",
  blog: "https://korvovpn.example/blog",
};
export const LOG_DIR = "/home/korvo/.local/share/com.Quellmark.KorvoVPN/logs";

export interface Call {
  cmd: string;
  args: any;
  at: number;
  // The page's clock when the page made the call (the test may have installed a fake one).
  pageAt: number;
  // What the command answered (a request handle for "plugin:http|fetch"), once it has.
  result?: unknown;
}

type Settled = { ok: boolean; value: unknown; binary?: string };
type Override = (args: any) => unknown;

interface Listener {
  page: Page;
  event: string;
  eventId: number;
  handler: number;
  target: { kind: string; label?: string };
}

class Rejection {
  constructor(readonly value: unknown) {}
}

const notFound = "No matching entry found in secure storage";
// A keychain that holds the item but will not hand it out now.
export const KEYCHAIN_REFUSED = "Couldn't access platform secure storage: User interaction is not allowed.";

export class BridgeDouble {
  calls: Call[] = [];
  keychain: { AccountInfo?: any; WireGuardDefault?: any; PendingCleanup?: any } = {};
  settings = new Map<string, unknown>();
  logLines: string[] | undefined = ["[2031-01-01][10:00:00][INFO][korvo] first", "[2031-01-01][10:00:01][INFO][korvo] second", "[2031-01-01][10:00:02][INFO][korvo] third"];
  daemon = {
    reachable: true,
    connected: false,
    config: undefined as any,
    optional: { dns: [] as string[], listen_port: null, persistent_keepalive: 25, mtu: 1420, endpoint_port: 51820, allow_lan: false } as any,
    kill_switch: false,
    auto_restart: false,
  };
  networkDown = false;
  // Runs before a request goes to the provider: it may hold it or fail it. A send cancelled while
  // held never reaches the provider; it is kept in `dropped`.
  beforeSend: ((config: any) => unknown) | undefined;
  // Runs once the provider has answered, before the page gets the answer: it may hold the answer
  // (a cancel still ends the send at once).
  beforeAnswer: ((config: any, reply: any) => unknown) | undefined;
  dropped: any[] = [];
  overrides = new Map<string, Override>();
  private holds = new Map<string, Gate>();
  private listeners: Listener[] = [];
  private nextId = 1;
  private requests = new Map<number, any>();
  private cancels = new Map<number, () => void>();
  private bodies = new Map<number, Buffer>();
  private lineReaders = new Map<number, string[]>();

  constructor(private readonly providerPort: () => number) {}

  // Holds the first request that `matches` until the test releases it: before it goes to the
  // provider ("send"), or once the provider has answered it ("answer"). `config` is that request.
  holdFirst(stage: "send" | "answer", matches: (config: any) => boolean): Gate & { config?: any } {
    const held: Gate & { config?: any } = gate();
    const hook = (config: any) => {
      if (held.config !== undefined || !matches(config)) return undefined;
      held.config = config;
      return held.enter();
    };
    if (stage === "send") this.beforeSend = hook;
    else this.beforeAnswer = hook;
    return held;
  }

  // Holds the next call of `cmd` on its way, before the back end takes it, until the test releases
  // it; then it is answered as usual, by the daemon as it is by then.
  holdCommand(cmd: string): Gate {
    const held = gate();
    this.holds.set(cmd, held);
    return held;
  }

  // Replaces one command's answer; throw `reject(value)` from it to make the command fail.
  override(cmd: string, fn: Override): void {
    this.overrides.set(cmd, fn);
  }

  // Refuses the next call of `cmd` with `value`; later calls are answered as usual.
  refuseOnce(cmd: string, value: unknown): void {
    this.override(cmd, () => {
      this.overrides.delete(cmd);
      BridgeDouble.reject(value);
    });
  }

  static reject(value: unknown): never {
    throw new Rejection(value);
  }

  commands(filter?: (cmd: string) => boolean): string[] {
    return this.calls.map((c) => c.cmd).filter((c) => (filter ? filter(c) : true));
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  logs(level?: number): string[] {
    return this.callsOf("plugin:log|log")
      .filter((c) => level === undefined || c.args.level === level)
      .map((c) => c.args.message);
  }

  async attach(context: BrowserContext, platform = "macos"): Promise<void> {
    await context.exposeBinding("__korvoBridge", ({ page }, cmd: string, args: any, pageAt: number) =>
      this.handle(page, cmd, args, pageAt),
    );
    await context.addInitScript(installPageDouble, { platform });
  }

  // Window focus as the shell reports it.
  async focus(page: Page): Promise<void> {
    await this.emitToPage(page, "window-focus", null, (l) => l.target.kind === "Window");
  }

  async blur(page: Page): Promise<void> {
    await this.emitToPage(page, "window-blur", null, (l) => l.target.kind === "Window");
  }

  async emitToPage(page: Page, event: string, payload: unknown, filter: (l: Listener) => boolean = () => true) {
    const targets = this.listeners.filter((l) => l.page === page && l.event === event && filter(l));
    for (const l of targets) {
      if (page.isClosed()) return;
      await page
        .evaluate(([h, e]) => (window as any).__korvoDeliver(h, e), [l.handler, { event, id: l.eventId, payload }] as const)
        .catch(() => undefined);
    }
  }

  private async handle(page: Page, cmd: string, args: any, pageAt: number): Promise<Settled> {
    const call: Call = { cmd, args, at: Date.now(), pageAt };
    this.calls.push(call);
    try {
      const held = this.holds.get(cmd);
      if (held) {
        this.holds.delete(cmd);
        await held.enter();
      }
      const override = this.overrides.get(cmd);
      const value = override ? await override(args) : await this.answer(page, cmd, args);
      call.result = value;
      if (value instanceof Uint8Array) return { ok: true, value: null, binary: Buffer.from(value).toString("base64") };
      return { ok: true, value: value === undefined ? null : value };
    } catch (e) {
      if (e instanceof Rejection) return { ok: false, value: e.value };
      return { ok: false, value: String(e) };
    }
  }

  private daemonCall<T>(fn: () => T): T {
    if (!this.daemon.reachable) BridgeDouble.reject({ status: false, message: "transport error" });
    return fn();
  }

  private async info(page: Page, status: boolean): Promise<void> {
    await this.emitToPage(page, "wireguard-info", { status });
  }

  private async answer(page: Page, cmd: string, args: any): Promise<unknown> {
    const d = this.daemon;
    switch (cmd) {
      // Keychain records.
      case "get_account_secret":
        return this.keychain.AccountInfo ?? BridgeDouble.reject(notFound);
      case "set_account_secret":
        this.keychain.AccountInfo = args.account;
        return true;
      case "delete_account_secret":
        if (!this.keychain.AccountInfo) BridgeDouble.reject(notFound);
        delete this.keychain.AccountInfo;
        return true;
      case "get_wireguard_secret":
        return this.keychain.WireGuardDefault ?? BridgeDouble.reject(notFound);
      case "set_wireguard_secret":
        if (!Array.isArray(args.config?.dns) || args.config.dns.length !== 3) {
          BridgeDouble.reject(
            `invalid args \`config\` for command \`set_wireguard_secret\`: invalid length ${args.config?.dns?.length}, expected an array of length 3`,
          );
        }
        this.keychain.WireGuardDefault = args.config;
        return true;
      case "delete_wireguard_secret":
        if (!this.keychain.WireGuardDefault) BridgeDouble.reject(notFound);
        delete this.keychain.WireGuardDefault;
        return true;

      case "get_cleanup_secret":
        return this.keychain.PendingCleanup ?? BridgeDouble.reject(notFound);
      case "set_cleanup_secret": {
        const record = args.cleanup;
        if (typeof record?.remove_config !== "boolean" || !Array.isArray(record.tokens) || record.tokens.some((t: unknown) => typeof t !== "string")) {
          BridgeDouble.reject("invalid args `cleanup` for command `set_cleanup_secret`");
        }
        this.keychain.PendingCleanup = record;
        return true;
      }
      case "delete_cleanup_secret":
        if (!this.keychain.PendingCleanup) BridgeDouble.reject(notFound);
        delete this.keychain.PendingCleanup;
        return true;

      // Daemon commands.
      case "set_wireguard_configuration": {
        const reply = this.daemonCall(() => {
          d.config = args.config;
          d.connected = true;
          return { status: true, message: "Configuration set and VPN started" };
        });
        await this.info(page, reply.status);
        return reply;
      }
      case "set_wireguard_status": {
        const reply = this.daemonCall(() => {
          if (args.config.enabled && !d.config) return { status: false, message: "Error: no configuration" };
          d.connected = Boolean(args.config.enabled);
          return { status: d.connected, message: d.connected ? "VPN started" : "VPN stopped" };
        });
        await this.info(page, reply.status);
        return reply;
      }
      case "get_wireguard_status": {
        const reply = this.daemonCall(() => ({ status: d.connected, message: d.connected ? "connected" : "disconnected" }));
        await this.info(page, reply.status);
        return reply;
      }
      case "get_wireguard_configuration":
        return this.daemonCall(() => ({
          config: d.config ? { public_key: d.config.keypair.public_key, ...d.optional } : null,
        }));
      case "set_wireguard_optional":
        return this.daemonCall(() => {
          d.optional = {
            dns: args.config.dns,
            listen_port: args.config.listen_port ?? null,
            persistent_keepalive: args.config.persistent_keepalive ?? null,
            mtu: args.config.mtu ?? null,
            endpoint_port: args.config.endpoint_port ?? null,
            allow_lan: args.config.allow_lan ?? false,
          };
          return { status: true, message: "Optional configuration set successfully" };
        });
      case "update_wireguard_configuration":
        return this.daemonCall(() => {
          if (!d.config) return { status: false, message: "Error: Invalid WireGuard result: No configuration to update" };
          return { status: true, message: "Configuration updated successfully" };
        });
      case "set_kill_switch":
        return this.daemonCall(() => {
          d.kill_switch = Boolean(args.status);
          return { status: d.kill_switch, message: `Kill switch ${d.kill_switch ? "enabled" : "disabled"}` };
        });
      case "set_auto_connect_startup":
        return this.daemonCall(() => {
          d.auto_restart = Boolean(args.status);
          return { status: true, message: `Auto-connect on restart ${d.auto_restart ? "enabled" : "disabled"}` };
        });
      case "get_initial_state":
        if (!d.reachable) BridgeDouble.reject("transport error");
        return { kill_switch: d.kill_switch, auto_restart: d.auto_restart };
      case "remove_all_config":
        return this.daemonCall(() => {
          d.kill_switch = false;
          d.connected = false;
          d.config = undefined;
          return { status: false, message: "Configuration removed" };
        });
      case "reveal_item_dir_macos":
        return null;

      // Plugins.
      case "plugin:event|listen": {
        const eventId = this.nextId++;
        this.listeners.push({ page, event: args.event, eventId, handler: args.handler, target: args.target });
        return eventId;
      }
      case "plugin:event|unlisten":
        this.listeners = this.listeners.filter((l) => !(l.page === page && l.eventId === args.eventId));
        return null;
      case "plugin:event|emit":
        await this.emitToPage(page, args.event, args.payload);
        return null;
      case "plugin:log|log":
        return null;
      case "plugin:app|version":
        return "0.2.0";
      case "plugin:app|set_app_theme":
        return null;
      case "plugin:store|load":
        return 1;
      case "plugin:store|get":
        return [this.settings.get(args.key) ?? null, this.settings.has(args.key)];
      case "plugin:store|set":
        this.settings.set(args.key, args.value);
        return null;
      case "plugin:store|save":
        return null;
      case "plugin:path|resolve_directory":
        if (args.directory !== 17) BridgeDouble.reject("unknown base directory");
        return LOG_DIR;
      case "plugin:fs|read_text_file_lines": {
        if (args.path !== "KorvoVPN.log" || args.options?.baseDir !== 17) BridgeDouble.reject("forbidden path");
        if (!this.logLines) BridgeDouble.reject(`failed to open file at path: ${LOG_DIR}/KorvoVPN.log with error: No such file or directory (os error 2)`);
        const rid = this.nextId++;
        this.lineReaders.set(rid, [...this.logLines!]);
        return rid;
      }
      case "plugin:fs|read_text_file_lines_next": {
        const lines = this.lineReaders.get(args.rid)!;
        const line = lines.shift();
        if (line === undefined) return Uint8Array.of(1);
        return Uint8Array.from([...Buffer.from(line, "utf8"), 0]);
      }
      case "plugin:opener|open_url":
        if (!opensInScope(args.url)) BridgeDouble.reject(`Not allowed to open url ${args.url}`);
        return null;
      case "plugin:opener|reveal_item_in_dir":
        return null;
      case "plugin:clipboard-manager|write_text":
        return null;
      case "plugin:http|fetch":
        return this.fetch(args.clientConfig);
      case "plugin:http|fetch_send":
        return this.send(args.rid);
      case "plugin:http|fetch_cancel": {
        const cancel = this.cancels.get(args.rid);
        if (!cancel && !this.requests.has(args.rid)) BridgeDouble.reject(`The resource id ${args.rid} is invalid.`);
        this.cancels.delete(args.rid);
        if (cancel) cancel();
        else this.requests.set(args.rid, { ...this.requests.get(args.rid), canceled: true });
        return null;
      }
      case "plugin:http|fetch_read_body": {
        const body = this.bodies.get(args.rid);
        if (!body) BridgeDouble.reject(`The resource id ${args.rid} is invalid.`);
        this.bodies.delete(args.rid);
        return new Uint8Array(body!);
      }
    }
    BridgeDouble.reject(`command ${cmd} not found`);
  }

  private fetch(config: any): number {
    const url = new URL(config.url);
    if (url.protocol !== "https:" || url.host !== API_HOST) {
      BridgeDouble.reject(`url not allowed on the configured scope: ${config.url}`);
    }
    const rid = this.nextId++;
    this.requests.set(rid, config);
    return rid;
  }

  private async send(rid: number): Promise<unknown> {
    const config = this.requests.get(rid);
    this.requests.delete(rid);
    if (!config) BridgeDouble.reject(`The resource id ${rid} is invalid.`);
    if (config.canceled) BridgeDouble.reject("Request canceled");
    let abort = () => undefined as void;
    let isCanceled = false;
    const canceled = new Promise<never>((_, reject) => {
      this.cancels.set(rid, () => {
        isCanceled = true;
        abort();
        reject(new Rejection("Request canceled"));
      });
    });
    canceled.catch(() => undefined);
    const forwarded = this.forward(config, (a) => (abort = a), () => isCanceled);
    forwarded.catch(() => undefined);
    try {
      return await Promise.race([canceled, forwarded]);
    } finally {
      this.cancels.delete(rid);
    }
  }

  private async forward(config: any, onAbort: (abort: () => void) => void, canceled: () => boolean): Promise<unknown> {
    if (this.networkDown) {
      BridgeDouble.reject(`error sending request for url (${config.url}): client error (Connect)`);
    }
    await this.beforeSend?.(config);
    if (canceled()) {
      this.dropped.push(config);
      BridgeDouble.reject("Request canceled");
    }
    const reply = await this.exchange(config, onAbort);
    await this.beforeAnswer?.(config, reply);
    return reply;
  }

  private exchange(config: any, onAbort: (abort: () => void) => void): Promise<unknown> {
    const url = new URL(config.url);
    return new Promise((resolve, reject) => {
      const body = config.data ? Buffer.from(config.data) : undefined;
      const req = httpRequest(
        {
          host: "127.0.0.1",
          port: this.providerPort(),
          method: config.method,
          path: url.pathname + url.search,
          headers: Object.fromEntries(config.headers),
          timeout: config.connectTimeout,
        },
        (res) => {
          const chunks: Buffer[] = [];
          res.on("data", (c) => chunks.push(c));
          res.on("end", () => {
            const id = this.nextId++;
            this.bodies.set(id, Buffer.concat(chunks));
            const headers: [string, string][] = [];
            for (let i = 0; i < res.rawHeaders.length; i += 2) {
              headers.push([res.rawHeaders[i].toLowerCase(), res.rawHeaders[i + 1]]);
            }
            resolve({ status: res.statusCode, statusText: res.statusMessage ?? "", url: config.url, headers, rid: id });
          });
        },
      );
      req.on("error", (e) => reject(new Rejection(`error sending request for url (${config.url}): ${e.message}`)));
      onAbort(() => req.destroy());
      if (body) req.write(body);
      req.end();
    });
  }
}

function opensInScope(url: string): boolean {
  return (
    url === PAGES.privacy ||
    url === PAGES.terms ||
    url.startsWith(`${PAGES.account_site}/`) ||
    url.startsWith(`${PAGES.blog}/`)
  );
}
