// Logout while the tunnel is up. The user is signed out at once; what is owed (the daemon's
// removal, the token's deletion) is recorded in the keychain before the removal goes out. The
// token deletion starts once the removal is done, so it never travels through a tunnel being taken
// down. A removal the daemon cannot take stays owed, and is sent again when the daemon answers,
// also after a restart, before any command of a later session changes the daemon's state. A token
// stays owed until an answer settles its deletion (a 408, a 429 or a 5xx does not); after answered
// requests it is tried again at most once in 30 s. A clean-up record that could not be read is read
// again before it is written.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { BridgeDouble, KEYCHAIN_REFUSED } from "./support/bridgeDouble";
import { chromiumMissing, signIn, startUpRefreshed, storedSession, type World, worldPerTest } from "./support/harness";
import { eventually, gate, visible } from "./support/wait";

const WELCOME = "We worked hard to limit";
// An owed removal is tried again within ten seconds; a daemon that answers again is reached by then.
const OWED_RETRY_BOUND = 30_000;
const DAEMON_COMMANDS = [
  "set_wireguard_configuration", "set_wireguard_status", "get_wireguard_status", "get_wireguard_configuration",
  "set_wireguard_optional", "update_wireguard_configuration", "set_kill_switch", "set_auto_connect_startup",
  "get_initial_state", "remove_all_config",
];
const CONNECT_FAILURE = "error sending request for url (https://api.korvovpn.example/v3/tokens?purge_resources=true): client error (Connect)";

describe.skipIf(chromiumMissing)("logout", () => {
  let w: World;
  worldPerTest((world) => (w = world));

  // A signed-in user, connected with the kill switch on, on the menu screen.
  async function connectedOnMenu() {
    const session = storedSession(w, { selected: true });
    Object.assign(w.double.daemon, { connected: true, kill_switch: true, config: { keypair: { public_key: "x" } } });
    const page = await w.open();
    await startUpRefreshed(w);
    await page.getByRole("button", { name: "Menu" }).click();
    await visible(page.getByRole("button", { name: "Logout" }));
    return { page, ...session };
  }

  // The daemon's removal, answered once the test releases it.
  function heldRemoval() {
    const removal = gate();
    w.double.override("remove_all_config", async () => {
      await removal.enter();
      Object.assign(w.double.daemon, { connected: false, kill_switch: false, config: undefined });
      return { status: false, message: "Configuration removed" };
    });
    return removal;
  }

  const tokenFetches = () => w.double.callsOf("plugin:http|fetch").filter((c) => c.args.clientConfig.url.includes("/tokens"));
  const lastIndex = (cmd: string) => w.double.calls.map((c) => c.cmd).lastIndexOf(cmd);
  const firstIndex = (cmd: string, from: number) => w.double.calls.findIndex((c, i) => i >= from && c.cmd === cmd);
  const firstTokenFetch = (from: number) =>
    w.double.calls.findIndex((c, i) => i >= from && c.cmd === "plugin:http|fetch" && c.args.clientConfig.url.includes("/tokens"));
  const signInOffered = (page: Page) => page.getByRole("button", { name: "I understand" }).isEnabled();
  // The deletion has ended, one way or the other.
  const deletionEnded = () =>
    w.double.logs(1).includes("Token deleted") || w.double.logs(5).some((l) => l.startsWith("Token deletion failed: "));

  // Every command the page sent before this is taken: the bridge answers a page's commands in the
  // order it sent them.
  const bridgeTaken = (page: Page) => page.evaluate(() => (window as any).__KORVO_IPC__.invoke("plugin:app|version"));

  async function signedOut(page: Page) {
    await visible(page.getByText(WELCOME));
    await eventually(() => new URL(page.url()).pathname).toBe("/");
    await eventually(() => w.double.keychain.AccountInfo?.bearer_token ?? null).toBeNull();
    expect(w.double.keychain.AccountInfo).toMatchObject({ username: "KorvoVPNUser" });
    expect(w.double.keychain.WireGuardDefault).toBeUndefined();
  }

  it("records what is owed, removes at once, signs out at once, offers sign-in and deletes the token once the removal is done", async () => {
    const { page, token } = await connectedOnMenu();
    const removal = heldRemoval();
    const before = w.double.calls.length;
    await page.getByRole("button", { name: "Logout" }).click();

    // Signed out on the welcome screen while the removal is under way; sign-in waits for it, and
    // so does the deletion.
    await signedOut(page);
    await removal.reached;
    expect(await signInOffered(page)).toBe(false);
    expect(w.double.keychain.PendingCleanup).toEqual({ remove_config: true, tokens: [token] });
    const order = w.double
      .commands()
      .slice(before)
      .filter((c) =>
        ["set_cleanup_secret", "remove_all_config", "get_wireguard_status", "delete_account_secret", "set_account_secret", "delete_wireguard_secret", "plugin:http|fetch"].includes(c),
      );
    expect(order).toEqual(["set_cleanup_secret", "delete_account_secret", "set_account_secret", "delete_wireguard_secret", "remove_all_config"]);
    expect(w.provider.callsTo("DELETE /tokens")).toEqual([]);

    removal.release();
    await eventually(() => w.provider.callsTo("DELETE /tokens").map((c) => c.status)).toEqual([200]);
    expect(w.provider.callsTo("DELETE /tokens")[0]).toMatchObject({ query: "?purge_resources=true", authorization: `Bearer ${token}` });
    expect(w.provider.revoked).toEqual([token]);
    await eventually(() => signInOffered(page)).toBe(true);
    await eventually(() => w.double.keychain.PendingCleanup ?? "none").toBe("none");
    expect(w.double.daemon).toMatchObject({ connected: false, kill_switch: false, config: undefined });
    // The status request of the logout went after the removal, and reported what it left.
    const removed = firstIndex("remove_all_config", before);
    expect(firstIndex("get_wireguard_status", before)).toBeGreaterThan(removed);
  });

  it.each<[string, (w: World) => void, number, number[], boolean]>([
    ["answered", () => undefined, 1, [200], true],
    ["answered with an HTML error page", (w) => w.provider.inject("DELETE /tokens", { status: 502, body: "<html><body>Bad Gateway</body></html>" }), 1, [502], false],
    ["refused with a message", (w) => w.provider.inject("DELETE /tokens", { status: 401, body: { message: "Invalid bearer token" } }), 1, [401], false],
    ["that cannot connect, tried twice", (w) => (w.double.networkDown = true), 2, [], false],
    [
      "that cannot connect once, then answered",
      (w) => {
        let failed = false;
        w.double.beforeSend = (config) => {
          if (config.url.includes("/tokens") && !failed) {
            failed = true;
            BridgeDouble.reject(CONNECT_FAILURE);
          }
        };
      },
      2,
      [200],
      true,
    ],
  ])("a deletion %s: it follows the removal, and sign-in is offered", async (_, arrange, sends, statuses, revoked) => {
    const { page, token } = await connectedOnMenu();
    arrange(w);
    const before = w.double.calls.length;
    await page.getByRole("button", { name: "Logout" }).click();
    await signedOut(page);
    await eventually(deletionEnded).toBe(true);
    expect(tokenFetches()).toHaveLength(sends);
    expect(w.provider.callsTo("DELETE /tokens").map((c) => c.status)).toEqual(statuses);
    expect(w.provider.revoked).toEqual(revoked ? [token] : []);
    const removal = firstIndex("remove_all_config", before);
    expect(removal).toBeGreaterThanOrEqual(before);
    expect(firstTokenFetch(before)).toBeGreaterThan(removal);
    await eventually(() => signInOffered(page)).toBe(true);
  });

  it("a deletion the provider never answers is given up after 10 s and stays owed, not tried again by itself", async () => {
    await w.context.clock.install();
    const { page, token } = await connectedOnMenu();
    const removal = heldRemoval();
    w.provider.inject("DELETE /tokens", { until: new Promise(() => undefined), times: 1 });
    await page.getByRole("button", { name: "Logout" }).click();
    await removal.reached;
    // The page's clock stands still from here on: the deletion's deadline starts at a known time.
    const now = await page.evaluate(() => Date.now());
    await w.context.clock.pauseAt(now + 1000);
    removal.release();
    await eventually(() => w.provider.callsTo("DELETE /tokens").map((c) => c.status)).toEqual([0]);
    await w.context.clock.runFor(9_999);
    expect(w.double.callsOf("plugin:http|fetch_cancel")).toEqual([]);
    await w.context.clock.runFor(1);
    await eventually(() => w.double.callsOf("plugin:http|fetch_cancel")).toHaveLength(1);
    await eventually(() => w.double.logs(5)).toContain("Token deletion failed: AxiosError: Request canceled");
    expect(tokenFetches()).toHaveLength(1);
    expect(w.double.keychain.PendingCleanup).toEqual({ remove_config: false, tokens: [token] });
    await w.context.clock.resume();
    await eventually(() => signInOffered(page)).toBe(true);
  });

  it("a slow deletion for one account leaves the next account's tunnel and kill switch alone", async () => {
    const { page, token } = await connectedOnMenu();
    w.provider.addAccount({ username: "bob", password: "hunter2" });
    let release!: () => void;
    w.provider.inject("DELETE /tokens", { until: new Promise<void>((r) => (release = r)), times: 1 });
    await page.getByRole("button", { name: "Logout" }).click();

    // The next account signs in, connects and switches the kill switch on.
    await signIn(page, "bob", "hunter2");
    await page.getByText("Sweden").click();
    await page.getByText("Stockholm").click();
    await visible(page.getByText("Connected to"));
    await page.getByRole("button", { name: "Menu" }).click();
    const killSwitch = page.getByRole("switch", { name: "Kill Switch" });
    if ((await killSwitch.getAttribute("aria-checked")) !== "true") await killSwitch.click();
    await eventually(() => w.double.daemon.kill_switch).toBe(true);
    const removals = w.double.callsOf("remove_all_config").length;

    release();
    await eventually(() => w.provider.revoked).toEqual([token]);
    // Its chance: the page has taken the deletion's answer in.
    await eventually(() => w.double.callsOf("remove_all_config").length > removals || deletionEnded()).toBe(true);
    expect(w.double.daemon).toMatchObject({ connected: true, kill_switch: true });
    expect(w.double.daemon.config.keypair.private_key).toBe(w.double.keychain.WireGuardDefault.keys.private_key);
  });
  // The daemon cannot be reached when the user logs out.
  async function loggedOutWithTheDaemonAway() {
    const session = await connectedOnMenu();
    w.double.daemon.reachable = false;
    await session.page.getByRole("button", { name: "Logout" }).click();
    await signedOut(session.page);
    // The first try has failed: sign-in is offered; the removal and the deletion stay owed.
    await eventually(() => signInOffered(session.page)).toBe(true);
    await eventually(() => w.double.logs(5)).toContain("Configuration removal failed and stays owed: transport error");
    expect(w.double.keychain.PendingCleanup).toEqual({ remove_config: true, tokens: [session.token] });
    expect(w.double.daemon).toMatchObject({ connected: true, kill_switch: true });
    expect(w.provider.callsTo("DELETE /tokens")).toEqual([]);
    return session;
  }

  async function cleanedUp(token: string) {
    await eventually(() => w.double.daemon, OWED_RETRY_BOUND).toMatchObject({ connected: false, kill_switch: false, config: undefined });
    await eventually(() => w.provider.revoked).toEqual([token]);
    await eventually(() => w.double.keychain.PendingCleanup ?? "none").toBe("none");
  }

  it("a removal the daemon cannot take stays owed, and is carried out with the deletion once the daemon answers, without a sign-in", async () => {
    const { token } = await loggedOutWithTheDaemonAway();
    w.double.daemon.reachable = true;
    await cleanedUp(token);
    const removal = lastIndex("remove_all_config");
    expect(firstTokenFetch(0)).toBeGreaterThan(removal);
  });

  it("a removal still owed when the page goes is sent first at the next start, and the deletion follows", async () => {
    const { page, token } = await loggedOutWithTheDaemonAway();
    await page.close();
    w.double.daemon.reachable = true;
    const restart = w.double.calls.length;
    const again = await w.open();
    await visible(again.getByText(WELCOME));
    await cleanedUp(token);
    const daemonCommands = w.double.commands().slice(restart).filter((c) => DAEMON_COMMANDS.includes(c));
    expect(daemonCommands[0]).toBe("remove_all_config");
  });

  it("while the removal is owed, the next account is signed in with the switch off, and its connect reaches the daemon only after the removal", async () => {
    const { page, token } = await loggedOutWithTheDaemonAway();
    w.provider.addAccount({ username: "bob", password: "hunter2" });
    await signIn(page, "bob", "hunter2");
    await visible(page.getByText("Nothing selected"));
    expect(await page.getByRole("switch", { name: "Connection" }).getAttribute("aria-checked")).toBe("false");

    w.double.daemon.reachable = true;
    const removal = heldRemoval();
    let held = false;
    void removal.reached.then(() => (held = true));
    await page.getByText("Sweden").click();
    await page.getByText("Stockholm").click();
    await eventually(() => held || w.double.callsOf("set_wireguard_configuration").length > 0, OWED_RETRY_BOUND).toBe(true);
    expect(w.double.callsOf("set_wireguard_configuration")).toEqual([]);

    removal.release();
    await cleanedUp(token);
    // Once the removal is done, Bob's connect goes, with his own key.
    await visible(page.getByText("Connected to"));
    expect(w.double.daemon.config.keypair.private_key).toBe(w.double.keychain.WireGuardDefault.keys.private_key);
    const removed = lastIndex("remove_all_config");
    expect(w.double.calls.findIndex((c) => c.cmd === "set_wireguard_configuration")).toBeGreaterThan(removed);
  });
  it.each<[string, string, (page: Page) => Promise<void>]>([
    ["a kill-switch switch-on", "set_kill_switch", async (page) => {
      await page.getByRole("button", { name: "Menu" }).click();
      await page.getByRole("switch", { name: "Kill Switch" }).click();
    }],
    ["a city connect", "set_wireguard_configuration", async (page) => {
      await page.getByText("Sweden").click();
      await page.getByText("Stockholm").click();
      await page.getByRole("button", { name: "Menu" }).click();
    }],
  ])("%s on its way across the logout and taken after the removal: the daemon ends with nothing of ours", async (_, cmd, send) => {
    storedSession(w);
    const page = await w.open();
    await startUpRefreshed(w);
    const command = w.double.holdCommand(cmd);
    await send(page);
    await command.reached;
    await page.getByRole("button", { name: "Logout" }).click();
    await signedOut(page);
    // The daemon takes the removal first, then the command that was on its way.
    await eventually(() => w.double.callsOf("remove_all_config").some((c) => c.result !== undefined)).toBe(true);
    command.release();
    await eventually(() => w.double.callsOf(cmd)[0]?.result).toBeDefined();
    await eventually(() => w.double.daemon, OWED_RETRY_BOUND).toMatchObject({ connected: false, kill_switch: false, config: undefined });
    await eventually(() => w.double.keychain.PendingCleanup ?? "none").toBe("none");
  });

  it.each<[string, (page: Page) => Promise<Page>]>([
    ["a focus of the window", async (page) => (await w.double.focus(page), page)],
    ["the next start", async (page) => (await page.close(), w.open())],
  ])("a token whose deletion got no answer stays owed, and %s deletes it once the provider answers", async (_, again) => {
    const { page, token } = await connectedOnMenu();
    w.double.networkDown = true;
    await page.getByRole("button", { name: "Logout" }).click();
    await signedOut(page);
    await eventually(() => w.double.logs(5).some((l) => l.startsWith("Token deletion failed: "))).toBe(true);
    expect(tokenFetches()).toHaveLength(2);
    await eventually(() => w.double.keychain.PendingCleanup).toEqual({ remove_config: false, tokens: [token] });
    expect(w.provider.revoked).toEqual([]);

    w.double.networkDown = false;
    await again(page);
    await eventually(() => w.provider.revoked).toEqual([token]);
    await eventually(() => w.double.keychain.PendingCleanup ?? "none").toBe("none");
  });

  it("a clean-up record the keychain refuses, the daemon away at the logout and a quit: the next start removes what the daemon holds", async () => {
    const { page } = await connectedOnMenu();
    w.double.override("set_cleanup_secret", () => BridgeDouble.reject("The user name or passphrase you entered is not correct."));
    w.double.daemon.reachable = false;
    await page.getByRole("button", { name: "Logout" }).click();
    await signedOut(page);
    await eventually(() => w.double.logs(5)).toContain("Configuration removal failed and stays owed: transport error");
    expect(w.double.keychain.PendingCleanup).toBeUndefined();
    await page.close();

    w.double.daemon.reachable = true;
    const again = await w.open();
    await visible(again.getByText(WELCOME));
    await eventually(() => w.double.daemon, OWED_RETRY_BOUND).toMatchObject({ connected: false, kill_switch: false, config: undefined });
  });

  it("a clean-up record the keychain refuses at the next start is read again before it is written: its token is still deleted after a sign-in", async () => {
    const { page, token } = await connectedOnMenu();
    w.double.networkDown = true;
    await page.getByRole("button", { name: "Logout" }).click();
    await signedOut(page);
    await eventually(() => w.double.logs(5).some((l) => l.startsWith("Token deletion failed: "))).toBe(true);
    await eventually(() => w.double.keychain.PendingCleanup).toEqual({ remove_config: false, tokens: [token] });
    await page.close();

    w.double.networkDown = false;
    w.provider.addAccount({ username: "bob", password: "hunter2" });
    w.double.refuseOnce("get_cleanup_secret", KEYCHAIN_REFUSED);
    const again = await w.open();
    await signIn(again, "bob", "hunter2");
    await visible(again.getByText("Nothing selected"));
    await eventually(() => w.provider.revoked, OWED_RETRY_BOUND).toEqual([token]);
    await eventually(() => w.double.keychain.PendingCleanup ?? "none").toBe("none");
  });

  it.each<[string, number, unknown, boolean]>([
    ["429 with a message", 429, { message: "Too many requests" }, true],
    ["408 without a body", 408, undefined, true],
    ["500 with a message", 500, { message: "Internal server error" }, true],
    ["401 with a plain-text body", 401, "Unauthorized", false],
  ])("a deletion answered %s: the token stays owed only after a 408, a 429 or a 5xx", async (_, status, body, owed) => {
    const { page, token } = await connectedOnMenu();
    w.provider.inject("DELETE /tokens", { status, body });
    await page.getByRole("button", { name: "Logout" }).click();
    await eventually(() => w.double.logs(5).some((l) => l.startsWith("Token deletion failed: "))).toBe(true);
    expect(w.provider.callsTo("DELETE /tokens").map((c) => c.status)).toEqual([status]);
    if (owed) {
      // Its chance: whatever the page made of the answer has reached the keychain by now.
      await bridgeTaken(page);
      expect(w.double.keychain.PendingCleanup).toEqual({ remove_config: false, tokens: [token] });
    } else {
      await eventually(() => w.double.keychain.PendingCleanup ?? "none").toBe("none");
    }
  });

  it("an owed token is tried at start-up, and after answered requests at most once in 30 s", async () => {
    storedSession(w, { active: false });
    w.double.keychain.PendingCleanup = { remove_config: false, tokens: ["old-token"] };
    w.provider.tokens.set("old-token", { key: "old-token", id: "tok-old", username: "alice", device_name: "" });
    w.provider.inject("DELETE /tokens", { status: 503 });
    await w.context.clock.install();
    const page = await w.open();
    await visible(page.getByText("Account has expired"));
    await eventually(() => w.double.logs(5).some((l) => l.startsWith("Token deletion failed: "))).toBe(true);
    // The start-up refresh has asked for the account: the next request of it is the screen's poll.
    await eventually(() => w.provider.callsTo("GET /users/me").length).toBeGreaterThan(0);

    // One poll is held on its way while the page's clock is stopped: the next one is due 3 s after
    // its answer, and each step below brings exactly one.
    const poll = w.double.holdFirst("send", (config) => config.url.endsWith("/users/me"));
    await poll.reached;
    const now = await page.evaluate(() => Date.now());
    await w.context.clock.pauseAt(now + 1000);
    const stored = () => w.double.callsOf("set_account_secret").length;
    let answered = stored();
    poll.release();
    await eventually(stored).toBe(answered + 1);
    for (let step = 0; step < 10; step++) {
      answered = stored();
      await w.context.clock.runFor(3000);
      await eventually(stored).toBe(answered + 1);
    }
    const deletions = w.provider.callsTo("DELETE /tokens").length;
    expect(deletions).toBeGreaterThanOrEqual(1);
    expect(deletions).toBeLessThanOrEqual(2);
    await w.context.clock.resume();
  });
});
