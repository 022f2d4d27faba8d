// vostrel-web with logins: PAM against the sandbox's copy of /etc/shadow and
// the project's own service file, the refusals and their delay, lockouts,
// the limits, cookies that expire, the proxy's headers, the network
// process's lack of privilege and a monitor that a forged message gets
// nothing from.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import { test as nodeTest } from 'node:test';
import { promisify } from 'node:util';
import {
  daemonTerminals, get, login, networkPid, post, startServer, terminalSocket, until,
} from './harness.mjs';

// No test here waits for ever: each has a minute.
const test = (name, body) => nodeTest(name, { timeout: 60000 }, body);

const FAILED = 'Login failed: the account or the password is wrong, or the account may not log in here.';
const LOCKED = 'Too many failed logins. Wait a few minutes and try again.';

async function withLogins(extra, body) {
  const server = await startServer(['--trust-proxy', '127.0.0.1', ...extra], { login: true });
  try {
    await body(server);
  } finally {
    await server.stop();
  }
}

const from = (address) => ({ 'X-Forwarded-For': address });

const socket = (server, credentials) => terminalSocket(server, credentials);

// Output of the socket until it matches pattern.
function outputUntil(ws, pattern) {
  let text = '';
  return new Promise((resolve, reject) => {
    ws.on('message', (data, binary) => {
      if (binary) text += data.toString();
      if (pattern.test(text)) resolve(text);
    });
    ws.on('error', reject);
  });
}

// The first error note of the socket, or "output" for its first output:
// what the page would show first.
function firstWord(ws) {
  return new Promise((resolve, reject) => {
    ws.on('message', (data, binary) => {
      if (binary) return resolve('output');
      const note = JSON.parse(data.toString());
      if (note.type === 'error') resolve(note.message);
    });
    ws.on('error', reject);
  });
}

// Processes of the sandbox running as uid.
// The account's processes in this sandbox: a test beside it in another one
// may run shells of the same accounts.
function processesOf(uid) {
  const own = readlinkSync('/proc/self/ns/mnt');
  return readdirSync('/proc').filter((name) => /^\d+$/.test(name)).filter((pid) => {
    try {
      return new RegExp(`^Uid:\\s+${uid}\\s`, 'm').test(readFileSync(`/proc/${pid}/status`, 'utf8'))
        && readlinkSync(`/proc/${pid}/ns/mnt`) === own;
    } catch {
      return false;
    }
  });
}

test('a wrong password, an unknown account, root, a nologin shell and another group look alike, slowly',
  () => withLogins(['--allow-group', 'vtgroup200100'], async (server) => {
    const cases = [
      ['vtalice', 'wrong-password', '10.0.0.1'],
      ['vtnobody', 'nobody-secret', '10.0.0.2'],
      ['root', 'root-secret', '10.0.0.3'],
      ['vtnologin', 'nologin-secret', '10.0.0.4'],
      ['vtbob', 'bob-secret', '10.0.0.5'],
    ];
    const answers = await Promise.all(cases.map(([account, password, address]) =>
      post(server, 'login', { account, password }, from(address))));
    for (const [i, answer] of answers.entries()) {
      assert.equal(answer.status, 401, cases[i][0]);
      assert.deepEqual(JSON.parse(answer.body), { type: 'login', message: FAILED }, cases[i][0]);
      assert.equal(answer.headers['set-cookie'], undefined);
      assert.ok(answer.ms >= 1900, `${cases[i][0]} was refused after ${answer.ms} ms`);
    }
    // The right password of a member of the group gets in.
    const { cookie } = await login(server, 'vtalice');
    assert.equal((await get(server.base, { Cookie: cookie })).status, 200);
    assert.match(server.log(), /login of root from 10\.0\.0\.3 refused: root logs in only with --allow-root/);
    assert.match(server.log(), /login of vtbob from 10\.0\.0\.5 refused: the account is not a member of vtgroup200100/);
    assert.doesNotMatch(server.log(), /secret|wrong-password/, 'no password in the log');
  }));

test('root logs in with --allow-root; an expired password is told so', () => withLogins(['--allow-root'], async (server) => {
  const expired = await post(server, 'login', { account: 'vtexpired', password: 'expired-secret' });
  assert.equal(expired.status, 401);
  assert.match(JSON.parse(expired.body).message, /password of this account has expired/);
  const ws = socket(server, await login(server, 'root', 'root-secret'));
  await once(ws, 'open');
  ws.send(JSON.stringify({ type: 'input', data: 'id -u\r' }));
  await outputUntil(ws, /^0\r$/m);
  ws.close();
}));

// Nobody can lock an account out for its owner: the lockout is of the
// account from the address that failed, and the owner's own address gets
// in, only more slowly.
test('repeated failures lock out the account from their address, and the address; the owner gets in with a delay',
  () => withLogins([], async (server) => {
    const failures = await Promise.all(Array.from({ length: 5 }, () =>
      post(server, 'login', { account: 'vtbob', password: 'wrong' }, from('10.1.0.1'))));
    assert.deepEqual(failures.map((a) => a.status), [401, 401, 401, 401, 401]);
    const locked = await post(server, 'login', { account: 'vtbob', password: 'bob-secret' }, from('10.1.0.1'));
    assert.equal(locked.status, 429);
    assert.equal(JSON.parse(locked.body).message, LOCKED);
    assert.ok(locked.ms >= 1900, 'a lockout is answered slowly too');
    const owner = await post(server, 'login', { account: 'vtbob', password: 'bob-secret' }, from('10.1.0.2'));
    assert.equal(owner.status, 200, owner.body);
    assert.ok(owner.ms >= 1000, `the owner got in after ${owner.ms} ms, without the account's delay`);
    assert.match(server.log(),
      /login of vtbob from 10\.1\.0\.2 waits 1000 ms: 5 failed logins of the account lately, from all addresses/);
    await lockedOutAddress(server);
  }));

// An address that cannot tell people apart (all of 127/8 is the host
// itself) locks no one out: the guesser would only move to the next one,
// and the owner would be the one refused. Guesses of an account wait in
// turn instead, each its own delay, from whichever addresses they come.
test('failures from the loopback lock the owner out nowhere; guesses from ten loopback addresses at once wait in turn',
  () => withLogins([], async (server) => {
    const wrong = (address) => post(server, 'login', { account: 'vtbob', password: 'wrong' }, address ? from(address) : {});
    const failures = await Promise.all(Array.from({ length: 5 }, () => wrong()));
    assert.deepEqual(failures.map((a) => a.status), [401, 401, 401, 401, 401]);
    const owner = await post(server, 'login', { account: 'vtbob', password: 'bob-secret' });
    assert.equal(owner.status, 200, owner.body);
    assert.doesNotMatch(server.log(), /locked out/);

    // Five start at once; the five past the account's limit then wait 1,
    // 2, 4, 8 and 16 s, one after another.
    const logged = server.log().length;
    const started = Date.now();
    const guesses = await Promise.all(Array.from({ length: 10 }, (_, i) => wrong(`127.0.0.${i + 2}`)));
    assert.deepEqual(guesses.map((a) => a.status), Array(10).fill(401));
    const elapsed = Date.now() - started;
    assert.ok(elapsed >= 31000, `ten guesses took ${elapsed} ms, less than their delays`);
    const waits = [...server.log().slice(logged).matchAll(/login of vtbob from 127\.0\.0\.\d+ waits (\d+) ms/g)].map((m) => Number(m[1]));
    assert.equal(waits.length, 5);
    assert.ok(Math.max(...waits) >= 30000, `the last guess waited ${Math.max(...waits)} ms`);
  }));

async function lockedOutAddress(server) {
  // Eight are checked at once at most: two rounds of five.
  for (const round of [0, 5]) {
    await Promise.all(Array.from({ length: 5 }, (_, i) =>
      post(server, 'login', { account: `vtguess${round + i}`, password: 'x' }, from('10.2.0.1'))));
  }
  const address = await post(server, 'login', { account: 'vtalice', password: 'alice-secret' }, from('10.2.0.1'));
  assert.equal(address.status, 429);
  // Others still get in.
  await login(server, 'vtalice', 'alice-secret', from('10.3.0.1'));
  // Every browser on the host is the loopback address: ten failures of
  // any names from it lock out no one else.
  for (const round of [0, 5]) {
    await Promise.all(Array.from({ length: 5 }, (_, i) =>
      post(server, 'login', { account: `vtguess${round + i}`, password: 'x' })));
  }
  await login(server, 'vtalice', 'alice-secret');
}

test('logins being checked, and their delays, hold up no terminal', () => withLogins([], async (server) => {
  const ws = socket(server, await login(server, 'vtalice'));
  await once(ws, 'open');
  await outputUntil(ws, /\$ $/);
  let refused = false;
  const failures = Promise.all(Array.from({ length: 4 }, (_, i) =>
    post(server, 'login', { account: 'vtbob', password: 'wrong' }, from(`10.5.0.${i}`)))).then(() => { refused = true; });
  ws.send(JSON.stringify({ type: 'input', data: 'echo ec""ho\r' }));
  await outputUntil(ws, /^echo\r$/m);
  assert.equal(refused, false, 'the echo came while the failed logins still waited');
  await failures;
  ws.close();
}));

test('only the trusted proxy sets the client address and Secure cookies', async () => {
  await withLogins([], async (server) => {
    const answer = await post(server, 'login', { account: 'vtalice', password: 'alice-secret' },
      { 'X-Forwarded-For': '198.51.100.1, 10.4.0.1', 'X-Forwarded-Proto': 'https' });
    assert.match(answer.headers['set-cookie'][0], /; Secure/);
    assert.match(server.log(), /login of vtalice from 10\.4\.0\.1 accepted as vtalice/);
  });
  const direct = await startServer([], { login: true });
  try {
    const answer = await post(direct, 'login', { account: 'vtalice', password: 'alice-secret' },
      { 'X-Forwarded-For': '10.4.0.1', 'X-Forwarded-Proto': 'https' });
    assert.doesNotMatch(answer.headers['set-cookie'][0], /Secure/);
    assert.match(direct.log(), /login of vtalice from 127\.0\.0\.1 accepted/);
  } finally {
    await direct.stop();
  }
});

test('a login of too many, and a terminal of too many for a login',
  () => withLogins(['--max-logins', '2', '--max-terminals', '2'], async (server) => {
    const alice = await login(server, 'vtalice');
    await login(server, 'vtbob');
    const third = await post(server, 'login', { account: 'vtalice', password: 'alice-secret' });
    assert.equal(third.status, 503);
    assert.equal(JSON.parse(third.body).message, 'This server has as many people logged in as it takes. Try again later.');
    const sockets = [socket(server, alice), socket(server, alice), socket(server, alice)];
    const words = await Promise.all(sockets.map(firstWord));
    sockets.forEach((ws) => ws.close());
    assert.deepEqual(words.sort(),
      ['This login has as many terminals open as it may. Close one and reload.', 'output', 'output'].sort());
  }));

// One account cannot take every login place nor every terminal: a new
// login at its account's cap takes the place of the oldest without a page,
// and none is taken from a login with one.
test('an account has caps of its own on logins and on terminals, all its logins together',
  () => withLogins(['--max-account-logins', '2', '--max-account-terminals', '3', '--grace', '1'], async (server) => {
    const first = await login(server, 'vtalice');
    const second = await login(server, 'vtalice');
    const pages = [socket(server, second)];
    assert.equal(await firstWord(pages[0]), 'output');
    await login(server, 'vtalice');
    assert.match((await get(server.base, { Cookie: first.cookie })).body, /id="login"/, 'the first login has ended');
    assert.match(server.log(), /login \d+ of vtalice has ended: a newer login of the account took its place/);
    const third = await login(server, 'vtalice');  // in place of the one just made, which had no page
    pages.push(socket(server, third));
    assert.equal(await firstWord(pages[1]), 'output');
    const fourth = await post(server, 'login', { account: 'vtalice', password: 'alice-secret' });
    assert.equal(fourth.status, 429);
    assert.equal(JSON.parse(fourth.body).message,
      'This account has as many logins as it may, each with a page open. Close one or log out, then try again.');
    assert.equal((await get(server.base, { Cookie: second.cookie })).status, 200, 'the logins with pages go on');

    // Three terminals for the account across both logins, then none.
    const more = [socket(server, second), socket(server, third)];
    const words = await Promise.all(more.map(firstWord));
    assert.deepEqual(words.sort(), ['This account has as many terminals open as it may, in all its logins. ' +
      'Close one and reload.', 'output'].sort());
    // Another account is not held back by it.
    const bob = socket(server, await login(server, 'vtbob'));
    assert.equal(await firstWord(bob), 'output');
    [...pages, ...more, bob].forEach((ws) => ws.close());
    // Bob's shell ends with its grace period, before a later test counts his processes.
    const deadline = Date.now() + 30000;
    while (processesOf(200002).length > 0 && Date.now() < deadline) await new Promise((r) => { setTimeout(r, 100); });
  }));

test('a login or logout from another origin is refused', () => withLogins([], async (server) => {
  const { cookie } = await login(server, 'vtalice');
  for (const path of ['login', 'logout']) {
    const answer = await post(server, path, { account: 'vtalice', password: 'alice-secret' },
      { Origin: 'http://evil.example', Cookie: cookie });
    assert.equal(answer.status, 403, path);
    assert.equal(answer.headers['set-cookie'], undefined, path);
  }
  assert.equal((await get(`${server.base}vostrel.js`, { Cookie: cookie })).status, 200, 'still logged in');
}));

test('a login idle too long expires', () => withLogins(['--login-idle', '2'], async (server) => {
  const alice = await login(server, 'vtalice');
  assert.doesNotMatch((await get(server.base, { Cookie: alice.cookie })).body, /id="login"/);
  await new Promise((resolve) => { setTimeout(resolve, 3500); });
  assert.match((await get(server.base, { Cookie: alice.cookie })).body, /id="login"/, 'the login form again');
  const ws = socket(server, alice);
  const [, response] = await once(ws, 'unexpected-response');
  assert.equal(response.statusCode, 401);
}));

test('the network process has no privilege, a forged message gets nothing from the monitor, and one outside the table of frames ends it',
  () => withLogins([], async (server) => {
    let pid = networkPid(server);
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    assert.match(status, /^Uid:\t200008\t200008\t200008\t200008$/m);
    assert.match(status, /^Gid:\t200008\t200008\t200008\t200008$/m);
    assert.match(status, /^Groups:\t *$/m);
    for (const set of ['CapInh', 'CapPrm', 'CapEff', 'CapBnd', 'CapAmb'])
      assert.match(status, new RegExp(`^${set}:\\t0000000000000000$`, 'm'), set);
    assert.match(status, /^NoNewPrivs:\t1$/m);

    await login(server, 'vtalice');
    const probe = (frames) => promisify(execFile)(process.env.VOSTREL_PROBE, [String(pid), '3', ...frames]);
    const { stdout: replies } = await probe([
      '2:4000000000:', // a terminal for a login that was never made
      '3:4000000000:id', // keystrokes for a terminal never opened
      '1:0:vtbob%00wrong%00127.0.0.1', // bob's account without bob's password
    ]);
    assert.equal(replies, '69 0 no such login\n69 0 no such terminal\n69 0 login failed\n');
    assert.deepEqual(processesOf(200002), [], 'nothing runs as vtbob');
    assert.match(server.log(), /refused a terminal for login 4000000000, which is not a login of now/);

    // A frame outside the table of frames, or one that does not fit its
    // row, ends the network process: the monitor starts another.
    const cases = [
      ['99:1:{"cmd":"relay","data":"id\\r","session_id":"x","user":"vtbob"}',
        /the network process: a frame of kind 99, which that process does not send; ending it/],
      ['1:0:vtbob%00wrong', /the network process: a frame of kind 1 with 2 fields, not 3; ending it/],
    ];
    for (const [forged, logged] of cases) {
      const before = networkPid(server, -1);
      const failed = await probe([forged]).then(() => null, (e) => e);
      assert.ok(failed, 'no reply, the channel closed');
      assert.equal(failed.stdout, '');
      await until(() => logged.test(server.log()), `logged: ${logged}`);
      await until(() => networkPid(server, -1) !== before, 'another network process');
      pid = networkPid(server, -1);
    }
    assert.equal((server.log().match(/the network process has ended \(signal Killed\); starting another/g) || []).length,
      2);
    // The new one serves logins.
    await login(server, 'vtalice');
  }));

test('a page\'s messages that are not what a page sends are ignored, and its terminal and the network process go on',
  () => withLogins([], async (server) => {
    const pid = networkPid(server);
    const ws = socket(server, await login(server, 'vtalice'));
    await once(ws, 'open');
    for (const message of ['{"type":null}', '{"type":"attach","reattach":null}', '{"type":"new"}',
      '{"type":"resize","cols":null,"rows":"x"}', '{"type":"resize","cols":1e300,"rows":-1}',
      '{"type":"input","data":null}', '{"type":"input","data":7}', '{"type":"ack","bytes":null}',
      '{"type":"ack","bytes":-5}', '[]', 'null', '"input"', '{', '\u0000'])
      ws.send(message);
    ws.send(JSON.stringify({ type: 'input', data: 'echo still-$((6*7))\r' }));
    await outputUntil(ws, /still-42\r/);
    ws.close();
    assert.equal(networkPid(server, -1), pid, 'the same network process');
    assert.ok(existsSync(`/proc/${pid}`), `the network process has gone:\n${server.log()}`);
  }));

// The host's PAM may refuse a shell that vostrel-web's own login let in
// (here the daemon's service denies every account): the page says so.
test('a shell the host refuses is told to the page in words',
  () => withLogins([], async (server) => {
    const stack = readFileSync('/etc/pam.d/vostreld', 'utf8');
    writeFileSync('/etc/pam.d/vostreld', `account requisite pam_deny.so\n${stack}`);
    try {
      const ws = socket(server, await login(server, 'vtalice'));
      assert.equal(await firstWord(ws), 'This host does not let the account log in now (expired, locked, '
        + 'or logins are closed). The host\'s log says why.');
      ws.close();
    } finally {
      writeFileSync('/etc/pam.d/vostreld', stack);
    }
  }));

// Last of all: its shells hold the daemon's terminals until they have been
// idle for the daemon's 10 s, which it waits out, so that the next file's
// tests find the host's terminals free.
test('the 17th terminal of the host is told that all 16 are in use', async () => {
  const before = daemonTerminals();
  await withLogins(['--max-terminals', '17', '--max-account-terminals', '17'], async (server) => {
    const alice = await login(server, 'vtalice');
    const sockets = Array.from({ length: 17 }, () => socket(server, alice));
    const words = await Promise.all(sockets.map(firstWord));
    sockets.forEach((ws) => ws.close());
    // Shells an earlier test left to the daemon's idle limit may take slots too.
    const full = 'All 16 terminals of this host are in use. Close one and reload.';
    assert.ok(words.includes(full), words.join('\n'));
    assert.deepEqual(words.filter((w) => w !== full && w !== 'output'), []);
  });
  // The host as it was, for the tests after this one: the shells end at the
  // daemon's idle limit.
  await until(() => daemonTerminals() <= before, 'the daemon ended the shells', 60000);
});
