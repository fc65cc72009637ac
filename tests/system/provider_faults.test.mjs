// The provider failing while the user signs in and connects, with the real window, daemon and
// bridge in the namespace harness: its answers of 500 and gateway time-outs, and an API host that
// stops answering connections. Each failure is shown in the window; nothing stored is lost, and
// the tunnel does not depend on the provider once the device is registered.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  CONNECTION, click, errorList, pageText, pickCity, signIn, systemSkip, toggleConnection, waitAttribute, waitCachedList,
  waitText, withSystem,
} from './lib/app.mjs';
import { until } from './lib/world.mjs';
import { whoami } from './lib/session.mjs';

const skip = systemSkip();
const USER = { username: 'ada', password: 'difference engine', device_limit: 5 };
const UNKNOWN = 'Unknown error has occurred';

// Waits until the sheet's error list reads `expected`, one text per line.
async function expectErrors(app, expected, what) {
  const read = async () =>
    (await errorList(app)).join('\n').split('\n').map((l) => l.trim()).filter(Boolean);
  await until(async () => JSON.stringify(await read()) === JSON.stringify(expected), `${what}: ${expected}`).catch(
    async (e) => {
      throw new Error(`${e.message}; the sheet shows ${JSON.stringify(await read())}`);
    },
  );
}

test('sign-in against a failing provider: each failure is shown, nothing is stored, the next attempt works', { skip }, async () => {
  await withSystem({ tag: 'pf', accounts: [USER] }, async ({ world, launch }) => {
    const app = await launch();
    await waitText(app, 'We worked hard to limit');

    const cases = [
      { what: 'token refused with a message', route: 'POST /tokens',
        fault: { status: 500, body: { message: 'Token service unavailable' } }, shown: ['Token service unavailable'] },
      { what: 'token answer is an HTML error page', route: 'POST /tokens',
        fault: { status: 500, body: '<html><body>Internal Server Error</body></html>' }, shown: [UNKNOWN], warned: true },
      { what: 'gateway time-out after a long wait', route: 'POST /tokens',
        fault: { status: 504, body: { message: 'Gateway Timeout' }, delay: 7000 }, shown: ['Gateway Timeout'] },
      { what: 'device key registration fails', route: 'POST /ips',
        fault: { status: 500, body: { message: 'No address left' } }, shown: ['No address left'] },
      { what: 'account fails with two messages', route: 'GET /users/me',
        fault: { status: 500, body: { message: ['Account store down', 'Try again later'] } },
        shown: ['1: Account store down', '2: Try again later'] },
      { what: 'API host does not answer connections', silence: true, shown: [UNKNOWN], warned: true },
    ];
    let first = true;
    for (const c of cases) {
      if (c.route) await world.fault(c.route, { ...c.fault, times: 1 });
      if (c.silence) await world.silenceApi(true);
      if (first) await signIn(app, USER.username, USER.password);
      else await click(app, 'button', 'Sign in');
      first = false;
      await expectErrors(app, c.shown, c.what);
      // Still signed out, on the sheet; no account record was stored.
      assert.equal(app.keychain('AccountInfo'), null, c.what);
      assert.match(await pageText(app), /Welcome back/, c.what);
      if (c.silence) await world.silenceApi(false);
    }

    // The provider is back: the same sheet signs in and the device connects.
    await click(app, 'button', 'Sign in');
    await waitText(app, 'Nothing selected');
    const account = JSON.parse(app.keychain('AccountInfo'));
    assert.equal(account.username, USER.username);
    const tunnel = JSON.parse(app.keychain('WireGuardDefault'));
    assert.ok((await world.wgPeers())[tunnel.keys.public_key], 'the stored key is a peer of the server');
    await pickCity(app, 'Germany', 'Frankfurt');
    await waitText(app, 'Connected to');
    assert.equal(await whoami(world), tunnel.ipv4_address);

    // Failures that are not the provider's own messages were logged as warnings, one each.
    await app.waitForLog('Login successful, token created');
    const warnings = app.log().split('\n').filter((l) => /\[WARN\]\[[^\]]*\] Login attempt: /.test(l));
    assert.equal(warnings.length, cases.filter((c) => c.warned).length, warnings.join('\n'));
  });
});

test('provider failures once signed in: the list failure is shown, the account and cached list stay, connecting works', { skip }, async () => {
  await withSystem({ tag: 'pc', accounts: [USER] }, async ({ world, launch }) => {
    // Signed in while the location list fails: its message shows in red after three tries.
    await world.fault('GET /locations', { status: 500, body: { message: 'Location service down' } });
    let app = await launch();
    await waitText(app, 'We worked hard to limit');
    await signIn(app, USER.username, USER.password);
    await waitText(app, 'Location service down');
    assert.equal((await world.calls()).filter((c) => c.route === 'GET /locations').length, 3);
    assert.ok(app.keychain('AccountInfo'), 'the account was stored');

    // Restarted with the provider well: the list loads (and is cached); connect to a city.
    await app.quit();
    await world.clearFaults();
    app = await launch({ home: app.home });
    await pickCity(app, 'Sweden', 'Stockholm');
    await waitText(app, 'Connected to');
    const account = app.keychain('AccountInfo');
    const tunnel = JSON.parse(app.keychain('WireGuardDefault'));
    assert.equal(await whoami(world), tunnel.ipv4_address);
    await waitCachedList(app, 'Frankfurt');
    await app.quit();

    // Restarted while the provider fails: the account refresh answers 500 and the location list
    // is held back. The window keeps the account, the place and the cached list.
    await world.control('DELETE', '/calls');
    await world.fault('GET /users/me', { status: 500, body: { message: 'Account store down' } });
    await world.fault('GET /locations', { delay: 600_000 });
    app = await launch({ home: app.home });
    await waitText(app, USER.username);
    await waitText(app, 'Sweden, Stockholm');
    await waitText(app, 'Germany');
    await app.waitForLog('Get request for user state failed: Account store down');

    // With the API host not answering at all, connecting still works: switching cities and the
    // switch need only the daemon and the WireGuard server.
    await world.silenceApi(true);
    await pickCity(app, 'Germany', 'Frankfurt');
    await waitText(app, 'Germany, Frankfurt');
    await waitText(app, 'Connected to');
    assert.equal(await whoami(world), tunnel.ipv4_address);
    await toggleConnection(app);
    await waitText(app, 'Disconnected from');
    assert.equal(await whoami(world), world.env.CLIENT_V4);
    await toggleConnection(app);
    await waitText(app, 'Connected to');
    await waitAttribute(app, CONNECTION, 'aria-checked', 'true');
    assert.equal(await whoami(world), tunnel.ipv4_address);

    // Nothing was lost: the account record is as it was, the tunnel record differs only in the
    // place picked, and the provider still knows the device's key.
    assert.equal(app.keychain('AccountInfo'), account);
    assert.deepEqual(JSON.parse(app.keychain('WireGuardDefault')), {
      ...tunnel,
      selected_location: { country: 'Germany', city: 'Frankfurt' },
    });
    const devices = (await world.state()).accounts[0].devices;
    assert.ok(devices.some((d) => d.keys.some((k) => k.key === tunnel.keys.public_key)));
    assert.ok((await world.wgPeers())[tunnel.keys.public_key]);
  });
});
