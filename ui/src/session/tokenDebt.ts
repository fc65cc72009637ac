// Provider tokens that are no longer used. A token is owed from the moment the provider issues it
// until the provider has settled its deletion, or until the sign-in attempt it was issued to has
// signed in with it. Deletions wait for the daemon's owed removal, so they never travel through a
// tunnel being taken down, and for their session's work. A deletion that got no answer, or one
// that puts the decision off, is tried again on a window focus and at start-up, and after a request
// the provider answers, at most once in 30 s.
import { trace } from "../bridge/log";
import { revokeToken } from "../api/operations";
import { persist, record } from "./cleanupRecord";
import { daemonSettled } from "./daemonRemoval";

// The least time between tries that answered requests bring about.
export const ANSWER_RETRY_SPACING_MS = 30_000;

const deleting = new Set<string>();
// What a token's deletion waits for besides the removal: its session's work still under way, or
// the sign-in attempt it was issued to.
const tokenWaits = new Map<string, Promise<unknown>>();
let lastTry: number | undefined;

// Owes `token` from now on; its deletion waits for `after`. The caller persists the record.
export function oweToken(token: string, after: Promise<unknown>): void {
  if (record.tokens.includes(token)) return;
  record.tokens.push(token);
  tokenWaits.set(token, after.catch(() => undefined));
}

// The attempt the token was issued to has signed in with it.
export function forgiveToken(token: string): void {
  record.tokens = record.tokens.filter((t) => t !== token);
  persist();
}

// Deletes every owed token whose turn has come: after the done removal and what it waits for.
export function deleteTokens(): void {
  if (!daemonSettled()) return;
  for (const token of record.tokens) {
    if (deleting.has(token)) continue;
    deleting.add(token);
    void (async () => {
      await tokenWaits.get(token);
      tokenWaits.delete(token);
      // Signed in with meanwhile, or another logout came and its removal goes first.
      if (!record.tokens.includes(token) || !daemonSettled()) {
        deleting.delete(token);
        return;
      }
      lastTry = Date.now();
      const ended = await revokeToken(token);
      deleting.delete(token);
      if (!ended) {
        trace("Token deletion stays owed");
        return;
      }
      record.tokens = record.tokens.filter((t) => t !== token);
      persist();
    })();
  }
}

// The provider has answered a request: worth a try, unless one went less than 30 s ago.
export function deleteTokensAfterAnswer(): void {
  if (lastTry !== undefined && Date.now() - lastTry < ANSWER_RETRY_SPACING_MS) return;
  deleteTokens();
}
