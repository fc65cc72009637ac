// A private X display with a window manager and a tray host, and the real KorvoVPN on it. Every
// wait is for a state of the display, a log line or a process exit, never for a fixed time.
import { spawn, spawnSync } from 'node:child_process';
import { closeSync, mkdtempSync, mkdirSync, openSync, readFileSync, existsSync, rmSync, writeFileSync, statSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import CDP from 'chrome-remote-interface';
import { skipTest } from './skip.mjs';

export const BINARY = process.env.KORVO_APP_BINARY;
export const IDENTIFIER = 'com.Quellmark.KorvoVPN';
export const WINDOW = { width: 340, height: 620 };
// Generous bounds for a loaded two-core machine; they only end a test that is already broken.
const WAIT_MS = 90_000;

// What this machine lacks for GUI tests, or null.
export function desktopMissing() {
  if (!BINARY || !existsSync(BINARY)) return `KorvoVPN not built (KORVO_APP_BINARY=${BINARY})`;
  for (const tool of ['Xvfb', 'openbox', 'trayer', 'xdotool', 'xwininfo', 'xprop', 'wmctrl']) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) return `${tool} is not installed`;
  }
  return null;
}

// The `skip` option of a GUI test: skipped, or failed where every test must run (skip.mjs).
export function skipReason() {
  return skipTest(desktopMissing());
}

// Thrown by a predicate when what it waits for can no longer happen.
export class GiveUp extends Error {}

export function sleepUntil(predicate, what, timeout = WAIT_MS) {
  const deadline = Date.now() + timeout;
  return new Promise((resolve, reject) => {
    const poll = async () => {
      let value;
      try {
        value = await predicate();
      } catch (e) {
        if (e instanceof GiveUp) return reject(e);
        value = undefined;
      }
      if (value) return resolve(value);
      if (Date.now() > deadline) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(poll, 50);
    };
    poll();
  });
}

// Resolves once at least `ms` have passed on this machine's clock since `since` (observed time).
export function timePassed(since, ms) {
  return sleepUntil(() => Date.now() - since > ms, `${ms} ms to pass`);
}

function run(cmd, args, env) {
  const r = spawnSync(cmd, args, { env, encoding: 'utf8' });
  return { code: r.status, out: r.stdout ?? '', err: r.stderr ?? '' };
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// Xvfb at 1280 x 800, openbox keeping the top 30 pixels out of the work area, and trayer docked
// at the bottom edge (centred) as the tray host.
export class Desktop {
  static async start() {
    const d = new Desktop();
    d.dir = mkdtempSync(join(tmpdir(), 'korvo-gui-'));
    try {
      await d.#start();
    } catch (e) {
      await d.stop();  // nothing left running keeps the test process alive
      throw e;
    }
    return d;
  }

  async #start() {
    const d = this;
    await d.#startXvfb();
    const rc = join(d.dir, 'openbox-rc.xml');
    writeFileSync(
      rc,
      '<?xml version="1.0"?>\n<openbox_config xmlns="http://openbox.org/3.4/rc">' +
        '<margins><top>30</top><bottom>0</bottom><left>0</left><right>0</right></margins></openbox_config>\n',
    );
    d.openbox = d.spawnTool('openbox', ['--config-file', rc], join(d.dir, 'openbox.log'));
    await sleepUntil(() => {
      if (d.openbox.exitCode !== null) throw new GiveUp(`openbox exited with ${d.openbox.exitCode}: ${d.toolLog('openbox')}`);
      return /window id #/.test(d.x('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']).out);
    }, 'openbox');
    d.trayer = d.spawnTool('trayer', [
      '--edge', 'bottom', '--align', 'center', '--widthtype', 'request', '--height', '24',
      '--SetDockType', 'true', '--SetPartialStrut', 'true', '--transparent', 'false',
    ], join(d.dir, 'trayer.log'));
    await sleepUntil(() => {
      if (d.trayer.exitCode !== null) throw new GiveUp(`trayer exited with ${d.trayer.exitCode}: ${d.toolLog('trayer')}`);
      return d.panel();
    }, 'the tray host');
  }

  toolLog(name) {
    const path = join(this.dir, `${name}.log`);
    return existsSync(path) ? readFileSync(path, 'utf8').slice(-2000) : '';
  }

  // Xvfb on a display number of our own choosing: scanning from :0 can meet other users' servers
  // and stale sockets. It reports the number on fd 3 once it is ready, or exits when the number is
  // taken. -noreset: the server would otherwise reset whenever its last client leaves, and a tool
  // connecting at that moment fails.
  async #startXvfb() {
    for (let attempt = 0; attempt < 20; attempt++) {
      // A wide range keeps clear of other users' servers, whose lock files may have been removed.
      const n = 1000 + Math.floor(Math.random() * 20000);
      if (existsSync(`/tmp/.X${n}-lock`) || existsSync(`/tmp/.X11-unix/X${n}`)) continue;
      const xvfb = spawn('Xvfb', [`:${n}`, '-displayfd', '3', '-noreset', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
        stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
      });
      const ready = await new Promise((resolve) => {
        let text = '';
        xvfb.stdio[3].on('data', (chunk) => {
          text += chunk.toString();
          if (text.includes('\n')) resolve(true);
        });
        xvfb.on('exit', () => resolve(false));
      });
      if (ready) {
        this.xvfb = xvfb;
        this.display = `:${n}`;
        if (this.x('xprop', ['-root', '_NET_WORKAREA']).code === 0) return;
        xvfb.kill('SIGKILL');  // reported ready but unreachable: another server took the name
      }
    }
    throw new Error('no display could be started');
  }

  env(extra = {}) {
    return { PATH: process.env.PATH, HOME: this.dir, DISPLAY: this.display, LANG: 'C.UTF-8', ...extra };
  }

  x(cmd, args) {
    return run(cmd, args, this.env());
  }

  spawnTool(cmd, args, logPath) {
    const out = logPath ? openSync(logPath, 'a') : 'ignore';
    const child = spawn(cmd, args, { env: this.env(), stdio: ['ignore', out, out] });
    if (logPath) closeSync(out);
    return child;
  }

  // The work area the window manager publishes: {x, y, width, height}.
  workArea() {
    const m = /=\s*(\d+), (\d+), (\d+), (\d+)/.exec(this.x('xprop', ['-root', '_NET_WORKAREA']).out);
    if (!m) throw new Error('no _NET_WORKAREA');
    return { x: +m[1], y: +m[2], width: +m[3], height: +m[4] };
  }

  // The tray host's panel and the first icon docked in it, in root coordinates, or null.
  panel() {
    const tree = this.x('xwininfo', ['-root', '-tree']).out.split('\n');
    const at = tree.findIndex((l) => /\("panel" "trayer"\)/.test(l));
    if (at < 0) return null;
    const geometry = (line) => {
      const m = /(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)/.exec(line);
      return m ? { width: +m[1], height: +m[2], x: +m[3], y: +m[4] } : null;
    };
    const icon = tree.slice(at + 1).find((l) => /^\s+0x[0-9a-f]+ /.test(l) && !/children?:/.test(l));
    return { panel: geometry(tree[at]), icon: icon && /\+\d+\+\d+\s*$/.test(icon) ? geometry(icon) : null };
  }

  // The icon's rectangle once something is docked in the tray.
  async trayIcon() {
    return sleepUntil(() => {
      const p = this.panel();
      return p && p.icon && p.icon.width > 1 ? p.icon : null;
    }, 'an icon in the tray');
  }

  // A plain X client that can take the focus.
  async startOtherWindow() {
    const title = `other-${process.pid}-${Date.now()}`;
    this.other = this.spawnTool('xterm', ['-T', title, '-geometry', '40x10+20+60']);
    const id = await sleepUntil(() => this.x('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).out.trim(), 'the other window');
    return id.split('\n')[0];
  }

  async stop() {
    for (const p of [this.other, this.trayer, this.openbox]) {
      if (p && p.exitCode === null) {
        p.kill('SIGKILL');
      }
    }
    await this.#stopXvfb();
    rmSync(this.dir, { recursive: true, force: true });
  }

  // Xvfb removes its socket and lock file when it ends on SIGTERM; killed outright it would leave
  // them behind in /tmp for every run. SIGKILL only if it does not end within 10 s, and then its
  // files are removed here.
  async #stopXvfb() {
    const x = this.xvfb;
    if (!x || x.exitCode !== null || x.signalCode !== null) return;
    const ended = new Promise((resolve) => x.once('exit', resolve));
    x.kill('SIGTERM');
    let killed = false;
    const timer = setTimeout(() => {
      killed = true;
      x.kill('SIGKILL');
    }, 10_000);
    await ended;
    clearTimeout(timer);
    if (killed) {
      const n = this.display.slice(1);
      for (const f of [`/tmp/.X11-unix/X${n}`, `/tmp/.X${n}-lock`]) rmSync(f, { force: true });
    }
  }
}

// One KorvoVPN process on a Desktop, with its own home, runtime folder and debugging port;
// `env` adds to (or, as null, removes from) its environment.
export class KorvoApp {
  static async launch(desktop, options) {
    const a = new KorvoApp();
    a.prepare(desktop, options);
    a.port = await freePort();
    a.start(BINARY, []);
    return a;
  }

  // The app's folders on `desktop`; `port` and `start` follow.
  prepare(desktop, { home, runtime, env } = {}) {
    this.desktop = desktop;
    this.extraEnv = env ?? {};
    this.home = home ?? mkdtempSync(join(desktop.dir, 'home-'));
    this.runtime = runtime ?? join(this.home, 'run');
    mkdirSync(this.runtime, { recursive: true, mode: 0o700 });
    this.logPath = join(this.home, '.local/state', IDENTIFIER, 'KorvoVPN.log');
  }

  // Runs the program, or a launcher that execs into it (its pid is then the program's own), with
  // its output kept.
  start(program, args, env = this.env()) {
    this.stdout = '';
    this.stderr = '';
    this.proc = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    this.proc.stdout.on('data', (c) => (this.stdout += c));
    this.proc.stderr.on('data', (c) => (this.stderr += c));
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
  }

  env() {
    const extra = {
      HOME: this.home,
      XDG_RUNTIME_DIR: this.runtime,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${this.port}`,
      QT_LOGGING_RULES: 'qt.webenginecontext.info=false',
      QT_QPA_PLATFORM: 'xcb',
    };
    // The engine's sandbox cannot run as root.
    if (process.getuid() === 0) extra.QTWEBENGINE_DISABLE_SANDBOX = '1';
    const env = this.desktop.env({ ...extra, ...this.extraEnv });
    for (const [name, value] of Object.entries(env)) if (value === null) delete env[name];
    return env;
  }

  // A second launch with the same user folders; resolves with its exit.
  launchAgain() {
    return new Promise((resolve) => {
      const p = spawn(BINARY, [], { env: this.env(), stdio: 'ignore' });
      p.on('exit', (code, signal) => resolve({ code, signal }));
    });
  }

  log() {
    return existsSync(this.logPath) ? readFileSync(this.logPath, 'utf8') : '';
  }

  logSize() {
    return existsSync(this.logPath) ? statSync(this.logPath).size : 0;
  }

  waitForLog(line) {
    return sleepUntil(() => this.log().split('\n').some((l) => l.endsWith(line)), `log line "${line}"`);
  }

  // The X window of "main", once it has been shown (the tray icon's window has the same name).
  async window() {
    if (!this.windowId) {
      this.windowId = await sleepUntil(() => {
        const ids = this.desktop.x('xdotool', ['search', '--onlyvisible', '--pid', String(this.proc.pid), '--name', '^KorvoVPN$']);
        return ids.out.trim().split('\n').filter(Boolean).find((id) => {
          const g = this.desktop.x('xdotool', ['getwindowgeometry', '--shell', id]).out;
          return g.includes(`WIDTH=${WINDOW.width}\n`) && g.includes(`HEIGHT=${WINDOW.height}\n`);
        });
      }, 'the window "main"');
    }
    return this.windowId;
  }

  async isVisible() {
    const info = this.desktop.x('xwininfo', ['-id', await this.window()]).out;
    return /Map State: IsViewable/.test(info);
  }

  async waitVisible(visible) {
    await sleepUntil(async () => (await this.isVisible()) === visible, visible ? 'the window to show' : 'the window to hide');
  }

  async geometry() {
    const out = this.desktop.x('xdotool', ['getwindowgeometry', '--shell', await this.window()]).out;
    const v = Object.fromEntries(out.trim().split('\n').map((l) => l.split('=')));
    return { x: +v.X, y: +v.Y, width: +v.WIDTH, height: +v.HEIGHT };
  }

  // The frame's top left corner (the window manager's frame around the content, if any).
  async outerPosition() {
    const id = await this.window();
    const m = /=\s*(\d+), (\d+), (\d+), (\d+)/.exec(this.desktop.x('xprop', ['-id', id, '_NET_FRAME_EXTENTS']).out);
    const [left, , top] = m ? [+m[1], +m[2], +m[3]] : [0, 0, 0];
    const g = await this.geometry();
    return { x: g.x - left, y: g.y - top };
  }

  async waitGeometry(expected) {
    let last;
    try {
      await sleepUntil(async () => {
        last = await this.geometry();
        return last.x === expected.x && last.y === expected.y && last.width === expected.width && last.height === expected.height;
      }, `the window at ${JSON.stringify(expected)}`);
    } catch (e) {
      throw new Error(`${e.message}; last seen at ${JSON.stringify(last)}`);
    }
  }

  async hasFocus() {
    return this.desktop.x('xdotool', ['getwindowfocus']).out.trim() === (await this.window());
  }

  async clickTray(button = 1) {
    const icon = await this.desktop.trayIcon();
    const x = icon.x + Math.trunc(icon.width / 2);
    const y = icon.y + Math.trunc(icon.height / 2);
    this.desktop.x('xdotool', ['mousemove', String(x), String(y), 'click', String(button)]);
    return icon;
  }

  // A page-level CDP session on the window's page.
  async cdp() {
    if (!this.client) {
      const target = await sleepUntil(async () => {
        const list = await CDP.List({ host: '127.0.0.1', port: this.port });
        return list.find((t) => t.type === 'page' && t.url.startsWith('korvo://'));
      }, 'the page over CDP');
      this.client = await CDP({ host: '127.0.0.1', port: this.port, target });
      // Until the document the init script runs in exists, evaluation may meet the blank one.
      await sleepUntil(async () => {
        const r = await this.client.Runtime.evaluate({ expression: 'typeof window.__KORVO_IPC__', returnByValue: true });
        return r.result.value === 'object';
      }, 'the page bridge');
    }
    return this.client;
  }

  // Evaluates `expression` in the page, awaiting a promise; returns its value.
  async evaluate(expression) {
    const client = await this.cdp();
    let timer;
    const r = await Promise.race([
      client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true }),
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`no answer from the page to: ${expression.slice(0, 200)}`)), WAIT_MS);
      }),
    ]).finally(() => clearTimeout(timer));
    if (r.exceptionDetails) throw new Error(`page threw: ${JSON.stringify(r.exceptionDetails)}`);
    return r.result.value;
  }

  // invoke() through the page's bridge: {ok: value} or {err: value}.
  async invoke(command, args) {
    const a = args === undefined ? '' : `, ${JSON.stringify(args)}`;
    return this.evaluate(
      `window.__KORVO_IPC__.invoke(${JSON.stringify(command)}${a}).then(v => ({ok: v}), e => ({err: e}))`,
    );
  }

  async closeCdp() {
    if (this.client) await this.client.close().catch(() => {});
    this.client = null;
  }

  // The program and every process it started (the engine's helpers leave its process group).
  descendants() {
    const children = new Map();
    for (const line of run('ps', ['-e', '-o', 'pid=,ppid=']).out.trim().split('\n')) {
      const [pid, ppid] = line.trim().split(/\s+/).map(Number);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(pid);
    }
    const all = [];
    const walk = (pid) => (children.get(pid) ?? []).forEach((c) => { all.push(c); walk(c); });
    walk(this.proc.pid);
    return all;
  }

  async stop() {
    await this.closeCdp();
    const helpers = this.descendants();
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      try {
        process.kill(this.proc.pid, 'SIGKILL');
      } catch (e) {}
      await this.exited;
    }
    for (const pid of helpers) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch (e) {}
    }
  }
}

// Runs `body(desktop)` on a fresh desktop and always tears it down with every app it started.
export async function withDesktop(body) {
  const desktop = await Desktop.start();
  const apps = [];
  try {
    await body(desktop, async (opts) => {
      const app = await KorvoApp.launch(desktop, opts);
      apps.push(app);
      return app;
    });
  } catch (e) {
    for (const app of apps) {
      e.message += `\n--- app stderr ---\n${app.stderr.slice(-4000)}\n--- log ---\n${app.log().slice(-4000)}`;
    }
    throw e;
  } finally {
    for (const app of apps) await app.stop();
    await desktop.stop();
  }
}
