// The window's page across documents, with the real web UI: reloads and navigations bring the UI
// back, and the page's colour scheme follows the theme the window is given.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import CDP from 'chrome-remote-interface';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { IDENTIFIER, skipReason, sleepUntil, withDesktop } from './lib/desktop.mjs';
import { skipTest } from './lib/skip.mjs';

const skip = skipReason();
// Pictures of the window need ImageMagick's import.
const pictureSkip = skip ||
  skipTest(spawnSync('sh', ['-c', 'command -v import']).status !== 0 && 'ImageMagick is not installed');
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

// The engine takes "the system's" colour scheme from its own settings; this switch makes the
// system dark, so that following the system and a light theme differ.
const DARK_SYSTEM = { QTWEBENGINE_CHROMIUM_FLAGS: '--force-dark-mode' };
// The UI's page background in each scheme.
const BACKGROUND = { dark: '#251231', light: '#f2f1f7' };

// The colours the UI shows: its style sheet's theme values, and the welcome screen's logo, whose
// lettering the UI's colour-scheme observer picks.
const SCHEMES = {
  dark: { background: BACKGROUND.dark, text: '#f9f3ff', logo: '#ffffff' },
  light: { background: BACKGROUND.light, text: '#251231', logo: '#000000' },
};

function pageScheme(app) {
  return app.evaluate(`(() => {
    const root = getComputedStyle(document.documentElement);
    return {
      background: root.getPropertyValue('--background').trim(),
      text: root.getPropertyValue('--text').trim(),
      logo: document.querySelector('svg[aria-label="KorvoVPN logo"] text')?.getAttribute('fill') ?? null,
    };
  })()`);
}

const schemeOf = (s) => Object.keys(SCHEMES).find((name) => JSON.stringify(SCHEMES[name]) === JSON.stringify(s)) ??
  `unclear ${JSON.stringify(s)}`;

async function waitScheme(app, scheme, what) {
  let last;
  await sleepUntil(async () => {
    last = await pageScheme(app);
    return schemeOf(last) === scheme;
  }, `the ${scheme} scheme ${what}`).catch((e) => {
    throw new Error(`${e.message}; the page shows ${JSON.stringify(last)}`);
  });
}

// A home whose stored settings hold `theme` ("dark", "light" or "system").
function homeWithTheme(desktop, theme) {
  const home = mkdtempSync(join(desktop.dir, 'home-'));
  const config = join(home, '.config', IDENTIFIER);
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'configuration.json'), JSON.stringify({ Theme: { value: theme } }));
  return home;
}

const logLines = (app) => app.log().split('\n').filter(Boolean);
const schemeLine = (scheme) => `[TRACE][korvo_desktop_app_lib] Page colour scheme: ${scheme}`;
// Lines the page's own scripts write through the log plugin.
const isPageLine = (line) => /\]\[webview:/.test(line);

test('the page\'s colour scheme follows the theme the window is given, across documents', { skip, timeout: 600_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    const app = await launch({ env: DARK_SYSTEM });
    await waitNewDocument(app, '/', 'the UI at start');
    await waitScheme(app, 'dark', 'of the system at start');
    // [theme given, scheme the page then shows]
    const steps = [['light', 'light'], [null, 'dark'], ['dark', 'dark'], ['light', 'light']];
    for (const [theme, scheme] of steps) {
      assert.deepEqual(await app.invoke('plugin:app|set_app_theme', { theme }), { ok: null }, `set_app_theme ${theme}`);
      await waitScheme(app, scheme, `after set_app_theme ${theme}`);
      await app.waitForLog(schemeLine(theme ?? 'system'));
      if (theme) assert.deepEqual(await app.invoke('plugin:window|theme'), { ok: theme });
    }
    // The theme needs no page of its own: the window's page is the program's only one.
    const targets = await CDP.List({ host: '127.0.0.1', port: app.port });
    assert.deepEqual(targets.map((t) => `${t.type} ${t.url.split(':')[0]}`), ['page korvo'], JSON.stringify(targets));

    // The next documents start in the theme given, not in the system's: after a reload, and after
    // a reload that the page asks for right after a change, as the change is on its way.
    await app.evaluate('window.__korvoMarked = true');
    await app.evaluate('setTimeout(() => location.reload(), 0)');
    await waitNewDocument(app, '/', 'a reload');
    assert.equal(await app.evaluate('window.__KORVO_THEME__.theme'), 'light');
    assert.equal(schemeOf(await pageScheme(app)), 'light');
    await app.evaluate(`window.__korvoMarked = true;
      window.__KORVO_IPC__.invoke('plugin:app|set_app_theme', { theme: 'dark' });
      location.reload()`);
    await waitNewDocument(app, '/', 'a reload during a change');
    await waitScheme(app, 'dark', 'after a reload during a change');
  });
});

test('the stored theme is in force before the page\'s first document runs', { skip, timeout: 600_000 }, async () => {
  // [stored theme, system dark?, scheme of the first document, line the theme leaves in the log]
  const cases = [
    ['light', true, 'light', schemeLine('light')],
    ['dark', false, 'dark', schemeLine('dark')],
    ['system', true, 'dark', null],
  ];
  for (const [stored, darkSystem, scheme, line] of cases) {
    await withDesktop(async (desktop, launch) => {
      const app = await launch({ home: homeWithTheme(desktop, stored), env: darkSystem ? DARK_SYSTEM : {} });
      await waitNewDocument(app, '/', `the UI at start with the stored theme ${stored}`);
      // The first document, never reloaded, was given the stored theme when it was created.
      assert.equal(await app.evaluate(`performance.getEntriesByType('navigation')[0].type`), 'navigate');
      assert.equal(await app.evaluate('window.__KORVO_THEME__.theme'), stored === 'system' ? null : stored);
      assert.equal(schemeOf(await pageScheme(app)), scheme, `stored ${stored}`);
      await sleepUntil(() => logLines(app).some(isPageLine), 'a log line from the page');
      const lines = logLines(app);
      const firstFromPage = lines.findIndex(isPageLine);
      if (line) {
        const applied = lines.findIndex((l) => l.endsWith(line));
        assert.ok(applied >= 0 && applied < firstFromPage,
          `the scheme was not confirmed before the page ran:\n${lines.join('\n')}`);
      } else {
        assert.ok(!lines.some((l) => l.includes('Page colour scheme')), lines.join('\n'));
      }
    });
  }
});

// Listening TCP sockets of the given processes.
function listeningSockets(pids) {
  const found = [];
  for (const pid of pids) {
    const fdDir = `/proc/${pid}/fd`;
    if (!existsSync(fdDir)) continue;
    const inodes = new Set();
    for (const fd of readdirSync(fdDir)) {
      try {
        const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(join(fdDir, fd)));
        if (m) inodes.add(m[1]);
      } catch (e) {}
    }
    for (const table of ['tcp', 'tcp6']) {
      const path = `/proc/${pid}/net/${table}`;
      if (!existsSync(path)) continue;
      for (const row of readFileSync(path, 'utf8').trim().split('\n').slice(1)) {
        const f = row.trim().split(/\s+/);
        if (f[3] === '0A' && inodes.has(f[9])) found.push(`${pid} ${table} ${f[1]}`);
      }
    }
  }
  return found;
}

// The colour of one pixel of an X window, as "#rrggbb".
function windowPixel(desktop, id, x, y) {
  const r = spawnSync('import', ['-window', id, '-crop', `1x1+${x}+${y}`, 'txt:-'], { env: desktop.env(), encoding: 'utf8' });
  const m = /srgba?\((\d+),(\d+),(\d+)/.exec(r.stdout ?? '');
  return m ? '#' + m.slice(1, 4).map((v) => (+v).toString(16).padStart(2, '0')).join('') : null;
}

const near = (a, b) => a && b && [1, 3, 5].every((i) => Math.abs(parseInt(a.slice(i, i + 2), 16) - parseInt(b.slice(i, i + 2), 16)) <= 3);

test('without a debugging port: the window shows the stored theme, or the system\'s', { skip: pictureSkip, timeout: 600_000 }, async () => {
  // [stored theme, extra environment, top-of-window colour]
  const cases = [
    ['dark', {}, BACKGROUND.dark],
    ['light', DARK_SYSTEM, BACKGROUND.light],
    ['system', DARK_SYSTEM, BACKGROUND.dark],
  ];
  for (const [stored, env, colour] of cases) {
    await withDesktop(async (desktop, launch) => {
      const app = await launch({ home: homeWithTheme(desktop, stored), env: { ...env, QTWEBENGINE_REMOTE_DEBUGGING: null } });
      await sleepUntil(() => logLines(app).some(isPageLine), 'a log line from the page');
      const id = await app.window();
      let seen;
      await sleepUntil(() => near((seen = windowPixel(desktop, id, 170, 3)), colour), `${colour} at the top of the window with the stored theme ${stored}`)
        .catch((e) => {
          throw new Error(`${e.message}; seen ${seen}`);
        });
      assert.deepEqual(listeningSockets([app.proc.pid, ...app.descendants()]), [], 'KorvoVPN listens on a TCP port');
    });
  }
});
