// TunnelConfigStore: the tunnel record, kept in the keychain through the back end.
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { delete_wireguard_secret, get_wireguard_secret, set_wireguard_secret } from "../bridge/commands";
import { describeError, error, trace } from "../bridge/log";
import type { SelectedLocation, WireGuardDefaultConfig } from "../bridge/types";
import { keychainStorage, type Persisted } from "./persist";
import type { Session } from "../session/session";

export const tunnelStorage = keychainStorage<WireGuardDefaultConfig>({
  async read() {
    trace("Fetching wireguard configuration from storage");
    try {
      return await get_wireguard_secret();
    } catch (e) {
      error(`Fetch wireguard configuration failed: ${describeError(e)}`);
      return undefined;
    }
  },
  write: (record) => set_wireguard_secret(record),
  remove: () => delete_wireguard_secret(),
  writes: (record): record is WireGuardDefaultConfig => record !== undefined && record !== null,
});

interface TunnelConfigStore extends Persisted<WireGuardDefaultConfig> {
  setConfig(fields: Partial<WireGuardDefaultConfig>): void;
  // Like setConfig, but the keychain takes the record first: the store changes only once it is
  // stored, and a refusal reaches the caller with the store unchanged. The fields belong to
  // `session`: once it has ended they are neither written nor merged (SessionEnded).
  storeConfig(fields: Partial<WireGuardDefaultConfig>, session: Session): Promise<void>;
  setSelectedLocation(location: SelectedLocation): void;
  reset(): void;
}

export const useTunnelConfigStore = create<TunnelConfigStore>()(
  persist(
    (set, get, api) => ({
      state: undefined,
      setConfig(fields) {
        set({ state: { ...(get().state ?? {}), ...fields } as WireGuardDefaultConfig });
      },
      async storeConfig(fields, session) {
        session.check();
        const record = { ...(get().state ?? {}), ...fields } as WireGuardDefaultConfig;
        await set_wireguard_secret(record);
        // Written before the session ended, the stored copy goes with that session's reset.
        session.check();
        tunnelStorage.alreadyStored(record);
        set({ state: record });
      },
      setSelectedLocation(selected_location) {
        const current = get().state;
        if (!current) return;
        set({ state: { ...current, selected_location } });
      },
      reset() {
        set({ state: undefined });
        api.persist.clearStorage();
      },
    }),
    {
      name: "wireguard-storage",
      storage: tunnelStorage,
      partialize: (s) => ({ state: s.state }),
    },
  ),
);
