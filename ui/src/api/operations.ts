// The provider API's operations as the interface uses them.
import { AxiosError, type AxiosResponse } from "axios";
import type { AccountInformation, IpsSlice } from "../bridge/types";
import { describeError, error, trace } from "../bridge/log";
import { isConnectionFailure } from "./adapter";
import { apiClient, BearerHeader } from "./client";

const marker = { [BearerHeader]: "true" };

export interface TokenReply {
  data: { key: string; id: string; device_name?: string | null };
}

export interface UsersMeReply {
  data: {
    username: string;
    ips: IpsSlice;
    expires_at: number;
    created_at: number;
    is_active: boolean;
  };
}

export interface AppInfo {
  version: string;
  url: string;
  name: string;
  min_os_version: string;
}

export interface AppsReply {
  data: { macos: AppInfo; windows: AppInfo };
}

export interface ServerRecord {
  name: string;
  city: string;
  country: string;
  iso: string;
  pool: string;
  pubkey: string;
}

export interface LocationsReply {
  locations: ServerRecord[];
}

export interface DeviceAddress {
  id: string;
  ipv4_address: string;
  ipv4_netmask: number;
  ipv6_address: string;
  ipv6_netmask: number;
  dns: string[];
}

export interface DeviceRecord {
  id: string;
  device_name: string;
  ipv4_address: string;
  block_device_deletion: boolean;
  keys: { key: string }[];
}

export interface IpsReply {
  data: DeviceRecord[];
}

export interface Refusal {
  status: false;
  message: "IPS";
}

export async function postTokens(credentials: {
  username: string;
  password: string;
  comment: string;
}): Promise<TokenReply> {
  trace("/tokens post request");
  try {
    const reply = await apiClient.post<TokenReply>("/tokens", credentials);
    trace("Login successful, token created");
    return reply.data;
  } catch (e) {
    if (e instanceof AxiosError) {
      error(`Network request: ${e.message}, code: ${e.code}, status: ${e.response?.status}`);
    }
    throw e;
  }
}

// Requests of the signed-in account take the signal of the session they belong to: a logout
// cancels them.
export async function getUsersMe(
  account: Pick<AccountInformation, "bearer_token">,
  signal?: AbortSignal,
): Promise<UsersMeReply> {
  const reply = await apiClient.get<UsersMeReply>("/users/me", {
    headers: { Authorization: `Bearer ${account.bearer_token}` },
    signal,
  });
  return reply.data;
}

export async function putUsername(name: string, signal?: AbortSignal): Promise<AxiosResponse> {
  try {
    return await apiClient.put("/users/me/username", { new_username: name }, { headers: marker, signal });
  } catch (e) {
    if (e instanceof AxiosError) console.error(e.response?.data);
    throw e;
  }
}

// The token is the one the caller captured: logout clears the store before this is sent.
// `answered` is told the status of the provider's answer, when one comes.
export function deleteTokens(
  bearerToken?: string | null,
  deadline?: number,
  answered?: (status: number) => void,
): Promise<AxiosResponse> {
  const headers = bearerToken ? { Authorization: `Bearer ${bearerToken}` } : marker;
  return apiClient.delete("/tokens", { params: { purge_resources: true }, headers, deadline, onAnswer: answered });
}

export const TOKEN_DELETION_DEADLINE_MS = 10_000;

// Statuses with which the provider has not decided about a request: it timed out, asks to be
// asked later, or failed.
export function undecided(status: number): boolean {
  return status === 408 || status === 429 || status >= 500;
}

// Deletes a token that is no longer used (at logout, or issued to a sign-in that failed), with
// the resources registered with it: one more try after a failure to connect, none after an answer
// or the deadline. Never fails; the outcome is logged. Gives whether the provider has decided: it
// deleted the token, or answered that it will not (a refusal, an unknown token), whatever the
// answer's body. No answer, a deadline, or an answer that puts the decision off (408, 429, 5xx)
// leaves the token live, to be tried again later.
export async function revokeToken(bearerToken?: string | null): Promise<boolean> {
  for (let attempt = 1; ; attempt++) {
    let status: number | undefined;
    try {
      await deleteTokens(bearerToken, TOKEN_DELETION_DEADLINE_MS, (s) => (status = s));
      trace("Token deleted");
      return true;
    } catch (e) {
      if (attempt === 1 && isConnectionFailure(e)) continue;
      error(`Token deletion failed: ${describeError(e)}`);
      return status !== undefined && !undecided(status);
    }
  }
}

export function getApps(): Promise<AxiosResponse<AppsReply>> {
  return apiClient.get<AppsReply>("/apps");
}

export function getLocations(signal?: AbortSignal): Promise<AxiosResponse<LocationsReply>> {
  return apiClient.get<LocationsReply>("/locations", { headers: marker, signal });
}

export async function postIps(
  publicKey: string,
  bearerToken: string,
  signal?: AbortSignal,
): Promise<DeviceAddress | Refusal> {
  try {
    const reply = await apiClient.post<{ data: DeviceAddress }>(
      "/ips",
      { key: publicKey },
      // A registration once sent is seen through: its device is kept or given back.
      { headers: { Authorization: `Bearer ${bearerToken}` }, signalUntilSent: signal },
    );
    return reply.data.data;
  } catch (e) {
    if (e instanceof AxiosError && e.response?.status === 403) return { status: false, message: "IPS" };
    throw e;
  }
}

export function getIps(signal?: AbortSignal): Promise<AxiosResponse<IpsReply>> {
  return apiClient.get<IpsReply>("/ips", { headers: marker, signal });
}

// A caller that is not yet signed in (a registration during sign-in), or gives back a device of an
// ended session, gives its token.
export async function deleteIps(ids: string[], bearerToken?: string, signal?: AbortSignal): Promise<AxiosResponse> {
  trace(`Backend IP: Deleting IPs: ${ids.length}`);
  console.log("Backend IP: ids", ids);
  try {
    const headers = bearerToken ? { Authorization: `Bearer ${bearerToken}` } : marker;
    const reply = await apiClient.delete("/ips", { params: { ids }, headers, signal });
    trace(`Backend IP: Successfully deleted ${ids.length} number of ips`);
    return reply;
  } catch (e) {
    error(`Backend IP: Failed to delete selected ips: ${describeError(e)}`);
    throw e;
  }
}
