// A daemon command from the real window's page reaches the real korvovpn-service: both run in the
// client namespaces of the end-to-end harness (the program's socket path is fixed), the display
// and tray host on this machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { BINARY, KorvoApp, desktopMissing, sleepUntil, withDesktop } from './lib/desktop.mjs';
import { skipTest } from './lib/skip.mjs';

const HARNESS = process.env.KORVO_E2E_HARNESS;
const DAEMON = process.env.KORVO_DAEMON_BINARY;

function missing() {
  if (process.getuid() !== 0) return 'needs root: creates network and mount namespaces';
  if (!HARNESS || !existsSync(HARNESS)) return `harness not found (KORVO_E2E_HARNESS=${HARNESS})`;
  if (!DAEMON || !existsSync(DAEMON)) return `korvovpn-service not built (KORVO_DAEMON_BINARY=${DAEMON})`;
  return desktopMissing();
}
const skip = skipTest(missing());

const harness = (...args) => spawnSync(HARNESS, args, { encoding: 'utf8' });

test('a daemon command from the page reaches the real daemon', { skip, timeout: 300_000 }, async () => {
  const id = `g${Math.random().toString(36).slice(2, 9).replace(/[^a-z0-9]/g, 'x')}`;
  harness('reap');
  const up = harness('up', id, '--no-wg', '--owner-pid', String(process.pid));
  assert.equal(up.status, 0, up.stderr);
  let daemon;
  try {
    daemon = spawn(HARNESS, ['client', id, '--', DAEMON, '-v'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let daemonOut = '';
    daemon.stdout.on('data', (c) => (daemonOut += c));
    daemon.stderr.on('data', (c) => (daemonOut += c));
    await sleepUntil(() => harness('client', id, '--', 'test', '-S', '/run/korvovpn/daemon.sock').status === 0, 'the daemon socket');

    await withDesktop(async (desktop) => {
      const app = new KorvoApp();
      app.prepare(desktop, { home: join(desktop.dir, 'home') });
      app.port = 9000 + Math.floor(Math.random() * 20000);
      const vars = Object.entries(app.env()).map(([k, v]) => `${k}=${v}`);
      app.start(HARNESS, ['client', id, '--', 'env', '-i', ...vars, BINARY], process.env);
      try {
        await app.waitForLog('[INFO][korvo_desktop_app_lib::utils::app_ipc] IPC connection established and state injected.');
        await app.waitVisible(true);
        const call = spawnSync(HARNESS, ['client', id, '--', process.execPath, fileURLToPath(new URL('./lib/cdp-invoke.mjs', import.meta.url)),
          String(app.port), 'get_wireguard_status'], { encoding: 'utf8', cwd: process.cwd() });
        assert.equal(call.status, 0, call.stderr);
        const reply = JSON.parse(call.stdout.trim());
        assert.equal(reply.ok?.status, false, call.stdout);
        await app.waitForLog('get_wireguard_status: completed with status=false');
        await sleepUntil(() => daemonOut.includes('getStatus'), 'the daemon to log the call');
      } finally {
        await app.stop();
      }
    });
  } finally {
    if (daemon && daemon.exitCode === null) daemon.kill('SIGTERM');
    harness('down', id);
  }
});
