// Pages that come and go at any moment, as people close and reload tabs:
// 16 terminals, half of them flooding, their pages leaving by clean close
// and by TCP reset, mid-output, for a few hundred cycles. vostrel-web stays
// up, and each terminal's stream is whole across all its pages. Then the
// network process is killed during a flood: the pages reconnect to the same
// shells, and nothing of the output is lost or comes twice.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { get, startServer } from './harness.mjs';
import { CounterCheck, PageClient, TerminalStream } from './pagelike.mjs';

const TERMINALS = 16;
const CYCLES = 300;
const MARKER = '__go__\r\n';
const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

async function admitted(server) {
  const answer = await get(server.url);
  assert.equal(answer.status, 303);
  return answer.headers['set-cookie'][0].split(';')[0];
}

// A terminal, opened again while the host's 16 are still taken by the
// shells of earlier tests (the daemon drops those once idle).
async function openPage(server, cookie) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const page = new PageClient(server, cookie);
    let refusal = '';
    try {
      await page.open();
      while (page.received() === 0 && !page.notes.some((n) => n.type === 'error')) await pause(10);
      refusal = page.notes.find((n) => n.type === 'error')?.message || '';
    } catch (e) {
      refusal = e.message;
    }
    if (!refusal) return page;
    if (!/terminals of this host are in use/.test(refusal) || Date.now() > deadline) throw new Error(refusal);
    await page.leave('clean');
    await pause(500);
  }
}

// One terminal and its pages: a flood of counted lines, or a shell typed at.
class Subject {
  constructor(server, cookie, page, flooding) {
    Object.assign(this, { server, cookie, page, flooding, typed: 0 });
    this.counter = new CounterCheck(MARKER);
    this.stream = new TerminalStream((text) => (flooding ? this.counter.feed(text) : undefined));
  }

  async start() {
    await this.page.waitFor(/\$ $/);
    if (this.flooding) this.page.type('echo __go__; seq 1 1000000000\r');
  }

  async cycle(how) {
    await this.page.leave(how);
    this.stream.add(this.page, this.leftBy);
    this.leftBy = how;
    this.page = await new PageClient(this.server, this.cookie, { reattach: this.page.reattach }).open();
    if (!this.flooding) {
      this.typed += 1;
      this.page.type(`echo k${this.typed}x\r`);
    }
  }

  async finish() {
    if (!this.flooding && this.typed > 0) await this.page.waitFor(new RegExp(`k${this.typed}x\\r\\n`));
    else this.page.type('\x03');
    await pause(500);
    await this.page.leave('clean');
    this.stream.add(this.page, this.leftBy);
    this.stream.finish();
  }
}

async function subjects(server, cookie) {
  const list = [];
  for (let i = 0; i < TERMINALS; i += 1) {
    list.push(new Subject(server, cookie, await openPage(server, cookie), i % 2 === 0));
  }
  await Promise.all(list.map((s) => s.start()));
  return list;
}

test('pages that leave mid-output at any moment crash nothing and lose nothing', { timeout: 600000 }, async () => {
  const server = await startServer(['--max-terminals', String(TERMINALS), '--grace', '60']);
  try {
    const cookie = await admitted(server);
    const list = await subjects(server, cookie);
    for (let i = 0; i < CYCLES; i += 1) {
      const s = list[Math.floor(Math.random() * list.length)];
      await pause(Math.random() * 30);
      try {
        await s.cycle(Math.random() < 0.5 ? 'clean' : 'reset');
      } catch (e) {
        throw new Error(`cycle ${i}: ${e.message}; vostrel-web's log ends:\n${server.log().slice(-2000)}`);
      }
    }
    for (const s of list) await s.finish();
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
      const cookie = await admitted(server);
      const flood = new Subject(server, cookie, await openPage(server, cookie), true);
      const shell = new Subject(server, cookie, await openPage(server, cookie), false);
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
            s.page = await new PageClient(server, cookie, { reattach: s.page.reattach }).open();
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
