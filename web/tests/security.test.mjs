// vostrel-web against a hostile local account and clients without
// credentials: a cookie taken or planted through another port of the host,
// connections that only hold descriptors, a proxy over a UNIX socket, and
// requests a proxy in front might frame otherwise.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, readFileSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { test as nodeTest } from 'node:test';
import WebSocket from 'ws';

import {
  BUILD, DIST, admit, get, launch, logInThroughThePage, login, networkPid, openTerminal, post, startServer,
  pause, terminalSocket, typeLine, waitForScreen, withServer,
} from './harness.mjs';

const test = (name, body) => nodeTest(name, { timeout: 120000 }, body);

// The server's options first, as this file's tests read best.
const withServerAs = (extra, mode, body) => withServer(body, extra, mode);

// The status a WebSocket's handshake was refused with, or 'open'.
async function handshake(ws) {
  const outcome = await Promise.race([
    once(ws, 'open').then(() => 'open'),
    once(ws, 'unexpected-response').then(([, response]) => response.statusCode),
  ]);
  ws.terminate();
  return outcome;
}

test('the network and screen processes cannot be read by their accounts\' other processes, and one account for both is refused',
  async () => {
    const server = await startServer();
    try {
      const started = /the screen process runs as \S+ \(pid (\d+)\)/;
      while (!started.test(server.log())) await pause(20);  // it may say so after the network process
      const screen = Number(server.log().match(started)[1]);
      // A process that is not dumpable has its /proc files owned by root.
      for (const pid of [networkPid(server), screen]) assert.equal(statSync(`/proc/${pid}/environ`).uid, 0, `${pid} dumpable`);
    } finally {
      await server.stop();
    }
    const refused = spawnSync(`${BUILD}/vostrel-web`, ['--listen', '127.0.0.1:0', '--user', 'vtweb', '--screen-user', 'vtweb',
      '--data-dir', DIST, '--account', 'vtalice'], { encoding: 'utf8' });
    assert.equal(refused.status, 2);
    assert.match(refused.stderr, /^vostrel-web: --user and --screen-user are one account \(uid \d+\): each needs its own/m);
  });

test('a cookie replayed without its page\'s secret opens no terminal and logs nobody out', () =>
  withServerAs([], { login: true }, async (server) => {
    const alice = await login(server, 'vtalice');
    // What another port of the host was sent by the browser: the cookie, not the secret.
    assert.equal(await handshake(terminalSocket(server, alice, { protocols: [] })), 403);
    assert.equal(await handshake(terminalSocket(server, alice, { protocols: ['vostrel.' + '0'.repeat(32)] })), 403);
    const bob = await login(server, 'vtbob');
    assert.equal(await handshake(terminalSocket(server, { cookie: alice.cookie, secret: bob.secret })), 403,
      "another login's secret");
    const logout = await post(server, 'logout', {}, { Cookie: alice.cookie });
    assert.equal(logout.status, 403);
    assert.match(server.log(), /refused GET from 127\.0\.0\.1: a WebSocket without its login's secret/);
    assert.doesNotMatch(server.log(), /terminal \d+ opened/);
    // With its secret, the same login still opens its terminal and logs out.
    assert.equal(await handshake(terminalSocket(server, alice)), 'open');
    assert.equal((await post(server, 'logout', { secret: alice.secret }, { Cookie: alice.cookie })).status, 200);
    // Two of the server's cookies in one request: neither counts.
    const both = await get(server.base, { Cookie: `${alice.cookie}; ${bob.cookie}` });
    assert.equal(both.status, 400);
    assert.ok(both.headers['set-cookie'].some((c) => /^vostrel_web=; Path=\/; Max-Age=0/.test(c)));
  }));

test('in token mode the secret comes in the redirect\'s fragment and the cookie alone opens nothing', () =>
  withServerAs([], {}, async (server) => {
    const admitted = await admit(server);
    assert.equal(await handshake(terminalSocket(server, admitted, { protocols: [] })), 403);
    assert.equal(await handshake(terminalSocket(server, admitted)), 'open');
  }));

// The attacker, another local account, serves a page on another port of
// the same host that plants its own login's cookie for the WebSocket's path.
test('a cookie planted from another port neither opens a terminal nor moves the page to another login', () =>
  withServerAs([], { login: true }, async (server) => {
    const browser = await launch();
    const planter = http.createServer(async (request, response) => {
      const bob = await login(server, 'vtbob');
      response.writeHead(200, { 'Set-Cookie': `${bob.cookie}; Path=/ws`, 'Content-Type': 'text/html' });
      response.end('<p>planted</p>');
    });
    planter.listen(0, '127.0.0.1');
    await once(planter, 'listening');
    try {
      const context = await browser.newContext();
      const page = await logInThroughThePage(context, server, 'vtalice');
      const other = await context.newPage();
      await other.goto(`http://127.0.0.1:${planter.address().port}/`);
      await other.waitForSelector('p');
      assert.ok((await context.cookies()).some((c) => c.name === 'vostrel_web' && c.path === '/ws'), 'planted');
      await page.reload();
      const refused = /refused GET from 127\.0\.0\.1: more than one vostrel_web cookie/;
      const deadline = Date.now() + 30000;
      while (!refused.test(server.log()) && Date.now() < deadline) await pause(100);
      assert.match(server.log(), refused);
      await pause(1000);  // the page's retries, had it any other way in
      assert.doesNotMatch(server.log(), /terminal \d+ opened for vtbob/);
      const text = await page.evaluate(() => window.vostrel?.term?.buffer.active.getLine(0)?.translateToString(true));
      assert.doesNotMatch(String(text), /vtbob/);
    } finally {
      planter.close();
      await browser.close();
    }
  }));

test('the secret leaves the address, and a reload and a second tab of the same login keep working', () =>
  withServerAs([], {}, async (server) => {
    const browser = await launch();
    try {
      const context = await browser.newContext();
      const first = await openTerminal(browser, server, context);
      assert.doesNotMatch(first.url(), /secret|token/, 'the address holds no secret once the page has it');
      // Reloaded, it finds its shell again: the output printed meanwhile shows.
      await typeLine(first, "sleep 1; echo wh''ile-away");
      await first.reload();
      await first.waitForFunction(() => window.vostrel && window.vostrel.term);
      await waitForScreen(first, /^while-away$/m);
      const second = await openTerminal(browser, { ...server, url: server.base }, context);
      await typeLine(second, 'echo second-tab');
      await waitForScreen(second, /^second-tab$/m);
    } finally {
      await browser.close();
    }
  }));

// The network process's processor time, in seconds.
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// Idle connections from a local address of their own, in a helper process
// with descriptors enough for them.
async function idleClients(server, from, count) {
  const port = new URL(server.base).port;
  const helper = spawn('prlimit', [`--nofile=${count + 256}`, process.execPath,
    new URL('./idle_clients.mjs', import.meta.url).pathname, '127.0.0.1', port, from, String(count)],
  { stdio: ['pipe', 'pipe', 'inherit'] });
  let said = '';
  helper.stdout.on('data', (chunk) => { said += chunk; });
  const until = async (pattern, timeout) => {
    const deadline = Date.now() + timeout;
    while (!pattern.test(said)) {
      if (Date.now() > deadline) throw new Error(`the idle clients never said ${pattern}: ${said}`);
      await pause(50);
    }
    return said.match(pattern);
  };
  return {
    until,
    async stop() {
      helper.stdin.end();
      if (helper.exitCode === null) await once(helper, 'exit');
    },
  };
}

// A GET from 127.0.0.1 and how long its answer took.
async function timedGet(server, path) {
  const started = Date.now();
  const answer = await get(`${server.base}${path}`);
  return { ...answer, ms: Date.now() - started };
}

test('2000 idle connections leave the server answering at once and idle; their headers time out', () =>
  // With the descriptors systemd gives a service by default.
  withServerAs([], { login: true, prefix: ['prlimit', '--nofile=1024:1024'] }, async (server) => {
    const clients = await idleClients(server, '127.0.0.2', 2000);
    try {
      await clients.until(/^open \d+$/m, 60000);
      const pid = networkPid(server);
      const before = cpuSeconds(pid);
      const started = Date.now();
      const answer = await timedGet(server, 'login.js');
      assert.equal(answer.status, 200);
      assert.ok(answer.ms < 1000, `answered after ${answer.ms} ms`);
      await pause(2000);
      const share = (cpuSeconds(pid) - before) / ((Date.now() - started) / 1000);
      assert.ok(share < 0.05, `the network process took ${(share * 100).toFixed(1)}% of a processor`);
      assert.match(server.log(), /connections from 127\.0\.0\.2 are at their cap of 32; more are closed at once/);
      // Those it took, it closes once their headers are late.
      await clients.until(/^closed 2000$/m, 30000);
    } finally {
      await clients.stop();
    }
  }));

// Not under the sanitizers: UBSan's vptr check opens a pipe of its own to
// read memory, and with no descriptor left it reports every virtual call
// as one on a bad object.
const unsanitized = (name, body) => (process.env.VOSTREL_SANITIZED
  ? nodeTest(name, { skip: 'the sanitizers need descriptors of their own' }, body) : test(name, body));

unsanitized('out of descriptors, accepting pauses instead of spinning, and goes on once there are some', () =>
  withServerAs(['--max-connections', '5000', '--max-connections-per-address', '5000'],
    { login: true, prefix: ['prlimit', '--nofile=64:64'] }, async (server) => {
      const clients = await idleClients(server, '127.0.0.3', 200);
      try {
        await clients.until(/^open \d+$/m, 60000);
        const pid = networkPid(server);
        assert.ok(existsSync(`/proc/${pid}`), `the network process has gone:\n${server.log()}`);
        const before = cpuSeconds(pid);
        const started = Date.now();
        await pause(2000);
        const share = (cpuSeconds(pid) - before) / ((Date.now() - started) / 1000);
        assert.ok(share < 0.05, `the network process took ${(share * 100).toFixed(1)}% of a processor`);
        assert.match(server.log(), /accepting: Too many open files; pausing 100 ms at a time until it can/);
      } finally {
        await clients.stop();
      }
      const answer = await timedGet(server, 'login.js');
      assert.equal(answer.status, 200);
    }));

// A request written as bytes, and everything the server answers to it up
// to its closing the connection.
async function raw(server, bytes) {
  const socket = net.connect({ host: '127.0.0.1', port: Number(new URL(server.base).port) });
  let answer = '';
  socket.on('data', (chunk) => { answer += chunk; });
  socket.on('error', () => {});
  socket.write(bytes);
  await once(socket, 'close');
  return answer;
}

test('two Host fields, and a transfer coding other than chunked, are refused and the connection closed', () =>
  withServerAs([], { login: true }, async (server) => {
    const host = new URL(server.base).host;
    const twoHosts = await raw(server, `GET /login.js HTTP/1.1\r\nHost: ${host}\r\nHost: other.example\r\n\r\n`);
    assert.match(twoHosts, /^HTTP\/1\.1 400 Bad Request\r\n/);
    assert.match(twoHosts, /\r\nConnection: close\r\n/i);
    const smuggled = `GET /login.js HTTP/1.1\r\nHost: ${host}\r\n\r\n`;
    for (const coding of ['gzip', 'gzip, chunked, identity', 'identity']) {
      const answer = await raw(server, `POST /login HTTP/1.1\r\nHost: ${host}\r\nOrigin: http://${host}\r\n` +
        `Transfer-Encoding: ${coding}\r\nContent-Length: ${smuggled.length}\r\n\r\n${smuggled}`);
      assert.match(answer, /^HTTP\/1\.1 400 Bad Request\r\n/, coding);
      assert.equal(answer.match(/HTTP\/1\.1 /g).length, 1, `${coding}: one answer only, nothing smuggled`);
    }
    assert.match(server.log(), /a request without exactly one Host field/);
    assert.match(server.log(), /a Transfer-Encoding other than chunked alone/);
  }));

// The proxy in front, as a test: it speaks to vostrel-web's UNIX socket and
// names the client's address, the scheme and the public Host.
function throughProxy(path, { method = 'GET', body = '', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const request = http.request({
      socketPath: '/run/vostrel-web-proxy/http.socket', path, method,
      headers: {
        Host: 'term.example', 'X-Forwarded-For': '198.51.100.7', 'X-Forwarded-Proto': 'https',
        ...(body ? { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': Buffer.byteLength(body) } : {}),
        ...headers,
      },
    }, (response) => {
      let text = '';
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: text }));
    });
    request.on('error', reject);
    request.end(body);
  });
}

// The socket's folder is not there yet, as when vostrel-web is run by hand:
// it is made, root's.
test('a proxy over the UNIX socket names the client, and the socket has the mode asked for, in a folder made for it', () =>
  withServerAs(['--listen', 'unix:/run/vostrel-web-proxy/http.socket', '--listen-mode', '0620', '--listen-group', 'vtgroup200100',
    '--allow-host', 'term.example'], { login: true }, async (server) => {
    const folder = statSync('/run/vostrel-web-proxy');
    assert.deepEqual([folder.isDirectory(), folder.mode & 0o777, folder.uid], [true, 0o755, 0]);
    const socket = statSync('/run/vostrel-web-proxy/http.socket');
    assert.equal(socket.mode & 0o777, 0o620);
    assert.equal(socket.uid, 0);
    assert.equal(socket.gid, 200100);
    const answer = await throughProxy('/login', {
      method: 'POST', body: 'account=vtalice&password=alice-secret', headers: { Origin: 'https://term.example' },
    });
    assert.equal(answer.status, 200, answer.body);
    assert.match(answer.headers['set-cookie'][0], /; Secure/);
    assert.match(server.log(), /login of vtalice from 198\.51\.100\.7 accepted as vtalice/);
    const alice = { cookie: answer.headers['set-cookie'][0].split(';')[0], secret: JSON.parse(answer.body).secret };
    const ws = new WebSocket('ws+unix:///run/vostrel-web-proxy/http.socket:/ws', [`vostrel.${alice.secret}`],
      { headers: { Host: 'term.example', Cookie: alice.cookie, Origin: 'https://term.example' } });
    assert.equal(await handshake(ws), 'open');
    assert.equal((await throughProxy('/', { headers: { Host: 'elsewhere.example' } })).status, 421);
  }));

// As vostrel-web.socket starts it: systemd's own activator holds the socket
// and starts vostrel-web on the first connection, which it answers.
test('started by its socket, it answers the connection that started it on that socket', async () => {
  const path = '/run/vostrel-web-proxy/http.socket';
  rmSync(path, { force: true });
  const options = ['--user', 'vtweb', '--screen-user', 'vtscreen', '--data-dir', DIST, '--allow-host', 'term.example'];
  const proc = spawn('systemd-socket-activate', ['-l', path, `${BUILD}/vostrel-web`, '--listen', `unix:${path}`, ...options],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let said = '';
  proc.stderr.on('data', (chunk) => { said += chunk; });
  try {
    while (!existsSync(path)) await pause(20);
    const answer = await throughProxy('/');
    assert.equal(answer.status, 200, `${answer.body} ${said}`);
    assert.match(answer.body, /<form/);
    assert.match(said, /vostrel-web: listening on unix:\/run\/vostrel-web-proxy\/http\.socket, the socket systemd passed/);
  } finally {
    proc.kill('SIGTERM');
    if (proc.exitCode === null) await once(proc, 'exit');
  }
  // A socket that is not the one --listen names is not served.
  rmSync(path, { force: true });
  const other = spawn('systemd-socket-activate', ['-l', path, `${BUILD}/vostrel-web`, '--listen', 'unix:/run/elsewhere.socket',
    ...options], { stdio: ['ignore', 'pipe', 'pipe'] });
  let told = '';
  other.stderr.on('data', (chunk) => { told += chunk; });
  while (!existsSync(path)) await pause(20);
  await throughProxy('/').catch(() => {});
  const [code] = await once(other, 'exit');
  assert.equal(code, 1);
  assert.match(told, /the sockets systemd passed \(1\) are not the one listening UNIX socket --listen unix:PATH names/);
});

test('a daemon socket path too long for a socket is a usage error', async () => {
  const proc = spawn(`${BUILD}/vostrel-web`, ['--listen', '127.0.0.1:0', '--user', 'vtweb', '--screen-user', 'vtscreen', '--data-dir', DIST,
    '--socket', `/run/${'x'.repeat(120)}.socket`], { stdio: ['ignore', 'pipe', 'pipe'] });
  let said = '';
  proc.stderr.on('data', (chunk) => { said += chunk; });
  const [code, signal] = await once(proc, 'exit');
  assert.deepEqual([code, signal], [2, null], said);
  assert.match(said, /^vostrel-web: bad option --socket \/run\/x+\.socket\nusage: vostrel-web /);
});
