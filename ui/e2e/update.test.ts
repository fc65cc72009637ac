import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { chromiumMissing, newWorld, startBrowser, stopBrowser, storedSession, type World } from "./support/harness";
import { eventually, gone, visible } from "./support/wait";

describe.skipIf(chromiumMissing)("update check, appearance and platform rows", () => {
  let w: World;
  beforeAll(startBrowser);
  afterAll(stopBrowser);
  afterEach(() => w.close());

  const newer = {
    macos: { version: "9.1.0", url: "https://korvovpn.example/blog/release-9-1", name: "KorvoVPN 9", min_os_version: "macOS 13" },
    windows: { version: "9.1.0", url: "https://korvovpn.example/blog/win", name: "KorvoVPN 9", min_os_version: "10" },
  };

  it("a newer version shows the banner; Download opens it, dismissing hides it", async () => {
    w = await newWorld();
    w.provider.apps = newer;
    const page = await w.open();
    await visible(page.getByText("Update Available: v9.1.0"));
    await visible(page.getByText("KorvoVPN 9 - macOS 13"));
    await page.getByRole("button", { name: "Download" }).click();
    await eventually(() => w.double.callsOf("plugin:opener|open_url").map((c) => c.args.url)).toEqual([
      "https://korvovpn.example/blog/release-9-1",
    ]);
    await page.getByRole("button", { name: "Dismiss update notification" }).click();
    await gone(page.getByText("Update Available: v9.1.0"));
  });

  it("checks again every 24 hours: a dismissed banner comes back when a later check still finds a newer version", async () => {
    w = await newWorld();
    w.provider.apps = newer;
    await w.context.clock.install();
    const page = await w.open();
    await visible(page.getByText("Update Available: v9.1.0"));
    await page.getByRole("button", { name: "Dismiss update notification" }).click();
    await gone(page.getByText("Update Available: v9.1.0"));
    expect(w.provider.callsTo("GET /apps")).toHaveLength(1);

    // The periodic check started with the page: nothing more in the day's first 23 hours, one check
    // in its last hour. A check begins by asking the shell for the application's version, at the
    // page's clock of its timer; the page's calls reach the bridge in the order it made them, so
    // once the check that must come is there, any earlier one is there too.
    const checks = () => w.double.callsOf("plugin:app|version");
    const before = checks().length;
    const started = checks()[0].pageAt;
    const now = await page.evaluate(() => Date.now());
    await w.context.clock.pauseAt(now + 1000);
    await w.context.clock.runFor(24 * 3_600_000);
    const late = () => checks().slice(before).map((c) => c.pageAt >= started + 23 * 3_600_000);
    await eventually(late).toContain(true);
    expect(late()).toEqual([true]);
    await eventually(() => w.provider.callsTo("GET /apps").length).toBe(2);
    await visible(page.getByText("Update Available: v9.1.0"));
  });

  it("the menu shows the application's version and the newer one", async () => {
    w = await newWorld();
    storedSession(w);
    w.provider.apps = newer;
    const page = await w.open("/menu_settings");
    await visible(page.getByText("Version 0.2.0"));
    await visible(page.getByText("Update available: v9.1.0"));
  });

  it("no newer version: no banner", async () => {
    w = await newWorld();
    storedSession(w);
    const page = await w.open("/menu_settings");
    await visible(page.getByText("Version 0.2.0"));
    expect(await page.getByText("Update Available").count()).toBe(0);
  });

  it("before a check has completed the version line reads 3.1.0", async () => {
    w = await newWorld();
    storedSession(w);
    w.provider.inject("GET /apps", { status: 500 });
    const page = await w.open("/menu_settings");
    await visible(page.getByText("Version 3.1.0"));
    await eventually(() => w.provider.callsTo("GET /apps").length).toBe(1);
  });

  it("on another platform nothing is asked", async () => {
    w = await newWorld({ platform: "linux" });
    const page = await w.open();
    await visible(page.getByText("We worked hard to limit"));
    expect(w.provider.callsTo("GET /apps")).toEqual([]);
  });

  it.each([
    ["light", "#f2f1f7", "#251231"],
    ["dark", "#251231", "#f9f3ff"],
  ] as const)("the %s appearance takes its theme values", async (scheme, background, text) => {
    w = await newWorld({ colorScheme: scheme });
    const page = await w.open();
    await visible(page.getByText("We worked hard to limit"));
    const vars = await page.evaluate(() => {
      const style = getComputedStyle(document.documentElement);
      return [style.getPropertyValue("--background").trim(), style.getPropertyValue("--text").trim()];
    });
    expect(vars).toEqual([background, text]);
  });

  // The shell's window theme (window.__KORVO_THEME__, as the program defines it in every document)
  // wins over the system's scheme; without one (null) the page follows the system.
  it.each([
    ["a dark window on a light system", "light", "dark", "dark"],
    ["a light window on a dark system", "dark", "light", "light"],
    ["a window following a dark system", "dark", null, "dark"],
  ] as const)("%s: the window's theme decides the appearance, and its changes are followed", async (_, system, theme, shown) => {
    w = await newWorld({ colorScheme: system });
    await w.context.addInitScript((initial: string | null) => {
      let current = initial;
      const changes = new EventTarget();
      Object.defineProperty(window, "__KORVO_THEME__", {
        value: {
          get theme() {
            return current;
          },
          addEventListener: (t: string, l: () => void) => changes.addEventListener(t, l),
          removeEventListener: (t: string, l: () => void) => changes.removeEventListener(t, l),
          update(next: string | null) {
            current = next;
            changes.dispatchEvent(new Event("change"));
          },
        },
      });
    }, theme);
    const page = await w.open();
    await visible(page.getByText("We worked hard to limit"));
    const colours = () =>
      page.evaluate(() => {
        const style = getComputedStyle(document.documentElement);
        return {
          background: style.getPropertyValue("--background").trim(),
          text: style.getPropertyValue("--text").trim(),
          logo: document.querySelector('svg[aria-label="KorvoVPN logo"] text')?.getAttribute("fill"),
        };
      });
    const scheme = {
      light: { background: "#f2f1f7", text: "#251231", logo: "#000000" },
      dark: { background: "#251231", text: "#f9f3ff", logo: "#ffffff" },
    };
    await eventually(colours).toEqual(scheme[shown]);
    const other = shown === "dark" ? "light" : "dark";
    await page.evaluate((t) => (window as unknown as { __KORVO_THEME__: { update(t: string): void } }).__KORVO_THEME__.update(t), other);
    await eventually(colours).toEqual(scheme[other]);
    await page.evaluate(() => (window as unknown as { __KORVO_THEME__: { update(t: null): void } }).__KORVO_THEME__.update(null));
    await eventually(colours).toEqual(scheme[system]);
  });

  it("on Windows the menu adds Auto Connect and the detachable window, which tells the back end", async () => {
    w = await newWorld({ platform: "windows" });
    storedSession(w);
    const page = await w.open("/menu_settings");
    await visible(page.getByText("Auto Connect"));
    await page.getByRole("switch", { name: "Auto Connect" }).click();
    await eventually(() => w.double.callsOf("set_auto_connect_startup").map((c) => c.args)).toEqual([{ status: true }]);
    await page.getByRole("switch", { name: "Detachable Window" }).click();
    await eventually(() => w.double.callsOf("plugin:event|emit").map((c) => c.args)).toEqual([
      { event: "floating-window-changed", payload: true },
    ]);
    await eventually(() => w.double.settings.get("FloatingWindow")).toEqual({ value: true });
  });
});
