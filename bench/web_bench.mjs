// vostrel-web measured as a page drives it, beside the daemon driven
// directly over its socket and vostrel-attach, in the same run: key echo of
// one typing terminal while 15 others are open and idle, throughput of one
// terminal, the same in headless Chromium (from the key to the glyph in
// xterm.js's buffer; seq and cat timed by the shell), and the wake-ups of 16
// idle terminals. Runs in the sandbox beside the real daemon (scripts/bench).

import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';

import WebSocket, { WebSocketServer } from '../web/tests/node_modules/ws/wrapper.mjs';
import {
  BUILD, admit, daemonPid, keyEchoes, launch, networkPid, openTerminal, startServer, terminalSocket, typeLine, waitForScreen,
} from '../web/tests/harness.mjs';

const KEYS = Number(process.env.VOSTREL_BENCH_KEYS || 200);
const THROUGHPUT_BYTES = 64 * 1024 * 1024;
const BULK = `head -c ${THROUGHPUT_BYTES} /dev/zero | tr '\\0' a; echo END''MARK\r`;
const WINDOW = 1024 * 1024;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return { median: sorted[Math.floor(sorted.length / 2)], p99: sorted[Math.floor(sorted.length * 0.99)] };
}

const quiet = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// A page's WebSocket: output frames acknowledged as a page acknowledges
// them; a new terminal, or the one reattach names, which it then shows too.
async function page(server, login, reattach = '') {
  const ws = terminalSocket(server, login, { reattach });
  const terminal = { ws, received: '', waiters: [], reattach: '' };
  const ready = new Promise((resolve) => {
    ws.on('message', (data, binary) => {
      if (binary) return;
      const note = JSON.parse(data.toString());
      if (note.type === 'ready') resolve(terminal.reattach = note.reattach);
    });
  });
  ws.on('message', (data, binary) => {
    if (!binary) return;
    terminal.received += data.toString('latin1');
    ws.send(JSON.stringify({ type: 'ack', bytes: data.length }));
    for (const waiter of terminal.waiters.splice(0)) waiter();
  });
  await once(ws, 'open');
  ws.send(JSON.stringify({ type: 'resize', cols: 80, rows: 24 }));
  terminal.ready = ready;
  if (reattach) await ready;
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

// Echo of single keys, each the terminal's own (with line editing, cat
// prints the line only at its end), then the rate of 64 MiB of long lines.
async function measureTerminal(typing, bulk) {
  type(typing, 'exec cat\r');
  await quiet(500);
  const echo = [];
  for (let i = 0; i < KEYS; i += 1) {
    typing.received = '';
    const start = process.hrtime.bigint();
    type(typing, 'x');
    await until(typing, () => typing.received.includes('x'));
    echo.push(Number(process.hrtime.bigint() - start) / 1e6);
    await quiet(5 + Math.random() * 20);
  }
  bulk.received = '';
  const start = process.hrtime.bigint();
  type(bulk, BULK);
  await until(bulk, () => {
    const done = bulk.received.includes('ENDMARK');
    bulk.received = bulk.received.slice(-16);
    return done;
  });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  return { echo: median(echo), mib: THROUGHPUT_BYTES / 1048576 / seconds };
}

// CPU (ms, from /proc's ticks) that a process has used.
function cpuOf(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

// CPU (ms) and wake-ups of processes over ms milliseconds.
async function usage(pids, ms) {
  const read = () => pids.map((pid) => {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const switches = ['voluntary_ctxt_switches', 'nonvoluntary_ctxt_switches']
      .reduce((sum, key) => sum + Number(status.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm'))[1]), 0);
    return { cpu: cpuOf(pid), switches };
  });
  const before = read();
  await quiet(ms);
  return read().map((after, i) => ({ cpu: after.cpu - before[i].cpu, wakeups: after.switches - before[i].switches }));
}

async function throughWeb() {
  const server = await startServer(['--max-terminals', '16', '--max-account-terminals', '16']);
  const login = await admit(server);
  const terminals = [];
  for (let i = 0; i < 16; i += 1) terminals.push(await page(server, login));
  await quiet(5000);  // the shells' login scripts
  const idle = await usage([server.proc.pid, networkPid(server), daemonPid()], 10000);
  const measured = await measureTerminal(terminals[0], terminals[1]);
  for (const t of terminals) t.ws.close();
  await server.stop();
  return { ...measured, idle };
}

// The daemon directly: watched sessions, their keystrokes as input
// requests, their windows granted back as their output is taken. The same
// requests go to vostrel-web's socket for terminal clients.
async function daemonSocket(path) {
  const socket = net.connect(path);
  await once(socket, 'connect');
  let buffered = Buffer.alloc(0);
  const streams = new Map();
  socket.on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    for (;;) {
      let end = -1;
      for (let i = 0, inString = false; i < buffered.length; i += 1) {
        const c = buffered[i];
        if (inString && c === 0x5c) i += 1;
        else if (c === 0x22) inString = !inString;
        else if (!inString && c === 0x7d) { end = i; break; }
      }
      if (end < 0) break;
      const answer = JSON.parse(buffered.subarray(0, end + 1).toString());
      buffered = buffered.subarray(end + 1);
      const stream = streams.get(answer.tag);
      if (!stream) continue;
      stream.received += answer.answer;
      stream.ungranted += Buffer.byteLength(answer.answer);
      if (stream.ungranted >= WINDOW / 4) {
        socket.write(JSON.stringify({ cmd: 'grant', data: String(stream.ungranted), session_id: stream.session, user: 'vtalice', tag: 'g' }));
        stream.ungranted = 0;
      }
      for (const waiter of stream.waiters.splice(0)) waiter();
    }
  });
  const watch = (session) => {
    const stream = { session, received: '', ungranted: 0, waiters: [] };
    streams.set(`w:${session}`, stream);
    socket.write(JSON.stringify({ cmd: 'watch', data: String(WINDOW), session_id: session, user: 'vtalice', tag: `w:${session}` }));
    return {
      get received() { return stream.received; },
      set received(text) { stream.received = text; },
      waiters: stream.waiters,
      ws: { send: (text) => socket.write(JSON.stringify({ cmd: 'input', data: JSON.parse(text).data, session_id: session, user: 'vtalice', tag: 'i' })) },
    };
  };
  return { watch, end: () => socket.end() };
}

async function direct(path = '/var/run/vostrel.socket') {
  const daemon = await daemonSocket(path);
  const typing = daemon.watch('direct-echo');
  const bulk = daemon.watch('direct-bulk');
  await quiet(500);
  const measured = await measureTerminal(typing, bulk);
  daemon.end();
  return measured;
}

// The daemon's CPU per MiB for a command's output, driven directly.
async function directCpu(daemon, session, command) {
  const terminal = daemon.watch(session);
  await quiet(1000);
  const pid = daemonPid();
  const before = cpuOf(pid);
  terminal.ws.send(JSON.stringify({ data: `${command}; echo END''MARK\r` }));
  await until(terminal, () => {
    const done = terminal.received.includes('ENDMARK');
    terminal.received = terminal.received.slice(-16);
    return done;
  });
  return cpuOf(pid) - before;
}

// In the browser: from the key (xterm.js's onData, which the keydown
// fires) to its glyph in the buffer, then seq and cat timed by the shell.
async function inBrowser() {
  const server = await startServer();
  const browser = await launch();
  const context = await browser.newContext();  // the token admits once: its cookie serves every tab
  const tab = await openTerminal(browser, server, context);
  await typeLine(tab, 'exec cat');
  await quiet(500);
  const echo = median(await keyEchoes(tab, 100, () => 10 + Math.random() * 20));
  // cat ends at Ctrl-D on an empty line, and the tab's shell with it.
  await tab.keyboard.press('Enter');
  await tab.keyboard.press('Control+D');
  // What the page itself can draw: the 20 MB written into xterm.js with no
  // server at all, in the pieces the server sends, each after the last one.
  const drawOnly = await tab.evaluate(async (text) => {
    const { term } = window.vostrel;
    const start = performance.now();
    for (let at = 0; at < text.length; at += 32768) {
      await new Promise((resolve) => { term.write(text.slice(at, at + 32768), resolve); });
    }
    return Math.round(performance.now() - start);
  }, readFileSync('/run/sandbox/bench-20mb', 'latin1'));
  await tab.close();
  // One tab for both: a tab closed on a live shell would offer it to the
  // next one.
  const timed = {};
  const t = await openTerminal(browser, { ...server, url: server.base }, context);
  for (const [name, command] of Object.entries(TIMED)) {
    const mark = new RegExp(`^${name} took (\\d+) ms$`, 'm');
    await typeLine(t, `${command}; echo ${name} took $(( ($(date +%s%N) - s) / 1000000 )) ms`);
    timed[name] = Number((await waitForScreen(t, mark, 300000)).match(mark)[1]);
  }
  await t.close();
  await browser.close();
  await server.stop();
  return { echo, timed, drawOnly };
}

const TIMED = {
  seq: 's=$(date +%s%N); seq 1 300000',
  cat: 's=$(date +%s%N); cat /run/sandbox/bench-20mb',
};

// A terminal client of vostrel-web's, as the daemon's direct one.
async function throughAttachSocket() {
  const server = await startServer();
  const measured = await direct('/run/vostrel-web/attach.socket');
  await server.stop();
  return measured;
}

// The same commands through vostrel-attach, its output read by this process:
// to the daemon, or through vostrel-web while one runs.
function throughAttach() {
  const timed = {};
  for (const [name, command] of Object.entries(TIMED)) {
    const out = spawnSync(`${BUILD}/vostrel-attach`, ['--user', 'vtalice', '--wait', '1000', '--send',
      `${command}; echo took $(( ($(date +%s%N) - s) / 1000000 )) ms\\r`], { maxBuffer: 256 * 1024 * 1024 });
    timed[name] = Number(out.stdout.toString().match(/took (\d+) ms/)[1]);
  }
  return timed;
}

let text = '';
for (let i = 0; text.length < 20 * 1000 * 1000; i += 1) text += `line ${i} of the twenty megabytes, \x1b[32mgreen\x1b[0m and plain\n`;
writeFileSync('/run/sandbox/bench-20mb', text);

// 20 MiB of colour and CJK text, as logs, ls and compilers print it: bold,
// the 16 colours, 256 and direct colour, underline, wide characters.
const COLOUR_FILE = '/run/sandbox/bench-colour';
{
  const wide = '東京大阪処理完了開始終了データ接続失敗成功設定読込書込日本語中文漢字测试服务器客户端网络请求响应错误警告信息한국어서버연결';
  const lines = [];
  for (let i = 0, size = 0; size < 20 * 1024 * 1024; i += 1) {
    const at = (i * 3) % (wide.length - 6);
    const word = wide.slice(at, at + 4 + (i % 3));
    const line = `2026-12-19 12:${String(i % 60).padStart(2, '0')}:${String(i % 59).padStart(2, '0')} `
      + `\x1b[1;3${(i % 7) + 1}mINFO\x1b[0m worker-${i % 32} ${word} \x1b[38;5;${16 + ((i * 7) % 216)}mitem ${i}\x1b[0m `
      + `\x1b[38;2;${i % 256};${(i * 3) % 256};200mrgb\x1b[0m \x1b[4munder\x1b[24m plain text ${word}\r\n`;
    lines.push(line);
    size += Buffer.byteLength(line);
  }
  writeFileSync(COLOUR_FILE, lines.join(''));
}

// The reference: xterm.js alone (bench/reference), bundled from the page's
// own packages, and a server that sends the colour file over a WebSocket as
// fast as the socket takes it.
async function referenceServer() {
  const dir = '/run/sandbox/reference';
  mkdirSync(dir, { recursive: true });
  const modules = new URL('../web/page/node_modules/', import.meta.url).pathname;
  execFileSync(`${modules}.bin/esbuild`, [new URL('reference/main.js', import.meta.url).pathname, '--bundle', '--minify',
    '--format=iife', '--log-level=warning', `--outfile=${dir}/reference.js`], { env: { ...process.env, NODE_PATH: modules } });
  const files = {
    '/': [new URL('reference/index.html', import.meta.url).pathname, 'text/html'],
    '/reference.js': [`${dir}/reference.js`, 'text/javascript'],
    '/xterm.css': [`${modules}@xterm/xterm/css/xterm.css`, 'text/css'],
  };
  const server = http.createServer((request, response) => {
    const file = files[new URL(request.url, 'http://host').pathname];
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': file[1] }).end(readFileSync(file[0]));
  });
  const sockets = new WebSocketServer({ server, path: '/ws' });
  const bytes = readFileSync(COLOUR_FILE);
  sockets.on('connection', (ws) => {
    const next = (at) => {
      if (at >= bytes.length) {
        ws.send('end');
        return;
      }
      ws.send(bytes.subarray(at, at + 32768), (error) => { if (!error) next(at + 32768); });
    };
    next(0);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => { sockets.close(); server.close(); } };
}

// The page's own figures, each beside the reference in the same round, the
// order turned each round: the colour file and seq in a page of
// vostrel-web, from the Enter that runs the command to its last line drawn,
// and the colour file in xterm.js alone with each renderer.
async function pageRounds(rounds = 5) {
  const reference = await referenceServer();
  const server = await startServer();
  const browser = await launch();
  const context = await browser.newContext();
  const tab = await openTerminal(browser, server, context);
  await tab.evaluate(() => {
    const { term } = window.vostrel;
    term.onData((data) => { if (data === '\r') window.typedAt = performance.now(); });
    term.onWriteParsed(() => {
      const buffer = term.buffer.active;
      for (let y = Math.max(0, buffer.baseY + buffer.cursorY - 2); y <= buffer.baseY + buffer.cursorY; y += 1) {
        if (buffer.getLine(y)?.translateToString(true) === `done ${window.mark}`) window.doneAt = performance.now();
      }
    });
  });
  let mark = 0;
  const inPage = async (command) => {
    mark += 1;
    await tab.evaluate((n) => { window.doneAt = 0; window.mark = n; }, mark);
    await typeLine(tab, `${command}; echo done ${mark}`);
    await tab.waitForFunction(() => window.doneAt > 0, null, { timeout: 600000 });
    return Math.round(await tab.evaluate(() => window.doneAt - window.typedAt));
  };
  const alone = async (renderer) => {
    const page = await context.newPage();
    await page.goto(`${reference.url}?renderer=${renderer}`);
    await page.waitForFunction(() => window.drawn, null, { timeout: 600000 });
    const ms = Math.round(await page.evaluate(() => window.drawn));
    await page.close();
    return ms;
  };
  const serverPids = [daemonPid(), server.proc.pid, networkPid(server),
    Number(server.log().match(/the screen process runs as \S+ \(pid (\d+)\)/)[1])];
  const mib = readFileSync(COLOUR_FILE).length / 1048576;
  let cpu = [];  // the daemon's, the monitor's, the network process's, the screen process's
  const runs = {
    page: async () => {
      const before = serverPids.map((pid) => cpuOf(pid));
      const ms = await inPage(`cat ${COLOUR_FILE}`);
      cpu = serverPids.map((pid, i) => (cpuOf(pid) - before[i]) / mib);
      return ms;
    },
    seq: () => inPage('seq 1 300000'),
    webgl: () => alone('webgl'),
    dom: () => alone('dom'),
  };
  const names = Object.keys(runs);
  const results = [];
  for (let round = 0; round < rounds; round += 1) {
    const figures = {};
    for (let i = 0; i < names.length; i += 1) {
      const name = names[(round + i) % names.length];
      figures[name] = await runs[name]();
    }
    results.push({ ...figures, cpu });
  }
  const renderer = await tab.evaluate(() => window.vostrel.renderer);
  await tab.close();
  await browser.close();
  await server.stop();
  reference.close();
  // The daemon takes one client at a time, the newest: driven directly
  // only once vostrel-web has gone, as many times.
  await quiet(11000);
  const daemon = await daemonSocket('/var/run/vostrel.socket');
  for (const [round, figures] of results.entries()) {
    figures.direct = (await directCpu(daemon, `direct-colour-${round}`, `cat ${COLOUR_FILE}`)) / mib;
  }
  daemon.end();
  return { results, renderer };
}

function printPageRounds({ results, renderer }) {
  console.log(`\nThe page (renderer ${renderer}) beside xterm.js alone, 20 MiB of colour and CJK text (ms), by round\n`);
  console.log('| round | page cat | seq 1 300000 | alone, WebGL | alone, DOM | page / WebGL | page / DOM | '
    + 'CPU ms/MiB: page\'s server side (daemon + monitor + network + screen) | daemon direct (after) | ratio |');
  console.log('|---|---|---|---|---|---|---|---|---|---|');
  results.forEach((r, i) => {
    const cpu = r.cpu.reduce((sum, ms) => sum + ms, 0);
    console.log(`| ${i} | ${r.page} | ${r.seq} | ${r.webgl} | ${r.dom} | `
      + `${(r.page / r.webgl).toFixed(2)} | ${(r.page / r.dom).toFixed(2)} | `
      + `${cpu.toFixed(1)} (${r.cpu.map((ms) => ms.toFixed(1)).join(' + ')}) | ${r.direct.toFixed(1)} | ${(cpu / r.direct).toFixed(2)} |`);
  });
}

// One terminal shown in several places: CPU per MiB of the colour file of
// each of vostrel-web's processes and the daemon, shown by 1 page and by 4
// (each drawing every byte), and by 1 with --record-dir, the order turned
// each round; then the proportional memory of vostrel-web's processes with
// 1 page and with 8, per page joined.
async function sharedRounds(rounds = 3) {
  const pss = (pid) => Number(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m)[1]);
  const mib = readFileSync(COLOUR_FILE).length / 1048576;
  const runs = { 1: [], 4: [], recorded: [] };
  let memory = null;
  for (let round = 0; round < rounds; round += 1) {
    const order = round % 2 === 0 ? ['1', '4', 'recorded'] : ['recorded', '4', '1'];
    for (const which of order) {
      const records = '/run/sandbox/bench-records';
      rmSync(records, { recursive: true, force: true });
      const server = await startServer(which === 'recorded' ? ['--record-dir', records] : []);
      const login = await admit(server);
      const first = await page(server, login);
      type(first, 'PS1=; stty -echo\r');
      await quiet(2000);  // the shell's login scripts
      const reattach = await first.ready;
      const pages = [first];
      for (let i = 1; i < (which === '4' ? 4 : 1); i += 1) pages.push(await page(server, login, reattach));
      const screenPid = Number(server.log().match(/the screen process runs as \S+ \(pid (\d+)\)/)[1]);
      const pids = [server.proc.pid, networkPid(server), screenPid, daemonPid()];
      const before = pids.map(cpuOf);
      for (const p of pages) p.received = '';
      type(first, `cat ${COLOUR_FILE}; echo END''MARK\r`);
      await Promise.all(pages.map((p) => until(p, () => {
        const done = p.received.includes('ENDMARK');
        p.received = p.received.slice(-16);
        return done;
      })));
      const cpu = pids.map((pid, i) => (cpuOf(pid) - before[i]) / mib);
      const cast = which === 'recorded' ? readdirSync(records).map((name) => statSync(`${records}/${name}`).size)[0] : 0;
      runs[which].push({ cpu, cast: cast / 1048576 / mib });
      if (which === '1' && !memory) {
        const vostrelWeb = () => pids.slice(0, 3).reduce((sum, pid) => sum + pss(pid), 0);
        const one = vostrelWeb();
        for (let i = 1; i < 8; i += 1) pages.push(await page(server, login, reattach));
        type(first, 'seq 1 2000\r');
        await Promise.all(pages.map((p) => until(p, () => p.received.includes('2000'))));
        await quiet(500);
        memory = { one, eight: vostrelWeb() };
      }
      for (const p of pages) p.ws.close();
      await server.stop();
      rmSync(records, { recursive: true, force: true });
    }
  }
  return { runs, memory };
}

function printShared({ runs, memory }) {
  const names = ['monitor', 'network', 'screen', 'daemon'];
  const mid = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  console.log('\nOne terminal shown in several places: CPU per MiB of colour and CJK text (ms), median of the rounds\n');
  console.log(`| shown by | ${names.join(' | ')} | vostrel-web in all | ratio to 1 page |`);
  console.log(`|---|${names.map(() => '---').join('|')}|---|---|`);
  const total = (run) => run.cpu.slice(0, 3).reduce((sum, ms) => sum + ms, 0);
  const base = mid(runs[1].map(total));
  for (const [which, label] of [['1', '1 page'], ['4', '4 pages'], ['recorded', '1 page, --record-dir']]) {
    const per = names.map((_, i) => mid(runs[which].map((run) => run.cpu[i])).toFixed(1));
    const all = mid(runs[which].map(total));
    console.log(`| ${label} | ${per.join(' | ')} | ${all.toFixed(1)} | ${(all / base).toFixed(2)} |`);
  }
  console.log(`\n--record-dir's file: ${mid(runs.recorded.map((run) => run.cast)).toFixed(2)} MiB per MiB of output`);
  console.log(`PSS of vostrel-web's three processes: ${memory.one} KiB with 1 page, ${memory.eight} KiB with 8; `
    + `${((memory.eight - memory.one) / 7).toFixed(0)} KiB per page joined`);
}

// One build's figures for the lean path, as one JSON line: the echo of a
// page-like client's single keys alone and beside 15 idle terminals, each
// process's CPU per MiB of the colour file, the PSS of the whole server
// side with 16 terminals (the daemon, vostrel-web's three processes, the
// holders), and a new terminal's time from its WebSocket's open to the
// first output. bench/lean_rounds runs it for two builds in turn.
async function leanFigures() {
  const pss = (pid) => Number(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m)[1]);
  const echoOf = async (terminal, keys) => {
    const times = [];
    for (let i = 0; i < keys; i += 1) {
      terminal.received = '';
      const start = process.hrtime.bigint();
      type(terminal, 'x');
      await until(terminal, () => terminal.received.includes('x'));
      times.push(Number(process.hrtime.bigint() - start) / 1e3);
      await quiet(5 + Math.random() * 20);
    }
    return median(times).median;
  };
  const server = await startServer(['--max-terminals', '16', '--max-account-terminals', '16']);
  const login = await admit(server);
  const spawn = [];
  const terminals = [];
  for (let i = 0; i < 16; i += 1) {
    const start = process.hrtime.bigint();
    const t = await page(server, login);
    await until(t, () => t.received.length > 0);
    spawn.push(Number(process.hrtime.bigint() - start) / 1e6);
    terminals.push(t);
    if (i === 0) {
      type(t, 'exec cat\r');  // the terminal echoes each key; cat prints lines
      await quiet(2000);  // the shell's login scripts
      t.alone = await echoOf(t, KEYS);
    }
  }
  await quiet(3000);
  const [typing, bulk] = terminals;
  const beside = await echoOf(typing, KEYS);
  const screenPid = Number(server.log().match(/the screen process runs as \S+ \(pid (\d+)\)/)[1]);
  const daemon = daemonPid();
  const pids = [daemon, server.proc.pid, networkPid(server), screenPid];
  const holders = readFileSync(`/proc/${daemon}/task/${daemon}/children`, 'utf8').trim().split(/\s+/).map(Number);
  const memory = { server: pids.reduce((sum, pid) => sum + pss(pid), 0), holders: holders.reduce((sum, pid) => sum + pss(pid), 0) };
  memory.holder = memory.holders / holders.length;
  type(bulk, 'PS1=; stty -echo\r');
  await quiet(1000);
  const mib = readFileSync(COLOUR_FILE).length / 1048576;
  const before = pids.map(cpuOf);
  bulk.received = '';
  type(bulk, `cat ${COLOUR_FILE}; echo END''MARK\r`);
  await until(bulk, () => {
    const done = bulk.received.includes('ENDMARK');
    bulk.received = bulk.received.slice(-16);
    return done;
  });
  const cpu = pids.map((pid, i) => (cpuOf(pid) - before[i]) / mib);
  for (const t of terminals) t.ws.close();
  await server.stop();
  return { echo: typing.alone, beside, cpu, memory, spawn: median(spawn).median };
}

// The same figures for the bare WebSocket terminal (bench/bare_ws.cpp):
// raw keys in, raw output out, a shell of its own each connection.
async function bareFigures() {
  const pss = (pid) => Number(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m)[1]);
  const proc = spawn(`${BUILD}/bench/bare_ws`, ['0', 'vtalice'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [first] = await once(proc.stdout, 'data');
  const port = Number(first.toString().match(/port (\d+)/)[1]);
  const open = async () => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
    const t = { ws, received: '', waiters: [] };
    ws.on('message', (data) => {
      t.received += data.toString('latin1');
      for (const waiter of t.waiters.splice(0)) waiter();
    });
    await once(ws, 'open');
    return t;
  };
  const send = (t, keys) => t.ws.send(keys);
  const echoOf = async (t) => {
    const times = [];
    for (let i = 0; i < KEYS; i += 1) {
      t.received = '';
      const start = process.hrtime.bigint();
      send(t, 'x');
      await until(t, () => t.received.includes('x'));
      times.push(Number(process.hrtime.bigint() - start) / 1e3);
      await quiet(5 + Math.random() * 20);
    }
    return median(times).median;
  };
  const spawnTimes = [];
  const terminals = [];
  let alone = 0;
  for (let i = 0; i < 16; i += 1) {
    const start = process.hrtime.bigint();
    const t = await open();
    await until(t, () => t.received.length > 0);
    spawnTimes.push(Number(process.hrtime.bigint() - start) / 1e6);
    terminals.push(t);
    if (i === 0) {
      send(t, 'exec cat\r');
      await quiet(2000);
      alone = await echoOf(t);
    }
  }
  await quiet(3000);
  const [typing, bulk] = terminals;
  const beside = await echoOf(typing);
  const memory = pss(proc.pid);
  send(bulk, 'PS1=; stty -echo\r');
  await quiet(1000);
  const mib = readFileSync(COLOUR_FILE).length / 1048576;
  const before = cpuOf(proc.pid);
  bulk.received = '';
  send(bulk, `cat ${COLOUR_FILE}; echo END''MARK\r`);
  await until(bulk, () => {
    const done = bulk.received.includes('ENDMARK');
    bulk.received = bulk.received.slice(-16);
    return done;
  });
  const cpu = (cpuOf(proc.pid) - before) / mib;
  for (const t of terminals) t.ws.close();
  proc.kill();
  return { echo: alone, beside, cpu: [cpu, 0, 0, 0], memory: { server: memory, holders: 0, holder: 0 }, spawn: median(spawnTimes).median };
}

if (process.env.VOSTREL_WEB_BENCH === 'lean') {
  console.log(JSON.stringify(await leanFigures()));
  process.exit(0);
}

if (process.env.VOSTREL_WEB_BENCH === 'bare') {
  console.log(JSON.stringify(await bareFigures()));
  process.exit(0);
}

if (process.env.VOSTREL_WEB_BENCH === 'shared') {
  printShared(await sharedRounds());
  process.exit(0);
}

if (process.env.VOSTREL_WEB_BENCH === 'page') {
  printPageRounds(await pageRounds());
  process.exit(0);
}

const web = await throughWeb();
await quiet(11000);  // the first run's shells time out before the next
const daemon = await direct();
await quiet(11000);
const browser = await inBrowser();
await quiet(11000);
const attach = throughAttach();
await quiet(11000);
const client = await throughAttachSocket();
await quiet(11000);
const server = await startServer();
const attachWeb = throughAttach();
await server.stop();
await quiet(11000);
const pageFigures = await pageRounds();
const row = (name, value, beside) => console.log(`| ${name.padEnd(52)} | ${value.padEnd(24)} | ${beside.padEnd(40)} |`);
const ms = (x) => `${x.median.toFixed(3)} (p99 ${x.p99.toFixed(3)})`;
console.log('\nvostrel-web beside the daemon driven directly\n');
row('figure', 'through vostrel-web', 'beside it');
console.log(`|${'-'.repeat(54)}|${'-'.repeat(26)}|${'-'.repeat(42)}|`);
row('echo beside 15 idle open terminals (ms)', ms(web.echo), `daemon direct ${ms(daemon.echo)}`);
row('echo in Chromium, key to glyph (ms)', ms(browser.echo), '');
row('throughput of one terminal, long lines (MiB/s)', web.mib.toFixed(1),
  `daemon direct ${daemon.mib.toFixed(1)}, ratio ${(web.mib / daemon.mib).toFixed(3)}`);
row('echo of a terminal client through vostrel-web (ms)', ms(client.echo), `daemon direct ${ms(daemon.echo)}`);
row('throughput of a terminal client, long lines (MiB/s)', client.mib.toFixed(1),
  `daemon direct ${daemon.mib.toFixed(1)}, ratio ${(client.mib / daemon.mib).toFixed(3)}`);
row('seq 1 300000 in Chromium (ms)', String(browser.timed.seq),
  `vostrel-attach ${attach.seq}, through vostrel-web ${attachWeb.seq}`);
row('cat of 20 MB in Chromium (ms)', String(browser.timed.cat),
  `vostrel-attach ${attach.cat}, through vostrel-web ${attachWeb.cat}; xterm.js alone ${browser.drawOnly}`);
const [monitor, network, vostreld] = web.idle;
row('16 idle terminals 10 s: CPU (ms), wake-ups', `monitor ${monitor.cpu}, ${monitor.wakeups}; network ${network.cpu}, ${network.wakeups}`,
  `daemon ${vostreld.cpu}, ${vostreld.wakeups}`);
printPageRounds(pageFigures);
await quiet(11000);
printShared(await sharedRounds());
