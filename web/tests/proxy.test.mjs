// vostrel-web behind the reverse proxies people run, each with its shipped
// configuration (packaging/proxies) unchanged but for paths, addresses and
// ports: Debian's nginx and Caddy, at / over the UNIX socket and at /term/
// over a loopback port. Chromium loads the page over HTTPS through the
// proxy, logs in, types, reloads and gets its screen back; the host's login
// records name the browser's address, which only the proxy's header
// carries over the UNIX socket; an idle terminal's WebSocket outlives the
// proxy's read timeout.

import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { test } from 'node:test';

import {
  BUILD, get, launch, logInThroughThePage, newTerminalIfOffered, screen, selfSigned, startServer, typeLine, until,
  waitForScreen,
} from './harness.mjs';

const SHIPPED = new URL('../../packaging/proxies/', import.meta.url).pathname;
const PROXIES = process.env.VOSTREL_PROXIES;
const SOCKET = '/run/vostrel-web/http.socket';
const folder = mkdtempSync('/tmp/vostrel-proxy-');
const { cert, key } = selfSigned(folder, 'proxy');

// A port free a moment ago, for the proxy to take.
async function freePort() {
  const server = net.createServer().listen(0, '127.0.0.1');
  await new Promise((resolve) => { server.on('listening', resolve); });
  const { port } = server.address();
  await new Promise((resolve) => { server.close(resolve); });
  return port;
}

// The shipped file with this test's paths, addresses and ports.
function substituted(file, { port, upstream, readTimeout }) {
  const text = readFileSync(`${SHIPPED}/${file}`, 'utf8');
  return text
    .replaceAll('/etc/ssl/certs/ssl-cert-snakeoil.pem', cert)
    .replaceAll('/etc/ssl/private/ssl-cert-snakeoil.key', key)
    .replaceAll('127.0.0.1:802', `127.0.0.1:${upstream}`)
    .replaceAll('listen 443 ssl', `listen 127.0.0.1:${port} ssl`)
    .replaceAll('listen [::]:443 ssl', `listen [::1]:${port} ssl`)
    .replaceAll('proxy_read_timeout 1h', `proxy_read_timeout ${readTimeout}`)
    .replaceAll(/^host\.example \{/gm, `https://127.0.0.1:${port} {`);
}

// Runs the proxy on its configuration; resolves once it accepts
// connections, to a function that stops it.
async function runProxy(kind, site, port) {
  const dir = mkdtempSync(`${folder}/${kind}-`);
  writeFileSync(`${dir}/site`, site);
  let command;
  if (kind === 'nginx') {
    for (const temp of ['body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']) mkdirSync(`${dir}/${temp}`);
    // As Debian's nginx.conf holds a site: workers as www-data, inside http.
    writeFileSync(`${dir}/nginx.conf`, `daemon off; user www-data www-data; pid ${dir}/pid; error_log ${dir}/error.log;
events {}
http {
  access_log off;
  client_body_temp_path ${dir}/body; proxy_temp_path ${dir}/proxy; fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi; scgi_temp_path ${dir}/scgi;
  include ${dir}/site;
}
`);
    command = [`${PROXIES}/usr/sbin/nginx`, '-p', dir, '-c', `${dir}/nginx.conf`, '-e', `${dir}/error.log`];
  } else {
    writeFileSync(`${dir}/Caddyfile`, `{
  admin off
  auto_https disable_redirects
  skip_install_trust
}
import ${dir}/site
`);
    command = [`${PROXIES}/usr/bin/caddy`, 'run', '--config', `${dir}/Caddyfile`, '--adapter', 'caddyfile'];
  }
  const proc = spawn(command[0], command.slice(1), {
    stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, HOME: dir, XDG_DATA_HOME: dir, XDG_CONFIG_HOME: dir },
  });
  let log = '';
  proc.stdout.on('data', (chunk) => { log += chunk; });
  proc.stderr.on('data', (chunk) => { log += chunk; });
  await until(() => new Promise((resolve) => {
    if (proc.exitCode !== null) throw new Error(`${kind} ended: ${log}`);
    const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
    socket.on('error', () => resolve(false));
  }), `${kind} listening`);
  return async () => {
    proc.kill('SIGTERM');
    if (proc.exitCode === null) await new Promise((resolve) => { proc.on('exit', resolve); });
  };
}

// Runs body with a way to name what is to be stopped (a server, a proxy,
// the browser): each is stopped, the last first, however body ends.
async function withStops(body) {
  const stops = [];
  try {
    await body((stop) => { stops.push(stop); });
  } finally {
    for (const stop of stops.reverse()) await stop();
  }
}

const CASES = [
  { kind: 'nginx', file: 'nginx-root-unix.conf', base: '/', unix: true },
  { kind: 'nginx', file: 'nginx-subpath-port.conf', base: '/term/', unix: false },
  { kind: 'caddy', file: 'Caddyfile-root-unix', base: '/', unix: true },
  { kind: 'caddy', file: 'Caddyfile-subpath-port', base: '/term/', unix: false },
];

for (const { kind, file, base, unix } of CASES) {
  test(`behind ${kind} (${file}): over HTTPS a login, typing, a reload, the client's address, an idle WebSocket`,
    { timeout: 180000 }, async () => {
      assert.ok(PROXIES, 'VOSTREL_PROXIES names the proxies scripts/proxies.sh fetched');
      const shipped = readFileSync(`${SHIPPED}/${file}`, 'utf8');
      // The idle terminal's bound, as shipped; the test shortens it, and
      // idles past it.
      if (kind === 'nginx') assert.match(shipped, /proxy_read_timeout 1h;/);
      else assert.doesNotMatch(shipped.replace(/#.*$/gm, ''), /timeout/);  // none of Caddy's own
      const port = await freePort();
      const options = unix
        ? ['--listen', `unix:${SOCKET}`, '--listen-group', 'www-data']
        : ['--listen', '127.0.0.1:0', '--trust-proxy', '127.0.0.1'];
      await withStops(async (later) => {
        const server = await startServer([...options, '--allow-host', `127.0.0.1:${port}`, '--base-path', base],
          { login: true });
        later(() => server.stop());
        const upstream = unix ? 0 : Number(new URL(server.base).port);
        later(await runProxy(kind, substituted(file, { port, upstream, readTimeout: '2s' }), port));
        const browser = await launch();
        later(() => browser.close());
        const proxied = { url: `https://127.0.0.1:${port}${base}` };
        const context = await browser.newContext({ ignoreHTTPSErrors: true });
        let sockets = 0;
        context.on('page', (p) => p.on('websocket', () => { sockets += 1; }));
        const page = await logInThroughThePage(context, proxied, 'vtalice');
        assert.equal(await page.evaluate(() => window.isSecureContext), true);
        await typeLine(page, "echo tty''=$(tty) via-$((6*7))");
        const pts = (await waitForScreen(page, /^tty=\/dev\/pts\/\d+ via-42$/m)).match(/^tty=\/dev\/(pts\/\d+) /m)[1];
        // The browser's address reached the login records: over the UNIX
        // socket, only the proxy's X-Forwarded-For could say it.
        assert.match(execFileSync('who', { encoding: 'utf8' }), new RegExp(`^vtalice +${pts} .*\\(127\\.0\\.0\\.1\\)$`, 'm'));
        await page.reload();
        await waitForScreen(page, /^tty=\/dev\/pts\/\d+ via-42$/m);
        await until(() => sockets === 2, 'the reloaded page connected');
        // Idle for three times the proxy's read timeout: the same WebSocket
        // still carries the keys.
        await page.waitForTimeout(6000);
        await typeLine(page, 'echo idle-$((6*7))');
        await waitForScreen(page, /^idle-42$/m);
        assert.equal(sockets, 2, `no reconnect: ${await screen(page)}`);
        await context.close();
      });
    });
}

// Single sign-on: nginx asks a sign-on service (here a small one of the
// test's: the account its sso cookie names) and passes the account on in
// Remote-User, which vostrel-web trusts on its UNIX socket alone.
test('single sign-on through nginx: the named account gets its terminal with no password; a locked one and root get none',
  { timeout: 180000 }, async () => {
    assert.ok(PROXIES, 'VOSTREL_PROXIES names the proxies scripts/proxies.sh fetched');
    await withStops(async (later) => {
      const signOn = http.createServer((request, response) => {
        const named = /(?:^|; )sso=([a-z]+)/.exec(request.headers.cookie || '');
        response.writeHead(named ? 200 : 401, named ? { 'Remote-User': named[1] } : {});
        response.end();
      }).listen(0, '127.0.0.1');
      later(() => new Promise((resolve) => { signOn.close(resolve); }));
      await once(signOn, 'listening');
      const port = await freePort();
      const server = await startServer(['--listen', `unix:${SOCKET}`, '--listen-group', 'www-data', '--allow-host',
        `127.0.0.1:${port}`, '--trust-proxy-user', 'Remote-User'], { login: true });
      later(() => server.stop());
      const site = substituted('nginx-sso-unix.conf', { port, upstream: 0, readTimeout: '1h' })
        .replace('127.0.0.1:9091', `127.0.0.1:${signOn.address().port}`);
      later(await runProxy('nginx', site, port));
      const browser = await launch();
      later(() => browser.close());
      const url = `https://127.0.0.1:${port}/`;
      const signedOn = async (account) => {
        const context = await browser.newContext({ ignoreHTTPSErrors: true });
        await context.addCookies([{ name: 'sso', value: account, url }]);
        const page = await context.newPage();
        const answer = await page.goto(url);
        return { context, page, answer };
      };
      const alice = await signedOn('vtalice');
      await alice.page.waitForFunction(() => window.vostrel && window.vostrel.term);
      await newTerminalIfOffered(alice.page);
      await typeLine(alice.page, 'echo $USER-$((6*7))');
      await waitForScreen(alice.page, /^vtalice-42$/m);
      assert.match(server.log(), /login of vtalice from 127\.0\.0\.1, named by the proxy's Remote-User header/);
      assert.match(server.log(), /login of vtalice from 127\.0\.0\.1 accepted as vtalice/);
      await alice.context.close();

      // The account checks of PAM still hold: an expired account, and root
      // without --allow-root, get no terminal.
      execFileSync('chage', ['-E', '0', 'vtbob']);
      try {
        for (const [account, why] of [['vtbob', /login of vtbob from 127\.0\.0\.1 refused: PAM's account check: /],
          ['root', /login of root from 127\.0\.0\.1 refused: root logs in only with --allow-root/]]) {
          const refused = await signedOn(account);
          assert.equal(refused.answer.status(), 401, account);
          assert.match(await refused.page.textContent('body'), /^Login failed: .*may not log in here./);
          await until(() => why.test(server.log()), `${account} refused`);
          await refused.context.close();
        }
      } finally {
        execFileSync('chage', ['-E', '-1', 'vtbob']);
      }
      // Not signed on: the sign-on service refuses, and nothing reaches vostrel-web.
      const stranger = await (await browser.newContext({ ignoreHTTPSErrors: true })).newPage();
      assert.equal((await stranger.goto(url)).status(), 401);
    });
  });

test('the header on a TCP port is ignored, and trusting it there is refused', async () => {
  const server = await startServer([], { login: true });
  try {
    const answer = await get(server.base, { 'Remote-User': 'vtalice' });
    assert.equal(answer.status, 200);
    assert.match(answer.body, /<form/, 'the login form');
    assert.doesNotMatch(server.log(), /login of vtalice/);
  } finally {
    await server.stop();
  }
  const refused = spawnSync(`${BUILD}/vostrel-web`, ['--user', 'vtweb', '--screen-user', 'vtscreen',
    '--trust-proxy-user', 'Remote-User'], { encoding: 'utf8' });
  assert.equal(refused.status, 2);
  assert.match(refused.stderr, /--trust-proxy-user is for logins over the proxy's UNIX socket alone .*on a TCP port anyone could send the header/);
});
