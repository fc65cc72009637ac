// Logout with the real window, korvovpn-service and the stand-in provider: connected with the kill
// switch off, connected with it on, and not connected. Each time the daemon's removal starts at
// once, before the provider hears of the token deletion; the deletion leaves only once the
// removal has ended, so it travels the plain way, never through a tunnel being taken down, and
// the provider's answer arrives. Afterwards the old token is refused and nothing of the session
// is left on the client.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './lib/world.mjs';
import { click, systemSkip, waitText, withSystem } from './lib/app.mjs';
import {
  REMOVAL_BEGAN, REMOVAL_ENDED, WELCOME, connect, daemonLineAt, killSwitchOn, openMenu, pfState, signedIn,
  statusWith, tokenDeletion, tunnelDevices, whoami,
} from './lib/session.mjs';

const skip = systemSkip();
// Each sign-in registers a device; a logout whose deletion was lost would leave it behind.
const USER = { username: 'grace', password: 'compiler', device_limit: 20 };
// The provider answers as from a distance (each direction of its connections held back this long),
// so a request takes its round trips, as over the internet; on the bare namespaces a deletion sent
// together with the removal would end before the tunnel was gone, and its loss would never show.
const API_LATENCY_MS = 60;

// Logs out from the menu screen and waits for what must follow: the welcome screen, the daemon's
// removal, and the provider's answer to the deletion of `token`.
async function logOut(world, app, token) {
  const mark = world.daemon.output().length;
  await click(app, 'button', 'Logout');
  await waitText(app, WELCOME);
  const deletion = await tokenDeletion(world, token);
  await until(() => daemonLineAt(world, mark, REMOVAL_ENDED) !== null, 'the daemon to end its removal');
  const began = daemonLineAt(world, mark, REMOVAL_BEGAN);
  const ended = daemonLineAt(world, mark, REMOVAL_ENDED);
  const at = (ms) => (ms === null ? 'never' : new Date(ms).toISOString());
  const order = `removal began ${at(began)}, ended ${at(ended)}; deletion reached the provider ${at(deletion.at)}`;
  // The removal came first, and the deletion only once it had ended (times to the millisecond,
  // so equal counts as in order).
  assert.ok(began !== null && began <= deletion.at, order);
  assert.ok(ended !== null && ended <= deletion.at, order);
  await until(async () => (await tunnelDevices(world)).length === 0, 'the tunnel device to go');
  const pf = await pfState(world);
  assert.ok(pf.status.startsWith('Status: Disabled') && pf.rules === '', JSON.stringify(pf));
  // Nothing holds traffic in: the far side is reached the plain way.
  assert.equal(await whoami(world), world.env.CLIENT_V4);
  assert.equal(app.keychain('WireGuardDefault'), null);
  assert.equal(JSON.parse(app.keychain('AccountInfo')).bearer_token ?? null, null);
  // The old token is refused.
  assert.equal(await statusWith(world, token), 401);
}

test('logout removes the configuration, then revokes the token: connected, connected with the kill switch, not connected', { skip }, async (t) => {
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
          const token = await signedIn(world, app, USER);
          if (c.connected) await connect(world, app);
          await openMenu(app);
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
