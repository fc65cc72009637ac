import { describe, expect, it } from "vitest";
import type { PersistedClient } from "@tanstack/react-query-persist-client";
import { resultsOnly } from "./queryClient";

const failure = { message: "Request failed", config: { headers: { Authorization: "Bearer secret-token" } } };

const query = (key: string, state: Record<string, unknown>) => ({
  queryKey: [key],
  queryHash: JSON.stringify([key]),
  dehydratedAt: 5,
  state: {
    dataUpdateCount: 0,
    dataUpdatedAt: 0,
    error: null,
    errorUpdateCount: 0,
    errorUpdatedAt: 0,
    fetchFailureCount: 0,
    fetchFailureReason: null,
    fetchMeta: null,
    isInvalidated: false,
    status: "pending",
    fetchStatus: "idle",
    ...state,
  },
});

describe("the stored query cache", () => {
  it("keeps each query's result and drops failures, fetch state and whatever else came along", () => {
    const client = {
      timestamp: 7,
      buster: "",
      extra: failure,
      clientState: {
        mutations: [{ state: { variables: { password: "pw" } } }],
        queries: [
          query("locationList", {
            data: [{ country: "Sweden" }],
            dataUpdateCount: 2,
            dataUpdatedAt: 3,
            status: "error",
            error: failure,
            fetchFailureCount: 3,
            fetchFailureReason: failure,
            fetchMeta: failure,
            fetchStatus: "fetching",
          }),
          query("failedOnly", { status: "error", error: failure, fetchFailureReason: failure }),
          { ...query("pending", { fetchFailureReason: failure }), promise: {} },
        ],
      },
    } as unknown as PersistedClient;
    const kept = resultsOnly(client);
    expect(JSON.stringify(kept)).not.toMatch(/secret-token|pw|Authorization/);
    expect(kept).toEqual({
      timestamp: 7,
      buster: "",
      clientState: {
        mutations: [],
        queries: [query("locationList", { data: [{ country: "Sweden" }], dataUpdateCount: 2, dataUpdatedAt: 3, status: "success" })],
      },
    });
  });

  it("reads a malformed store as an empty cache", () => {
    expect(resultsOnly({ timestamp: 1, buster: "", clientState: {} } as unknown as PersistedClient).clientState.queries).toEqual([]);
  });
});
