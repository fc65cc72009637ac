// The real KorvoVPN in the client namespace of a ProviderWorld, on a desktop of the GUI tests
// (Xvfb, a window manager and a tray host) or on the user's own display, with its page reached
// over CDP through a relay; and the page steps a user takes, as real input events.
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Desktop, KorvoApp, desktopMissing } from '../../gui/lib/desktop.mjs';
import { skipTest } from '../../gui/lib/skip.mjs';
import { outerEnd } from './relay.mjs';
import { ProviderWorld, skipReason as worldSkipReason, until } from './world.mjs';

const HERE = new URL('.', import.meta.url).pathname;
let launches = 0;

// The display the user sits at, in the shape of the GUI tests' Desktop, or null when it does not
// answer from inside the client namespace (only a display reached through a socket file does).
export async function userDisplay(world, dir) {
  if (!process.env.DISPLAY) return null;
  const keep = ['DISPLAY', 'XAUTHORITY', 'LANG'];
  const base = Object.fromEntries(keep.filter((k) => process.env[k]).map((k) => [k, process.env[k]]));
  const probe = await world.client(['env', '-i', ...Object.entries(base).map(([k, v]) => `${k}=${v}`), 'xdpyinfo'], { timeout: 20_000 });
  if (probe.code !== 0) return null;
  return {
    dir,
    display: process.env.DISPLAY,
    env(extra = {}) {
      return { PATH: process.env.PATH, HOME: dir, LANG: 'C.UTF-8', ...base, ...extra };
    },
    x(cmd, args) {
      const r = spawnSync(cmd, args, { env: this.env(), encoding: 'utf8' });
      return { code: r.status, out: r.stdout ?? '', err: r.stderr ?? '' };
    },
    async stop() {},
  };
}

// KorvoVPN started through the harness, so it lives in the client's network and mount namespace;
// the GUI tests' KorvoApp does the rest (its pid is the program's own: the harness execs into it).
export class ClientApp extends KorvoApp {
  static async launch(desktop, world, { home } = {}) {
    const a = new ClientApp();
    a.prepare(desktop, { home });
    a.world = world;
    // CDP listens on the client's loopback; the relay gives it the same port here.
    const socket = join(world.dir, `cdp-${++launches}.sock`);
    a.relayOut = await outerEnd(socket);
    a.port = a.relayOut.port;
    a.relayIn = world.serve('client', ['node', join(HERE, 'relay.mjs'), socket, String(a.port)], `cdp-relay-${launches}`);
    await a.relayIn.waitOutput('ready');
    a.start(world.bin.harness, ['client', world.id, '--', world.bin.app]);
    return a;
  }

  // Quit as the system asks a program to: the app turns SIGTERM into a clean quit, which also
  // writes the web view's storage to disk.
  async quit() {
    await this.#detachPage();
    const end = await this.#sigterm();
    await this.#relaysDown();
    return end;
  }

  // SIGTERM at once, the page still attached, as a user quits in the middle of something;
  // resolves with the exit.
  async terminate() {
    const end = await this.#sigterm();
    // The page went with the program.
    await this.#detachPage();
    await this.#relaysDown();
    return end;
  }

  // Closes the page's CDP session; one the relay already lost may never see its close answered.
  async #detachPage() {
    let timer;
    await Promise.race([this.closeCdp(), new Promise((r) => (timer = setTimeout(r, 10_000)))]);
    clearTimeout(timer);
    this.client = null;
  }

  // SIGTERM, then the program's exit.
  async #sigterm() {
    this.proc.kill('SIGTERM');
    let end;
    this.exited.then((e) => (end = e));
    await until(() => end, 'KorvoVPN to quit on SIGTERM').catch((e) => {
      throw new Error(`${e.message}\n${this.stderr.slice(-2000)}`);
    });
    return end;
  }

  // A record of the app's keychain (the file-backed store in its data folder), or null.
  keychain(account) {
    const file = join(this.home, '.local/share/com.Quellmark.KorvoVPN/keychain/Korvo', account);
    return existsSync(file) ? readFileSync(file, 'utf8') : null;
  }

  async stop() {
    await super.stop();
    await this.#relaysDown();
  }

  async #relaysDown() {
    await this.relayOut?.stop();
    this.relayOut = undefined;
    await this.relayIn?.stop();
  }
}

// The `skip` option of a test that needs the namespaces and a desktop: why it cannot run here, or
// false; where every test must run (KORVO_REQUIRE_ALL_TESTS=1, as in CI) a missing piece fails.
export function systemSkip() {
  return skipTest(worldSkipReason() ?? desktopMissing());
}

// A provider world, korvovpn-service, the far-side web server and a desktop for `body`, torn down
// afterwards; a failure carries the logs of everything that ran.
export async function withSystem({ tag, accounts, apiLatencyMs }, body) {
  const world = await ProviderWorld.up({ tag, accounts, apiLatencyMs });
  let desktop;
  const apps = [];
  try {
    await world.startDaemon();
    await world.startOrigin();
    desktop = await Desktop.start();
    const launch = async (options) => {
      const app = await ClientApp.launch(desktop, world, options);
      apps.push(app);
      return app;
    };
    await body({ world, desktop, launch });
  } catch (e) {
    for (const app of apps) {
      e.message += `\n--- app log ---\n${app.log().slice(-4000)}\n--- app stderr ---\n${app.stderr.slice(-2000)}`;
    }
    e.message += `\n--- daemon ---\n${world.daemon?.output().slice(-3000) ?? ''}`;
    e.message += `\n--- provider ---\n${world.provider?.output().slice(-2000) ?? ''}`;
    throw e;
  } finally {
    for (const app of apps) await app.stop();
    await desktop?.stop();
    await world.down();
  }
}

// ---- page steps -------------------------------------------------------------------------------

// The first element matching `selector` whose text (or aria-label) is `text`, scrolled into view:
// its centre in CSS pixels, and whether a click there reaches it (enabled, nothing on top), or null.
function findScript(selector, text) {
  return `(() => {
    const want = ${JSON.stringify(text)};
    const seen = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
    const named = (e) => want === null || e.innerText?.trim() === want || e.getAttribute('aria-label') === want;
    const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => seen(e) && named(e));
    if (!el) return null;
    el.scrollIntoView({ block: 'nearest' });
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2, y = r.top + r.height / 2;
    const top = document.elementFromPoint(x, y);
    const enabled = !el.disabled && el.getAttribute('aria-disabled') !== 'true';
    return { x, y, hit: enabled && !!top && (top === el || el.contains(top)) };
  })()`;
}

export function pageText(app) {
  return app.evaluate('document.body.innerText');
}

export async function waitText(app, text, timeout) {
  await until(async () => (await pageText(app)).includes(text), `"${text}" in the window`, timeout).catch(async (e) => {
    throw new Error(`${e.message}; the window shows:\n${await pageText(app).catch(() => '?')}`);
  });
}

// A left click where a user would click: pointer moved, pressed and released on the element,
// once it is enabled and has come to rest (sheets slide in) with nothing on top of it.
export async function click(app, selector, text = null) {
  let last = null;
  const at = await until(async () => {
    const now = await app.evaluate(findScript(selector, text));
    const still = now && last && now.hit && now.x === last.x && now.y === last.y;
    last = now;
    return still ? now : null;
  }, `${selector} "${text}" at rest`);
  const { Input } = await app.cdp();
  const base = { x: at.x, y: at.y, button: 'left', clickCount: 1 };
  await Input.dispatchMouseEvent({ type: 'mouseMoved', x: at.x, y: at.y });
  await Input.dispatchMouseEvent({ type: 'mousePressed', ...base });
  await Input.dispatchMouseEvent({ type: 'mouseReleased', ...base });
}

// Types into the field labelled `label`, after clicking into it.
export async function type(app, label, text) {
  await click(app, `input[aria-label="${label}"]`);
  await until(() => app.evaluate(`document.activeElement?.getAttribute('aria-label') === ${JSON.stringify(label)}`), `focus on ${label}`);
  const { Input } = await app.cdp();
  await Input.insertText({ text });
}

export function attribute(app, selector, name) {
  return app.evaluate(`document.querySelector(${JSON.stringify(selector)})?.getAttribute(${JSON.stringify(name)}) ?? null`);
}

export async function waitAttribute(app, selector, name, value, timeout) {
  await until(async () => (await attribute(app, selector, name)) === value, `${selector} ${name}=${value}`, timeout);
}

// The texts of the error list shown in an open sheet.
export function errorList(app) {
  return app.evaluate(`[...document.querySelectorAll('[role=alert]')].map((e) => e.innerText.trim())`);
}

// Waits until the web view's storage holds the location list with `city` in it (the query cache
// is written at most once a second, so a quit right after a change may not have it yet).
export async function waitCachedList(app, city) {
  await until(
    () => app.evaluate(`Object.keys(localStorage).some((k) => {
      const v = localStorage.getItem(k) ?? '';
      return v.includes('locationList') && v.includes(${JSON.stringify(city)});
    })`),
    'the location list in local storage',
  );
}

// Waits (a few seconds at most) for the page's transitions and animations to end, so a picture
// shows where things come to rest.
export async function settled(app) {
  await until(() => app.evaluate('document.getAnimations().length === 0'), 'animations to end', 5000).catch(() => {});
}

export async function screenshot(app, file) {
  await settled(app);
  const { Page } = await app.cdp();
  const shot = await Page.captureScreenshot({ format: 'png' });
  writeFileSync(file, Buffer.from(shot.data, 'base64'));
  return file;
}

// ---- what a user does -------------------------------------------------------------------------

export const CONNECTION = '[role=switch][aria-label="Connection"]';
export const KILL_SWITCH = '[role=switch][aria-label="Kill Switch"]';

export async function signIn(app, username, password) {
  await click(app, 'button', 'I understand');
  await type(app, 'Username', username);
  await type(app, 'Password', password);
  await click(app, 'button', 'Sign in');
}

// Opens the country (unless open) and clicks the city.
export async function pickCity(app, country, city) {
  const open = await app.evaluate(`[...document.querySelectorAll('button[aria-expanded]')]
    .some((b) => b.innerText.trim() === ${JSON.stringify(country)} && b.getAttribute('aria-expanded') === 'true')`);
  if (!open) await click(app, 'button[aria-expanded]', country);
  await click(app, '[role=button]', city);
}

export function toggleConnection(app) {
  return click(app, CONNECTION);
}
