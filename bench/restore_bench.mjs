// How fast a reload is shown its screen while other terminals keep the
// screen process busy: a quiet terminal reloaded again and again beside 15
// full-speed floods, then beside a DECALN flood at the largest size (each
// DECALN writes every cell of the screen). Prints the restore's p50 and p99
// (from the reload's open to its screen) and how many reloads got the kept
// output in place of their screen, then the screen process's CPU per MiB of
// colour output. Runs in the sandbox beside the real daemon (scripts/bench).

import { readFileSync } from 'node:fs';

import { startServer } from '../web/tests/harness.mjs';
import { admitted, openPage, PageClient, pause } from '../web/tests/pagelike.mjs';

const RELOADS = Number(process.env.VOSTREL_BENCH_RELOADS || 60);

function percentiles(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];
  return { p50: at(0.5), p99: at(0.99) };
}

// The quiet terminal reloaded: the time to its screen, or null when the
// kept output came in its place.
async function reloads(server, login, quiet) {
  const times = [];
  let page = quiet;
  for (let i = 0; i < RELOADS; i += 1) {
    await page.leave();
    const started = process.hrtime.bigint();
    page = await new PageClient(server, login, { reattach: quiet.reattach, fresh: true, drawMs: 0 }).open();
    const shown = () => page.notes.some((n) => n.type === 'screen');
    while (!shown() && page.frames.length === 0) await pause(1);
    times.push(shown() ? Number(process.hrtime.bigint() - started) / 1e6 : null);
  }
  await page.leave();
  const shownTimes = times.filter((t) => t !== null);
  return { ...percentiles(shownTimes), kept: times.length - shownTimes.length };
}

function screenPid(server) {
  return Number([...server.log().matchAll(/the screen process runs as \S+ \(pid (\d+)\)/g)].at(-1)[1]);
}

// User and system ticks of a process.
function ticks(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

// The parse follows the output: waits until the process is idle, and
// returns its ticks then.
async function settled(pid) {
  let last = ticks(pid);
  for (;;) {
    await pause(500);
    const now = ticks(pid);
    if (now === last) return now;
    last = now;
  }
}

async function quietTerminal(server, login) {
  const quiet = await openPage(server, login);
  await quiet.waitFor(/\$ $/);
  quiet.type('seq 1 30; echo quiet-$((6*7))\r');
  await quiet.waitFor(/quiet-42\r\n/);
  return quiet;
}

async function besideFloods(rows) {
  const server = await startServer(['--max-terminals', '16', '--max-account-terminals', '16']);
  try {
    const login = await admitted(server);
    const quiet = await quietTerminal(server, login);
    const floods = [];
    for (let i = 0; i < 15; i += 1) {
      const page = await openPage(server, login);
      page.drawMs = 0;
      page.type('while :; do printf "\\033[1;3%dm%s\\033[0m colour \\033[38;5;%dmline\\033[0m\\n" 1 $RANDOM 200; done\r');
      floods.push(page);
    }
    await pause(2000);
    rows.push(['beside 15 colour floods', await reloads(server, login, quiet)]);
    for (const f of floods) await f.leave();
  } finally {
    await server.stop();
  }
}

async function besideAlignment(rows) {
  const server = await startServer(['--max-terminals', '4']);
  try {
    const login = await admitted(server);
    const quiet = await quietTerminal(server, login);
    const flood = await openPage(server, login);
    flood.drawMs = 0;
    flood.resize(640, 240);
    flood.type("while :; do printf '\\033#8%.0s' $(seq 1000); done\r");
    await pause(2000);
    rows.push(['beside a DECALN flood at 640x240', await reloads(server, login, quiet)]);
    await flood.leave();
  } finally {
    await server.stop();
  }
}

async function screenCpu() {
  const server = await startServer(['--max-terminals', '4']);
  try {
    const login = await admitted(server);
    const page = await openPage(server, login);
    page.drawMs = 0;
    await page.waitFor(/\$ $/);
    // A file of colour text first, then its cat timed alone.
    page.type("for i in $(seq 200000); do printf '\\033[1;3%dm%d\\033[0m \\033[38;5;%dm\\344\\270\\255 colour\\033[0m and text\\n' $((i%8)) $i $((i%256)); done > colour.txt; echo ma''de\r");
    await page.waitFor(/made\r\n/, 600000);
    await settled(screenPid(server));
    const pid = screenPid(server);
    const before = ticks(pid);
    const from = page.received();
    page.type("cat colour.txt; echo cp''u-done\r");
    await page.waitFor(/cpu-done\r\n/, 600000);
    const last = await settled(pid);
    const mib = (page.received() - from) / (1 << 20);
    const ms = ((last - before) * 1000) / 100;  // USER_HZ
    await page.leave();
    return ms / mib;
  } finally {
    await server.stop();
  }
}

const rows = [];
await besideFloods(rows);
await besideAlignment(rows);
console.log('| restore of a quiet terminal | p50 (ms) | p99 (ms) | kept output instead |');
console.log('|---|---|---|---|');
for (const [name, r] of rows) {
  console.log(`| ${name} | ${r.p50?.toFixed(1)} | ${r.p99?.toFixed(1)} | ${r.kept} of ${RELOADS} |`);
}
console.log(`\nthe screen process's CPU per MiB of colour output: ${(await screenCpu()).toFixed(1)} ms`);
