// Pages on slow and broken links, through a proxy of the test's own: a link
// of 300 ms and 50 kB/s, a stalled uplink, connections reset, in headless
// Chromium against the real daemon and server, typed key by key.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, test } from 'node:test';

import {
  counted, drawnOnce, launch, networkPid, newTerminalIfOffered, openTerminal, pageText, shellPid, slowLink, startServer,
  typeSlowly, until, waitForScreen, withServer,
} from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// A server reached through link; body gets the server and the page's address.
async function throughLink(link, body) {
  const server = await startServer(['--allow-host', link.host]);
  link.to(Number(new URL(server.base).port));
  try {
    await body(server, link.through(server.url));
  } finally {
    link.close();
    await server.stop();
  }
}

async function openThrough(address) {
  const page = await browser.newPage();
  await page.goto(address);
  await page.waitForFunction(() => window.vostrel && window.vostrel.term);
  await waitForScreen(page, '$ ', 60000);
  return page;
}

test('Ctrl-C during a flood on a link of 300 ms and 50 kB/s gives the prompt back within 3 s', { timeout: 180000 },
  async () => {
    const link = await slowLink();
    await throughLink(link, async (server, address) => {
      const page = await openThrough(address);
      link.pace({ delayMs: 300, bytesPerSecond: 50000 });
      await typeSlowly(page, "seq 1 10000000; echo flood-''end");
      await waitForScreen(page, /^\d{5,}$/m, 60000);
      // What the page has on its way by now is what the window let ahead.
      await page.waitForTimeout(3000);
      const pressed = Date.now();
      await page.keyboard.press('Control+C');
      await waitForScreen(page, /^flood-end\n\$ $|\^C.*\n\$ $/m, 20000);
      const took = Date.now() - pressed;
      assert.ok(took < 3000, `the prompt came ${took} ms after Ctrl-C`);
      await page.close();
    });
  });

test('a stalled link: the page says the connection is lost within 5 s and back within 5 s, a line typed meanwhile runs once, and a reset after it draws every counter line once',
  { timeout: 180000 }, async () => {
    const link = await slowLink();
    await throughLink(link, async (server, address) => {
      const page = await openThrough(address);
      await typeSlowly(page, "for i in $(seq 1 600); do echo c$i; sleep 0.02; done; echo coun''ted");
      await waitForScreen(page, /^c50$/m);
      link.stall();
      let since = Date.now();
      await page.waitForFunction(() => /connection lost, reconnecting/.test(document.body.innerText), null,
        { timeout: 15000, polling: 100 });
      const noticed = Date.now() - since;
      await page.keyboard.type("echo type''d-while-lost", { delay: 40 });
      await page.keyboard.press('Enter');
      await page.waitForTimeout(2000);
      assert.match(await pageText(page), /connection lost, reconnecting\u2026 \([2-9] s\)/, 'with the time since');
      link.resume();
      since = Date.now();
      await page.waitForFunction(() => /connection back/.test(document.body.innerText), null,
        { timeout: 15000, polling: 100 });
      const back = Date.now() - since;
      assert.ok(noticed < 5000, `lost noticed after ${noticed} ms`);
      assert.ok(back < 5000, `back told after ${back} ms`);
      await waitForScreen(page, /^c300$/m, 60000);
      link.reset();
      await waitForScreen(page, /^counted$/m, 60000);
      assert.deepEqual(drawnOnce(await counted(page), 600), []);
      // Typed during the loop, the line's output follows the prompt its end printed.
      const text = await waitForScreen(page, /^(\$ )?typed-while-lost$/m);
      assert.equal(text.match(/^(\$ )?typed-while-lost$/mg).length, 1);
      await page.close();
    });
  });

// Under the sanitizers, which slow every process and find nothing more in
// a long outage, the stalled link above stands for it.
test('70 s offline while a counter prints: the page says so, comes back to the same shell, and draws every line once',
  { timeout: 300000, skip: process.env.VOSTREL_SANITIZED ? 'under the sanitizers' : false }, () => withServer(async (server) => {
    const context = await browser.newContext();
    const page = await openTerminal(browser, server, context);
    const pid = await shellPid(page, 'before');
    await typeSlowly(page, "for i in $(seq 1 1600); do echo c$i; sleep 0.05; done; echo coun''ted");
    await waitForScreen(page, /^c20$/m);
    await context.setOffline(true);
    await page.waitForFunction(() => /connection lost, reconnecting/.test(document.body.innerText), null,
      { timeout: 15000, polling: 100 });
    await page.waitForTimeout(70000);
    await context.setOffline(false);
    await page.waitForFunction(() => /connection back/.test(document.body.innerText), null,
      { timeout: 15000, polling: 100 });
    await waitForScreen(page, /^counted$/m, 120000);
    assert.deepEqual(drawnOnce(await counted(page), 1600), []);
    assert.equal(await shellPid(page, 'after'), pid);
    await context.close();
  }));

test('a 1 MB paste with the network process killed in the middle arrives whole, once', { timeout: 180000 },
  () => withServer(async (server) => {
    const page = await openTerminal(browser, server);
    // The shell reads late, so that most of the paste is on its way when
    // the process ends.
    await typeSlowly(page, "stty -echo -icanon; echo rea''dy; (sleep 2; head -c 1000000) | sha256sum; stty sane");
    await waitForScreen(page, /^ready$/m);
    const line = (i) => `${String(i).padStart(7, '0')} ${'abcdefghijklmnopqrstuvwxyz0123456789'.repeat(2)}\n`;
    let text = '';
    for (let i = 0; text.length < 1000000; i += 1) text += line(i);
    text = text.slice(0, 1000000);
    const sum = createHash('sha256').update(text).digest('hex');
    await page.evaluate((t) => window.vostrel.term.paste(t), text);
    process.kill(networkPid(server), 'SIGKILL');
    await waitForScreen(page, new RegExp(`^${sum}  -$`, 'm'), 60000);
    assert.match(server.log(), /the network process has ended \(signal Killed\); starting another/);
  }));

test('the network process killed 4 times while 6 pages print counters, two of them reloading: every line drawn once',
  { timeout: 300000 }, () => withServer(async (server) => {
    const LINES = 1500;
    const context = await browser.newContext();
    const pages = [await openTerminal(browser, server, context)];
    while (pages.length < 6) {
      const page = await context.newPage();
      await page.goto(server.base);
      await page.waitForFunction(() => window.vostrel && window.vostrel.term);
      await newTerminalIfOffered(page);
      pages.push(page);
    }
    for (const page of pages) {
      await typeSlowly(page, `for i in $(seq 1 ${LINES}); do echo c$i; sleep 0.01; done; echo coun''ted`);
    }
    for (let kill = 1; kill <= 4; kill += 1) {
      await waitForScreen(pages[5], new RegExp(`^c${kill * 200}$`, 'm'), 60000);
      process.kill(networkPid(server, -1), 'SIGKILL');
      await until(() => networkPid(server, -1) && [...server.log().matchAll(/the network process runs as/g)].length > kill,
        'another network process');
      // Two pages leave and come back meanwhile, as reloads.
      if (kill === 2) await Promise.all(pages.slice(0, 2).map((page) => page.reload()));
    }
    for (const page of pages) {
      await page.waitForFunction(() => window.vostrel && window.vostrel.term);
      await waitForScreen(page, /^counted$/m, 120000);
    }
    for (const [i, page] of pages.entries()) assert.deepEqual(drawnOnce(await counted(page), LINES), [], `page ${i}`);
    await context.close();
  }, ['--max-terminals', '6', '--max-account-terminals', '6']));
