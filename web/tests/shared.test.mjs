// One terminal, every client: a terminal is its account's, listed to its
// pages of any login and to its terminal clients, whichever opened it, and
// shown by several at once, each drawing every byte; some only watch; a
// terminal client records what it shows.

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import {
  BUILD, launch, logInThroughThePage, openTerminal, pageText, screen, typeSlowly, until, waitForScreen, withServer,
} from './harness.mjs';
import { attachOnTerminal, attachOnce, attachedShell } from './attach_client.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// The account's terminals as vostrel-attach --list prints them.
async function listed(account) {
  const result = await attachOnce(account, ['--list']);
  assert.equal(result.status, 0, result.err);
  return result.out.split('\n').filter(Boolean).map((row) => {
    const [id, size, places, started, title, sharing, address] = row.split('\t');
    return { id, size, places: Number(places), started: Number(started), title, sharing, address };
  });
}

// What vostrel-web wrote to the sandbox's authorization log (syslog's
// authpriv, at notice: priority 85), from the line at index from.
function authLog(from = 0) {
  let text = '';
  try { text = readFileSync('/tmp/sandbox-syslog', 'utf8'); } catch { /* nothing logged yet */ }
  return text.split('\n').filter((row) => /^<85>.*vostrel-web\[\d+\]: /.test(row))
    .map((row) => row.replace(/^.*?vostrel-web\[\d+\]: /, '')).slice(from);
}

// What asciinema cat plays of a recording (it wants a terminal: script's).
const played = (file, home) => execFileSync('script', ['-qfec', `asciinema cat '${file}'`, '/dev/null'],
  { env: { ...process.env, HOME: home }, stdio: ['ignore', 'pipe', 'pipe'] }).toString();

const shownId = (page) => page.evaluate(() => sessionStorage.getItem('vostrel-reattach'));

// A new page of context through the login form, as account (with its test
// password), at the address with hash after it; left at what the login
// leads to (the chooser, or a terminal).
async function logInAs(context, server, account, hash = '') {
  const page = await context.newPage();
  await page.goto(`${server.url}${hash}`);
  await page.fill('input[name=account]', account);
  await page.fill('input[name=password]', `${account.replace(/^vt/, '')}-secret`);
  await page.click('button[type=submit]');
  return page;
}

// A page that, offered the account's terminals, chooses the one of id.
async function choose(page, id, watch = false) {
  await page.waitForSelector(`#chooser button.detached[data-reattach="${id}"]`, { timeout: 30000 });
  const row = page.locator('#chooser .listed', { has: page.locator(`button[data-reattach="${id}"]`) });
  await row.locator(watch ? 'button.watch' : 'button.detached').click();
}

test('a page\'s terminal is listed and joined by vostrel-attach, a terminal client\'s is chosen in a page; what either types shows in both',
  { timeout: 120000 }, () => withServer(async (server) => {
    const context = await browser.newContext();
    const page = await openTerminal(browser, server, context);
    await typeSlowly(page, "printf '\\033]0;%s\\007' shared-title");
    const id = await shownId(page);
    let rows = [];
    await until(async () => (rows = await listed('vtalice')).length === 1 && rows[0].title === 'shared-title',
      'the page\'s terminal listed with its title');
    const port = new URL(server.base).port;
    assert.equal(rows[0].id, id);
    assert.match(rows[0].size, /^\d+x\d+$/);
    assert.equal(rows[0].places, 1);
    assert.ok(Math.abs(rows[0].started - Date.now() / 1000) < 120, `started ${rows[0].started}`);
    assert.equal(rows[0].address, `http://127.0.0.1:${port}/#terminal=${id}`);
    // No other account's client learns of it.
    assert.deepEqual(await listed('vtbob'), []);

    const client = await attachedShell('vtalice', ['--terminal', id], { rows: 30, cols: 100 });
    await client.type('echo from-term-$((2*3))\r');
    await waitForScreen(page, /^from-term-6$/m);
    await client.waitFor(/\r\nfrom-term-6\r\n/);
    await typeSlowly(page, 'echo from-page-$((3*4))');
    await client.waitFor(/\r\nfrom-page-12\r\n/);
    await waitForScreen(page, /^from-page-12$/m);
    await until(async () => (await listed('vtalice'))[0].places === 2, 'listed as shown in 2 places');

    // A terminal client's own terminal: a new page is offered it beside the
    // page's, and joins it.
    const own = await attachedShell('vtalice', ['--session', 'mine']);
    await own.type('echo own-$((4*5))\r');
    await own.waitFor(/\r\nown-20\r\n/);
    const ownId = (await listed('vtalice')).find((row) => row.id !== id).id;
    const second = await context.newPage();
    await second.goto(server.base);
    await second.waitForSelector(`#chooser button.detached[data-reattach="${ownId}"]`, { timeout: 30000 });
    assert.match(await second.locator(`#chooser button[data-reattach="${ownId}"]`).textContent(), /open in 1 other place/);
    assert.match(await second.locator(`#chooser button[data-reattach="${id}"]`).textContent(), /open in 2 other places/);
    await choose(second, ownId);
    await waitForScreen(second, /^own-20$/m);
    await typeSlowly(second, 'echo joined-$((5*5))');
    await own.waitFor(/\r\njoined-25\r\n/);

    // A client that leaves leaves the terminal to the others.
    await client.type('\x1d');
    assert.equal(await client.exit(), 0);
    assert.match(client.output(), /detached; the terminal goes on: join it again with --terminal/);
    await typeSlowly(page, 'echo still-$((6*6))');
    await waitForScreen(page, /^still-36$/m);
    // One of another account's, or none, is refused alike.
    const refused = await attachOnce('vtbob', ['--terminal', id, '--send', 'echo no\\r']);
    assert.equal(refused.status, 5, refused.err);
    assert.match(refused.err, /the account has no terminal .*: vostrel-attach --list shows those it has/);
    assert.match(server.log(), /refused terminal client \d+ of vtbob \(pid \d+\) a terminal of vtbob it named: there is none/);
    await own.type('exit\r');
    await own.exit();
  }));

test('two logins of one account, in two browser contexts, see and join each other\'s terminals', { timeout: 120000 },
  () => withServer(async (server) => {
    const first = await logInThroughThePage(await browser.newContext(), server, 'vtalice');
    await typeSlowly(first, 'echo first-$((1+1))');
    await waitForScreen(first, /^first-2$/m);
    const id = await shownId(first);

    const context = await browser.newContext();
    const second = await logInAs(context, server, 'vtalice');
    await choose(second, id);
    await waitForScreen(second, /^first-2$/m);
    await typeSlowly(second, 'echo second-$((2+2))');
    await waitForScreen(first, /^second-4$/m);

    // The second login's own terminal is the first's to join, by its address.
    const third = await context.newPage();
    await third.goto(server.base);
    await third.waitForSelector('#new-terminal', { timeout: 30000 });
    await third.click('#new-terminal');
    await waitForScreen(third, '$ ');
    await typeSlowly(third, 'echo third-$((3+3))');
    await waitForScreen(third, /^third-6$/m);
    const thirdId = await shownId(third);
    const joined = await first.context().newPage();  // the first login's own context
    await joined.goto(`${server.base}#terminal=${thirdId}`);
    await waitForScreen(joined, /^third-6$/m);
    assert.equal(await shownId(joined), thirdId);
  }, [], { login: true }));

test('a login that logs out ends its terminals but those another login still shows, which go on there',
  { timeout: 120000 }, () => withServer(async (server) => {
    const first = await logInThroughThePage(await browser.newContext(), server, 'vtalice');
    await typeSlowly(first, 'echo kept-$((2+3))');
    await waitForScreen(first, /^kept-5$/m);
    const id = await shownId(first);
    const alone = await first.context().newPage();  // a terminal the first login alone shows
    await alone.goto(server.base);
    await alone.waitForSelector('#new-terminal', { timeout: 30000 });
    await alone.click('#new-terminal');
    await waitForScreen(alone, '$ ');
    const aloneId = await shownId(alone);

    const other = await logInAs(await browser.newContext(), server, 'vtalice');
    await choose(other, id);
    await waitForScreen(other, /^kept-5$/m);

    await first.click('#logout');
    await first.waitForSelector('form#login');
    await until(() => /terminal \d+ outlives login \d+: it is shown in 1 other places/.test(server.log()),
      'the shown terminal kept past the login\'s end');
    await typeSlowly(other, 'echo still-$((3*3))');
    await waitForScreen(other, /^still-9$/m);
    const listing = await logInAs(await browser.newContext(), server, 'vtalice');
    await listing.waitForSelector(`#chooser button.detached[data-reattach="${id}"]`, { timeout: 30000 });
    assert.equal(await listing.locator(`#chooser button[data-reattach="${aloneId}"]`).count(), 0,
      'the terminal nothing else showed has ended');
  }, ['--grace', '1'], { login: true }));

// The numbers seq printed, in the order drawn, from text with them one a
// line (a terminal client's: its escapes aside).
const numbers = (text) => text.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, '').split(/\r?\n/).filter((row) => /^\d+$/.test(row)).map(Number);
const inOrder = (list, last) => list.length === last && list.every((n, i) => n === i + 1);

test('seq 1 100000 is drawn exactly once in each of three clients joined together, two pages and a vostrel-attach; ' +
  'the terminal takes the size of the one that typed last', { timeout: 240000 }, () => withServer(async (server) => {
  const SCROLLBACK = 110000;
  const context = await browser.newContext();
  const first = await openTerminal(browser, server, context);
  const id = await shownId(first);
  const second = await context.newPage();
  await second.setViewportSize({ width: 700, height: 500 });
  await second.goto(`${server.base}#terminal=${id}`);
  await waitForScreen(second, '$ ');
  for (const page of [first, second]) {
    await page.evaluate((lines) => { window.vostrel.term.options.scrollback = lines; }, SCROLLBACK);
  }
  const client = await attachedShell('vtalice', ['--terminal', id], { rows: 20, cols: 70 });
  await client.type('clear; seq 1 100000; echo seq-$((50+50))\r', 10);
  for (const page of [first, second]) await waitForScreen(page, /^seq-100$/m, 120000);
  await client.waitFor(/\r\nseq-100\r\n/, 120000);
  const pageNumbers = (page) => page.evaluate(() => {
    const buffer = window.vostrel.term.buffer.normal;
    const rows = [];
    for (let y = 0; y < buffer.length; y += 1) rows.push(buffer.getLine(y).translateToString(true));
    return rows.join('\n');
  });
  for (const page of [first, second]) {
    const drawn = numbers(await pageNumbers(page));
    assert.ok(inOrder(drawn, 100000), `a page drew ${drawn.length}: ${drawn.slice(0, 5)} ... ${drawn.slice(-5)}`);
  }
  const shownByClient = numbers(client.output());
  assert.ok(inOrder(shownByClient, 100000),
    `vostrel-attach drew ${shownByClient.length}: ${shownByClient.filter((n, i) => n !== i + 1).slice(0, 5)}`);

  // The client typed last: its size is the terminal's, and the pages show
  // it as it is, saying so; a page that types takes it back.
  await client.type('stty size\r', 10);
  await client.waitFor(/\r\n20 70\r\n/);
  await until(async () => /Shown at 70\u00d720, the size another client set/.test(await pageText(first)),
    'the first page says it shows another client\'s size');
  assert.deepEqual(await first.evaluate(() => [window.vostrel.term.cols, window.vostrel.term.rows]), [70, 20]);
  await typeSlowly(first, 'stty size');
  const sizeOf = () => first.evaluate(() => [window.vostrel.term.cols, window.vostrel.term.rows]);
  await until(async () => (await sizeOf())[0] !== 70, 'the first page shows its own size again');
  const [cols, rows] = await sizeOf();
  await waitForScreen(first, new RegExp(`^${rows} ${cols}$`, 'm'));
  await until(async () => await first.locator('#size-note').isHidden(), 'the note gone');
  await client.type('\x1d');
  await client.exit();
}));

test('a client that only watches: its keys, pastes and resizes never reach the shell; vostrel-attach --read-only alike',
  { timeout: 120000 }, () => withServer(async (server) => {
    const context = await browser.newContext();
    const page = await openTerminal(browser, server, context);
    const id = await shownId(page);
    await typeSlowly(page, 'stty size; cat > typed.txt');
    const [size] = (await waitForScreen(page, /^\d+ \d+$/m)).match(/^\d+ \d+$/m);

    const watcher = await context.newPage();
    await watcher.setViewportSize({ width: 600, height: 400 });
    await watcher.goto(server.base);
    await choose(watcher, id, true);
    await waitForScreen(watcher, /^\d+ \d+$/m);
    await until(async () => await watcher.locator('#watching').isVisible(), 'the page says it watches only');
    await typeSlowly(watcher, 'watcher-keys');
    await watcher.evaluate(() => window.vostrel.term.paste('watcher-paste\n'));
    await watcher.setViewportSize({ width: 500, height: 300 });
    const client = await attachedShell('vtalice', ['--terminal', id, '--read-only'], { rows: 10, cols: 40 });
    await client.type('client-keys\r');

    await typeSlowly(page, 'owner-line');
    await page.keyboard.press('Control+D');
    await typeSlowly(page, 'cat typed.txt; stty size');
    const shown = await waitForScreen(page, new RegExp(`^owner-line\\n${size}$`, 'm'));
    assert.doesNotMatch(shown, /watcher|client-keys/);
    await client.waitFor(/\r\nowner-line\r\n/);
    assert.match(await pageText(watcher), /watches the terminal only|view only/);
    await client.type('\x1d');
    await client.exit();
  }));

test('a terminal is shown in 8 places at most, and the ninth is told why', { timeout: 120000 },
  () => withServer(async (server) => {
    const context = await browser.newContext();
    const page = await openTerminal(browser, server, context);
    const id = await shownId(page);
    const clients = [];
    for (let i = 0; i < 7; i += 1) clients.push(await attachedShell('vtalice', ['--terminal', id]));
    const refused = await attachOnce('vtalice', ['--terminal', id, '--send', 'echo no\\r']);
    assert.equal(refused.status, 5, refused.err);
    assert.match(refused.err, /is shown in as many places as it may be: close one of them/);
    const ninth = await context.newPage();
    await ninth.goto(`${server.base}#terminal=${id}`);
    await until(async () => /open in 8 places, as many as it may be/.test(await pageText(ninth)), 'the page told why');
    for (const client of clients) {
      await client.type('\x1d');
      await client.exit();
    }
    assert.equal((await screen(page)).includes('$ '), true);
  }));

test('vostrel-attach --record writes what the terminal shows from then on; asciinema cat plays it back', { timeout: 120000 },
  () => withServer(async (server) => {
    const folder = mkdtempSync(join(tmpdir(), 'vostrel-record-'));
    chmodSync(folder, 0o777);
    try {
      const file = join(folder, 'terminal.cast');
      const context = await browser.newContext();
      const page = await openTerminal(browser, server, context);
      const id = await shownId(page);
      await typeSlowly(page, 'echo before-$((1+1))');
      const client = await attachedShell('vtalice', ['--terminal', id, '--record', file], { rows: 24, cols: 80 });
      await typeSlowly(page, "echo recorded-$((6*7)) Grüße-Ωμέγα; printf '\\342\\202'; printf '\\254\\n'");
      await client.waitFor(/\r\nrecorded-42 Grüße-Ωμέγα\r\n€\r\n/);
      await client.type('\x1d');
      assert.equal(await client.exit(), 0);

      const [header, ...events] = readFileSync(file, 'utf8').trim().split('\n').map((row) => JSON.parse(row));
      assert.equal(header.version, 2);
      assert.deepEqual([header.width, header.height], [80, 24]);
      assert.ok(events.every(([at, kind, text]) => at >= 0 && kind === 'o' && typeof text === 'string'));
      const shown = played(file, folder);
      assert.match(shown, /\r\nrecorded-42 Grüße-Ωμέγα\r\n€\r\n/);
      // What the terminal showed when it joined (its screen) is there too; a
      // recording replaces no file.
      assert.match(shown, /before-2/);
      const again = await attachOnce('vtalice', ['--terminal', id, '--record', file, '--send', 'echo no\\r']);
      assert.equal(again.status, 9, again.err);
      assert.match(again.err, /^vostrel-attach: no recording: .*terminal\.cast: File exists$/m);
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  }));

test('the page records what the terminal shows and saves it as an asciicast that asciinema cat plays back',
  { timeout: 120000 }, () => withServer(async (server) => {
    const folder = mkdtempSync(join(tmpdir(), 'vostrel-record-'));
    try {
      const context = await browser.newContext({ acceptDownloads: true });
      const page = await openTerminal(browser, server, context);
      await typeSlowly(page, 'echo before-$((1+1))');
      await page.click('#record');
      await typeSlowly(page, "echo recorded-$((6*7)) Grüße; printf '\\342\\202'; sleep 0.2; printf '\\254\\n'");
      await waitForScreen(page, /^€$/m);
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#record')]);
      assert.match(download.suggestedFilename(), /^terminal-.*\.cast$/);
      const file = join(folder, 'page.cast');
      await download.saveAs(file);
      const [header] = readFileSync(file, 'utf8').split('\n').map((row) => row && JSON.parse(row));
      assert.equal(header.version, 2);
      const shown = played(file, folder);
      assert.match(shown, /\r\nrecorded-42 Grüße\r\n€\r\n/);
      assert.doesNotMatch(shown, /before-2/, 'from the press of Record on');
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  }));

test('--record-dir records every terminal, a page\'s and a terminal client\'s, in a file each that root alone reads; ' +
  'a folder others may use is refused at start', { timeout: 120000 }, async () => {
  const folder = mkdtempSync(join(tmpdir(), 'vostrel-records-'));
  try {
    const open = join(folder, 'open');
    mkdirSync(open, { mode: 0o755 });
    chmodSync(open, 0o755);
    const refused = spawnSync(`${BUILD}/vostrel-web`, ['--listen', '127.0.0.1:0', '--user', 'vtweb', '--screen-user', 'vtscreen', '--record-dir', open], { encoding: 'utf8' });
    assert.equal(refused.status, 2, refused.stderr);
    assert.match(refused.stderr, /--record-dir .*open is not a folder that root alone may use/);

    const records = join(folder, 'records');  // made at start
    await withServer(async (server) => {
      const page = await openTerminal(browser, server, await browser.newContext());
      await typeSlowly(page, 'echo paged-$((6*7)) Grüße');
      await waitForScreen(page, /^paged-42 Grüße$/m);
      const client = await attachedShell('vtalice', ['--session', 'recorded']);
      await client.type('echo typed-$((5*5))\r');
      await client.waitFor(/\r\ntyped-25\r\n/);
      await client.type('\x1d');
      await client.exit();
      let files = [];
      await until(() => (files = readdirSync(records)).length === 2, 'a file for each terminal');
      assert.equal(statSync(records).mode & 0o777, 0o700);
      for (const name of files) {
        assert.match(name, /^vtalice-\d{8}-\d{6}-\d+\.cast$/);
        const info = statSync(join(records, name));
        assert.deepEqual([info.mode & 0o777, info.uid], [0o600, 0]);
      }
      const shown = () => files.map((name) => played(join(records, name), folder)).join('\n');
      await until(() => /paged-42 Grüße/.test(shown()) && /typed-25/.test(shown()), 'both terminals played back');
    }, ['--record-dir', records]);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

test('a terminal shared with another account: listed to it as shared, watched unless --write, unknown to a third, ' +
  'ended by --unshare; root\'s never shared; each step in the authorization log, naming both accounts',
{ timeout: 120000 }, () => withServer(async (server) => {
  const from = authLog().length;
  const owner = await attachedShell('vtalice', ['--session', 'owned']);
  await owner.type('echo owner-$((2+5))\r');
  await owner.waitFor(/\r\nowner-7\r\n/);
  const [{ id }] = await listed('vtalice');
  assert.deepEqual(await listed('vtbob'), []);

  // Refused, each with its reason: a share by one not the owner, with no
  // account, of no terminal; before the share, vtbob joins nothing.
  const refusals = [
    ['vtbob', ['--terminal', id, '--send', 'echo x\\r'], /has no terminal/],
    ['vtalice', ['--share', 'vtnosuch', '--terminal', id], /no account vtnosuch that may log in here/],
    ['vtalice', ['--share', 'vtnologin', '--terminal', id], /no account vtnologin that may log in here/],
    ['vtalice', ['--share', 'vtbob', '--terminal', 'f00d'], /has no terminal f00d/],
  ];
  for (const [account, args, words] of refusals) {
    const r = await attachOnce(account, args);
    assert.equal(r.status, 5, `${args.join(' ')}: ${r.err}`);
    assert.match(r.err, words);
  }

  let r = await attachOnce('vtalice', ['--share', 'vtbob', '--terminal', id]);
  assert.equal(r.status, 0, r.err);
  assert.match(r.err, /is shared with vtbob, who may watch it/);
  assert.equal((await listed('vtalice'))[0].sharing, 'shared with vtbob');
  const [seen] = await listed('vtbob');
  assert.equal(seen.id, id);
  assert.equal(seen.sharing, 'shared by vtalice');
  // A third account learns nothing of it, and joins nothing by its id.
  assert.deepEqual(await listed('vtbash'), []);
  r = await attachOnce('vtbash', ['--terminal', id, '--send', 'echo x\\r']);
  assert.equal(r.status, 5, r.err);
  assert.match(r.err, /has no terminal/);
  r = await attachOnce('vtbob', ['--share', 'vtbash', '--terminal', id]);
  assert.equal(r.status, 5, r.err);
  assert.match(r.err, /only its owner shares it/);

  // vtbob watches: what it types reaches nothing.
  const watcher = await attachedShell('vtbob', ['--terminal', id]);
  await watcher.waitFor('is shared with this account to watch');
  await watcher.type('echo bob-typed\r');
  r = await attachOnce('vtbob', ['--terminal', id, '--send', 'echo bob-sent\\r']);
  assert.equal(r.status, 5, r.err);
  assert.match(r.err, /shared with this account to watch: nothing typed reaches it/);
  await owner.type('echo after-$((3*3))\r');
  await watcher.waitFor(/\r\nafter-9\r\n/);
  assert.doesNotMatch(owner.output(), /bob-/);

  // --write lets it type; --unshare ends its clients, and its list.
  r = await attachOnce('vtalice', ['--share', 'vtbob', '--terminal', id, '--write']);
  assert.match(r.err, /is shared with vtbob, who may type in it/);
  assert.equal((await listed('vtbob'))[0].sharing, 'shared by vtalice, writable');
  const writer = await attachedShell('vtbob', ['--terminal', id]);
  await writer.type('echo bob-$((6*7))\r');
  await owner.waitFor(/\r\nbob-42\r\n/);
  r = await attachOnce('vtalice', ['--unshare', 'vtbob', '--terminal', id]);
  assert.equal(r.status, 0, r.err);
  assert.match(r.err, /is no longer shared with vtbob/);
  for (const client of [writer, watcher]) {
    await client.waitFor('stopped sharing it');
    assert.equal(await client.exit(), 5);
  }
  assert.deepEqual(await listed('vtbob'), []);

  // Root's terminal is root's alone.
  const rooted = attachOnTerminal('root', ['--session', 'rootly']);
  await rooted.waitFor('# ');
  const [rootTerminal] = await listed('root');
  r = await attachOnce('root', ['--share', 'vtbob', '--terminal', rootTerminal.id]);
  assert.equal(r.status, 5, r.err);
  assert.match(r.err, /root's terminals are not shared/);
  for (const client of [rooted, owner]) {
    await client.type('\x1d');
    await client.exit();
  }

  const by = 'by terminal client \\d+ of vtalice \\(pid \\d+\\)';
  const bob = 'terminal client \\d+ of vtbob \\(pid \\d+\\)';
  const expected = [
    `refused ${bob} a share of terminal \\d+ of vtalice, which is not its own`,
    `vtalice shared terminal \\d+ with vtbob, read-only, ${by}`,
    `${bob} joined terminal \\d+ of vtalice, shared by vtalice, read-only`,
    `${bob} left terminal \\d+ of vtalice, shared by vtalice`,
    `vtalice shared terminal \\d+ with vtbob, writable, ${by}`,
    `${bob} joined terminal \\d+ of vtalice, shared by vtalice, writable`,
    `vtalice stopped sharing terminal \\d+ with vtbob, ${by}`,
  ];
  let log = [];
  await until(() => expected.every((words) => (log = authLog(from)).some((row) => new RegExp(`^${words}$`).test(row))),
    'every step in the authorization log');
  assert.ok(!log.some((row) => /vtbash|root/.test(row) && !/a share of terminal/.test(row)), log.join('\n'));
}));

test('the page\'s menu shares its terminal: the other account\'s page shows whose it is and watches, types once it may, ' +
  'and is told when the share ends; a third account is offered nothing', { timeout: 150000 },
() => withServer(async (server) => {
  const from = authLog().length;
  const owner = await logInThroughThePage(await browser.newContext(), server, 'vtalice');
  await typeSlowly(owner, 'echo owner-$((1+6))');
  await waitForScreen(owner, /^owner-7$/m);
  const id = await shownId(owner);
  const shareWith = async (account, write, stop = false) => {
    if (await owner.locator('#share-panel').isHidden()) await owner.click('#share');
    await owner.fill('#share-panel input[name=account]', account);
    await owner.setChecked('#share-panel input[name=write]', write);
    await owner.click(stop ? '#share-panel .unshare' : '#share-panel .share');
  };
  await shareWith('vtnosuch', false);
  await until(async () => /no account of that name/.test(await owner.locator('#share-panel .said').innerText()),
    'the owner told there is no such account');
  await shareWith('vtbob', false);
  await until(async () => /Shared with vtbob, who may watch it/.test(await owner.locator('#share-panel .said').innerText()),
    'the owner told it is shared');
  assert.equal(await owner.locator('#shared').innerText(), 'shared with vtbob');
  await owner.click('#share-panel .close');  // the keys go to the terminal again

  const other = await logInAs(await browser.newContext(), server, 'vtbob');
  await other.waitForSelector(`#chooser button.detached[data-reattach="${id}"]`, { timeout: 30000 });
  assert.match(await other.locator(`#chooser button[data-reattach="${id}"]`).innerText(), /shared by vtalice \(view only\)/);
  await other.click(`#chooser button.detached[data-reattach="${id}"]`);
  await waitForScreen(other, /^owner-7$/m);
  await until(async () => (await other.locator('#shared').innerText()) === 'shared by vtalice: view only',
    'the other page says whose terminal it is, and that it watches');
  assert.ok(await other.locator('#share').isHidden());
  await typeSlowly(other, 'echo bob-typed');
  await typeSlowly(owner, 'echo mark-$((2*4))');
  await waitForScreen(other, /^mark-8$/m);
  assert.doesNotMatch(await screen(owner), /bob-typed/);

  // Allowed to type, it joins again and types.
  await shareWith('vtbob', true);
  await until(async () => (await owner.locator('#shared').innerText()) === 'shared with vtbob (may type)',
    'the owner\'s bar says vtbob may type');
  await until(async () => (await other.locator('#shared').innerText()) === 'shared by vtalice: you may type',
    'the other page says it may type');
  await other.reload();
  await waitForScreen(other, /^mark-8$/m);
  await typeSlowly(other, 'echo bob-$((6*7))');
  await waitForScreen(owner, /^bob-42$/m);

  // A third account: offered nothing of it, its address opens a terminal of its own.
  const third = await logInAs(await browser.newContext(), server, 'vtbash', `#terminal=${id}`);
  await third.waitForFunction(() => window.vostrel && window.vostrel.term);
  await waitForScreen(third, '$ ');
  assert.notEqual(await shownId(third), id);

  await shareWith('vtbob', false, true);
  await until(async () => /vtalice stopped sharing this terminal/.test(await pageText(other)),
    'the other page told the share has ended');
  assert.equal(await owner.locator('#shared').isHidden(), true);
  const pageOf = (account) => `a page of login \\d+ of ${account}`;
  const expected = [
    `vtalice shared terminal \\d+ with vtbob, read-only, by ${pageOf('vtalice')}`,
    `${pageOf('vtbob')} joined terminal \\d+ of vtalice, shared by vtalice, read-only`,
    `vtalice shared terminal \\d+ with vtbob, writable, by ${pageOf('vtalice')}`,
    `${pageOf('vtbob')} joined terminal \\d+ of vtalice, shared by vtalice, writable`,
    `vtalice stopped sharing terminal \\d+ with vtbob, by ${pageOf('vtalice')}`,
  ];
  await until(() => expected.every((words) => authLog(from).some((row) => new RegExp(`^${words}$`).test(row))),
    'every step in the authorization log');
}, [], { login: true }));
