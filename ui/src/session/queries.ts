// Queries fetched with the account's token. Each fetch belongs to the session it began in, and so
// do its retries: when a session ends, its fetches under way are cancelled with their retries (a
// result held from before stays), and the replies that belong to the account itself go with it.
import type { Query, QueryKey } from "@tanstack/react-query";
import { queryClient } from "../root/queryClient";
import { currentSession, onSessionEnd, type Session } from "./session";

interface SessionMeta extends Record<string, unknown> {
  session: true;
  // The replies are the account's own: they go when the session ends.
  owned: boolean;
}

function isSessionQuery(query: Query): boolean {
  return (query.meta as Partial<SessionMeta> | undefined)?.session === true;
}

export function sessionQuery<T>(options: {
  queryKey: QueryKey;
  fetch: (session: Session) => Promise<T>;
  owned?: boolean;
  retries?: number;
}) {
  const meta: SessionMeta = { session: true, owned: options.owned ?? false };
  return {
    queryKey: options.queryKey,
    // A fetch begins in the current session; the end of that session cancels it, retries included.
    queryFn: () => options.fetch(currentSession()),
    retry: options.retries ?? 3,
    meta,
  };
}

onSessionEnd(() => {
  void queryClient.cancelQueries({ predicate: isSessionQuery });
  queryClient.removeQueries({ predicate: (q) => isSessionQuery(q) && (q.meta as SessionMeta).owned });
});
