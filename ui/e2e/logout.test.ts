// Logout while the tunnel is up: the token deletion goes out and ends (answered, failed, or cut
// off at its deadline) before the daemon's removal starts, so it never travels through a tunnel
// that is being taken down; the user is signed out at once all the same.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { chromiumMissing, storedSession, type World, worldPerTest } from "./support/harness";
import { eventually, visible } from "./support/wait";

const WELCOME = "We worked hard to limit";

describe.skipIf(chromiumMissing)("logout", () => {
  let w: World;
  worldPerTest((world) => (w = world));

  // A signed-in user, connected with the kill switch on, on the menu screen.
  async function connectedOnMenu() {
    const session = storedSession(w, { selected: true });
    Object.assign(w.double.daemon, { connected: true, kill_switch: true, config: { keypair: { public_key: "x" } } });
    const page = await w.open();
    await page.getByRole("button", { name: "Menu" }).click();
    await visible(page.getByRole("button", { name: "Logout" }));
    return { page, ...session };
  }

  // Records, whenever the daemon is asked to remove everything, what the provider had seen of the
  // token deletion by then: the status of each DELETE /tokens (0 while its reply is held).
  function removalWatch() {
    const deletionAtRemoval: number[][] = [];
    w.double.override("remove_all_config", () => {
      deletionAtRemoval.push(w.provider.callsTo("DELETE /tokens").map((c) => c.status));
      Object.assign(w.double.daemon, { connected: false, kill_switch: false, config: undefined });
      return { status: false, message: "Configuration removed" };
    });
    return deletionAtRemoval;
  }

  function hold() {
    let release!: () => void;
    const until = new Promise<void>((r) => (release = r));
    return { until, release };
  }

  async function signedOut(page: Page) {
    await visible(page.getByText(WELCOME));
    await eventually(() => new URL(page.url()).pathname).toBe("/");
    await eventually(() => w.double.keychain.AccountInfo?.bearer_token ?? null).toBeNull();
    expect(w.double.keychain.AccountInfo).toMatchObject({ username: "KorvoVPNUser" });
    expect(w.double.keychain.WireGuardDefault).toBeUndefined();
  }

  it("signs out at once, and removes the daemon's configuration only after the deletion was answered", async () => {
    const { page, token } = await connectedOnMenu();
    const removals = removalWatch();
    const reply = hold();
    w.provider.inject("DELETE /tokens", { until: reply.until, times: 1 });
    await page.getByRole("button", { name: "Logout" }).click();

    // Every step but the removal has run: signed out, on the welcome screen, the deletion at the
    // provider and held there; the tunnel and the kill switch are still as they were.
    await signedOut(page);
    await eventually(() => w.provider.callsTo("DELETE /tokens").map((c) => c.status)).toEqual([0]);
    expect(w.double.callsOf("remove_all_config")).toHaveLength(0);
    expect(w.double.daemon).toMatchObject({ connected: true, kill_switch: true });

    reply.release();
    await eventually(() => removals).toEqual([[200]]);
    expect(w.provider.revoked).toEqual([token]);
    expect(w.provider.callsTo("DELETE /tokens")[0]).toMatchObject({
      query: "?purge_resources=true",
      authorization: `Bearer ${token}`,
    });
    expect(w.double.daemon).toMatchObject({ connected: false, kill_switch: false, config: undefined });
  });

  it.each([
    ["an HTML error page", { status: 502, body: "<html><body>Bad Gateway</body></html>" }, 502],
    ["a refusal of the token", { status: 401, body: { message: "Invalid bearer token" } }, 401],
  ])("a deletion answered with %s still leads to the removal, after that answer", async (_, fault, status) => {
    const { page } = await connectedOnMenu();
    const removals = removalWatch();
    const reply = hold();
    w.provider.inject("DELETE /tokens", { ...fault, until: reply.until, times: 1 });
    await page.getByRole("button", { name: "Logout" }).click();
    // Every step was started with the deletion; the removal is not among them.
    await eventually(() => w.provider.callsTo("DELETE /tokens").map((c) => c.status)).toEqual([0]);
    expect(w.double.callsOf("remove_all_config")).toHaveLength(0);
    reply.release();
    await eventually(() => removals).toEqual([[status]]);
    expect(w.double.daemon).toMatchObject({ connected: false, kill_switch: false, config: undefined });
    await signedOut(page);
  });

  it("a deletion that cannot be sent still leads to the removal, after the failure", async () => {
    const { page } = await connectedOnMenu();
    removalWatch();
    w.double.networkDown = true;
    const before = w.double.calls.length;
    await page.getByRole("button", { name: "Logout" }).click();
    await signedOut(page);
    await eventually(() => w.double.callsOf("remove_all_config")).toHaveLength(1);
    const commands = w.double.commands().slice(before);
    const sent = commands.indexOf("plugin:http|fetch_send");
    expect(sent).toBeGreaterThanOrEqual(0);
    expect(commands.indexOf("remove_all_config")).toBeGreaterThan(sent);
    expect(w.provider.callsTo("DELETE /tokens")).toHaveLength(0);
    expect(w.double.daemon).toMatchObject({ connected: false, kill_switch: false, config: undefined });
  });

  it("a deletion the provider never answers holds the removal back only until the request's deadline", async () => {
    await w.context.clock.install();
    const { page } = await connectedOnMenu();
    const removals = removalWatch();
    w.provider.inject("DELETE /tokens", { until: new Promise(() => undefined), times: 1 });
    await page.getByRole("button", { name: "Logout" }).click();
    // Checked at once: the deadline runs on the page's clock, which also moves by itself.
    await eventually(() => w.provider.callsTo("DELETE /tokens").map((c) => c.status)).toEqual([0]);
    expect(w.double.callsOf("remove_all_config")).toHaveLength(0);

    // The page's clock jumps past the deadline: the request is given up and the removal follows,
    // while the provider still holds its reply.
    await page.clock.fastForward(31_000);
    await eventually(() => removals).toEqual([[0]]);
    expect(w.double.daemon).toMatchObject({ connected: false, kill_switch: false, config: undefined });
    await signedOut(page);
  });
});
