// The real KorvoVPN as a process: quit while a command waits for a daemon or a file manager
// that never answers, one instance per user whatever the environment, and what reaches standard
// error. The daemon's socket path is fixed, so the fake daemons run with the program in the
// client namespaces of the end-to-end harness; the display and tray host are on this machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { BINARY, IDENTIFIER, KorvoApp, skipReason, sleepUntil, withDesktop } from './lib/desktop.mjs';
import { skipTest } from './lib/skip.mjs';

const HARNESS = process.env.KORVO_E2E_HARNESS;
const LIB = (name) => fileURLToPath(new URL(`./lib/${name}`, import.meta.url));
const skip = skipReason();
// Giving a folder to another user needs root.
const otherOwnerSkip = skipTest(process.getuid() !== 0 && 'needs root: gives the data folder to another user');

function harnessReason() {
  if (process.env.KORVO_REQUIRE_ALL_TESTS === '1') return false;
  if (process.getuid() !== 0) return 'needs root: creates network and mount namespaces';
  if (!HARNESS || !existsSync(HARNESS)) return `harness not found (KORVO_E2E_HARNESS=${HARNESS})`;
  return skip;
}
function revealReason() {
  if (process.env.KORVO_REQUIRE_ALL_TESTS !== '1' && !existsSync('/usr/bin/dbus-daemon')) return 'dbus-daemon is not installed';
  return skip;
}
const harness = (...args) => spawnSync(HARNESS, args, { encoding: 'utf8' });

// A child process whose output lines are kept and can be waited for: `saw` resolves as soon as
// the line has come.
function watch(child) {
  const w = { child, out: '', lines: () => w.out.split('\n'), waits: new Set() };
  const settle = () => {
    for (const wait of w.waits) wait();
  };
  const take = (c) => {
    w.out += c;
    settle();
  };
  child.stdout.on('data', take);
  child.stderr.on('data', take);
  child.on('exit', settle);
  w.saw = (line) => new Promise((resolve, reject) => {
    const what = `"${line}" from ${child.spawnargs.join(' ')}`;
    const timer = setTimeout(() => done(new Error(`timed out waiting for ${what}`)), 90_000);
    const done = (error) => {
      clearTimeout(timer);
      w.waits.delete(wait);
      if (error) reject(error);
      else resolve();
    };
    const wait = () => {
      if (w.lines().some((l) => l.startsWith(line))) done();
      else if (child.exitCode !== null || child.signalCode !== null) done(new Error(`exited before ${what}: ${w.out}`));
    };
    w.waits.add(wait);
    wait();
  });
  return w;
}

// Resolves with the exit, or with 'still running' once `ms` have passed.
function exitWithin(app, ms) {
  let timer;
  return Promise.race([
    app.exited,
    new Promise((resolve) => { timer = setTimeout(() => resolve('still running'), ms); }),
  ]).finally(() => clearTimeout(timer));
}

// SIGTERM and SIGINT in turns until the program has ended; resolves with its exit. The pace only
// spreads the signals over the whole quit; none of them may change how it ends.
async function signalUntilExit(app) {
  let ended = false;
  const exit = app.exited.then((e) => {
    ended = true;
    return e;
  });
  for (let n = 0; !ended; n++) {
    app.proc.kill(n % 2 ? 'SIGINT' : 'SIGTERM');
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
  return exit;
}

// The three ways to quit; each resolves once the quit has been asked for.
const QUIT = {
  SIGTERM: async (app) => app.proc.kill('SIGTERM'),
  SIGINT: async (app) => app.proc.kill('SIGINT'),
  'Quit in the tray menu': async (app, desktop) => {
    const shown = () => desktop.x('xdotool', ['search', '--onlyvisible', '--pid', String(app.proc.pid), '--name', '.*']).out.trim().split('\n').filter(Boolean);
    const before = shown().length;
    await app.clickTray(3);
    // The menu grabs the keyboard once it is open: pick its one item.
    await sleepUntil(() => shown().length > before, 'the tray menu');
    desktop.x('xdotool', ['key', 'Down', 'Return']);
  },
};

// Every way to quit, against a daemon that never completes the connection (the app's connect
// limit is 5 s) and one that never answers the call (the call's limit is 60 s). Against the latter,
// once the quit has begun (the daemon sees the call cancelled), SIGTERM and SIGINT keep coming
// until the program has ended, and it still ends with 0.
test('quit while a daemon command waits ends the program at once with 0', { skip: harnessReason(), timeout: 900_000 }, async () => {
  const id = `q${Math.random().toString(36).slice(2, 9).replace(/[^a-z0-9]/g, 'x')}`;
  harness('reap');
  const up = harness('up', id, '--no-wg', '--owner-pid', String(process.pid));
  assert.equal(up.status, 0, up.stderr);
  try {
    await withDesktop(async (desktop) => {
      for (const mode of ['silent', 'stall']) {
        for (const [how, quit] of Object.entries(QUIT)) {
          const what = `${how}, ${mode} daemon`;
          const daemon = watch(spawn(HARNESS, ['client', id, '--', process.execPath, LIB('stalled-daemon.mjs'), mode, '/run/korvovpn/daemon.sock'], { stdio: ['ignore', 'pipe', 'pipe'] }));
          const app = new KorvoApp();
          try {
            await daemon.saw('listening');
            app.prepare(desktop, {});
            app.port = 9000 + Math.floor(Math.random() * 20000);
            const vars = Object.entries(app.env()).map(([k, v]) => `${k}=${v}`);
            app.start(HARNESS, ['client', id, '--', 'env', '-i', ...vars, BINARY], process.env);
            await app.waitForLog('[INFO][korvo_desktop_app_lib::utils::app_ipc] IPC connection established and state injected.');
            // Not the window: whether it is still shown is no matter here (the focus may have
            // moved on and hidden it).
            await app.waitForLog('[TRACE][korvo_desktop_app_lib] App setup completed');
            const started = spawnSync(HARNESS, ['client', id, '--', process.execPath, LIB('cdp-start.mjs'), String(app.port), 'get_wireguard_status'], { encoding: 'utf8' });
            assert.equal(started.status, 0, started.stderr);
            await daemon.saw(mode === 'silent' ? 'accepted' : 'stream /wireguard.Wireguard/getStatus');

            await quit(app, desktop);
            if (mode === 'silent') {
              // Nothing in the log tells a cancelled connect from a timed-out one: the exit comes
              // well before the connect limit.
              assert.deepEqual(await exitWithin(app, 4000), { code: 0, signal: null }, what);
              await daemon.saw('closed');
            } else {
              // The call was cancelled: the daemon sees the stream reset (CANCEL) and the log
              // has the cancellation, not the deadline. More signals from then on change nothing.
              const exit = exitWithin(app, 30_000);
              await daemon.saw('reset 8');
              await signalUntilExit(app);
              assert.deepEqual(await exit, { code: 0, signal: null }, what);
              // (The text is the gRPC client's own.)
              assert.match(app.log(), /\[ERROR\]\[korvo_desktop_app_lib::ipc::wireguard_ipc::wireguard\] get_wireguard_status: error retrieving status: cancelled$/im,
                `${what}: ${app.log().slice(-2000)}`);
            }
          } catch (e) {
            e.message += `\n--- ${what}: daemon ---\n${daemon.out}\n--- app stderr ---\n${app.stderr?.slice(-3000)}\n--- log ---\n${app.log?.().slice(-3000)}`;
            throw e;
          } finally {
            if (app.proc) await app.stop();
            daemon.child.kill('SIGTERM');
          }
        }
      }
    });
  } finally {
    harness('down', id);
  }
});

// The reveal waits on the main thread for dbus-send, here on a private session bus whose file
// manager is started on demand and never answers (the call's limit is 10 s).
test('SIGTERM while a reveal waits for the file manager ends the program at once with 0', { skip: revealReason(), timeout: 300_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    const dir = join(desktop.dir, 'bus');
    mkdirSync(join(dir, 'services'), { recursive: true });
    const started = join(dir, 'file-manager.started');
    writeFileSync(join(dir, 'file-manager'), `#!/bin/sh\necho $$ > '${started}'\nexec sleep 600\n`, { mode: 0o755 });
    writeFileSync(join(dir, 'services', 'fm.service'),
      `[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec=${join(dir, 'file-manager')}\n`);
    writeFileSync(join(dir, 'bus.conf'),
      '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n' +
      ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n' +
      `<busconfig><type>session</type><listen>unix:path=${join(dir, 'socket')}</listen><auth>EXTERNAL</auth>` +
      `<servicedir>${join(dir, 'services')}</servicedir>` +
      '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>' +
      '<allow own="*"/></policy></busconfig>\n');
    const bus = spawn('/usr/bin/dbus-daemon', [`--config-file=${join(dir, 'bus.conf')}`, '--nofork'], { stdio: 'ignore', detached: true });
    try {
      await sleepUntil(() => existsSync(join(dir, 'socket')), 'the session bus');
      const app = await launch({ env: { DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(dir, 'socket')}` } });
      await app.waitVisible(true);
      const client = await app.cdp();
      // Not awaited: the page's answer cannot come while the main thread waits.
      client.Runtime.evaluate({ expression: `window.__KORVO_IPC__.invoke('reveal_item_dir_macos', {path: ${JSON.stringify(app.logPath)}})` }).catch(() => {});
      await sleepUntil(() => existsSync(started) && readFileSync(started, 'utf8').trim(), 'the file manager to be started for the call');
      app.proc.kill('SIGTERM');
      assert.deepEqual(await exitWithin(app, 6000), { code: 0, signal: null });
    } finally {
      // The file manager the bus started, and the bus.
      const pid = existsSync(started) ? Number(readFileSync(started, 'utf8').trim()) : 0;
      for (const p of [pid, bus.pid]) {
        try { if (p > 0) process.kill(p, 'SIGKILL'); } catch (e) {}
      }
    }
  });
});

// A second launch by the same user (same home) ends with 0 and changes nothing, whether or not
// either launch has a runtime folder.
test('a second launch exits 0 whatever runtime folder either launch has', { skip, timeout: 600_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    for (const [first, second] of [[true, false], [false, true]]) {
      const what = `first ${first ? 'with' : 'without'}, second ${second ? 'with' : 'without'} XDG_RUNTIME_DIR`;
      const app = await launch(first ? {} : { env: { XDG_RUNTIME_DIR: null } });
      await app.waitVisible(true);
      await app.waitForLog('[TRACE][korvo_desktop_app_lib] App setup completed');
      const starts = () => app.log().split('\n').filter((l) => l.endsWith('[TRACE][korvo_desktop_app_lib] IPC connect')).length;
      const before = { geometry: await app.geometry(), starts: starts() };
      const env = app.env();
      if (second) env.XDG_RUNTIME_DIR = app.runtime;
      else delete env.XDG_RUNTIME_DIR;
      // A second instance that runs writes its own start to the shared log; one that ends exits.
      const again = spawn(BINARY, [], { env, stdio: 'ignore', detached: true });
      const exited = new Promise((resolve) => again.on('exit', (code, signal) => resolve({ code, signal })));
      let outcome;
      exited.then((r) => (outcome = r));
      try {
        await sleepUntil(() => outcome || starts() > before.starts, `the second launch to end or start (${what})`);
        assert.deepEqual(outcome, { code: 0, signal: null }, `${what}: the second launch ran`);
      } finally {
        if (again.exitCode === null && again.signalCode === null) {
          process.kill(-again.pid, 'SIGKILL');
          await exited;
        }
      }
      assert.equal(await app.isVisible(), true, what);
      assert.deepEqual(await app.geometry(), before.geometry, what);
      assert.equal(starts(), before.starts, what);
      await app.stop();
    }
  });
});

// When the lock cannot be used the program runs without it, as before, and its log says why, so
// that a second instance running beside it is explained. A plain data folder gives no such line.
test('a lock that cannot be used is logged at ERROR and the program runs without it', { skip, timeout: 600_000 }, async (t) => {
  const UNGUARDED = '[ERROR][korvo_desktop_app_lib] Single-instance lock not used, so another instance may run beside this one: ';
  const CASES = [
    ['a plain data folder', () => {}, null],
    ['the data folder writable by others', (data) => chmodSync(data, 0o777), (data) => `${data} is writable by others`],
    ['the data folder writable by its group', (data) => chmodSync(data, 0o770), (data) => `${data} is writable by others`],
    ['the data folder writable by others outside its group', (data) => chmodSync(data, 0o707),
      (data) => `${data} is writable by others`],
    // Private (0700) but nobody's; root still reaches everything in it.
    ...(otherOwnerSkip ? [] : [['the data folder owned by another user', (data) => chownSync(data, 65534, 65534),
      (data) => `${data} is not owned by this user`]]),
    ['instance.lock a symbolic link', (data, elsewhere) => symlinkSync(elsewhere, join(data, 'instance.lock')),
      (data) => `${data}/instance.lock is a symbolic link`],
    ['instance.lock a folder', (data) => mkdirSync(join(data, 'instance.lock')), (data) => `${data}/instance.lock is a folder`],
    ['instance.lock a FIFO', (data) => {
      const made = spawnSync('mkfifo', ['-m', '600', join(data, 'instance.lock')], { encoding: 'utf8' });
      assert.equal(made.status, 0, made.stderr);
    }, (data) => `${data}/instance.lock is a FIFO`],
  ];
  if (otherOwnerSkip) t.diagnostic(`left out: the data folder owned by another user (${otherOwnerSkip})`);
  await withDesktop(async (desktop, launch) => {
    for (const [what, plant, reason] of CASES) {
      const home = mkdtempSync(join(desktop.dir, 'home-'));
      const data = join(home, '.local/share', IDENTIFIER);
      mkdirSync(data, { recursive: true, mode: 0o700 });
      // A file outside the folder, which a link may point to.
      const elsewhere = join(home, 'elsewhere');
      writeFileSync(elsewhere, 'kept\n');
      plant(data, elsewhere);
      const app = await launch({ home });
      // The line would come before the set-up hook's.
      await app.waitForLog('[TRACE][korvo_desktop_app_lib] App setup completed');
      const lines = app.log().split('\n').filter((l) => l.includes(UNGUARDED));
      assert.deepEqual(lines.map((l) => l.slice(l.indexOf(UNGUARDED) + UNGUARDED.length)), reason ? [reason(data)] : [], what);
      assert.equal(readFileSync(elsewhere, 'utf8'), 'kept\n', what);
      await app.stop();
    }
  });
});

// Console messages of the page stay in the web view's console unless the logging rules ask.
test('page console lines reach standard error only when the logging rules ask', { skip, timeout: 300_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    for (const rules of ['qt.webenginecontext.info=false', 'qt.webenginecontext.info=false;js=true']) {
      const app = await launch({ env: { QT_LOGGING_RULES: rules } });
      const probe = `console-probe-${Math.random().toString(36).slice(2)}`;
      // The bridge call after the messages travels the same channel from the page, so they have
      // been handled once it is answered; the exit then has everything written out.
      const answer = await app.evaluate(`(async () => { console.log('${probe} log'); console.error('${probe} error');
        return window.__KORVO_IPC__.invoke('plugin:app|version'); })()`);
      assert.equal(answer, '3.1.0');
      await app.closeCdp();
      const ended = new Promise((resolve) => app.proc.stderr.on('end', resolve));
      app.proc.kill('SIGTERM');
      assert.deepEqual(await app.exited, { code: 0, signal: null });
      await ended;
      const lines = app.stderr.split('\n').filter((l) => l.includes(probe));
      if (rules.includes('js=true')) {
        assert.equal(lines.length, 2, app.stderr.slice(-3000));
        assert.ok(lines.every((l) => l.startsWith('js: ')), lines.join('\n'));
      } else {
        assert.deepEqual(lines, []);
        assert.ok(!app.stderr.split('\n').some((l) => l.startsWith('js:')), app.stderr.slice(-3000));
      }
    }
  });
});
