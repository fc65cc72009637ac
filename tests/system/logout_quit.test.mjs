// Logout, then quit at once, with the provider silent: connected with the kill switch on, the
// user logs out and KorvoVPN gets SIGTERM while the daemon is taking the tunnel down. The daemon
// carries the removal through: no configuration, kill switch off, no tunnel device, plain traffic
// gets out. Started again, KorvoVPN shows the welcome screen and sign-in works.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './lib/world.mjs';
import { click, systemSkip, waitText, withSystem } from './lib/app.mjs';
import {
  REMOVAL_BEGAN, REMOVAL_ENDED, WELCOME, connect, daemonHolds, daemonLineAt, killSwitchOn, openMenu, signedIn,
  whoami,
} from './lib/session.mjs';

const skip = systemSkip();
const USER = { username: 'ada', password: 'engine', device_limit: 20 };
// The provider accepts connections and holds every reply longer than any deadline of the UI.
const HOLD_MS = 120_000;
const ROUTES = [
  'POST /tokens', 'DELETE /tokens', 'GET /users/me', 'PUT /users/me/username', 'GET /apps', 'GET /locations',
  'GET /ips', 'POST /ips', 'DELETE /ips',
];
// The removal is the logout's first step, so the quit follows the daemon's first line of it. A
// removal that has not reached the daemon this long after the click (one queued behind the
// provider) is quit on all the same: the user's quit does not wait for it.
const QUIT_AFTER_MS = 10_000;

// Polls often: the quit should land while the removal is still under way.
async function soon(predicate, ms) {
  const end = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 5));
  }
  return true;
}

test('quit right after logout leaves the daemon without configuration, kill switch or tunnel', { skip }, async (t) => {
  await withSystem({ tag: 'lq', accounts: [USER] }, async ({ world, launch }) => {
    const app = await launch();
    await signedIn(world, app, USER);
    await connect(world, app);
    await openMenu(app);
    await killSwitchOn(world, app);
    for (const route of ROUTES) await world.fault(route, { delay: HOLD_MS });

    const mark = world.daemon.output().length;
    await click(app, 'button', 'Logout');
    const clicked = Date.now();
    const removing = () => world.daemon.output().slice(mark);
    const began = await soon(() => removing().includes(REMOVAL_BEGAN), QUIT_AFTER_MS);
    const endedBeforeQuit = removing().includes(REMOVAL_ENDED);
    const quitAfter = Date.now() - clicked;
    await app.terminate();
    const stimulus = began
      ? `SIGTERM ${quitAfter} ms after the click, with the removal ${endedBeforeQuit ? 'already ended' : 'under way'}`
      : `SIGTERM ${quitAfter} ms after the click; the daemon had not begun a removal`;
    t.diagnostic(stimulus);

    // Whatever the daemon received, it carries through.
    if (began) await until(() => daemonLineAt(world, mark, REMOVAL_ENDED) !== null, 'the daemon to end its removal');
    const left = { ...(await daemonHolds(world)), source: await whoami(world) };
    assert.deepEqual(left, {
      configuration: false, marker: false, pf: 'Disabled', anchor: '', devices: [], source: world.env.CLIENT_V4,
    }, stimulus);

    // Started again with the provider answering: signed out, the daemon agrees, sign-in works.
    await world.clearFaults();
    const again = await launch({ home: app.home });
    await waitText(again, WELCOME);
    assert.deepEqual(await again.invoke('get_wireguard_status'), { ok: { status: false, message: 'Disconnected' } });
    const held = await again.invoke('get_wireguard_configuration');
    assert.ok(held.ok, JSON.stringify(held));
    assert.equal(held.ok.config ?? null, null);
    await signedIn(world, again, USER);
  });
});
