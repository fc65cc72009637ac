// Account work belongs to the sign-in it began in: what it learns after a logout changes no
// record, reaches neither the daemon nor the next account, and no request of it goes out with the
// old token; work of one account never undoes a key the same account has just stored.
import { describe, expect, it } from "vitest";
import { type Call } from "./support/bridgeDouble";
import { chromiumMissing, signIn, storedSession, type World, worldPerTest } from "./support/harness";
import { eventually, gate, visible } from "./support/wait";

const LIMIT_TEXT = "Your account is currently at its device limit.";
const QUEUED = "Device key work queued behind the one under way";

describe.skipIf(chromiumMissing)("sessions", () => {
  let w: World;
  worldPerTest((world) => (w = world));

  async function logout(page: World["page"]) {
    await page.getByRole("button", { name: "Menu" }).click();
    await page.getByRole("button", { name: "Logout" }).click();
    await visible(page.getByText("We worked hard to limit"));
  }

  // The provider's answer to the first key registration, held until the test releases it.
  const heldRegistration = () => w.double.holdFirst("answer", (config) => config.method === "POST" && config.url.endsWith("/ips"));
  const keyOf = (config: any): string => JSON.parse(Buffer.from(config.data).toString()).key;

  const isPostIps = (c: Call) => c.args.clientConfig.method === "POST" && c.args.clientConfig.url.endsWith("/ips");
  const indexOf = (cmd: string, from = 0) => w.double.calls.findIndex((c, i) => i >= from && c.cmd === cmd);

  it("a key registered for an account that logged out meanwhile reaches neither the next account nor the daemon", async () => {
    // The stored key is unknown to the provider: the start-up reconciliation registers a new one.
    storedSession(w, { registered: false });
    w.provider.addAccount({ username: "bob", password: "hunter2" });
    const late = heldRegistration();
    const page = await w.open();
    // The provider has registered alice's new device; its answer is on the way.
    await late.reached;
    const loggedOut = w.double.calls.length;
    await logout(page);
    await signIn(page, "bob", "hunter2");
    await visible(page.getByText("Nothing selected"));
    const bobsKey = () => w.provider.account("bob").devices[0]?.keys[0].key;
    await eventually(() => w.double.keychain.WireGuardDefault?.keys.public_key ?? "none").toBe(bobsKey());
    const bobsRecord = structuredClone(w.double.keychain.WireGuardDefault);

    const released = w.double.calls.length;
    late.release();
    // Its chance: the late answer is taken in (a keychain write, or the device given back) or its
    // send was cancelled.
    const lateRid = w.double.callsOf("plugin:http|fetch").find(isPostIps)!.result;
    await eventually(
      () =>
        w.double.calls.slice(released).some((c) => c.cmd === "set_wireguard_secret") ||
        w.provider.callsTo("DELETE /ips").length > 0 ||
        w.double.callsOf("plugin:http|fetch_cancel").some((c) => c.args.rid === lateRid),
    ).toBe(true);

    // Bob's record, stored and in use: his next connect takes his own key and addresses.
    expect(w.double.keychain.WireGuardDefault).toEqual(bobsRecord);
    await page.getByText("Sweden").click();
    await page.getByText("Stockholm").click();
    await eventually(() => w.double.callsOf("set_wireguard_configuration")).toHaveLength(1);
    const config = w.double.callsOf("set_wireguard_configuration")[0].args.config;
    expect(config.keypair.private_key).toBe(bobsRecord.keys.private_key);
    expect(config.addresses[0]).toBe(`${bobsRecord.ipv4_address}/${bobsRecord.ipv4_netmask}`);
    // Alice's late key was never written after her logout, nor sent to the daemon after its removal.
    const writes = w.double.calls.slice(loggedOut).filter((c) => c.cmd === "set_wireguard_secret");
    expect(writes.map((c) => c.args.config.keys.public_key)).not.toContain(keyOf(late.config));
    const removal = indexOf("remove_all_config", loggedOut);
    expect(removal).toBeGreaterThan(0);
    expect(indexOf("update_wireguard_configuration", removal)).toBe(-1);
    // Her device does not stay behind at the provider.
    await eventually(() => w.provider.account("alice").devices.flatMap((d) => d.keys.map((k) => k.key))).not.toContain(
      keyOf(late.config),
    );
  });

  it("a registration whose answer is on its way at the logout is seen through: its device goes back with its token before the token's deletion, which may fail", async () => {
    // The stored key is unknown to the provider: the start-up reconciliation registers a new one.
    const { token } = storedSession(w, { registered: false });
    const late = heldRegistration();
    // The deletion will not purge anything.
    w.provider.inject("DELETE /tokens", { status: 502, body: "<html>Bad Gateway</html>" });
    const page = await w.open();
    await late.reached;
    const alice = w.provider.account("alice");
    const device = alice.devices.find((d) => d.keys.some((k) => k.key === keyOf(late.config)))!;
    expect(device).toBeDefined();
    await logout(page);
    // The daemon's removal is done; the deletion waits for the registration under way.
    await eventually(() => w.double.callsOf("remove_all_config").some((c) => c.result !== undefined)).toBe(true);

    late.release();
    await eventually(() => w.double.logs(5).some((l) => l.startsWith("Token deletion failed: "))).toBe(true);
    const routes = w.provider.calls.map((c) => c.route);
    expect(w.provider.callsTo("DELETE /ips")).toMatchObject([{ query: `?ids[]=${device.id}`, authorization: `Bearer ${token}`, status: 200 }]);
    expect(routes.indexOf("DELETE /ips")).toBeLessThan(routes.indexOf("DELETE /tokens"));
    expect(alice.devices.flatMap((d) => d.keys.map((k) => k.key))).not.toContain(keyOf(late.config));
    expect(w.double.keychain.WireGuardDefault).toBeUndefined();
  });

  it("a device freed on the device-limit list while the start-up reconciliation waits gets one key, and keeps it", async () => {
    // At the device limit without a tunnel record: the home screen shows the device-limit list.
    storedSession(w, { devices: 2, limit: 2, registered: false });
    delete w.double.keychain.WireGuardDefault;
    const account = gate();
    const devices = gate();
    let accountHeld = false;
    let holdDevices = false;
    w.double.beforeSend = (config) => {
      if (config.url.endsWith("/users/me") && !accountHeld) {
        accountHeld = true;
        return account.enter();
      }
      if (config.method === "GET" && config.url.endsWith("/ips") && holdDevices) {
        holdDevices = false;
        return devices.enter();
      }
    };
    const page = await w.open();
    await account.reached;
    await visible(page.getByText(LIMIT_TEXT));
    await visible(page.getByRole("button", { name: /other-1/ }));
    // The start-up refresh goes on and its reconciliation waits for the device list.
    holdDevices = true;
    account.release();
    await devices.reached;

    await page.getByRole("button", { name: /other-1/ }).click();
    await page.getByRole("button", { name: "Remove" }).click();
    await eventually(() => w.provider.callsTo("DELETE /ips").map((c) => c.status)).toEqual([200]);
    // The freed slot's key has been stored and sent, or its registration waits its turn.
    await eventually(
      () => w.double.callsOf("update_wireguard_configuration").length > 0 || w.double.logs(1).includes(QUEUED),
    ).toBe(true);
    devices.release();

    // The last reconciliation finds the device's key at the provider and takes its name.
    const alice = w.provider.account("alice");
    await eventually(() => w.double.keychain.AccountInfo.device_name).toBe("tok-1");
    const own = alice.devices.find((d) => d.device_name === "tok-1")!;
    expect(alice.devices.map((d) => d.device_name)).toEqual(["other-2", "tok-1"]);
    expect(w.provider.callsTo("POST /ips")).toHaveLength(1);
    const record = w.double.keychain.WireGuardDefault;
    expect(record.keys.public_key).toBe(own.keys[0].key);
    const stored = indexOf("set_wireguard_secret");
    expect(indexOf("delete_wireguard_secret", stored)).toBe(-1);
    const updates = w.double.callsOf("update_wireguard_configuration");
    expect(updates.at(-1)!.args.config.private_key).toBe(record.keys.private_key);
    await visible(page.getByText("Sweden"));
    expect(await page.getByText(LIMIT_TEXT).count()).toBe(0);
  });

  it("a location request held in the bridge across the logout never reaches the provider with the old token", async () => {
    const { token } = storedSession(w);
    const send = w.double.holdFirst("send", (config) => config.url.endsWith("/locations"));
    const page = await w.open();
    await send.reached;
    await logout(page);
    await eventually(() => w.provider.revoked).toEqual([token]);
    const deleted = w.provider.calls.length;

    send.release();
    // Its chance: the held request reaches the provider, or the bridge drops it as cancelled.
    await eventually(
      () =>
        w.provider.calls.slice(deleted).some((c) => c.route === "GET /locations") ||
        w.double.dropped.some((c) => c.url.endsWith("/locations")),
    ).toBe(true);
    expect(w.provider.calls.slice(deleted).filter((c) => c.authorization === `Bearer ${token}`)).toEqual([]);
  });
});
