// A stand-in for the shell's channel in unit tests: records every command and answers it from
// handlers; "plugin:http|*" goes to an in-memory provider.
import type { BridgeEvent, KorvoIpc } from "../bridge/ipc";

export interface HttpCall {
  method: string;
  url: string;
  headers: [string, string][];
  body: unknown;
  connectTimeout?: number;
}

export interface HttpReply {
  status: number;
  body?: unknown; // an object is sent as JSON, a string as it is
  headers?: [string, string][];
}

export type Handler = (args: Record<string, unknown>) => unknown;

export class FakeIpc implements KorvoIpc {
  calls: Array<{ cmd: string; args: Record<string, unknown>; result?: unknown }> = [];
  http: HttpCall[] = [];
  // Requests that reached the provider.
  sent: HttpCall[] = [];
  handlers = new Map<string, Handler>();
  provider: (call: HttpCall) => HttpReply | Promise<HttpReply> = () => ({ status: 404, body: {} });
  // Runs before any command is answered (after it is recorded); it may hold the command.
  before: ((cmd: string, args: Record<string, unknown>) => unknown) | undefined;
  metadata = { currentWindow: { label: "main" } };
  private callbacks = new Map<number, (event: BridgeEvent) => void>();
  private listeners = new Map<number, { event: string; handler: number }>();
  private nextId = 1;
  private requests = new Map<number, HttpCall>();
  private canceled = new Set<number>();
  private bodies = new Map<number, Uint8Array>();

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  // Delivers an event to the page's listeners of it.
  emit(event: string, payload: unknown = null): void {
    for (const [id, l] of this.listeners) {
      if (l.event === event) this.callbacks.get(l.handler)?.({ event, id, payload });
    }
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  transformCallback(fn: (event: BridgeEvent) => void): number {
    const id = this.nextId++;
    this.callbacks.set(id, fn);
    return id;
  }

  unregisterCallback(id: number): void {
    this.callbacks.delete(id);
  }

  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const call: FakeIpc["calls"][number] = { cmd, args };
    this.calls.push(call);
    await this.before?.(cmd, args);
    call.result = await this.answer(cmd, args);
    return call.result;
  }

  private async answer(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    switch (cmd) {
      case "plugin:http|fetch": {
        const config = args.clientConfig as {
          method: string;
          url: string;
          headers: [string, string][];
          data: number[] | null;
          connectTimeout?: number;
        };
        const text = config.data ? new TextDecoder().decode(Uint8Array.from(config.data)) : "";
        const call: HttpCall = {
          method: config.method,
          url: config.url,
          headers: config.headers,
          body: text ? JSON.parse(text) : undefined,
          connectTimeout: config.connectTimeout,
        };
        this.http.push(call);
        const rid = this.nextId++;
        this.requests.set(rid, call);
        return rid;
      }
      case "plugin:http|fetch_send": {
        const call = this.requests.get(args.rid as number)!;
        this.requests.delete(args.rid as number);
        if (this.canceled.has(args.rid as number)) throw "Request canceled";
        this.sent.push(call);
        const reply = await this.provider(call);
        const rid = this.nextId++;
        const body = reply.body === undefined ? "" : typeof reply.body === "string" ? reply.body : JSON.stringify(reply.body);
        this.bodies.set(rid, new TextEncoder().encode(body));
        return { status: reply.status, statusText: "", url: call.url, headers: reply.headers ?? [], rid };
      }
      case "plugin:http|fetch_cancel":
        // Enough of the bridge for the page's side: a request cancelled before its send is
        // never sent.
        this.canceled.add(args.rid as number);
        return null;
      case "plugin:http|fetch_read_body":
        return this.bodies.get(args.rid as number)!.buffer;
      case "plugin:log|log":
        return null;
      case "plugin:event|listen": {
        const id = this.nextId++;
        this.listeners.set(id, { event: args.event as string, handler: args.handler as number });
        return id;
      }
      case "plugin:event|unlisten":
        this.listeners.delete(args.eventId as number);
        return null;
    }
    const handler = this.handlers.get(cmd);
    if (!handler) throw `command ${cmd} not found`;
    return handler(args);
  }
}

export function installFakeIpc(): FakeIpc {
  const ipc = new FakeIpc();
  window.__KORVO_IPC__ = ipc;
  window.__KORVO_OS__ = {
    platform: "macos",
    family: "unix",
    arch: "x86_64",
    version: "13.0",
    os_type: "macos",
    exe_extension: "",
    eol: "\n",
  };
  return ipc;
}

export function header(call: HttpCall, name: string): string | undefined {
  return call.headers.find(([n]) => n === name)?.[1];
}

// A point where a command waits until the test lets it on.
export { gate as held } from "./gate";

// Lets pending promise chains run.
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}
