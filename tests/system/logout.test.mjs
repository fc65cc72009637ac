// Logout with the real window, korvovpn-service and the stand-in provider: connected with the kill
// switch off, connected with it on, and not connected. Each time the token deletion reaches the
// provider before the daemon starts to drop its configuration, and afterwards the old token is
// refused. The provider purges the device with the token and so drops its WireGuard peer before
// it answers: connected, that answer is lost in the tunnel and the request's deadline ends the wait.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SETTINGS, until } from './lib/world.mjs';
import {
  CONNECTION, KILL_SWITCH, click, pickCity, signIn, systemSkip, waitAttribute, waitText, withSystem,
} from './lib/app.mjs';

const skip = systemSkip();
// Each sign-in registers a device; a logout whose deletion was lost would leave it behind.
const USER = { username: 'grace', password: 'compiler', device_limit: 20 };
const WELCOME = 'We worked hard to limit';
// The provider answers as from a distance (each direction of its connections held back this long),
// so a request takes its round trips, as over the internet; on the bare namespaces it would end
// before a tunnel torn down at the same time was gone, and a lost deletion would never show.
const API_LATENCY_MS = 60;
const REMOVED = 'remove_configuration succeeded';

async function whoami(world) {
  const r = await world.client(['curl', '-sS', '--max-time', '30', `${world.origin}/whoami`]);
  return r.out.trim() || r.err;
}

async function tunnelDevices(world) {
  const r = await world.client(['ip', '-o', 'link', 'show']);
  return [...r.out.matchAll(/^\d+: (utun\d+)/gm)].map((m) => m[1]);
}

// The provider's answer to a request with `token`, asked from the server's side (so the client's
// routes and kill switch play no part): the HTTP status.
async function statusWith(world, token) {
  const r = await world.server([
    'curl', '-sS', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '30',
    '--cacert', world.pki.ca, '--resolve', `${SETTINGS.api_host}:443:${world.env.API_V4}`,
    '-H', `Authorization: Bearer ${token}`, `https://${SETTINGS.api_host}/v3/users/me`,
  ]);
  assert.equal(r.code, 0, r.err);
  return Number(r.out);
}

async function signedIn(world, app) {
  await waitText(app, WELCOME);
  await signIn(app, USER.username, USER.password);
  await waitText(app, 'Nothing selected');
  const token = await until(() => {
    const stored = app.keychain('AccountInfo');
    return stored && JSON.parse(stored).bearer_token;
  }, 'the account record with its token');
  assert.equal(await statusWith(world, token), 200);
  return token;
}

async function connect(world, app) {
  await pickCity(app, 'Sweden', 'Stockholm');
  await waitText(app, 'Connected to');
  await waitAttribute(app, CONNECTION, 'aria-checked', 'true');
  // The tunnel carries traffic: the far side sees the device's tunnel address.
  const tunnel = await until(() => app.keychain('WireGuardDefault'), 'the tunnel record');
  assert.equal(await whoami(world), JSON.parse(tunnel).ipv4_address);
}

async function killSwitchOn(world, app) {
  await click(app, KILL_SWITCH);
  await waitAttribute(app, KILL_SWITCH, 'aria-checked', 'true');
  await waitAttribute(app, KILL_SWITCH, 'aria-disabled', 'false');
  await until(async () => (await world.client([world.bin.pfctl, '-s', 'info'])).out.startsWith('Status: Enabled'), 'pf on');
}

// Logs out from the menu screen and waits for what must follow: the welcome screen, the
// provider's answer to the deletion of `token`, and the daemon's removal.
async function logOut(world, app, token) {
  const mark = world.daemon.output().length;
  await click(app, 'button', 'Logout');
  await waitText(app, WELCOME);
  const deletion = await until(
    async () => (await world.calls()).find((c) => c.route === 'DELETE /tokens' && c.authorization === `Bearer ${token}` && c.status !== 0),
    'the provider to answer the deletion of the token',
  );
  assert.equal(deletion.status, 200);
  assert.equal(deletion.query, '?purge_resources=true');
  await until(() => world.daemon.output().slice(mark).includes(REMOVED), 'the daemon to remove its configuration');
  // The deletion had reached the provider before the daemon began to take the tunnel down.
  const began = /^(\S+) .*remove_configuration called/m.exec(world.daemon.output().slice(mark));
  assert.ok(began, 'the daemon logged the start of its removal');
  assert.ok(deletion.at < Date.parse(began[1]), `deletion at ${new Date(deletion.at).toISOString()}, removal began ${began[1]}`);
  await until(async () => (await tunnelDevices(world)).length === 0, 'the tunnel device to go');
  // Nothing holds traffic in: the far side is reached the plain way.
  assert.equal(await whoami(world), world.env.CLIENT_V4);
  assert.equal(app.keychain('WireGuardDefault'), null);
  assert.equal(JSON.parse(app.keychain('AccountInfo')).bearer_token ?? null, null);
  // The old token is refused.
  assert.equal(await statusWith(world, token), 401);
}

test('logout revokes the token: connected, connected with the kill switch, not connected', { skip }, async (t) => {
  await withSystem({ tag: 'lo', accounts: [USER], apiLatencyMs: API_LATENCY_MS }, async ({ world, launch }) => {
    const app = await launch();
    const cases = [
      { what: 'connected, kill switch off', connected: true, killSwitch: false },
      { what: 'connected, kill switch on', connected: true, killSwitch: true },
      { what: 'not connected', connected: false, killSwitch: false },
    ];
    for (const c of cases) {
      // A case that fails is reported with the logs, and the next one starts from a sign-in.
      await t.test(c.what, async () => {
        try {
          const token = await signedIn(world, app);
          if (c.connected) await connect(world, app);
          await click(app, '[aria-label="Menu"]');
          await waitText(app, 'Kill Switch');
          if (c.killSwitch) await killSwitchOn(world, app);
          await logOut(world, app, token);
        } catch (e) {
          e.message += `\n--- app log ---\n${app.log().slice(-3000)}`;
          e.message += `\n--- daemon ---\n${world.daemon.output().slice(-3000)}`;
          e.message += `\n--- provider calls ---\n${JSON.stringify((await world.calls().catch(() => [])).slice(-12))}`;
          throw e;
        }
      });
    }
  });
});
