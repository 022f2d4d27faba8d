// Pages that come and go at any moment, as people close and reload tabs:
// 16 terminals, half of them flooding, their pages leaving by clean close
// and by TCP reset, mid-output, for a few hundred cycles. vostrel-web stays
// up, and each terminal's stream is whole across all its pages. Then the
// network process is killed during a flood: the pages reconnect to the same
// shells, and nothing of the output is lost or comes twice. Last, a daemon
// out of descriptors keeps the page.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { test } from 'node:test';

import { daemonPid, startServer } from './harness.mjs';
import { admitted, churn, openPage, PageClient, pause, subjects, Subject } from './pagelike.mjs';

const TERMINALS = 16;
const CYCLES = 300;

test('pages that leave mid-output at any moment crash nothing and lose nothing', { timeout: 600000 }, async () => {
  const server = await startServer(['--max-terminals', String(TERMINALS), '--max-account-terminals', String(TERMINALS),
    // A page that left by a reset may still hold its place when the next one comes: 16 of each.
    '--max-connections-per-address', String(4 * TERMINALS), '--grace', '60']);
  try {
    const login = await admitted(server);
    const list = await subjects(server, login, TERMINALS);
    for (let i = 0; i < CYCLES; i += 1) await churn(server, list, i);
    for (const s of list) await s.finish();
    for (const s of list.filter((x) => !x.flooding)) {
      assert.deepEqual(s.echoed(), s.typedLines(), 'every typed line ran once, in order');
    }
    for (const s of list.filter((x) => x.flooding)) assert.ok(s.counter.last > 0, 'a flood never showed');
    assert.doesNotMatch(server.log(), /network process has ended/);
  } finally {
    await server.stop();
  }
});

test('a network process killed during a flood: the pages come back to the same shells, the stream whole',
  { timeout: 300000 }, async () => {
    const server = await startServer(['--max-terminals', '4']);
    try {
      const login = await admitted(server);
      const flood = new Subject(server, login, await openPage(server, login), true);
      const shell = new Subject(server, login, await openPage(server, login), false);
      await Promise.all([flood.start(), shell.start()]);
      shell.page.type('echo pid=$$\r');
      await shell.page.waitFor(/pid=\d+\r\n/);
      const before = shell.page.text().match(/pid=(\d+)\r\n/)[1];
      await flood.page.waitFor(/\r\n20000\r\n/);

      const network = Number(server.log().match(/the network process runs as \S+ \(pid (\d+)\)/)[1]);
      process.kill(network, 'SIGKILL');
      for (const s of [flood, shell]) {
        while (!s.page.closed) await pause(10);
        s.stream.add(s.page, s.leftBy);
        s.leftBy = 'reset';
      }
      await pause(100);
      for (const s of [flood, shell]) {
        const deadline = Date.now() + 20000;
        for (;;) {
          try {
            s.page = await new PageClient(server, login, { reattach: s.page.reattach }).open();
            break;
          } catch (e) {
            if (Date.now() > deadline) throw e;
            await pause(100);
          }
        }
      }
      assert.match(server.log(), /the network process has ended \(signal Killed\); starting another/);
      shell.page.type('echo pid=$$\r');
      await shell.page.waitFor(/pid=\d+\r\n/);
      assert.equal(shell.page.text().match(/pid=(\d+)\r\n/)[1], before, 'the same shell');
      await flood.page.waitFor(/\r\n400000\r\n/, 60000);
      await flood.finish();
      await shell.finish();
      assert.ok(flood.counter.last >= 400000);
    } finally {
      await server.stop();
    }
  });

test('the monitor stopped for 1 s and for 10 s loses no output and no keys, and the pages keep their shells',
  { timeout: 300000 }, async () => {
    const FLOODS = 7;
    const server = await startServer(['--max-terminals', String(FLOODS + 1), '--max-account-terminals', String(FLOODS + 1)]);
    try {
      const login = await admitted(server);
      const floods = [];
      for (let i = 0; i < FLOODS; i += 1) floods.push(new Subject(server, login, await openPage(server, login), true));
      const shell = await openPage(server, login);
      await Promise.all(floods.map((f) => f.start()));
      await shell.waitFor(/\$ $/);
      await Promise.all(floods.map((f) => f.page.waitFor(/\r\n20000\r\n/, 60000)));
      const pages = [...floods.map((f) => f.page), shell];
      const told = () => pages.map((p) => p.notes.filter((n) => n.type === 'status').length);
      const toldBefore = told();
      for (const [round, stopMs] of [[1, 1000], [2, 10000]]) {
        const started = Date.now();
        process.kill(server.proc.pid, 'SIGSTOP');
        try {
          // Typed a key at a time while the monitor is stopped.
          for (const key of `echo stopped-${round}-$((6*7))\r`) {
            shell.type(key);
            await pause(20);
          }
          await pause(Math.max(0, stopMs - (Date.now() - started)));
        } finally {
          process.kill(server.proc.pid, 'SIGCONT');
        }
        await shell.waitFor(new RegExp(`\r\nstopped-${round}-42\r\n`), 60000);
      }
      assert.doesNotMatch(server.log(), /lost the daemon/);
      assert.deepEqual(told(), toldBefore, 'the pages were told of no new shell');
      for (const f of floods) await f.finish();  // every line of each count, in order, once
      await shell.leave();
    } finally {
      await server.stop();
    }
  });

// Every descriptor the daemon may take is taken (the account database
// cannot be opened), or all but one (the pseudo-terminal's master opens,
// its slave does not): either passes, so the page stays and is told what
// it waits for, and what was typed meanwhile reaches the shell once the
// daemon has room again.
const OUT_OF_DESCRIPTORS = [
  { spare: 0, logged: /the daemon could not look up its account; trying again/, told: [] },
  {
    spare: 1,
    logged: /its shell could not be started \(terminal not started: out of descriptors\); trying again/,
    told: [{ type: 'waiting', message: 'The shell could not be started: the terminal service is out of file '
      + 'descriptors. Trying again; what you type is kept for it.' }],
  },
];

test('a daemon out of descriptors keeps the page, tells it why its shell has not started, and its keys arrive once it has room',
  { timeout: 180000 }, async () => {
    const server = await startServer();
    try {
      const login = await admitted(server);
      const first = await openPage(server, login);
      await first.waitFor(/\$ $/);
      const daemon = daemonPid();
      const [soft, hard] = readFileSync(`/proc/${daemon}/limits`, 'utf8').match(/Max open files\s+(\d+)\s+(\d+)/).slice(1);
      for (const { spare, logged, told } of OUT_OF_DESCRIPTORS) {
        const open = new Set(readdirSync(`/proc/${daemon}/fd`).map(Number));
        let free = 0;
        while (open.has(free)) free += 1;
        execFileSync('prlimit', ['--pid', String(daemon), `--nofile=${free + spare}:${hard}`]);
        const page = new PageClient(server, login);
        try {
          await page.open();
          page.type(`echo look''ed-up-${spare}\r`);
          const deadline = Date.now() + 20000;
          while (!logged.test(server.log())) {
            assert.ok(Date.now() < deadline, `not logged ${logged}:\n${server.log()}`);
            await pause(20);
          }
          await pause(300);
          assert.deepEqual(page.notes.filter((n) => n.type !== 'ready' && n.type !== 'size'), told,
            `${spare} spare: what the page is told`);
          assert.equal(page.closed, false, 'the page stays');
        } finally {
          execFileSync('prlimit', ['--pid', String(daemon), `--nofile=${soft}:${hard}`]);
        }
        await page.waitFor(new RegExp(`looked-up-${spare}\r\n`));  // typed before the prompt, the line is echoed first
        if (told.length > 0) assert.deepEqual(page.notes.at(-1), { type: 'waiting', message: '' }, 'the notice goes');
        await page.leave();
      }
      assert.match(server.log(), /terminal \d+: its shell could not be started/);
      assert.doesNotMatch(server.log(), /the shell ended/, 'no page was told its shell had ended');
    } finally {
      await server.stop();
    }
  });
