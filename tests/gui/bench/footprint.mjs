// Footprint and start-up of KorvoVPN against a bare web-engine page of the same Qt (a benchmark,
// not a test), the page both with the engine's defaults (`bare`) and with KorvoVPN's own engine
// switches (`bare-switch`, the page's --engine-switches). Each round launches every variant once on one private desktop (Xvfb, openbox,
// trayer), in a rotating order so that the machine's load falls on all of them alike, and for each
// launch records:
//  - once the whole tree has gone idle (its CPU time stays flat), its "own PSS": every resident page
//    of the program and of every process it started counted once, shared out among those of its
//    processes that map it (page frames from /proc/<pid>/pagemap). The kernel's PSS
//    (/proc/<pid>/smaps_rollup, also recorded, with RSS) divides pages that other programs map
//    too, so on a machine where other copies of the engine run it drops by half or more and
//    swings from launch to launch; own PSS does not;
//  - the page's first paint and first contentful paint after launch: the paint entries of the
//    page's first document (performance API, read over page-level CDP after the memory is read)
//    plus its time origin, less the wall-clock time just before the program was spawned.
// Every line goes to stdout and is appended to RESULTS.md beside this file, with the load average.
//
//   node tests/gui/bench/footprint.mjs [--rounds N] [--note TEXT]
//   (to try the driver: [--results PATH] [--variants korvo,korvo-dark,bare,bare-switch])
//
// KORVO_APP_BINARY and KORVO_BARE_PAGE_BINARY name the programs (default: the build folder);
// KORVO_BEFORE_BINARY adds an earlier build of KorvoVPN to the same run.
// Round 0 starts each variant in a fresh home with a cold web profile; the summary leaves it out.
import { spawnSync } from 'node:child_process';
import { appendFileSync, closeSync, existsSync, mkdirSync, openSync, readFileSync, readSync, writeFileSync } from 'node:fs';
import { cpus } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import CDP from 'chrome-remote-interface';
import { Desktop, IDENTIFIER, KorvoApp, freePort, sleepUntil } from '../lib/desktop.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const REPO = resolve(HERE, '../../..');
const KORVO = process.env.KORVO_APP_BINARY ?? join(REPO, 'build/app/qt/KorvoVPN');
const BARE = process.env.KORVO_BARE_PAGE_BINARY ?? join(REPO, 'build/app/qt/korvo_bench_bare_page');
// The goals, and the same goals against the bare page measured in the same run (which the load of
// the machine moves less): a bare page had 227 MB PSS and its first contentful paint about 300 ms
// after launch on a quiet machine.
const GOAL = { pssMB: 250, fcpMs: 400, pssOverBareMB: 250 - 227, fcpOverBare: 400 / 300 };

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}
const ROUNDS = Number(option('rounds', '6'));
const NOTE = option('note', '');
// Only for trying the driver itself: another results file, a subset of the variants.
const RESULTS = option('results', join(HERE, 'RESULTS.md'));
const ONLY = option('variants', null)?.split(',');

// An earlier build of KorvoVPN to compare with in the same run, when given.
const BEFORE = process.env.KORVO_BEFORE_BINARY;

// [name, program, stored theme or null, arguments]
const VARIANTS = [
  ['korvo', KORVO, null, []],
  ['korvo-dark', KORVO, 'dark', []],
  ...(BEFORE ? [['before', BEFORE, null, []], ['before-dark', BEFORE, 'dark', []]] : []),
  ['bare', BARE, null, []],
  ['bare-switch', BARE, null, ['--engine-switches']],
].filter(([name]) => !ONLY || ONLY.includes(name));

const out = (line) => {
  console.log(line);
  appendFileSync(RESULTS, line + '\n');
};
const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const now = () => performance.timeOrigin + performance.now();
const mb = (kb) => kb / 1024;
const f1 = (v) => (v == null ? '-' : v.toFixed(1));
const f0 = (v) => (v == null ? '-' : String(Math.round(v)));
// A difference with its sign.
const sign = (v, digits = 1) => (v == null || Number.isNaN(v) ? '-' : `${v < 0 ? '−' : '+'}${Math.abs(v).toFixed(digits)}`);

// Utime plus stime of a process in clock ticks, or null once it is gone.
function cpuTicks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]);
  } catch (e) {
    return null;
  }
}

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch (e) {
    return null;
  }
}

// What a process of the tree is: the program itself, an engine helper by its --type, or a
// renderer (forked by a zygote, whose command line it keeps).
function kind(pid, root) {
  if (pid === root) return 'main';
  try {
    const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    const type = cmd.find((a) => a.startsWith('--type='))?.slice(7);
    if (type === 'zygote' && parentOf(pid) !== root) return 'renderer';
    return type ?? cmd[0].split('/').pop();
  } catch (e) {
    return 'gone';
  }
}

function memory(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0);
    return { pss: field('Pss'), rss: field('Rss') };
  } catch (e) {
    return null;
  }
}

const tree = (app) => [app.proc.pid, ...app.descendants()];

// The physical pages each process has resident (page frame numbers from /proc/<pid>/pagemap, for
// the mappings that smaps shows resident), or null once it is gone.
function residentFrames(pid) {
  let smaps;
  try {
    smaps = readFileSync(`/proc/${pid}/smaps`, 'utf8');
  } catch (e) {
    return null;
  }
  const ranges = [];
  let range = null;
  for (const line of smaps.split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
    if (head) {
      range = [parseInt(head[1], 16), parseInt(head[2], 16)];
      continue;
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line);
    if (rss && range && Number(rss[1]) > 0) ranges.push(range);
  }
  const frames = new Set();
  let fd;
  try {
    fd = openSync(`/proc/${pid}/pagemap`, 'r');
  } catch (e) {
    return null;
  }
  const chunk = Buffer.alloc(1 << 20);
  try {
    for (const [start, end] of ranges) {
      for (let page = start / 4096; page < end / 4096;) {
        const count = Math.min(chunk.length / 8, end / 4096 - page);
        const got = readSync(fd, chunk, 0, count * 8, page * 8);
        for (let i = 0; i + 8 <= got; i += 8) {
          const high = chunk.readUInt32LE(i + 4);
          if (high & 0x80000000) frames.add((high & 0x7fffff) * 0x100000000 + chunk.readUInt32LE(i));
        }
        page += count;
      }
    }
  } catch (e) {
    return null;
  } finally {
    closeSync(fd);
  }
  return frames;
}

// The tree's own proportional set size: every resident page of the tree counts once, shared out
// among the tree's processes that map it. Unlike the kernel's PSS, pages that other programs on the
// machine also map (the engine's library, when other helpers run it too) count in full, so the
// figure does not drop when the machine runs more of the same.
function ownPss(pids) {
  const framesOf = new Map();
  for (const pid of pids) {
    const frames = residentFrames(pid);
    if (frames) framesOf.set(pid, frames);
  }
  const mappers = new Map();
  for (const frames of framesOf.values()) for (const f of frames) mappers.set(f, (mappers.get(f) ?? 0) + 1);
  const share = new Map();
  for (const [pid, frames] of framesOf) {
    let pages = 0;
    for (const f of frames) pages += 1 / mappers.get(f);
    share.set(pid, (pages * 4096) / 1024);  // kB
  }
  return share;
}

// Waits until the program and its helpers, with a renderer among them, have used at most 40 ms of
// CPU time over 2 s and their set has not changed; gives up after 60 s (the line says so).
async function waitIdle(app, started) {
  const samples = [];
  const deadline = started + 60_000;
  for (;;) {
    const pids = tree(app);
    const ticks = pids.map(cpuTicks).reduce((a, t) => a + (t ?? 0), 0);
    samples.push({ at: now(), pids: pids.join(','), ticks, renderer: pids.some((p) => kind(p, app.proc.pid) === 'renderer') });
    while (samples.length > 1 && samples[0].at < samples[samples.length - 1].at - 2000) samples.shift();
    const first = samples[0];
    const last = samples[samples.length - 1];
    if (app.proc.exitCode !== null || app.proc.signalCode !== null) throw new Error(`the program ended: ${app.stderr.slice(-2000)}`);
    if (last.renderer && last.at - first.at >= 1900 && samples.every((s) => s.pids === last.pids) &&
        last.ticks - first.ticks <= 4) {
      return { idle: true, after: last.at - started };
    }
    if (now() > deadline) return { idle: false, after: now() - started };
    await new Promise((r) => setTimeout(r, 250));
  }
}

// The paint entries of the page's first document, and its time origin (epoch milliseconds).
async function pageTiming(app) {
  const target = await sleepUntil(async () => {
    const list = await CDP.List({ host: '127.0.0.1', port: app.port });
    return list.find((t) => t.type === 'page' && !t.url.startsWith('devtools://'));
  }, 'the page over CDP', 30_000);
  const client = await CDP({ host: '127.0.0.1', port: app.port, target });
  try {
    const { result, exceptionDetails } = await client.Runtime.evaluate({
      awaitPromise: true,
      returnByValue: true,
      expression: `new Promise((resolve) => {
        const paints = Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]));
        const nav = performance.getEntriesByType('navigation')[0];
        const value = { origin: performance.timeOrigin, type: nav ? nav.type : null, paints, lcp: null,
          url: location.href.slice(0, 40) };
        // Largest contentful paint comes only through an observer of buffered entries.
        try {
          new PerformanceObserver((list) => {
            const e = list.getEntries();
            if (e.length) value.lcp = e[e.length - 1].startTime;
            resolve(value);
          }).observe({ type: 'largest-contentful-paint', buffered: true });
        } catch (e) {}
        setTimeout(() => resolve(value), 500);
      })`,
    });
    if (exceptionDetails) throw new Error(JSON.stringify(exceptionDetails));
    return result.value;
  } finally {
    await client.close();
  }
}

async function stop(app) {
  const pids = tree(app);
  if (app.proc.exitCode === null && app.proc.signalCode === null) {
    process.kill(app.proc.pid, 'SIGTERM');
    const timer = setTimeout(() => app.proc.kill('SIGKILL'), 15_000);
    await app.exited;
    clearTimeout(timer);
  }
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch (e) {}
  }
  await sleepUntil(() => pids.every((p) => !existsSync(`/proc/${p}`)), 'the helpers to end', 30_000).catch(() => {});
}

function homeFor(desktop, name, theme) {
  const home = join(desktop.dir, `home-${name}`);
  const config = join(home, '.config', IDENTIFIER);
  mkdirSync(config, { recursive: true });
  if (theme) writeFileSync(join(config, 'configuration.json'), JSON.stringify({ Theme: { value: theme } }));
  return home;
}

async function measure(desktop, round, [name, program, theme, args]) {
  const app = new KorvoApp();
  app.prepare(desktop, { home: homeFor(desktop, name, theme) });
  app.port = await freePort();
  const load = loadavg();
  const started = now();
  app.start(program, args);
  try {
    const idle = await waitIdle(app, started);
    const pids = tree(app);
    const own = ownPss(pids);
    const parts = pids.map((p) => ({ kind: kind(p, app.proc.pid), mem: memory(p), own: own.get(p) }))
      .filter((p) => p.mem && p.own != null);
    const pss = parts.reduce((a, p) => a + p.mem.pss, 0);
    const rss = parts.reduce((a, p) => a + p.mem.rss, 0);
    const ownTotal = parts.reduce((a, p) => a + p.own, 0);
    const timing = await pageTiming(app);
    const since = (t) => (t == null ? null : timing.origin + t - started);
    const record = {
      round, name, load, own: mb(ownTotal), pss: mb(pss), rss: mb(rss), procs: parts.length,
      nav: since(0), fp: since(timing.paints['first-paint']), fcp: since(timing.paints['first-contentful-paint']),
      lcp: since(timing.lcp), idle,
    };
    out(`- round ${round} | ${name.padEnd(11)} | load ${load} | own PSS ${f1(record.own)} MB ` +
      `(${parts.map((p) => `${p.kind} ${f1(mb(p.own))}`).join(', ')}) | kernel PSS ${f1(record.pss)} MB ` +
      `(${parts.map((p) => f1(mb(p.mem.pss))).join(', ')}) | RSS ${f1(record.rss)} MB | ` +
      `${record.procs} processes | navigation ${f0(record.nav)} ms, first paint ${f0(record.fp)} ms, ` +
      `first contentful paint ${f0(record.fcp)} ms, largest contentful paint ${f0(record.lcp)} ms after launch | ` +
      `${idle.idle ? 'idle' : 'NOT idle'} after ${(idle.after / 1000).toFixed(1)} s | ${timing.type} ${timing.url}`);
    return record;
  } finally {
    await stop(app);
  }
}

const median = (values) => {
  const v = values.filter((x) => x != null).sort((a, b) => a - b);
  if (!v.length) return null;
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};

async function main() {
  for (const [, program] of VARIANTS) if (!existsSync(program)) throw new Error(`${program} is not built`);
  if (!existsSync(RESULTS)) writeFileSync(RESULTS, '# Footprint and start-up: every run of footprint.mjs\n');
  const commit = spawnSync('git', ['-C', REPO, 'log', '-1', '--format=%h %s'], { encoding: 'utf8' }).stdout.trim();
  const dirty = spawnSync('git', ['-C', REPO, 'status', '--porcelain', '--untracked-files=no'], { encoding: 'utf8' }).stdout.trim();
  const qt = spawnSync('dpkg-query', ['-W', '-f', '${Version}', 'libqt6webenginecore6'], { encoding: 'utf8' }).stdout.trim();
  out('');
  out(`## Run of ${new Date().toISOString()}`);
  out(`Commit ${commit}${dirty ? ' (with uncommitted changes)' : ''}; Qt WebEngine ${qt}; ${cpus().length} cores; ` +
    `${ROUNDS} rounds; load average at start ${loadavg()}${NOTE ? `; ${NOTE}` : ''}`);
  out('');
  const desktop = await Desktop.start();
  const records = [];
  try {
    for (let round = 0; round < ROUNDS; round++) {
      for (let i = 0; i < VARIANTS.length; i++) {
        records.push(await measure(desktop, round, VARIANTS[(i + round) % VARIANTS.length]));
      }
    }
  } finally {
    await desktop.stop();
  }
  out('');
  out(`Medians of rounds 1 to ${ROUNDS - 1} (round 0 starts from fresh homes); load average at the end ${loadavg()}:`);
  const summary = {};
  for (const [name] of VARIANTS) {
    const rs = records.filter((r) => r.name === name && r.round > 0);
    summary[name] = {
      own: median(rs.map((r) => r.own)), pss: median(rs.map((r) => r.pss)),
      fcp: median(rs.map((r) => r.fcp)), fp: median(rs.map((r) => r.fp)),
    };
    const range = (key, f) => `${f(Math.min(...rs.map((r) => r[key] ?? Infinity)))}–${f(Math.max(...rs.map((r) => r[key] ?? -Infinity)))}`;
    out(`- ${name.padEnd(11)} own PSS ${f1(summary[name].own)} MB (${range('own', f1)}), kernel PSS ` +
      `${f1(summary[name].pss)} MB (${range('pss', f1)}), first contentful paint ${f0(summary[name].fcp)} ms ` +
      `(${range('fcp', f0)}), first paint ${f0(summary[name].fp)} ms`);
  }
  const met = (ok) => (ok ? 'met' : 'NOT met');
  const against = (k, b) => `own PSS ${sign(k.own - b.own)} MB (×${(k.own / b.own).toFixed(2)}), first contentful ` +
    `paint ${sign(k.fcp - b.fcp, 0)} ms (×${(k.fcp / b.fcp).toFixed(2)})`;
  for (const name of ['korvo', 'korvo-dark', 'before', 'before-dark'].filter((n) => summary[n] && summary.bare)) {
    const k = summary[name];
    const b = summary.bare;
    out(`- ${name} against bare: ${against(k, b)}; goals against the bare page: own PSS ≤ bare + ` +
      `${GOAL.pssOverBareMB} MB ${met(k.own - b.own <= GOAL.pssOverBareMB)}, first contentful paint ≤ bare × ` +
      `${GOAL.fcpOverBare.toFixed(2)} ${met(k.fcp / b.fcp <= GOAL.fcpOverBare)}; absolute goals (for a quiet machine): ` +
      `PSS ≤ ${GOAL.pssMB} MB ${met(k.own <= GOAL.pssMB)} as own PSS, first contentful paint ≤ ${GOAL.fcpMs} ms ` +
      `${met(k.fcp <= GOAL.fcpMs)}`);
  }
  // The goals were set against a bare page with the engine's defaults; against the page with the
  // same switches the differences alone.
  for (const name of ['korvo', 'korvo-dark', 'before', 'before-dark', 'bare'].filter((n) => summary[n] && summary['bare-switch'])) {
    out(`- ${name} against bare-switch: ${against(summary[name], summary['bare-switch'])}`);
  }
}

main().catch((e) => {
  out(`- the run failed: ${String(e.stack ?? e).split('\n').slice(0, 3).join(' ')}`);
  process.exitCode = 1;
});
