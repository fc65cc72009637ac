import { describe, expect, it } from "vitest";
import { KEYCHAIN_REFUSED } from "./support/bridgeDouble";
import { chromiumMissing, startUpRefreshed, storedSession, type World, worldPerTest } from "./support/harness";
import { eventually, visible } from "./support/wait";

const WELCOME = "We worked hard to limit";

describe.skipIf(chromiumMissing)("restart", () => {
  let w: World;
  worldPerTest((world) => (w = world));

  const countries = (page: World["page"]) => page.locator("button[aria-expanded]").allTextContents();

  it("a signed-in user sees the home screen once the keychain read completes", async () => {
    storedSession(w);
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const original = w.double.keychain.AccountInfo;
    w.double.override("get_account_secret", async () => {
      await held;
      return original;
    });
    const page = await w.open();
    await visible(page.getByRole("img", { name: "KorvoVPN logo" }));
    expect(await page.getByText("Nothing selected").count()).toBe(0);
    release();
    await visible(page.getByText("Nothing selected"));
  });

  it("shows the location list of an earlier run at once, then the fresh one", async () => {
    storedSession(w);
    const first = await w.open();
    await visible(first.getByText("Singapore"));
    // Wait for the throttled write of the cache.
    await eventually(() => first.evaluate(() => localStorage.getItem("korvo-query-cache") ?? "")).toContain("Singapore");
    await first.close();

    w.provider.locations = w.provider.locations.filter((l) => l.country !== "Singapore");
    const answered = w.provider.callsTo("GET /locations").length;
    w.provider.inject("GET /locations", { delay: 5000 });
    const second = await w.open();
    await visible(second.getByText("Singapore"));
    // Shown from the stored cache: no request of this run has been answered yet.
    expect(w.provider.callsTo("GET /locations").slice(answered).every((c) => c.status === 0)).toBe(true);
    w.provider.clearFaults();
    await eventually(() => countries(second), 30_000).toEqual(["Austria", "Germany", "Sweden"]);
  });

  it("discards a stored location list older than 12 hours", async () => {
    storedSession(w);
    const first = await w.open();
    await visible(first.getByText("Singapore"));
    await eventually(() => first.evaluate(() => localStorage.getItem("korvo-query-cache") ?? "")).toContain("Singapore");
    // Age the stored cache by just over 12 hours.
    await first.evaluate(() => {
      const stored = JSON.parse(localStorage.getItem("korvo-query-cache")!);
      stored.timestamp -= 43_200_001;
      localStorage.setItem("korvo-query-cache", JSON.stringify(stored));
    });
    await first.close();

    w.provider.inject("GET /locations", { delay: 5000 });
    const second = await w.open();
    await visible(second.getByText("Loading..."));
    expect(await second.getByText("Singapore").count()).toBe(0);
    w.provider.clearFaults();
    await visible(second.getByText("Singapore"));
  });

  it("own key known at the provider: the device's name is taken, nothing is registered", async () => {
    storedSession(w);
    const page = await w.open();
    await visible(page.getByText("alice-laptop"));
    expect(w.provider.callsTo("POST /ips")).toEqual([]);
    expect(w.double.callsOf("update_wireguard_configuration")).toEqual([]);
    await eventually(() => w.double.keychain.AccountInfo.device_name).toBe("alice-laptop");
  });

  it("own key gone with a free slot: a new key is registered and handed to the daemon", async () => {
    const { keys, account } = storedSession(w, { selected: true });
    account.devices = account.devices.filter((d) => d.id !== "dev-own");
    const page = await w.open();
    await eventually(() => w.double.callsOf("update_wireguard_configuration").length).toBe(1);
    const record = w.double.keychain.WireGuardDefault;
    expect(record.keys.public_key).not.toBe(keys.publicKey);
    expect(w.provider.callsTo("POST /ips")[0].body).toEqual({ key: record.keys.public_key });
    expect(record.selected_location).toEqual({ country: "Sweden", city: "Stockholm" });
    expect(w.double.callsOf("update_wireguard_configuration")[0].args).toEqual({
      config: {
        private_key: record.keys.private_key,
        ipv4: `${record.ipv4_address}/32`,
        ipv6: `${record.ipv6_address}/128`,
      },
    });
    await visible(page.getByText("Sweden"));
  });

  it("own key gone at the device limit: the record is cleared and the device-limit list shows", async () => {
    const { account } = storedSession(w, { devices: 3, limit: 3, registered: false });
    expect(account.devices).toHaveLength(3);
    const page = await w.open();
    await visible(page.getByText("Your account is currently at its device limit."));
    await eventually(() => w.double.keychain.WireGuardDefault).toBeUndefined();
    expect(w.provider.callsTo("POST /ips")).toEqual([]);
  });

  it("the refresh waits for the tunnel record's keychain read before it reconciles", async () => {
    storedSession(w);
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const record = w.double.keychain.WireGuardDefault;
    w.double.override("get_wireguard_secret", async () => {
      await held;
      return record;
    });
    const page = await w.open();
    // The account record is in: the home screen shows, but nothing has gone to the provider.
    await visible(page.getByText("old-name"));
    await visible(page.getByText("Sweden"));
    // The refresh has begun (its first line is written) and waits.
    await eventually(() => w.double.logs(1)).toContain("Fetching account information from storage");
    expect(w.provider.calls.map((c) => c.route).filter((r) => r !== "GET /apps" && r !== "GET /locations")).toEqual([]);
    release();
    await visible(page.getByText("alice-laptop"));
    expect(w.provider.callsTo("POST /ips")).toEqual([]);
  });

  it("restarted while the tunnel is up: the home screen shows it connected without a focus change", async () => {
    storedSession(w, { selected: true });
    w.double.daemon.connected = true;
    w.double.daemon.config = { keypair: { public_key: "x" } };
    const page = await w.open();
    await visible(page.getByText("Connected to"));
    await visible(page.getByText("Sweden, Stockholm"));
    await eventually(() => page.getByRole("switch", { name: "Connection" }).getAttribute("aria-checked")).toBe("true");
    // Asked once the page listened for the answer's event.
    const listened = w.double.calls.findIndex((c) => c.cmd === "plugin:event|listen" && c.args.event === "wireguard-info");
    const asked = w.double.calls.findIndex((c) => c.cmd === "get_wireguard_status");
    expect(listened).toBeGreaterThanOrEqual(0);
    expect(asked).toBeGreaterThan(listened);
  });

  // The daemon holds a tunnel and the kill switch, as a signed-in run left them.
  const daemonInUse = () =>
    Object.assign(w.double.daemon, { connected: true, kill_switch: true, config: { keypair: { public_key: "x" } } });
  // The start has decided about the daemon: it sent the removal, or logged that it leaves it.
  const decided = (line: string) => () =>
    w.double.callsOf("remove_all_config").length > 0 || w.double.logs(1).includes(line);

  it("a start whose account record the keychain refuses leaves the daemon alone; the next start is signed in and connected", async () => {
    storedSession(w, { selected: true });
    daemonInUse();
    const first = await w.open();
    await startUpRefreshed(w);
    await first.close();

    w.double.refuseOnce("get_account_secret", KEYCHAIN_REFUSED);
    const second = await w.open();
    await visible(second.getByText(WELCOME));
    await eventually(decided("The account record could not be read: the daemon is left as it is")).toBe(true);
    expect(w.double.daemon).toMatchObject({ connected: true, kill_switch: true });
    await second.close();

    const third = await w.open();
    await visible(third.getByText("Connected to"));
    expect(w.double.daemon).toMatchObject({ connected: true, kill_switch: true });
  });

  it("a signed-out start of an app that never had a session here leaves the daemon alone", async () => {
    daemonInUse();
    const page = await w.open();
    await visible(page.getByText(WELCOME));
    await eventually(decided("No session of this app is left to clean up: the daemon is left as it is")).toBe(true);
    expect(w.double.daemon).toMatchObject({ connected: true, kill_switch: true });
  });
});
