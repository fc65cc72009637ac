// Provider replies that belong to an account end with it at logout.
import { describe, expect, it } from "vitest";
import { chromiumMissing, signIn, storedSession, type World, worldPerTest } from "./support/harness";
import { eventually, visible } from "./support/wait";

describe.skipIf(chromiumMissing)("account-bound caches", () => {
  let w: World;
  worldPerTest((world) => (w = world));

  const deviceRows = (page: World["page"]) => page.locator("button[aria-pressed]").allTextContents();

  async function logout(page: World["page"]) {
    await page.getByRole("button", { name: "Menu" }).click();
    await page.getByRole("button", { name: "Logout" }).click();
    await visible(page.getByText("We worked hard to limit"));
  }

  it("the next account's device-limit list shows its own devices and removes them with its own token", async () => {
    w.provider.addAccount({ username: "alice", password: "secret", device_limit: 1, devices: [{ device_name: "alice-phone" }] });
    w.provider.addAccount({ username: "bob", password: "hunter2", device_limit: 1, devices: [{ device_name: "bob-tablet" }] });
    const page = await w.open();
    await signIn(page);
    await visible(page.getByText("Your account is currently at its device limit."));
    await eventually(() => deviceRows(page)).toEqual(["alice-phone10.64.0.2"]);
    await logout(page);

    await signIn(page, "bob", "hunter2");
    await visible(page.getByText("Your account is currently at its device limit."));
    await eventually(() => deviceRows(page)).toEqual(["bob-tablet10.64.0.3"]);
    await page.getByRole("button", { name: /bob-tablet/ }).click();
    await page.getByRole("button", { name: "Remove" }).click();
    await eventually(() => w.provider.callsTo("DELETE /ips").length).toBe(1);
    const bobsToken = [...w.provider.tokens.values()].find((t) => t.username === "bob")!.key;
    const deletion = w.provider.callsTo("DELETE /ips")[0];
    expect(deletion.query).toBe("?ids[]=dev-2");
    expect(deletion.authorization).toBe(`Bearer ${bobsToken}`);
    expect(w.provider.account("alice").devices.map((d) => d.device_name)).toEqual(["alice-phone"]);
  });

  it("an account refresh answering after logout is dropped", async () => {
    const { token } = storedSession(w);
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    let entered!: () => void;
    const reached = new Promise<void>((r) => (entered = r));
    w.double.beforeSend = (config) => {
      if (config.url.endsWith("/users/me")) {
        entered();
        return held;
      }
    };
    const page = await w.open();
    await reached;
    await logout(page);
    await eventually(() => w.double.keychain.AccountInfo?.bearer_token).toBeUndefined();
    const writes = w.double.callsOf("set_account_secret").length;
    // The provider answers as it would have before the revocation.
    w.provider.tokens.set(token, { key: token, id: "tok-1", username: "alice", device_name: "" });
    release();
    // The reply is read and then either merged (a write) or dropped (a log line).
    await eventually(
      () =>
        w.double.callsOf("set_account_secret").length > writes ||
        w.double.logs(1).includes("Account refresh dropped: the account changed meanwhile"),
    ).toBe(true);
    expect(w.double.keychain.AccountInfo).toMatchObject({ username: "KorvoVPNUser", device_name: "KorvoVPN", ips: { allocated: 0, available: 0 } });
    expect(w.double.callsOf("set_account_secret").length).toBe(writes);
    expect(await page.getByText("We worked hard to limit").count()).toBe(1);
  });
});
