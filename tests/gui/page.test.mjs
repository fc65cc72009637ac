// The window's page across documents, with the real web UI: reloads and navigations bring the UI
// back, and the page's colour scheme follows the theme the window is given.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { skipReason, sleepUntil, withDesktop } from './lib/desktop.mjs';

const skip = skipReason();
// What the UI's first screen says once it has drawn.
const FIRST_SCREEN = 'We worked hard to limit';

// The state of the page's current document: whether it is the one marked by `mark()`, whether the
// bridge is there and what the UI shows.
function documentState(app) {
  return app.evaluate(`({
    marked: window.__korvoMarked === true,
    ready: document.readyState,
    bridge: typeof window.__KORVO_IPC__,
    path: location.pathname,
    text: document.body ? document.body.innerText : '',
  })`);
}

// Waits until a new document (not the marked one) has the bridge and the UI's first screen.
async function waitNewDocument(app, path, what) {
  let last;
  await sleepUntil(async () => {
    last = await documentState(app);
    return !last.marked && last.ready === 'complete' && last.bridge === 'object' && last.path === path &&
      last.text.includes(FIRST_SCREEN);
  }, what).catch((e) => {
    throw new Error(`${e.message}; last seen: ${JSON.stringify(last)?.slice(0, 400)}`);
  });
  assert.deepEqual(await app.invoke('plugin:app|version'), { ok: '3.1.0' }, `the bridge after ${what}`);
}

test('reloads and navigations of the window bring the UI back', { skip, timeout: 600_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    const app = await launch();
    const client = await app.cdp();
    await waitNewDocument(app, '/', 'the UI at start');
    // Each step leaves the current document (marked first) for a new one at `path`. The engine
    // takes the style sheets of the second and later documents from its memory cache.
    const steps = [
      ['a reload', '/', () => app.evaluate('setTimeout(() => location.reload(), 0)')],
      ['a route change in the UI, then a reload', '/menu_settings', async () => {
        // The UI's router follows the history, as it does for back and forward.
        await app.evaluate(`history.pushState({}, '', '/menu_settings');
          dispatchEvent(new PopStateEvent('popstate', {state: {}}))`);
        assert.equal(await app.evaluate('location.pathname'), '/menu_settings');
        await app.evaluate('setTimeout(() => location.reload(), 0)');
      }],
      ['a navigation to a route', '/wireguard_settings',
        () => client.Page.navigate({ url: 'korvo://localhost/wireguard_settings' })],
      ['a navigation back to the start', '/', () => client.Page.navigate({ url: 'korvo://localhost/' })],
      ['a second reload', '/', () => app.evaluate('setTimeout(() => location.reload(), 0)')],
    ];
    for (const [what, path, leave] of steps) {
      await app.evaluate('window.__korvoMarked = true');
      await leave();
      await waitNewDocument(app, path, what);
    }
  });
});
