// KorvoVPN doing its job end to end against a provider of our own, inside private namespaces:
// sign in with the demo account, pick a city, connect, show that traffic goes through the tunnel,
// switch the kill switch on, disconnect. Screenshots of every step and a report go to a folder.
// Started by scripts/demo (which builds first); nothing of this machine's own network changes.
//
//   node tests/system/demo.mjs [--out DIR] [--keep] [--headless]
//   node tests/system/demo.mjs --stop          ends a system left running by --keep
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const args = process.argv.slice(2);
const flag = (name) => args.includes(`--${name}`);
const option = (name) => {
  const i = args.indexOf(`--${name}`);
  return i === -1 ? undefined : args[i + 1];
};
const KEEPER = '/run/korvo-demo/keeper.pid';
const ACCOUNT = { username: 'demo', password: 'korvo-demo', device_limit: 5 };

function say(text) {
  process.stdout.write(`demo: ${text}\n`);
}

if (flag('stop')) {
  const pid = existsSync(KEEPER) ? Number(readFileSync(KEEPER, 'utf8')) : 0;
  if (!pid) {
    say('nothing is running');
    process.exit(0);
  }
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    say(`no process ${pid}; removing its record`);
    rmSync(KEEPER, { force: true });
    process.exit(0);
  }
  say(`asked the demo (pid ${pid}) to tear everything down`);
  process.exit(0);
}

const ROOT = new URL('../..', import.meta.url).pathname;
const build = process.env.KORVO_BUILD_DIR ?? join(ROOT, 'build');
process.env.KORVO_APP_BINARY ??= join(build, 'app/qt/KorvoVPN');
const stamp = new Date().toISOString().replace(/[-:]/g, '').replace('T', '-').slice(0, 15);
const out = resolve(option('out') ?? join(build, 'demo', stamp));
mkdirSync(out, { recursive: true });

const { Desktop, desktopMissing } = await import('../gui/lib/desktop.mjs');
const { ProviderWorld, SETTINGS, programs, skipReason: worldSkip, until } = await import('./lib/world.mjs');
const ui = await import('./lib/app.mjs');

const missing = worldSkip() ?? (process.env.DISPLAY ? null : desktopMissing());
if (missing) {
  console.error(`demo: cannot run: ${missing}`);
  process.exit(1);
}

const steps = [];
const facts = {};
let world;
let desktop;
let app;
let home;
let ending;
let interrupted = false;

// Once, however often it is asked for; every caller waits for the whole of it.
function teardown() {
  ending ??= (async () => {
    say('tearing everything down');
    await app?.stop().catch(() => {});
    await desktop?.stop().catch(() => {});
    await world?.down().catch(() => {});
    if (home) rmSync(home, { recursive: true, force: true });
    rmSync(KEEPER, { force: true });
  })();
  return ending;
}

for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    interrupted = true;
    teardown().finally(() => process.exit(130));
  });
}

async function shot(name, what) {
  const file = `${String(steps.length + 1).padStart(2, '0')}-${name}.png`;
  // The page is drawn only while the window is shown.
  await until(() => app.evaluate('document.visibilityState === "visible"'), 'the window to be shown', 20_000).catch(() => {
    throw new Error('the window is hidden (it hides when another window takes the focus); click the tray icon and run again');
  });
  await ui.screenshot(app, join(out, file));
  steps.push({ file, what });
  say(`${what} -> ${file}`);
}

function parsePing(text) {
  const sent = /(\d+) packets transmitted, (\d+) received/.exec(text);
  const rtt = /= [\d.]+\/([\d.]+)\//.exec(text);
  return sent ? `${sent[2]}/${sent[1]} answered${rtt ? `, average ${rtt[1]} ms` : ''}` : text.trim();
}

async function traffic(key) {
  const server = world.env.SERVER_WG_IF;
  const before = (await world.wgPeers())[key];
  const ping = await world.client(['ping', '-c', '3', '-W', '5', world.env.SERVER_TUN_V4]);
  const pingFar = await world.client(['ping', '-c', '3', '-W', '5', world.env.INTERNET_V4]);
  const who = await world.client(['curl', '-sS', '--max-time', '30', `${world.origin}/whoami`]);
  const size = 32 * 1024 * 1024;
  const dl = await world.client(['curl', '-sS', '--max-time', '120', '-o', '/dev/null', '-w',
    '%{size_download} %{time_total} %{speed_download}', `${world.origin}/blob/${size}`]);
  const after = (await world.wgPeers())[key];
  const [bytes, seconds, speed] = dl.out.trim().split(' ').map(Number);
  return {
    server,
    before,
    after,
    ping: parsePing(ping.out),
    pingFar: parsePing(pingFar.out),
    whoami: who.out.trim() || who.err.trim(),
    download: dl.code === 0 ? `${(bytes / 1048576).toFixed(0)} MiB in ${seconds.toFixed(2)} s (${((speed * 8) / 1e6).toFixed(0)} Mbit/s)` : dl.err.trim(),
  };
}

function report() {
  const t = facts.traffic;
  const mib = (n) => `${(n / 1048576).toFixed(2)} MiB`;
  const lines = [
    `# KorvoVPN demo, ${new Date().toISOString()}`,
    '',
    `Everything ran inside the private namespaces of harness instance \`${world.id}\` (client \`${world.env.CLIENT_NS}\`, server \`${world.env.SERVER_NS}\`); this machine's own routes, DNS and firewall were not touched.`,
    '',
    '## What ran',
    `- KorvoVPN ${facts.appVersion} (the real program, on ${facts.display}) and korvovpn-service ${facts.daemonVersion}, in the client namespace, as built.`,
    `- The provider: the stand-in account API at https://${SETTINGS.api_host}/v3 on ${world.env.API_V4}, with a certificate from a CA made for this run; the client trusts that CA through its own CA bundle, mounted over the system bundle in its private mount namespace.`,
    `- DNS: the harness's responder at ${SETTINGS.resolver_v4} (asked by the app's HTTP bridge and by the daemon for the server's name); the pool names of the locations answer ${world.env.SERVER_WG_ENDPOINT.split(':')[0]}.`,
    `- WireGuard server: wireguard-go \`${world.env.SERVER_WG_IF}\` at ${world.env.SERVER_WG_ENDPOINT}, public key ${world.env.SERVER_WG_PUBKEY}; the provider adds every device key it registers as a peer.`,
    `- Demo account: \`${ACCOUNT.username}\` / \`${ACCOUNT.password}\`.`,
    '',
    '## Steps',
    '',
    '| # | step | screenshot |',
    '|---|---|---|',
    ...steps.map((s, i) => `| ${i + 1} | ${s.what} | [${s.file}](${s.file}) |`),
    '',
    '## Traffic through the tunnel',
    `- Device registered by the provider: \`${facts.device.ipv4_address}\` / \`${facts.device.ipv6_address}\`, key ${facts.device.keys[0].key}.`,
    `- Tunnel device in the client namespace: ${facts.tunnelDevice}.`,
    `- Before connecting, ${world.origin}/whoami saw the request come from ${facts.plainWhoami} (the client's own address).`,
    `- Connected: it saw ${t.whoami}${t.whoami === facts.device.ipv4_address ? ' (the tunnel address)' : ''}.`,
    `- ping ${world.env.SERVER_TUN_V4} (the server's tunnel address, which exists only behind the tunnel): ${t.ping}.`,
    `- ping ${world.env.INTERNET_V4} (the far side): ${t.pingFar}.`,
    `- Download of ${t.download} from ${world.origin}.`,
    `- The WireGuard server's counters for this device's peer (\`wg show ${t.server}\`), before and after: received from it ${mib(t.before?.rx ?? 0)} -> ${mib(t.after.rx)}, sent to it ${mib(t.before?.tx ?? 0)} -> ${mib(t.after.tx)}; latest handshake ${new Date(t.after.handshake * 1000).toISOString()}.`,
    '',
    '## Kill switch',
    `- Switched on in the menu: the daemon reports \`${facts.pfStatus}\`; its anchor holds:`,
    '',
    '```',
    facts.pfRules.trim(),
    '```',
    `- After disconnecting, with the kill switch still on: ${facts.blocked}.`,
    '',
  ];
  writeFileSync(join(out, 'report.md'), lines.join('\n'));
}

try {
  say(`writing the screenshots and the report to ${out}`);
  world = await ProviderWorld.up({ tag: 'demo', accounts: [ACCOUNT] });
  say(`private namespaces up: harness instance ${world.id}`);
  await world.startDaemon();
  await world.startOrigin();
  facts.daemonVersion = (await world.client([programs().daemon, '--version'])).out.trim().split(/\s+/).pop();
  facts.plainWhoami = (await world.client(['curl', '-sS', '--max-time', '30', `${world.origin}/whoami`])).out.trim();

  home = join('/tmp', `korvo-demo-home-${world.id}`);
  mkdirSync(home, { recursive: true, mode: 0o700 });
  desktop = flag('headless') ? null : await ui.userDisplay(world, home);
  if (desktop) {
    facts.display = `your display ${desktop.display}`;
  } else {
    desktop = await Desktop.start();
    facts.display = `a private X display (Xvfb ${desktop.display}) with a window manager and the tray host trayer`;
  }
  say(`KorvoVPN on ${facts.display}`);
  app = await ui.ClientApp.launch(desktop, world, { home: join(home, 'user') });

  await ui.waitText(app, 'We worked hard to limit');
  facts.appVersion = (await app.invoke('plugin:app|version')).ok;
  await shot('welcome', 'KorvoVPN starts signed out: the welcome screen');

  await ui.click(app, 'button', 'I understand');
  await ui.type(app, 'Username', ACCOUNT.username);
  await ui.type(app, 'Password', ACCOUNT.password);
  await shot('sign-in', 'Sign-in sheet with the demo account');
  await ui.click(app, 'button', 'Sign in');
  await ui.waitText(app, 'Nothing selected');
  await ui.waitText(app, 'Sweden');
  facts.device = (await world.state()).accounts[0].devices[0];
  await shot('signed-in', 'Signed in: the account, its device count and the provider\'s locations');

  await ui.click(app, 'button[aria-expanded]', 'Sweden');
  await ui.waitText(app, 'Stockholm');
  await shot('cities', 'A country opened: its cities');
  await ui.click(app, '[role=button]', 'Stockholm');
  await ui.waitText(app, 'Connected to');
  await ui.waitAttribute(app, ui.CONNECTION, 'aria-checked', 'true');
  await ui.waitAttribute(app, ui.CONNECTION, 'aria-disabled', 'false');
  const links = await world.client(['ip', '-br', 'addr', 'show']);
  facts.tunnelDevice = links.out.split('\n').filter((l) => l.startsWith('utun')).map((l) => l.replace(/\s+/g, ' ').trim()).join('; ');
  await shot('connected', 'Connected to Sweden, Stockholm');

  say('sending traffic through the tunnel (ping, a request, a download)');
  facts.traffic = await traffic(facts.device.keys[0].key);
  say(`the far side saw ${facts.traffic.whoami}; download ${facts.traffic.download}`);

  await ui.click(app, '[aria-label="Menu"]');
  await ui.click(app, ui.KILL_SWITCH);
  await ui.waitAttribute(app, ui.KILL_SWITCH, 'aria-checked', 'true');
  await ui.waitAttribute(app, ui.KILL_SWITCH, 'aria-disabled', 'false');
  await until(async () => (await world.client([programs().pfctl, '-s', 'info'])).out.startsWith('Status: Enabled'), 'pf on');
  facts.pfStatus = (await world.client([programs().pfctl, '-s', 'info'])).out.split('\n')[0].replace(/\s+for .*$/, '');
  facts.pfRules = (await world.client([programs().pfctl, '-a', 'com.apple/korvo_vpn_killswitch', '-s', 'rules'])).out;
  await shot('kill-switch', 'Kill switch on in the menu');

  await ui.click(app, '[aria-label="Close"]');
  await ui.toggleConnection(app);
  await ui.waitText(app, 'Disconnected from');
  await ui.waitAttribute(app, ui.CONNECTION, 'aria-checked', 'false');
  await ui.waitAttribute(app, ui.CONNECTION, 'aria-disabled', 'false');
  const blocked = await world.client(['curl', '-sS', '--max-time', '5', `${world.origin}/whoami`]);
  facts.blocked = blocked.code === 0
    ? `a request to ${world.origin} still went out (${blocked.out.trim()})`
    : `a request to ${world.origin} no longer gets out (curl: ${blocked.err.trim().replace(/^curl: \(\d+\) /, '')})`;
  await shot('disconnected', 'Disconnected; the kill switch keeps traffic in');

  report();
  say(`done. Report: ${join(out, 'report.md')}`);
  if (!flag('keep')) {
    await teardown();
    process.exit(0);
  }
  mkdirSync('/run/korvo-demo', { recursive: true, mode: 0o700 });
  writeFileSync(KEEPER, String(process.pid));
  say('the system keeps running: click around in the KorvoVPN window (the tray icon shows and hides it).');
  say(`sign in again with ${ACCOUNT.username} / ${ACCOUNT.password}; commands in the client namespace: ${programs().harness} client ${world.id} -- CMD`);
  if (desktop.xvfb) say(`the window is on the private display ${desktop.display}; run the demo from a desktop session to see it`);
  say('end it with Ctrl-C here, or from another terminal: scripts/demo --stop');
  await new Promise(() => {});
} catch (e) {
  // What an interruption breaks on its way out is no failure to report.
  if (interrupted) await new Promise(() => {});
  console.error(`demo: failed: ${e.stack ?? e}`);
  if (app) console.error(`--- KorvoVPN log ---\n${app.log().slice(-3000)}`);
  if (world?.daemon) console.error(`--- daemon ---\n${world.daemon.output().slice(-2000)}`);
  await teardown();
  process.exit(1);
}
