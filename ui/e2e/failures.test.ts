// Requests that end, and failures that show as failures.
import { describe, expect, it } from "vitest";
import { BridgeDouble } from "./support/bridgeDouble";
import { chromiumMissing, signIn, storedSession, type World, worldPerTest } from "./support/harness";
import { eventually, gone, visible } from "./support/wait";

describe.skipIf(chromiumMissing)("failures", () => {
  let w: World;
  worldPerTest((world) => (w = world));

  it("a provider that accepts sign-in and never answers is given up after 30 s and cancelled", async () => {
    w.provider.addAccount({ username: "alice", password: "secret" });
    let entered!: () => void;
    const reached = new Promise<void>((r) => (entered = r));
    // Accepted and never answered: only a cancel ends it.
    w.double.beforeSend = (config) => {
      if (config.url.endsWith("/tokens")) {
        entered();
        return new Promise(() => undefined);
      }
    };
    await w.context.clock.install();
    const page = await w.open();
    await signIn(page);
    await reached;
    const sent = w.double.callsOf("plugin:http|fetch").find((c) => c.args.clientConfig.url.endsWith("/tokens"))!;
    expect(sent.args.clientConfig.connectTimeout).toBe(6000);
    const now = await page.evaluate(() => Date.now());
    await w.context.clock.pauseAt(now + 1000);
    await w.context.clock.runFor(20_000);
    expect(w.double.callsOf("plugin:http|fetch_cancel")).toEqual([]);
    await w.context.clock.runFor(10_000);
    await eventually(() => w.double.callsOf("plugin:http|fetch_cancel").length).toBe(1);
    const send = w.double.callsOf("plugin:http|fetch_send").find((c) => c.at >= sent.at)!;
    expect(w.double.callsOf("plugin:http|fetch_cancel")[0].args).toEqual({ rid: send.args.rid });
    await w.context.clock.resume();
    const alert = page.getByRole("alert");
    await visible(alert);
    expect(await alert.textContent()).toBe("Unknown error has occurred");
    await eventually(() => w.double.logs(4)).toContain("Login attempt: ");
  });

  it("an empty error list reads as an unknown error", async () => {
    w.provider.addAccount({ username: "alice", password: "secret" });
    w.provider.inject("POST /tokens", { status: 400, body: { message: [] } });
    const page = await w.open();
    await signIn(page);
    const alert = page.getByRole("alert");
    await visible(alert);
    expect(await alert.textContent()).toBe("Unknown error has occurred");
  });

  it("a failed refresh keeps the location list of an earlier run", async () => {
    storedSession(w);
    const first = await w.open();
    await visible(first.getByText("Singapore"));
    await eventually(() => first.evaluate(() => localStorage.getItem("korvo-query-cache") ?? "")).toContain("Singapore");
    await first.close();

    w.provider.inject("GET /locations", { status: 503 });
    const failed: string[] = [];
    const second = await w.open();
    second.on("console", (m) => {
      if (m.text().includes("API request failed") && m.text().includes("503")) failed.push(m.text());
    });
    await visible(second.getByText("Singapore"));
    // All three tries have failed and the query has taken the failure in.
    await eventually(() => failed.length).toBe(3);
    await second.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await second.getByText("Request failed with status code 503").count()).toBe(0);
    expect(await second.locator("button[aria-expanded]").allTextContents()).toEqual(["Austria", "Germany", "Singapore", "Sweden"]);
  });

  it("the debug sheet drops old lines when a later reading fails", async () => {
    storedSession(w);
    const page = await w.open();
    await page.getByRole("button", { name: "Menu" }).click();
    await page.getByRole("button", { name: "Debug" }).click();
    await visible(page.getByText("[2031-01-01][10:00:02][INFO][korvo] third"));
    // Closed through the header: the lines stay until the next reading.
    await page.getByLabel("Close sheet").click();
    await gone(page.getByText("See and save logged information"));
    w.double.override("plugin:fs|read_text_file_lines", () => BridgeDouble.reject("failed to open file: Permission denied (os error 13)"));
    await page.getByRole("button", { name: "Debug" }).click();
    await visible(page.getByText("Unknown error, no message received"));
    expect(await page.getByText("[2031-01-01][10:00:02][INFO][korvo] third").count()).toBe(0);
    await eventually(() => w.double.logs(5)).toContain("DebugModal: failed to open file: Permission denied (os error 13)");
  });

  it("a city whose reply has status false and no message shows an unknown error and records nothing", async () => {
    storedSession(w);
    w.double.override("set_wireguard_configuration", () => ({ status: false, message: null }));
    const page = await w.open();
    await page.getByText("Sweden").click();
    await page.getByText("Stockholm").click();
    await visible(page.getByText("Unknown error has occurred", { exact: true }));
    await visible(page.getByText("Nothing selected"));
    expect(w.double.callsOf("set_wireguard_secret")).toEqual([]);
    expect(w.double.keychain.WireGuardDefault.selected_location).toBeNull();
  });
});
