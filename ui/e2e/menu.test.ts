import { describe, expect, it } from "vitest";
import { LOG_DIR } from "./support/bridgeDouble";
import { chromiumMissing, startUpRefreshed, storedSession, type World, worldPerTest } from "./support/harness";
import { eventually, gone, visible } from "./support/wait";

describe.skipIf(chromiumMissing)("menu", () => {
  let w: World;
  worldPerTest((world) => (w = world));

  async function openMenu() {
    const page = await w.open();
    await page.getByRole("button", { name: "Menu" }).click();
    await visible(page.getByText("Kill Switch"));
    return page;
  }

  it("reads the daemon's state first; the kill switch follows the daemon's reply", async () => {
    storedSession(w);
    w.double.daemon.kill_switch = true;
    const page = await openMenu();
    const toggle = page.getByRole("switch", { name: "Kill Switch" });
    expect(await toggle.getAttribute("aria-checked")).toBe("true");
    expect(w.double.callsOf("get_initial_state")).toHaveLength(1);
    await toggle.click();
    await eventually(() => toggle.getAttribute("aria-checked")).toBe("false");
    expect(w.double.callsOf("set_kill_switch")[0].args).toEqual({ status: false });
    // macOS shows neither of the Windows rows.
    expect(await page.getByText("Auto Connect").count()).toBe(0);
    expect(await page.getByText("Detachable Window").count()).toBe(0);
  });

  it("the groups scroll; Logout and the version line stay in view beneath them", async () => {
    storedSession(w);
    const page = await openMenu();
    await page.evaluate(() => document.fonts.ready);
    const height = page.viewportSize()!.height;
    const logout = page.getByRole("button", { name: "Logout" });
    const before = (await logout.boundingBox())!;
    const version = (await page.getByText(/^Version /).boundingBox())!;
    expect(version.y).toBeGreaterThan(before.y);
    expect(version.y + version.height).toBeLessThanOrEqual(height);
    // The last row, scrolled into view, ends above Logout, which has not moved.
    const theme = page.getByText("Appearance");
    await theme.scrollIntoViewIfNeeded();
    const row = (await theme.boundingBox())!;
    const after = (await logout.boundingBox())!;
    expect(row.y + row.height).toBeLessThanOrEqual(after.y);
    expect(after.y).toBe(before.y);
  });

  it("the menu still opens with the daemon down, switches off", async () => {
    storedSession(w);
    w.double.daemon.reachable = false;
    const page = await openMenu();
    expect(await page.getByRole("switch", { name: "Kill Switch" }).getAttribute("aria-checked")).toBe("false");
    await eventually(() => w.double.logs(4)).toContain("ServiceState: transport error");
  });

  it.each([
    [undefined, "System"],
    [{ value: "dark" }, "Dark"],
    [{ value: "light" }, "Light"],
    [{ value: "sepia" }, "System"],
  ])("with %j stored the theme control settles on %s", async (stored, label) => {
    storedSession(w);
    if (stored) w.double.settings.set("Theme", stored);
    const page = await openMenu();
    await eventually(() => page.getByRole("radio", { checked: true }).textContent()).toBe(label);
  });

  it("choosing a theme applies it to the window and stores it", async () => {
    storedSession(w);
    const page = await openMenu();
    await page.getByRole("radio", { name: "Dark" }).click();
    await eventually(() => w.double.settings.get("Theme")).toEqual({ value: "dark" });
    await page.getByRole("radio", { name: "System" }).click();
    await eventually(() => w.double.settings.get("Theme")).toEqual({ value: "system" });
    expect(w.double.callsOf("plugin:app|set_app_theme").map((c) => c.args.theme)).toEqual(["dark", null]);
    expect(w.double.callsOf("plugin:store|load")[0].args).toEqual({ path: "configuration.json", autoSave: true });
  });

  it("changes the username; the home screen shows the new name", async () => {
    storedSession(w);
    const page = await openMenu();
    await page.getByRole("button", { name: "Username" }).click();
    const field = page.getByRole("textbox", { name: "Username" });
    await visible(field);
    expect(await field.inputValue()).toBe("alice");
    await field.fill("alice2");
    await page.getByRole("button", { name: "Change" }).click();
    await gone(page.getByText("You can change your username once a week"));
    expect(w.provider.callsTo("PUT /users/me/username")[0].body).toEqual({ new_username: "alice2" });
    expect(w.provider.callsTo("PUT /users/me/username")[0].authorization).toBe("Bearer stored-token");
    await page.getByRole("button", { name: "Close" }).click();
    await visible(page.getByText("alice2", { exact: true }));
    await eventually(() => w.double.keychain.AccountInfo.username).toBe("alice2");
  });

  it("a refused username shows the provider's message and keeps the sheet open", async () => {
    storedSession(w);
    const page = await openMenu();
    await page.getByRole("button", { name: "Username" }).click();
    await page.getByRole("textbox", { name: "Username" }).fill("");
    await page.getByRole("button", { name: "Change" }).click();
    await visible(page.getByText("Username can not be empty"));
    await visible(page.getByText("You can change your username once a week"));
  });

  it("lists the devices, protects this one and blocked ones, and removes the selected", async () => {
    storedSession(w, { devices: 2 });
    w.provider.account("alice").devices[1].block_device_deletion = true;
    const page = await openMenu();
    await page.getByRole("button", { name: "Devices" }).click();
    await visible(page.getByText("Manage devices associated with the account."));
    await visible(page.getByRole("button", { name: /other-1/ }));
    expect(await page.getByRole("button", { name: /alice-laptop/ }).isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: /other-2/ }).isDisabled()).toBe(true);
    const remove = page.getByRole("button", { name: "Remove" });
    expect(await remove.isDisabled()).toBe(true);
    await page.getByRole("button", { name: /other-1/ }).click();
    await remove.click();
    await gone(page.getByRole("button", { name: /other-1/ }));
    expect(w.provider.account("alice").devices.map((d) => d.device_name)).toEqual(["other-2", "alice-laptop"]);
  });

  it("the debug sheet shows the log newest first, and Show file reveals it", async () => {
    storedSession(w);
    const page = await openMenu();
    await page.getByRole("button", { name: "Debug" }).click();
    const lines = page.getByLabel("Log lines").locator("span");
    await visible(lines);
    expect(await lines.allTextContents()).toEqual([
      "[2031-01-01][10:00:02][INFO][korvo] third",
      "[2031-01-01][10:00:01][INFO][korvo] second",
      "[2031-01-01][10:00:00][INFO][korvo] first",
    ]);
    // The button follows the lines (one reading of both, the sheet may still be moving).
    const [lastLineBottom, buttonTop] = await page.evaluate(() => {
      const spans = document.querySelectorAll("[aria-label='Log lines'] span");
      const button = [...document.querySelectorAll("button")].find((b) => b.textContent === "Show file")!;
      return [spans[spans.length - 1].getBoundingClientRect().bottom, button.getBoundingClientRect().top];
    });
    expect(buttonTop).toBeGreaterThan(lastLineBottom);
    await page.getByRole("button", { name: "Show file" }).click();
    await eventually(() => w.double.callsOf("reveal_item_dir_macos").map((c) => c.args)).toEqual([
      { path: `${LOG_DIR}/KorvoVPN.log` },
    ]);
  });

  it.each([
    ["missing", undefined, "KorvoVPN.log: No such file or directory", true],
    ["empty", [] as string[], "Unknown error, no message received", false],
  ])("a %s log file", async (_, lines, text, showDisabled) => {
    storedSession(w);
    w.double.logLines = lines;
    const page = await openMenu();
    await page.getByRole("button", { name: "Debug" }).click();
    await visible(page.getByText(text));
    await eventually(() => page.getByRole("button", { name: "Show file" }).isDisabled()).toBe(showDisabled);
  });

  it("logout: daemon cleared, token revoked at the provider, records gone, welcome shown", async () => {
    const { token } = storedSession(w, { selected: true });
    w.double.daemon.connected = true;
    w.double.daemon.kill_switch = true;
    w.double.daemon.config = { keypair: { public_key: "x" } };
    const page = await openMenu();
    await startUpRefreshed(w);
    const before = w.double.calls.length;
    await page.getByRole("button", { name: "Logout" }).click();
    await visible(page.getByText("We worked hard to limit"));
    await eventually(() => w.provider.revoked).toEqual([token]);
    expect(w.provider.tokens.has(token)).toBe(false);
    expect(w.provider.callsTo("DELETE /tokens")[0].query).toBe("?purge_resources=true");

    // What is owed is recorded first; the removal, then the deletion once the removal is done; the
    // record goes with the last of them (logout.test.ts holds the cases).
    await eventually(() => w.double.keychain.PendingCleanup ?? "none").toBe("none");
    const order = w.double.calls
      .slice(before)
      .filter((c) => c.cmd !== "plugin:http|fetch" || c.args.clientConfig.url.includes("/tokens"))
      .map((c) => c.cmd)
      .filter((c) =>
        [
          "set_cleanup_secret", "delete_cleanup_secret", "remove_all_config", "plugin:http|fetch",
          "delete_account_secret", "set_account_secret", "delete_wireguard_secret",
        ].includes(c),
      );
    expect(order).toEqual([
      "set_cleanup_secret",
      "delete_account_secret",
      "set_account_secret",
      "delete_wireguard_secret",
      "remove_all_config",
      "set_cleanup_secret",
      "plugin:http|fetch",
      "delete_cleanup_secret",
    ]);
    // The logout's status request goes once the removal has had its try.
    const commands = w.double.commands().slice(before);
    expect(commands.indexOf("get_wireguard_status")).toBeGreaterThan(commands.indexOf("remove_all_config"));
    expect(w.double.daemon).toMatchObject({ connected: false, kill_switch: false, config: undefined });
    expect(w.double.keychain.WireGuardDefault).toBeUndefined();
    expect(w.double.keychain.AccountInfo).toMatchObject({ username: "KorvoVPNUser", is_active: true });
    expect(w.double.keychain.AccountInfo.bearer_token).toBeUndefined();
    expect(new URL(page.url()).pathname).toBe("/");
  });
});
