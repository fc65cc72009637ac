// What a session leaves to be cleaned up: the daemon's removal of a signed-out user's
// configuration, and provider tokens that are no longer used. Both are owed until done, and kept in
// secure storage until then, so that neither a daemon that does not answer nor a quit leaves a
// tunnel, a kill switch or a live token behind a signed-out window.
//
// The removal is sent at once, again whenever the daemon may answer (window focus, the next daemon
// command, a short retry) and at start-up. Until it is done, no command that changes the daemon's
// state reaches the daemon. Token deletions follow the done removal: they never travel through a
// tunnel being taken down.
import {
  delete_cleanup_secret,
  get_cleanup_secret,
  remove_all_config,
  set_cleanup_secret,
  setDaemonGate,
} from "../bridge/commands";
import { listenWindowFocus, type UnlistenFn } from "../bridge/ipc";
import { describeError, error, trace } from "../bridge/log";
import type { PendingCleanup, Response } from "../bridge/types";
import { revokeToken } from "../api/operations";
import { storesLoaded, useAccountStore } from "../stores/account";
import { useTunnelConfigStore } from "../stores/tunnel";

const REMOVED = "Configuration removed";
// Waits between tries of an owed removal; a focus of the window or a daemon command tries at once.
const REMOVAL_RETRY_MS = [1000, 2000, 4000, 8000, 10_000];

type Outcome = { removed: true } | { removed: false; failure: Response };

let record: PendingCleanup = { remove_config: false, tokens: [] };
let isLoaded = false;
// Each logout raises it: a removal counts for the logouts that came before it was sent.
let generation = 0;
let attempt: { generation: number; done: Promise<Outcome> } | undefined;
// The last write of the record: the removal is sent only once the record says it is owed.
let written: Promise<unknown> = Promise.resolve();
let retries = 0;
let retryTimer: ReturnType<typeof setTimeout> | undefined;
let focusListener: Promise<UnlistenFn> | undefined;
const deleting = new Set<string>();
// What a token's deletion waits for besides the removal: its session's work still under way.
const tokenWaits = new Map<string, Promise<unknown>>();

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
  isLoaded = true;
  await finishInterruptedLogout();
  if (record.remove_config) {
    generation += 1;
    trace("A configuration removal is owed from an earlier run");
    void settleRemoval();
  } else {
    deleteTokens();
  }
})();

// A quit right after the clean-up was recorded can leave the account's own record behind: the
// logout that recorded its token is finished here.
async function finishInterruptedLogout(): Promise<void> {
  await storesLoaded();
  const token = useAccountStore.getState().state.bearer_token;
  if (!token || !record.tokens.includes(token)) return;
  trace("Finishing a logout that a quit interrupted");
  useAccountStore.getState().reset();
  useTunnelConfigStore.getState().reset();
}

function persist(): void {
  const snapshot: PendingCleanup = { remove_config: record.remove_config, tokens: [...record.tokens] };
  const done = !snapshot.remove_config && snapshot.tokens.length === 0;
  const write = done ? delete_cleanup_secret() : set_cleanup_secret(snapshot);
  written = write.catch((e) => {
    if (!done) error(`Pending clean-up could not be stored: ${describeError(e)}`);
  });
}

function failureOf(e: unknown): Response {
  const reply = e as Partial<Response> | null;
  if (reply && typeof reply === "object" && typeof reply.message === "string") {
    return { status: false, message: reply.message };
  }
  return { status: false, message: describeError(e) };
}

// Sends the owed removal, or joins the one under way, until one sent after the last logout is done.
function settleRemoval(): Promise<Outcome> {
  if (!record.remove_config) return Promise.resolve({ removed: true });
  if (attempt) {
    if (attempt.generation === generation) return attempt.done;
    return attempt.done.then(() => settleRemoval());
  }
  const mine = generation;
  const sent = (async (): Promise<Outcome> => {
    await written;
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
    // A logout after this removal was sent owes one more.
    if (mine !== generation) return settleRemoval();
    trace("Owed configuration removal done");
    record.remove_config = false;
    persist();
    stopRetries();
    deleteTokens();
    return outcome;
  });
  attempt = { generation: mine, done };
  return done;
}

function retryNow(): void {
  if (!record.remove_config) return;
  if (retryTimer !== undefined) clearTimeout(retryTimer);
  retryTimer = undefined;
  retries = 0;
  void settleRemoval();
}

function retryLater(): void {
  if (retryTimer !== undefined) return;
  const delay = REMOVAL_RETRY_MS[Math.min(retries, REMOVAL_RETRY_MS.length - 1)];
  retries += 1;
  retryTimer = setTimeout(() => {
    retryTimer = undefined;
    void settleRemoval();
  }, delay);
  focusListener ??= listenWindowFocus(retryNow);
  focusListener.catch(() => (focusListener = undefined));
}

function stopRetries(): void {
  if (retryTimer !== undefined) clearTimeout(retryTimer);
  retryTimer = undefined;
  retries = 0;
  const listener = focusListener;
  focusListener = undefined;
  listener?.then((off) => off()).catch(() => undefined);
}

// Deletes every owed token whose turn has come: after the done removal and its session's work.
function deleteTokens(): void {
  for (const token of record.tokens) {
    if (deleting.has(token)) continue;
    deleting.add(token);
    void (async () => {
      await tokenWaits.get(token);
      if (record.remove_config) {
        // Another logout came meanwhile: its removal goes first.
        deleting.delete(token);
        return;
      }
      await revokeToken(token);
      deleting.delete(token);
      tokenWaits.delete(token);
      record.tokens = record.tokens.filter((t) => t !== token);
      persist();
    })();
  }
}

function whenLoaded(step: () => Promise<unknown>): Promise<unknown> {
  return isLoaded ? step() : loaded.then(step);
}

// Records what is owed (in secure storage, before the removal is sent) and sets about it. A token
// is deleted only after `after` (its session's work under way) has settled. Resolves once the
// first try of the removal has ended, however it ended.
export function owe(what: { removal: boolean; token?: string | null; after?: Promise<unknown> }): Promise<void> {
  return whenLoaded(async () => {
    if (what.removal) {
      record.remove_config = true;
      generation += 1;
    }
    const token = what.token;
    if (token && !record.tokens.includes(token)) {
      record.tokens.push(token);
      if (what.after) tokenWaits.set(token, what.after.catch(() => undefined));
    }
    persist();
    if (what.removal) await settleRemoval();
    else deleteTokens();
  }).then(() => undefined);
}

// Daemon commands wait for the record's first read and for an owed removal: one that changes the
// daemon's state fails with the removal's failure while the removal stays owed.
setDaemonGate(async (changes) => {
  await loaded;
  if (!record.remove_config) return;
  const outcome = await settleRemoval();
  if (!outcome.removed && changes) throw outcome.failure;
});
