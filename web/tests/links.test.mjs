// Pages on slow and broken links, through a proxy of the test's own: a link
// of 300 ms and 50 kB/s, a stalled uplink, connections reset, in headless
// Chromium against the real daemon and server, typed key by key.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launch, slowLink, startServer, waitForScreen } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

async function typeSlowly(page, text) {
  await page.keyboard.type(text, { delay: 40 });
  await page.keyboard.press('Enter');
}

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
