// What the browser tests share: a vostrel-web of their own against the
// sandbox's real daemon, headless Chromium driven by Playwright, and reading
// the terminal's screen.

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { chromium } from 'playwright-core';

export const BUILD = process.env.VOSTREL_BUILD;
export const DIST = process.env.VOSTREL_PAGE;
const BROWSER = process.env.VOSTREL_CHROMIUM || 'chromium';

// Starts vostrel-web on a free port; resolves once it has printed its URL.
export async function startServer(extra = [], { login = false } = {}) {
  const proc = spawn(`${BUILD}/vostrel-web`,
    ['--listen', '127.0.0.1:0', '--user', 'vtweb', '--data-dir', DIST, ...(login ? [] : ['--account', 'vtalice']), ...extra],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (chunk) => { log += chunk; });
  let out = '';
  while (!out.includes('\n')) {
    const [chunk] = await once(proc.stdout, 'data');
    out += chunk;
  }
  const url = out.match(/^open (\S+)/m)[1];
  const base = url.replace(/\?.*/, '');
  return {
    url, base, proc, log: () => log,
    async stop() {
      proc.kill('SIGTERM');
      if (proc.exitCode === null) await once(proc, 'exit');
    },
  };
}

export async function launch(options = {}) {
  const { executablePath } = await import('node:child_process').then(({ execFileSync }) => ({
    executablePath: execFileSync('sh', ['-c', `command -v ${BROWSER}`]).toString().trim(),
  }));
  return chromium.launch({ executablePath, headless: true, ...options });
}

// The lines of the terminal's active screen, as text.
export function screen(page) {
  return page.evaluate(() => {
    const { term } = window.vostrel;
    const buffer = term.buffer.active;
    const lines = [];
    for (let y = 0; y < buffer.length; y += 1) lines.push(buffer.getLine(y).translateToString(true));
    return lines.join('\n');
  });
}

export async function waitForScreen(page, pattern, timeout = 10000) {
  const deadline = Date.now() + timeout;
  let text = '';
  while (Date.now() < deadline) {
    text = await screen(page);
    if (typeof pattern === 'string' ? text.includes(pattern) : pattern.test(text)) return text;
    await page.waitForTimeout(50);
  }
  throw new Error(`the screen never showed ${pattern}; it shows:\n${text}`);
}

// Opens the server's address in a new page and waits for the shell's prompt.
export async function openTerminal(browser, server, context = undefined) {
  const page = await (context || browser).newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => window.vostrel && window.vostrel.term);
  await waitForScreen(page, '$ ');
  return page;
}

export async function typeLine(page, line) {
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

// The shell's process id, as the shell itself says it.
export async function shellPid(page, mark) {
  await typeLine(page, `echo ${mark}=$$`);
  const text = await waitForScreen(page, new RegExp(`^${mark}=\\d+`, 'm'));
  return text.match(new RegExp(`^${mark}=(\\d+)`, 'm'))[1];
}
