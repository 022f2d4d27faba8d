// The churn test's mix for as long as asked (scripts/soak MINUTES): 16
// terminals, half flooding, pages leaving and coming back at any moment.
// Every terminal's stream and every typed line is checked; what fails is
// counted and the terminal goes on with a fresh check. Every 10 s the
// daemon's, the monitor's and the network process's memory and descriptors
// are sampled; the end prints a table of both.

import { readdirSync, readFileSync, readlinkSync } from 'node:fs';

import { startServer } from './harness.mjs';
import { admitted, churn, subjects } from './pagelike.mjs';

const minutes = Number(process.argv[2] || 30);
const SAMPLE_MS = 10000;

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

const server = await startServer(['--max-terminals', '16', '--max-account-terminals', '16', '--grace', '60']);
const samples = { daemon: [], monitor: [], network: [] };
const failures = { stream: 0, typed: 0, cycle: 0 };
let cycles = 0;
let bytes = 0;
let left = 0;
try {
  const list = await subjects(server, await admitted(server), 16);
  const end = Date.now() + minutes * 60000;
  let nextSample = 0;
  while (Date.now() < end) {
    if (Date.now() >= nextSample) {
      for (const [name, pid] of Object.entries(processes(server))) {
        const s = sample(pid);
        if (s) samples[name].push(s);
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

const crashes = (server.log().match(/the network process has ended/g) || []).length;
console.log(`${minutes} min, ${cycles} cycles (a page leaving and another coming back), ` +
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
process.exit(failures.cycle + failures.stream + failures.typed + crashes === 0 ? 0 : 1);
