// The real KorvoVPN under Xvfb with openbox and trayer: where the window appears, the tray
// icon's toggle, hiding on focus loss and on close, a second launch, Quit and the quit signals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { WINDOW, skipReason, timePassed, sleepUntil, withDesktop } from './lib/desktop.mjs';

const skip = skipReason();
const TRAY_ERROR = '[ERROR][korvo_desktop_app_lib] Tray position is not set, use default top right';

// Centred on the icon, above it when it fits (halves rounded toward zero).
function trayCentre(icon) {
  const x = icon.x + Math.trunc(icon.width / 2) - Math.trunc(WINDOW.width / 2);
  const y = icon.y - WINDOW.height >= 0 ? icon.y - WINDOW.height : icon.y;
  return { x, y, ...WINDOW };
}

test('first shown at the work area top right, then under the tray icon; the icon toggles', { skip, timeout: 300_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    const app = await launch();
    await app.waitForLog(TRAY_ERROR);
    await app.waitVisible(true);
    const area = desktop.workArea();
    assert.notEqual(area.y, 0, 'the work area must differ from the monitor for this test to mean anything');
    await app.waitGeometry({ x: area.x + area.width - WINDOW.width, y: area.y, ...WINDOW });

    // Shown: a click hides it; the next one shows it under the icon.
    await app.clickTray();
    await app.waitVisible(false);
    const icon = await app.clickTray();
    await app.waitVisible(true);
    await app.waitGeometry(trayCentre(icon));
    await app.waitForLog('[INFO][korvo_desktop_app_lib::tray] tray click: Moving window to TrayCenter (floating disabled)');
    await app.clickTray();
    await app.waitVisible(false);
  });
});

test('focus moving to another window more than a second after showing hides it', { skip, timeout: 300_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    const other = await desktop.startOtherWindow();
    const app = await launch();
    await app.waitVisible(true);
    await sleepUntil(() => app.hasFocus(), 'the window to take the focus');
    // The window was shown before it was seen; once a second has passed since then, act.
    await timePassed(Date.now(), 1000);
    desktop.x('xdotool', ['windowfocus', other]);
    await app.waitVisible(false);
    assert.equal(app.proc.exitCode, null);
  });
});

test('closing the window hides it and the program goes on', { skip, timeout: 300_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    const app = await launch();
    await app.waitVisible(true);
    await sleepUntil(() => app.hasFocus(), 'the window to take the focus');
    // Past the second after showing in which focus loss is ignored: the focus-out that comes with
    // the close is no focus-loss hide, so the tray click right after it shows the window again.
    await timePassed(Date.now(), 1000);
    desktop.x('wmctrl', ['-i', '-c', await app.window()]);
    await app.waitVisible(false);
    await app.clickTray();
    await app.waitVisible(true);
    assert.equal(app.proc.exitCode, null);
  });
});

test('a second launch exits 0 and changes nothing', { skip, timeout: 300_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    const app = await launch();
    await app.waitVisible(true);
    await app.waitForLog('[TRACE][korvo_desktop_app_lib] App setup completed');
    for (const visible of [true, false]) {
      if (!visible) {
        await app.clickTray();
        await app.waitVisible(false);
      }
      // The page writes to the log on its own; a start would add these lines.
      const starts = () => app.log().split('\n').filter((l) => l.endsWith('[TRACE][korvo_desktop_app_lib] IPC connect')).length;
      const before = { geometry: await app.geometry(), starts: starts() };
      const second = await app.launchAgain();
      assert.deepEqual(second, { code: 0, signal: null });
      assert.equal(await app.isVisible(), visible);
      assert.deepEqual(await app.geometry(), before.geometry);
      assert.equal(starts(), before.starts);
    }
  });
});

test('Quit in the tray menu exits 0', { skip, timeout: 300_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    const app = await launch();
    await app.waitVisible(true);
    const shown = () => desktop.x('xdotool', ['search', '--onlyvisible', '--pid', String(app.proc.pid), '--name', '.*']).out.trim().split('\n').filter(Boolean);
    const before = shown().length;
    await app.clickTray(3);
    // The menu grabs the keyboard once it is open: pick its one item.
    await sleepUntil(() => shown().length > before, 'the tray menu');
    desktop.x('xdotool', ['key', 'Down', 'Return']);
    assert.deepEqual(await app.exited, { code: 0, signal: null });
  });
});

test('SIGTERM and SIGINT end it with 0 and the page storage is kept', { skip, timeout: 300_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    let home;
    for (const [signal, value] of [['SIGTERM', 'one'], ['SIGINT', 'two']]) {
      const app = await launch(home ? { home } : {});
      home = app.home;
      await app.waitVisible(true);
      const previous = await app.evaluate('localStorage.getItem("kept")');
      assert.equal(previous, signal === 'SIGTERM' ? null : 'one');
      await app.evaluate(`localStorage.setItem("kept", ${JSON.stringify(value)})`);
      await app.closeCdp();
      app.proc.kill(signal);
      assert.deepEqual(await app.exited, { code: 0, signal: null });
    }
    const last = await launch({ home });
    await last.waitVisible(true);
    assert.equal(await last.evaluate('localStorage.getItem("kept")'), 'two');
  });
});
