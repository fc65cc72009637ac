// Registration of the device key with the provider and its reconciliation after each refresh.
import { update_wireguard_configuration } from "../bridge/commands";
import { trace } from "../bridge/log";
import type { AccountInformation } from "../bridge/types";
import { getIps, postIps } from "../api/operations";
import { useAccountStore } from "../stores/account";
import { tunnelStorage, useTunnelConfigStore } from "../stores/tunnel";
import { generateKeypair } from "./keypair";

export async function registerDeviceKey(bearerToken: string): Promise<void> {
  const keypair = generateKeypair();
  trace("Generated keypair");
  const result = await postIps(keypair.publicKey, bearerToken);
  if ("status" in result) return;
  useTunnelConfigStore.getState().setConfig({
    id: result.id,
    ipv4_address: result.ipv4_address,
    ipv4_netmask: result.ipv4_netmask,
    ipv6_address: result.ipv6_address,
    ipv6_netmask: result.ipv6_netmask,
    dns: result.dns,
    endpoint_port: 51820,
    keys: { public_key: keypair.publicKey, private_key: keypair.privateKey },
  });
  // A key the provider now knows but the keychain refused would be lost at the next start.
  await tunnelStorage.lastWrite();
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

export async function reconcileDeviceKey(account: AccountInformation): Promise<void> {
  trace("Checking local keys to backend");
  const ownKey = useTunnelConfigStore.getState().state?.keys?.public_key;
  if (!account.is_active || !account.bearer_token) return;

  const devices = (await getIps()).data.data;
  const own =
    ownKey === undefined ? undefined : devices.find((d) => d.keys?.some((k) => k.key === ownKey));
  if (own) {
    useAccountStore.getState().changeDeviceName(own.device_name);
    return;
  }
  if (useAccountStore.getState().getIfMaxDevices()) {
    useTunnelConfigStore.getState().reset();
    return;
  }
  await registerDeviceKey(account.bearer_token);
  await sendDeviceKeyToDaemon();
}
