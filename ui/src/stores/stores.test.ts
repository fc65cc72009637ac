import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeIpc, type FakeIpc } from "../test/fakeIpc";
import { fromEnvelope, keychainStorage, toEnvelope } from "./persist";

let ipc: FakeIpc;

const record = {
  id: "dev-1",
  ipv4_address: "10.64.0.2",
  ipv4_netmask: 32,
  ipv6_address: "fd00:64::2",
  ipv6_netmask: 128,
  endpoint_port: 51820,
  dns: ["10.64.0.1", "10.64.0.1", "10.64.0.1"],
  keys: { public_key: "pub", private_key: "priv" },
};

beforeEach(() => {
  vi.resetModules();
  ipc = installFakeIpc();
});

async function loadStores() {
  const account = await import("./account");
  const tunnel = await import("./tunnel");
  await account.storesLoaded();
  return { ...account, ...tunnel };
}

describe("persistence envelope", () => {
  it("hands the store facility {state: {state: record}} with no version and takes the record back", () => {
    const envelope = toEnvelope(record);
    expect(envelope).toEqual({ state: { state: record } });
    expect("version" in envelope).toBe(false);
    expect(fromEnvelope({ state: { state: record }, version: 0 })).toBe(record);
  });

  it("does not write again a record its owner has stored already, and writes any other", async () => {
    const writes: unknown[] = [];
    const storage = keychainStorage<typeof record>({
      read: async () => undefined,
      write: async (r) => writes.push(r),
      remove: async () => true,
    });
    storage.alreadyStored(record);
    storage.setItem("x", { state: { state: record }, version: 0 });
    const other = { ...record, id: "dev-2" };
    storage.setItem("x", { state: { state: other }, version: 0 });
    storage.setItem("x", { state: { state: record }, version: 0 });
    expect(writes).toEqual([other, record]);
  });
});

describe("stores in the keychain", () => {
  it("start from the defaults when nothing is stored, and write nothing back on reading", async () => {
    ipc.on("get_account_secret", () => Promise.reject("No matching entry found in secure storage"));
    ipc.on("get_wireguard_secret", () => Promise.reject("No matching entry found in secure storage"));
    const { useAccountStore, useTunnelConfigStore } = await loadStores();
    expect(useAccountStore.getState().isAuthenticated()).toBe(false);
    expect(useAccountStore.getState().getIfMaxDevices()).toBe(true);
    expect(useTunnelConfigStore.getState().state).toBeUndefined();
    expect(ipc.commands().filter((c) => !c.startsWith("plugin:log"))).toEqual([
      "get_wireguard_secret",
      "get_account_secret",
    ]);
    const logs = ipc.calls.filter((c) => c.cmd === "plugin:log|log").map((c) => c.args.message);
    expect(logs).toContain(
      "Fetch wireguard configuration failed: No matching entry found in secure storage",
    );
  });

  it("reset of the account deletes the stored record, then stores the defaults", async () => {
    ipc.on("get_account_secret", () => ({ ...defaultsWithToken() }));
    ipc.on("get_wireguard_secret", () => record);
    ipc.on("delete_account_secret", () => true);
    ipc.on("set_account_secret", () => true);
    const { useAccountStore } = await loadStores();
    expect(useAccountStore.getState().isAuthenticated()).toBe(true);
    ipc.calls = [];
    useAccountStore.getState().reset();
    expect(ipc.calls.map((c) => c.cmd)).toEqual(["delete_account_secret", "set_account_secret"]);
    expect(ipc.calls[1].args.account).toEqual({
      username: "KorvoVPNUser",
      device_name: "KorvoVPN",
      account_created_at: 0,
      account_expires_at: 0,
      ips: { allocated: 0, available: 0 },
      is_active: true,
    });
  });

  it("the tunnel record: a location only with a record, a reset removes it without writing", async () => {
    ipc.on("get_account_secret", () => Promise.reject("none"));
    ipc.on("get_wireguard_secret", () => Promise.reject("none"));
    ipc.on("set_wireguard_secret", () => true);
    ipc.on("delete_wireguard_secret", () => true);
    const { useTunnelConfigStore } = await loadStores();
    ipc.calls = [];
    useTunnelConfigStore.getState().setSelectedLocation({ country: "Sweden", city: "Malmo" });
    expect(ipc.calls).toEqual([]);

    useTunnelConfigStore.getState().setConfig(record);
    useTunnelConfigStore.getState().setSelectedLocation({ country: "Sweden", city: "Malmo" });
    useTunnelConfigStore.getState().setConfig({ id: "dev-2" });
    const writes = ipc.calls.filter((c) => c.cmd === "set_wireguard_secret");
    expect(writes).toHaveLength(3);
    expect(writes[2].args.config).toEqual({
      ...record,
      id: "dev-2",
      selected_location: { country: "Sweden", city: "Malmo" },
    });

    ipc.calls = [];
    useTunnelConfigStore.getState().reset();
    expect(useTunnelConfigStore.getState().state).toBeUndefined();
    expect(ipc.calls.map((c) => c.cmd)).toEqual(["delete_wireguard_secret"]);
  });
});

function defaultsWithToken() {
  return {
    username: "alice",
    id: "tok-id",
    device_name: "laptop",
    bearer_token: "tok",
    account_created_at: 1,
    account_expires_at: 2,
    ips: { allocated: 1, available: 4 },
    is_active: true,
  };
}

describe("service state", () => {
  it("a failing first read leaves both switches off and not busy; a later failure keeps the last values", async () => {
    const { useServiceStateStore } = await import("./serviceState");
    ipc.on("get_initial_state", () => Promise.reject("transport error"));
    await useServiceStateStore.getState().fetch_latest();
    expect(useServiceStateStore.getState()).toMatchObject({
      init: false,
      state: { kill_switch: false, auto_restart: false },
      loading_state: { kill_switch: false, auto_restart: false },
    });

    ipc.on("get_initial_state", () => ({ kill_switch: true, auto_restart: null }));
    await useServiceStateStore.getState().fetch_latest();
    expect(useServiceStateStore.getState()).toMatchObject({ init: true, state: { kill_switch: true, auto_restart: false } });

    ipc.on("get_initial_state", () => Promise.reject("transport error"));
    await useServiceStateStore.getState().fetch_latest();
    expect(useServiceStateStore.getState()).toMatchObject({
      init: true,
      state: { kill_switch: true, auto_restart: false },
      loading_state: { kill_switch: false, auto_restart: false },
    });
    const warnings = ipc.calls.filter((c) => c.cmd === "plugin:log|log" && c.args.level === 4);
    expect(warnings[0].args.message).toBe("ServiceState: transport error");
  });

  it.each([
    ["switched on", { status: true, message: "Kill switch enabled" }, true],
    ["refused", { status: false, message: "Error: pf" }, false],
  ])("the kill switch shows the reply's status when %s", async (_, reply, shown) => {
    const { useServiceStateStore } = await import("./serviceState");
    ipc.on("set_kill_switch", () => reply);
    await useServiceStateStore.getState().set_kill_switch(true);
    expect(useServiceStateStore.getState().state.kill_switch).toBe(shown);
    expect(useServiceStateStore.getState().loading_state.kill_switch).toBe(false);
  });

  it("the auto-connect switch sends its own command and shows its reply's status, leaving the kill switch", async () => {
    const { useServiceStateStore } = await import("./serviceState");
    ipc.on("set_auto_connect_startup", () => ({ status: true, message: "Auto connect enabled" }));
    await useServiceStateStore.getState().set_auto_restart(true);
    expect(ipc.calls.find((c) => c.cmd === "set_auto_connect_startup")!.args).toEqual({ status: true });
    expect(useServiceStateStore.getState()).toMatchObject({
      init: true,
      state: { kill_switch: false, auto_restart: true },
      loading_state: { kill_switch: false, auto_restart: false },
    });
  });

  it("a failing kill-switch command keeps the shown state", async () => {
    const { useServiceStateStore } = await import("./serviceState");
    ipc.on("set_kill_switch", () => Promise.reject({ status: false, message: "transport error" }));
    await useServiceStateStore.getState().set_kill_switch(true);
    expect(useServiceStateStore.getState().state.kill_switch).toBe(false);
    expect(useServiceStateStore.getState().loading_state.kill_switch).toBe(false);
  });
});
