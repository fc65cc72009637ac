// A click on a city: configure the tunnel for that city's server and connect.
import { toast } from "sonner";
import { set_wireguard_configuration } from "../bridge/commands";
import type { CityServer } from "./locations";
import { currentSession } from "../session/session";
import { useTunnelConfigStore } from "../stores/tunnel";

export async function connectToCity(
  server: CityServer,
  country: string,
  set_loading_wireguard: (flag: boolean) => void,
): Promise<void> {
  const record = useTunnelConfigStore.getState().state;
  if (!record) return;
  const session = currentSession();
  set_loading_wireguard(true);
  try {
    const reply = await set_wireguard_configuration({
      endpoint: `${server.pool}:${record.endpoint_port}`,
      addresses: [`${record.ipv4_address}/${record.ipv4_netmask}`, `${record.ipv6_address}/${record.ipv6_netmask}`],
      keypair: { public_key: server.pubkey, private_key: record.keys.private_key },
      dns: record.dns,
      location: { name: server.name, location: server.city },
    });
    // A refusal is a failure: the daemon's reason shows and the place is not recorded. After a
    // logout the record is no longer the one this place was chosen for.
    if (session.current()) {
      if (reply.status) useTunnelConfigStore.getState().setSelectedLocation({ country, city: server.city });
      else toast.error(reply.message ? reply.message : "Unknown error has occurred");
    }
  } catch (e) {
    console.error(e);
  }
  setTimeout(() => set_loading_wireguard(false), 400);
}
