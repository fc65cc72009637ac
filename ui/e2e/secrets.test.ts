// Secrets never reach web storage: not through a failed request, not from a cache that an
// earlier version stored.
import { describe, expect, it } from "vitest";
import { chromiumMissing, LOCATIONS, signIn, storedSession, type World, worldPerTest } from "./support/harness";
import { BridgeDouble } from "./support/bridgeDouble";
import { eventually, visible } from "./support/wait";
import { recordStorageWrites, storageWrites, storedValues } from "./support/webStorage";

const PASSWORD = "pw-Secret-4711";
const CACHE_KEY = "korvo-query-cache";

type Failure = (w: World) => void;

const bridgeFails =
  (text: string): Failure =>
  (w) => {
    w.double.beforeSend = (config) => {
      if (config.url.endsWith("/locations")) BridgeDouble.reject(`error sending request for url (${config.url}): ${text}`);
    };
  };

describe.skipIf(chromiumMissing)("secrets in web storage", () => {
  let w: World;
  worldPerTest((world) => (w = world));

  it.each<[string, Failure, string]>([
    ["the provider unreachable", bridgeFails("client error (Connect)"), "client error (Connect)"],
    ["a connect time-out", bridgeFails("operation timed out"), "operation timed out"],
    ["an HTML 502", (w) => w.provider.inject("GET /locations", { status: 502, body: "<html><body>Bad gateway</body></html>" }), "Unexpected token"],
    ["a 403", (w) => w.provider.inject("GET /locations", { status: 403, body: { message: "Forbidden" } }), "Request failed with status code 403"],
    ["a bodyless 401", (w) => w.provider.inject("GET /locations", { status: 401 }), "Request failed with status code 401"],
    ["a bodyless 429", (w) => w.provider.inject("GET /locations", { status: 429 }), "Request failed with status code 429"],
  ])("after %s no stored value holds the token or the password", async (_, fail, shown) => {
    w.provider.addAccount({ username: "alice", password: PASSWORD });
    fail(w);
    await recordStorageWrites(w.context);
    const page = await w.open();
    await signIn(page, "alice", PASSWORD);
    await visible(page.getByText(shown));
    const token = [...w.provider.tokens.keys()][0];
    expect(token).toBeTruthy();

    // A focus refetches the failed list: the cache changes after the failure was shown, and the
    // throttled write that follows holds the failed query as it stands.
    const shownAt = await page.evaluate(() => performance.now());
    await w.double.focus(page);
    await eventually(async () => (await storageWrites(page)).some((s) => s.key === CACHE_KEY && s.at > shownAt)).toBe(true);

    const written = (await storageWrites(page)).map((s) => `${s.key}=${s.value}`);
    const held = await storedValues(page);
    for (const text of [...written, ...held]) {
      expect(text).not.toContain(token);
      expect(text).not.toContain(PASSWORD);
      expect(text.toLowerCase()).not.toContain("authorization");
    }
  });

  it("a cache stored by an earlier version is cleaned when restored; its list still shows", async () => {
    const { token } = storedSession(w);
    const now = Date.now();
    const failure = {
      message: "Request failed with status code 503",
      name: "AxiosError",
      code: "ERR_BAD_RESPONSE",
      status: 503,
      config: {
        method: "get",
        url: "/locations",
        headers: { Accept: "application/json, text/plain, */*", Authorization: `Bearer ${token}` },
      },
    };
    const old = {
      buster: "",
      timestamp: now,
      clientState: {
        mutations: [],
        queries: [
          {
            dehydratedAt: now,
            queryKey: ["locationList"],
            queryHash: '["locationList"]',
            state: {
              data: [{ country: "Singapore", iso: "sg", cities: [{ name: "sg-sin-1", city: "Singapore", pool: LOCATIONS[3].pool, pubkey: LOCATIONS[3].pubkey }] }],
              dataUpdateCount: 1,
              dataUpdatedAt: now - 60_000,
              error: failure,
              errorUpdateCount: 1,
              errorUpdatedAt: now,
              fetchFailureCount: 3,
              fetchFailureReason: failure,
              fetchMeta: { request: { headers: { Authorization: `Bearer ${token}` } } },
              isInvalidated: false,
              status: "error",
              fetchStatus: "idle",
            },
          },
        ],
      },
    };
    await w.context.addInitScript(
      ([key, value]) => {
        if (!sessionStorage.getItem("seeded")) {
          localStorage.setItem(key, value);
          sessionStorage.setItem("seeded", "1");
        }
      },
      [CACHE_KEY, JSON.stringify(old)] as const,
    );
    await recordStorageWrites(w.context);
    // The refresh is held, so only the restored state is written back.
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    w.double.beforeSend = (config) => (config.url.endsWith("/locations") ? held : undefined);

    const page = await w.open();
    await visible(page.getByText("Singapore"));
    expect(await page.getByText("Request failed with status code 503").count()).toBe(0);
    // Cleaned as it is restored, not at the next change of the cache (the refresh is held).
    await eventually(async () => (await storedValues(page)).join("\n")).not.toContain(token);
    for (const s of await storageWrites(page)) expect(s.value).not.toContain(token);
    for (const text of await storedValues(page)) expect(text).not.toContain(token);
    const restored = JSON.parse((await page.evaluate((k) => localStorage.getItem(k), CACHE_KEY))!);
    const state = restored.clientState.queries[0].state;
    expect(state.data[0].country).toBe("Singapore");
    expect(state).toMatchObject({ error: null, fetchFailureReason: null, status: "success" });
    release();
  });
});
