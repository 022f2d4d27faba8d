// vostrel-attach beside vostrel-web, as the sandbox's accounts run it:
// through vostrel-web's socket for terminal clients, typed key by key on a
// terminal of its own (script(1) gives it one) while a page types too; held
// to its own account; and to the daemon's socket when vostrel-web is not
// running.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { once } from 'node:events';
import { after, before, test } from 'node:test';

import {
  BUILD, daemonPid, ended, get, launch, logInThroughThePage, login as logIn, networkPid, openTerminal, pause, screen,
  until, waitForScreen, withServer,
} from './harness.mjs';
import { PageClient } from './pagelike.mjs';
import { ATTACH, as, attachOnce, attachOnTerminal, attachedShell, line } from './attach_client.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// What vostrel-web says to a raw client that sends text, up to its close.
async function lastWord(text = '') {
  const client = net.connect('/run/vostrel-web/attach.socket');
  let said = '';
  client.on('data', (chunk) => { said += chunk; });
  client.on('error', () => {});  // the server may close before it has read all of text
  if (text) client.write(text);
  await once(client, 'close');
  return said;
}

test('a terminal client types beside a page of another account, both key by key, and --send works beside them', async () => {
  await withServer(async (server) => {
    const page = await openTerminal(browser, server);  // vtalice's
    const client = await attachedShell('vtbob', [], { rows: 30, cols: 100 });
    const pageLine = 'echo page-$((6*7))-Grüße-Ωμέγα-0123456789abcdefghij';
    const clientLine = 'echo term-$((7*8))-déjà-Жук-9876543210zyxwvutsrq';
    await Promise.all([
      page.keyboard.type(pageLine, { delay: 40 }).then(() => page.keyboard.press('Enter')),
      client.type(`${clientLine}\r`),
    ]);
    await waitForScreen(page, /^page-42-Grüße-Ωμέγα-0123456789abcdefghij$/m);
    await client.waitFor(/\nterm-56-déjà-Жук-9876543210zyxwvutsrq\r\n/);
    // Each shell is its account's, the client's of its terminal's size.
    await client.type('id -un; stty size\r', 10);
    await client.waitFor(/\nvtbob\r\n30 100\r\n/);

    const sent = await attachOnce('vtbob', ['--send', 'echo sent-$((2+3))\\r']);
    assert.equal(sent.status, 0, sent.err);
    assert.match(sent.out, line('sent-5'));
    // Nothing of the page's is disturbed: its next line runs.
    await page.keyboard.type('echo after-$((1+1))', { delay: 40 });
    await page.keyboard.press('Enter');
    await waitForScreen(page, /^after-2$/m);
    assert.doesNotMatch(await screen(page), /term-|sent-/);

    await client.type('exit\r');
    assert.equal(await client.exit(), 0);
    assert.match(client.output(), /the shell has ended/);
    await page.close();
  });
});

test('a terminal client attaching again, from another terminal, is shown the screen as it was', async () => {
  await withServer(async () => {
    const first = await attachedShell('vtbob', ['--session', 'kept']);
    await first.type('vim -u NONE -N\r');
    await first.waitFor(/\x1b\[\?1049h[^]*Vi IMproved/);  // vim's own screen, drawn
    await first.type('ihello-$((1))-vim\x1b');
    // vim draws the text a key at a time; its answer to a command comes whole.
    await first.type(':echo "typed-" . (6*7)\r');
    await first.waitFor('typed-42');
    await first.type('\x1d');  // Ctrl-]: detached
    assert.equal(await first.exit(), 0);
    assert.match(first.output(), /detached; attach again within 10 s with --session kept/);

    // A terminal that has shown nothing is given the screen: reset, then
    // vim's screen with its text.
    const second = attachOnTerminal('vtbob', ['--session', 'kept']);
    await second.waitFor(/\x1bc[^]*\x1b\[\?1049h[^]*hello-\$\(\(1\)\)-vim/);
    await second.type(':q!\r');
    await second.waitFor(/\x1b\[\?1049l[^]*\$ $/);
    await second.type('exit\r');
    assert.equal(await second.exit(), 0);
  });
});

test('terminal clients are held to their own accounts; root may name any', async () => {
  await withServer(async (server) => {
    const refused = [
      { account: 'vtalice', args: ['--user', 'vtbob'], line: 'an account attaches to its own shells only' },
      { account: 'vtnologin', args: [], line: 'the account may not log in: vostrel-web refuses a nologin' },
      { account: '4242', args: ['--user', 'nobody4242'], line: 'vostrel-web refuses this uid' },
      { account: 'root', args: ['--user', 'vtnosuch'], line: 'the daemon knows no account vtnosuch' },
    ];
    for (const { account, args, line } of refused) {
      const result = await attachOnce(account, [...args, '--send', 'echo no\\r']);
      assert.equal(result.status, 5, `${account}: ${result.err}`);
      assert.equal(result.err.split('\n').length, 2, result.err);
      assert.match(result.err, new RegExp(`^vostrel-attach: ${line}`));
      assert.equal(result.out, '');
    }
    assert.match(server.log(), /refused terminal client \d+ of vtalice \(pid \d+\) a session of another account/);
    assert.match(server.log(), /refused a terminal client \(uid 200009, pid \d+\): the account's shell is \/usr\/sbin\/nologin/);

    // A session name is the account's own: vtalice naming vtbob's gets a shell of hers.
    const bobs = await attachOnce('vtbob', ['--session', 'work', '--send', 'echo pid=$$\\r']);
    const bobPid = bobs.out.match(/pid=(\d+)\r/)[1];
    const alices = await attachOnce('vtalice', ['--session', 'work', '--send', 'echo pid=$$ $(id -un)\\r']);
    assert.equal(alices.status, 0, alices.err);
    const [, alicePid, who] = alices.out.match(/pid=(\d+) (\w+)\r/);
    assert.equal(who, 'vtalice');
    assert.notEqual(alicePid, bobPid);
    // Root names the account and finds its shell.
    const roots = await attachOnce('root', ['--user', 'vtbob', '--session', 'work', '-v', '--send', 'echo pid=$$\\r']);
    assert.equal(roots.status, 0, roots.err);
    assert.match(roots.err, /^vostrel-attach: through vostrel-web at \/run\/vostrel-web\/attach.socket$/m);
    assert.equal(roots.out.match(/pid=(\d+)\r/)[1], bobPid);
  }, [], { login: true });
});

test("an account's terminal clients count towards its cap with its pages", async () => {
  await withServer(async (server) => {
    const page = await openTerminal(browser, server);  // vtalice's one
    const result = await attachOnce('vtalice', ['--send', 'echo no\\r']);
    assert.equal(result.status, 5, result.err);
    assert.match(result.err, /the account has as many terminals as vostrel-web allows/);
    // Another account is not held by vtalice's cap.
    assert.equal((await attachOnce('vtbob', ['--send', 'echo yes\\r'])).status, 0);
    await page.close();
  }, ['--max-account-terminals', '1']);
});

test('a client that sends garbage is dropped, as is one that floods and never reads; one that stalls holds up no one', async () => {
  await withServer(async (server) => {
    // A shell that floods, attached by a client that never reads.
    const stalled = net.connect('/run/vostrel-web/attach.socket');
    await once(stalled, 'connect');
    stalled.pause();
    const request = (cmd, data, tag) => `${JSON.stringify({ cmd, data, session_id: 'flood', user: 'vtbob', tag })}`;
    stalled.write(request('watch', '1048576', 'w') + request('input', 'yes\r', '1'));

    const bad = [
      '{"cmd": "watch", "data": 7}<html>',  // not strings, then not JSON
      JSON.stringify({ cmd: 'watch', data: '1048576', session_id: 'x', user: 'vtbob' }),  // untagged
      request('input', 'k'.repeat(8193), '1'),  // more keystrokes than any client sends at once
    ];
    for (const text of bad) {
      assert.equal(await lastWord(text), '{ "answer": "", "error": "malformed request" }', text.slice(0, 40));
    }

    // Requests by the hundred thousand, their answers never read.
    const flood = net.connect('/run/vostrel-web/attach.socket');
    flood.on('error', () => {});  // the server's end closes under its writes
    await once(flood, 'connect');
    flood.pause();
    const grants = [];
    for (let i = 1; i <= 120000; i += 1) grants.push(request('grant', '1', String(i)));
    flood.write(grants.join(''));
    await until(() => /terminal client \d+ of root \(pid \d+\) dropped: takes no output/.test(server.log()),
      'the flooding client dropped');

    const beside = await attachOnce('vtbob', ['--send', 'echo beside-$((3*3))\\r']);
    assert.equal(beside.status, 0, beside.err);
    assert.match(beside.out, line('beside-9'));
    stalled.destroy();
  });
});

test('an account has 8 terminal clients at most; another account is not held by its cap', async () => {
  await withServer(async (server) => {
    const held = [];
    for (let i = 0; i < 8; i += 1) {
      const client = net.connect('/run/vostrel-web/attach.socket');
      await once(client, 'connect');
      held.push(client);
    }
    assert.equal(await lastWord(), '{ "answer": "", "error": "too many clients" }');
    assert.match(server.log(), /refused a terminal client \(uid 0, pid \d+\): its account has 8 attached; more are refused at once/);
    const other = await attachOnce('vtbob', ['--send', 'echo other-$((2*4))\\r']);
    assert.equal(other.status, 0, other.err);
    assert.match(other.out, line('other-8'));
    for (const client of held) client.destroy();
  });
});

test('the daemon stopping ends the clients with a clear line, and vostrel-web serves them again once it is back',
  { timeout: 120000 }, async () => {
    await withServer(async () => {
      const client = await attachedShell('vtbob');
      const before = daemonPid();
      process.kill(before, 'SIGTERM');
      await until(() => ended(before), 'the daemon ended');
      assert.equal(await client.exit(), 8);
      assert.match(client.output(), /the daemon has stopped, and this shell with it: run vostrel-attach again/);
      // As systemd would start it: it outlives this file's process for the
      // tests after it, and the sandbox ends it at the last.
      spawn(`${BUILD}/vostreld`, [], { stdio: 'ignore', detached: true }).unref();
      await until(async () => (await attachOnce('vtbob', ['--send', 'echo back\\r'])).status === 0,
        'a terminal client served again');
    });
  });

test('vostrel-web stopping ends its clients with a clear line; without it vostrel-attach goes to the daemon', async () => {
  let client;
  await withServer(async () => {
    client = await attachedShell('vtbob');
  });
  assert.equal(await client.exit(), 8);
  assert.match(client.output(), /vostrel-web is stopping, and this shell with it: run vostrel-attach again/);

  const direct = await attachOnce('root', ['-v', '--user', 'vtbob', '--send', 'echo direct-$((4*4))\\r']);
  assert.equal(direct.status, 0, direct.err);
  assert.match(direct.err, /^vostrel-attach: to the daemon at \/var\/run\/vostrel.socket$/m);
  assert.match(direct.out, line('direct-16'));
  const ordinary = await attachOnce('vtbob', ['--send', 'echo no\\r']);
  assert.equal(ordinary.status, 4);
  assert.equal(ordinary.err, 'vostrel-attach: vostrel-web is not running (nothing answers at '
    + '/run/vostrel-web/attach.socket): an account other than root attaches through it; start it '
    + '(systemctl start vostrel-web), or run as root\n');
});

// How long the login page's script and a page's echo take, probed every
// 100 ms until stop() while another terminal floods at the largest size:
// the worst of each, held to a second (three under the sanitizers, which
// slow every process of the server several times).
const ANSWERED_MOST = process.env.VOSTREL_SANITIZED ? 3000 : 1000;
function probeWhile(server, page) {
  let running = true;
  const worst = { get: 0, echo: 0 };
  const done = (async () => {
    for (let n = 0; running; n += 1) {
      let started = Date.now();
      const answer = await get(`${server.base}login.js`);
      assert.equal(answer.status, 200);
      worst.get = Math.max(worst.get, Date.now() - started);
      started = Date.now();
      await page.keyboard.type(`echo probe-${n}-$((${n}+1))`);
      await page.keyboard.press('Enter');
      await waitForScreen(page, new RegExp(`^probe-${n}-${n + 1}$`, 'm'));
      worst.echo = Math.max(worst.echo, Date.now() - started);
      await pause(100);
    }
  })();
  return { async stop() { running = false; await done; return worst; } };
}

test('a terminal client at the largest size floods and attaches again: the login page and another account\'s page are answered throughout',
  { timeout: 180000 }, async () => {
    await withServer(async (server) => {
      const context = await browser.newContext();
      const page = await logInThroughThePage(context, server, 'vtalice');
      const probe = probeWhile(server, page);
      // Asked for 1000x1000, the shell gets the largest size there is.
      const first = await attachedShell('vtbob', ['--session', 'big'], { rows: 1000, cols: 1000 });
      await first.type("stty size; head -c 500000 /dev/zero | tr '\\0' '\\n'; echo flood-$((40+2))\r", 5);
      await first.waitFor(/\n240 640\r\n/);
      await first.waitFor('flood-42', 120000);
      await first.type('\x1d');
      assert.equal(await first.exit(), 0);
      // Attached again, it is shown the screen the flood left: the prompt after the echo.
      const second = attachOnTerminal('vtbob', ['--session', 'big'], { rows: 1000, cols: 1000 });
      await second.waitFor(/\x1bc[^]*flood-42/, 60000);
      await second.type('echo again-$((3*3))\r');
      await second.waitFor('again-9');
      await second.type('exit\r');
      assert.equal(await second.exit(), 0);
      const worst = await probe.stop();
      assert.ok(worst.get < ANSWERED_MOST, `GET login.js took ${worst.get} ms at worst`);
      assert.ok(worst.echo < ANSWERED_MOST, `the page's echo took ${worst.echo} ms at worst`);
      await context.close();
    }, [], { login: true });
  });

test('a page at the largest size floods and is reloaded: the login page and another page are answered throughout',
  { timeout: 180000 }, async () => {
    await withServer(async (server) => {
      const context = await browser.newContext();
      const page = await logInThroughThePage(context, server, 'vtalice');
      const probe = probeWhile(server, page);
      const login = await logIn(server, 'vtbob');
      const flooding = await new PageClient(server, login, { drawMs: 0 }).open();
      flooding.resize(1000, 1000);
      flooding.type("stty size; head -c 500000 /dev/zero | tr '\\0' '\\n'; echo flood-$((40+2))\r");
      await flooding.waitFor(/flood-42\r\n/, 120000);
      assert.match(flooding.text(), /(\n|\$ )240 640\r\n/);  // asked for 1000x1000
      await flooding.leave();
      // A reload: a page that has drawn nothing, given the screen.
      const reloaded = await new PageClient(server, login, { reattach: flooding.reattach, fresh: true }).open();
      const deadline = Date.now() + 60000;
      while (!reloaded.notes.some((n) => n.type === 'screen' && /flood-42/.test(n.data))) {
        assert.ok(Date.now() < deadline, `no screen: ${JSON.stringify(reloaded.notes.map((n) => n.type))}`);
        await pause(50);
      }
      const worst = await probe.stop();
      assert.ok(worst.get < ANSWERED_MOST, `GET login.js took ${worst.get} ms at worst`);
      assert.ok(worst.echo < ANSWERED_MOST, `the page's echo took ${worst.echo} ms at worst`);
      await reloaded.leave();
      await context.close();
    }, [], { login: true });
  });

test("output that held the screen process, and DECALN at the largest size, leave another account's reload its screen",
  { timeout: 240000 }, async () => {
    await withServer(async (server) => {
      const aliceLogin = await logIn(server, 'vtalice');
      const alice = await new PageClient(server, aliceLogin, { drawMs: 0 }).open();
      alice.type('echo alice-$((6*7))\r');
      await alice.waitFor(/alice-42\r\n/);
      const bob = await new PageClient(server, await logIn(server, 'vtbob'), { drawMs: 0 }).open();
      bob.resize(640, 240);
      // ESC, é, then REP: libvterm 0.1.4 reads it as a REP with nothing to
      // repeat. Then 100,000 DECALNs, each every cell of the screen.
      bob.type("printf '\\033\\303\\251[b'; for i in $(seq 100); do printf '\\033#8%.0s' $(seq 1000); done;"
        + ' echo bob-$((40+2))\r');
      await bob.waitFor(/bob-42\r\n/, 180000);
      // Reloads, each a page that has drawn nothing: shown the screen, not
      // the output kept (which comes when the screen does not).
      let page = alice;
      for (let round = 0; round < 3; round += 1) {
        await page.leave();
        page = await new PageClient(server, aliceLogin, { reattach: alice.reattach, fresh: true }).open();
        const shown = () => page.notes.some((n) => n.type === 'screen' && /alice-42/.test(n.data));
        await until(() => shown() || page.frames.length > 0, 'the reload is answered');
        assert.ok(shown(), `no screen: ${JSON.stringify(page.notes.map((n) => n.type))}`);
      }
      await page.leave();
      await bob.leave();
      assert.doesNotMatch(server.log(), /screen process has ended|stuck/);
    }, [], { login: true });
  });

test("a screen process stuck in its parse is replaced; only the terminal whose output did it loses its screen",
  { timeout: 120000 }, async () => {
    // The fault preloaded into vostrel-web: a few bytes of output hold the
    // parse for ever, as libvterm once did.
    const prefix = ['env', `LD_PRELOAD=${process.env.VOSTREL_STUCK_PARSER}`,
      `ASAN_OPTIONS=${process.env.ASAN_OPTIONS ?? ''}:verify_asan_link_order=0`];
    await withServer(async (server) => {
      const aliceLogin = await logIn(server, 'vtalice');
      const alice = await new PageClient(server, aliceLogin, { drawMs: 0 }).open();
      alice.type('echo alice-$((6*7))\r');
      await alice.waitFor(/alice-42\r\n/);
      const bobLogin = await logIn(server, 'vtbob');
      const bob = await new PageClient(server, bobLogin, { drawMs: 0 }).open();
      bob.type("printf '\\033[?7777h'; echo bob-$((40+2))\r");
      await bob.waitFor(/bob-42\r\n/);
      await until(() => /the screen process has ended \(status 3\); starting another/.test(server.log()),
        'the watchdog ended the screen process');
      assert.match(server.log(), /the screen process was stuck for 2 s on the output of screen \d+, which is not kept from now on/);
      const reload = async (page, login) => {
        await page.leave();
        const again = await new PageClient(server, login, { reattach: page.reattach, fresh: true }).open();
        await until(() => again.notes.some((n) => n.type === 'screen'), 'the reload is shown a screen');
        return { again, shown: again.notes.find((n) => n.type === 'screen').data };
      };
      const aliceAgain = await reload(alice, aliceLogin);
      assert.match(aliceAgain.shown, /alice-42/);
      assert.doesNotMatch(aliceAgain.shown, /could not be kept/);
      // Bob's screen is not kept: his last output is shown in its place, and said to be so.
      const bobAgain = await reload(bob, bobLogin);
      assert.match(bobAgain.shown, /^\x1bc\x1b\[2m\(vostrel-web: the screen of this terminal could not be kept; its last output follows\)\x1b\[0m\r\n[^]*bob-42\r\n/);
      bobAgain.again.type('echo still-$((6*7))\r');
      await bobAgain.again.waitFor(/still-42\r\n/);
      assert.equal((server.log().match(/the screen process has ended/g) || []).length, 1, server.log());
      await aliceAgain.again.leave();
      await bobAgain.again.leave();
    }, [], { login: true, prefix });
  });

test('clients dropped for garbage as fast as one account can open them hold no more than its 8 places', { timeout: 120000 },
  async () => {
    await withServer(async () => {
      // As vtbob: 200 connections at a time, each sending garbage, again and again for 5 s.
      const script = `const net = require('net'); const end = Date.now() + 5000;
        function one() { if (Date.now() > end) return; const c = net.connect('/run/vostrel-web/attach.socket');
          c.on('error', () => {}); c.on('connect', () => c.write('garbage\\n')); c.on('close', one); }
        for (let i = 0; i < 200; i += 1) one();`;
      const command = as('vtbob', [process.execPath, '-e', script]);
      const flood = spawn(command[0], command.slice(1), { stdio: 'ignore' });
      const exited = once(flood, 'exit');
      await pause(1000);
      for (let i = 0; i < 3; i += 1) {
        const other = await attachOnce('vtalice', ['--send', `echo beside-${i}-$((2*4))\\r`]);
        assert.equal(other.status, 0, other.err);
        assert.match(other.out, line(`beside-${i}-8`));
      }
      await exited;
    });
  });

// The bytes a process has read, all descriptors together.
const bytesRead = (pid) => Number(readFileSync(`/proc/${pid}/io`, 'utf8').match(/^rchar: (\d+)$/m)[1]);

test("root's terminal client: nothing of its output reaches the unprivileged processes (ps names each by its part), and it is given no screen by them",
  async () => {
  await withServer(async (server) => {
    const started = /the screen process runs as \S+ \(pid (\d+)\)/;
    await until(() => started.test(server.log()), 'the screen process started');
    const screenPid = Number(server.log().match(started)[1]);
    const pids = [networkPid(server), screenPid];
    assert.deepEqual(pids.map((pid) => readFileSync(`/proc/${pid}/comm`, 'utf8')), ['vostrel-network\n', 'vostrel-screen\n'],
      'ps names each process by its part');
    const first = attachOnTerminal('root', ['--user', 'root', '--session', 'own']);
    await first.waitFor('# ');
    const before = pids.map(bytesRead);
    // 2 MB of root's output, which no channel of theirs carries.
    await first.type("head -c 2000000 /dev/zero | tr '\\0' r; echo; echo root-$((20+1))\r");
    await first.waitFor('root-21');
    for (const [i, pid] of pids.entries()) {
      const read = bytesRead(pid) - before[i];
      assert.ok(read < 200000, `${['the network', 'the screen'][i]} process read ${read} bytes meanwhile`);
    }
    await first.type('\x1d');
    assert.equal(await first.exit(), 0);
    const second = attachOnTerminal('root', ['--user', 'root', '--session', 'own']);
    await second.waitFor('Ctrl-] detaches');
    await second.type('echo back-$((3+4))\r');
    await second.waitFor('back-7');
    // No reset and redrawn screen came before the shell's own output.
    assert.doesNotMatch(second.output(), /\x1bc/);
    await second.type('exit\r');
    assert.equal(await second.exit(), 0);
  });
});

// The monitor's resident set, in KiB.
const residentKiB = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB$/m)[1]);

test('the screen process and the network process stopped for 10 s while terminal clients flood: the monitor stays small',
  { timeout: 180000 }, async () => {
    await withServer(async (server) => {
      // Two clients of scripts, their keys from a pipe and their output
      // thrown away, each a shell printing 300 MB.
      const flooding = ['f1', 'f2'].map((session) => {
        const command = as('vtbob', [ATTACH, '--session', session]);
        const proc = spawn(command[0], command.slice(1), { stdio: ['pipe', 'ignore', 'ignore'] });
        proc.stdin.write('yes flood-line-of-some-length | head -c 300000000; exit\n');
        return once(proc, 'exit');
      });
      await pause(1000);
      const before = residentKiB(server.proc.pid);
      const screen = Number(server.log().match(/the screen process runs as \S+ \(pid (\d+)\)/)[1]);
      const network = networkPid(server);
      process.kill(screen, 'SIGSTOP');
      process.kill(network, 'SIGSTOP');
      let most = before;
      for (let i = 0; i < 100; i += 1) {
        await pause(100);
        most = Math.max(most, residentKiB(server.proc.pid));
      }
      process.kill(screen, 'SIGCONT');
      process.kill(network, 'SIGCONT');
      // What waits for the screen process is bounded (8 MiB), and so is what
      // waits for the network process (8 MiB: the terminals wait beyond it). (Under the sanitizers the
      // resident set holds AddressSanitizer's quarantine of freed memory.)
      if (!process.env.VOSTREL_SANITIZED)
        assert.ok(most - before < 24 * 1024, `the monitor grew from ${before} to ${most} KiB`);
      assert.match(server.log(), /the screen process lags; screen \d+ is stale until it catches up/);
      for (const exited of flooding) assert.deepEqual(await exited, [0, null]);
      // The stale screens were rebuilt: a client attaching again is shown one.
      const again = attachOnTerminal('vtbob', ['--session', 'f3']);
      await again.waitFor('$ ');
      await again.type('echo kept-$((6*6))\r');
      await again.waitFor('kept-36');
      await again.type('\x1d');
      assert.equal(await again.exit(), 0);
      const back = attachOnTerminal('vtbob', ['--session', 'f3']);
      await back.waitFor(/\x1bc[^]*kept-36/);
      await back.type('exit\r');
      assert.equal(await back.exit(), 0);
    });
  });
