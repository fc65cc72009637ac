// One browser per test file; per test a fresh stand-in provider, bridge double, context and page
// showing the built UI at the window's size.
import { existsSync } from "node:fs";
import { spawn, type ChildProcess } from "node:child_process";
import { fileURLToPath } from "node:url";
import { x25519 } from "@noble/curves/ed25519.js";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach } from "vitest";
import { StandInProvider, type ServerLocation } from "../../../tests/provider/provider";
import { startAssetServer } from "./assetServer";
import { BridgeDouble } from "./bridgeDouble";
import { eventually } from "./wait";

export const CHROMIUM = process.env.KORVO_CHROMIUM ?? "/usr/bin/chromium";
// Whether the browser flows skip here (describe.skipIf(chromiumMissing)): Chromium is not
// installed. Where every test must run (KORVO_REQUIRE_ALL_TESTS=1) that fails the file instead.
export const chromiumMissing = !existsSync(CHROMIUM);
if (chromiumMissing && process.env.KORVO_REQUIRE_ALL_TESTS === "1") {
  throw new Error(`browser flows cannot run here, and every test must run: ${CHROMIUM} is not installed`);
}
const dist = fileURLToPath(new URL("../../dist", import.meta.url));

const flags = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

let browser: Browser | undefined;
let assets: { origin: string; stop(): Promise<void> } | undefined;

// The compiled asset table behind the shell's request algorithm when the build provides the
// program (ctest does); otherwise ui/dist through the same algorithm written here.
async function serveAssets(): Promise<{ origin: string; stop(): Promise<void> }> {
  const program = process.env.KORVO_UI_ASSET_SERVER;
  if (!program) {
    if (!existsSync(`${dist}/index.html`)) throw new Error(`the UI is not built: ${dist}/index.html is missing`);
    const { server, origin } = await startAssetServer(dist);
    return { origin, stop: () => new Promise<void>((r) => server.close(() => r())) };
  }
  const child: ChildProcess = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise<string>((resolve, reject) => {
    let out = "";
    child.stdout!.on("data", (chunk: Buffer) => {
      out += chunk.toString();
      if (out.includes("\n")) resolve(out.split("\n")[0].trim());
    });
    child.once("exit", (code) => reject(new Error(`${program} exited with ${code}`)));
  });
  return {
    origin: `http://127.0.0.1:${port}`,
    stop: () =>
      new Promise<void>((resolve) => {
        child.once("exit", () => resolve());
        child.stdin!.end();
      }),
  };
}

export async function startBrowser(): Promise<void> {
  browser = await chromium.launch({ executablePath: CHROMIUM, args: flags, headless: true });
  assets = await serveAssets();
}

export async function stopBrowser(): Promise<void> {
  await browser?.close();
  await assets?.stop();
}

export const LOCATIONS: ServerLocation[] = [
  { name: "se-sto-1", city: "Stockholm", country: "Sweden", iso: "se", pool: "se-sto.pool.korvovpn.example", pubkey: "U2VydmVyU3RvY2tob2xtMDAwMDAwMDAwMDAwMDAwMDA=" },
  { name: "de-fra-1", city: "Frankfurt", country: "Germany", iso: "de", pool: "de-fra.pool.korvovpn.example", pubkey: "U2VydmVyRnJhbmtmdXJ0MDAwMDAwMDAwMDAwMDAwMDA=" },
  { name: "se-mal-1", city: "Malmo", country: "Sverige", iso: "se", pool: "se-mal.pool.korvovpn.example", pubkey: "U2VydmVyTWFsbW8wMDAwMDAwMDAwMDAwMDAwMDAwMDA=" },
  { name: "sg-sin-1", city: "Singapore", country: "Singapore", iso: "sg", pool: "sg-sin.pool.korvovpn.example", pubkey: "U2VydmVyU2luZ2Fwb3JlMDAwMDAwMDAwMDAwMDAwMDA=" },
  { name: "at-vie-1", city: "Vienna", country: "Austria", iso: "at", pool: "at-vie.pool.korvovpn.example", pubkey: "U2VydmVyVmllbm5hMDAwMDAwMDAwMDAwMDAwMDAwMDA=" },
];

export interface World {
  provider: StandInProvider;
  double: BridgeDouble;
  context: BrowserContext;
  page: Page;
  open(path?: string): Promise<Page>;
  close(): Promise<void>;
}

export async function newWorld(options: { platform?: string; colorScheme?: "light" | "dark" } = {}): Promise<World> {
  const provider = new StandInProvider({ locations: LOCATIONS });
  const port = await provider.listen();
  const double = new BridgeDouble(() => port);
  const context = await browser!.newContext({
    viewport: { width: 340, height: 620 },
    colorScheme: options.colorScheme ?? "light",
  });
  await double.attach(context, options.platform ?? "macos");
  // Uncaught exceptions and unhandled promise rejections of the page fail the test when its world
  // closes.
  const pageErrors: Error[] = [];
  const world: World = {
    provider,
    double,
    context,
    page: undefined as unknown as Page,
    async open(path = "/") {
      const page = await context.newPage();
      page.on("pageerror", (e) => pageErrors.push(e));
      await page.goto(`${assets!.origin}${path}`);
      world.page = page;
      return page;
    },
    async close() {
      await context.close();
      await provider.close();
      if (pageErrors.length > 0) {
        throw new Error(`uncaught in the page:\n${pageErrors.map((e) => e.stack ?? String(e)).join("\n")}`);
      }
    },
  };
  return world;
}

// Registers the usual hooks of a describe block: one browser for the block, a fresh world per
// test (handed to `use`, which may also prepare it), closed after the test.
export function worldPerTest(use: (world: World) => void): void {
  let current: World | undefined;
  beforeAll(startBrowser);
  afterAll(stopBrowser);
  beforeEach(async () => {
    current = undefined;
    current = await newWorld();
    use(current);
  });
  afterEach(() => current?.close());
}

export async function signIn(page: Page, username = "alice", password = "secret"): Promise<void> {
  await page.getByRole("button", { name: "I understand" }).click();
  await page.getByLabel("Username").fill(username);
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Sign in" }).click();
}

function keypair(): { publicKey: string; privateKey: string } {
  const secret = x25519.utils.randomSecretKey();
  return {
    privateKey: Buffer.from(secret).toString("base64"),
    publicKey: Buffer.from(x25519.getPublicKey(secret)).toString("base64"),
  };
}

// A user signed in at an earlier run: the account, its token and this device's key at the
// provider, and both records in the keychain.
// The start-up refresh of a stored session (see storedSession) has ended: its last step, the
// reconciliation, has written this device's name from the provider's list into the keychain. A
// test that looks at the order of later commands waits for this first, since the refresh's own
// requests and writes may otherwise land among them.
export async function startUpRefreshed(world: World): Promise<void> {
  await eventually(() => world.double.keychain.AccountInfo?.device_name).toBe("alice-laptop");
}

export function storedSession(
  world: World,
  options: { devices?: number; limit?: number; registered?: boolean; active?: boolean; selected?: boolean } = {},
) {
  const keys = keypair();
  const account = world.provider.addAccount({
    username: "alice",
    password: "secret",
    device_limit: options.limit ?? 5,
    is_active: options.active ?? true,
    devices: Array.from({ length: options.devices ?? 0 }, (_, i) => ({ device_name: `other-${i + 1}` })),
  });
  const token = "stored-token";
  world.provider.tokens.set(token, { key: token, id: "tok-1", username: "alice", device_name: "" });
  let device = undefined as (typeof account.devices)[number] | undefined;
  if (options.registered ?? true) {
    device = { ...account.devices[0], id: "dev-own", device_name: "alice-laptop", ipv4_address: "10.64.0.50", ipv6_address: "fd00:64::50", keys: [{ key: keys.publicKey }], token } as never;
    account.devices.push(device!);
  }
  world.double.keychain.AccountInfo = {
    username: "alice",
    id: "tok-1",
    device_name: "old-name",
    bearer_token: token,
    account_created_at: 1_700_000_000,
    account_expires_at: 1_933_459_200,
    ips: { allocated: account.devices.length, available: account.device_limit - account.devices.length },
    is_active: account.is_active,
  };
  world.double.keychain.WireGuardDefault = {
    id: "dev-own",
    ipv4_address: "10.64.0.50",
    ipv4_netmask: 32,
    ipv6_address: "fd00:64::50",
    ipv6_netmask: 128,
    endpoint_port: 51820,
    dns: ["10.64.0.1", "198.51.100.53", "198.51.100.53"],
    keys: { public_key: keys.publicKey, private_key: keys.privateKey },
    selected_location: options.selected ? { country: "Sweden", city: "Stockholm" } : null,
  };
  return { token, keys, account };
}
