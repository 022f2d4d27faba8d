// vostrel-web as people use it every day, in headless Chromium, typed key
// by key: the daemon and vostrel-web restarting under an open page, keys
// typed before the page is connected, the clipboard's shortcuts, the tab's
// title and icon, and logging out.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { connect } from 'node:net';
import { after, before, test } from 'node:test';

import {
  BUILD, counted, daemonPid, drawnOnce, ended, get, launch, logInThroughThePage, networkPid, openTerminal, pageText,
  pause, shellPid, startServer, typeSlowly, until, waitForScreen, withServer,
} from './harness.mjs';
import { PageClient } from './pagelike.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

test('the daemon restarts under an open page: the page says so, keys typed meanwhile go nowhere, the first line typed after runs in a shell of the page\'s size',
  { timeout: 120000 }, () => withServer(async (server) => {
    const page = await openTerminal(browser, server);
    const before = daemonPid();
    process.kill(before, 'SIGTERM');
    await until(() => ended(before), 'the daemon ended');
    await until(async () => /The terminal service is not running; waiting for it/.test(await pageText(page)),
      'the page told that the daemon is down');
    await typeSlowly(page, 'echo typed-while-down');
    // A daemon again, as systemd would start it: it outlives this file's
    // process for the tests after it, and the sandbox ends it at the last.
    spawn(`${BUILD}/vostreld`, [], { stdio: 'ignore', detached: true }).unref();
    await until(async () => /this is a new shell/.test(await pageText(page)), 'the page told of the new shell');
    // A person types at once, before the new shell's prompt shows.
    await typeSlowly(page, "echo ear''ly");
    const { cols, rows } = await page.evaluate(() => ({ cols: window.vostrel.term.cols, rows: window.vostrel.term.rows }));
    await typeSlowly(page, 'stty size');
    await waitForScreen(page, new RegExp(`^${rows} ${cols}$`, 'm'));
    await typeSlowly(page, "echo af''ter");
    const shown = await waitForScreen(page, /^after$/m);
    assert.match(shown, /^early$/m, 'the line typed before the prompt ran');
    assert.doesNotMatch(shown, /typed-while-down/, 'what was typed while the daemon was down reached no shell');
    assert.notEqual(daemonPid(), before);
  }));

test('another front end takes the daemon\'s socket for a moment: the page says its shell is the same, and it is',
  { timeout: 120000 }, () => withServer(async (server) => {
    const page = await openTerminal(browser, server);
    const before = await shellPid(page, 'before');
    const losses = () => (server.log().match(/lost the daemon/g) || []).length;
    // The daemon serves one front end: a new connection replaces the
    // monitor's, which then connects again and replaces this one.
    const other = connect('/var/run/vostrel.socket');
    try {
      await until(() => losses() === 1, 'the monitor lost the daemon');
      await until(async () => /this is the same shell/.test(await pageText(page)), 'the page told of the same shell');
    } finally {
      other.destroy();
    }
    assert.doesNotMatch(await pageText(page), /new shell/);
    assert.equal(await shellPid(page, 'after'), before);
  }));

test('vostrel-web restarts under an open page: the page says to open the printed address again, and stops asking',
  { timeout: 120000 }, async () => {
    const first = await startServer();
    const page = await openTerminal(browser, first);
    const port = new URL(first.base).port;
    await first.stop();
    const second = await startServer(['--listen', `127.0.0.1:${port}`]);
    try {
      await until(async () => /Open the address that vostrel-web printed when it started/.test(await pageText(page)),
        'the page showed the token\'s words');
      await pause(5000);  // long enough for the page's retries, had it kept on
      const refusals = second.log().match(/refused GET from 127\.0\.0\.1: no session cookie/g) || [];
      assert.equal(refusals.length, 1, second.log());
    } finally {
      await second.stop();
    }
  });

test('vostrel-web restarts under a logged-in page: the page offers the login form', { timeout: 120000 }, async () => {
  const first = await startServer([], { login: true });
  const page = await logInThroughThePage(await browser.newContext(), first, 'vtalice');
  const port = new URL(first.base).port;
  await first.stop();
  const second = await startServer(['--listen', `127.0.0.1:${port}`], { login: true });
  try {
    await page.waitForSelector('form#login', { timeout: 30000 });
  } finally {
    await second.stop();
  }
});

// The page's WebSocket opens 1.5 s late, as over a slow network: what is
// typed meanwhile is typed before the socket is open.
function slowSockets() {
  const Real = window.WebSocket;
  function SlowSocket(url, protocols) {
    const socket = { binaryType: 'blob', send() { throw new Error('not open'); }, close() {} };
    Object.defineProperty(socket, 'readyState', { value: Real.CONNECTING, configurable: true });
    setTimeout(() => {
      const real = new Real(url, protocols);
      real.binaryType = socket.binaryType;
      for (const name of ['onopen', 'onmessage', 'onclose', 'onerror']) real[name] = (e) => socket[name]?.(e);
      Object.defineProperty(socket, 'readyState', { get: () => real.readyState });
      socket.send = (data) => real.send(data);
      socket.close = (...args) => real.close(...args);
    }, 1500);
    return socket;
  }
  Object.assign(SlowSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  window.WebSocket = SlowSocket;
}

test('keys typed at once after the page loads arrive whole', () => withServer(async (server) => {
  const context = await browser.newContext();
  await context.addInitScript(slowSockets);
  const page = await context.newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => window.vostrel && window.vostrel.term);
  await typeSlowly(page, "echo ea''rly");
  // Typed ahead of the shell: the terminal echoes the line before the
  // prompt, and the output follows the prompt.
  const shown = await waitForScreen(page, /^(\$ )?early$/m);
  assert.match(shown, /^(\$ )?echo ea''rly$/m, 'the whole line, its first key too');
}));

test('Ctrl-Shift-C copies the selection and Ctrl-Shift-V pastes; the title follows the shell; the icon is served',
  () => withServer(async (server) => {
    const context = await browser.newContext();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(server.base).origin });
    const page = await openTerminal(browser, server, context);
    await typeSlowly(page, "echo co''py-me");
    await waitForScreen(page, /^copy-me$/m);
    await page.evaluate(() => {
      const { term } = window.vostrel;
      const buffer = term.buffer.active;
      for (let y = 0; y < buffer.length; y += 1) {
        if (buffer.getLine(y).translateToString(true) === 'copy-me') term.select(0, y, 7);
      }
    });
    await page.keyboard.press('Control+Shift+C');
    await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'copy-me', 'copied');
    await page.evaluate(() => navigator.clipboard.writeText("echo pas''ted-$((6*7))"));
    await page.keyboard.press('Control+Shift+V');
    await page.keyboard.press('Enter');
    await waitForScreen(page, /^pasted-42$/m);
    // A clipboard slow to read (500 ms, as on a loaded machine): the Enter
    // pressed at once still goes after the paste.
    await page.evaluate(() => {
      const read = navigator.clipboard.readText.bind(navigator.clipboard);
      navigator.clipboard.readText = () => new Promise((resolve) => { setTimeout(resolve, 500); }).then(read);
      return navigator.clipboard.writeText("echo slow-pas''te-$((6*8))");
    });
    await page.keyboard.press('Control+Shift+V');
    await page.keyboard.press('Enter');
    await waitForScreen(page, /^slow-paste-48$/m);

    await typeSlowly(page, "printf '\\033]0;%s\\007' my-title");
    await until(async () => (await page.title()) === 'my-title', 'the title followed the shell');

    const icon = await get(`${server.base}favicon.svg`);
    assert.equal(icon.status, 200);
    assert.equal(icon.headers['content-type'], 'image/svg+xml');
    assert.doesNotMatch(server.log(), /no file favicon/);
    // The buttons sit above the terminal's cells, not over them.
    const [bar, cells] = await Promise.all(['#bar', '#terminal'].map((s) => page.locator(s).boundingBox()));
    assert.ok(bar.y + bar.height <= cells.y, `the bar ends at ${bar.y + bar.height}, the cells start at ${cells.y}`);
  }));

test('the control keys desktop terminals send, as xterm sends them', () => withServer(async (server) => {
  const page = await openTerminal(browser, server);
  const keys = [
    ['Control+Slash', '1f'], ['Control+Shift+Minus', '1f'], ['Control+Space', '00'], ['Control+Digit2', '00'],
    ['Control+Shift+Digit2', '00'], ['Control+Backslash', '1c'], ['Control+BracketRight', '1d'],
    ['Control+Digit6', '1e'], ['Control+Shift+Digit6', '1e'], ['Control+Digit3', '1b'], ['Control+Digit4', '1c'],
    ['Control+Digit5', '1d'], ['Control+Digit7', '1f'], ['Control+Digit8', '7f'],
  ];
  // The terminal raw, so that the line discipline takes none of them.
  await typeSlowly(page, `stty raw -echo; echo rea''dy; head -c ${keys.length} | od -An -tx1 -v; stty sane; echo ke''ys-read`);
  await waitForScreen(page, /^ready/m);
  for (const [key] of keys) await page.keyboard.press(key, { delay: 40 });
  const shown = await waitForScreen(page, /keys-read/);
  const read = shown.slice(shown.indexOf('ready') + 5, shown.indexOf('keys-read')).match(/[0-9a-f]{2}/g) || [];
  assert.deepEqual(read, keys.map(([, byte]) => byte), keys.map(([key]) => key).join(' '));
}));

test('a page whose connection breaks while its acknowledgements are lost draws every line once', () =>
  withServer(async (server) => {
    const context = await browser.newContext();
    // The page's sockets, and a way to lose its acknowledgements, as a
    // connection that dies with them unsent does.
    await context.addInitScript(() => {
      const Native = window.WebSocket;
      window.testSockets = [];
      window.testDropAcks = false;
      window.WebSocket = class extends Native {
        constructor(...args) {
          super(...args);
          window.testSockets.push(this);
        }

        send(data) {
          if (window.testDropAcks && typeof data === 'string' && data.startsWith('{"type":"ack"')) return;
          super.send(data);
        }
      };
    });
    const page = await openTerminal(browser, server, context);
    await typeSlowly(page, "for i in $(seq 1 400); do echo c$i; sleep 0.005; done; echo coun''ted");
    await waitForScreen(page, /^c50$/m);
    await page.evaluate(() => { window.testDropAcks = true; });
    await waitForScreen(page, /^c200$/m);
    await page.evaluate(() => {
      window.testSockets.at(-1).close();
      window.testDropAcks = false;
    });
    await waitForScreen(page, /^counted$/m);
    assert.deepEqual(drawnOnce(await counted(page), 400), []);
    assert.ok(await page.evaluate(() => window.testSockets.length >= 2), 'the page connected again');
  }));

test('a reload shows the screen as it was, without a key typed', () => withServer(async (server) => {
  const page = await openTerminal(browser, server);
  await typeSlowly(page, "echo mark''er-before");
  await waitForScreen(page, /^marker-before$/m);
  await page.reload();
  await page.waitForFunction(() => window.vostrel && window.vostrel.term);
  const shown = await waitForScreen(page, /^marker-before\n\$ $/m);
  assert.match(shown, /echo mark''er-before/, 'the command line too');
}));

test('a reload in vim shows vim\'s screen, and leaving vim brings back the shell\'s', () => withServer(async (server) => {
  const page = await openTerminal(browser, server);
  await typeSlowly(page, "echo mark''er-before");
  await waitForScreen(page, /^marker-before$/m);
  await typeSlowly(page, 'vim -u NONE -N note.txt');
  await waitForScreen(page, /^~ +$/m);
  await page.keyboard.type('ivim-text', { delay: 40 });
  await page.keyboard.press('Escape');
  await waitForScreen(page, /^vim-text$/m);
  await page.reload();
  await page.waitForFunction(() => window.vostrel && window.vostrel.term);
  const inVim = await waitForScreen(page, /^vim-text\n~/m);
  assert.doesNotMatch(inVim, /marker-before/, 'vim has the alternate screen to itself');
  await typeSlowly(page, ':q!');
  const after = await waitForScreen(page, /^marker-before$/m);
  assert.doesNotMatch(after, /vim-text/);
}));

test('a reload keeps the mouse and key modes a program set, and its dim text', () => withServer(async (server) => {
  const page = await openTerminal(browser, server);
  // As tmux sets the mouse on: any-motion off first, then drag in SGR
  // encoding; then focus events, bracketed paste, application cursor and
  // keypad, a blinking bar for a cursor. cat holds the terminal, so that the
  // shell's prompt sets nothing.
  await typeSlowly(page, "printf '\\033[?1003l\\033[?1000h\\033[?1002h\\033[?1006h\\033[?1004h\\033[?2004h"
    + "\\033[?1h\\033=\\033[5 q\\033[2mdim-text\\033[22m plain-text\\r\\n'; cat");
  await waitForScreen(page, /^dim-text plain-text$/m);
  const state = () => page.evaluate(() => {
    const { term } = window.vostrel;
    const buffer = term.buffer.active;
    for (let y = 0; y < buffer.length; y += 1) {
      const line = buffer.getLine(y);
      if (line.translateToString(true) === 'dim-text plain-text')
        return {
          modes: term.modes,
          dim: [line.getCell(0).isDim() !== 0, line.getCell(9).isDim() !== 0],
          // What DECSCUSR set: xterm.js keeps it to itself.
          cursor: term._core.coreService.decPrivateModes.cursorStyle,
        };
    }
    return null;
  });
  const before = await state();
  assert.equal(before.modes.mouseTrackingMode, 'drag');
  assert.deepEqual(before.dim, [true, false]);
  assert.equal(before.cursor, 'bar');
  await page.reload();
  await page.waitForFunction(() => window.vostrel && window.vostrel.term);
  await waitForScreen(page, /^dim-text plain-text$/m);
  assert.deepEqual(await state(), before);
  await page.keyboard.press('Control+C');
}));

test('a reload keeps as much scrollback as the live page had', () => withServer(async (server) => {
  const page = await openTerminal(browser, server);
  await typeSlowly(page, 'seq 1 7000');
  await waitForScreen(page, /^7000\n\$ $/m);
  const scrollback = () => page.evaluate(() => {
    const buffer = window.vostrel.term.buffer.normal;
    return { length: buffer.length, first: buffer.getLine(0).translateToString(true) };
  });
  const before = await scrollback();
  assert.ok(before.length >= 5000, `${before.length} lines`);
  await page.reload();
  await page.waitForFunction(() => window.vostrel && window.vostrel.term);
  await waitForScreen(page, /^7000\n\$ $/m);
  assert.deepEqual(await scrollback(), before);
}));

test('a program that redraws every row every 30 ms for 15 s, never pausing: a reload shows its alternate screen and title',
  { timeout: 120000 }, () => withServer(async (server) => {
    const page = await openTerminal(browser, server);
    await typeSlowly(page, "echo mark''er-before");
    await waitForScreen(page, /^marker-before$/m);
    // 23 rows of 70 characters under a frame counter, as top or watch
    // redraw them, about 50 KB a second.
    await typeSlowly(page, "rows=$(for r in $(seq 23); do printf 'row %02d %060d\\r\\n' $r 0; done); "
      + "printf '\\033]2;redraw''er\\007\\033[?1049h'; n=0; while [ $n -lt 500 ]; do n=$((n+1)); "
      + "printf '\\033[Hframe %05d\\r\\n%s' $n \"$rows\"; sleep 0.03; done");
    await until(async () => (await page.title()) === 'redrawer', 'the program set its title');
    const frameShown = () => page.evaluate(() => {
      const buffer = window.vostrel.term.buffer.active;
      return buffer.type === 'alternate' ? Number((buffer.getLine(0).translateToString(true).match(/^frame (\d+)$/) || [])[1] || 0) : 0;
    });
    await until(async () => (await frameShown()) >= 300, 'frames drawn for 10 s and more', 60000);
    await page.reload();
    await page.waitForFunction(() => window.vostrel && window.vostrel.term);
    await until(async () => (await frameShown()) > 0, 'the alternate screen after the reload');
    const shown = await waitForScreen(page, /^row 23 0+$/m);
    assert.doesNotMatch(shown, /marker-before/, 'the program has the alternate screen to itself');
    assert.equal(await page.title(), 'redrawer');
    await page.keyboard.press('Control+C');
    await typeSlowly(page, "printf '\\033[?1049l'");
    await waitForScreen(page, /^marker-before$/m);
  }));

test('a closed tab\'s terminal is offered to a new tab, with its title and size, and taken back', { timeout: 120000 }, () =>
  withServer(async (server) => {
    const context = await browser.newContext();
    const first = await openTerminal(browser, server, context);
    await typeSlowly(first, "printf '\\033]0;%s\\007' build-shell; echo clo''sed-tab-$$; cat");
    const shell = (await waitForScreen(first, /^closed-tab-\d+$/m)).match(/^closed-tab-(\d+)$/m)[1];
    await first.close();
    await until(() => /terminal \d+ has no page; kept for 60 s/.test(server.log()), 'the server saw the tab go');
    const second = await context.newPage();
    // The last line of its screen, as the screen process tells it once a
    // second: a chooser opened sooner may show the one before.
    const lineOf = (entry) => entry.$eval('.line', (line) => line.textContent).catch(() => '');
    let offered;
    await until(async () => {
      await second.goto(server.base);
      offered = await second.waitForSelector('#chooser button.detached', { timeout: 30000 });
      return (await lineOf(offered)) === `closed-tab-${shell}`;
    }, 'the chooser shows the last line of the terminal\'s screen');
    assert.match(await offered.textContent(), /^build-shell: \d+\u00d7\d+, started /);
    assert.equal(await second.$('#new-terminal'), null, 'at its cap, the login is offered the detached one alone');
    // Keys typed before the choice go to no terminal, and the chooser says so.
    await second.evaluate(() => window.vostrel.term.focus());
    await typeSlowly(second, "echo lo''st-keys");
    assert.match(await second.locator('#chooser-keys').textContent(), /go nowhere/);
    await offered.click();
    await waitForScreen(second, new RegExp(`^closed-tab-${shell}$`, 'm'));
    await second.keyboard.press('Control+D');
    await typeSlowly(second, 'echo again-$$');
    const shown = await waitForScreen(second, new RegExp(`^again-${shell}$`, 'm'));
    assert.doesNotMatch(shown, /lost-keys/);
  }, ['--max-terminals', '1']));

// What a reload must bring back of a full-screen program: the screen xterm.js
// shows, its title and its modes.
const terminalState = (page) => page.evaluate(() => {
  const { term } = window.vostrel;
  return {
    buffer: term.buffer.active.type,
    title: document.title,
    modes: JSON.stringify(term.modes),
    cursorKeys: term.modes.applicationCursorKeysMode,
  };
});

test('the screen process killed during a flood, then the network process: a reload still shows vim as it was',
  { timeout: 240000 }, () => withServer(async (server) => {
    const page = await openTerminal(browser, server);
    await typeSlowly(page, "printf '\\033]0;%s\\007' vim-title; vim -u NONE -N note.txt");
    await waitForScreen(page, /^~ +$/m);
    await page.keyboard.type('ivim-text', { delay: 40 });
    await page.keyboard.press('Escape');
    await waitForScreen(page, /^vim-text$/m);
    const before = await terminalState(page);
    assert.equal(before.buffer, 'alternate');
    assert.equal(before.title, 'vim-title');
    assert.equal(before.cursorKeys, true, 'vim sets the cursor keys mode');
    // Quiet for a while: the screen process has made its checkpoint.
    await pause(2500);

    // Another terminal of the login floods; the screen process is killed under it.
    const [cookie] = (await page.context().cookies()).filter((c) => c.name === 'vostrel_web');
    const login = {
      cookie: `${cookie.name}=${cookie.value}`,
      secret: await page.evaluate(() => localStorage.getItem('vostrel-secret')),
    };
    const flooding = await new PageClient(server, login, { drawMs: 0 }).open();
    flooding.type("seq 1 2000000; echo flood-$((40+2))\r");
    await flooding.waitFor(/\r\n100000\r\n/, 60000);
    const screen = Number(server.log().match(/the screen process runs as \S+ \(pid (\d+)\)/)[1]);
    process.kill(screen, 'SIGKILL');
    await until(async () => /the screen process has ended \(signal Killed\); starting another/.test(server.log()),
      'the screen process replaced');
    await flooding.waitFor(/\r\n2000000\r\nflood-42\r\n/, 120000);
    await flooding.leave();

    // Then the network process, with vim still open.
    process.kill(networkPid(server), 'SIGKILL');
    await until(async () => (server.log().match(/the network process runs as/g) || []).length === 2,
      'the network process replaced');
    await page.reload();
    await page.waitForFunction(() => window.vostrel && window.vostrel.term);
    await waitForScreen(page, /^vim-text$/m);
    assert.deepEqual(await terminalState(page), before);
    // And vim goes on: leaving it brings back the shell.
    await typeSlowly(page, ':q!');
    await until(async () => (await terminalState(page)).buffer === 'normal', 'vim left');
  }));

test('a copy of a tab (window.open of its address) shows the same terminal, one more place; neither fights',
  { timeout: 120000 }, () => withServer(async (server) => {
    const context = await browser.newContext();
    await context.addInitScript(() => {
      const Native = window.WebSocket;
      window.testSockets = 0;
      window.WebSocket = class extends Native {
        constructor(...args) {
          super(...args);
          window.testSockets += 1;
        }
      };
    });
    const original = await openTerminal(browser, server, context);
    const shell = await shellPid(original, 'original');
    const [copy] = await Promise.all([
      context.waitForEvent('page'),
      original.evaluate(() => { window.open(window.location.href); }),
    ]);
    await copy.waitForFunction(() => window.vostrel && window.vostrel.term);
    await waitForScreen(copy, new RegExp(`^original=${shell}$`, 'm'));
    assert.equal(await shellPid(copy, 'copy'), shell, 'the copy shows the same shell');
    await waitForScreen(original, new RegExp(`^copy=${shell}$`, 'm'));
    await pause(5000);
    assert.equal(await shellPid(original, 'still'), shell, 'the original still shows it');
    const sockets = await Promise.all([original, copy].map((p) => p.evaluate(() => window.testSockets)));
    assert.ok(sockets.every((n) => n <= 1), `WebSockets opened: ${sockets}`);
    assert.doesNotMatch(await pageText(original), /connection lost|another tab/i);
    await context.close();
  }));

// xterm.js's own state of a page: its modes and which buffer it shows.
const modeState = (page) => page.evaluate(() => {
  const { term } = window.vostrel;
  return { modes: { ...term.modes }, buffer: term.buffer.active.type };
});

// Clicks the middle of the cell at col, row (from 0).
async function clickCell(page, col, row) {
  const box = await page.locator('.xterm-screen').boundingBox();
  const { cols, rows } = await page.evaluate(() => ({ cols: window.vostrel.term.cols, rows: window.vostrel.term.rows }));
  await page.mouse.click(box.x + ((col + 0.5) * box.width) / cols, box.y + ((row + 0.5) * box.height) / rows);
}

test('a reload in tmux with the mouse on, in vim with mouse=a and in less keeps xterm.js\'s modes; a click after it moves vim\'s cursor',
  { timeout: 180000 }, () => withServer(async (server) => {
    const page = await openTerminal(browser, server);
    const programs = [
      { start: "tmux -f /dev/null new-session \\; set -g mouse on \\; set -g status-right tm''ux-on",
        shows: /tmux-on/, mouse: 'drag', leave: async () => typeSlowly(page, 'exit') },
      { start: 'vim -u NONE -N', shows: /^~ +$/m, mouse: 'drag',
        setup: async () => {
          await typeSlowly(page, ':set mouse=a');
          await page.keyboard.type('ione\rtwo\rthree\rfour\rfive', { delay: 20 });
          await page.keyboard.press('Escape');
          await page.keyboard.type('gg');
          await waitForScreen(page, /^five *$/m);
        },
        after: async () => {
          await clickCell(page, 1, 3);
          await page.waitForFunction(() => window.vostrel.term.buffer.active.cursorY === 3, null, { timeout: 10000 });
        },
        leave: async () => typeSlowly(page, ':q!') },
      { start: 'seq 1 500 | less', shows: /^:$/m, mouse: 'none', leave: async () => page.keyboard.type('q') },
    ];
    for (const program of programs) {
      await typeSlowly(page, program.start);
      await waitForScreen(page, program.shows);
      if (program.setup) await program.setup();
      const before = await modeState(page);
      if (program.mouse !== 'none') assert.equal(before.modes.mouseTrackingMode, program.mouse, program.start);
      await page.reload();
      await page.waitForFunction(() => window.vostrel && window.vostrel.term);
      await waitForScreen(page, program.shows);
      assert.deepEqual(await modeState(page), before, program.start);
      if (program.after) await program.after();
      await program.leave();
      await waitForScreen(page, /\$ $/m);
    }
  }));
