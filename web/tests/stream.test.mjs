// Streaming through vostrel-web: a paste far larger than any queue reaches a
// program that reads it late, whole, with the server's memory bounded, as
// the page sends it (pieces of 8192 characters).

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { startServer } from './harness.mjs';
import { admitted, openPage, pause } from './pagelike.mjs';

const residentKiB = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)[1]);

test('a 16 MiB paste into a program that reads late arrives whole, and the monitor stays small', { timeout: 600000 },
  async () => {
    const server = await startServer();
    try {
      const page = await openPage(server, await admitted(server));
      await page.waitFor(/\$ $/);
      const size = 16 * 1024 * 1024;
      page.type(`stty raw -echo; sleep 3; head -c ${size} | sha256sum; stty sane\r`);
      await page.waitFor(/stty sane\r\n/);
      let paste = '';
      for (let i = 0; paste.length < size; i += 1) paste += `${i.toString(36).padStart(6, '.')}\n`;
      paste = paste.slice(0, size);
      const sum = createHash('sha256').update(paste).digest('hex');
      const before = residentKiB(server.proc.pid);
      let most = before;
      for (let at = 0; at < size; at += 8192) page.type(paste.slice(at, at + 8192));
      const sampling = setInterval(() => { most = Math.max(most, residentKiB(server.proc.pid)); }, 50);
      try {
        await page.waitFor(new RegExp(`${sum}  -`), 540000).catch((e) => { throw new Error(`${e.message}\n${server.log()}`); });
      } finally {
        clearInterval(sampling);
      }
      // A sanitizer's own bookkeeping grows with what is freed: it says
      // nothing of the server's.
      if (!process.env.VOSTREL_SANITIZED) {
        assert.ok(most < 8 * 1024, `the monitor grew to ${most} KiB (from ${before} KiB)`);
      }
      await pause(0);
    } finally {
      await server.stop();
    }
  });
