// Secrets never reach web storage: not through a failed request, not from a cache that an
// earlier version stored. Nor the console or the log: a failed request is logged by its failure.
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

// Every string reachable from a console argument through own properties, enumerable or not.
// Runs in the page; written without inner functions so that it survives serialisation.
const WALK_DEPTH = 8;
function reachableStrings(root: unknown, depth: number): string[] {
  const found: string[] = [];
  const seen = new Set<unknown>();
  const pending: Array<[unknown, number]> = [[root, 0]];
  while (pending.length > 0) {
    const [value, level] = pending.pop()!;
    if (typeof value === "string") {
      found.push(value);
      continue;
    }
    if (value === null || (typeof value !== "object" && typeof value !== "function")) continue;
    if (level >= depth || seen.has(value)) continue;
    seen.add(value);
    for (const key of Reflect.ownKeys(value as object)) {
      try {
        pending.push([(value as Record<PropertyKey, unknown>)[key], level + 1]);
      } catch {
        // A getter that throws holds nothing to read.
      }
    }
  }
  return found;
}

const connectFails =
  (route: (config: any) => boolean): Failure =>
  (w) => {
    w.double.beforeSend = (config) => {
      if (route(config)) BridgeDouble.reject(`error sending request for url (${config.url}): client error (Connect)`);
    };
  };

describe.skipIf(chromiumMissing)("secrets in the console and the log", () => {
  let w: World;
  worldPerTest((world) => (w = world));

  it.each<[string, Failure, number]>([
    ["the token request", connectFails((c) => c.method === "POST" && c.url.endsWith("/tokens")), 0],
    ["the account request after the token was issued", connectFails((c) => c.url.endsWith("/users/me")), 1],
  ])("a sign-in without a connection at %s logs neither the password nor the token", async (_, fail, tokens) => {
    w.provider.addAccount({ username: "alice", password: PASSWORD });
    fail(w);
    const MARK = "console-flushed";
    const printed: Array<Promise<string[]>> = [];
    w.context.on("console", (message) => {
      printed.push(Promise.resolve([message.text()]));
      for (const arg of message.args()) {
        const strings = arg.evaluate(reachableStrings, WALK_DEPTH);
        // Awaited below; a message printed after the checks is not, and may fail as the context closes.
        strings.catch(() => undefined);
        printed.push(strings);
      }
    });
    const page = await w.open();
    await signIn(page, "alice", PASSWORD);
    await visible(page.getByRole("alert"));
    // The attempt's token, if one was issued, is given back; then the console has caught up.
    await eventually(() => w.provider.tokens.size).toBe(0);
    await page.evaluate((mark) => console.log(mark), MARK);
    await eventually(async () => (await Promise.all(printed)).flat()).toContain(MARK);

    const issued = [...w.provider.revoked];
    expect(issued).toHaveLength(tokens);
    // Texts that hold a secret, shown with the secret masked.
    const leaks = [...(await Promise.all(printed)).flat(), ...w.double.logs()]
      .filter((text) => text.includes(PASSWORD) || issued.some((token) => text.includes(token)))
      .map((text) => issued.reduce((masked, token) => masked.replaceAll(token, "<token>"), text.replaceAll(PASSWORD, "<password>")));
    expect(leaks).toEqual([]);
  });
});
