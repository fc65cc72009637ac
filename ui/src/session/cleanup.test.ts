import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PendingCleanup, Response } from "../bridge/types";
import { held, installFakeIpc, settle, type FakeIpc } from "../test/fakeIpc";

const NOT_FOUND = "No matching entry found in secure storage";
const REMOVED: Response = { status: false, message: "Configuration removed" };
const TRANSPORT: Response = { status: false, message: "transport error" };

let ipc: FakeIpc;
// The keychain's clean-up item.
let stored: PendingCleanup | undefined;
// How the daemon answers the next removal: a reply, or a failure to reject with.
let removal: () => Promise<Response>;
// What the daemon holds.
let daemon: { config: unknown; kill_switch: boolean };

const daemonCommands = () =>
  ipc.commands().filter((c) => !c.startsWith("plugin:") && !c.endsWith("_secret"));
const tokenDeletions = () => ipc.sent.filter((h) => h.method === "DELETE" && h.url.includes("/tokens"));
const errors = () => ipc.calls.filter((c) => c.cmd === "plugin:log|log" && c.args.level === 5).map((c) => c.args.message);

// The note of a session that ran here, kept outside the keychain.
const NOTE = "korvo-session-note";
const REFUSED = "Couldn't access platform secure storage: User interaction is not allowed.";

beforeEach(() => {
  vi.resetModules();
  localStorage.clear();
  ipc = installFakeIpc();
  stored = undefined;
  removal = async () => REMOVED;
  ipc.on("get_account_secret", () => Promise.reject(NOT_FOUND));
  ipc.on("get_wireguard_secret", () => Promise.reject(NOT_FOUND));
  ipc.on("get_cleanup_secret", () => stored ?? Promise.reject(NOT_FOUND));
  ipc.on("set_cleanup_secret", (args) => {
    stored = structuredClone(args.cleanup as PendingCleanup);
    return true;
  });
  ipc.on("delete_cleanup_secret", () => {
    if (!stored) return Promise.reject(NOT_FOUND);
    stored = undefined;
    return true;
  });
  ipc.on("remove_all_config", () => removal());
  daemon = { config: null, kill_switch: false };
  ipc.on("set_kill_switch", (args) => {
    daemon.kill_switch = args.status as boolean;
    return { status: daemon.kill_switch, message: `Kill switch ${daemon.kill_switch ? "enabled" : "disabled"}` };
  });
  ipc.on("get_initial_state", () => ({ kill_switch: daemon.kill_switch, auto_restart: false }));
  ipc.on("get_wireguard_configuration", () => ({ config: daemon.config }));
  ipc.on("update_wireguard_configuration", () => ({ status: true, message: "Configuration updated successfully" }));
  ipc.provider = () => ({ status: 200, body: {} });
});

afterEach(() => {
  vi.useRealTimers();
});

// Lets pending promise chains run; under fake timers without moving the clock.
async function flush(): Promise<void> {
  if (!vi.isFakeTimers()) return settle();
  for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(0);
}

const ACCOUNT = {
  username: "alice",
  id: "t1",
  device_name: "mac",
  account_created_at: 1,
  account_expires_at: 2,
  ips: { allocated: 1, available: 1 },
  is_active: true,
};

async function load() {
  const cleanup = await import("./cleanup");
  const commands = await import("../bridge/commands");
  return { ...cleanup, ...commands };
}

describe("a logout's removal", () => {
  it.each<[string, () => Promise<Response>, boolean]>([
    ["the daemon removed the configuration", async () => REMOVED, false],
    ["the daemon cannot be reached", () => Promise.reject(TRANSPORT), true],
    ["the daemon's removal failed", async () => ({ status: false, message: "Error: pf is busy" }), true],
    ["the tunnel is still marked connected", async () => ({ status: true, message: "Configuration removed" }), true],
  ])("when %s: recorded first, then sent; what stays owed, and what the next daemon commands do", async (_, answer, owed) => {
    vi.useFakeTimers();
    const m = await load();
    removal = answer;
    await m.oweLogout("old", Promise.resolve());

    expect(ipc.commands().filter((c) => c === "set_cleanup_secret" || c === "remove_all_config").slice(0, 2)).toEqual([
      "set_cleanup_secret",
      "remove_all_config",
    ]);
    expect(ipc.calls.find((c) => c.cmd === "set_cleanup_secret")!.args.cleanup).toEqual({ remove_config: true, tokens: ["old"] });
    await flush();
    if (owed) {
      expect(stored).toEqual({ remove_config: true, tokens: ["old"] });
      expect(tokenDeletions()).toEqual([]);
      const failure = (await answer().catch((e) => e)) as Response;
      expect(errors()).toContain(`Configuration removal failed and stays owed: ${failure.message}`);
    } else {
      expect(stored).toBeUndefined();
      expect(tokenDeletions().map((h) => h.headers.find(([n]) => n === "authorization")?.[1])).toEqual(["Bearer old"]);
    }

    // A command that changes the daemon's state goes only after a done removal; one that reads goes
    // in any case, after a try.
    ipc.calls = [];
    const change = await m.set_kill_switch(true).then(
      (reply) => ({ reply }),
      (failure) => ({ failure }),
    );
    if (owed) {
      expect(change).toEqual({ failure: expect.objectContaining({ status: false }) });
      expect(daemonCommands()).toEqual(["remove_all_config"]);
    } else {
      expect(change).toEqual({ reply: { status: true, message: "Kill switch enabled" } });
      expect(daemonCommands()).toEqual(["set_kill_switch"]);
    }
    ipc.calls = [];
    await expect(m.get_initial_state()).resolves.toEqual({ kill_switch: !owed, auto_restart: false });
    expect(daemonCommands()).toEqual(owed ? ["remove_all_config", "get_initial_state"] : ["get_initial_state"]);
  });

  it("is sent once the keychain has taken the record of it", async () => {
    const m = await load();
    const write = held();
    ipc.on("set_cleanup_secret", (args) => write.enter().then(() => (stored = args.cleanup as PendingCleanup) && true));
    const owing = m.oweLogout("old", Promise.resolve());
    await write.reached;
    await settle();
    expect(ipc.commands()).not.toContain("remove_all_config");
    write.release();
    await owing;
    expect(ipc.commands()).toContain("remove_all_config");
  });

  it("is tried again after 1, 2 and 4 s, at once on a focus of the window, and the deletion follows the done removal", async () => {
    vi.useFakeTimers();
    const m = await load();
    removal = () => Promise.reject(TRANSPORT);
    await m.oweLogout("old", Promise.resolve());
    const tries = () => ipc.commands().filter((c) => c === "remove_all_config").length;
    expect(tries()).toBe(1);
    for (const [wait, count] of [[999, 1], [1, 2], [1999, 2], [1, 3], [3999, 3], [1, 4]]) {
      await vi.advanceTimersByTimeAsync(wait);
      expect(tries()).toBe(count);
    }
    ipc.emit("window-focus");
    await flush();
    expect(tries()).toBe(5);
    expect(tokenDeletions()).toEqual([]);

    removal = async () => REMOVED;
    ipc.emit("window-focus");
    await flush();
    expect(tries()).toBe(6);
    expect(tokenDeletions()).toHaveLength(1);
    expect(stored).toBeUndefined();
    // Done: no more tries.
    await vi.advanceTimersByTimeAsync(60_000);
    expect(tries()).toBe(6);
  });

  it("a logout while a removal is under way owes one more: the earlier answer does not count for it", async () => {
    const m = await load();
    const first = held();
    let calls = 0;
    removal = () => (++calls === 1 ? first.enter().then(() => REMOVED) : Promise.resolve(REMOVED));
    const a = m.oweLogout("a", Promise.resolve());
    await first.reached;
    const b = m.oweLogout("b", Promise.resolve());
    first.release();
    await Promise.all([a, b]);
    await flush();
    expect(calls).toBe(2);
    expect(tokenDeletions()).toHaveLength(2);
    expect(stored).toBeUndefined();
  });

  it("a token's deletion waits for its session's work", async () => {
    const m = await load();
    const work = held();
    const after = work.enter();
    (await m.oweIssued("issued")).failed(after);
    await flush();
    expect(stored).toEqual({ remove_config: false, tokens: ["issued"] });
    expect(tokenDeletions()).toEqual([]);
    work.release();
    await flush();
    expect(tokenDeletions()).toHaveLength(1);
    expect(stored).toBeUndefined();
  });
});

describe("commands that change the daemon's state", () => {
  const CHANGING: Array<[string, (m: Awaited<ReturnType<typeof load>>) => Promise<unknown>]> = [
    ["set_wireguard_configuration", (m) =>
      m.set_wireguard_configuration({
        endpoint: "se-sto.pool.example:51820",
        addresses: ["10.64.0.2/32", "fd00::2/128"],
        keypair: { public_key: "s", private_key: "k" },
        dns: ["10.64.0.1"],
        location: { name: "se-sto-1", location: "Stockholm" },
      })],
    ["set_wireguard_status", (m) => m.set_wireguard_status({ enabled: true })],
    ["set_kill_switch", (m) => m.set_kill_switch(true)],
    ["set_auto_connect_startup", (m) => m.set_auto_connect_startup(true)],
    ["set_wireguard_optional", (m) => m.set_wireguard_optional({ dns: [], mtu: 1280 })],
    ["update_wireguard_configuration", (m) =>
      m.update_wireguard_configuration({ private_key: "k", ipv4: "10.0.0.2/32", ipv6: "fd00::2/128" })],
  ];

  it.each(CHANGING)("%s: refused while an owed removal fails, sent once the removal is done", async (cmd, send) => {
    vi.useFakeTimers();
    const m = await load();
    const done: Response = { status: true, message: "done" };
    ipc.on(cmd, () => done);
    removal = () => Promise.reject(TRANSPORT);
    await m.oweLogout("old", Promise.resolve());
    ipc.calls = [];
    await expect(send(m)).rejects.toEqual(TRANSPORT);
    expect(daemonCommands()).toEqual(["remove_all_config"]);

    removal = async () => REMOVED;
    ipc.calls = [];
    await expect(send(m)).resolves.toEqual(done);
    expect(daemonCommands()).toEqual(["remove_all_config", cmd]);
  });

  it("one already on its way when the removal goes owes another removal once it ends; the next ones wait for both", async () => {
    const m = await load();
    const crossing = held();
    ipc.on("set_kill_switch", (args) =>
      crossing.enter().then(() => ({ status: (daemon.kill_switch = args.status as boolean), message: "Kill switch enabled" })),
    );
    const onItsWay = m.set_kill_switch(true);
    await crossing.reached;
    await m.oweLogout("old", Promise.resolve());
    expect(ipc.commands().filter((c) => c === "remove_all_config")).toHaveLength(1);

    // The next session's command waits while the earlier one is still on its way.
    ipc.on("set_kill_switch", () => ({ status: false, message: "Kill switch disabled" }));
    const next = m.set_kill_switch(false);
    await settle();
    expect(daemonCommands().filter((c) => c === "set_kill_switch")).toHaveLength(1);

    crossing.release();
    await onItsWay;
    await expect(next).resolves.toEqual({ status: false, message: "Kill switch disabled" });
    const order = daemonCommands();
    expect(order.filter((c) => c === "remove_all_config")).toHaveLength(2);
    expect(order.lastIndexOf("set_kill_switch")).toBeGreaterThan(order.lastIndexOf("remove_all_config"));
  });

  it("one that waited for an owed removal across a logout is not sent", async () => {
    const m = await load();
    removal = () => Promise.reject(TRANSPORT);
    await m.oweLogout("a", Promise.resolve());
    const first = held();
    removal = () => first.enter().then(() => REMOVED);
    const waiting = m.set_kill_switch(true).catch((e) => e);
    await first.reached;
    const second = m.oweLogout("b", Promise.resolve());
    first.release();
    await second;
    expect(await waiting).toMatchObject({ status: false });
    expect(daemonCommands()).not.toContain("set_kill_switch");
  });
});

describe("an owed removal's retries", () => {
  it("keep the schedule's last step apart once past it", async () => {
    vi.useFakeTimers();
    const m = await load();
    removal = () => Promise.reject(TRANSPORT);
    await m.oweLogout("old", Promise.resolve());
    const tries = () => ipc.commands().filter((c) => c === "remove_all_config").length;
    // Tries at 0, 1, 3, 7 and 15 s; from then on every 10 s.
    await vi.advanceTimersByTimeAsync(15_000);
    expect(tries()).toBe(5);
    for (let step = 1; step <= 6; step++) {
      await vi.advanceTimersByTimeAsync(9_999);
      expect(tries()).toBe(4 + step);
      await vi.advanceTimersByTimeAsync(1);
      expect(tries()).toBe(5 + step);
    }
  });
});

describe("a token whose deletion got no answer", () => {
  it.each<[string, () => Promise<unknown>]>([
    ["a focus of the window", async () => ipc.emit("window-focus")],
    ["a request the provider answers", async () => (await import("../api/operations")).getApps()],
    ["the next start", async () => {
      vi.resetModules();
      return load();
    }],
  ])("stays owed, never tried again by itself, and goes at %s", async (_, again) => {
    vi.useFakeTimers();
    let reachable = false;
    ipc.provider = () => {
      if (!reachable) throw "error sending request: connection refused";
      return { status: 200, body: {} };
    };
    const m = await load();
    await m.oweLogout("old", Promise.resolve());
    await flush();
    // Two tries, neither answered.
    expect(tokenDeletions()).toHaveLength(2);
    expect(stored).toEqual({ remove_config: false, tokens: ["old"] });
    await vi.advanceTimersByTimeAsync(120_000);
    expect(tokenDeletions()).toHaveLength(2);

    reachable = true;
    await again();
    await flush();
    expect(tokenDeletions()).toHaveLength(3);
    expect(stored).toBeUndefined();
  });
});

describe("at start-up", () => {
  it("an owed removal goes before a command that changes the daemon's state, and the deletion follows", async () => {
    stored = { remove_config: true, tokens: ["old"] };
    const m = await load();
    const update = m.update_wireguard_configuration({ private_key: "k", ipv4: "10.0.0.2/32", ipv6: "fd00::2/128" });
    await expect(update).resolves.toMatchObject({ status: true });
    expect(daemonCommands()).toEqual(["remove_all_config", "update_wireguard_configuration"]);
    await flush();
    expect(tokenDeletions()).toHaveLength(1);
    expect(stored).toBeUndefined();
  });

  it("a command sent while the record is still being read goes only after the owed removal the record holds", async () => {
    stored = { remove_config: true, tokens: ["old"] };
    const read = held();
    ipc.on("get_cleanup_secret", () => read.enter().then(() => stored));
    const m = await load();
    await read.reached;
    const change = m.set_kill_switch(true);
    await settle();
    expect(daemonCommands()).toEqual([]);
    read.release();
    await expect(change).resolves.toMatchObject({ status: true });
    expect(daemonCommands()).toEqual(["remove_all_config", "set_kill_switch"]);
  });

  it.each<[string, { noted: boolean; refused?: boolean }, () => void, boolean]>([
    ["an app that never had a session here, a daemon that holds a configuration and the kill switch",
      { noted: false }, () => Object.assign(daemon, { config: { public_key: "x", dns: [] }, kill_switch: true }), false],
    ["a session noted, a daemon that holds nothing", { noted: true }, () => undefined, false],
    ["a session noted, a daemon that holds a configuration", { noted: true }, () => (daemon.config = { public_key: "x", dns: [] }), true],
    ["a session noted, a daemon that has the kill switch in force", { noted: true }, () => (daemon.kill_switch = true), true],
    ["a session noted, a daemon that cannot be reached", { noted: true }, () => ipc.on("get_initial_state", () => Promise.reject("transport error")), true],
    ["a session noted, an account record the keychain refuses, a daemon that holds a configuration and the kill switch",
      { noted: true, refused: true }, () => Object.assign(daemon, { config: { public_key: "x", dns: [] }, kill_switch: true }), false],
  ])("signed out, with nothing recorded: %s; what goes before the first command", async (_, { noted, refused }, arrange, removes) => {
    if (noted) localStorage.setItem(NOTE, "1");
    if (refused) ipc.on("get_account_secret", () => Promise.reject(REFUSED));
    arrange();
    const m = await load();
    await expect(m.set_kill_switch(true)).resolves.toMatchObject({ status: true });
    const changes = daemonCommands().filter((c) => !c.startsWith("get_"));
    expect(changes).toEqual(removes ? ["remove_all_config", "set_kill_switch"] : ["set_kill_switch"]);
    // Noted until the removal after the session is done, or the daemon is found to hold nothing.
    expect(localStorage.getItem(NOTE) !== null).toBe(noted && (refused ?? false));
  });

  it("a signed-in start notes its session, and the note stays until the removal after its logout is done", async () => {
    ipc.on("get_account_secret", () => ({ ...ACCOUNT, bearer_token: "live" }));
    ipc.on("delete_account_secret", () => true);
    ipc.on("set_account_secret", () => true);
    const { useAccountStore } = await import("../stores/account");
    const m = await load();
    await vi.waitFor(() => expect(useAccountStore.getState().isAuthenticated()).toBe(true));
    expect(localStorage.getItem(NOTE)).not.toBeNull();

    removal = () => Promise.reject(TRANSPORT);
    useAccountStore.getState().reset();
    await m.oweLogout("live", Promise.resolve());
    expect(localStorage.getItem(NOTE)).not.toBeNull();
    removal = async () => REMOVED;
    ipc.emit("window-focus");
    await vi.waitFor(() => expect(stored).toBeUndefined());
    expect(localStorage.getItem(NOTE)).toBeNull();
  });

  it("an account record left by a quit right after the clean-up was recorded is signed out", async () => {
    stored = { remove_config: true, tokens: ["old"] };
    ipc.on("get_account_secret", () => ({ ...ACCOUNT, bearer_token: "old" }));
    ipc.on("delete_account_secret", () => true);
    ipc.on("set_account_secret", () => true);
    const { useAccountStore } = await import("../stores/account");
    await load();
    await vi.waitFor(() => expect(useAccountStore.getState().isAuthenticated()).toBe(false));
    expect(ipc.commands()).toContain("delete_account_secret");
  });
});

describe("a clean-up record the keychain refused to read", () => {
  // The first read is refused; later reads answer, unless `refusals` says otherwise.
  function refuseReads(refusals = 1) {
    let reads = 0;
    ipc.on("get_cleanup_secret", () => (++reads <= refusals ? Promise.reject(REFUSED) : (stored ?? Promise.reject(NOT_FOUND))));
  }
  const deletedTokens = () => tokenDeletions().map((h) => h.headers.find(([n]) => n === "authorization")?.[1]);
  const cleanupCommands = () => ipc.commands().filter((c) => c.endsWith("_cleanup_secret"));

  it.each<[string, (m: Awaited<ReturnType<typeof load>>) => Promise<unknown>]>([
    ["before its first write (a sign-in's issued token)", (m) => m.oweIssued("new")],
    ["on a window focus", async () => ipc.emit("window-focus")],
    ["before a daemon command", (m) => m.get_initial_state()],
  ])("is read again %s, and what it held is owed with what became owed meanwhile", async (_, trigger) => {
    stored = { remove_config: false, tokens: ["old"] };
    refuseReads();
    const m = await load();
    await settle();
    expect(cleanupCommands()).toEqual(["get_cleanup_secret"]);
    await trigger(m);
    await vi.waitFor(() => expect(deletedTokens()).toContain("Bearer old"));
    // Read again before anything was written.
    expect(cleanupCommands().slice(0, 2)).toEqual(["get_cleanup_secret", "get_cleanup_secret"]);
    const writes = ipc.calls.filter((c) => c.cmd === "set_cleanup_secret").map((c) => c.args.cleanup);
    if (writes.length > 0) expect(writes[0]).toMatchObject({ tokens: expect.arrayContaining(["old"]) });
  });

  it("is never written over while it cannot be read; the debts of both are kept once it can", async () => {
    stored = { remove_config: false, tokens: ["old"] };
    refuseReads(Infinity);
    const m = await load();
    await m.oweLogout("mine", Promise.resolve());
    await settle();
    // The removal and the deletion went; nothing was written over the stored record.
    expect(daemonCommands()).toContain("remove_all_config");
    expect(deletedTokens()).toEqual(["Bearer mine"]);
    expect(cleanupCommands().filter((c) => c !== "get_cleanup_secret")).toEqual([]);
    expect(stored).toEqual({ remove_config: false, tokens: ["old"] });

    ipc.provider = () => ({ status: 503 });
    await m.oweIssued("issued");
    expect(cleanupCommands().filter((c) => c !== "get_cleanup_secret")).toEqual([]);

    refuseReads(0);
    ipc.emit("window-focus");
    await vi.waitFor(() => expect(stored).toEqual({ remove_config: false, tokens: ["old", "issued"] }));
  });

  it.each<[string, number, string[]]>([
    ["read again at the first command: the removal it holds goes first", 1, ["remove_all_config", "set_kill_switch"]],
    ["read only after a command of this run changed the daemon: its removal was overtaken", 2, ["set_kill_switch"]],
  ])("%s", async (_, refusals, sent) => {
    stored = { remove_config: true, tokens: [] };
    refuseReads(refusals);
    const m = await load();
    await expect(m.set_kill_switch(true)).resolves.toMatchObject({ status: true });
    ipc.emit("window-focus");
    await vi.waitFor(() => expect(stored).toBeUndefined());
    expect(daemonCommands().filter((c) => !c.startsWith("get_"))).toEqual(sent);
  });
});

describe("an owed token and requests the provider answers", () => {
  it("one such request tries it at most once in 30 s; a focus tries at once", async () => {
    vi.useFakeTimers();
    stored = { remove_config: false, tokens: ["old"] };
    const tries: number[] = [];
    ipc.provider = (call) => {
      if (call.method !== "DELETE") return { status: 200, body: { data: {} } };
      tries.push(Date.now());
      return { status: 503 };
    };
    const start = Date.now();
    await load();
    const { getApps } = await import("../api/operations");
    await flush();
    expect(tries).toHaveLength(1);
    // Answered requests every 3 s for 95 s: tries at 30, 60 and 90 s besides the one at start-up.
    for (let t = 3000; t <= 95_000; t += 3000) {
      await vi.advanceTimersByTimeAsync(3000);
      await getApps();
      await flush();
    }
    expect(tries.map((at) => Math.round((at - start) / 3000) * 3)).toEqual([0, 30, 60, 90]);
    ipc.emit("window-focus");
    await flush();
    expect(tries).toHaveLength(5);
    expect(stored).toEqual({ remove_config: false, tokens: ["old"] });
  });
});
