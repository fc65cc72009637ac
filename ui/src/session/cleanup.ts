// What a session leaves to be cleaned up: the daemon's removal of a signed-out user's
// configuration, and provider tokens that are no longer used. Both are owed until done, and kept in
// secure storage until then, so that neither a daemon that does not answer nor a quit leaves a
// tunnel, a kill switch or a live token behind a signed-out window.
//
// The removal is sent at once, again whenever the daemon may answer (window focus, the next daemon
// command, a short retry) and at start-up. It is owed anew when a command that changes the
// daemon's state, already on its way when the removal was sent, ends after it: the daemon may have
// carried that command out last. A signed-out start asks the daemon what it holds and removes
// anything it finds. Until the removal is done, no command that changes the daemon's state reaches
// the daemon.
//
// A token is owed from the moment the provider issues it until the provider has answered its
// deletion, or until the sign-in attempt it was issued to has signed in with it. Deletions follow
// the done removal, so they never travel through a tunnel being taken down; one that got no answer
// is tried again on a window focus, at start-up and after the next request the provider answers.
import {
  changesUnderWay,
  delete_cleanup_secret,
  get_cleanup_secret,
  remove_all_config,
  set_cleanup_secret,
  setDaemonGate,
  ungated,
} from "../bridge/commands";
import { listenWindowFocus, type UnlistenFn } from "../bridge/ipc";
import { describeError, error, trace } from "../bridge/log";
import type { PendingCleanup, Response } from "../bridge/types";
import { onProviderSuccess } from "../api/client";
import { revokeToken } from "../api/operations";
import { storesLoaded, useAccountStore } from "../stores/account";
import { useTunnelConfigStore } from "../stores/tunnel";

const REMOVED = "Configuration removed";
// Waits between tries of an owed removal; a focus of the window or a daemon command tries at once.
const REMOVAL_RETRY_MS = [1000, 2000, 4000, 8000, 10_000];
// What a command that waited for the gate across a logout is refused with.
const SESSION_ENDED: Response = { status: false, message: "Not sent: the session that asked for it has ended" };

type Outcome = { removed: true } | { removed: false; failure: Response };

let record: PendingCleanup = { remove_config: false, tokens: [] };
let isLoaded = false;
// The start-up look at the daemon has been taken: tokens may go from now on.
let isChecked = false;
// Raised whenever a removal becomes owed: a removal counts for what was owed before it was sent.
let generation = 0;
// Raised by each logout: a command that waited for the gate across one is not sent.
let logouts = 0;
let attempt: { generation: number; done: Promise<Outcome> } | undefined;
// The last write of the record: the removal is sent only once the record says it is owed.
let written: Promise<unknown> = Promise.resolve();
let retries = 0;
let retryTimer: ReturnType<typeof setTimeout> | undefined;
let focusListener: Promise<UnlistenFn> | undefined;
const deleting = new Set<string>();
// What a token's deletion waits for besides the removal: its session's work still under way, or
// the sign-in attempt it was issued to.
const tokenWaits = new Map<string, Promise<unknown>>();
// Commands that change the daemon's state and were on their way when a removal was sent.
const crossing = new Set<Promise<unknown>>();
let crossingWaiters: Array<() => void> = [];

// The record's first read, and the end of a logout or a sign-in attempt that a quit interrupted.
const loaded: Promise<void> = (async () => {
  try {
    const stored = await get_cleanup_secret();
    record = {
      remove_config: record.remove_config || stored.remove_config,
      tokens: [...new Set([...stored.tokens, ...record.tokens])],
    };
  } catch {
    // Nothing is owed.
  }
  await finishInterrupted();
  isLoaded = true;
})();

// Whatever the daemon holds of an ended session has been found, and its removal is owed, before
// any command that changes the daemon's state.
const checked: Promise<void> = loaded.then(async () => {
  watch();
  if (record.remove_config) {
    isChecked = true;
    generation += 1;
    trace("A configuration removal is owed from an earlier run");
    void settleRemoval();
    return;
  }
  const holds = !useAccountStore.getState().isAuthenticated() && (await daemonHoldsSomething());
  isChecked = true;
  if (holds) void oweRemoval();
  else deleteTokens();
});

// A quit can interrupt a logout after the clean-up was recorded, leaving the account's own record
// behind; or a sign-in attempt after its token was issued, leaving the tunnel record of the key it
// registered. Both are finished here.
async function finishInterrupted(): Promise<void> {
  await storesLoaded();
  const token = useAccountStore.getState().state.bearer_token;
  if (token && record.tokens.includes(token)) {
    trace("Finishing a logout that a quit interrupted");
    useAccountStore.getState().reset();
    useTunnelConfigStore.getState().reset();
  } else if (!token && record.tokens.length > 0 && useTunnelConfigStore.getState().state) {
    trace("Dropping the tunnel record of a sign-in attempt that a quit interrupted");
    useTunnelConfigStore.getState().reset();
  }
}

// Signed out, the daemon should hold nothing: a configuration or the kill switch in force belongs
// to an ended session. A daemon that cannot be asked is taken to hold something.
async function daemonHoldsSomething(): Promise<boolean> {
  try {
    const [configuration, state] = await Promise.all([
      ungated.get_wireguard_configuration(),
      ungated.get_initial_state(),
    ]);
    if (!configuration.config && !state.kill_switch) return false;
    trace("Signed out, and the daemon holds a configuration or the kill switch: removing them");
  } catch (e) {
    trace(`Signed out, and the daemon could not say what it holds (${describeError(e)}): removing is owed`);
  }
  return true;
}

function persist(): void {
  const snapshot: PendingCleanup = { remove_config: record.remove_config, tokens: [...record.tokens] };
  const done = !snapshot.remove_config && snapshot.tokens.length === 0;
  const write = done ? delete_cleanup_secret() : set_cleanup_secret(snapshot);
  written = write.catch((e) => {
    if (!done) error(`Pending clean-up could not be stored: ${describeError(e)}`);
  });
  watch();
}

function failureOf(e: unknown): Response {
  const reply = e as Partial<Response> | null;
  if (reply && typeof reply === "object" && typeof reply.message === "string") {
    return { status: false, message: reply.message };
  }
  return { status: false, message: describeError(e) };
}

function oweRemoval(): Promise<Outcome> {
  record.remove_config = true;
  generation += 1;
  persist();
  return settleRemoval();
}

// A command already on its way when a removal is sent may reach the daemon after it: once it has
// ended, the removal is owed again.
function watchCrossing(): void {
  for (const command of changesUnderWay()) {
    if (crossing.has(command)) continue;
    crossing.add(command);
    const ended = () => {
      crossing.delete(command);
      trace("A daemon command sent before the removal has ended: removing again");
      void oweRemoval();
      if (crossing.size > 0) return;
      const waiters = crossingWaiters;
      crossingWaiters = [];
      for (const wake of waiters) wake();
    };
    command.then(ended, ended);
  }
}

// Sends the owed removal, or joins the one under way, until one sent after the last time it
// became owed is done.
function settleRemoval(): Promise<Outcome> {
  if (!record.remove_config) return Promise.resolve({ removed: true });
  if (attempt) {
    if (attempt.generation === generation) return attempt.done;
    return attempt.done.then(() => settleRemoval());
  }
  const mine = generation;
  const sent = (async (): Promise<Outcome> => {
    await written;
    watchCrossing();
    try {
      const reply = await remove_all_config();
      if (reply.message === REMOVED && !reply.status) return { removed: true };
      return { removed: false, failure: { status: false, message: reply.message ?? null } };
    } catch (e) {
      return { removed: false, failure: failureOf(e) };
    }
  })();
  const done = sent.then((outcome): Outcome | Promise<Outcome> => {
    attempt = undefined;
    if (!outcome.removed) {
      error(`Configuration removal failed and stays owed: ${outcome.failure.message}`);
      retryLater();
      return outcome;
    }
    // Owed again after this removal was sent: one more.
    if (mine !== generation) return settleRemoval();
    trace("Owed configuration removal done");
    record.remove_config = false;
    stopRetries();
    persist();
    deleteTokens();
    return outcome;
  });
  attempt = { generation: mine, done };
  return done;
}

function retryLater(): void {
  if (retryTimer !== undefined) return;
  const delay = REMOVAL_RETRY_MS[Math.min(retries, REMOVAL_RETRY_MS.length - 1)];
  retries += 1;
  retryTimer = setTimeout(() => {
    retryTimer = undefined;
    void settleRemoval();
  }, delay);
}

function stopRetries(): void {
  if (retryTimer !== undefined) clearTimeout(retryTimer);
  retryTimer = undefined;
  retries = 0;
}

// A focus of the window: the daemon or the provider may answer again.
function onFocus(): void {
  if (record.remove_config) {
    stopRetries();
    void settleRemoval();
  } else {
    deleteTokens();
  }
}

// Listens for window focus while anything is owed.
function watch(): void {
  const owed = record.remove_config || record.tokens.length > 0;
  if (owed && !focusListener) {
    const listener = listenWindowFocus(onFocus);
    focusListener = listener;
    listener.catch(() => {
      if (focusListener === listener) focusListener = undefined;
    });
  } else if (!owed && focusListener) {
    const listener = focusListener;
    focusListener = undefined;
    listener.then((off) => off()).catch(() => undefined);
  }
}

// Deletes every owed token whose turn has come: after the done removal and what it waits for.
function deleteTokens(): void {
  if (!isChecked || record.remove_config) return;
  for (const token of record.tokens) {
    if (deleting.has(token)) continue;
    deleting.add(token);
    void (async () => {
      await tokenWaits.get(token);
      tokenWaits.delete(token);
      // Signed in with meanwhile, or another logout came and its removal goes first.
      if (!record.tokens.includes(token) || record.remove_config) {
        deleting.delete(token);
        return;
      }
      const ended = await revokeToken(token);
      deleting.delete(token);
      if (!ended) {
        trace("Token deletion stays owed");
        return;
      }
      record.tokens = record.tokens.filter((t) => t !== token);
      persist();
    })();
  }
}

onProviderSuccess(deleteTokens);

function whenLoaded<T>(step: () => Promise<T>): Promise<T> {
  return isLoaded ? step() : loaded.then(step);
}

function oweToken(token: string, after: Promise<unknown>): void {
  if (record.tokens.includes(token)) return;
  record.tokens.push(token);
  tokenWaits.set(token, after.catch(() => undefined));
}

// A logout: records what is owed (in secure storage, before the removal is sent) and sets about it.
// The token is deleted only after `after` (its session's work under way) has settled. Resolves
// once the first try of the removal has ended, however it ended.
export function oweLogout(token: string | null | undefined, after: Promise<unknown>): Promise<void> {
  logouts += 1;
  return whenLoaded(async () => {
    if (token) oweToken(token, after);
    await oweRemoval();
  });
}

export interface IssuedToken {
  // The attempt has signed in with it: it is no longer owed.
  signedIn(): void;
  // The attempt has failed: the token is deleted once `after` (the attempt's work) has settled.
  failed(after: Promise<unknown>): void;
}

// A token the provider has just issued to a sign-in attempt: owed from now on, its deletion held
// while the attempt runs. Resolves once secure storage has answered the record's write.
export function oweIssued(token: string): Promise<IssuedToken> {
  // Settles once the attempt lets go of it, and then as `after` does.
  let letGo!: (after: Promise<unknown>) => void;
  const held = new Promise<unknown>((resolve) => (letGo = resolve));
  return whenLoaded(async () => {
    oweToken(token, held);
    persist();
    await written;
    return {
      signedIn() {
        record.tokens = record.tokens.filter((t) => t !== token);
        letGo(Promise.resolve());
        persist();
      },
      failed(after) {
        letGo(after);
        deleteTokens();
      },
    };
  });
}

// Daemon commands wait for the start-up look at the daemon and for an owed removal. One that
// changes the daemon's state fails with the removal's failure while the removal stays owed, waits
// for the commands that crossed a removal, and is not sent at all when a logout came while it
// waited. One that only reads goes after one try of the removal.
setDaemonGate(async (changes) => {
  const since = logouts;
  await checked;
  if (!changes) {
    if (record.remove_config) await settleRemoval();
    return;
  }
  for (;;) {
    if (record.remove_config) {
      const outcome = await settleRemoval();
      if (!outcome.removed) throw outcome.failure;
    } else if (crossing.size > 0) {
      await new Promise<void>((wake) => crossingWaiters.push(wake));
    } else {
      break;
    }
  }
  if (logouts !== since) throw SESSION_ENDED;
});
