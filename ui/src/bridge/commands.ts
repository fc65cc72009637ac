// One wrapper per back-end command. A failing command rejects with its failure value unchanged.
import { invoke } from "./ipc";
import type {
  AccountInformation,
  OptionalConfiguration,
  PendingCleanup,
  Response,
  Toggle,
  UpdateConfigPrivateKeyRequest,
  WireGuardConfiguration,
  WireGuardConfigurationResponse,
  WireGuardDefaultConfig,
  WireGuardInitialState,
} from "./types";

// A keychain command's failure when its item does not exist: an answer ("no record"), unlike any
// other failure, which leaves what is stored unknown.
export const NO_RECORD = "No matching entry found in secure storage";

export const set_account_secret = (account: AccountInformation) =>
  invoke<boolean>("set_account_secret", { account });
export const get_account_secret = () => invoke<AccountInformation>("get_account_secret");
export const delete_account_secret = () => invoke<boolean>("delete_account_secret");

export const set_wireguard_secret = (config: WireGuardDefaultConfig) =>
  invoke<boolean>("set_wireguard_secret", { config });
export const get_wireguard_secret = () => invoke<WireGuardDefaultConfig>("get_wireguard_secret");
export const delete_wireguard_secret = () => invoke<boolean>("delete_wireguard_secret");

export const set_cleanup_secret = (cleanup: PendingCleanup) => invoke<boolean>("set_cleanup_secret", { cleanup });
export const get_cleanup_secret = () => invoke<PendingCleanup>("get_cleanup_secret");
export const delete_cleanup_secret = () => invoke<boolean>("delete_cleanup_secret");

// What a daemon command waits for before it is sent: one that changes the daemon's state may be
// refused (its failure value), one that only reads is let through.
export type DaemonGate = (changes: boolean) => Promise<void>;
let gate: DaemonGate = () => Promise.resolve();

export function setDaemonGate(next: DaemonGate): void {
  gate = next;
}

// Commands that change the daemon's state and have been sent, until they end. The daemon orders
// calls only by its own lock, so one of these may be carried out after a command sent later.
const changesSent = new Set<Promise<unknown>>();

export function changesUnderWay(): Promise<unknown>[] {
  return [...changesSent];
}

const changing = <T>(cmd: string, args?: Record<string, unknown>) =>
  gate(true).then(() => {
    const sent = invoke<T>(cmd, args);
    changesSent.add(sent);
    const ended = () => void changesSent.delete(sent);
    sent.then(ended, ended);
    return sent;
  });
const reading = <T>(cmd: string, args?: Record<string, unknown>) => gate(false).then(() => invoke<T>(cmd, args));

// The three commands answered with a "wireguard-info" event. Their events come in the order their
// replies arrive, which need not be the order in which the daemon took them: a status read before a
// connect can be answered after it. So once commands that overlapped have all ended, one more
// status request makes the last event the daemon's state after all of them.
let statusInFlight = 0;
let statusOverlapped = false;

function statusCommand<T>(send: () => Promise<T>): Promise<T> {
  if (statusInFlight > 0) statusOverlapped = true;
  statusInFlight += 1;
  const ended = () => {
    statusInFlight -= 1;
    if (statusInFlight === 0 && statusOverlapped) {
      statusOverlapped = false;
      get_wireguard_status().catch(() => undefined);
    }
  };
  const sent = send();
  sent.then(ended, ended);
  return sent;
}

export const set_wireguard_configuration = (config: WireGuardConfiguration) =>
  statusCommand(() => changing<Response>("set_wireguard_configuration", { config }));
export const set_wireguard_optional = (config: OptionalConfiguration) =>
  changing<Response>("set_wireguard_optional", { config });
export const update_wireguard_configuration = (config: UpdateConfigPrivateKeyRequest) =>
  changing<Response>("update_wireguard_configuration", { config });
export const set_wireguard_status = (config: Toggle) =>
  statusCommand(() => changing<Response>("set_wireguard_status", { config }));
export const get_wireguard_configuration = () => reading<WireGuardConfigurationResponse>("get_wireguard_configuration");
export const get_wireguard_status = (): Promise<Response> =>
  statusCommand(() => reading<Response>("get_wireguard_status"));

export const set_kill_switch = (status: boolean) => changing<Response>("set_kill_switch", { status });
export const set_auto_connect_startup = (status: boolean) => changing<Response>("set_auto_connect_startup", { status });
export const get_initial_state = () => reading<WireGuardInitialState>("get_initial_state");
// The removal itself waits for nothing: it is what the gate waits for. Nor do the reads with which
// a signed-out start looks at what the daemon holds.
export const remove_all_config = () => invoke<Response>("remove_all_config");
export const ungated = {
  get_wireguard_configuration: () => invoke<WireGuardConfigurationResponse>("get_wireguard_configuration"),
  get_initial_state: () => invoke<WireGuardInitialState>("get_initial_state"),
};

export const reveal_item_dir_macos = (path: string) => invoke<null>("reveal_item_dir_macos", { path });
