// Keychain persistence for the state stores. The store facility keeps an envelope
// {state, version}; of each store only {state: record} is persisted, and the keychain holds the
// bare record. Reads hand the facility the envelope without a version, so no migration runs.
import type { PersistStorage, StorageValue } from "zustand/middleware";

export interface Persisted<R> {
  state: R | undefined;
}

export function toEnvelope<R>(record: R): StorageValue<Persisted<R>> {
  return { state: { state: record } };
}

export function fromEnvelope<R>(value: StorageValue<Persisted<R>>): R | undefined {
  return value.state.state;
}

export interface KeychainItem<R> {
  read(): Promise<R | undefined>;
  write(record: R): Promise<unknown>;
  remove(): Promise<unknown>;
  // Whether a change to this record is written at all (the tunnel store skips "no record").
  writes?(record: R | undefined): record is R;
}

export interface KeychainStorage<R> extends PersistStorage<Persisted<R>> {
  // The keychain already holds this record (its owner wrote it and waited): the change that puts
  // it into the store writes nothing.
  alreadyStored(record: R): void;
}

export function keychainStorage<R>(item: KeychainItem<R>): KeychainStorage<R> {
  let stored: R | undefined;
  return {
    async getItem() {
      const record = await item.read();
      return record === undefined ? null : toEnvelope(record);
    },
    setItem(_name, value) {
      const record = fromEnvelope(value);
      if (stored !== undefined && record === stored) {
        stored = undefined;
        return;
      }
      stored = undefined;
      const shouldWrite = item.writes ? item.writes(record) : record !== undefined;
      if (!shouldWrite) return;
      // Nobody waits for this write and its failure is not reported.
      item.write(record as R).catch(() => undefined);
    },
    removeItem() {
      item.remove().catch(() => undefined);
    },
    alreadyStored(record) {
      stored = record;
    },
  };
}

// Resolves once a persisted store has finished its first read.
export function hydrated(store: {
  persist: { hasHydrated(): boolean; onFinishHydration(cb: () => void): () => void };
}): Promise<void> {
  if (store.persist.hasHydrated()) return Promise.resolve();
  return new Promise((resolve) => {
    const off = store.persist.onFinishHydration(() => {
      off();
      resolve();
    });
  });
}
