// Logout as one sequence. The session ends at once (its requests are cancelled, nothing it learns
// later is kept) and the user is signed out locally at once. The daemon's removal and the token's
// deletion are owed until done (see cleanup): the removal goes first, the deletion once the removal
// is done and the session's registrations under way have been seen through.
import { get_wireguard_status } from "../bridge/commands";
import { trace } from "../bridge/log";
import { router } from "../root/router";
import { runInOrder } from "../root/utils";
import { useAccountStore } from "../stores/account";
import { useConnectionStatusStore } from "../stores/connection";
import { useSplashStore } from "../stores/splash";
import { useTunnelConfigStore } from "../stores/tunnel";
import { oweLogout } from "./cleanup";
import { endSession } from "./session";
import { holdSignInUntil } from "./signIn";

export function logout(): void {
  trace("Logging out...");
  // Captured before the account is reset, so the provider really revokes this token.
  const token = useAccountStore.getState().state.bearer_token;
  const ended = endSession();
  // Recorded before the account's own record goes, and before the removal is sent.
  const removal = oweLogout(token, ended.settled());
  holdSignInUntil(removal);
  runInOrder([
    // Goes once the removal has had its try, and so reports what is left.
    () => get_wireguard_status(),
    () => useAccountStore.getState().reset(),
    () => useTunnelConfigStore.getState().reset(),
    () => useConnectionStatusStore.getState().setStatus(false),
    () => useSplashStore.getState().hideSplash(),
    () => router.navigate({ to: "/", replace: true }),
  ]);
}
