// Registration of the device key with the provider, and its reconciliation after each refresh of
// the account. This module is the one home of both; it knows the account only through what its
// callers hand it.
import { update_wireguard_configuration } from "../bridge/commands";
import { describeError, error, trace } from "../bridge/log";
import type { AccountInformation, IpsSlice } from "../bridge/types";
import { deleteIps, getIps, postIps } from "../api/operations";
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

export async function registerDeviceKey(bearerToken: string): Promise<void> {
  const keypair = generateKeypair();
  trace("Generated keypair");
  const result = await postIps(keypair.publicKey, bearerToken);
  if ("status" in result) return;
  try {
    // The record counts only once the keychain holds it.
    await useTunnelConfigStore.getState().storeConfig({
      id: result.id,
      ipv4_address: result.ipv4_address,
      ipv4_netmask: result.ipv4_netmask,
      ipv6_address: result.ipv6_address,
      ipv6_netmask: result.ipv6_netmask,
      dns: result.dns,
      endpoint_port: 51820,
      keys: { public_key: keypair.publicKey, private_key: keypair.privateKey },
    });
  } catch (e) {
    error(`Storing the new device key failed: ${describeError(e)}`);
    // Without its private key the device is of no use: give its slot back. The deletion logs
    // its own failure.
    await deleteIps([result.id], bearerToken).catch(() => undefined);
    throw new DeviceKeyNotStored(e);
  }
}

// Gives the daemon the tunnel record's key and addresses, when there is a record, so that a
// configuration it still holds uses them; its reply is not looked at.
export async function sendDeviceKeyToDaemon(): Promise<void> {
  const record = useTunnelConfigStore.getState().state;
  if (!record) return;
  await update_wireguard_configuration({
    private_key: record.keys.private_key,
    ipv4: `${record.ipv4_address}/${record.ipv4_netmask}`,
    ipv6: `${record.ipv6_address}/${record.ipv6_netmask}`,
  });
}

// The account as a reconciliation sees it while it runs.
export interface AccountSession {
  // Whether the account it began for is still the one signed in; after a logout (or a sign-in
  // to another account) nothing it learns may change the stores.
  current(): boolean;
  changeDeviceName(name: string): void;
}

let running: Promise<void> = Promise.resolve();

// One reconciliation at a time: a second one starts once the first has ended, and so finds the
// key that the first may have registered.
export function reconcileDeviceKey(account: AccountInformation, session: AccountSession): Promise<void> {
  const run = running.then(() => reconcile(account, session));
  running = run.catch(() => undefined);
  return run;
}

async function reconcile(account: AccountInformation, session: AccountSession): Promise<void> {
  trace("Checking local keys to backend");
  const ownKey = useTunnelConfigStore.getState().state?.keys?.public_key;
  if (!account.is_active || !account.bearer_token || !session.current()) return;

  const devices = (await getIps()).data.data;
  if (!session.current()) return;
  const own =
    ownKey === undefined ? undefined : devices.find((d) => d.keys?.some((k) => k.key === ownKey));
  if (own) {
    session.changeDeviceName(own.device_name);
    return;
  }
  if (atDeviceLimit(account.ips)) {
    useTunnelConfigStore.getState().reset();
    return;
  }
  await registerDeviceKey(account.bearer_token);
  await sendDeviceKeyToDaemon();
}
