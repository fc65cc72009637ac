// The session that account work belongs to. A sign-in attempt begins one and a logout ends it;
// between a logout and the next attempt a signed-out session runs. Work captures the session it was
// created in and looks at it after every wait: once that session has ended, the work stores
// nothing, sends nothing to the daemon and makes no further request with its token. The session's
// signal is aborted when it ends, which cancels the requests made with it; its timers never fire
// after it; and the work it must still see through (a registration already sent) is tracked, so
// that its clean-up can wait for it.
import { create } from "zustand";

export class SessionEnded extends Error {
  constructor() {
    super("the session this work began in has ended");
    this.name = "SessionEnded";
  }
}

export interface Session {
  readonly id: number;
  // Aborted when the session ends: requests made with it are cancelled.
  readonly signal: AbortSignal;
  current(): boolean;
  // Throws SessionEnded once the session is no longer the current one.
  check(): void;
  // Runs `fn` after `ms` unless the session has ended by then.
  timeout(fn: () => void, ms: number): void;
  // Work that runs to its end even if the session ends meanwhile; `settled` waits for it.
  track<T>(work: Promise<T>): Promise<T>;
  // Resolves once no tracked work of this session is left.
  settled(): Promise<void>;
}

class SessionState implements Session {
  private readonly controller = new AbortController();
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  private readonly work = new Set<Promise<unknown>>();
  private ended = false;

  constructor(readonly id: number) {}

  get signal(): AbortSignal {
    return this.controller.signal;
  }

  current(): boolean {
    return !this.ended;
  }

  check(): void {
    if (this.ended) throw new SessionEnded();
  }

  timeout(fn: () => void, ms: number): void {
    if (this.ended) return;
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      if (!this.ended) fn();
    }, ms);
    this.timers.add(timer);
  }

  track<T>(work: Promise<T>): Promise<T> {
    this.work.add(work);
    const done = () => void this.work.delete(work);
    work.then(done, done);
    return work;
  }

  async settled(): Promise<void> {
    while (this.work.size > 0) await Promise.allSettled([...this.work]);
  }

  end(): void {
    this.ended = true;
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
    this.controller.abort(new SessionEnded());
  }
}

let serial = 0;
let active = new SessionState(serial);
const endListeners: Array<(ended: Session) => void> = [];

// The session's number, for views that key what they show by it.
export const useSessionId = create<{ id: number }>()(() => ({ id: active.id }));

export function currentSession(): Session {
  return active;
}

// Called with each session that ends, after its signal has been aborted.
export function onSessionEnd(listener: (ended: Session) => void): void {
  endListeners.push(listener);
}

// Ends the current session (its requests are cancelled, its timers dropped) and starts the next
// one; gives the one that ended.
export function endSession(): Session {
  const ended = active;
  serial += 1;
  active = new SessionState(serial);
  ended.end();
  useSessionId.setState({ id: active.id });
  for (const listener of endListeners) listener(ended);
  return ended;
}

// A sign-in attempt: whatever the previous session still does ends here.
export function beginSession(): Session {
  endSession();
  return active;
}
