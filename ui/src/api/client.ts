// ApiClient: the one configured HTTP client for the provider's account API.
import axios, { AxiosError, type InternalAxiosRequestConfig } from "axios";
import { bridgeAdapter } from "./adapter";
import { describeError } from "../bridge/log";
import { API_BASE, CONNECT_TIMEOUT_MS } from "./settings";

// Marker header of requests that need the signed-in account's token.
export const BearerHeader = "X-BearerNeeded";

// Query names and values: URI components, keeping ":", "$", ",", "[" and "]", space as "+".
export function encodeQueryComponent(value: string): string {
  return encodeURIComponent(value)
    .replace(/%3A/gi, ":")
    .replace(/%24/g, "$")
    .replace(/%2C/gi, ",")
    .replace(/%5B/gi, "[")
    .replace(/%5D/gi, "]")
    .replace(/%20/g, "+");
}

let bearerToken: () => string | null | undefined = () => undefined;

// The account store tells the client where the current token lives.
export function setBearerTokenSource(source: () => string | null | undefined): void {
  bearerToken = source;
}

export const apiClient = axios.create({
  baseURL: API_BASE,
  timeout: CONNECT_TIMEOUT_MS,
  headers: {
    "Content-Type": "application/json; charset=utf-8",
    Accept: "application/json, text/plain, */*",
  },
  paramsSerializer: { encode: encodeQueryComponent },
  adapter: bridgeAdapter,
});

// Synchronous, so the token is the one held when the request is made.
export function markerInterceptor(config: InternalAxiosRequestConfig): InternalAxiosRequestConfig {
  if (config.headers.has(BearerHeader)) {
    const token = bearerToken();
    if (token) config.headers.set("Authorization", `Bearer ${token}`);
    config.headers.delete(BearerHeader);
  }
  return config;
}

// An error list: message texts meant for the user. An empty list has nothing to show and counts
// as a failure without a message.
export type ErrorList = string[];

export function isErrorList(e: unknown): e is ErrorList {
  return Array.isArray(e) && e.length > 0 && e.every((m) => typeof m === "string");
}

// Failed requests whose reply has a body become error lists, except 403, which callers test.
export function mapFailure(error: unknown): unknown {
  // The request's configuration holds passwords and tokens: only the outcome goes to the console.
  if (error instanceof AxiosError) {
    console.error("API request failed:", error.message, error.code, error.response?.status);
  } else {
    console.error("API request failed:", describeError(error));
  }
  if (error instanceof AxiosError && error.response && error.response.data !== undefined) {
    const { status, data } = error.response;
    if (status === 429) return ["Too many requests, try again later"];
    if (status === 401) return ["Unauthorized request, bearer token is invalid"];
    if (status === 403) return error;
    const message = (data as { message?: unknown } | null)?.message;
    if (typeof message === "string") return [message];
    return message;
  }
  return error;
}

const successListeners: Array<() => void> = [];

// Called after every request the provider has answered with success.
export function onProviderSuccess(listener: () => void): void {
  successListeners.push(listener);
}

apiClient.interceptors.request.use(markerInterceptor, undefined, { synchronous: true });
apiClient.interceptors.response.use(
  (response) => {
    for (const listener of successListeners) listener();
    return response;
  },
  (error) => Promise.reject(mapFailure(error)),
);
