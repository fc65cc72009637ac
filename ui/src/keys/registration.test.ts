import { beforeEach, describe, expect, it, vi } from "vitest";
import { header, held, installFakeIpc, settle, type FakeIpc, type HttpCall, type HttpReply } from "../test/fakeIpc";
import type { AccountInformation, WireGuardDefaultConfig } from "../bridge/types";

let ipc: FakeIpc;

const ownRecord: WireGuardDefaultConfig = {
  id: "own",
  ipv4_address: "10.64.0.2",
  ipv4_netmask: 32,
  ipv6_address: "fd00:64::2",
  ipv6_netmask: 128,
  endpoint_port: 51820,
  dns: ["10.64.0.1", "10.64.0.2", "10.64.0.3"],
  keys: { public_key: "OWN-KEY", private_key: "OWN-PRIVATE" },
  selected_location: { country: "Sweden", city: "Malmo" },
};

const account = (fields: Partial<AccountInformation> = {}): AccountInformation => ({
  username: "alice",
  id: "t1",
  device_name: "old-name",
  bearer_token: "tok",
  account_created_at: 1,
  account_expires_at: 2,
  ips: { allocated: 1, available: 2 },
  is_active: true,
  ...fields,
});

const device = (id: string, keys: string[]) => ({
  id,
  device_name: `name-${id}`,
  ipv4_address: `10.64.1.${id.length}`,
  block_device_deletion: false,
  keys: keys.map((key) => ({ key })),
});

const traces = () => ipc.calls.filter((c) => c.cmd === "plugin:log|log" && c.args.level === 1).map((c) => c.args.message);

const newAddress = {
  id: "new",
  ipv4_address: "10.64.0.9",
  ipv4_netmask: 32,
  ipv6_address: "fd00:64::9",
  ipv6_netmask: 128,
  dns: ["10.64.0.1", "10.64.0.2", "10.64.0.3"],
};

interface Case {
  name: string;
  account: AccountInformation;
  record?: WireGuardDefaultConfig;
  devices?: ReturnType<typeof device>[] | "fail";
  postIps?: HttpReply;
  expectHttp: string[];
  expectCommands: string[];
  expectDeviceName?: string;
  expectRecord: "kept" | "none" | "new";
  rejects?: boolean;
}

const cases: Case[] = [
  {
    name: "an inactive account asks nothing",
    account: account({ is_active: false }),
    record: ownRecord,
    expectHttp: [],
    expectCommands: [],
    expectRecord: "kept",
  },
  {
    name: "an account without a token asks nothing",
    account: account({ bearer_token: undefined }),
    record: ownRecord,
    expectHttp: [],
    expectCommands: [],
    expectRecord: "kept",
  },
  {
    name: "own key on the third device, after devices with several keys, names this device",
    account: account(),
    record: ownRecord,
    devices: [device("a", ["x", "y"]), device("bb", ["z", "w"]), device("ccc", ["q", "OWN-KEY"])],
    expectHttp: ["GET /ips"],
    expectCommands: ["set_account_secret"],
    expectDeviceName: "name-ccc",
    expectRecord: "kept",
  },
  {
    name: "own key unknown at the device limit clears the record",
    account: account({ ips: { allocated: 3, available: 0 } }),
    record: ownRecord,
    devices: [device("a", ["x"])],
    expectHttp: ["GET /ips"],
    expectCommands: ["delete_wireguard_secret"],
    expectRecord: "none",
  },
  {
    name: "no record at the device limit only clears the empty record",
    account: account({ ips: { allocated: 3, available: 0 } }),
    devices: [device("a", ["x"])],
    expectHttp: ["GET /ips"],
    expectCommands: ["delete_wireguard_secret"],
    expectRecord: "none",
  },
  {
    name: "no record and a free slot registers a key and updates the daemon",
    account: account(),
    devices: [device("a", ["x"])],
    postIps: { status: 201, body: { data: newAddress } },
    expectHttp: ["GET /ips", "POST /ips"],
    expectCommands: ["set_wireguard_secret", "update_wireguard_configuration"],
    expectRecord: "new",
  },
  {
    name: "own key unknown with a free slot keeps the selected location of the old record",
    account: account(),
    record: ownRecord,
    devices: [],
    postIps: { status: 201, body: { data: newAddress } },
    expectHttp: ["GET /ips", "POST /ips"],
    expectCommands: ["set_wireguard_secret", "update_wireguard_configuration"],
    expectRecord: "new",
  },
  {
    name: "a refused key keeps the old record and updates with it",
    account: account(),
    record: ownRecord,
    devices: [],
    postIps: { status: 403, body: { message: "limit" } },
    expectHttp: ["GET /ips", "POST /ips"],
    expectCommands: ["update_wireguard_configuration"],
    expectRecord: "kept",
  },
  {
    name: "a refused key without a record sends nothing to the daemon",
    account: account(),
    devices: [],
    postIps: { status: 403 },
    expectHttp: ["GET /ips", "POST /ips"],
    expectCommands: [],
    expectRecord: "none",
  },
  {
    name: "a failed device list changes nothing and fails",
    account: account(),
    record: ownRecord,
    devices: "fail",
    expectHttp: ["GET /ips"],
    expectCommands: [],
    expectRecord: "kept",
    rejects: true,
  },
];

beforeEach(() => {
  vi.resetModules();
  ipc = installFakeIpc();
  for (const cmd of ["set_account_secret", "set_wireguard_secret", "delete_wireguard_secret", "delete_account_secret"]) {
    ipc.on(cmd, () => true);
  }
  ipc.on("update_wireguard_configuration", () => ({ status: true, message: "Configuration updated successfully" }));
});

describe("reconciliation of the device key", () => {
  it.each(cases)("$name", async (c) => {
    ipc.on("get_account_secret", () => c.account);
    ipc.on("get_wireguard_secret", () => (c.record ? c.record : Promise.reject("none")));
    ipc.provider = (call: HttpCall) => {
      if (call.method === "GET" && call.url.endsWith("/ips")) {
        return c.devices === "fail" ? { status: 500 } : { status: 200, body: { data: c.devices } };
      }
      if (call.method === "POST" && call.url.endsWith("/ips")) return c.postIps!;
      return { status: 404 };
    };
    const { useAccountStore, storesLoaded } = await import("../stores/account");
    const { useTunnelConfigStore } = await import("../stores/tunnel");
    const { reconcileDeviceKey } = await import("./registration");
    const { currentSession } = await import("../session/session");
    await storesLoaded();
    ipc.calls = [];

    const run = reconcileDeviceKey(useAccountStore.getState().state, {
      session: currentSession(),
      account: () => useAccountStore.getState().state,
      changeDeviceName: (name) => useAccountStore.getState().changeDeviceName(name),
    });
    if (c.rejects) await expect(run).rejects.toBeDefined();
    else await run;

    expect(ipc.http.map((h) => `${h.method} ${new URL(h.url).pathname.replace("/v3", "")}`)).toEqual(c.expectHttp);
    const commands = ipc.commands().filter((cmd) => !cmd.startsWith("plugin:"));
    expect(commands).toEqual(c.expectCommands);
    if (c.expectDeviceName) expect(useAccountStore.getState().state.device_name).toBe(c.expectDeviceName);

    const now = useTunnelConfigStore.getState().state;
    if (c.expectRecord === "kept") expect(now).toEqual(c.record);
    if (c.expectRecord === "none") expect(now).toBeUndefined();
    if (c.expectRecord === "new") {
      expect(now).toMatchObject({ ...newAddress, endpoint_port: 51820 });
      expect(now!.keys.public_key).not.toBe("OWN-KEY");
      expect(now!.selected_location).toEqual(c.record?.selected_location);
      const update = ipc.calls.find((x) => x.cmd === "update_wireguard_configuration")!.args.config;
      expect(update).toEqual({ private_key: now!.keys.private_key, ipv4: "10.64.0.9/32", ipv6: "fd00:64::9/128" });
      const posted = ipc.http.find((h) => h.method === "POST")!;
      expect(posted.body).toEqual({ key: now!.keys.public_key });
    }
    if (c.name.startsWith("a refused key keeps")) {
      const update = ipc.calls.find((x) => x.cmd === "update_wireguard_configuration")!.args.config;
      expect(update).toEqual({ private_key: "OWN-PRIVATE", ipv4: "10.64.0.2/32", ipv6: "fd00:64::2/128" });
    }
  });
});

describe("account refresh", () => {
  it("without a token sends nothing and gives true", async () => {
    ipc.on("get_account_secret", () => Promise.reject("none"));
    ipc.on("get_wireguard_secret", () => Promise.reject("none"));
    const { useAccountStore } = await import("../stores/account");
    await expect(useAccountStore.getState().fetch()).resolves.toBe(true);
    expect(ipc.http).toEqual([]);
  });

  it("waits for both keychain reads before it looks at the token", async () => {
    let releaseTunnel!: () => void;
    ipc.on("get_account_secret", () => account());
    ipc.on(
      "get_wireguard_secret",
      () => new Promise((resolve) => (releaseTunnel = () => resolve(ownRecord))),
    );
    ipc.provider = (call) =>
      call.url.endsWith("/users/me")
        ? { status: 200, body: { data: { username: "alice", ips: { allocated: 1, available: 2 }, expires_at: 9, created_at: 1, is_active: true } } }
        : { status: 200, body: { data: [device("ccc", ["OWN-KEY"])] } };
    const { useAccountStore } = await import("../stores/account");
    const fetching = useAccountStore.getState().fetch();
    await vi.waitFor(() => expect(traces()).toContain("Fetching account information from storage"));
    // Everything the refresh could do without waiting has run by the next task.
    await new Promise((r) => setTimeout(r, 0));
    expect(ipc.http).toEqual([]);
    releaseTunnel();
    await expect(fetching).resolves.toBe(true);
    // The stored key was found, so no new key was registered.
    expect(ipc.http.map((h) => h.method)).toEqual(["GET", "GET"]);
    expect(useAccountStore.getState().state).toMatchObject({ account_expires_at: 9, device_name: "name-ccc" });
  });

  it("logs a failed account request, keeps the record and still gives true", async () => {
    ipc.on("get_account_secret", () => account());
    ipc.on("get_wireguard_secret", () => ownRecord);
    ipc.provider = () => ({ status: 401, body: {} });
    const { useAccountStore } = await import("../stores/account");
    await expect(useAccountStore.getState().fetch()).resolves.toBe(true);
    expect(useAccountStore.getState().state).toEqual(account());
    const errors = ipc.calls.filter((c) => c.cmd === "plugin:log|log" && c.args.level === 5);
    expect(errors.map((c) => c.args.message)).toEqual([
      "Get request for user state failed: Unauthorized request, bearer token is invalid",
    ]);
  });

  it("takes the account reply's fields and keeps the others", async () => {
    ipc.on("get_account_secret", () => account());
    ipc.on("get_wireguard_secret", () => ownRecord);
    ipc.provider = (call) =>
      call.url.endsWith("/users/me")
        ? { status: 200, body: { data: { username: "bob", ips: { allocated: 2, available: 1 }, expires_at: 99, created_at: 50, is_active: false } } }
        : { status: 500 };
    const { useAccountStore } = await import("../stores/account");
    await useAccountStore.getState().fetch();
    expect(useAccountStore.getState().state).toEqual({
      ...account(),
      username: "bob",
      ips: { allocated: 2, available: 1 },
      account_expires_at: 99,
      is_active: false,
    });
    // Inactive: no device list was asked for.
    expect(ipc.http).toHaveLength(1);
  });
});

describe("registration", () => {
  it("fails when the keychain refuses the new tunnel record, keeps no record and gives the device back", async () => {
    ipc.on("get_account_secret", () => Promise.reject("none"));
    ipc.on("get_wireguard_secret", () => Promise.reject("none"));
    ipc.on("set_wireguard_secret", () => Promise.reject("invalid length 2, expected an array of length 3"));
    ipc.provider = (call) =>
      call.method === "POST"
        ? { status: 201, body: { data: { ...newAddress, dns: ["10.64.0.1", "10.64.0.2"] } } }
        : { status: 200, body: {} };
    const { registerDeviceKey, DeviceKeyNotStored } = await import("./registration");
    const { currentSession } = await import("../session/session");
    const { storesLoaded } = await import("../stores/account");
    const { useTunnelConfigStore } = await import("../stores/tunnel");
    await storesLoaded();
    const run = registerDeviceKey("tok", currentSession());
    await expect(run).rejects.toBeInstanceOf(DeviceKeyNotStored);
    await expect(run).rejects.toMatchObject({ reason: "invalid length 2, expected an array of length 3" });
    expect(useTunnelConfigStore.getState().state).toBeUndefined();
    const deletion = ipc.http.find((h) => h.method === "DELETE")!;
    expect(new URL(deletion.url).search).toBe("?ids[]=new");
    expect(deletion.headers).toContainEqual(["authorization", "Bearer tok"]);
  });

  it("stores the record before the store holds it, and writes it once", async () => {
    ipc.on("get_account_secret", () => Promise.reject("none"));
    ipc.on("get_wireguard_secret", () => Promise.reject("none"));
    let release!: () => void;
    ipc.on("set_wireguard_secret", () => new Promise((r) => (release = () => r(true))));
    ipc.provider = () => ({ status: 201, body: { data: newAddress } });
    const { registerDeviceKey } = await import("./registration");
    const { currentSession } = await import("../session/session");
    const { storesLoaded } = await import("../stores/account");
    const { useTunnelConfigStore } = await import("../stores/tunnel");
    await storesLoaded();
    const run = registerDeviceKey("tok", currentSession());
    await vi.waitFor(() => expect(ipc.commands()).toContain("set_wireguard_secret"));
    expect(useTunnelConfigStore.getState().state).toBeUndefined();
    release();
    await run;
    expect(useTunnelConfigStore.getState().state).toMatchObject(newAddress);
    expect(ipc.commands().filter((c) => c === "set_wireguard_secret")).toHaveLength(1);
  });
});

describe("work of a session", () => {
  const free = account();
  const full = account({ ips: { allocated: 3, available: 0 } });
  const requests = () => ipc.http.map((h) => `${h.method} ${new URL(h.url).pathname.replace("/v3", "")}`);

  async function load(stored: { account: AccountInformation; record?: WireGuardDefaultConfig }) {
    ipc.on("get_account_secret", () => stored.account);
    ipc.on("get_wireguard_secret", () => (stored.record ? stored.record : Promise.reject("none")));
    ipc.on("plugin:http|fetch_cancel", () => null);
    const accountModule = await import("../stores/account");
    const tunnel = await import("../stores/tunnel");
    const registration = await import("./registration");
    const session = await import("../session/session");
    await accountModule.storesLoaded();
    ipc.calls = [];
    const bound = () => ({
      session: session.currentSession(),
      account: () => accountModule.useAccountStore.getState().state,
      changeDeviceName: (name: string) => accountModule.useAccountStore.getState().changeDeviceName(name),
    });
    return { ...accountModule, ...tunnel, ...registration, ...session, bound };
  }

  it("a key stored by the keychain after its session ended is not used, and its device goes back with its token", async () => {
    const m = await load({ account: free });
    const write = held();
    ipc.on("set_wireguard_secret", () => write.enter().then(() => true));
    ipc.provider = (call) => (call.method === "POST" ? { status: 201, body: { data: newAddress } } : { status: 200, body: {} });
    const run = m.registerDeviceKey("tok", m.currentSession());
    await write.reached;
    m.endSession();
    write.release();
    await expect(run).rejects.toBeInstanceOf(m.SessionEnded);
    expect(m.useTunnelConfigStore.getState().state).toBeUndefined();
    await vi.waitFor(() => expect(requests()).toEqual(["POST /ips", "DELETE /ips"]));
    expect(new URL(ipc.http[1].url).search).toBe("?ids[]=new");
    expect(header(ipc.http[1], "authorization")).toBe("Bearer tok");
    expect(ipc.commands()).not.toContain("update_wireguard_configuration");
  });

  it("a registration sent before its session ended runs to its answer, gives the device back with its token, and the session's clean-up waits for that", async () => {
    const m = await load({ account: free });
    const reply = held();
    const giveBack = held();
    ipc.provider = (call) =>
      call.method === "POST"
        ? reply.enter().then(() => ({ status: 201, body: { data: newAddress } }))
        : giveBack.enter().then(() => ({ status: 200, body: {} }));
    const run = m.registerDeviceKey("tok", m.currentSession());
    await reply.reached;
    const ended = m.endSession();
    let settled = false;
    void ended.settled().then(() => (settled = true));
    reply.release();
    await giveBack.reached;
    expect(settled).toBe(false);
    giveBack.release();
    await expect(run).rejects.toBeInstanceOf(m.SessionEnded);
    await vi.waitFor(() => expect(settled).toBe(true));
    expect(ipc.commands()).not.toContain("plugin:http|fetch_cancel");
    expect(requests()).toEqual(["POST /ips", "DELETE /ips"]);
    expect(new URL(ipc.http[1].url).search).toBe("?ids[]=new");
    expect(header(ipc.http[1], "authorization")).toBe("Bearer tok");
    expect(ipc.commands().filter((c) => !c.startsWith("plugin:"))).toEqual([]);
    expect(m.useTunnelConfigStore.getState().state).toBeUndefined();
  });

  it("a registration of an ended session holds up no registration of the next one", async () => {
    const m = await load({ account: free });
    const first = held();
    let posts = 0;
    ipc.provider = (call) => {
      if (call.method !== "POST") return { status: 200, body: {} };
      posts += 1;
      const reply = { status: 201, body: { data: { ...newAddress, id: `dev-${posts}` } } };
      return posts === 1 ? first.enter().then(() => reply) : reply;
    };
    const earlier = m.registerDeviceKey("old", m.currentSession());
    let earlierSettled = false;
    earlier.catch(() => undefined).finally(() => (earlierSettled = true));
    await first.reached;
    const next = m.beginSession();
    await m.registerDeviceKey("new", next);
    // The next session's key went while the earlier registration was still waiting for its answer.
    expect(earlierSettled).toBe(false);
    expect(m.useTunnelConfigStore.getState().state).toMatchObject({ id: "dev-2" });
    first.release();
    await expect(earlier).rejects.toBeInstanceOf(m.SessionEnded);
    expect(m.useTunnelConfigStore.getState().state).toMatchObject({ id: "dev-2" });
  });

  it("a registration whose session ends before its send is not sent", async () => {
    const m = await load({ account: free });
    const fetch = held();
    ipc.before = (cmd) => (cmd === "plugin:http|fetch" ? fetch.enter() : undefined);
    ipc.provider = () => ({ status: 201, body: { data: newAddress } });
    const run = m.registerDeviceKey("tok", m.currentSession());
    await fetch.reached;
    m.endSession();
    fetch.release();
    await expect(run).rejects.toBeDefined();
    await vi.waitFor(() => expect(ipc.commands()).toContain("plugin:http|fetch_cancel"));
    expect(ipc.sent).toEqual([]);
    expect(m.useTunnelConfigStore.getState().state).toBeUndefined();
  });

  // The reconciliation began at the device limit with a record the provider does not know; while
  // it waits for the device list, something changes.
  it.each<[string, (m: Awaited<ReturnType<typeof load>>) => void, string[], string[]]>([
    ["nothing", () => undefined, ["GET /ips"], ["delete_wireguard_secret"]],
    [
      "the account, which now has a free slot",
      (m) => m.useAccountStore.getState().setInfo(free),
      ["GET /ips", "POST /ips"],
      ["set_account_secret", "set_wireguard_secret", "update_wireguard_configuration"],
    ],
    [
      "the device key",
      (m) => m.useTunnelConfigStore.getState().setConfig({ keys: { public_key: "NEW-KEY", private_key: "NEW-PRIVATE" } }),
      ["GET /ips"],
      ["set_wireguard_secret"],
    ],
    ["the session, which ended", (m) => m.endSession(), ["GET /ips"], []],
  ])("a reconciliation acts on what it finds after its wait: %s changed", async (_, change, http, commands) => {
    const m = await load({ account: full, record: ownRecord });
    const list = held();
    ipc.provider = (call) =>
      call.method === "GET"
        ? list.enter().then(() => ({ status: 200, body: { data: [device("a", ["x"])] } }))
        : { status: 201, body: { data: newAddress } };
    const run = m.reconcileDeviceKey(full, m.bound());
    await list.reached;
    change(m);
    list.release();
    await run.catch(() => undefined);
    await settle();
    expect(requests()).toEqual(http);
    expect(ipc.commands().filter((c) => !c.startsWith("plugin:"))).toEqual(commands);
  });

  it("a freed slot's registration queued behind a reconciliation that registered a key registers no second one", async () => {
    const m = await load({ account: free });
    const list = held();
    ipc.provider = (call) =>
      call.method === "GET"
        ? list.enter().then(() => ({ status: 200, body: { data: [] } }))
        : { status: 201, body: { data: newAddress } };
    const reconciling = m.reconcileDeviceKey(free, m.bound());
    await list.reached;
    const freed = m.registerFreedDeviceKey("tok", m.currentSession());
    expect(traces()).toContain("Device key work queued behind the one under way");
    list.release();
    await Promise.all([reconciling, freed]);
    expect(requests()).toEqual(["GET /ips", "POST /ips"]);
    const updates = ipc.calls.filter((c) => c.cmd === "update_wireguard_configuration");
    expect(updates.map((c) => c.args.config)).toEqual([
      expect.objectContaining({ ipv4: "10.64.0.9/32" }),
      expect.objectContaining({ ipv4: "10.64.0.9/32" }),
    ]);
  });
});
