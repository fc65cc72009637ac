// ServiceStateStore: the daemon's kill-switch and auto-connect state.
import { create } from "zustand";
import { get_initial_state, set_auto_connect_startup, set_kill_switch } from "../bridge/commands";
import { describeError, warn } from "../bridge/log";
import type { Response } from "../bridge/types";

interface Flags {
  kill_switch: boolean;
  auto_restart: boolean;
}

interface ServiceStateData {
  init: boolean;
  state: Flags;
  loading_state: Flags;
}

interface ServiceStateStore extends ServiceStateData {
  fetch_latest(): Promise<void>;
  set_kill_switch(flag: boolean): Promise<void>;
  set_auto_restart(flag: boolean): Promise<void>;
}

export const useServiceStateStore = create<ServiceStateStore>()((set, get) => {
  // Sends one flag to the daemon; the reply's status becomes the flag, and a failure leaves it.
  const sendFlag = async (flag: keyof Flags, value: boolean, command: (value: boolean) => Promise<Response>) => {
    set({ loading_state: { ...get().loading_state, [flag]: true } });
    try {
      const reply = await command(value);
      set({
        init: true,
        state: { ...get().state, [flag]: reply.status },
        loading_state: { ...get().loading_state, [flag]: false },
      });
    } catch (e) {
      console.error(`set_${flag} error:`, e);
      set({ loading_state: { ...get().loading_state, [flag]: false } });
    }
  };

  return {
    init: false,
    state: { kill_switch: false, auto_restart: false },
    loading_state: { kill_switch: false, auto_restart: false },

    async fetch_latest() {
      const { init, state } = get();
      // One copy of the data, applied at every step; each step writes back all of it.
      const copy: ServiceStateData = {
        init,
        state: { ...state },
        loading_state: { kill_switch: true, auto_restart: true },
      };
      set({ ...copy });
      try {
        const reply = await get_initial_state();
        copy.init = true;
        copy.state = { auto_restart: reply.auto_restart ?? false, kill_switch: reply.kill_switch };
        set({ ...copy });
      } catch (e) {
        console.error(e);
        warn(`ServiceState: ${describeError(e)}`);
      }
      copy.loading_state = { kill_switch: false, auto_restart: false };
      set({ ...copy });
    },

    set_kill_switch: (value) => sendFlag("kill_switch", value, set_kill_switch),
    set_auto_restart: (value) => sendFlag("auto_restart", value, set_auto_connect_startup),
  };
});
