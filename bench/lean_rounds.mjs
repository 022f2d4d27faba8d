// Two builds of the daemon and vostrel-web side by side, and the bare
// WebSocket terminal (bench/bare_ws.cpp), each in a sandbox of its own per
// run (the daemon is the build's), in rounds whose order turns:
// web_bench.mjs's lean figures, and within each round the ratios of after
// to before and of after to the bare terminal. Usage, as root:
// node bench/lean_rounds.mjs BEFORE_BUILD AFTER_BUILD [ROUNDS]
// (build folders of the default preset, with run_in_sandbox built; the
// bare terminal is AFTER_BUILD's).

import { execFileSync } from 'node:child_process';

const [before, after, rounds = '3'] = process.argv.slice(2);
const bench = new URL('web_bench.mjs', import.meta.url).pathname;
const run = (build, section) => JSON.parse(execFileSync(`${build}/tests/run_in_sandbox`, ['node', bench], {
  env: { ...process.env, VOSTREL_BUILD: build, VOSTREL_PAGE: `${after}/page`, VOSTREL_WEB_BENCH: section },
  stdio: ['ignore', 'pipe', 'inherit'],
}).toString().trim().split('\n').at(-1));
const runs = { before: () => run(before, 'lean'), after: () => run(after, 'lean'), bare: () => run(after, 'bare') };

const figures = [
  ['echo alone (µs)', (f) => f.echo],
  ['echo beside 15 idle terminals (µs)', (f) => f.beside],
  ['CPU per MiB of colour, daemon (bare: its server) (ms)', (f) => f.cpu[0]],
  ['CPU per MiB, monitor (ms)', (f) => f.cpu[1]],
  ['CPU per MiB, network process (ms)', (f) => f.cpu[2]],
  ['CPU per MiB, screen process (ms)', (f) => f.cpu[3]],
  ['CPU per MiB, daemon + monitor (ms)', (f) => f.cpu[0] + f.cpu[1]],
  ['CPU per MiB, all four (ms)', (f) => f.cpu.reduce((a, b) => a + b, 0)],
  ['PSS, daemon and vostrel-web, 16 terminals (kB)', (f) => f.memory.server],
  ['PSS, the whole server side with the holders (kB)', (f) => f.memory.server + f.memory.holders],
  ['PSS, a holder (kB)', (f) => f.memory.holder],
  ['new terminal to its first output (ms)', (f) => f.spawn],
];
const results = [];
const order = Object.keys(runs);
for (let round = 0; round < Number(rounds); round += 1) {
  const result = {};
  for (let i = 0; i < order.length; i += 1) {
    const which = order[(round + i) % order.length];
    result[which] = runs[which]();
  }
  results.push(result);
}
const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : '-');
console.log(`| figure | ${results.map((_, i) => `round ${i}: before, after, bare; after/before, after/bare`).join(' | ')} |`);
console.log(`|---|${results.map(() => '---').join('|')}|`);
for (const [name, of] of figures) {
  const cells = results.map(({ before: b, after: a, bare }) => `${of(b).toFixed(1)}, ${of(a).toFixed(1)}, ${of(bare).toFixed(1)}; `
    + `${ratio(of(a), of(b))}, ${ratio(of(a), of(bare))}`);
  console.log(`| ${name} | ${cells.join(' | ')} |`);
}
