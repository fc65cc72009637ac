// Queries fetched with the account's token. Each fetch belongs to the session it began in, and so
// do its retries: a retry that comes after that session ended sends nothing. When a session ends,
// its fetches under way are cancelled (a result held from before stays), and the replies that
// belong to the account itself go with it.
import type { Query, QueryFunctionContext, QueryKey } from "@tanstack/react-query";
import { CanceledError } from "axios";
import { queryClient } from "../root/queryClient";
import { currentSession, onSessionEnd, SessionEnded, type Session } from "./session";

interface SessionMeta extends Record<string, unknown> {
  session: true;
  // The replies are the account's own: they go when the session ends.
  owned: boolean;
}

const fetches = new WeakMap<Query, Session>();

function isSessionQuery(query: Query): boolean {
  return (query.meta as Partial<SessionMeta> | undefined)?.session === true;
}

// The session of the fetch this call of the query function belongs to: the current one for a new
// fetch, the one its first try ran in for a retry.
function sessionOfFetch(context: QueryFunctionContext): Session {
  const query = context.client.getQueryCache().find({ queryKey: context.queryKey, exact: true });
  if (!query) return currentSession();
  const earlier = fetches.get(query);
  if (earlier && query.state.fetchFailureCount > 0) return earlier;
  const session = currentSession();
  fetches.set(query, session);
  return session;
}

// Tries after a failure, `retries` at most, none once the fetch's session has ended.
const retryWithin = (retries: number) => (failures: number, error: unknown) =>
  !(error instanceof SessionEnded) && !(error instanceof CanceledError) && failures < retries;

export function sessionQuery<T>(options: {
  queryKey: QueryKey;
  fetch: (session: Session) => Promise<T>;
  owned?: boolean;
  retries?: number;
}) {
  const meta: SessionMeta = { session: true, owned: options.owned ?? false };
  return {
    queryKey: options.queryKey,
    queryFn: (context: QueryFunctionContext) => {
      const session = sessionOfFetch(context);
      session.check();
      return options.fetch(session);
    },
    retry: retryWithin(options.retries ?? 3),
    meta,
  };
}

onSessionEnd(() => {
  void queryClient.cancelQueries({ predicate: isSessionQuery });
  queryClient.removeQueries({ predicate: (q) => isSessionQuery(q) && (q.meta as SessionMeta).owned });
});
