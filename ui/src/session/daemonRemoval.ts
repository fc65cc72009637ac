// The daemon's side of the clean-up: the removal of what an ended session left in the daemon (its
// configuration, tunnel and kill switch), and the gate that daemon commands pass.
//
// A removal is owed from a logout until the daemon confirms it; it is sent at once, again whenever
// the daemon may answer (window focus, the next daemon command, a short retry) and at start-up. It
// is owed anew when a command that changes the daemon's state, already on its way when the removal
// was sent, ends after it: the daemon may have carried that command out last. Until the removal is
// done, no command that changes the daemon's state reaches the daemon.
//
// The daemon serves every user of the computer, so a signed-out start removes what it holds only
// when this app had a session here whose removal is not yet done: the clean-up record says so, or
// the note below does where the keychain refused that record. An app that never had a session here,
// or that cannot read its account record, leaves the daemon alone.
import { changesUnderWay, remove_all_config, setDaemonGate, ungated } from "../bridge/commands";
import { describeError, error, trace } from "../bridge/log";
import type { Response } from "../bridge/types";
import { accountReadRefused, useAccountStore } from "../stores/account";
import { lastWrite, persist, readStored, record } from "./cleanupRecord";

const REMOVED = "Configuration removed";
// Waits between tries of an owed removal; a focus of the window or a daemon command tries at once.
const REMOVAL_RETRY_MS = [1000, 2000, 4000, 8000, 10_000];
// What a command that waited for the gate across a logout is refused with.
const SESSION_ENDED: Response = { status: false, message: "Not sent: the session that asked for it has ended" };

export type Outcome = { removed: true } | { removed: false; failure: Response };

// Raised whenever a removal becomes owed: a removal counts for what was owed before it was sent.
let generation = 0;
// Raised by each logout: a command that waited for the gate across one is not sent.
let logouts = 0;
let attempt: { generation: number; done: Promise<Outcome> } | undefined;
let retries = 0;
let retryTimer: ReturnType<typeof setTimeout> | undefined;
// Commands that change the daemon's state and were on their way when a removal was sent.
const crossing = new Set<Promise<unknown>>();
let crossingWaiters: Array<() => void> = [];
// The start-up look at the daemon has been taken.
let looked = false;
// Since this run began, a removal was done or a command of its own changed the daemon's state:
// what the daemon holds is no longer what an earlier run left.
let daemonStateOfThisRun = false;
let onDone: () => void = () => undefined;

// The note: a session ran here and the removal after it is not known to be done. It lives in the
// page's own storage, outside the keychain, and holds no secret.
const NOTE = "korvo-session-note";
let noted = readNote();

function readNote(): boolean {
  try {
    return window.localStorage.getItem(NOTE) !== null;
  } catch {
    return false;
  }
}

function note(): void {
  if (noted) return;
  try {
    window.localStorage.setItem(NOTE, "1");
    noted = true;
  } catch (e) {
    error(`The session note could not be kept: ${describeError(e)}`);
  }
}

function clearNote(): void {
  if (!noted) return;
  try {
    window.localStorage.removeItem(NOTE);
    noted = false;
  } catch {
    // Kept: at worst a later signed-out start asks the daemon once more.
  }
}

const signedIn = () => useAccountStore.getState().isAuthenticated();
useAccountStore.subscribe((s) => {
  if (s.isAuthenticated()) note();
});

// Called whenever an owed removal is done.
export function onRemovalDone(listener: () => void): void {
  onDone = listener;
}

// The start-up look has been taken and no removal is owed: the daemon holds nothing of an ended
// session that is known of.
export function daemonSettled(): boolean {
  return looked && !record.remove_config;
}

// Whether the daemon's state has become this run's own (see `daemonStateOfThisRun`).
export function daemonStateIsThisRuns(): boolean {
  return daemonStateOfThisRun;
}

export function logoutBegins(): void {
  logouts += 1;
}

export function oweRemoval(): Promise<Outcome> {
  record.remove_config = true;
  generation += 1;
  note();
  persist();
  return settleRemoval();
}

// At start-up, once the record has been read (or could not be) and a logout that a quit interrupted
// has been finished: an owed removal goes first; a signed-out app with a session of its own left
// here removes whatever the daemon holds.
export async function lookAtStart(): Promise<void> {
  try {
    if (record.remove_config) {
      generation += 1;
      trace("A configuration removal is owed from an earlier run");
      void settleRemoval();
    } else if (accountReadRefused()) {
      trace("The account record could not be read: the daemon is left as it is");
    } else if (signedIn()) {
      note();
    } else if (!noted) {
      trace("No session of this app is left to clean up: the daemon is left as it is");
    } else if (await daemonHoldsSomething()) {
      void oweRemoval();
    } else {
      clearNote();
    }
  } finally {
    looked = true;
  }
}

// Signed out, the daemon should hold nothing of ours: a configuration or the kill switch in force
// belongs to an ended session. A daemon that cannot be asked is taken to hold something.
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

function failureOf(e: unknown): Response {
  const reply = e as Partial<Response> | null;
  if (reply && typeof reply === "object" && typeof reply.message === "string") {
    return { status: false, message: reply.message };
  }
  return { status: false, message: describeError(e) };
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
export function settleRemoval(): Promise<Outcome> {
  if (!record.remove_config) return Promise.resolve({ removed: true });
  if (attempt) {
    if (attempt.generation === generation) return attempt.done;
    return attempt.done.then(() => settleRemoval());
  }
  const mine = generation;
  const sent = (async (): Promise<Outcome> => {
    // Sent only once the record says it is owed (or could not be stored).
    await lastWrite();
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
    daemonStateOfThisRun = true;
    // Owed again after this removal was sent: one more.
    if (mine !== generation) return settleRemoval();
    trace("Owed configuration removal done");
    record.remove_config = false;
    stopRetries();
    // The session is cleaned up, unless another has begun or a command may still land after this.
    if (!signedIn() && crossing.size === 0) clearNote();
    persist();
    onDone();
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

// The daemon may answer again: an owed removal goes now.
export function retryRemovalNow(): void {
  if (!record.remove_config) return;
  stopRetries();
  void settleRemoval();
}

// Daemon commands wait for the start-up look at the daemon, for a read of a clean-up record that
// could not be read yet, and for an owed removal. One that changes the daemon's state fails with
// the removal's failure while the removal stays owed, waits for the commands that crossed a
// removal, and is not sent at all when a logout came while it waited. One that only reads goes
// after one try of the removal.
export function installDaemonGate(started: Promise<void>): void {
  setDaemonGate(async (changes) => {
    const since = logouts;
    await started;
    await readStored();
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
    daemonStateOfThisRun = true;
  });
}
