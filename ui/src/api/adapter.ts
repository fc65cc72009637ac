// Transport of the API client: every request goes through the shell's HTTP bridge; the web view
// itself makes no network request.
import axios, { AxiosError, AxiosHeaders, type AxiosResponse, type InternalAxiosRequestConfig } from "axios";
import { invoke } from "../bridge/ipc";
import { REQUEST_DEADLINE_MS } from "./settings";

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

function bridgeFailure(e: unknown, config: InternalAxiosRequestConfig): AxiosError {
  const text = typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
  return new AxiosError(text, AxiosError.ERR_BAD_REQUEST, config);
}

// Runs the bridge's steps of one request, which hands over its request handle once it has one.
// When the deadline passes first, the bridge is asked to cancel the request (a send under way then
// fails) and the request fails at once with the text a cancelled send gives.
async function withinDeadline<T>(steps: (handed: (rid: number) => void) => Promise<T>): Promise<T> {
  let rid: number | undefined;
  let expired = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const cancel = () => {
    if (rid !== undefined) invoke("plugin:http|fetch_cancel", { rid }).catch(() => undefined);
  };
  const deadline = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      expired = true;
      cancel();
      reject("Request canceled");
    }, REQUEST_DEADLINE_MS);
  });
  const work = steps((handle) => {
    rid = handle;
    // A handle that arrives after the deadline is cancelled before anything is sent.
    if (expired) cancel();
  });
  // Whatever the request does after the deadline is no longer anyone's business.
  work.catch(() => undefined);
  try {
    return await Promise.race([work, deadline]);
  } finally {
    clearTimeout(timer);
  }
}

export async function bridgeAdapter(config: InternalAxiosRequestConfig): Promise<AxiosResponse> {
  // Full address with the query, built by the client's own serializer.
  const url = axios.getUri(config);
  const clientConfig = clientConfigOf(config, url);

  let reply: FetchResponse;
  let bytes: ArrayBuffer;
  try {
    [reply, bytes] = await withinDeadline(async (handed) => {
      const rid = await invoke<number>("plugin:http|fetch", { clientConfig });
      handed(rid);
      const head = await invoke<FetchResponse>("plugin:http|fetch_send", { rid });
      return [head, await invoke<ArrayBuffer>("plugin:http|fetch_read_body", { rid: head.rid })] as const;
    });
  } catch (e) {
    throw bridgeFailure(e, config);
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
