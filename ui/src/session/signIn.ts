// Sign-in as one sequence: a token, this device's key, the account, then the account record. One
// attempt at a time. The token is owed for deletion from the moment it is issued until the attempt
// signs in with it, so an attempt that fails or a quit gives back what it got (its token, and with
// it the device it registered); a failed attempt also drops the tunnel record it stored.
import { create } from "zustand";
import { osPlatform } from "../bridge/ipc";
import { describeError, trace, warn } from "../bridge/log";
import { isErrorList } from "../api/client";
import { getUsersMe, postTokens } from "../api/operations";
import { registerDeviceKey } from "../keys/registration";
import { useAccountStore } from "../stores/account";
import { useTunnelConfigStore } from "../stores/tunnel";
import { oweIssued, type IssuedToken } from "./cleanup";
import { beginSession, endSession } from "./session";

interface SignInGate {
  // First tries of logout removals under way: sign-in waits for them.
  removals: number;
  attempting: boolean;
}

const useSignInGate = create<SignInGate>()(() => ({ removals: 0, attempting: false }));

export function holdSignInUntil(removal: Promise<unknown>): void {
  useSignInGate.setState((s) => ({ removals: s.removals + 1 }));
  const done = () => useSignInGate.setState((s) => ({ removals: s.removals - 1 }));
  removal.then(done, done);
}

const held = (gate: SignInGate) => gate.removals > 0;
// Sign-in is not offered while a logout's removal has its first try.
export const useSignInHeld = () => useSignInGate(held);

// Whether a submit now would start an attempt: not while one is under way or sign-in is held.
export function signInOpen(): boolean {
  const gate = useSignInGate.getState();
  return !gate.attempting && !held(gate);
}

// One attempt. Gives the error list to show, none after a success; an attempt that never started
// (empty fields) gives none either.
export async function signIn(username: string, password: string): Promise<string[] | undefined> {
  if (!signInOpen()) return undefined;
  if (!username || !password) return undefined;
  useSignInGate.setState({ attempting: true });
  const session = beginSession();
  // The token this attempt was issued, until the attempt has signed in with it.
  let issued: IssuedToken | undefined;
  let stored: unknown;
  try {
    trace("Sign in attempt");
    const token = (await postTokens({ username, password, comment: osPlatform() })).data;
    issued = await oweIssued(token.key);
    session.check();
    const before = useTunnelConfigStore.getState().state;
    await registerDeviceKey(token.key, session);
    if (useTunnelConfigStore.getState().state !== before) stored = useTunnelConfigStore.getState().state;
    session.check();
    const account = (await getUsersMe({ bearer_token: token.key }, session.signal)).data;
    session.check();
    useAccountStore.getState().setInfo({
      username: account.username,
      id: token.id,
      device_name: token.device_name ? token.device_name : token.id,
      bearer_token: token.key,
      account_created_at: account.created_at,
      account_expires_at: account.expires_at,
      ips: { allocated: account.ips.allocated, available: account.ips.available },
      is_active: account.is_active,
    });
    // Sent after the account record's write, which the shell carries out first: a quit in between
    // signs out at the next start and deletes the token, rather than leave it live and unheld.
    issued.signedIn();
    return undefined;
  } catch (e) {
    if (session.current()) endSession();
    // The token goes back, and with it the device the attempt registered; so does its record.
    issued?.failed(session.settled());
    if (stored !== undefined && useTunnelConfigStore.getState().state === stored) {
      useTunnelConfigStore.getState().reset();
    }
    if (isErrorList(e)) return e;
    warn("Login attempt: ");
    // Named only: a request's failure carries its headers and body (the token, the password).
    console.error("Login attempt:", describeError(e));
    return ["Unknown error has occurred"];
  } finally {
    useSignInGate.setState({ attempting: false });
  }
}
