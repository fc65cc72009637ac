import { describe, expect, it } from "vitest";
import { chromiumMissing, LOCATIONS, storedSession, type World, worldPerTest } from "./support/harness";
import { eventually, gate, visible } from "./support/wait";

describe.skipIf(chromiumMissing)("home screen", () => {
  let w: World;
  worldPerTest((world) => (w = world));

  const countries = (page: World["page"]) =>
    page.locator("button[aria-expanded]").allTextContents();

  it("groups servers by country, sorted by name, cities in received order", async () => {
    storedSession(w);
    const page = await w.open();
    await visible(page.getByText("Austria"));
    expect(await countries(page)).toEqual(["Austria", "Germany", "Singapore", "Sweden"]);
    await page.getByText("Sweden").click();
    await visible(page.getByText("Stockholm"));
    expect(await page.locator("[role=button]").filter({ hasText: /Stockholm|Malmo/ }).allTextContents()).toEqual([
      "Stockholm",
      "Malmo",
    ]);
    // Opening another country closes the first.
    await page.getByText("Germany").click();
    await visible(page.getByText("Frankfurt"));
    // The first country's cities leave in a later render than the second's arrive.
    await eventually(() => page.getByText("Stockholm").count()).toBe(0);
    expect(await page.locator(".fi.fi-se").count()).toBe(1);
  });

  it("a city connects with the tunnel record's addresses and keys, then shows the place", async () => {
    const { keys } = storedSession(w);
    const page = await w.open();
    await visible(page.getByText("Nothing selected"));
    expect(await page.getByRole("switch", { name: "Connection" }).getAttribute("aria-disabled")).toBe("true");
    await page.getByText("Sweden").click();
    await page.getByText("Stockholm").click();
    await visible(page.getByText("Connected to"));
    await visible(page.getByText("Sweden, Stockholm"));
    expect(w.double.callsOf("set_wireguard_configuration")[0].args).toEqual({
      config: {
        endpoint: "se-sto.pool.korvovpn.example:51820",
        addresses: ["10.64.0.50/32", "fd00:64::50/128"],
        keypair: { public_key: LOCATIONS[0].pubkey, private_key: keys.privateKey },
        dns: ["10.64.0.1", "198.51.100.53", "198.51.100.53"],
        location: { name: "se-sto-1", location: "Stockholm" },
      },
    });
    await eventually(() => w.double.keychain.WireGuardDefault.selected_location).toEqual({
      country: "Sweden",
      city: "Stockholm",
    });
    await eventually(() => page.getByRole("switch", { name: "Connection" }).getAttribute("aria-checked")).toBe("true");
  });

  it("a status reply taken before a connect and delivered after it: the panel ends showing the daemon's state", async () => {
    storedSession(w);
    // The home screen's first status request: the daemon answers it before the connect, but its
    // reply and event reach the page only after the connect's.
    const late = gate();
    let first = true;
    w.double.override("get_wireguard_status", async () => {
      const status = w.double.daemon.connected;
      if (first) {
        first = false;
        await late.enter();
      }
      await w.double.emitToPage(w.page, "wireguard-info", { status });
      return { status, message: status ? "connected" : "disconnected" };
    });
    const page = await w.open();
    await late.reached;
    await page.getByText("Sweden").click();
    await page.getByText("Stockholm").click();
    await visible(page.getByText("Connected to"));
    late.release();
    const connection = page.getByRole("switch", { name: "Connection" });
    // The late event has been taken in and drawn.
    await eventually(() => w.double.callsOf("get_wireguard_status")[0].result).toBeDefined();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(null))));
    await eventually(async () => [await page.getByText(/^(Connected to|Disconnected from)$/).textContent(), await connection.getAttribute("aria-checked")]).toEqual(["Connected to", "true"]);
    expect(w.double.daemon.connected).toBe(true);
  });

  it("the switch disconnects through the daemon and the panel follows the event", async () => {
    storedSession(w, { selected: true });
    w.double.daemon.connected = true;
    w.double.daemon.config = { keypair: { public_key: "x" } };
    const page = await w.open();
    // The focus of the window asks for the status.
    await visible(page.getByText("Sweden, Stockholm"));
    await w.double.focus(page);
    await visible(page.getByText("Connected to"));
    const toggle = page.getByRole("switch", { name: "Connection" });
    await eventually(() => toggle.getAttribute("aria-busy")).toBe(null);
    await toggle.click();
    await visible(page.getByText("Disconnected from"));
    expect(w.double.callsOf("set_wireguard_status")[0].args).toEqual({ config: { enabled: false } });
  });

  it("a reply with status false is a failure: the daemon's message shows, no place is recorded", async () => {
    storedSession(w);
    w.double.override("set_wireguard_configuration", () => ({ status: false, message: "Validation error: dns" }));
    const page = await w.open();
    await page.getByText("Singapore").click();
    await page.locator("[role=button]", { hasText: "Singapore" }).click();
    await visible(page.getByText("Validation error: dns"));
    await visible(page.getByText("Nothing selected"));
    expect(w.double.keychain.WireGuardDefault.selected_location).toBeNull();
  });

  it("with the daemon down a click shows nothing, and the list is usable again after the busy time", async () => {
    storedSession(w);
    w.double.daemon.reachable = false;
    const page = await w.open();
    await page.getByText("Austria").click();
    await page.getByText("Vienna").click();
    await eventually(() => page.locator("div[aria-busy=true]").count()).toBe(0);
    await visible(page.getByText("Nothing selected"));
    expect(await page.getByRole("alert").count()).toBe(0);
    expect(w.double.keychain.WireGuardDefault.selected_location).toBeNull();

    // The switch with the daemon down: no message either.
    w.double.keychain.WireGuardDefault.selected_location = { country: "Austria", city: "Vienna" };
    const again = await w.open();
    await visible(again.getByText("Austria, Vienna"));
    await again.getByRole("switch", { name: "Connection" }).click();
    await eventually(() => again.getByRole("switch", { name: "Connection" }).getAttribute("aria-busy")).toBe(null);
    await visible(again.getByText("Disconnected from"));
  });

  it("shows the account: name, expiry date, device counts", async () => {
    storedSession(w, { devices: 2 });
    const page = await w.open();
    await visible(page.getByText("3 / 5"));
    await visible(page.getByText("2031-04-09"));
    await visible(page.getByText("alice", { exact: true }));
    // The refresh found this device's key: its name at the provider.
    await visible(page.getByText("alice-laptop"));
    const width = await page.locator("[role=progressbar] > div").evaluate((e) => (e as HTMLElement).style.width);
    expect(width).toBe("60%");
  });

  it("at the device limit the home screen still keeps its location list fresh", async () => {
    storedSession(w, { devices: 2, limit: 2, registered: false });
    delete w.double.keychain.WireGuardDefault;
    const page = await w.open();
    await visible(page.getByText("Your account is currently at its device limit."));
    await visible(page.getByRole("button", { name: /other-1/ }));
    // The first answer has been taken in: it went into the stored cache.
    await eventually(() => page.evaluate(() => localStorage.getItem("korvo-query-cache") ?? "")).toContain("Singapore");
    const before = w.provider.callsTo("GET /locations").length;
    await w.double.focus(page);
    await eventually(() => w.provider.callsTo("GET /locations").length).toBeGreaterThan(before);
    expect(await page.getByText("Austria").count()).toBe(0);
  });

  it("the location list is fetched again every hour while the home screen is shown", async () => {
    storedSession(w);
    await w.context.clock.install();
    const page = await w.open();
    await visible(page.getByText("Austria"));
    await eventually(() => w.provider.callsTo("GET /locations").every((c) => c.status !== 0)).toBe(true);
    const first = w.provider.callsTo("GET /locations").length;
    // Fetches as the page hands them to the bridge, with the page's clock at that moment: a timer's
    // fetch carries the time the timer ran at.
    const fetches = () =>
      w.double.callsOf("plugin:http|fetch").filter((c) => c.args.clientConfig.url.endsWith("/locations"));
    const before = fetches().length;
    const shown = fetches()[0].pageAt;
    const now = await page.evaluate(() => Date.now());
    await w.context.clock.pauseAt(now + 1000);
    await w.context.clock.runFor(60 * 60_000);
    // The refresh that must come, in the last minute of the hour since the list was first fetched.
    // The page's calls reach the bridge in the order it made them, so once this one is there, any
    // earlier refresh is there too.
    const late = () => fetches().slice(before).map((c) => c.pageAt >= shown + 59 * 60_000);
    await eventually(late).toContain(true);
    expect(late()).toEqual([true]);
    await eventually(() => w.provider.callsTo("GET /locations").length).toBe(first + 1);
  });

  it("a failing location list shows the message in red after three tries", async () => {
    storedSession(w);
    w.provider.inject("GET /locations", { status: 503 });
    const page = await w.open();
    await visible(page.getByText("Request failed with status code 503"));
    expect(w.provider.callsTo("GET /locations")).toHaveLength(3);
  });
});
