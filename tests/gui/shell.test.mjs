// What the program adds around the page of the real window: the window's default icon, the tray's
// start-up line, and mouse buttons that would move through the page's history.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { skipReason, sleepUntil, withDesktop } from './lib/desktop.mjs';

const skip = skipReason();
// What the UI's first screen says once it has drawn.
const FIRST_SCREEN = 'We worked hard to limit';
const ICON = new URL('../../app/config/icons/default-window-icon.rgba', import.meta.url);

test('the tray is created with its TRACE line, before the daemon endpoint', { skip, timeout: 300_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    const app = await launch();
    await app.waitForLog('[TRACE][korvo_desktop_app_lib] App setup completed');
    const lines = app.log().split('\n');
    const tray = lines.findIndex((l) => l.endsWith('[TRACE][korvo_desktop_app_lib::tray] Creating tray...'));
    const ipc = lines.findIndex((l) => l.endsWith('[TRACE][korvo_desktop_app_lib] IPC connect'));
    assert.ok(tray >= 0 && tray < ipc, lines.join('\n'));
  });
});

test('the window carries the 32 x 32 default icon', { skip, timeout: 300_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    const app = await launch();
    await app.waitVisible(true);
    // _NET_WM_ICON as numbers (xprop would draw it): width, height, then one ARGB value a pixel
    // of the committed RGBA picture.
    // The icon is set before the window is first shown, so it is there now.
    const out = desktop.x('xprop', ['-id', await app.window(), '-f', '_NET_WM_ICON', '32c', '_NET_WM_ICON']).out;
    assert.match(out, /=/, out);
    const values = out.slice(out.indexOf('=') + 1).split(',').map((v) => Number(v.trim()));
    assert.deepEqual(values.slice(0, 2), [32, 32], out.slice(0, 200));
    // Every pixel's alpha, and the colour of every opaque one (Qt's pixmaps are
    // premultiplied, so other colours come back rounded, and transparent ones as 0).
    const rgba = readFileSync(ICON);
    const pixels = values.slice(2, 2 + 32 * 32);
    assert.equal(pixels.length, 32 * 32);
    let opaque = 0;
    for (let i = 0; i < 32 * 32; i++) {
      const [r, g, b, a] = rgba.subarray(i * 4, i * 4 + 4);
      assert.equal(pixels[i] >>> 24, a, `alpha of pixel ${i}`);
      if (a === 255) {
        opaque++;
        assert.equal(pixels[i] & 0xffffff, (r << 16) | (g << 8) | b, `colour of pixel ${i}`);
      }
    }
    assert.ok(opaque > 0);
  });
});

// Route, history entries that the page saw traversed, and the mouse buttons it saw released.
function navState(app) {
  return app.evaluate(`({
    path: location.pathname,
    pops: window.__pops.slice(),
    ups: window.__ups.slice(),
    text: document.body ? document.body.innerText : '',
  })`);
}

test('the mouse back and forward buttons leave the route alone', { skip, timeout: 300_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    const app = await launch();
    await app.waitVisible(true);
    await app.waitForLog('[TRACE][korvo_desktop_app_lib] App setup completed');
    await sleepUntil(async () => {
      const s = await app.evaluate(`({path: location.pathname, text: document.body ? document.body.innerText : ''})`);
      return s.path === '/' && s.text.includes(FIRST_SCREEN);
    }, 'the UI at start');
    await app.evaluate(`(() => {
      window.__pops = [];
      window.__ups = [];
      addEventListener('popstate', () => __pops.push(location.pathname), true);
      addEventListener('mouseup', (e) => __ups.push(e.button), true);
    })()`);
    // A second route, through the UI's router as the page itself goes there: "/" is behind it.
    await app.evaluate(`history.pushState({}, '', '/menu_settings');
      dispatchEvent(new PopStateEvent('popstate', {state: {}}))`);
    assert.equal(await app.evaluate('location.pathname'), '/menu_settings');
    await app.evaluate('window.__pops.length = 0');

    const g = await app.geometry();
    const at = [String(g.x + Math.trunc(g.width / 2)), String(g.y + Math.trunc(g.height / 2))];
    // A right click (no menu opens) after the button shows that the pointer's clicks reach the
    // page; the button's release was handled before it.
    const press = async (button, expectedPath) => {
      const before = (await navState(app)).ups.length;
      desktop.x('xdotool', ['mousemove', ...at, 'click', String(button), 'click', '3']);
      await sleepUntil(async () => (await navState(app)).ups.slice(before).includes(2), `the right click after button ${button}`);
      // One more trip through the bridge lets a traversal that was started reach the page.
      assert.deepEqual(await app.invoke('plugin:app|version'), { ok: '3.1.0' });
      const after = await navState(app);
      assert.equal(after.path, expectedPath, `button ${button}`);
      assert.deepEqual(after.pops, [], `button ${button} traversed the history`);
    };
    await press(8, '/menu_settings');

    // Back to "/" by the page itself, so that "/menu_settings" is ahead.
    await app.evaluate(`new Promise((resolve) => {
      addEventListener('popstate', resolve, {once: true});
      history.back();
    })`);
    await sleepUntil(async () => {
      const s = await navState(app);
      return s.path === '/' && s.text.includes(FIRST_SCREEN);
    }, 'the UI back at its start');
    await app.evaluate('window.__pops.length = 0');
    await press(9, '/');
  });
});
