// The system calls of one key's echo through vostrel-web, process by
// process: a page's WebSocket types KEYS single keys into cat, each once
// the last one's echo has come (acknowledged as the page acknowledges
// output), while strace counts the calls of the
// monitor, the network process, the screen process and the daemon.
// Prints strace's summaries and the calls per key. Runs in the sandbox
// beside the real daemon: run_in_sandbox node bench/echo_trace.mjs

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';

import { admit, daemonPid, networkPid, startServer, terminalSocket } from '../web/tests/harness.mjs';

const KEYS = Number(process.env.VOSTREL_TRACE_KEYS || 200);
const quiet = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

const server = await startServer();
const login = await admit(server);
const ws = terminalSocket(server, login);
let received = '';
let waiter = null;
// Acknowledged as the page does (output.js): at once from 4096 bytes on,
// less after up to a second.
let unacknowledged = 0;
let ackTimer = null;
const flush = () => {
  clearTimeout(ackTimer);
  ackTimer = null;
  if (unacknowledged > 0) ws.send(JSON.stringify({ type: 'ack', bytes: unacknowledged }));
  unacknowledged = 0;
};
ws.on('message', (data, binary) => {
  if (!binary) return;
  received += data.toString('latin1');
  unacknowledged += data.length;
  if (unacknowledged >= 4096) flush();
  else if (!ackTimer) ackTimer = setTimeout(flush, 1000);
  if (waiter) waiter();
});
await once(ws, 'open');
ws.send(JSON.stringify({ type: 'resize', cols: 80, rows: 24 }));
ws.send(JSON.stringify({ type: 'input', data: 'exec cat\r' }));
await quiet(3000);
const screenPid = Number(server.log().match(/the screen process runs as \S+ \(pid (\d+)\)/)[1]);
const processes = { monitor: server.proc.pid, network: networkPid(server), screen: screenPid, daemon: daemonPid() };
const tracers = Object.entries(processes).map(([name, pid]) => {
  const tracer = spawn('strace', ['-c', '-S', 'calls', '-o', `/tmp/trace-${name}`, '-p', String(pid)], { stdio: 'ignore' });
  return { name, tracer };
});
await quiet(1500);  // attached
for (let i = 0; i < KEYS; i += 1) {
  received = '';
  const echoed = new Promise((resolve) => { waiter = () => { if (received.includes('x')) resolve(); }; });
  ws.send(JSON.stringify({ type: 'input', data: 'x' }));
  await echoed;
  await quiet(10);
}
for (const { tracer } of tracers) tracer.kill('SIGINT');
await Promise.all(tracers.map(({ tracer }) => once(tracer, 'exit')));
let total = 0;
for (const { name } of tracers) {
  const summary = readFileSync(`/tmp/trace-${name}`, 'utf8');
  const calls = Number((summary.match(/^100\.00\s+\S+\s+\S+\s+(\d+)/m) || summary.match(/total\s*$/m) || [0, 0])[1]);
  total += calls;
  console.log(`\n${name} (pid ${processes[name]}): ${calls} calls, ${(calls / KEYS).toFixed(1)} a key\n${summary}`);
}
console.log(`all four: ${(total / KEYS).toFixed(1)} calls a key`);
ws.close();
await server.stop();
