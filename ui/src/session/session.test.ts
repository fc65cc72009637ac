import { QueryClient } from "@tanstack/react-query";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { held, installFakeIpc, settle } from "../test/fakeIpc";

beforeEach(() => {
  vi.resetModules();
  installFakeIpc();
});

afterEach(() => {
  vi.useRealTimers();
});

// What happens between the moment work is made in a session and the moment it goes on.
const orders: Array<[string, Array<"end" | "begin">, boolean]> = [
  ["nothing", [], false],
  ["a logout", ["end"], true],
  ["a sign-in attempt", ["begin"], true],
  ["a logout, then a sign-in attempt", ["end", "begin"], true],
];

describe("work made in a session", () => {
  it.each(orders)("after %s", async (_, steps, over) => {
    vi.useFakeTimers();
    const m = await import("./session");
    const session = m.currentSession();
    let fired = false;
    session.timeout(() => (fired = true), 100);
    const work = held();
    let workDone = false;
    void session.track(work.enter().then(() => (workDone = true)));
    let settled = false;
    void session.settled().then(() => (settled = true));

    for (const step of steps) (step === "end" ? m.endSession : m.beginSession)();

    expect(session.current()).toBe(!over);
    expect(session.signal.aborted).toBe(over);
    if (over) expect(() => session.check()).toThrow(m.SessionEnded);
    else expect(() => session.check()).not.toThrow();
    // A session that began later is another one.
    expect(m.currentSession() === session).toBe(!over);
    // Its timers fire only while it lasts.
    await vi.advanceTimersByTimeAsync(100);
    expect(fired).toBe(!over);
    // Tracked work runs on to its end either way, and the session's clean-up waits for it.
    expect(settled).toBe(false);
    work.release();
    await vi.advanceTimersByTimeAsync(0);
    expect([workDone, settled]).toEqual([true, true]);
  });

  it.each(orders)("a query's retry after %s belongs to the session its fetch began in", async (_, steps, over) => {
    vi.useFakeTimers();
    const m = await import("./session");
    const { queryClient } = await import("../root/queryClient");
    const { sessionQuery } = await import("./queries");
    const sessions: number[] = [];
    const first = m.currentSession();
    const fetching = queryClient
      .fetchQuery({
        ...sessionQuery({
          queryKey: ["probe"],
          fetch: async (s) => {
            sessions.push(s.id);
            if (sessions.length === 1) throw new Error("first try fails");
            return "list";
          },
          retries: 1,
        }),
        retryDelay: 1000,
      })
      .then(
        (data) => ({ data }),
        (error) => ({ error }),
      );
    await vi.advanceTimersByTimeAsync(0);
    for (const step of steps) (step === "end" ? m.endSession : m.beginSession)();
    await vi.advanceTimersByTimeAsync(1000);
    const outcome = await fetching;
    // The retry ran in the fetch's own session, or not at all once that session had ended.
    expect(sessions).toEqual(over ? [first.id] : [first.id, first.id]);
    expect(outcome).toEqual(over ? { error: expect.anything() } : { data: "list" });
    queryClient.clear();
  });
});

describe("the end of a session", () => {
  it("cancels its fetches, keeping a result held from before, and drops the replies that were the account's own", async () => {
    const m = await import("./session");
    const { queryClient } = await import("../root/queryClient");
    const { sessionQuery } = await import("./queries");
    const client: QueryClient = queryClient;
    client.setQueryData(["locationList"], ["held"]);
    const devices = sessionQuery({ queryKey: ["iplist", m.currentSession().id], fetch: async () => [{ id: "dev-1" }], owned: true });
    await client.fetchQuery(devices);
    let fail!: (e: unknown) => void;
    const locations = sessionQuery({
      queryKey: ["locationList"],
      fetch: () => new Promise((_, reject) => (fail = reject)),
    });
    const fetching = client.fetchQuery({ ...locations, staleTime: 0 }).catch(() => undefined);
    await settle();
    expect(client.getQueryState(["locationList"])?.fetchStatus).toBe("fetching");

    m.endSession();
    // The request ends with its session, after the cache was told.
    fail(new Error("canceled"));
    await fetching;
    expect(client.getQueryState(["locationList"])).toMatchObject({ status: "success", fetchStatus: "idle", data: ["held"] });
    expect(client.getQueryData(devices.queryKey)).toBeUndefined();
  });
});
