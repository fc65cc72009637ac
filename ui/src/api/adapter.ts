// Transport of the API client: every request goes through the shell's HTTP bridge; the web view
// itself makes no network request.
import axios, {
  AxiosError,
  AxiosHeaders,
  CanceledError,
  type AxiosResponse,
  type InternalAxiosRequestConfig,
} from "axios";
import { invoke } from "../bridge/ipc";
import { REQUEST_DEADLINE_MS } from "./settings";

declare module "axios" {
  interface AxiosRequestConfig {
    // Overall time a request may take, from its first bridge step to its body; 30 s when absent.
    deadline?: number;
    // Stops the request like `signal`, but only until its send: once sent, it runs to its answer.
    signalUntilSent?: AbortSignal;
    // Told the status of the provider's answer as soon as its head has come, whatever follows
    // (a body that cannot be read or parsed, the deadline).
    onAnswer?: (status: number) => void;
  }
}

interface FetchResponse {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

export interface ClientConfig {
  method: string;
  url: string;
  headers: [string, string][];
  data: number[] | null;
  connectTimeout: number | undefined;
}

function bodyBytes(data: unknown): number[] | null {
  if (data === undefined || data === null) return null;
  const text = typeof data === "string" ? data : JSON.stringify(data);
  if (text.length === 0) return null;
  return Array.from(new TextEncoder().encode(text));
}

export function clientConfigOf(config: InternalAxiosRequestConfig, url: string): ClientConfig {
  const headers: [string, string][] = [];
  for (const [name, value] of Object.entries(config.headers.toJSON())) {
    if (value === undefined || value === null) continue;
    headers.push([name.toLowerCase(), Array.isArray(value) ? value.join(", ") : String(value)]);
  }
  return {
    method: (config.method ?? "get").toUpperCase(),
    url,
    headers,
    data: bodyBytes(config.data),
    // The bridge is given only time-outs of a second or more.
    connectTimeout: config.timeout !== undefined && config.timeout >= 1000 ? config.timeout : undefined,
  };
}

// The bridge failed the request before any reply came (refused address, no connection, or the
// bridge's own time-out): worth one more try where a caller retries.
const connectionFailures = new WeakSet<AxiosError>();

export function isConnectionFailure(e: unknown): boolean {
  return e instanceof AxiosError && connectionFailures.has(e);
}

function bridgeFailure(e: unknown, config: InternalAxiosRequestConfig): AxiosError {
  const text = typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
  return new AxiosError(text, AxiosError.ERR_BAD_REQUEST, config);
}

// Why a request was stopped, and a body that could not be read after its reply's head came.
const DEADLINE = { stopped: "deadline" } as const;
const ABORTED = { stopped: "aborted" } as const;
type Stop = typeof DEADLINE | typeof ABORTED;

class BodyFailure {
  constructor(readonly reason: unknown) {}
}

interface Bridge {
  // Sends one bridge command, unless the request has been stopped.
  step<R>(cmd: string, args: Record<string, unknown>): Promise<R>;
  // The request's handle, once the bridge has given one.
  handed(rid: number): void;
}

// Runs the bridge's steps of one request until they end, its deadline passes or its signal is
// aborted. A stopped request asks the bridge to cancel it (its handle once it has one), starts no
// further step and fails at once: past the deadline with the text a cancelled send gives.
async function stoppable<T>(
  deadlineMs: number,
  signal: AbortSignal | undefined,
  keepOnceSent: boolean,
  steps: (bridge: Bridge) => Promise<T>,
): Promise<T> {
  let rid: number | undefined;
  let sent = false;
  let stopped: Stop | undefined;
  let halt!: (why: Stop) => void;
  const cancel = () => {
    if (rid === undefined) return;
    const handle = rid;
    const unsent = !sent;
    invoke("plugin:http|fetch_cancel", { rid: handle })
      // A request cancelled before its send stays in the bridge's table until a send takes it
      // out; that send only answers the cancellation.
      .then(() => (unsent ? invoke("plugin:http|fetch_send", { rid: handle }) : undefined))
      .catch(() => undefined);
  };
  const halted = new Promise<never>((_, reject) => {
    halt = (why) => {
      if (stopped !== undefined) return;
      stopped = why;
      cancel();
      reject(why);
    };
  });
  halted.catch(() => undefined);
  const timer = setTimeout(() => halt(DEADLINE), deadlineMs);
  const onAbort = () => {
    if (!(keepOnceSent && sent)) halt(ABORTED);
  };
  signal?.addEventListener("abort", onAbort);
  if (signal?.aborted) onAbort();
  const work = steps({
    step(cmd, args) {
      if (stopped !== undefined) return Promise.reject(stopped);
      if (cmd === "plugin:http|fetch_send") sent = true;
      return invoke(cmd, args);
    },
    handed(handle) {
      rid = handle;
      // A handle that arrives after the stop is cancelled before anything is sent.
      if (stopped !== undefined) cancel();
    },
  });
  // Whatever the request does after the stop is no longer anyone's business.
  work.catch(() => undefined);
  try {
    return await Promise.race([work, halted]);
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener("abort", onAbort);
  }
}

export async function bridgeAdapter(config: InternalAxiosRequestConfig): Promise<AxiosResponse> {
  // Full address with the query, built by the client's own serializer.
  const url = axios.getUri(config);
  const clientConfig = clientConfigOf(config, url);

  let reply: FetchResponse;
  let bytes: ArrayBuffer;
  try {
    const untilSent = config.signalUntilSent;
    const signal = untilSent ?? (config.signal as AbortSignal | undefined);
    const deadline = config.deadline ?? REQUEST_DEADLINE_MS;
    [reply, bytes] = await stoppable(deadline, signal, untilSent !== undefined, async (bridge) => {
      const rid = await bridge.step<number>("plugin:http|fetch", { clientConfig });
      bridge.handed(rid);
      const head = await bridge.step<FetchResponse>("plugin:http|fetch_send", { rid });
      config.onAnswer?.(head.status);
      // Read also after a stop: the read takes the reply's handle out of the bridge.
      const body = await invoke<ArrayBuffer>("plugin:http|fetch_read_body", { rid: head.rid }).catch((e) => {
        throw new BodyFailure(e);
      });
      return [head, body] as const;
    });
  } catch (e) {
    if (e === ABORTED) throw new CanceledError(undefined, undefined, config);
    if (e === DEADLINE) throw bridgeFailure("Request canceled", config);
    if (e instanceof BodyFailure) throw bridgeFailure(e.reason, config);
    const failure = bridgeFailure(e, config);
    connectionFailures.add(failure);
    throw failure;
  }

  let data: unknown = undefined;
  const text = new TextDecoder().decode(bytes);
  if (text.length > 0) {
    try {
      data = JSON.parse(text);
    } catch (e) {
      throw new AxiosError((e as Error).message, AxiosError.ERR_BAD_RESPONSE, config);
    }
  }

  const headers = new AxiosHeaders();
  for (const [name, value] of reply.headers) headers.set(name, value);
  const response: AxiosResponse = {
    data,
    status: reply.status,
    statusText: reply.statusText,
    headers,
    config,
    request: { responseURL: reply.url },
  };
  const validate = config.validateStatus;
  if (!validate || validate(reply.status)) return response;
  const code = [AxiosError.ERR_BAD_REQUEST, AxiosError.ERR_BAD_RESPONSE][
    Math.floor(reply.status / 100) - 4
  ];
  throw new AxiosError(
    "Request failed with status code " + reply.status,
    code,
    config,
    response.request,
    response,
  );
}
