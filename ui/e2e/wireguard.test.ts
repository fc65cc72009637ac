import { describe, expect, it } from "vitest";
import { chromiumMissing, storedSession, type World, worldPerTest } from "./support/harness";
import { eventually, visible } from "./support/wait";

describe.skipIf(chromiumMissing)("WireGuard settings", () => {
  let w: World;
  worldPerTest((world) => (w = world));

  async function openSettings(withConfig = true) {
    const session = storedSession(w, { selected: true });
    if (withConfig) {
      w.double.daemon.config = { keypair: { public_key: "server-key" } };
      w.double.daemon.optional = { dns: ["192.0.2.1", "192.0.2.2"], listen_port: null, persistent_keepalive: 25, mtu: 1420, endpoint_port: 51820, allow_lan: false };
    }
    const page = await w.open("/wireguard_settings");
    return { page, session };
  }

  const field = (page: World["page"], name: string) => page.getByRole("textbox", { name });

  it("starts from the daemon's settings and shows this device's public key", async () => {
    const { page, session } = await openSettings();
    await visible(page.getByText("Interface"));
    expect(await field(page, "Public Key").inputValue()).toBe(session.keys.publicKey);
    expect(await field(page, "DNS").inputValue()).toBe("192.0.2.1,192.0.2.2");
    expect(await field(page, "MTU").inputValue()).toBe("1420");
    expect(await field(page, "Listen Port").inputValue()).toBe("");
    expect(await field(page, "Keep Alive").inputValue()).toBe("25");
    expect(w.double.callsOf("get_wireguard_configuration")).toHaveLength(1);
  });

  it("without a configuration says so", async () => {
    const { page } = await openSettings(false);
    await visible(page.getByText("No configuration was found"));
    await visible(page.getByText("Please select a location before continuing"));
  });

  it("number fields take digits within their range only", async () => {
    const { page } = await openSettings();
    const mtu = field(page, "MTU");
    await mtu.fill("");
    await mtu.pressSequentially("9000");
    expect(await mtu.inputValue()).toBe("900");
    await mtu.fill("");
    await mtu.pressSequentially("0");
    expect(await mtu.inputValue()).toBe("");
    await mtu.pressSequentially("5a0-0");
    expect(await mtu.inputValue()).toBe("500");
  });

  it.each([
    ["DNS", "", "DNS is required!"],
    ["DNS", "192.0.2.1,", "DNS 2 is not valid"],
    ["DNS", "010.0.0.1", "DNS 1 is not valid"],
    ["MTU", "500", "MTU needs to be between 576 and 1500"],
    ["Keep Alive", "10", "Keep Alive needs to be between 25 and 90"],
  ])("a %s of %j is refused with a toast and nothing is sent", async (name, value, message) => {
    const { page } = await openSettings();
    await field(page, name).fill(value);
    await page.getByRole("button", { name: "Save" }).click();
    await visible(page.getByText(message));
    expect(w.double.callsOf("set_wireguard_optional")).toEqual([]);
  });

  it("after a failed check a corrected value is sent; empty numbers are left out, the endpoint port defaults", async () => {
    const { page } = await openSettings();
    await field(page, "Keep Alive").fill("10");
    await page.getByRole("button", { name: "Save" }).click();
    await visible(page.getByText("Keep Alive needs to be between 25 and 90"));
    await field(page, "Keep Alive").fill("");
    await field(page, "MTU").fill("");
    await field(page, "Endpoint Port").fill("");
    await field(page, "DNS").fill("192.0.2.53, 2001:db8::53");
    await page.getByRole("switch", { name: "Allow Local Network Access" }).click();
    await page.getByRole("button", { name: "Save" }).click();
    await visible(page.getByText("Applied"));
    expect(w.double.callsOf("set_wireguard_optional")[0].args).toEqual({
      config: { dns: ["192.0.2.53", "2001:db8::53"], allow_lan: true, endpoint_port: 51820 },
    });
  });

  it.each([
    ["a refusal with a message", () => ({ status: false, message: "Validation error: mtu" }), "Error: Validation error: mtu"],
    ["a refusal without a message", () => ({ status: false, message: null }), "Unknown error has occurred"],
    ["a failing command", () => { throw new (class {})(); }, "Failed to apply"],
  ])("%s shows its toast", async (_, reply, toast) => {
    const { page } = await openSettings();
    w.double.override("set_wireguard_optional", reply);
    await page.getByRole("button", { name: "Save" }).click();
    await visible(page.getByText(toast, { exact: true }));
  });

  it("reset asks first, then fills the form from the tunnel record", async () => {
    const { page } = await openSettings();
    await field(page, "Listen Port").fill("5000");
    await page.getByRole("button", { name: "Reset" }).click();
    await page.getByRole("button", { name: "No" }).click();
    expect(await field(page, "Listen Port").inputValue()).toBe("5000");
    await page.getByRole("button", { name: "Reset" }).click();
    await page.getByRole("button", { name: "Yes" }).click();
    await visible(page.getByText("Reset settings!"));
    expect(await field(page, "DNS").inputValue()).toBe("10.64.0.1, 198.51.100.53, 198.51.100.53");
    expect(await field(page, "Listen Port").inputValue()).toBe("");
    expect(await field(page, "MTU").inputValue()).toBe("");
    expect(await field(page, "Keep Alive").inputValue()).toBe("25");
    expect(w.double.callsOf("set_wireguard_optional")).toEqual([]);
  });

  it("a click on the public key copies it", async () => {
    const { page, session } = await openSettings();
    await page.getByText("Public Key").click();
    await visible(page.getByText("Copied to clipboard"));
    expect(w.double.callsOf("plugin:clipboard-manager|write_text")[0].args).toEqual({ text: session.keys.publicKey });
    w.double.override("plugin:clipboard-manager|write_text", () => {
      throw new (class {})();
    });
    await page.getByText("Public Key").click();
    await visible(page.getByText("Failed to copy to clipboard"));
  });

  it("the title row goes back to the menu", async () => {
    storedSession(w);
    const page = await w.open("/menu_settings");
    await page.getByRole("button", { name: "WireGuard Settings" }).first().click();
    await visible(page.getByText("No configuration was found"));
    await page.getByRole("button", { name: "WireGuard Settings" }).click();
    await visible(page.getByText("Kill Switch"));
    await eventually(() => new URL(page.url()).pathname).toBe("/menu_settings");
  });
});
