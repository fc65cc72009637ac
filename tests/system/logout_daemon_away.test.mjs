// Logout while korvovpn-service cannot answer: connected with the kill switch on, the daemon is held
// with SIGSTOP (as a restart or an update holds it) for 20 s, and the user logs out meanwhile. The
// removal fails and stays owed; once the daemon runs again it is sent again, by the same KorvoVPN or,
// after a quit, by its next start before anything else changes the daemon's state; the token's
// deletion follows it. Nothing of the session is left: no configuration, kill switch or tunnel,
// plain traffic gets out, the old token is refused, nothing is owed, and sign-in works again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import { timePassed } from '../gui/lib/desktop.mjs';
import { until } from './lib/world.mjs';
import { CONNECTION, click, systemSkip, waitAttribute, waitText, withSystem } from './lib/app.mjs';
import {
  REMOVAL_ENDED, WELCOME, connect, daemonCalls, daemonHolds, daemonLineAt, killSwitchOn, openMenu, signedIn,
  statusWith, tokenDeletion, whoami,
} from './lib/session.mjs';

const skip = systemSkip();
const USER = { username: 'hopper', password: 'flowmatic', device_limit: 20 };
// How long the daemon is held in all: the scenario, not a wait.
const HELD_MS = 20_000;
// The user quits this long after the click on Logout: the scenario, not a wait.
const QUIT_AFTER_MS = 1000;
// Once the daemon runs again, what the logout owes is done well within this; it only ends a run
// that is already broken.
const RESUMED_MS = 20_000;
const FAILED = 'Configuration removal failed and stays owed: ';
const DONE = 'Owed configuration removal done';
// The daemon's calls that only read its state; every other one changes it.
const READS = new Set(['getStatus', 'getConfiguration', 'getInitialState']);
// Nothing left of the session, on the client and at the provider.
const CLEAN = {
  configuration: false, marker: false, pf: 'Disabled', anchor: '', devices: [], token: 401, pendingCleanup: null,
  removalDone: true,
};

// What is left of the session; `appMark` is where the app's log of the owed removal begins.
async function left(world, app, token, appMark) {
  return {
    ...(await daemonHolds(world)),
    token: await statusWith(world, token),
    pendingCleanup: app.keychain('PendingCleanup'),
    removalDone: app.log().slice(appMark).includes(DONE),
  };
}

const CASES = [
  { what: 'logout while the daemon is held: the removal is sent again once it runs', tag: 'lh', quit: false },
  { what: 'logout while the daemon is held, then quit: the next start sends the removal first', tag: 'lr', quit: true },
];

for (const c of CASES) {
  test(c.what, { skip }, async (t) => {
    await withSystem({ tag: c.tag, accounts: [USER] }, async ({ world, launch }) => {
      let app = await launch();
      try {
        const token = await signedIn(world, app, USER);
        await connect(world, app);
        await openMenu(app);
        await killSwitchOn(world, app);

        let appMark = app.log().length;
        let daemonMark;
        let owed = null;
        let failed = null;
        let resumed;
        await world.holdDaemon(true);
        const held = Date.now();
        try {
          await click(app, 'button', 'Logout');
          const clicked = Date.now();
          // Signed out locally at once.
          await waitText(app, WELCOME);
          // What is seen while the daemon is held is looked at below, after what is left.
          if (c.quit) {
            // On record before the removal is sent.
            await until(() => app.keychain('PendingCleanup'), 'the pending clean-up record');
            await timePassed(clicked, QUIT_AFTER_MS);
            await app.terminate();
          } else {
            failed = await until(
              () => app.log().slice(appMark).split('\n').find((l) => l.includes(FAILED)),
              'the removal to fail', held + HELD_MS - Date.now(),
            ).catch(() => null);
          }
          owed = app.keychain('PendingCleanup');
          await timePassed(held, HELD_MS);
        } finally {
          daemonMark = world.daemon.output().length;
          await world.holdDaemon(false);
          resumed = Date.now();
        }

        if (c.quit) {
          appMark = app.log().length;
          app = await launch({ home: app.home });
          await waitText(app, WELCOME);
        }
        let last;
        const waiting = Date.now();
        await until(async () => isDeepStrictEqual((last = await left(world, app, token, appMark)), CLEAN),
          'the owed clean-up', RESUMED_MS).catch(() => {});
        assert.deepEqual(last, CLEAN, `what is left after a wait of ${RESUMED_MS} ms once the daemon resumed`);
        const calls = daemonCalls(world, daemonMark);
        t.diagnostic(`clean ${Date.now() - resumed} ms after the daemon resumed, ${Date.now() - waiting} ms after the `
          + `wait for it began; the daemon's calls since: ${calls.join(', ')}`);
        // Nothing holds traffic in: the far side is reached the plain way.
        assert.equal(await whoami(world), world.env.CLIENT_V4);

        // The deletion left once the removal had ended, and was answered.
        const deletion = await tokenDeletion(world, token);
        const ended = daemonLineAt(world, daemonMark, REMOVAL_ENDED);
        assert.ok(ended !== null && ended <= deletion.at, `removal ended ${ended}, deletion reached the provider ${deletion.at}`);
        // While the daemon was held the removal and the deletion were owed on record (past the quit).
        assert.deepEqual(owed && JSON.parse(owed), { remove_config: true, tokens: [token] });
        if (c.quit) {
          assert.equal(calls.find((name) => !READS.has(name)), 'remove', `the daemon's calls: ${calls.join(', ')}`);
        } else {
          assert.ok(failed?.endsWith(`${FAILED}transport error`), `the failed try: ${failed}`);
        }

        // Signed in again: nothing selected, not connected, nothing under way.
        await signedIn(world, app, USER);
        await waitAttribute(app, CONNECTION, 'aria-checked', 'false');
        await waitAttribute(app, CONNECTION, 'aria-busy', null);
      } catch (e) {
        e.message += `\n--- provider calls ---\n${JSON.stringify((await world.calls().catch(() => [])).slice(-12))}`;
        throw e;
      }
    });
  });
}
