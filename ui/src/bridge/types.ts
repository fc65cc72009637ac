// JSON forms of the records and control messages that cross the command bridge.

export interface IpsSlice {
  allocated: number;
  available: number;
}

export interface AccountInformation {
  username: string;
  id?: string | null;
  device_name: string;
  bearer_token?: string | null;
  account_created_at: number;
  account_expires_at: number;
  ips: IpsSlice;
  is_active: boolean;
}

export interface KeySlice {
  public_key: string;
  private_key: string;
}

export interface SelectedLocation {
  country: string;
  city: string;
}

export interface WireGuardDefaultConfig {
  id: string;
  ipv4_address: string;
  ipv4_netmask: number;
  ipv6_address: string;
  ipv6_netmask: number;
  endpoint_port: number;
  dns: string[];
  keys: KeySlice;
  selected_location?: SelectedLocation | null;
}

// What a logout or a failed sign-in still owes, kept in secure storage until it is done: the
// daemon's removal of the signed-out configuration, and provider tokens still to be deleted.
export interface PendingCleanup {
  remove_config: boolean;
  tokens: string[];
}

export interface Response {
  status: boolean;
  message?: string | null;
}

export interface Toggle {
  enabled: boolean;
}

export interface KeyPair {
  public_key: string;
  private_key: string;
}

export interface LocationInfo {
  name: string;
  location: string;
}

export interface WireGuardConfiguration {
  endpoint: string;
  addresses: string[];
  keypair: KeyPair;
  dns: string[];
  location: LocationInfo;
}

export interface OptionalConfiguration {
  dns: string[];
  listen_port?: number;
  persistent_keepalive?: number;
  mtu?: number;
  endpoint_port?: number;
  allow_lan?: boolean;
}

export interface UpdateConfigPrivateKeyRequest {
  private_key: string;
  ipv4: string;
  ipv6: string;
}

export interface GetWireGuardConfigurationResponse {
  public_key: string;
  dns: string[];
  listen_port?: number | null;
  persistent_keepalive?: number | null;
  mtu?: number | null;
  endpoint_port?: number | null;
  allow_lan: boolean;
}

export interface WireGuardConfigurationResponse {
  config?: GetWireGuardConfigurationResponse | null;
}

export interface WireGuardInitialState {
  kill_switch: boolean;
  auto_restart?: boolean | null;
}
