// The query cache of the root view and the part of it that outlives a restart.
import { QueryClient, type Query } from "@tanstack/react-query";
import { createSyncStoragePersister } from "@tanstack/query-sync-storage-persister";
import type { PersistedClient } from "@tanstack/react-query-persist-client";

export const HOUR_MS = 3_600_000;
export const PERSIST_MAX_AGE_MS = 43_200_000;
export const PERSIST_KEY = "korvo-query-cache";

export const queryClient = new QueryClient({
  defaultOptions: {
    queries: { refetchInterval: HOUR_MS, staleTime: HOUR_MS },
  },
});

// Only a result goes to web storage: a query that has none has nothing to keep.
export const shouldPersistQuery = (query: Pick<Query, "queryKey" | "state">) =>
  query.queryKey.some((part) => part === "locationList") && query.state.data !== undefined;

type StoredQuery = PersistedClient["clientState"]["queries"][number];

// A stored client reduced to the queries' results. A failure carries the request it failed
// (its headers hold the bearer token), and so may the fetch state: none of that is kept, and a
// cache that an earlier version stored with such fields loses them when it is read back.
export function resultsOnly(client: PersistedClient): PersistedClient {
  const queries: StoredQuery[] = [];
  for (const query of client?.clientState?.queries ?? []) {
    const state = query?.state;
    if (!state || state.data === undefined || !Array.isArray(query.queryKey)) continue;
    queries.push({
      queryKey: query.queryKey,
      queryHash: query.queryHash,
      dehydratedAt: query.dehydratedAt,
      state: {
        data: state.data,
        dataUpdateCount: state.dataUpdateCount,
        dataUpdatedAt: state.dataUpdatedAt,
        error: null,
        errorUpdateCount: 0,
        errorUpdatedAt: 0,
        fetchFailureCount: 0,
        fetchFailureReason: null,
        fetchMeta: null,
        isInvalidated: false,
        status: "success",
        fetchStatus: "idle",
      },
    });
  }
  return { timestamp: client.timestamp, buster: client.buster, clientState: { mutations: [], queries } };
}

// Local storage as the persister sees it: a stored cache is cleaned as it is read, and the
// cleaned form replaces the stored one at once, so that nothing an earlier version kept stays
// behind until the next change of the cache.
const cleaningStorage = {
  getItem(key: string): string | null {
    const text = window.localStorage.getItem(key);
    if (!text) return text;
    let cleaned: string;
    try {
      cleaned = JSON.stringify(resultsOnly(JSON.parse(text) as PersistedClient));
    } catch {
      window.localStorage.removeItem(key);
      return null;
    }
    if (cleaned !== text) window.localStorage.setItem(key, cleaned);
    return cleaned;
  },
  setItem: (key: string, value: string) => window.localStorage.setItem(key, value),
  removeItem: (key: string) => window.localStorage.removeItem(key),
};

export const persister = createSyncStoragePersister({
  storage: cleaningStorage,
  key: PERSIST_KEY,
  throttleTime: 1000,
  serialize: (client) => JSON.stringify(resultsOnly(client)),
});

export const persistOptions = {
  persister,
  maxAge: PERSIST_MAX_AGE_MS,
  dehydrateOptions: { shouldDehydrateQuery: shouldPersistQuery },
};
