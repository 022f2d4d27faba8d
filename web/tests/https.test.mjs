// HTTPS of vostrel-web's own: a browser logs in, types and reloads over
// TLS, and the page is a secure context; a renewed certificate is read on
// SIGHUP while the open terminals stay; old protocols and ciphers are not
// spoken; and what would serve plain HTTP to other machines is refused.

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import tls from 'node:tls';
import { test } from 'node:test';

import {
  BUILD, DIST, launch, logInThroughThePage, selfSigned, startServer, typeLine, until, waitForScreen,
} from './harness.mjs';

const folder = mkdtempSync('/tmp/vostrel-tls-');

const pair = (name) => selfSigned(folder, name);

const first = pair('first');
const second = pair('second');
const tlsOptions = (p) => ['--tls-cert', p.cert, '--tls-key', p.key];

// The certificate a new connection is shown (its CN), or the handshake's error.
function shown(port, options = {}) {
  return new Promise((resolve) => {
    const socket = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false, ...options }, () => {
      const { subject } = socket.getPeerCertificate();
      const protocol = socket.getProtocol();
      socket.end();
      resolve({ cn: subject.CN, protocol });
    });
    socket.on('error', (e) => resolve({ error: e.code || e.message }));
  });
}

test('over its own TLS: a login, typing and a reload in Chromium, a renewal on SIGHUP, modern TLS only',
  { timeout: 180000 }, async () => {
    const server = await startServer(tlsOptions(first), { login: true });
    let browser;
    try {
      browser = await launch();
      assert.match(server.url, /^https:\/\/127\.0\.0\.1:\d+\//);
      assert.match(server.log(), /vostrel-web: serving HTTPS/);
      const port = Number(new URL(server.base).port);
      const context = await browser.newContext({ ignoreHTTPSErrors: true });
      const page = await logInThroughThePage(context, server, 'vtalice');
      assert.equal(await page.evaluate(() => window.isSecureContext), true, 'a secure context');
      assert.ok((await context.cookies()).every((c) => c.secure), 'the login cookie is Secure');
      await typeLine(page, 'echo over-$((6*7))-tls');
      await waitForScreen(page, /^over-42-tls$/m);
      await page.reload();
      await waitForScreen(page, /^over-42-tls$/m);

      assert.equal((await shown(port)).cn, 'first');
      for (const [options, speaks] of [
        [{ minVersion: 'TLSv1.3' }, 'TLSv1.3'],
        [{ maxVersion: 'TLSv1.2', ciphers: 'ECDHE-ECDSA-AES128-GCM-SHA256' }, 'TLSv1.2'],
        [{ maxVersion: 'TLSv1.2', ciphers: 'ECDHE-ECDSA-AES128-SHA' }, undefined],  // CBC
        [{ minVersion: 'TLSv1', maxVersion: 'TLSv1.1', ciphers: 'DEFAULT@SECLEVEL=0' }, undefined],
      ]) {
        const got = await shown(port, options);
        assert.equal(got.protocol, speaks, `${JSON.stringify(options)}: ${JSON.stringify(got)}`);
      }

      // A renewal: the files replaced, then SIGHUP. The open page goes on
      // over the connection it has; new connections get the new pair.
      writeFileSync(first.cert, execFileSync('cat', [second.cert]));
      writeFileSync(first.key, execFileSync('cat', [second.key]), { mode: 0o600 });
      process.kill(server.proc.pid, 'SIGHUP');
      await until(() => /new connections are served with them/.test(server.log()), 'the pair read again');
      assert.match(server.log(), /vostrel-web: SIGHUP: the certificate and key are read again/);
      assert.equal((await shown(port)).cn, 'second');
      await typeLine(page, 'echo still-$((6*7))');
      await waitForScreen(page, /^still-42$/m);

      // A key that is not the certificate's: the pair in use stays.
      writeFileSync(first.key, execFileSync('cat', [pair('third').key]), { mode: 0o600 });
      process.kill(server.proc.pid, 'SIGHUP');
      await until(() => /SIGHUP: the certificate and key are not read again/.test(server.log()), 'the bad pair refused');
      assert.match(server.log(), /not read again \(.*the key is not the certificate's.*\); the ones in use stay/);
      assert.equal((await shown(port)).cn, 'second');
      await context.close();
    } finally {
      await browser?.close();
      await server.stop();
    }
  });

test('what would serve plain HTTP to other machines, or TLS half given, is refused with why', async () => {
  const base = ['--user', 'vtweb', '--screen-user', 'vtscreen', '--data-dir', DIST];
  for (const [args, why] of [
    [['--listen', '0.0.0.0:0'], /listening on 0\.0\.0\.0 without TLS is refused: a browser on another machine would send its passwords and keystrokes in the clear.*--insecure-http/],
    [['--listen', ':::0'], /listening on :: without TLS is refused/],
    [['--listen', '192.0.2.1:8022'], /listening on 192\.0\.2\.1 without TLS is refused/],
    [['--tls-cert', second.cert], /--tls-cert and --tls-key go together/],
    [['--listen', 'unix:/run/vostrel-web-tls.socket', ...tlsOptions(second)], /on a UNIX socket the proxy serves HTTPS/],
    [['--tls-cert', second.cert, '--tls-key', pair('other').key], /HTTPS cannot be served: .* the key is not the certificate's/],
    [['--tls-cert', `${folder}/none.pem`, '--tls-key', second.key], /HTTPS cannot be served: .*none\.pem: No such file or directory/],
  ]) {
    const refused = spawnSync(`${BUILD}/vostrel-web`, [...base, ...args], { encoding: 'utf8' });
    assert.equal(refused.status, 2, `${args.join(' ')}: ${refused.stderr}`);
    assert.match(refused.stderr, why);
  }
  // Asked for in so many words, it is not refused: it goes on to listen
  // (on an address this host does not have, so as to open nothing here).
  const asked = spawnSync(`${BUILD}/vostrel-web`, [...base, '--listen', '192.0.2.1:0', '--insecure-http'], { encoding: 'utf8' });
  assert.equal(asked.status, 1, asked.stderr);
  assert.match(asked.stderr, /cannot listen on 192\.0\.2\.1:0: Cannot assign requested address/);
  // On the loopback, plain HTTP is served.
  const server = await startServer(['--listen', '127.0.0.2:0']);
  try {
    assert.match(server.url, /^http:\/\/127\.0\.0\.2:/);
  } finally {
    await server.stop();
  }
});
