// vostrel-web measured as a page drives it, beside the daemon driven
// directly over its socket, in the same run: key echo of one typing
// terminal while 15 others are open and idle, and throughput of one
// terminal. Runs in the sandbox beside the real daemon (scripts/bench).

import { once } from 'node:events';
import http from 'node:http';
import net from 'node:net';

import WebSocket from '../web/tests/node_modules/ws/wrapper.mjs';
import { startServer } from '../web/tests/harness.mjs';

const KEYS = Number(process.env.VOSTREL_BENCH_KEYS || 200);
const THROUGHPUT_BYTES = 64 * 1024 * 1024;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return { median: sorted[Math.floor(sorted.length / 2)], p99: sorted[Math.floor(sorted.length * 0.99)] };
}

async function admit(server) {
  const response = await new Promise((resolve) => { http.get(server.url, resolve); });
  response.resume();
  return response.headers['set-cookie'][0].split(';')[0];
}

// A page's WebSocket: output frames acknowledged as a page acknowledges them.
async function page(server, cookie) {
  const ws = new WebSocket(`${server.base.replace('http', 'ws')}ws`,
    { headers: { Cookie: cookie, Origin: new URL(server.base).origin } });
  const terminal = { ws, received: '', waiters: [] };
  ws.on('message', (data, binary) => {
    if (!binary) return;
    terminal.received += data.toString('latin1');
    ws.send(JSON.stringify({ type: 'ack', bytes: data.length }));
    for (const waiter of terminal.waiters.splice(0)) waiter();
  });
  await once(ws, 'open');
  ws.send(JSON.stringify({ type: 'resize', cols: 80, rows: 24 }));
  return terminal;
}

function until(terminal, check) {
  return new Promise((resolve) => {
    const test = () => (check() ? resolve() : terminal.waiters.push(test));
    test();
  });
}

function type(terminal, keys) {
  terminal.ws.send(JSON.stringify({ type: 'input', data: keys }));
}

async function quiet(ms) { await new Promise((resolve) => { setTimeout(resolve, ms); }); }

async function throughWeb() {
  const server = await startServer();
  const cookie = await admit(server);
  const terminals = [];
  for (let i = 0; i < 16; i += 1) terminals.push(await page(server, cookie));
  const typing = terminals[0];
  type(typing, 'exec cat\r');
  await quiet(500);
  const echo = [];
  for (let i = 0; i < KEYS; i += 1) {
    typing.received = '';
    const start = process.hrtime.bigint();
    type(typing, 'x');
    // The terminal's own echo: with line editing, cat prints the line only at its end.
    await until(typing, () => typing.received.includes('x'));
    echo.push(Number(process.hrtime.bigint() - start) / 1e6);
    await quiet(5 + Math.random() * 20);
  }
  const bulk = terminals[1];
  bulk.received = '';
  const start = process.hrtime.bigint();
  type(bulk, `head -c ${THROUGHPUT_BYTES} /dev/zero | tr '\\0' a; echo END''MARK\r`);
  let total = 0;
  await until(bulk, () => {
    total += bulk.received.length;
    const done = bulk.received.includes('ENDMARK');
    bulk.received = bulk.received.slice(-16);
    total -= bulk.received.length;
    return done;
  });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  for (const t of terminals) t.ws.close();
  await server.stop();
  return { echo: median(echo), mib: THROUGHPUT_BYTES / 1048576 / seconds };
}

// The daemon directly: tagged relays over its socket, one at a time for the
// echo, two in flight for the throughput.
async function direct() {
  const socket = net.connect('/var/run/vostrel.socket');
  await once(socket, 'connect');
  let buffered = '';
  const pending = [];
  socket.on('data', (chunk) => {
    buffered += chunk.toString('latin1');
    for (;;) {
      const end = buffered.indexOf('" }', buffered.indexOf('"tag"'));
      if (end < 0) break;
      const text = buffered.slice(0, end + 3);
      buffered = buffered.slice(end + 3);
      pending.shift()(JSON.parse(Buffer.from(text, 'latin1').toString()).answer);
    }
  });
  let tags = 0;
  const relay = (session, data) => new Promise((resolve) => {
    pending.push(resolve);
    tags += 1;
    socket.write(JSON.stringify({ cmd: 'relay', data, session_id: session, user: 'vtalice', tag: `t${tags}` }));
  });
  await relay('direct-echo', 'exec cat\r');
  await quiet(500);
  while ((await relay('direct-echo', '')) !== '');
  const echo = [];
  for (let i = 0; i < KEYS; i += 1) {
    const start = process.hrtime.bigint();
    let seen = '';
    seen += await relay('direct-echo', 'x');
    while (!seen.includes('x')) seen += await relay('direct-echo', '');
    echo.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  const start = process.hrtime.bigint();
  let recent = await relay('direct-bulk', `head -c ${THROUGHPUT_BYTES} /dev/zero | tr '\\0' a; echo END''MARK\r`);
  let inFlight = [relay('direct-bulk', ''), relay('direct-bulk', '')];
  while (!recent.includes('ENDMARK')) {
    recent = recent.slice(-16) + await inFlight.shift();
    inFlight.push(relay('direct-bulk', ''));
  }
  await Promise.all(inFlight);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  socket.end();
  return { echo: median(echo), mib: THROUGHPUT_BYTES / 1048576 / seconds };
}

const web = await throughWeb();
await quiet(11000);  // the first run's shells time out before the next
const daemon = await direct();
const row = (name, value, beside) => console.log(`| ${name.padEnd(52)} | ${value.padEnd(20)} | ${beside.padEnd(36)} |`);
console.log('\nvostrel-web beside the daemon driven directly\n');
row('figure', 'through vostrel-web', 'the daemon directly');
console.log(`|${'-'.repeat(54)}|${'-'.repeat(22)}|${'-'.repeat(38)}|`);
row('echo beside 15 idle open terminals (ms)', `${web.echo.median.toFixed(3)} (p99 ${web.echo.p99.toFixed(3)})`,
  `${daemon.echo.median.toFixed(3)} (p99 ${daemon.echo.p99.toFixed(3)}), alone`);
row('throughput of one terminal, long lines (MiB/s)', web.mib.toFixed(1), `${daemon.mib.toFixed(1)}, 2 in flight`);
