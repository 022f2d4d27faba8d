// A real browser terminal through vostrel-web and the real daemon: typing,
// colours and wide characters, resize, full-screen programs, paste, reload,
// a hidden tab, and a screenshot.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { statSync } from 'node:fs';
import { after, before, test } from 'node:test';

import {
  launch, logInThroughThePage, openTerminal, screen, shellPid, startServer, sttySize, typeLine, until, waitForScreen,
  withServer,
} from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

test('a typed command shows its output on the screen', () => withServer(async (server) => {
  const page = await openTerminal(browser, server);
  await typeLine(page, "echo he''llo");
  await waitForScreen(page, /^hello$/m);
  assert.match(server.log(), /terminal \d+ opened for vtalice/);
}));

test('typed key by key, a command runs and su takes its password from the prompt', () => withServer(async (server) => {
  const page = await openTerminal(browser, server);
  await page.keyboard.type("su vtbob -c 'echo su-ran-as-$(id -un)'", { delay: 30 });
  await page.keyboard.press('Enter');
  await waitForScreen(page, /Password: *$/m);
  await page.keyboard.type('bob-secret', { delay: 30 });
  await page.keyboard.press('Enter');
  const shown = await waitForScreen(page, /^su-ran-as-vtbob$/m);
  assert.doesNotMatch(shown, /secret/);
}));

test('seq 1 300000 streams to the screen as fast as the page draws it, and a key typed after it echoes', () =>
  withServer(async (server) => {
    const page = await openTerminal(browser, server);
    // Timed by the shell itself: seq ends once the terminal has taken its
    // output, which the page's drawing paces.
    await typeLine(page, 's=$(date +%s%N); seq 1 300000; e=$(date +%s%N); echo took $(( (e - s) / 1000000 )) ms');
    const shown = await waitForScreen(page, /^took (\d+) ms$/m, 60000);
    const took = Number(shown.match(/^took (\d+) ms$/m)[1]);
    assert.ok(took < 5000, `seq 1 300000 took ${took} ms in the page`);
    assert.match(shown, /^300000$/m);
    await page.keyboard.type("echo af''ter", { delay: 30 });
    await page.keyboard.press('Enter');
    await waitForScreen(page, /^after$/m);
  }));

test('colours, CJK and emoji take their cells', () => withServer(async (server) => {
  const page = await openTerminal(browser, server);
  await typeLine(page, "printf '\\033[31mred\\033[0m \\344\\270\\255\\346\\226\\207 \\360\\237\\230\\200 end\\n'");
  await waitForScreen(page, /^red 中文 😀 end$/m);
  const cells = await page.evaluate(() => {
    const buffer = window.vostrel.term.buffer.active;
    for (let y = 0; y < buffer.length; y += 1) {
      const line = buffer.getLine(y);
      if (line.translateToString(true).startsWith('red 中')) {
        const red = line.getCell(0);
        const cjk = line.getCell(4);
        const emoji = line.getCell(9);
        return { red: red.isFgPalette() && red.getFgColor(), cjk: cjk.getWidth(), emoji: emoji.getWidth() };
      }
    }
    return null;
  });
  assert.deepEqual(cells, { red: 1, cjk: 2, emoji: 2 });
}));

test('stty size follows the viewport', () => withServer(async (server) => {
  const page = await openTerminal(browser, server);
  await page.setViewportSize({ width: 640, height: 360 });
  await page.waitForFunction(() => window.vostrel.term.cols < 100);
  await sttySize(page);
}));

test('a full-screen program draws its screen', () => withServer(async (server) => {
  const page = await openTerminal(browser, server);
  await typeLine(page, 'less /etc/passwd');
  await waitForScreen(page, /^root:x:0:0:/m);
  const text = await screen(page);
  assert.doesNotMatch(text, /less \/etc\/passwd/, 'less has the alternate screen to itself');
  await page.keyboard.press('q');
  await waitForScreen(page, 'less /etc/passwd');
}));

test('a paste of 100 KB arrives whole', () => withServer(async (server) => {
  const page = await openTerminal(browser, server);
  // The paste comes once head reads: a line-editing terminal holds 4 KiB
  // for a program that is not reading yet.
  await typeLine(page, "stty -echo; echo rea''dy; head -c 100000 | wc -c; stty echo");
  await waitForScreen(page, /^ready$/m);
  // In lines, as the terminal's line editing takes them.
  await page.evaluate(() => window.vostrel.term.paste(`${'v'.repeat(99)}\n`.repeat(1000)));
  await waitForScreen(page, /^100000$/m, 20000);
}));

test('a reload within the grace period finds the same shell and its output', () => withServer(async (server) => {
  const page = await openTerminal(browser, server);
  const pid = await shellPid(page, 'before');
  await typeLine(page, "sleep 1; echo wh''ile-away");
  await page.reload();
  await page.waitForFunction(() => window.vostrel && window.vostrel.term);
  await waitForScreen(page, /^while-away$/m);
  assert.equal(await shellPid(page, 'after'), pid);
}));

// Headless tabs all count as visible, so the page is frozen instead, as a
// browser does to a background tab it discards: none of its timers run,
// the server's polls alone keep the shell past the daemon's 10 s limit.
test('a page hidden for 20 s keeps its shell', { timeout: 60000 }, async () => {
  const throttled = await launch({ ignoreDefaultArgs: ['--disable-background-timer-throttling'] });
  const server = await startServer();
  try {
    const context = await throttled.newContext();
    const page = await openTerminal(throttled, server, context);
    const pid = await shellPid(page, 'shown');
    const cdp = await context.newCDPSession(page);
    await cdp.send('Page.setWebLifecycleState', { state: 'frozen' });
    await new Promise((resolve) => { setTimeout(resolve, 20000); });
    await cdp.send('Page.setWebLifecycleState', { state: 'active' });
    assert.equal(await shellPid(page, 'back'), pid);
  } finally {
    await server.stop();
    await throttled.close();
  }
});

test('a screenshot of the terminal is not blank', () => withServer(async (server) => {
  const page = await openTerminal(browser, server);
  await typeLine(page, 'ls -l /');
  await waitForScreen(page, /^total \d+/m);
  const shot = `${process.env.VOSTREL_ARTIFACTS || '/tmp'}/vostrel-web.png`;
  await page.screenshot({ path: shot });
  const blank = await browser.newPage({ viewport: page.viewportSize() });
  await blank.setContent('<body style="background:#101010"></body>');
  const blankShot = `${shot}.blank.png`;
  await blank.screenshot({ path: blankShot });
  assert.ok(statSync(shot).size > 4 * statSync(blankShot).size, 'the screenshot shows text');
}));

function alive(pid) {
  try {
    process.kill(Number(pid), 0);
    return true;
  } catch {
    return false;
  }
}

// Logging out ends the login's terminals after the grace period; the daemon
// then drops the shell once it has been idle for its 10 s.
test('two people log in through the page, each to a shell of their own; logging out ends it',
  { timeout: 60000 }, () => withServer(async (server) => {
    const alice = await logInThroughThePage(await browser.newContext(), server, 'vtalice');
    const bob = await logInThroughThePage(await browser.newContext(), server, 'vtbob');
    await typeLine(alice, 'id');
    await waitForScreen(alice, /^uid=200001\(vtalice\) gid=200001\(vtalice\)/m);
    await typeLine(bob, 'id');
    await waitForScreen(bob, /^uid=200002\(vtbob\) gid=200002\(vtbob\)/m);
    const alicePid = await shellPid(alice, 'alice');
    const bobPid = await shellPid(bob, 'bob');

    await alice.click('#logout');
    await alice.waitForSelector('form#login');
    assert.equal(await (await alice.waitForSelector('#login-note', { state: 'visible' })).textContent(),
      'You have logged out.');
    const deadline = Date.now() + 30000;
    while (alive(alicePid) && Date.now() < deadline) await alice.waitForTimeout(250);
    assert.ok(!alive(alicePid), "alice's shell has ended");
    assert.ok(alive(bobPid), "bob's shell goes on");
    await typeLine(bob, 'echo still-here');
    await waitForScreen(bob, /^still-here$/m);
    assert.match(server.log(), /the login of vtalice has logged out/);
  }, ['--grace', '1'], { login: true }));

test('a page\'s shell is a login of the host: who shows it on its terminal from the page\'s address, last its end',
  () => withServer(async (server) => {
    const page = await openTerminal(browser, server);
    await typeLine(page, "echo tty''=$(tty)");
    const line = (await waitForScreen(page, /^tty=\/dev\/pts\/\d+$/m)).match(/^tty=\/dev\/(pts\/\d+)$/m)[1];
    const who = execFileSync('who', { encoding: 'utf8' });
    assert.match(who, new RegExp(`^vtalice +${line} .*\\(127\\.0\\.0\\.1\\)$`, 'm'));
    await typeLine(page, 'exit');
    await until(() => !/vtalice/.test(execFileSync('who', { encoding: 'utf8' })), 'who no longer shows it');
    // last says "still running" for a login that ended within its own second.
    const ended = new RegExp(`^vtalice +${line} +127\\.0\\.0\\.1 .* - \\d\\d:\\d\\d `, 'm');
    await until(() => ended.test(execFileSync('last', ['-f', '/var/log/wtmp'], { encoding: 'utf8' })),
      'last shows the login with its end');
  }));
