// AccountStore: the account record, kept in the keychain through the back end.
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { delete_account_secret, get_account_secret, NO_RECORD, set_account_secret } from "../bridge/commands";
import { describeError, error, trace } from "../bridge/log";
import type { AccountInformation } from "../bridge/types";
import { setBearerTokenSource } from "../api/client";
import { getUsersMe } from "../api/operations";
import { toast } from "sonner";
import { atDeviceLimit, DeviceKeyNotStored, reconcileDeviceKey } from "../keys/registration";
import { hydrated, keychainStorage, type Persisted } from "./persist";
import { currentSession, SessionEnded } from "../session/session";
import { useTunnelConfigStore } from "./tunnel";

export const defaultAccount = (): AccountInformation => ({
  username: "KorvoVPNUser",
  device_name: "KorvoVPN",
  account_created_at: 0,
  account_expires_at: 0,
  ips: { allocated: 0, available: 0 },
  is_active: true,
});

// The keychain refused the start's read of the account record: the defaults show, but nobody has
// said that no one is signed in.
let readRefused = false;

export function accountReadRefused(): boolean {
  return readRefused;
}

export const accountStorage = keychainStorage<AccountInformation>({
  async read() {
    try {
      return await get_account_secret();
    } catch (e) {
      if (e !== NO_RECORD) readRefused = true;
      return undefined;
    }
  },
  write: (record) => set_account_secret(record),
  remove: () => delete_account_secret(),
  // Every change is written, the defaults included.
  writes: (record): record is AccountInformation => record !== undefined,
});

interface AccountStore extends Persisted<AccountInformation> {
  state: AccountInformation;
  fetch(): Promise<boolean>;
  isAuthenticated(): boolean;
  setInfo(account: AccountInformation): void;
  getIfMaxDevices(): boolean;
  changeUserName(name: string): void;
  changeDeviceName(name: string): void;
  reset(): void;
}

// Both records come from the keychain; nothing may act on the device key before both are read.
export function storesLoaded(): Promise<void> {
  return Promise.all([hydrated(useAccountStore), hydrated(useTunnelConfigStore)]).then(() => undefined);
}

export const useAccountStore = create<AccountStore>()(
  persist(
    (set, get, api) => ({
      state: defaultAccount(),
      async fetch() {
        try {
          trace("Fetching account information from storage");
          // Bound to the session it began in: a logout (or a sign-in) while this runs ends its
          // say over the record.
          const session = currentSession();
          await storesLoaded();
          const account = get().state;
          const token = account.bearer_token;
          if (!token) return true;
          const current = () => session.current() && get().state.bearer_token === token;
          try {
            const reply = await getUsersMe(account, session.signal);
            if (!current()) throw new SessionEnded();
            const { username, ips, expires_at, is_active } = reply.data;
            const next: AccountInformation = {
              ...get().state,
              username,
              ips,
              account_expires_at: expires_at,
              is_active,
            };
            set({ state: next });
            await reconcileDeviceKey(next, {
              session,
              account: () => get().state,
              changeDeviceName: (name) => get().changeDeviceName(name),
            });
          } catch (e) {
            if (!current()) {
              trace("Account refresh dropped: the account changed meanwhile");
              return true;
            }
            error(`Get request for user state failed: ${describeError(e)}`);
            // A key registered for this device could not be kept: the user has to know.
            if (e instanceof DeviceKeyNotStored) toast.error("Unknown error has occurred");
          }
          return true;
        } catch (e) {
          error(`Fetch account failed: ${describeError(e)}`);
          return false;
        }
      },
      isAuthenticated() {
        const token = get().state.bearer_token;
        return typeof token === "string" && token.length > 0;
      },
      setInfo(account) {
        set({ state: account });
      },
      getIfMaxDevices() {
        return atDeviceLimit(get().state.ips);
      },
      changeUserName(username) {
        set({ state: { ...get().state, username } });
      },
      changeDeviceName(device_name) {
        set({ state: { ...get().state, device_name } });
      },
      reset() {
        api.persist.clearStorage();
        set({ state: defaultAccount() });
      },
    }),
    {
      name: "account-storage",
      storage: accountStorage as never,
      partialize: (s) => ({ state: s.state }),
    },
  ),
);

setBearerTokenSource(() => useAccountStore.getState().state.bearer_token);
