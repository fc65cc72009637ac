// Registration of the device key with the provider, and its reconciliation after each refresh of
// the account. This module is the one home of both; it knows the account only through what its
// callers hand it. All of it runs one job at a time, and every job belongs to the session it
// began in.
import { update_wireguard_configuration } from "../bridge/commands";
import { describeError, error, trace } from "../bridge/log";
import type { AccountInformation, IpsSlice } from "../bridge/types";
import { deleteIps, getIps, postIps } from "../api/operations";
import { SessionEnded, type Session } from "../session/session";
import { useTunnelConfigStore } from "../stores/tunnel";
import { generateKeypair } from "./keypair";

// No device slot is free.
export const atDeviceLimit = ({ allocated, available }: IpsSlice) => allocated === allocated + available;

// A key the provider registered whose tunnel record the keychain did not take. The device has
// been given back (as far as the provider let us), and no record of it is in use.
export class DeviceKeyNotStored extends Error {
  constructor(readonly reason: unknown) {
    super(describeError(reason));
    this.name = "DeviceKeyNotStored";
  }
}

let queue: Promise<void> = Promise.resolve();
let pending = 0;

// Device-key work runs one job at a time, in the order it was asked for: each job finds the key
// that the jobs before it may have registered. A job whose session has ended holds up no other:
// what it still sees through stores nothing.
function oneAtATime<T>(session: Session, job: () => Promise<T>): Promise<T> {
  if (pending > 0) trace("Device key work queued behind the one under way");
  pending += 1;
  const run = queue.then(job);
  const ended = new Promise<void>((resolve) => {
    if (session.signal.aborted) resolve();
    else session.signal.addEventListener("abort", () => resolve(), { once: true });
  });
  const done = () => void (pending -= 1);
  queue = Promise.race([run, ended]).then(done, done);
  return run;
}

// Gives a device back to the provider with the token it was registered with. Best effort: the
// deletion logs its own outcome.
function giveBack(id: string, bearerToken: string): Promise<void> {
  return deleteIps([id], bearerToken).then(
    () => undefined,
    () => undefined,
  );
}

async function register(bearerToken: string, session: Session): Promise<void> {
  const keypair = generateKeypair();
  trace("Generated keypair");
  // Once sent, the registration runs to its answer even if its session ends meanwhile: the device
  // the provider registered is kept or given back while the session's token is still live, and the
  // session's clean-up waits for that.
  await session.track(registerAndStore(bearerToken, session, keypair));
}

async function registerAndStore(
  bearerToken: string,
  session: Session,
  keypair: ReturnType<typeof generateKeypair>,
): Promise<void> {
  session.check();
  const result = await postIps(keypair.publicKey, bearerToken, session.signal);
  if ("status" in result) return;
  try {
    // The record counts only once the keychain holds it.
    await useTunnelConfigStore.getState().storeConfig(
      {
        id: result.id,
        ipv4_address: result.ipv4_address,
        ipv4_netmask: result.ipv4_netmask,
        ipv6_address: result.ipv6_address,
        ipv6_netmask: result.ipv6_netmask,
        dns: result.dns,
        endpoint_port: 51820,
        keys: { public_key: keypair.publicKey, private_key: keypair.privateKey },
      },
      session,
    );
  } catch (e) {
    if (e instanceof SessionEnded) {
      trace("Device key registered for an ended session: giving it back");
      await giveBack(result.id, bearerToken);
      throw e;
    }
    error(`Storing the new device key failed: ${describeError(e)}`);
    // Without its private key the device is of no use: give its slot back.
    await giveBack(result.id, bearerToken);
    throw new DeviceKeyNotStored(e);
  }
}

// Gives the daemon the tunnel record's key and addresses, when there is a record, so that a
// configuration it still holds uses them; its reply is not looked at.
async function sendDeviceKeyToDaemon(session: Session): Promise<void> {
  session.check();
  const record = useTunnelConfigStore.getState().state;
  if (!record) return;
  await update_wireguard_configuration({
    private_key: record.keys.private_key,
    ipv4: `${record.ipv4_address}/${record.ipv4_netmask}`,
    ipv6: `${record.ipv6_address}/${record.ipv6_netmask}`,
  });
}

// Registers a new key pair for the account that the token belongs to (sign-in).
export function registerDeviceKey(bearerToken: string, session: Session): Promise<void> {
  return oneAtATime(session, () => register(bearerToken, session));
}

// A device slot was freed for this device: registers a key, unless a job before this one has
// given the device a record meanwhile, and hands the record to the daemon.
export function registerFreedDeviceKey(bearerToken: string | null | undefined, session: Session): Promise<void> {
  return oneAtATime(session, async () => {
    session.check();
    if (bearerToken && !useTunnelConfigStore.getState().state) await register(bearerToken, session);
    await sendDeviceKeyToDaemon(session);
  });
}

// While a key the keychain refused is shown as given back, the background refresh registers no
// other: it would only be refused and given back in turn.
let registrationHolds = 0;

export function holdBackgroundRegistration(): () => void {
  registrationHolds += 1;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    registrationHolds -= 1;
  };
}

// The account as a reconciliation sees it while it runs.
export interface AccountSession {
  session: Session;
  // The account as it is now: a reconciliation looks again after each of its waits.
  account(): AccountInformation;
  changeDeviceName(name: string): void;
}

// Brings the device's key in line with the provider's list of the account's devices.
export function reconcileDeviceKey(account: AccountInformation, bound: AccountSession): Promise<void> {
  return oneAtATime(bound.session, () => reconcile(account, bound));
}

const ownKey = () => useTunnelConfigStore.getState().state?.keys?.public_key;

async function reconcile(given: AccountInformation, { session, account, changeDeviceName }: AccountSession): Promise<void> {
  trace("Checking local keys to backend");
  const key = ownKey();
  if (!given.is_active || !given.bearer_token || !session.current()) return;

  const devices = (await getIps(session.signal)).data.data;
  // After the wait: the session, the record and the account as they are now.
  if (!session.current()) return;
  if (ownKey() !== key) {
    trace("Device key changed while its devices were listed: left to the next check");
    return;
  }
  const now = account();
  if (!now.is_active || !now.bearer_token) return;
  const own = key === undefined ? undefined : devices.find((d) => d.keys?.some((k) => k.key === key));
  if (own) {
    changeDeviceName(own.device_name);
    return;
  }
  if (atDeviceLimit(now.ips)) {
    useTunnelConfigStore.getState().reset();
    return;
  }
  if (registrationHolds > 0) {
    trace("A refused device key is on the screen: no new key until it has gone");
    return;
  }
  await register(now.bearer_token, session);
  await sendDeviceKeyToDaemon(session);
}
