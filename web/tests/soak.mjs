// The churn test's mix for as long as asked (scripts/soak MINUTES): 16
// terminals, half flooding, pages leaving and coming back at any moment,
// and every 2 minutes a fault, in turn: the screen process killed, the
// monitor stopped for a second, the network process killed. Every
// terminal's stream and every typed line is checked; what fails is counted
// and the terminal goes on with a fresh check. Every 10 s the daemon's, the
// monitor's and the network process's memory and descriptors are sampled;
// the end prints a table of both, and the monitor's growth after warm-up.

import { readdirSync, readFileSync, readlinkSync } from 'node:fs';

import { startServer } from './harness.mjs';
import { admitted, churn, pause, subjects } from './pagelike.mjs';

const minutes = Number(process.argv[2] || 30);
const SAMPLE_MS = 10000;
const FAULT_EVERY_MS = Number(process.argv[3] || 120) * 1000;  // scripts/soak MINUTES SECONDS: a fault this often
const WARM_UP_MS = Math.min(300000, minutes * 60000 / 4);  // the monitor's memory after it is the base of its growth

function processes(server) {
  const own = readlinkSync('/proc/self/ns/mnt');
  const found = { monitor: server.proc.pid };
  const networks = [...server.log().matchAll(/the network process runs as \S+ \(pid (\d+)\)/g)];
  found.network = Number(networks[networks.length - 1][1]);
  for (const entry of readdirSync('/proc')) {
    try {
      if (/^\d+$/.test(entry) && readFileSync(`/proc/${entry}/comm`, 'utf8') === 'vostreld\n' &&
          readlinkSync(`/proc/${entry}/ns/mnt`) === own) found.daemon = Number(entry);
    } catch { /* gone meanwhile */ }
  }
  return found;
}

function sample(pid) {
  try {
    const rss = Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);
    return { rss, fds: readdirSync(`/proc/${pid}/fd`).length };
  } catch {
    return null;
  }
}

// Zombies that the daemon or vostrel-web has not collected.
function zombies(parents) {
  let count = 0;
  for (const entry of readdirSync('/proc')) {
    try {
      const stat = /^\d+$/.test(entry) ? readFileSync(`/proc/${entry}/stat`, 'utf8') : '';
      const [, state, parent] = stat.match(/\) (\S) (\d+)/) || [];
      if (state === 'Z' && parents.includes(Number(parent))) count += 1;
    } catch { /* gone meanwhile */ }
  }
  return count;
}

const pidOf = (server, what) => Number([...server.log().matchAll(new RegExp(`the ${what} process runs as \\S+ \\(pid (\\d+)\\)`, 'g'))].at(-1)[1]);

// Each fault, once the processes have taken it, leaves the pages as they
// were: a killed network process's pages come back to their terminals.
const FAULTS = [
  ['the screen process killed', async (server) => { process.kill(pidOf(server, 'screen'), 'SIGKILL'); }],
  ['the monitor stopped for 1 s', async (server) => {
    process.kill(server.proc.pid, 'SIGSTOP');
    await pause(1000);
    process.kill(server.proc.pid, 'SIGCONT');
  }],
  ['the network process killed', async (server, list) => {
    process.kill(pidOf(server, 'network'), 'SIGKILL');
    networksKilled += 1;
    // Where each stream resumes is the resilience test's to check: here
    // each page comes back, and its checks start afresh.
    for (const s of list) {
      while (!s.page.closed) await pause(10);
      await s.recover();
    }
  }],
];

const server = await startServer(['--max-terminals', '16', '--max-account-terminals', '16', '--grace', '60']);
const samples = { daemon: [], monitor: [], network: [] };
const failures = { stream: 0, typed: 0, cycle: 0 };
let cycles = 0;
let faults = 0;
let networksKilled = 0;
let bytes = 0;
let left = 0;
try {
  const list = await subjects(server, await admitted(server), 16);
  const start = Date.now();
  const end = start + minutes * 60000;
  let nextSample = 0;
  let nextFault = start + FAULT_EVERY_MS;
  while (Date.now() < end) {
    if (Date.now() >= nextFault) {
      const [what, run] = FAULTS[faults % FAULTS.length];
      console.error(`${((Date.now() - start) / 60000).toFixed(1)} min: ${what}`);
      await run(server, list);
      faults += 1;
      nextFault = Date.now() + FAULT_EVERY_MS;
    }
    if (Date.now() >= nextSample) {
      for (const [name, pid] of Object.entries(processes(server))) {
        const s = sample(pid);
        if (s) samples[name].push({ ...s, at: Date.now() - start });
      }
      nextSample = Date.now() + SAMPLE_MS;
    }
    try {
      await churn(server, list, cycles);
    } catch (e) {
      failures[/stream|counter|differs/.test(e.message) ? 'stream' : 'cycle'] += 1;
      console.error(e.message.split('\n')[0]);
      for (const s of list) await s.recover();
    }
    cycles += 1;
  }
  for (const s of list) {
    try {
      await s.finish();
      bytes += s.stream.length;
      if (!s.flooding) {
        const echoed = s.echoed();
        const wanted = s.typedLines();
        failures.typed += echoed.filter((n, i) => n !== wanted[i]).length + Math.max(0, wanted.length - echoed.length);
      }
    } catch (e) {
      failures.stream += 1;
      console.error(e.message.split('\n')[0]);
    }
  }
  left = zombies(Object.values(processes(server)));
} finally {
  await server.stop();
}

// The network process killed on purpose is no crash.
const crashes = (server.log().match(/the network process has ended/g) || []).length - networksKilled;
console.log(`${minutes} min, ${cycles} cycles (a page leaving and another coming back), ${faults} faults, ` +
  `${(bytes / 1048576).toFixed(0)} MiB checked`);
console.log(`errors: ${failures.cycle} cycles failed, ${failures.stream} streams with lost or wrong bytes, ` +
  `${failures.typed} typed lines lost; network process crashes: ${crashes}; uncollected children at the end: ${left}`);
console.log('\n| process | samples | RSS first | RSS last | RSS most | descriptors first | last | most |');
console.log('|---|---|---|---|---|---|---|---|');
for (const [name, list] of Object.entries(samples)) {
  if (list.length === 0) continue;
  const kb = (v) => `${(v / 1024).toFixed(1)} MiB`;
  const most = (key) => Math.max(...list.map((s) => s[key]));
  console.log(`| ${name} | ${list.length} | ${kb(list[0].rss)} | ${kb(list[list.length - 1].rss)} | ${kb(most('rss'))} | ` +
    `${list[0].fds} | ${list[list.length - 1].fds} | ${most('fds')} |`);
}
const warm = samples.monitor.filter((x) => x.at >= WARM_UP_MS);
if (warm.length > 0) {
  const mib = (v) => (v / 1024).toFixed(1);
  const most = Math.max(...warm.map((x) => x.rss));
  // What it holds between bursts: the median of ten samples, at the start
  // after warm-up and at the end; a burst (a process replaced and replayed
  // to) shows in the most, and is given back.
  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  const first = median(warm.slice(0, 10).map((x) => x.rss));
  const last = median(warm.slice(-10).map((x) => x.rss));
  console.log(`\nthe monitor after warm-up: ${mib(first)} MiB, at the end ${mib(last)} MiB (medians of ten samples): ` +
    `grew ${mib(last - first)} MiB; at most ${mib(most)} MiB, ${mib(most - last)} MiB above the end, in a burst`);
}
process.exit(failures.cycle + failures.stream + failures.typed + crashes === 0 ? 0 : 1);
