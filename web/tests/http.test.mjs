// vostrel-web's refusals at the HTTP level: the token, the cookie, the Host
// header, the WebSocket's Origin, the size of a message, and the headers of
// every answer.

import assert from 'node:assert/strict';
import { once } from 'node:events';
import { after, before, test } from 'node:test';
import WebSocket from 'ws';

import { get, startServer } from './harness.mjs';

let server;
let cookie;
before(async () => {
  server = await startServer();
  const admitted = await get(server.url);
  assert.equal(admitted.status, 303);
  cookie = admitted.headers['set-cookie'][0].split(';')[0];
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

function socket(origin) {
  const url = `${server.base.replace('http', 'ws')}ws`;
  return new WebSocket(url, { headers: { Cookie: cookie, Origin: origin } });
}

test('a WebSocket from another origin is refused', async () => {
  const hijack = socket('http://evil.example');
  const [, response] = await once(hijack, 'unexpected-response');
  assert.equal(response.statusCode, 403);
});

test('a message over the size limit closes the WebSocket', async () => {
  const own = socket(new URL(server.base).origin);
  await once(own, 'open');
  own.send(JSON.stringify({ type: 'input', data: 'x'.repeat(70000) }));
  const [code] = await once(own, 'close');
  assert.equal(code, 1009);
});
