// The session that account work belongs to: a sign-in attempt begins one, a logout ends it. Work
// begun in a session captures it and looks at it after every wait; once it has ended, the work
// stores nothing, sends nothing to the daemon and makes no further request with its token. Each
// session's signal is aborted when it ends, which cancels the requests made with it.
import { create } from "zustand";

export class SessionEnded extends Error {
  constructor() {
    super("the session this work began in has ended");
    this.name = "SessionEnded";
  }
}

export interface Session {
  // Aborted when the session ends: requests made with it are cancelled.
  readonly signal: AbortSignal;
  current(): boolean;
  // Throws SessionEnded once the session is no longer the current one.
  check(): void;
}

let serial = 0;
let controller = new AbortController();

export function currentSession(): Session {
  const mine = serial;
  return {
    signal: controller.signal,
    current: () => serial === mine,
    check() {
      if (serial !== mine) throw new SessionEnded();
    },
  };
}

export function endSession(): void {
  serial += 1;
  const ended = controller;
  controller = new AbortController();
  ended.abort(new SessionEnded());
}

// A sign-in attempt: whatever the previous session still does ends here.
export function beginSession(): Session {
  endSession();
  return currentSession();
}

// Sign-in waits while the daemon is still removing the configuration of the last logout.
interface SignInGate {
  removals: number;
}

export const useSignInGate = create<SignInGate>()(() => ({ removals: 0 }));

export function holdSignInUntil(removal: Promise<unknown>): void {
  useSignInGate.setState((s) => ({ removals: s.removals + 1 }));
  const done = () => useSignInGate.setState((s) => ({ removals: s.removals - 1 }));
  removal.then(done, done);
}

const held = (gate: SignInGate) => gate.removals > 0;
export const signInHeld = () => held(useSignInGate.getState());
// The same, for a view that redraws when it changes.
export const useSignInHeld = () => useSignInGate(held);
