// What a session leaves to be cleaned up, and when: the daemon's removal of a signed-out user's
// configuration (daemonRemoval), provider tokens that are no longer used (tokenDebt), both kept in
// the clean-up record in secure storage until done (cleanupRecord). Neither a daemon that does not
// answer, a provider that does not decide, a keychain that refuses, nor a quit leaves a tunnel, a
// kill switch or a live token behind a signed-out window; and no failure is taken for an answer.
//
// This module starts it all: at start-up it reads the record, finishes a logout or a sign-in
// attempt that a quit interrupted, and lets the daemon's side look at what the daemon holds before
// any daemon command goes; then owed tokens go. It takes what a late read of the record brings, tries
// again on a window focus, and is what logout and sign-in record their debts through.
import { listenWindowFocus, type UnlistenFn } from "../bridge/ipc";
import { trace } from "../bridge/log";
import { onProviderSuccess } from "../api/client";
import { accountReadRefused, storesLoaded, useAccountStore } from "../stores/account";
import { useTunnelConfigStore } from "../stores/tunnel";
import { lastWrite, persist, readStored, record, recordKnown, setChangeListener, setReadListener } from "./cleanupRecord";
import {
  daemonStateIsThisRuns,
  installDaemonGate,
  logoutBegins,
  lookAtStart,
  onRemovalDone,
  oweRemoval,
  retryRemovalNow,
} from "./daemonRemoval";
import { deleteTokens, deleteTokensAfterAnswer, forgiveToken, oweToken } from "./tokenDebt";

let isLoaded = false;
let focusListener: Promise<UnlistenFn> | undefined;

setReadListener((stored, late) => {
  // Before the start-up steps have run, they take care of the rest.
  if (!late || !isLoaded) {
    record.remove_config ||= stored.remove_config;
    return;
  }
  trace("The pending clean-up could be read now: taking in what it holds");
  if (finishInterruptedLogout()) {
    // Signed out now: the daemon holds nothing of ours.
    void oweRemoval();
  } else if (stored.remove_config && !record.remove_config) {
    // A removal done since, or a command of this run's own, has made the daemon's state this run's.
    if (daemonStateIsThisRuns()) trace("The recorded configuration removal was overtaken by this run");
    else void oweRemoval();
  }
  deleteTokens();
});
setChangeListener(watch);
onRemovalDone(deleteTokens);
onProviderSuccess(deleteTokensAfterAnswer);

// The record's first read, and the end of a logout or a sign-in attempt that a quit interrupted.
const loaded: Promise<void> = (async () => {
  await readStored();
  await storesLoaded();
  if (!accountReadRefused()) finishInterrupted();
  isLoaded = true;
})();

// Whatever the daemon holds of an ended session has been found, and its removal is owed, before
// any daemon command; then owed tokens may go.
const checked: Promise<void> = loaded.then(async () => {
  watch();
  await lookAtStart();
  deleteTokens();
});
installDaemonGate(checked);

// A quit can interrupt a logout after the clean-up was recorded, leaving the account's own record
// behind. Gives whether it did and the account has now been signed out.
function finishInterruptedLogout(): boolean {
  const token = useAccountStore.getState().state.bearer_token;
  if (!token || !record.tokens.includes(token)) return false;
  trace("Finishing a logout that a quit interrupted");
  useAccountStore.getState().reset();
  useTunnelConfigStore.getState().reset();
  return true;
}

// At start-up also a sign-in attempt after its token was issued, which leaves the tunnel record of
// the key it registered: its device goes with the token.
function finishInterrupted(): void {
  if (finishInterruptedLogout()) return;
  const token = useAccountStore.getState().state.bearer_token;
  if (!token && record.tokens.length > 0 && useTunnelConfigStore.getState().state) {
    trace("Dropping the tunnel record of a sign-in attempt that a quit interrupted");
    useTunnelConfigStore.getState().reset();
  }
}

// A focus of the window: the keychain, the daemon or the provider may answer again.
function onFocus(): void {
  void readStored();
  if (record.remove_config) retryRemovalNow();
  else deleteTokens();
}

// Listens for window focus while anything is owed, or the record could not be read.
function watch(): void {
  const needed = !recordKnown() || record.remove_config || record.tokens.length > 0;
  if (needed && !focusListener) {
    const listener = listenWindowFocus(onFocus);
    focusListener = listener;
    listener.catch(() => {
      if (focusListener === listener) focusListener = undefined;
    });
  } else if (!needed && focusListener) {
    const listener = focusListener;
    focusListener = undefined;
    listener.then((off) => off()).catch(() => undefined);
  }
}

function whenLoaded<T>(step: () => Promise<T>): Promise<T> {
  return isLoaded ? step() : loaded.then(step);
}

// A logout: records what is owed (in secure storage, before the removal is sent) and sets about it.
// The token is deleted only after `after` (its session's work under way) has settled. Resolves
// once the first try of the removal has ended, however it ended.
export function oweLogout(token: string | null | undefined, after: Promise<unknown>): Promise<void> {
  logoutBegins();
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
    await lastWrite();
    return {
      signedIn() {
        letGo(Promise.resolve());
        forgiveToken(token);
      },
      failed(after) {
        letGo(after);
        deleteTokens();
      },
    };
  });
}
