// Logout while the tunnel is up: the daemon's removal goes out first and at once; the token
// deletion starts once the removal has ended (however it ended), so it never travels through a
// tunnel being taken down and cannot hold the removal back. The user is signed out at once, and
// signing in again waits for the removal.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { BridgeDouble } from "./support/bridgeDouble";
import { chromiumMissing, signIn, startUpRefreshed, storedSession, type World, worldPerTest } from "./support/harness";
import { eventually, gate, visible } from "./support/wait";

const WELCOME = "We worked hard to limit";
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
  const firstIndex = (cmd: string, from: number) => w.double.calls.findIndex((c, i) => i >= from && c.cmd === cmd);
  const firstTokenFetch = (from: number) =>
    w.double.calls.findIndex((c, i) => i >= from && c.cmd === "plugin:http|fetch" && c.args.clientConfig.url.includes("/tokens"));
  const signInOffered = (page: Page) => page.getByRole("button", { name: "I understand" }).isEnabled();
  // The deletion has ended, one way or the other.
  const deletionEnded = () =>
    w.double.logs(1).includes("Token deleted") || w.double.logs(5).some((l) => l.startsWith("Token deletion failed: "));

  async function signedOut(page: Page) {
    await visible(page.getByText(WELCOME));
    await eventually(() => new URL(page.url()).pathname).toBe("/");
    await eventually(() => w.double.keychain.AccountInfo?.bearer_token ?? null).toBeNull();
    expect(w.double.keychain.AccountInfo).toMatchObject({ username: "KorvoVPNUser" });
    expect(w.double.keychain.WireGuardDefault).toBeUndefined();
  }

  it("removes first and at once, signs out at once, offers sign-in and deletes the token once the removal has ended", async () => {
    const { page, token } = await connectedOnMenu();
    const removal = heldRemoval();
    const before = w.double.calls.length;
    await page.getByRole("button", { name: "Logout" }).click();

    // Signed out on the welcome screen while the removal is under way; sign-in waits for it, and
    // so does the deletion.
    await signedOut(page);
    await removal.reached;
    expect(await signInOffered(page)).toBe(false);
    const order = w.double
      .commands()
      .slice(before)
      .filter((c) =>
        ["remove_all_config", "get_wireguard_status", "delete_account_secret", "set_account_secret", "delete_wireguard_secret", "plugin:http|fetch"].includes(c),
      );
    expect(order).toEqual(["remove_all_config", "get_wireguard_status", "delete_account_secret", "set_account_secret", "delete_wireguard_secret"]);
    expect(w.provider.callsTo("DELETE /tokens")).toEqual([]);

    removal.release();
    await eventually(() => w.provider.callsTo("DELETE /tokens").map((c) => c.status)).toEqual([200]);
    expect(w.provider.callsTo("DELETE /tokens")[0]).toMatchObject({ query: "?purge_resources=true", authorization: `Bearer ${token}` });
    expect(w.provider.revoked).toEqual([token]);
    await eventually(() => signInOffered(page)).toBe(true);
    expect(w.double.daemon).toMatchObject({ connected: false, kill_switch: false, config: undefined });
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
    [
      "after a removal that failed",
      (w) => (w.double.daemon.reachable = false),
      1,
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

  it("a deletion the provider never answers is given up after 10 s and not tried again", async () => {
    await w.context.clock.install();
    const { page } = await connectedOnMenu();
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
});
