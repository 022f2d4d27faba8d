// vostrel-web's refusals at the HTTP level: the token, the cookie, the Host
// header, the WebSocket's Origin, the size of a message, and the headers of
// every answer.

import assert from 'node:assert/strict';
import { once } from 'node:events';
import { after, before, test } from 'node:test';
import WebSocket from 'ws';
import { admit, get, startServer, terminalSocket } from './harness.mjs';

let server;
let admitted;
let cookie;
before(async () => {
  server = await startServer();
  admitted = await admit(server);
  ({ cookie } = admitted);
});
after(async () => { await server.stop(); });

test('the token admits once, for a cookie fit for a terminal', async () => {
  const again = await get(server.url);
  assert.equal(again.status, 403, 'a used token admits nobody');
  assert.equal((await get(`${server.base}?token=${'0'.repeat(32)}`)).status, 403);
  assert.doesNotMatch(server.log(), new RegExp(server.url.split('token=')[1]), 'the token is never logged');
});

test('every request needs the cookie, and answers carry a strict policy', async () => {
  const refused = await get(server.base);
  assert.equal(refused.status, 401);
  const page = await get(server.base, { Cookie: cookie });
  assert.equal(page.status, 200);
  assert.match(page.headers['content-security-policy'], /script-src 'self'/);
  assert.match(page.headers['content-security-policy'], /frame-ancestors 'none'/);
  assert.equal(page.headers['cache-control'], 'no-store');
  assert.equal((await get(`${server.base}../../etc/passwd`, { Cookie: cookie })).status, 404);
});

test('another Host is refused (DNS rebinding)', async () => {
  const port = new URL(server.base).port;
  assert.equal((await get(server.base, { Cookie: cookie, Host: `rebound.example:${port}` })).status, 421);
});

test('a WebSocket from another origin is refused', async () => {
  const url = `${server.base.replace('http', 'ws')}ws`;
  const hijack = new WebSocket(url, [`vostrel.${admitted.secret}`], { headers: { Cookie: cookie, Origin: 'http://evil.example' } });
  const [, response] = await once(hijack, 'unexpected-response');
  assert.equal(response.statusCode, 403);
});

test('a message over the size limit closes the WebSocket', async () => {
  const own = terminalSocket(server, admitted);
  await once(own, 'open');
  own.send(JSON.stringify({ type: 'input', data: 'x'.repeat(70000) }));
  const [code] = await once(own, 'close');
  assert.equal(code, 1009);
});

test('a WebSocket that sends nothing after its handshake is closed', async () => {
  const silent = terminalSocket(server, admitted);
  await once(silent, 'open');
  const started = Date.now();
  await Promise.race([once(silent, 'close'), new Promise((resolve) => { setTimeout(resolve, 30000); })]);
  assert.equal(silent.readyState, WebSocket.CLOSED, `still open after ${Date.now() - started} ms`);
  assert.match(server.log(), /a WebSocket that sent nothing; closed/);
});
