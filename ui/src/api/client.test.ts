import { AxiosError, CanceledError } from "axios";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { header, held, installFakeIpc, type FakeIpc, type HttpReply } from "../test/fakeIpc";

let ipc: FakeIpc;

async function load() {
  const client = await import("./client");
  const ops = await import("./operations");
  return { ...client, ...ops };
}

beforeEach(() => {
  vi.resetModules();
  ipc = installFakeIpc();
  ipc.on("plugin:http|fetch_cancel", () => null);
});

afterEach(() => {
  vi.useRealTimers();
});

const httpCommands = () => ipc.calls.filter((c) => c.cmd.startsWith("plugin:http|"));
const logLines = (level: number) =>
  ipc.calls.filter((c) => c.cmd === "plugin:log|log" && c.args.level === level).map((c) => c.args.message as string);

const HOST = "https://api.korvovpn.example/v3";

describe("request addresses", () => {
  it.each([
    ["/ips", { ids: ["7", "9"] }, `${HOST}/ips?ids[]=7&ids[]=9`],
    ["/tokens", { purge_resources: true }, `${HOST}/tokens?purge_resources=true`],
    ["users/me", undefined, `${HOST}/users/me`],
    ["/q", { name: "a b" }, `${HOST}/q?name=a+b`],
    ["/q", { keep: ":$,[]" }, `${HOST}/q?keep=:$,[]`],
    ["/q", { esc: "a&b=c/d?é" }, `${HOST}/q?esc=a%26b%3Dc%2Fd%3F%C3%A9`],
  ])("%s with %j goes to %s", async (path, params, expected) => {
    const { apiClient } = await load();
    expect(apiClient.getUri({ url: path, params })).toBe(expected);
  });
});

describe("transport through the bridge", () => {
  it("sends method, address, lower-case headers, body bytes and the connect time-out", async () => {
    const { postTokens } = await load();
    ipc.provider = () => ({ status: 201, body: { data: { key: "k", id: "t1" } } });
    const reply = await postTokens({ username: "u", password: "p", comment: "macos" });
    expect(reply).toEqual({ data: { key: "k", id: "t1" } });
    const fetch = ipc.calls.find((c) => c.cmd === "plugin:http|fetch")!.args.clientConfig as {
      method: string;
      url: string;
      headers: [string, string][];
      data: number[];
      connectTimeout: number;
    };
    expect(fetch.method).toBe("POST");
    expect(fetch.url).toBe(`${HOST}/tokens`);
    expect(fetch.connectTimeout).toBe(6000);
    expect(fetch.headers).toContainEqual(["content-type", "application/json; charset=utf-8"]);
    expect(fetch.headers).toContainEqual(["accept", "application/json, text/plain, */*"]);
    expect(fetch.headers.every(([n]) => n === n.toLowerCase())).toBe(true);
    expect(JSON.parse(new TextDecoder().decode(Uint8Array.from(fetch.data)))).toEqual({
      username: "u",
      password: "p",
      comment: "macos",
    });
    expect(ipc.commands().filter((c) => c.startsWith("plugin:http|"))).toEqual([
      "plugin:http|fetch",
      "plugin:http|fetch_send",
      "plugin:http|fetch_read_body",
    ]);
  });

  it.each([
    [6000, 6000],
    [1000, 1000],
    [999, undefined],
    [0, undefined],
  ])("a time-out of %i ms reaches the bridge as %s", async (timeout, expected) => {
    const { apiClient } = await load();
    ipc.provider = () => ({ status: 200, body: {} });
    await apiClient.get("/apps", { timeout });
    const fetch = ipc.calls.find((c) => c.cmd === "plugin:http|fetch")!.args.clientConfig as { connectTimeout?: number };
    expect(fetch.connectTimeout).toBe(expected);
  });

  it("sends no body for a GET and gives no data for an empty reply", async () => {
    const { apiClient } = await load();
    ipc.provider = () => ({ status: 204 });
    const reply = await apiClient.get("/apps");
    expect(reply.data).toBeUndefined();
    const fetch = ipc.calls.find((c) => c.cmd === "plugin:http|fetch")!.args.clientConfig as { data: unknown };
    expect(fetch.data).toBeNull();
  });
});

describe("bearer marker", () => {
  it.each([
    ["with a token", "tok-1", "Bearer tok-1"],
    ["without a token", undefined, undefined],
  ])("a marker request %s", async (_, token, expected) => {
    const { getLocations, setBearerTokenSource } = await load();
    setBearerTokenSource(() => token);
    ipc.provider = () => ({ status: 200, body: { locations: [] } });
    await getLocations();
    expect(header(ipc.http[0], "authorization")).toBe(expected);
    expect(header(ipc.http[0], "x-bearerneeded")).toBeUndefined();
  });

  it("requests with their own token do not take the store's", async () => {
    const { getUsersMe, setBearerTokenSource } = await load();
    setBearerTokenSource(() => "store-token");
    ipc.provider = () => ({ status: 200, body: { data: {} } });
    await getUsersMe({ bearer_token: "given" });
    expect(header(ipc.http[0], "authorization")).toBe("Bearer given");
  });
});

describe("failure mapping", () => {
  it.each([
    ["429 with a body", { status: 429, body: { message: "slow down" } }, ["Too many requests, try again later"]],
    ["401 with a body", { status: 401, body: {} }, ["Unauthorized request, bearer token is invalid"]],
    ["400 with a message text", { status: 400, body: { message: "Bad name" } }, ["Bad name"]],
    ["422 with a message list", { status: 422, body: { message: ["a", "b"] } }, ["a", "b"]],
    ["500 with a body but no message", { status: 500, body: { error: "x" } }, undefined],
  ])("%s", async (_, reply, expected) => {
    const { apiClient } = await load();
    ipc.provider = () => reply;
    await expect(apiClient.get("/apps")).rejects.toEqual(expected);
  });

  it.each([
    ["401 without a body", { status: 401 }, "Request failed with status code 401", "ERR_BAD_REQUEST", 401],
    ["403 with a body", { status: 403, body: { message: "no" } }, "Request failed with status code 403", "ERR_BAD_REQUEST", 403],
    ["302 without a body", { status: 302 }, "Request failed with status code 302", undefined, 302],
  ])("%s stays an HTTP failure", async (_, reply, message, code, status) => {
    const { apiClient } = await load();
    ipc.provider = () => reply;
    const failure = await apiClient.get("/apps").catch((e) => e);
    expect(failure).toBeInstanceOf(AxiosError);
    expect(failure.message).toBe(message);
    expect(failure.code).toBe(code);
    expect(failure.response.status).toBe(status);
  });

  it("an HTML body is an HTTP failure without a reply", async () => {
    const { apiClient } = await load();
    ipc.provider = () => ({ status: 500, body: "<html>oops</html>" });
    const failure = await apiClient.get("/apps").catch((e) => e);
    expect(failure).toBeInstanceOf(AxiosError);
    expect(failure.code).toBe("ERR_BAD_RESPONSE");
    expect(failure.response).toBeUndefined();
  });

  it("a failed bridge command carries the bridge's text", async () => {
    const { apiClient } = await load();
    ipc.provider = () => {
      throw "error sending request: connection refused";
    };
    const failure = await apiClient.get("/apps").catch((e) => e);
    expect(failure).toBeInstanceOf(AxiosError);
    expect(failure.message).toBe("error sending request: connection refused");
    expect(failure.code).toBe("ERR_BAD_REQUEST");
    expect(failure.response).toBeUndefined();
  });
});

describe("error lists", () => {
  it.each([
    [["Bad name"], true],
    [["a", "b"], true],
    [[], false],
    [["a", 1], false],
    ["text", false],
    [undefined, false],
  ])("%j is an error list: %s", async (value, expected) => {
    const { isErrorList } = await load();
    expect(isErrorList(value)).toBe(expected);
  });
});

describe("operations", () => {
  it("deleteIps asks for the ids in the query and logs their number", async () => {
    const { deleteIps } = await load();
    ipc.provider = () => ({ status: 200, body: {} });
    await deleteIps(["7", "9"]);
    expect(ipc.http[0].method).toBe("DELETE");
    expect(ipc.http[0].url).toBe(`${HOST}/ips?ids[]=7&ids[]=9`);
    const logs = ipc.calls.filter((c) => c.cmd === "plugin:log|log").map((c) => c.args.message);
    expect(logs).toEqual(["Backend IP: Deleting IPs: 2", "Backend IP: Successfully deleted 2 number of ips"]);
  });

  it("deleteTokens asks to purge resources with the token it was given", async () => {
    const { deleteTokens, setBearerTokenSource } = await load();
    setBearerTokenSource(() => undefined);
    ipc.provider = () => ({ status: 200, body: {} });
    await deleteTokens("captured");
    expect(ipc.http[0].url).toBe(`${HOST}/tokens?purge_resources=true`);
    expect(header(ipc.http[0], "authorization")).toBe("Bearer captured");
  });

  it.each([
    ["403 with a body", { status: 403, body: { message: "limit" } }],
    ["403 without a body", { status: 403 }],
  ])("postIps turns a %s into the refusal", async (_, reply) => {
    const { postIps } = await load();
    ipc.provider = () => reply;
    await expect(postIps("pub", "tok")).resolves.toEqual({ status: false, message: "IPS" });
  });

  it("postTokens logs an HTTP failure but not an error list", async () => {
    const { postTokens } = await load();
    ipc.provider = () => ({ status: 500 });
    await expect(postTokens({ username: "u", password: "p", comment: "" })).rejects.toBeInstanceOf(AxiosError);
    ipc.provider = () => ({ status: 401, body: {} });
    await expect(postTokens({ username: "u", password: "p", comment: "" })).rejects.toEqual([
      "Unauthorized request, bearer token is invalid",
    ]);
    const errors = ipc.calls.filter((c) => c.cmd === "plugin:log|log" && c.args.level === 5);
    expect(errors.map((c) => c.args.message)).toEqual([
      "Network request: Request failed with status code 500, code: ERR_BAD_RESPONSE, status: 500",
    ]);
  });
});

describe("stopping a request", () => {
  it.each([
    ["before its first step", undefined, []],
    ["while the bridge makes its handle", "plugin:http|fetch", ["plugin:http|fetch", "plugin:http|fetch_cancel", "plugin:http|fetch_send"]],
    ["while it is sent", "plugin:http|fetch_send", ["plugin:http|fetch", "plugin:http|fetch_send", "plugin:http|fetch_cancel"]],
  ])("a request whose signal is aborted %s fails at once, is cancelled and never reaches the provider", async (_, holdAt, steps) => {
    const { getIps } = await load();
    const step = held();
    ipc.before = (cmd) => (cmd === holdAt ? step.enter() : undefined);
    ipc.provider = () => ({ status: 200, body: { data: [] } });
    const controller = new AbortController();
    if (!holdAt) controller.abort();
    const request = getIps(controller.signal).catch((e) => e);
    if (holdAt) {
      await step.reached;
      controller.abort();
    }
    // Failed while the bridge still holds the step.
    expect(await request).toBeInstanceOf(CanceledError);
    step.release();
    // The handle the bridge gives afterwards is cancelled before anything is sent.
    await vi.waitFor(() => expect(httpCommands().map((c) => c.cmd)).toEqual(steps));
    const cancel = httpCommands().find((c) => c.cmd === "plugin:http|fetch_cancel");
    if (cancel) expect(cancel.args).toEqual({ rid: httpCommands()[0].result });
    // A handle cancelled before its send is taken out of the bridge by a send that only answers
    // the cancellation: the provider never sees the request.
    if (holdAt === "plugin:http|fetch") expect(ipc.sent).toEqual([]);
  });

  it("a token deletion is given up 10 s after it began and not tried again", async () => {
    vi.useFakeTimers();
    const { revokeToken } = await load();
    ipc.provider = () => new Promise(() => undefined);
    const revoking = revokeToken("old");
    await vi.advanceTimersByTimeAsync(9_999);
    expect(httpCommands().map((c) => c.cmd)).toEqual(["plugin:http|fetch", "plugin:http|fetch_send"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await revoking).toBe(false);
    expect(httpCommands().map((c) => c.cmd)).toEqual(["plugin:http|fetch", "plugin:http|fetch_send", "plugin:http|fetch_cancel"]);
    expect(logLines(5)).toEqual(["Token deletion failed: AxiosError: Request canceled"]);
  });

  it("other requests are given up after 30 s", async () => {
    vi.useFakeTimers();
    const { getApps } = await load();
    ipc.provider = () => new Promise(() => undefined);
    const failure = getApps().catch((e) => e);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(httpCommands().map((c) => c.cmd)).not.toContain("plugin:http|fetch_cancel");
    await vi.advanceTimersByTimeAsync(1);
    expect(await failure).toMatchObject({ message: "Request canceled", code: "ERR_BAD_REQUEST" });
  });
});

describe("token deletion", () => {
  const refused = "error sending request: connection refused";
  const parseFailure = (text: string) => {
    try {
      JSON.parse(text);
    } catch (e) {
      return (e as Error).message;
    }
  };
  // Whether the provider has decided: deleted, or refused for good, whatever the body; a deadline,
  // 408, 429 and 5xx leave the token owed, as no answer does.
  it.each<[string, Array<HttpReply | "unreachable">, string[], string[], boolean]>([
    ["answered", [{ status: 200, body: {} }], ["Token deleted"], [], true],
    ["refused with a body", [{ status: 401, body: {} }], [], ["Token deletion failed: Unauthorized request, bearer token is invalid"], true],
    ["answered 502 without a body", [{ status: 502 }], [], ["Token deletion failed: AxiosError: Request failed with status code 502"], false],
    ["answered 503 with an HTML page", [{ status: 503, body: "<html>busy</html>" }], [], [`Token deletion failed: AxiosError: ${parseFailure("<html>busy</html>")}`], false],
    ["answered 429 with a message", [{ status: 429, body: { message: "slow down" } }], [], ["Token deletion failed: Too many requests, try again later"], false],
    ["answered 408 without a body", [{ status: 408 }], [], ["Token deletion failed: AxiosError: Request failed with status code 408"], false],
    ["refused with a text body", [{ status: 401, body: "Unauthorized" }], [], [`Token deletion failed: AxiosError: ${parseFailure("Unauthorized")}`], true],
    ["answered 404 without a body", [{ status: 404 }], [], ["Token deletion failed: AxiosError: Request failed with status code 404"], true],
    ["unreachable once, then answered", ["unreachable", { status: 200, body: {} }], ["Token deleted"], [], true],
    ["unreachable twice", ["unreachable", "unreachable"], [], [`Token deletion failed: AxiosError: ${refused}`], false],
  ])("a deletion %s ends logged, tried again only after a failure to connect", async (_, replies, traces, errors, decided) => {
    const { revokeToken } = await load();
    const queue = [...replies];
    ipc.provider = () => {
      const reply = queue.shift()!;
      if (reply === "unreachable") throw refused;
      return reply;
    };
    expect(await revokeToken("old")).toBe(decided);
    expect(ipc.http).toHaveLength(replies.length);
    for (const call of ipc.http) {
      expect(call.url).toBe(`${HOST}/tokens?purge_resources=true`);
      expect(header(call, "authorization")).toBe("Bearer old");
    }
    expect(logLines(1).filter((l) => l.startsWith("Token"))).toEqual(traces);
    expect(logLines(5)).toEqual(errors);
  });
});
