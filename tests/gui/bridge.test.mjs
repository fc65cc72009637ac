// The page of the real window, driven over page-level CDP: commands through the bridge (plugin
// and back-end, admitted and refused), raw-bytes replies, events, and the window staying on the
// application's own pages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import CDP from 'chrome-remote-interface';
import { skipReason, sleepUntil, timePassed, withDesktop } from './lib/desktop.mjs';

const skip = skipReason();

test('plugin commands: the capability admits some and refuses the rest', { skip, timeout: 300_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    const app = await launch();
    assert.deepEqual(await app.invoke('plugin:app|version'), { ok: '3.1.0' });
    assert.deepEqual(await app.invoke('plugin:os|platform'), { ok: 'macos' });
    assert.equal(await app.evaluate('window.__KORVO_OS__.platform'), 'macos');
    assert.deepEqual(await app.evaluate('window.__KORVO_IPC__.metadata'), { currentWindow: { label: 'main' } });
    for (const [command, args] of [
      ['plugin:fs|write_text_file', { path: '/tmp/x', data: [] }],
      ['plugin:fs|remove', { path: '/tmp/x' }],
      ['plugin:os|hostname', {}],
      ['plugin:window|set_decorations', { decorations: true }],
    ]) {
      assert.deepEqual(await app.invoke(command, args), { err: `Command ${command} not allowed for this window` });
    }
    // Admitted by the capability, refused by the plugin's own scope.
    const outside = await app.invoke('plugin:fs|read_text_file_lines', { path: '/etc/hostname', options: {} });
    assert.ok(outside.err, JSON.stringify(outside));
  });
});

test('back-end commands: arguments the readers refuse, unknown names, a daemon that is not there', { skip, timeout: 300_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    const app = await launch();
    const cases = [
      ['set_kill_switch', { status: 'true' },
        { err: 'invalid args `status` for command `set_kill_switch`: invalid type: string, expected a boolean' }],
      ['set_kill_switch', {},
        { err: 'invalid args `status` for command `set_kill_switch`: command set_kill_switch missing required key status' }],
      ['Set_kill_switch', { status: true }, { err: 'Command Set_kill_switch not found' }],
      ['set_kill_switch ', { status: true }, { err: 'Command set_kill_switch  not found' }],
      // No daemon listens in this test: the command's failure reply.
      ['get_wireguard_status', undefined, { err: { status: false, message: 'transport error' } }],
    ];
    for (const [command, args, expected] of cases) {
      assert.deepEqual(await app.invoke(command, args), expected, `${command} ${JSON.stringify(args)}`);
    }
  });
});

test('raw-bytes replies arrive as ArrayBuffers: the log file line by line', { skip, timeout: 300_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    const app = await launch();
    await app.waitForLog('[TRACE][korvo_desktop_app_lib] App setup completed');
    const lines = await app.evaluate(`(async () => {
      const ipc = window.__KORVO_IPC__;
      const dir = await ipc.invoke('plugin:path|resolve_directory', {directory: 17});
      const rid = await ipc.invoke('plugin:fs|read_text_file_lines', {path: dir + '/KorvoVPN.log', options: {}});
      const lines = [];
      for (;;) {
        const chunk = await ipc.invoke('plugin:fs|read_text_file_lines_next', {rid});
        if (!(chunk instanceof ArrayBuffer)) return 'not an ArrayBuffer: ' + typeof chunk;
        const bytes = new Uint8Array(chunk);
        if (bytes[bytes.length - 1] === 1) return lines;
        lines.push(new TextDecoder().decode(bytes.slice(0, -1)));
      }
    })()`);
    assert.ok(Array.isArray(lines), String(lines));
    assert.ok(lines.some((l) => /^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[TRACE\]\[korvo_desktop_app_lib\] IPC connect$/.test(l)),
      lines.join('\n'));
  });
});

test('events: the page hears what it listens to until it unlistens', { skip, timeout: 300_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    const app = await launch();
    const heard = await app.evaluate(`(async () => {
      const ipc = window.__KORVO_IPC__;
      const got = [];
      const handler = ipc.transformCallback((e) => got.push(e));
      const id = await ipc.invoke('plugin:event|listen', {event: 'ping', target: {kind: 'Any'}, handler});
      // A route change inside the document keeps its listeners.
      history.pushState({}, '', '/routed');
      await ipc.invoke('plugin:event|emit', {event: 'ping', payload: {n: 1}});
      // Events travel on their own path; a round trip through the bridge is not enough to order them.
      const deadline = Date.now() + 60000;
      while (got.length < 1 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
      await ipc.invoke('plugin:event|unlisten', {event: 'ping', eventId: id});
      await ipc.invoke('plugin:event|emit', {event: 'ping', payload: {n: 2}});
      await ipc.invoke('plugin:event|emit', {event: 'pong', payload: null});
      return {id, got};
    })()`);
    assert.deepEqual(heard.got, [{ event: 'ping', id: heard.id, payload: { n: 1 } }]);
  });
});

test('the window stays on the application pages and opens no others', { skip, timeout: 300_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    const app = await launch();
    const client = await app.cdp();
    assert.equal(await app.evaluate('location.origin'), 'korvo://localhost');
    const away = await client.Page.navigate({ url: 'https://korvovpn.example/' });
    assert.ok(away.errorText, JSON.stringify(away));
    assert.equal(await app.evaluate('location.origin'), 'korvo://localhost');
    // The engine hands the page a window object, closed at once, with no page behind it.
    assert.equal(await app.evaluate(`(async () => {
      const w = window.open("https://korvovpn.example/");
      const deadline = Date.now() + 60000;
      while (w && !w.closed && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
      return !w || w.closed;
    })()`), true);
    // Besides the window's page only the hidden DevTools page that sets its colour scheme.
    const pages = (await CDP.List({ host: '127.0.0.1', port: app.port }))
      .filter((t) => t.type === 'page' && t.url !== 'devtools://devtools/bundled/inspector.html');
    assert.equal(pages.length, 1, JSON.stringify(pages));
    assert.deepEqual(await app.invoke('plugin:app|version'), { ok: '3.1.0' });
  });
});

test('floating mode from the page: decorated, kept on focus loss, placed again when it ends', { skip, timeout: 300_000 }, async () => {
  await withDesktop(async (desktop, launch) => {
    const other = await desktop.startOtherWindow();
    const app = await launch();
    await app.waitVisible(true);
    await app.waitForLog('[TRACE][korvo_desktop_app_lib] App setup completed');
    assert.deepEqual(await app.invoke('plugin:event|emit', { event: 'floating-window-changed', payload: true }), { ok: null });
    await app.waitForLog('[INFO][korvo_desktop_app_lib] Window decorations set to: true');
    await app.waitVisible(true);
    // It stays where it was, now inside a frame.
    const area = desktop.workArea();
    const placed = { x: area.x + area.width - 340, y: area.y };
    await sleepUntil(async () => {
      const at = await app.outerPosition();
      return at.x === placed.x && at.y === placed.y && (await app.geometry()).y > placed.y;
    }, 'the frame at the old place');
    await sleepUntil(() => app.hasFocus() || (desktop.x('xdotool', ['windowfocus', app.windowId]), false), 'the focus');
    await timePassed(Date.now(), 1000);
    desktop.x('xdotool', ['windowfocus', other]);
    await app.waitForLog('[TRACE][korvo_desktop_app_lib] Floating window enabled, skipping auto-hide');
    assert.equal(await app.isVisible(), true);

    assert.deepEqual(await app.invoke('plugin:event|emit', { event: 'floating-window-changed', payload: false }), { ok: null });
    await app.waitForLog('[INFO][korvo_desktop_app_lib] Window moved back to default position (tray or bottom/top right)');
    await app.waitVisible(true);
    await app.waitGeometry({ x: area.x + area.width - 340, y: area.y, width: 340, height: 620 });
  });
});
