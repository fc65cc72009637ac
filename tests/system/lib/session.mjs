// What the account tests do and look at around a session: sign in, connect, the kill switch, and
// what is left on the client afterwards (tunnel devices, pf, the daemon's records, plain traffic).
import assert from 'node:assert/strict';
import { SETTINGS, until } from './world.mjs';
import { CONNECTION, KILL_SWITCH, click, pickCity, signIn, waitAttribute, waitText } from './app.mjs';

export const WELCOME = 'We worked hard to limit';
export const REMOVAL_BEGAN = 'remove_configuration called';
export const REMOVAL_ENDED = 'remove_configuration succeeded';
const ANCHOR = 'com.apple/korvo_vpn_killswitch';
// The daemon's own records inside the client's mount namespace.
const DAEMON_CONFIG_RECORD = '/var/lib/korvovpn/keychain/com.Quellmark.KorvoVPN/tunnel_configuration';
const DAEMON_MARKER = '/run/korvovpn/.vpn_was_connected';

// What the far side sees as the request's source address (or the failure's text).
export async function whoami(world) {
  const r = await world.client(['curl', '-sS', '--max-time', '30', `${world.origin}/whoami`]);
  return r.out.trim() || r.err;
}

export async function tunnelDevices(world) {
  const r = await world.client(['ip', '-o', 'link', 'show']);
  return [...r.out.matchAll(/^\d+: (utun\d+)/gm)].map((m) => m[1]);
}

// pf as the stand-in keeps it: the status line and the kill switch anchor's rules.
export async function pfState(world) {
  const info = await world.client([world.bin.pfctl, '-s', 'info']);
  const rules = await world.client([world.bin.pfctl, '-a', ANCHOR, '-s', 'rules']);
  return { status: info.out.split('\n')[0].replace(/\s+for .*$/, ''), rules: rules.out.trim() };
}

// Which of the daemon's records exist: its stored configuration and its connection marker.
export async function daemonRecords(world) {
  const exists = async (path) => (await world.client(['test', '-e', path])).code === 0;
  return { configuration: await exists(DAEMON_CONFIG_RECORD), marker: await exists(DAEMON_MARKER) };
}

// What the daemon holds on the client: its stored configuration and connection marker, pf's state
// and the kill switch anchor's rules, the tunnel devices.
export async function daemonHolds(world) {
  const records = await daemonRecords(world);
  const pf = await pfState(world);
  return {
    configuration: records.configuration,
    marker: records.marker,
    pf: pf.status.split(/\s+/)[1],
    anchor: pf.rules,
    devices: await tunnelDevices(world),
  };
}

// The provider's answer to a request with `token`, asked from the server's side (so the client's
// routes and kill switch play no part): the HTTP status.
export async function statusWith(world, token) {
  const r = await world.server([
    'curl', '-sS', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '30',
    '--cacert', world.pki.ca, '--resolve', `${SETTINGS.api_host}:443:${world.env.API_V4}`,
    '-H', `Authorization: Bearer ${token}`, `https://${SETTINGS.api_host}/v3/users/me`,
  ]);
  assert.equal(r.code, 0, r.err);
  return Number(r.out);
}

// The provider's answer to the deletion of `token`, once it has one: 200, with purge_resources.
export async function tokenDeletion(world, token) {
  const deletion = await until(
    async () => (await world.calls()).find((c) => c.route === 'DELETE /tokens' && c.authorization === `Bearer ${token}` && c.status !== 0),
    'the provider to answer the deletion of the token',
  );
  assert.equal(deletion.status, 200);
  assert.equal(deletion.query, '?purge_resources=true');
  return deletion;
}

// Signs in from the welcome screen; the token the app stored, which the provider accepts.
export async function signedIn(world, app, user) {
  await waitText(app, WELCOME);
  await signIn(app, user.username, user.password);
  await waitText(app, 'Nothing selected');
  const token = await until(() => {
    const stored = app.keychain('AccountInfo');
    return stored && JSON.parse(stored).bearer_token;
  }, 'the account record with its token');
  assert.equal(await statusWith(world, token), 200);
  return token;
}

export async function connect(world, app) {
  await pickCity(app, 'Sweden', 'Stockholm');
  await waitText(app, 'Connected to');
  await waitAttribute(app, CONNECTION, 'aria-checked', 'true');
  // The tunnel carries traffic: the far side sees the device's tunnel address.
  const tunnel = await until(() => app.keychain('WireGuardDefault'), 'the tunnel record');
  assert.equal(await whoami(world), JSON.parse(tunnel).ipv4_address);
}

// From the home screen to the menu screen.
export async function openMenu(app) {
  await click(app, '[aria-label="Menu"]');
  await waitText(app, 'Kill Switch');
}

// On the menu screen.
export async function killSwitchOn(world, app) {
  await click(app, KILL_SWITCH);
  await waitAttribute(app, KILL_SWITCH, 'aria-checked', 'true');
  await waitAttribute(app, KILL_SWITCH, 'aria-disabled', 'false');
  await until(async () => (await pfState(world)).status.startsWith('Status: Enabled'), 'pf on');
}

// The names of the daemon's calls since `mark` in its output.
export function daemonCalls(world, mark) {
  return [...world.daemon.output().slice(mark).matchAll(/Received gRPC command: (\S+)/g)].map((m) => m[1]);
}

// The time of the first daemon log line after `mark` holding `text`, in ms, or null.
export function daemonLineAt(world, mark, text) {
  const line = world.daemon.output().slice(mark).split('\n').find((l) => l.includes(text));
  return line ? Date.parse(line.split(' ')[0]) : null;
}
