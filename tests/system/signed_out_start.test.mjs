// What a signed-out start of KorvoVPN may remove from korvovpn-service, which serves every user of
// the computer. A user signs in, connects and switches the kill switch on; the session ends, and
// KorvoVPN starts signed out:
// - after a logout that the daemon (held) missed and whose clean-up record the keychain refused,
//   then a quit: the start finds what the session left and removes it (the keychain works again
//   by then, and holds no record of it);
// - as another user, never signed in, while the first user's app is quit with its tunnel up: the
//   start leaves the first user's tunnel and kill switch alone;
// - with the account record refused by the keychain: the start removes nothing, and the next one
//   (the record readable again) is signed in and connected.
// A check that the daemon was left alone first gives the removal its chance: the daemon is asked
// to remove, or the app says why it leaves the daemon alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { until } from './lib/world.mjs';
import { CONNECTION, click, systemSkip, waitAttribute, waitText, withSystem } from './lib/app.mjs';
import {
  REMOVAL_ENDED, WELCOME, connect, daemonCalls, daemonHolds, killSwitchOn, openMenu, signedIn, whoami,
} from './lib/session.mjs';

const skip = systemSkip();
const USER = { username: 'lovelace', password: 'analytical', device_limit: 20 };
const NO_SESSION = 'No session of this app is left to clean up: the daemon is left as it is';
const ACCOUNT_UNREAD = 'The account record could not be read: the daemon is left as it is';
// The app's log line of a refused write of the clean-up record.
const CLEANUP_REFUSED = 'keychain_set_cleanup_password: ';
// The app's keychain items (the file-backed store in its data folder).
const KEYCHAIN = '.local/share/com.Quellmark.KorvoVPN/keychain/Korvo';

// The app's log since it read `before`; a start that found the file too large began a new one.
function logSince(app, before) {
  const now = app.log();
  return now.startsWith(before) ? now.slice(before.length) : now;
}

// The token of the account record the app keeps, if any (never shown).
function storedToken(app) {
  const text = app.keychain('AccountInfo');
  return text ? JSON.parse(text).bearer_token : undefined;
}

// Puts a folder with a file in it in the place of the keychain item `name` in `home`: the store
// refuses every call on that item (reading, writing and removing it fail on the folder) and
// serves the others. Returns the function that puts the item back as it was.
function refuseItem(home, name) {
  const item = join(home, KEYCHAIN, name);
  const aside = join(home, `${name}.aside`);
  const had = existsSync(item);
  if (had) renameSync(item, aside);
  mkdirSync(item);
  writeFileSync(join(item, 'taken'), '');
  return () => {
    rmSync(item, { recursive: true });
    if (had) renameSync(aside, item);
  };
}

const NOTHING = { configuration: false, marker: false, pf: 'Disabled', anchor: '', devices: [] };

const CASES = [
  {
    what: 'logout while the daemon is held and the keychain refuses the clean-up record, then quit: the next start removes the session',
    tag: 'so',
    logout: true,
    fresh: false,
    removes: true,
  },
  {
    what: "another user's first start leaves the first user's tunnel and kill switch alone",
    tag: 'sf',
    fresh: true,
    removes: false,
    trace: NO_SESSION,
  },
  {
    what: 'a start that cannot read the account record leaves the daemon alone; the next start is connected',
    tag: 'sr',
    fresh: false,
    refuse: 'AccountInfo',
    removes: false,
    trace: ACCOUNT_UNREAD,
  },
];

for (const c of CASES) {
  test(c.what, { skip }, async (t) => {
    await withSystem({ tag: c.tag, accounts: [USER] }, async ({ world, launch }) => {
      const app = await launch();
      await signedIn(world, app, USER);
      await connect(world, app);
      await openMenu(app);
      await killSwitchOn(world, app);
      const session = await daemonHolds(world);
      const tunnel = JSON.parse(app.keychain('WireGuardDefault')).ipv4_address;
      assert.equal(session.pf, 'Enabled');
      assert.notEqual(session.anchor, '');

      // The session ends without the daemon hearing of it.
      if (c.logout) {
        // Nothing is owed while signed in, so the item's place is free.
        await until(() => app.keychain('PendingCleanup') === null, 'no clean-up record while signed in');
        const keychainBack = refuseItem(app.home, 'PendingCleanup');
        const mark = app.log().length;
        await world.holdDaemon(true);
        try {
          await click(app, 'button', 'Logout');
          await waitText(app, WELCOME);
          // The logout met the refusal, and the account's record has let go of the token.
          await until(() => app.log().slice(mark).includes(CLEANUP_REFUSED), 'the clean-up record to be refused');
          await until(() => !storedToken(app), 'the account record without its token');
          await app.quit();
        } finally {
          await world.holdDaemon(false);
        }
        // The keychain works again and holds no record of the clean-up: only the page's own
        // storage can tell of the session.
        keychainBack();
      } else {
        await app.quit();
      }
      assert.deepEqual(await daemonHolds(world), session, 'what the daemon holds once the app has quit');

      const itemBack = c.refuse ? refuseItem(app.home, c.refuse) : null;
      const before = c.fresh ? '' : app.log();
      const mark = world.daemon.output().length;
      const next = await launch(c.fresh ? {} : { home: app.home });
      const log = () => logSince(next, before);
      // The removal's chance: the daemon is asked to remove, or the app says why it is left alone.
      const traces = () => [NO_SESSION, ACCOUNT_UNREAD].filter((line) => log().includes(line));
      await until(() => daemonCalls(world, mark).includes('remove') || traces().length > 0,
        'a removal, or a trace of why the daemon is left alone');
      const removed = daemonCalls(world, mark).includes('remove');
      t.diagnostic(`the daemon's calls since the start: ${daemonCalls(world, mark).join(', ')}; traces: ${traces().join(' / ')}`);

      if (c.removes) {
        assert.ok(removed, `the daemon was not asked to remove; the app's traces: ${traces().join(' / ')}`);
        let last;
        await until(async () => isDeepStrictEqual((last = await daemonHolds(world)), NOTHING), 'the removal').catch(() => {});
        assert.deepEqual(last, NOTHING, 'what the daemon holds after the start');
        // Nothing holds traffic in: the far side is reached the plain way.
        assert.equal(await whoami(world), world.env.CLIENT_V4);
        return;
      }

      // A removal the daemon was asked for is looked at once it has ended.
      if (removed) {
        await until(() => world.daemon.output().slice(mark).includes(REMOVAL_ENDED), 'the removal to end').catch(() => {});
      }
      assert.deepEqual(
        { remove: removed, trace: traces(), held: await daemonHolds(world), source: await whoami(world) },
        { remove: false, trace: [c.trace], held: session, source: tunnel },
        'the start and what the daemon holds after it',
      );

      if (itemBack) {
        await next.quit();
        itemBack();
        // The record is read again: signed in, and the tunnel carries the traffic as before.
        const again = await launch({ home: app.home });
        await waitText(again, 'Connected to');
        await waitAttribute(again, CONNECTION, 'aria-checked', 'true');
        assert.deepEqual({ held: await daemonHolds(world), source: await whoami(world) }, { held: session, source: tunnel });
        assert.ok(!daemonCalls(world, mark).includes('remove'), `the daemon's calls: ${daemonCalls(world, mark).join(', ')}`);
      }
    });
  });
}
