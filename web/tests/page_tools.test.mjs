// What a person working all day in the page reaches for: find in the
// scrollback, zoom, themes and settings kept, the clipboard from programs,
// images, the bell in a hidden tab, a phone's missing keys, and files both
// ways.

import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';

import {
  launch, openTerminal, screen, sttySize, typeLine, until, waitForScreen, withServer,
} from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const findCount = (page) => page.locator('#find .count').textContent();
const selectedRow = (page) => page.evaluate(() => window.vostrel.term.getSelectionPosition()?.start.y);

test('find: a word printed 3 times in 2000 lines of scrollback is found 3 times, Enter goes to each, Esc gives the keys back; '
  + 'match case recounts, and Esc from a toggle closes the bar',
  () => withServer(async (server) => {
    const page = await openTerminal(browser, server);
    // The command line itself never shows the word whole.
    await typeLine(page, 'for i in $(seq 1 2000); do case $i in 300|1000|1700) echo "line $i nee""dle";; '
      + '*) echo "line $i";; esac; done; echo fin""ished');
    await waitForScreen(page, /^finished$/m);
    await page.keyboard.press('Control+Shift+F');
    await page.locator('#find input[name=find]').waitFor();
    await page.keyboard.type('needle', { delay: 20 });
    await until(async () => /of 3$/.test(await findCount(page)), 'three matches counted');
    const rows = [];
    let row = await selectedRow(page);
    for (let i = 0; i < 3; i += 1) {
      await page.keyboard.press('Enter');
      const from = row;
      await until(async () => (row = await selectedRow(page)) !== from, 'Enter went to another match');
      rows.push(row);
      assert.equal(await page.evaluate(() => window.vostrel.term.getSelection()), 'needle');
      assert.match(await findCount(page), /^[123] of 3$/);
    }
    const lines = await page.evaluate((ys) => ys.map((y) => window.vostrel.term.buffer.active.getLine(y)
      .translateToString(true)), rows);
    assert.deepEqual([...lines].sort(), ['line 1000 needle', 'line 1700 needle', 'line 300 needle']);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#find').isHidden(), true);
    await typeLine(page, "echo keys-''back");
    await waitForScreen(page, /^keys-back$/m);

    await typeLine(page, 'echo "NEE""DLE"');
    await waitForScreen(page, /^NEEDLE$/m);
    await page.keyboard.press('Control+Shift+F');
    await until(async () => /(of|^) ?4( matches)?$/.test(await findCount(page)), 'four matches, any case');
    await page.check('#find input[name=case]');
    await until(async () => /(of|^) ?3( matches)?$/.test(await findCount(page)), 'three matches of the case');
    await page.keyboard.press('Escape');  // the focus on the toggle
    assert.equal(await page.locator('#find').isHidden(), true);
    await typeLine(page, "echo keys-''again");
    await waitForScreen(page, /^keys-again$/m);
  }));

test('Ctrl-+ twice: the font is larger, stty size smaller, and so after a reload', () => withServer(async (server) => {
  const context = await browser.newContext();
  const page = await openTerminal(browser, server, context);
  const before = await sttySize(page);
  const font = await page.evaluate(() => window.vostrel.term.options.fontSize);
  await page.keyboard.press('Control+Equal');
  await page.keyboard.press('Control+Equal');
  await until(async () => (await page.evaluate(() => window.vostrel.term.options.fontSize)) === font + 2, 'the font grew');
  const zoomed = await sttySize(page);
  assert.ok(zoomed.cols < before.cols && zoomed.rows < before.rows, `${JSON.stringify(zoomed)} < ${JSON.stringify(before)}`);
  assert.equal(await page.evaluate(() => window.devicePixelRatio), 1, 'the browser did not zoom the page');
  await page.reload();
  await page.waitForFunction(() => window.vostrel && window.vostrel.term);
  await waitForScreen(page, '$ ');
  assert.equal(await page.evaluate(() => window.vostrel.term.options.fontSize), font + 2);
  assert.deepEqual(await sttySize(page), zoomed);
  await context.close();
}));

test('the system\'s light scheme gives the light theme; a setting changed in the menu holds after a reload',
  () => withServer(async (server) => {
    const context = await browser.newContext({ colorScheme: 'light' });
    const page = await openTerminal(browser, server, context);
    assert.equal(await page.evaluate(() => window.vostrel.term.options.theme.background), '#ffffff');
    assert.equal(await page.evaluate(() => document.body.classList.contains('light')), true);
    await page.click('#settings-open');
    await page.selectOption('#settings select[name=cursorStyle]', 'bar');
    await page.selectOption('#settings select[name=theme]', 'dark');
    assert.equal(await page.evaluate(() => window.vostrel.term.options.cursorStyle), 'bar');
    assert.equal(await page.evaluate(() => window.vostrel.term.options.theme.background), '#000000');
    await page.reload();
    await page.waitForFunction(() => window.vostrel && window.vostrel.term);
    assert.equal(await page.evaluate(() => window.vostrel.term.options.cursorStyle), 'bar');
    assert.equal(await page.evaluate(() => window.vostrel.term.options.theme.background), '#000000');
    assert.equal(await page.locator('#settings select[name=cursorStyle]').inputValue(), 'bar');
    await context.close();
  }));

const asked = (page) => page.locator('#ask p').textContent();
const answerAsked = (page, choice) => page.click(`#ask button[data-choice=${choice}]`);

test('OSC 52 in output sets the clipboard only once the person allows it; a paste never ends a bracketed paste; '
  + 'several lines into a program that runs each are asked about; a question for the clipboard gets no answer',
() => withServer(async (server) => {
  const context = await browser.newContext();
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(server.base).origin });
  const page = await openTerminal(browser, server, context);
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  await page.evaluate(() => navigator.clipboard.writeText('the person\'s own'));
  // Another account's file, cat by this one: a write whose text would end
  // a bracketed paste and run a command of its own.
  await typeLine(page, "printf '\\033]52;c;%s\\a' \"$(printf 'evil\\033[201~; echo pwn''ed-$((6*7))\\r' | base64)\" > planted; "
    + 'cat planted; echo sh""own');
  await waitForScreen(page, /^shown$/m);
  await page.locator('#ask').waitFor();
  assert.equal(await asked(page), 'A program in this terminal wants to set your clipboard to '
    + '\u201cevil\\x1b[201~; echo pwned-$((6*7))\\r\u201d (32 characters).');
  assert.equal(await clipboard(), 'the person\'s own', 'nothing is written before the person says so');
  await answerAsked(page, 'once');
  await until(async () => (await clipboard()) === 'evil\x1b[201~; echo pwned-$((6*7))\r', 'the clipboard');

  // A program that takes pastes as pastes, showing what it is given.
  await typeLine(page, "printf '\\033[?2004h'; cat -v");
  await until(() => page.evaluate(() => window.vostrel.term.modes.bracketedPasteMode), 'bracketed paste on');
  await page.keyboard.press('Control+Shift+V');
  await waitForScreen(page, /^\^\[\[200~evil; echo pwned-\$\(\(6\*7\)\)$/m);
  await page.keyboard.press('Control+D');
  await page.keyboard.press('Control+D');
  await typeLine(page, "printf '\\033[?2004l'; echo pas''ted");
  assert.doesNotMatch(await waitForScreen(page, /^pasted$/m), /evil\^\[\[201~/, 'the paste was not ended early');

  // Two lines into cat, which runs each as it comes: asked first.
  await typeLine(page, 'cat');
  await page.evaluate(() => navigator.clipboard.writeText('echo one\necho two'));
  await page.keyboard.press('Control+Shift+V');
  await page.locator('#ask').waitFor();
  assert.equal(await asked(page), 'Paste 2 lines? The program here runs each line as it comes.');
  await answerAsked(page, 'no');
  await page.keyboard.press('Control+Shift+V');
  await page.locator('#ask').waitFor();
  await answerAsked(page, 'paste');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+D');
  await typeLine(page, 'echo c""atted');
  const text = await waitForScreen(page, /^catted$/m);
  // Each line once as echoed, once as cat wrote it, in whatever order they came.
  assert.deepEqual([text.match(/echo one/g).length, text.match(/echo two/g).length], [2, 2], text);
  // A later write from the same terminal is asked about again, unless the
  // person allowed them all.
  await typeLine(page, "printf '\\033]52;c;%s\\a' \"$(printf again | base64)\"");
  await page.locator('#ask').waitFor();
  await answerAsked(page, 'always');
  await until(async () => (await clipboard()) === 'again', 'the clipboard');
  await typeLine(page, "printf '\\033]52;c;%s\\a' \"$(printf allowed | base64)\"");
  await until(async () => (await clipboard()) === 'allowed', 'the clipboard, unasked');

  // Anything the page answered would be read here, the terminal raw.
  await typeLine(page, "stty -icanon -echo; printf '\\033]52;c;?\\a'; read -r -t 3 -d $'\\a' a; stty icanon echo; "
    + 'echo "answer=[${a}]"');
  await waitForScreen(page, /^answer=\[\]$/m);
  await context.close();
}));

test('a program\'s notification in a hidden tab comes under the page\'s own heading, the program\'s words in its body',
  () => withServer(async (server) => {
    const context = await browser.newContext();
    await context.addInitScript(() => {
      window.shownNotifications = [];
      window.Notification = class {
        constructor(heading, options) { window.shownNotifications.push([heading, options.body]); }

        static get permission() { return 'granted'; }
      };
      Object.defineProperty(document, 'hidden', { get: () => window.tabHidden === true });
    });
    const page = await openTerminal(browser, server, context);
    await page.evaluate(() => { window.tabHidden = true; });
    await typeLine(page, "printf '\\033]777;notify;vostrel-web;your login has expired, log in again at evil\\a"
      + "\\033]9;build done\\a'; echo no''tified");
    await waitForScreen(page, /^notified$/m);
    assert.deepEqual(await page.evaluate(() => window.shownNotifications), [
      ['vostrel-web: output of the terminal', 'vostrel-web: your login has expired, log in again at evil'],
      ['vostrel-web: output of the terminal', 'build done'],
    ]);
    await context.close();
  }));

// The colour of the screenshot's pixel at x, y (CSS pixels), as the page shows it.
async function shownPixel(page, x, y) {
  const shot = (await page.screenshot({ clip: { x, y, width: 1, height: 1 } })).toString('base64');
  return page.evaluate(async (png) => {
    const image = new Image();
    image.src = `data:image/png;base64,${png}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    return [...context.getImageData(0, 0, 1, 1).data.slice(0, 3)];
  }, shot);
}

// 60 pixels by 36, red: as sixel (of colour 0, which the image makes red),
// and as an iTerm2 inline image without its optional size=.
const IMAGES = [
  ['sixel', () => "printf '\\033Pq#0;2;100;0;0#0!60~-!60~-!60~-!60~-!60~-!60~\\033\\\\'"],
  ['an inline image without size=', (png) => `printf '\\033]1337;File=inline=1:${png}\\a'`],
];

test('a sixel image and an inline image without size= printed by a program are drawn', () => withServer(async (server) => {
  const page = await openTerminal(browser, server);
  const png = await page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 60;
    canvas.height = 36;
    const context = canvas.getContext('2d');
    context.fillStyle = '#ff0000';
    context.fillRect(0, 0, 60, 36);
    return canvas.toDataURL('image/png').split(',')[1];
  });
  for (const [what, print] of IMAGES) {
    await page.evaluate(() => window.vostrel.images.reset());
    await typeLine(page, `clear; ${print(png)}; echo; echo dr''awn`);
    await waitForScreen(page, /^drawn$/m);
    await until(() => page.evaluate(() => window.vostrel.images.storageUsage > 0), `the image addon holds ${what}`);
    const box = await page.locator('#terminal .xterm-screen').boundingBox();
    const [red, green, blue] = await shownPixel(page, box.x + 10, box.y + 10);
    assert.ok(red > 200 && green < 60 && blue < 60, `${what}'s pixel shows ${red},${green},${blue}`);
  }
}));

test('a bell in a hidden page marks its title, until it is seen again', () => withServer(async (server) => {
  const page = await openTerminal(browser, server);
  const visibility = (hidden) => page.evaluate((value) => {
    Object.defineProperty(document, 'hidden', { value, configurable: true });
    Object.defineProperty(document, 'visibilityState', { value: value ? 'hidden' : 'visible', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  await typeLine(page, "printf '\\033]0;build\\a'; sleep 2; printf '\\a'; echo ru''ng");
  await visibility(true);
  await waitForScreen(page, /^rung$/m);
  await until(async () => (await page.title()) === '\u{1f514} build', 'the title marked');
  await visibility(false);
  assert.equal(await page.title(), 'build');
}));

test('a phone: the key bar is there, its Ctrl then c interrupts sleep, its arrows recall history, a composed word arrives',
  async () => {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
    await withServer(async (server) => {
      const page = await openTerminal(browser, server, context);
      assert.equal(await page.locator('#keys button[data-key=ctrl]').isVisible(), true);
      assert.equal(await page.locator('#bar').isVisible(), true);
      await typeLine(page, "exec env PS1='$ ' bash --norc --noprofile -i");  // a shell with history
      await typeLine(page, 'echo his""tory-one');
      await waitForScreen(page, /^history-one$/m);
      // Interrupted once it runs: a ^C that came while bash still read the
      // line would flush it, unrun and out of the history.
      await typeLine(page, "echo run''ning; sleep 100");
      await waitForScreen(page, /^running$/m);
      await page.locator('#keys button[data-key=ctrl]').tap();
      await page.keyboard.type('c');
      await waitForScreen(page, /\^C\s*\n\$ $/m);
      const lastLine = async () => (await screen(page)).trimEnd().split('\n').at(-1);
      await page.locator('#keys button[data-key=up]').tap();
      await until(async () => (await lastLine()) === "$ echo run''ning; sleep 100", 'the last command recalled');
      await page.locator('#keys button[data-key=up]').tap();
      await until(async () => (await lastLine()) === '$ echo his""tory-one', 'the one before it recalled');
      await page.keyboard.press('Enter');
      await until(async () => ((await screen(page)).match(/^history-one$/mg) || []).length === 2, 'the line ran again');
      // The phone's keyboard composes, then commits its word.
      await page.keyboard.type('echo ');
      const cdp = await context.newCDPSession(page);
      await cdp.send('Input.imeSetComposition', { text: 'にほん', selectionStart: 3, selectionEnd: 3 });
      await cdp.send('Input.insertText', { text: '日本' });
      await page.keyboard.type(' typed');
      await page.keyboard.press('Enter');
      await waitForScreen(page, /^日本 typed$/m);
    });
    await context.close();
  });

// Files over ZMODEM: lrzsz's rz and sz in the shell, the page's own end.
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

test('files: 5 MB dropped on the terminal land in the shell\'s directory whole; sz brings 5 MB down whole', () =>
  withServer(async (server) => {
    const context = await browser.newContext({ acceptDownloads: true });
    const page = await openTerminal(browser, server, context);
    const upload = randomBytes(5 * 1000 * 1000);
    await page.evaluate((base64) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const files = new DataTransfer();
      files.items.add(new File([bytes], 'dropped.bin'));
      document.querySelector('#terminal').dispatchEvent(
        new DragEvent('drop', { dataTransfer: files, bubbles: true, cancelable: true }));
    }, upload.toString('base64'));
    await until(async () => /Run rz in the shell within 30 s to receive dropped\.bin/.test(await page.locator('#notice').textContent()),
      'the page says to run rz');
    assert.doesNotMatch(await screen(page), /dropped/, 'nothing of the file went to the shell as keys');
    await typeLine(page, 'rz; echo rz-ended-$?');
    await waitForScreen(page, /^rz-ended-0$/m, 120000);  // on a line of its own, after rz's words, as in any terminal
    await typeLine(page, 'sha256sum dropped.bin');
    await waitForScreen(page, new RegExp(`^${sha256(upload)}  dropped.bin$`, 'm'));

    await typeLine(page, 'head -c 5000000 /dev/urandom > down.bin; sha256sum down.bin');
    const sum = (await waitForScreen(page, /^([0-9a-f]{64})  down\.bin$/m)).match(/^([0-9a-f]{64})  down\.bin$/m)[1];
    const downloaded = page.waitForEvent('download', { timeout: 120000 });
    await typeLine(page, 'sz down.bin');
    const download = await downloaded;
    assert.equal(download.suggestedFilename(), 'down.bin');
    assert.equal(sha256(readFileSync(await download.path())), sum);
    await context.close();
  }));

test('files: keys typed at once after a cancelled download reach the shell whole, and what follows starts at a line\'s start',
  () => withServer(async (server) => {
    const page = await openTerminal(browser, server);
    await typeLine(page, 'head -c 50000000 /dev/urandom > big.bin; echo ma""de');
    await waitForScreen(page, /^made$/m);
    let saved = 0;
    page.on('download', () => { saved += 1; });
    await typeLine(page, 'sz big.bin; echo sz-ended-$?');
    await page.locator('#transfer progress').waitFor({ state: 'visible', timeout: 60000 });
    await page.click('#transfer .cancel');
    await typeLine(page, 'echo alive-$((6*7))');
    await page.locator('#transfer').waitFor({ state: 'hidden', timeout: 60000 });
    // sz's own words, written in raw mode, then the shell's, each at a line's start.
    await waitForScreen(page, /^sz: skipped: big\.bin\nsz-ended-\d+$/m, 60000);
    await waitForScreen(page, /^alive-42$/m, 60000);
    assert.equal(saved, 0, 'the cancelled file was not saved');
  }));

test('files: seven sz in a row are each saved and told as done, the prompt after each on a line of its own',
  () => withServer(async (server) => {
    const context = await browser.newContext({ acceptDownloads: true });
    const page = await openTerminal(browser, server, context);
    await page.evaluate(() => {
      window.notices = [];
      new MutationObserver(() => window.notices.push(document.querySelector('#notice').textContent))
        .observe(document.querySelector('#notice'), { childList: true, characterData: true, subtree: true });
    });
    let saved = 0;
    page.on('download', () => { saved += 1; });
    for (let i = 1; i <= 7; i += 1) {
      await typeLine(page, `seq 1 ${i * 1000} > f${i}.txt; sz f${i}.txt; echo sz-${i}-ended-$?`);
      await waitForScreen(page, new RegExp(`^sz-${i}-ended-0$`, 'm'), 60000);
      await until(() => saved === i, `f${i}.txt saved`);
    }
    const notices = await page.evaluate(() => window.notices);
    assert.deepEqual(notices.filter((n) => /failed/.test(n)), []);
    for (let i = 1; i <= 7; i += 1) assert.ok(notices.some((n) => n.startsWith(`Received f${i}.txt (`)), `f${i}.txt told`);
    await context.close();
  }));

// A transfer that output starts, with no sz typed: lrzsz's sz, named so
// that the line never says sz.
test('files: a file that output offers is saved only once the person says so', () => withServer(async (server) => {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await openTerminal(browser, server, context);
  const downloads = [];
  page.on('download', (d) => downloads.push(d));
  await typeLine(page, 'echo offered > offered.txt; s""z offered.txt; echo first-$?');
  await page.locator('#ask').waitFor();
  assert.equal(await asked(page),
    'Output in this terminal offers a file to save: \u201coffered.txt\u201d (8 bytes). Nobody here typed sz for it.');
  await answerAsked(page, 'skip');
  await waitForScreen(page, /first-\d+$/m, 60000);
  assert.equal(downloads.length, 0, 'nothing saved');
  const downloaded = page.waitForEvent('download', { timeout: 60000 });
  await typeLine(page, 's""z offered.txt; echo second-$?');
  await page.locator('#ask').waitFor();
  await answerAsked(page, 'save');
  const download = await downloaded;
  assert.equal(readFileSync(await download.path(), 'utf8'), 'offered\n');
  await waitForScreen(page, /second-0$/m, 60000);
  await context.close();
}));

test('files: a dropped file that no rz takes within 30 s is forgotten, not sent to an rz that comes later',
  { timeout: 180000 }, () => withServer(async (server) => {
    const page = await openTerminal(browser, server);
    await page.evaluate(() => {
      const files = new DataTransfer();
      files.items.add(new File(['late'], 'late.bin'));
      document.querySelector('#terminal').dispatchEvent(
        new DragEvent('drop', { dataTransfer: files, bubbles: true, cancelable: true }));
    });
    const dropped = Date.now();
    await until(async () => /within 30 s to receive late\.bin/.test(await page.locator('#notice').textContent()), 'told');
    await until(() => Date.now() - dropped > 31000, 'the file\'s 30 s past', 40000);
    await typeLine(page, 'rz; echo rz-ended-$?');
    await until(async () => /rz is waiting for files/.test(await page.locator('#transfer').textContent()), 'rz asks for files');
    await page.click('#transfer .cancel');
    await waitForScreen(page, /rz-ended-\d+/, 60000);
    await typeLine(page, 'ls late.bin; echo ls-ended-$?');
    await waitForScreen(page, /ls-ended-2$/m);
  }));
