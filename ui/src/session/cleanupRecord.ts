// The clean-up record: what ended sessions still owe (the daemon's removal, provider tokens to
// delete), kept in secure storage until done, so that a quit loses none of it. The owners of the
// debts change `record` and call `persist`; writes go in the order of the calls.
//
// A read that failed is no answer. Until a read of the stored record has succeeded, nothing is
// written over it, since it may hold debts of an earlier run: it is read again before each write,
// on a window focus and before a daemon command, and what it holds is merged into what became owed
// meanwhile. A stored text that is not a record is an answer: nothing in it can be used, and the
// next write replaces it.
import { delete_cleanup_secret, get_cleanup_secret, NO_RECORD, set_cleanup_secret } from "../bridge/commands";
import { describeError, error } from "../bridge/log";
import type { PendingCleanup } from "../bridge/types";

// What is owed now, in memory.
export const record: PendingCleanup = { remove_config: false, tokens: [] };

// Told what a read brought in: after the start-up read `late` is false; true for a record that
// could only be read later, whose tokens are already merged and whose removal the listener weighs.
type ReadListener = (stored: PendingCleanup, late: boolean) => void;

const DAMAGED = ["Deserialization failed", "Data is not UTF-8 encoded"];

// The stored record has been read, or found absent or damaged: it may be written.
let known = false;
let attempts = 0;
let reading: Promise<boolean> | undefined;
let written: Promise<unknown> = Promise.resolve();
let onRead: ReadListener = () => undefined;
let onChange: () => void = () => undefined;

export function setReadListener(listener: ReadListener): void {
  onRead = listener;
}

// Called after every change of the record and of whether it is known.
export function setChangeListener(listener: () => void): void {
  onChange = listener;
}

export function recordKnown(): boolean {
  return known;
}

// Reads the stored record unless that has already succeeded; joins a read under way. Gives
// whether the stored record is known now.
export function readStored(): Promise<boolean> {
  if (known) return Promise.resolve(true);
  reading ??= (async () => {
    const late = attempts++ > 0;
    let stored: PendingCleanup = { remove_config: false, tokens: [] };
    try {
      stored = await get_cleanup_secret();
    } catch (e) {
      if (DAMAGED.includes(e as string)) {
        error(`Pending clean-up is damaged and will be replaced: ${describeError(e)}`);
      } else if (e !== NO_RECORD) {
        error(`Pending clean-up could not be read: ${describeError(e)}`);
        return false;
      }
    }
    known = true;
    record.tokens = [...new Set([...stored.tokens, ...record.tokens])];
    onRead(stored, late);
    // Whatever became owed while the record could not be read goes on record now.
    if (late) persist();
    return true;
  })().finally(() => {
    reading = undefined;
    onChange();
  });
  return reading;
}

async function write(): Promise<void> {
  const snapshot: PendingCleanup = { remove_config: record.remove_config, tokens: [...record.tokens] };
  const done = !snapshot.remove_config && snapshot.tokens.length === 0;
  try {
    if (done) await delete_cleanup_secret();
    else await set_cleanup_secret(snapshot);
  } catch (e) {
    if (!done) error(`Pending clean-up could not be stored: ${describeError(e)}`);
  }
}

// Stores the record as it is now, or, while the stored record is not known, once a read of it has
// succeeded. A write is sent at once when it can be: the shell carries out keychain commands in
// order, so a step that follows a logout's record (the account's reset) never goes before it.
export function persist(): void {
  const previous = written;
  written = known
    ? Promise.all([previous, write()])
    : previous.then(async () => {
        if (await readStored()) await write();
      });
  onChange();
}

// Settles once the last write asked for has been answered, or was not sent.
export function lastWrite(): Promise<unknown> {
  return written;
}
