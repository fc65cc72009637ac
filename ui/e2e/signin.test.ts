import { describe, expect, it } from "vitest";
import { BridgeDouble } from "./support/bridgeDouble";
import { chromiumMissing, signIn, type World, worldPerTest } from "./support/harness";
import { eventually, gone, visible } from "./support/wait";

describe.skipIf(chromiumMissing)("signing in", () => {
  let w: World;
  worldPerTest((world) => {
    w = world;
    w.provider.addAccount({ username: "alice", password: "secret", device_limit: 3 });
  });

  it("a cold start shows the logo alone, then the welcome texts; both records are read, tunnel first", async () => {
    await w.context.clock.install();
    await w.context.clock.pauseAt(Date.now() + 1000);
    const page = await w.open();
    await visible(page.getByRole("img", { name: "KorvoVPN logo" }));
    expect(await page.getByText("We worked hard to limit").count()).toBe(0);
    await w.context.clock.runFor(500);
    await visible(page.getByText("We worked hard to limit"));
    await visible(page.getByText("Please note: KorvoVPN is a paid service."));
    expect(w.double.commands((c) => c.endsWith("_secret")).slice(0, 2)).toEqual([
      "get_wireguard_secret",
      "get_account_secret",
    ]);
    await eventually(() => w.provider.calls.map((c) => c.route)).toEqual(["GET /apps"]);
  });

  it("the page shell opened by its own name shows the home route", async () => {
    const page = await w.open("/index.html");
    await visible(page.getByText("We worked hard to limit"));
    expect(new URL(page.url()).pathname).toBe("/");
  });

  it("signs in: token, device key, account; records stored; the home screen shows the account", async () => {
    const page = await w.open();
    await signIn(page);
    await visible(page.getByText("Nothing selected"));
    expect(w.provider.calls.map((c) => c.route).filter((r) => r !== "GET /apps").slice(0, 3)).toEqual([
      "POST /tokens",
      "POST /ips",
      "GET /users/me",
    ]);
    const tokenCall = w.provider.callsTo("POST /tokens")[0];
    expect(tokenCall.body).toEqual({ username: "alice", password: "secret", comment: "macos" });
    const token = [...w.provider.tokens.keys()][0];
    expect(w.provider.callsTo("POST /ips")[0].authorization).toBe(`Bearer ${token}`);

    const stored = w.double.keychain;
    expect(stored.AccountInfo).toMatchObject({ username: "alice", bearer_token: token, is_active: true, ips: { allocated: 1, available: 2 } });
    // The provider sent no device name: the token's id stands in.
    expect(stored.AccountInfo.device_name).toBe(w.provider.tokens.get(token)!.id);
    const registered = w.provider.account("alice").devices[0];
    expect(stored.WireGuardDefault).toMatchObject({
      ipv4_address: registered.ipv4_address,
      ipv6_address: registered.ipv6_address,
      endpoint_port: 51820,
      keys: { public_key: registered.keys[0].key },
    });
    await visible(page.getByText("1 / 3"));
    await visible(page.getByText(stored.AccountInfo.device_name));
  });

  it("takes the device name from the token reply when there is one", async () => {
    w.provider.inject("POST /tokens", {
      status: 201,
      body: { data: { key: "given-token", id: "tid", device_name: "Work Mac" } },
    });
    w.provider.tokens.set("given-token", { key: "given-token", id: "tid", username: "alice", device_name: "Work Mac" });
    const page = await w.open();
    await signIn(page);
    await visible(page.getByText("Work Mac"));
    expect(w.double.keychain.AccountInfo.device_name).toBe("Work Mac");
  });

  it.each([
    ["two provider messages, numbered", { status: 400, body: { message: ["Username is required", "Password is too short"] } }, ["1: Username is required", "2: Password is too short"]],
    ["one message, not numbered", { status: 400, body: { message: "Invalid username or password" } }, ["Invalid username or password"]],
    ["401 with a body", { status: 401, body: {} }, ["Unauthorized request, bearer token is invalid"]],
    ["429 with a body", { status: 429, body: {} }, ["Too many requests, try again later"]],
    ["500 without a body", { status: 500 }, ["Unknown error has occurred"]],
  ])("a refused sign-in shows %s", async (_, fault, lines) => {
    w.provider.inject("POST /tokens", fault);
    const page = await w.open();
    await signIn(page);
    const alert = page.getByRole("alert");
    await visible(alert);
    await eventually(() => alert.locator("span").allTextContents()).toEqual(lines);
    expect(w.double.keychain.AccountInfo).toBeUndefined();
  });

  it("a dismissal clears the messages, a close through the header keeps them", async () => {
    w.provider.inject("POST /tokens", { status: 400, body: { message: ["a", "b"] } });
    const page = await w.open();
    await signIn(page);
    await visible(page.getByText("1: a"));
    await page.getByLabel("Close sheet").click();
    await gone(page.getByText("Welcome back"));
    await page.getByRole("button", { name: "I understand" }).click();
    await visible(page.getByText("1: a"));
    await page.keyboard.press("Escape");
    await gone(page.getByText("Welcome back"));
    await page.getByRole("button", { name: "I understand" }).click();
    await visible(page.getByText("Welcome back"));
    expect(await page.getByRole("alert").count()).toBe(0);
    // The typed fields stay.
    expect(await page.getByLabel("Username").inputValue()).toBe("alice");
  });

  it("a network failure shows the generic message and logs the attempt as a warning", async () => {
    w.double.networkDown = true;
    const page = await w.open();
    await signIn(page);
    await visible(page.getByText("Unknown error has occurred"));
    await eventually(() => w.double.logs(4)).toContain("Login attempt: ");
    expect(w.double.logs().join("\n")).not.toContain("secret");
  });

  it("empty fields send nothing and keep the button busy for a second", async () => {
    const page = await w.open();
    await page.getByRole("button", { name: "I understand" }).click();
    await page.getByLabel("Username").fill("alice");
    await page.getByRole("button", { name: "Sign in" }).click();
    await visible(page.locator("button[aria-busy=true]", { hasText: "Sign in" }));
    await gone(page.locator("button[aria-busy=true]", { hasText: "Sign in" }));
    expect(w.provider.callsTo("POST /tokens")).toEqual([]);
    expect(await page.getByRole("alert").count()).toBe(0);
  });

  it("Enter in the username moves to the password, Enter there signs in", async () => {
    const page = await w.open();
    await page.getByRole("button", { name: "I understand" }).click();
    await page.getByLabel("Username").fill("alice");
    await page.getByLabel("Username").press("Enter");
    await page.keyboard.type("secret");
    await page.keyboard.press("Enter");
    await visible(page.getByText("Nothing selected"));
  });

  it("a submit while an attempt is under way does nothing: the attempt signs in with the one key it registered", async () => {
    w.provider.addAccount({ username: "carol", password: "lace", device_limit: 1 });
    const account = w.double.holdFirst("send", (config) => config.url.endsWith("/users/me"));
    const page = await w.open();
    await signIn(page, "carol", "lace");
    // The attempt has its token and its key, and waits for the account.
    await account.reached;
    // The Enter key of the password field goes around the busy button.
    await page.getByLabel("Password").press("Enter");
    // Its chance: a round trip through the bridge after the key's handler has run.
    await page.evaluate(() => (window as any).__KORVO_IPC__.invoke("plugin:app|version"));
    expect(w.provider.callsTo("POST /tokens")).toHaveLength(1);

    account.release();
    await visible(page.getByText("Nothing selected"));
    const carol = w.provider.account("carol");
    expect(carol.devices).toHaveLength(1);
    expect(w.double.keychain.WireGuardDefault.keys.public_key).toBe(carol.devices[0].keys[0].key);
    expect(w.provider.revoked).toEqual([]);
    await visible(page.getByText("Sweden"));
    expect(await page.getByText("Your account is currently at its device limit.").count()).toBe(0);
  });

  it.each<[string, (w: World) => void, string]>([
    ["a wrong password", () => undefined, "wrong"],
    ["the account request fails after the token was issued", (w) => w.provider.inject("GET /users/me", { status: 500, times: 1 }), "secret"],
  ])("after a failed attempt (%s), the next attempt signs in", async (_, fail, password) => {
    fail(w);
    const page = await w.open();
    await signIn(page, "alice", password);
    await visible(page.getByRole("alert"));
    await gone(page.locator("button[aria-busy=true]", { hasText: "Sign in" }));

    await page.getByLabel("Password").fill("secret");
    await page.getByRole("button", { name: "Sign in" }).click();
    await eventually(() => w.provider.callsTo("POST /tokens")).toHaveLength(2);
    await visible(page.getByText("Nothing selected"));
    const token = w.provider.callsTo("POST /tokens")[1];
    expect(token.status).toBe(201);
    expect(w.double.keychain.AccountInfo).toMatchObject({ username: "alice", bearer_token: [...w.provider.tokens.keys()].at(-1) });
  });

  it("a quit while an attempt waits after its token was issued: the next start deletes the token and keeps no tunnel record", async () => {
    const account = w.double.holdFirst("send", (config) => config.url.endsWith("/users/me"));
    const page = await w.open();
    await signIn(page);
    await account.reached;
    const [token] = [...w.provider.tokens.keys()];
    expect(w.double.keychain.WireGuardDefault).toBeDefined();
    expect(w.provider.account("alice").devices).toHaveLength(1);
    await page.close();
    account.release();

    const again = await w.open();
    await visible(again.getByText("We worked hard to limit"));
    await eventually(() => w.provider.revoked).toEqual([token]);
    expect(w.provider.account("alice").devices).toEqual([]);
    await eventually(() => w.double.keychain.WireGuardDefault).toBeUndefined();
    await eventually(() => w.double.keychain.PendingCleanup ?? "none").toBe("none");
    expect(w.double.keychain.AccountInfo?.bearer_token ?? null).toBeNull();
  });

  it("the keychain refusing the new tunnel record fails the sign-in instead of losing the key", async () => {
    w.double.override("set_wireguard_secret", () => {
      throw new (class {})();
    });
    const page = await w.open();
    await signIn(page);
    await visible(page.getByText("Unknown error has occurred"));
    expect(w.double.keychain.AccountInfo).toBeUndefined();
  });

  it.each<[string, (w: World) => void]>([
    ["the keychain refuses the tunnel record", (w) => w.double.override("set_wireguard_secret", () => BridgeDouble.reject("The user name or passphrase you entered is not correct."))],
    ["the key registration fails", (w) => w.provider.inject("POST /ips", { status: 500 })],
    ["the account request fails", (w) => w.provider.inject("GET /users/me", { status: 500 })],
  ])("a sign-in that fails after the token was issued (%s) deletes that token and keeps nothing", async (_, fail) => {
    fail(w);
    const page = await w.open();
    await signIn(page);
    await visible(page.getByText("Unknown error has occurred"));
    await eventually(() => w.provider.revoked).toHaveLength(1);
    expect(w.provider.tokens.size).toBe(0);
    expect(w.provider.callsTo("DELETE /tokens")).toMatchObject([
      { query: "?purge_resources=true", authorization: `Bearer ${w.provider.revoked[0]}`, status: 200 },
    ]);
    expect(w.provider.account("alice").devices).toEqual([]);
    expect(w.double.keychain.AccountInfo).toBeUndefined();
    await eventually(() => w.double.keychain.WireGuardDefault).toBeUndefined();
    // Owed until deleted, then no longer kept.
    await eventually(() => w.double.keychain.PendingCleanup ?? "none").toBe("none");
  });
});

describe.skipIf(chromiumMissing)("device limit and inactive accounts at sign-in", () => {
  let w: World;
  worldPerTest((world) => (w = world));

  it("at the device limit lands on the device-limit list; removing a device registers this one", async () => {
    w.provider.addAccount({
      username: "alice",
      password: "secret",
      device_limit: 2,
      devices: [{ device_name: "old-phone" }, { device_name: "office", block_device_deletion: true }],
    });
    const page = await w.open();
    await signIn(page);
    await visible(page.getByText("Your account is currently at its device limit."));
    await visible(page.getByText("old-phone"));
    expect(w.double.keychain.WireGuardDefault).toBeUndefined();
    await expect(page.getByRole("button", { name: /office/ }).isDisabled()).resolves.toBe(true);
    const remove = page.getByRole("button", { name: "Remove" });
    await expect(remove.isDisabled()).resolves.toBe(true);
    await page.getByRole("button", { name: /old-phone/ }).click();
    await page.getByRole("button", { name: /old-phone/ }).click();
    await expect(remove.isDisabled()).resolves.toBe(true);
    await page.getByRole("button", { name: /old-phone/ }).click();
    await remove.click();
    await visible(page.getByText("Sweden"));
    const devices = w.provider.account("alice").devices;
    expect(devices.map((d) => d.device_name)).not.toContain("old-phone");
    expect(devices).toHaveLength(2);
    expect(w.double.keychain.WireGuardDefault.keys.public_key).toBe(devices[1].keys[0].key);
    expect(w.provider.callsTo("DELETE /ips")[0].query).toBe("?ids[]=dev-1");
  });

  it("a deletion refused with one message shows it without a number", async () => {
    w.provider.addAccount({ username: "alice", password: "secret", device_limit: 1, devices: [{ device_name: "old-phone" }] });
    w.provider.inject("DELETE /ips", { status: 400, body: { message: "Device can not be deleted right now" } });
    const page = await w.open();
    await signIn(page);
    await page.getByRole("button", { name: /old-phone/ }).click();
    await page.getByRole("button", { name: "Remove" }).click();
    await visible(page.getByText("Device can not be deleted right now"));
    expect(await page.getByText("1: Device").count()).toBe(0);
  });

  it("an inactive account lands on the expired screen; the 3 s poll stops on blur and resumes on focus", async () => {
    w.provider.addAccount({ username: "alice", password: "secret", is_active: false });
    await w.context.clock.install();
    const page = await w.open();
    await signIn(page);
    await visible(page.getByText("Account has expired"));

    // Requests are counted as the page hands them to the bridge: a poll under way when the
    // window loses the focus has done so before the blur event is delivered.
    const polls = () =>
      w.double.callsOf("plugin:http|fetch").filter((c) => c.args.clientConfig.url.endsWith("/users/me")).length;
    const stored = () => w.double.callsOf("set_account_secret").length;
    await w.double.blur(page);
    const base = polls();
    await eventually(stored).toBe(base);
    const now = await page.evaluate(() => Date.now());
    await w.context.clock.pauseAt(now + 1000);
    await w.context.clock.runFor(15_000);
    expect(polls()).toBe(base);

    await w.double.focus(page);
    await w.context.clock.runFor(2999);
    expect(polls()).toBe(base);
    await w.context.clock.runFor(1);
    await eventually(polls).toBe(base + 1);
    await eventually(stored).toBe(base + 1);

    w.provider.setActive("alice", true);
    await w.context.clock.runFor(3000);
    await eventually(polls).toBe(base + 2);
    await w.context.clock.resume();
    await visible(page.getByText("Nothing selected"));
  });

  it("the expired screen opens the provider's pages with a toast", async () => {
    w.provider.addAccount({ username: "alice", password: "secret", is_active: false });
    const page = await w.open();
    await signIn(page);
    await page.getByText("Privacy Policy").click();
    await visible(page.getByText("Opened link"));
    await page.getByRole("button", { name: "Order Management" }).click();
    await eventually(() => w.double.callsOf("plugin:opener|open_url").map((c) => c.args.url)).toEqual([
      "https://korvovpn.example/privacy",
      "https://korvovpn.example/account/",
    ]);
    w.double.override("plugin:opener|open_url", () => {
      throw new (class {})();
    });
    await page.getByText("Terms of Use").click();
    await visible(page.getByText("Failed to open link"));
  });
});
