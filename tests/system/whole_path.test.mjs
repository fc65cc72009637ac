// The whole path for real: the KorvoVPN window, korvovpn-service, the HTTP bridge with its fixed
// resolver and the stand-in provider over HTTPS, all inside the namespace harness. A user signs
// in, picks a city, traffic reaches the server through the tunnel, disconnects; after a restart
// the account and the cached locations are back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { SETTINGS, until } from './lib/world.mjs';
import {
  CONNECTION, attribute, pageText, pickCity, signIn, systemSkip, toggleConnection, waitAttribute, waitCachedList,
  waitText, withSystem,
} from './lib/app.mjs';
import { tunnelDevices } from './lib/session.mjs';

const skip = systemSkip();
const USER = { username: 'walter', password: 'open sesame', device_limit: 3 };

test('sign in, connect to a city, traffic through the tunnel, disconnect, restart', { skip }, async () => {
  await withSystem({ tag: 'wp', accounts: [USER] }, async ({ world, launch }) => {
    let app = await launch();

    // Signed out at first: the welcome texts; sign in with the provider's account.
    await waitText(app, 'We worked hard to limit');
    await signIn(app, USER.username, USER.password);
    await waitText(app, 'Nothing selected');
    await waitText(app, '1 / 3');

    // The provider registered this device's key with the WireGuard server, at the addresses it
    // handed out, and the bridge asked the provider's resolver for the API host.
    const device = (await world.state()).accounts[0].devices[0];
    const key = device.keys[0].key;
    assert.equal(JSON.parse(app.keychain('WireGuardDefault')).keys.public_key, key);
    assert.equal((await world.wgPeers())[key]?.allowedIps, `${device.ipv4_address}/32,${device.ipv6_address}/128`);
    const routes = (await world.calls()).map((c) => c.route).filter((r) => r !== 'GET /apps');
    assert.deepEqual(routes.slice(0, 3), ['POST /tokens', 'POST /ips', 'GET /users/me']);
    assert.match(readFileSync(world.env.DNS_LOG, 'utf8'), new RegExp(`${SETTINGS.resolver_v4}:53 \\S+ ${SETTINGS.api_host} A answer`));

    // Connect to a city.
    await pickCity(app, 'Sweden', 'Stockholm');
    await waitText(app, 'Connected to');
    await waitText(app, 'Sweden, Stockholm');
    await waitAttribute(app, CONNECTION, 'aria-checked', 'true');
    assert.equal((await tunnelDevices(world)).length, 1);

    // Traffic reaches the server through the tunnel: its tunnel address answers pings (it exists
    // only there), a TCP request to the far side arrives from the tunnel address, and the server
    // counts the bytes of this device's peer.
    const before = (await world.wgPeers())[key];
    const ping = await world.client(['ping', '-c', '3', '-W', '5', world.env.SERVER_TUN_V4]);
    assert.equal(ping.code, 0, ping.out + ping.err);
    const whoami = await world.client(['curl', '-sS', '--max-time', '30', `${world.origin}/whoami`]);
    assert.equal(whoami.out.trim(), device.ipv4_address, whoami.err);
    const after = (await world.wgPeers())[key];
    assert.ok(after.handshake > 0, 'no handshake with the server');
    assert.ok(after.rx > before.rx && after.tx > before.tx, JSON.stringify({ before, after }));

    // Disconnect with the switch: the tunnel goes, traffic takes the plain way again.
    await toggleConnection(app);
    await waitText(app, 'Disconnected from');
    await waitAttribute(app, CONNECTION, 'aria-checked', 'false');
    await until(async () => (await tunnelDevices(world)).length === 0, 'the tunnel device to go');
    const plain = await world.client(['curl', '-sS', '--max-time', '30', `${world.origin}/whoami`]);
    assert.equal(plain.out.trim(), world.env.CLIENT_V4, plain.err);

    // Restart. The provider holds its location list back this time, so what the window shows
    // can only be the cached list; the account comes from the keychain.
    await waitCachedList(app, 'Frankfurt');
    assert.deepEqual(await app.quit(), { code: 0, signal: null });
    await world.fault('GET /locations', { delay: 600_000 });
    await world.control('DELETE', '/calls');
    app = await launch({ home: app.home });
    await waitText(app, 'Disconnected from');
    await waitText(app, 'Sweden, Stockholm');
    await waitText(app, USER.username);
    await waitText(app, 'Germany');
    await until(async () => (await world.calls()).some((c) => c.route === 'GET /locations' && c.status === 0),
      'the list to be asked for and held back');
    assert.doesNotMatch(await pageText(app), /Loading\.\.\./);
    assert.equal(await attribute(app, CONNECTION, 'aria-disabled'), 'false');
  });
});
