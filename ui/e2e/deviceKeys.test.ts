// A registered device key counts only once its record is stored; one that cannot be kept is given
// back to the provider, and reconciliations never overlap.
import { describe, expect, it } from "vitest";
import { BridgeDouble } from "./support/bridgeDouble";
import { chromiumMissing, signIn, storedSession, type World, worldPerTest } from "./support/harness";
import { eventually, visible } from "./support/wait";

const KEYCHAIN_REFUSES = "The user name or passphrase you entered is not correct.";
const HELD_BACK = "A refused device key is on the screen: no new key until it has gone";

describe.skipIf(chromiumMissing)("device keys", () => {
  let w: World;
  worldPerTest((world) => (w = world));

  async function atDeviceLimit() {
    w.provider.addAccount({ username: "alice", password: "secret", device_limit: 1, devices: [{ device_name: "old-phone" }] });
    const page = await w.open();
    await signIn(page);
    await visible(page.getByText("Your account is currently at its device limit."));
    await page.getByRole("button", { name: /old-phone/ }).click();
    return page;
  }

  it("device limit: a keychain refusing the new record shows on that screen and the key is given back", async () => {
    const page = await atDeviceLimit();
    w.double.override("set_wireguard_secret", () => BridgeDouble.reject(KEYCHAIN_REFUSES));
    await page.getByRole("button", { name: "Remove" }).click();
    const alert = page.getByRole("alert");
    await visible(alert);
    expect(await alert.textContent()).toBe("Unknown error has occurred");
    await visible(page.getByText("Your account is currently at its device limit."));
    expect(await page.getByText("Sweden").count()).toBe(0);
    // The device registered for the lost key is deleted again.
    await eventually(() => w.provider.callsTo("DELETE /ips").map((c) => c.query)).toContain("?ids[]=dev-2");
    await eventually(() => w.provider.account("alice").devices.length).toBe(0);
    expect(w.double.keychain.WireGuardDefault).toBeUndefined();
    // The account refresh that follows the click registers no other key while the refusal shows:
    // its chance is its reconciliation, which either holds back or registers again.
    await eventually(
      () => w.double.logs(1).includes(HELD_BACK) || w.provider.callsTo("POST /ips").length > 2,
    ).toBe(true);
    // The sign-in's key, refused at the limit, and the freed slot's.
    expect(w.provider.callsTo("POST /ips").map((c) => c.status)).toEqual([403, 201]);
    expect(w.provider.callsTo("DELETE /ips")).toHaveLength(2);
  });

  it("device limit: a failing key update shows on that screen", async () => {
    const page = await atDeviceLimit();
    w.double.override("update_wireguard_configuration", () => BridgeDouble.reject({ status: false, message: "transport error" }));
    await page.getByRole("button", { name: "Remove" }).click();
    const alert = page.getByRole("alert");
    await visible(alert);
    expect(await alert.textContent()).toBe("Unknown error has occurred");
    await visible(page.getByText("Your account is currently at its device limit."));
    // The record itself was stored: the key is kept.
    const devices = w.provider.account("alice").devices;
    expect(w.double.keychain.WireGuardDefault.keys.public_key).toBe(devices[0].keys[0].key);
  });

  it("start-up: a record that cannot be stored is shown as a failure, not used, and the device given back", async () => {
    const { account } = storedSession(w, { registered: false });
    delete w.double.keychain.WireGuardDefault;
    w.double.override("set_wireguard_secret", () => BridgeDouble.reject(KEYCHAIN_REFUSES));
    for (let start = 1; start <= 2; start++) {
      const page = await w.open();
      await visible(page.getByText("Unknown error has occurred"));
      await eventually(() => w.provider.callsTo("DELETE /ips").length).toBe(start);
      expect(w.provider.callsTo("POST /ips")).toHaveLength(start);
      await eventually(() => account.devices.length).toBe(0);
      // No record in memory: a city does nothing.
      await page.getByText("Sweden").click();
      await page.getByText("Stockholm").click();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
      expect(w.double.callsOf("set_wireguard_configuration")).toEqual([]);
      expect(w.double.callsOf("update_wireguard_configuration")).toEqual([]);
      await eventually(() => w.double.logs(5).some((l) => l.includes(KEYCHAIN_REFUSES))).toBe(true);
      await page.close();
    }
  });

  it("a device removal's refresh waits for the start-up reconciliation: one key registered", async () => {
    storedSession(w, { devices: 1, registered: false });
    const list = w.double.holdFirst("send", (config) => config.method === "GET" && config.url.endsWith("/ips"));
    const page = await w.open();
    await list.reached;
    await page.getByRole("button", { name: "Menu" }).click();
    await page.getByRole("button", { name: "Devices" }).click();
    await page.getByRole("button", { name: /other-1/ }).click();
    await page.getByRole("button", { name: "Remove" }).click();
    // The removal's refresh has its account reply.
    await eventually(() => w.provider.callsTo("GET /users/me").filter((c) => c.status === 200).length).toBe(2);
    list.release();
    // Either a second registration, or the second reconciliation finding the first one's key.
    await eventually(
      () => w.provider.callsTo("POST /ips").length >= 2 || w.double.keychain.AccountInfo.device_name === "tok-1",
    ).toBe(true);
    expect(w.provider.callsTo("POST /ips")).toHaveLength(1);
  });
});
