// Two builds of the daemon and vostrel-web side by side, each in a sandbox
// of its own per run (the daemon is the build's), in rounds whose order
// turns: web_bench.mjs's lean figures, and each figure's ratio within a
// round. Usage, as root: node bench/lean_rounds.mjs BEFORE_BUILD AFTER_BUILD [ROUNDS]
// (build folders of the default preset, with run_in_sandbox built).

import { execFileSync } from 'node:child_process';

const [before, after, rounds = '3'] = process.argv.slice(2);
const bench = new URL('web_bench.mjs', import.meta.url).pathname;
const run = (build) => JSON.parse(execFileSync(`${build}/tests/run_in_sandbox`, ['node', bench], {
  env: { ...process.env, VOSTREL_BUILD: build, VOSTREL_PAGE: `${after}/page`, VOSTREL_WEB_BENCH: 'lean' },
  stdio: ['ignore', 'pipe', 'inherit'],
}).toString().trim().split('\n').at(-1));

const figures = [
  ['echo alone (µs)', (f) => f.echo],
  ['echo beside 15 idle terminals (µs)', (f) => f.beside],
  ['CPU per MiB of colour, daemon (ms)', (f) => f.cpu[0]],
  ['CPU per MiB, monitor (ms)', (f) => f.cpu[1]],
  ['CPU per MiB, network process (ms)', (f) => f.cpu[2]],
  ['CPU per MiB, screen process (ms)', (f) => f.cpu[3]],
  ['CPU per MiB, daemon + monitor (ms)', (f) => f.cpu[0] + f.cpu[1]],
  ['CPU per MiB, all four (ms)', (f) => f.cpu.reduce((a, b) => a + b, 0)],
  ['PSS, daemon and vostrel-web, 16 terminals (kB)', (f) => f.memory.server],
  ['PSS, a holder (kB)', (f) => f.memory.holder],
  ['new terminal to its first output (ms)', (f) => f.spawn],
];
const results = [];
for (let round = 0; round < Number(rounds); round += 1) {
  const result = {};
  for (const which of round % 2 === 0 ? ['before', 'after'] : ['after', 'before'])
    result[which] = run(which === 'before' ? before : after);
  results.push(result);
}
console.log(`| figure | ${results.map((_, i) => `round ${i}: before, after, ratio`).join(' | ')} |`);
console.log(`|---|${results.map(() => '---').join('|')}|`);
for (const [name, of] of figures) {
  const cells = results.map(({ before: b, after: a }) => `${of(b).toFixed(1)}, ${of(a).toFixed(1)}, ${(of(a) / of(b)).toFixed(2)}`);
  console.log(`| ${name} | ${cells.join(' | ')} |`);
}
