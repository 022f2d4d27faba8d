// What the browser tests share: a vostrel-web of their own against the
// sandbox's real daemon, headless Chromium driven by Playwright, and reading
// the terminal's screen.

import { execFileSync, spawn } from 'node:child_process';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import http from 'node:http';
import { once } from 'node:events';
import { chromium } from 'playwright-core';
import WebSocket from 'ws';

export const BUILD = process.env.VOSTREL_BUILD;
export const DIST = process.env.VOSTREL_PAGE;
const BROWSER = process.env.VOSTREL_CHROMIUM || 'chromium';

// Starts vostrel-web on a free port (or as extra says); resolves once it
// has printed where to open it. prefix runs it through a command (prlimit).
export async function startServer(extra = [], { login = false, prefix = [] } = {}) {
  const command = [...prefix, `${BUILD}/vostrel-web`,
    '--listen', '127.0.0.1:0', '--user', 'vtweb', '--screen-user', 'vtscreen', '--data-dir', DIST, ...(login ? [] : ['--account', 'vtalice']), ...extra];
  const proc = spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (chunk) => { log += chunk; });
  let out = '';
  while (!out.includes('\n')) {
    const [chunk] = await once(proc.stdout, 'data');
    out += chunk;
  }
  while (!/the network process runs as/.test(log)) await once(proc.stderr, 'data');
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

// A self-signed certificate for 127.0.0.1 (its CN name) and its key, as
// files in folder.
export function selfSigned(folder, name) {
  const cert = `${folder}/${name}.pem`;
  const key = `${folder}/${name}.key`;
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', `/CN=${name}`, '-addext', 'subjectAltName=IP:127.0.0.1'],
  { stdio: 'ignore' });
  return { cert, key };
}

export const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Waits for condition, asked every 100 ms, up to timeout ms.
export async function until(condition, what, timeout = 30000) {
  const deadline = Date.now() + timeout;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`never: ${what}`);
    await pause(100);
  }
}

// Ended, or a zombie that the sandbox reaps at its end.
export function ended(pid) {
  try {
    return readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z');
  } catch {
    return true;
  }
}

// Runs body with a server of its own, stopped however body ends.
export async function withServer(body, extra = [], mode = {}) {
  const server = await startServer(extra, mode);
  try {
    await body(server);
  } finally {
    await server.stop();
  }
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

// Generous, for a loaded machine: a miss costs only the wait.
export async function waitForScreen(page, pattern, timeout = 30000) {
  const deadline = Date.now() + timeout;
  let text = '';
  while (Date.now() < deadline) {
    text = await screen(page);
    if (typeof pattern === 'string' ? text.includes(pattern) : pattern.test(text)) return text;
    await page.waitForTimeout(50);
  }
  throw new Error(`the screen never showed ${pattern}; it shows:\n${text}`);
}

// Opens the server's address in a new page and waits for the shell's
// prompt: a new terminal's, when the page offers the account's.
export async function openTerminal(browser, server, context = undefined) {
  const page = await (context || browser).newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => window.vostrel && window.vostrel.term);
  await newTerminalIfOffered(page);
  return page;
}

// A page that offers the account's terminals is given a new one; either
// way, once its shell's prompt shows.
export async function newTerminalIfOffered(page) {
  const deadline = Date.now() + 30000;
  for (;;) {
    if (await page.evaluate(() => !document.getElementById('chooser').hidden)) {
      await page.click('#new-terminal');
      break;
    }
    if ((await screen(page)).includes('$ ')) return;
    if (Date.now() > deadline) throw new Error(`neither a prompt nor a choice: ${await screen(page)}`);
    await page.waitForTimeout(50);
  }
  await waitForScreen(page, '$ ');
}

// Logs in through the page's form, as a person does; the page once its
// shell's prompt shows.
export async function logInThroughThePage(context, server, account) {
  const page = await context.newPage();
  await page.goto(server.url);
  await page.fill('input[name=account]', account);
  await page.fill('input[name=password]', `${account.replace(/^vt/, '')}-secret`);
  await page.click('button[type=submit]');
  await page.waitForFunction(() => window.vostrel && window.vostrel.term);
  await newTerminalIfOffered(page);
  return page;
}

// Types as a person does: one key at a time, with a pause between keys.
export async function typeSlowly(page, text) {
  await page.keyboard.type(text, { delay: 40 });
  await page.keyboard.press('Enter');
}

// Keys typed one at a time, each once the last one's echo is drawn: the
// time of each from xterm.js's onData (which the keydown fires) to its glyph
// in the buffer, in ms. The key is x, counted on the whole buffer.
export async function keyEchoes(page, keys, gap = () => 20) {
  await page.evaluate(() => {
    const { term } = window.vostrel;
    window.echoes = [];
    let start = 0;
    let count = 0;
    const shown = () => {
      const buffer = term.buffer.active;
      let n = 0;
      for (let y = 0; y < buffer.length; y += 1) n += (buffer.getLine(y).translateToString(true).match(/x/g) || []).length;
      return n;
    };
    term.onData((data) => { if (data === 'x') { start = performance.now(); count = shown(); } });
    term.onWriteParsed(() => { if (start && shown() > count) { window.echoes.push(performance.now() - start); start = 0; } });
  });
  for (let i = 0; i < keys; i += 1) {
    await page.keyboard.press('x');
    await page.waitForFunction((n) => window.echoes.length > n, i);
    await page.waitForTimeout(gap());
  }
  return page.evaluate(() => window.echoes);
}

// The page's text; empty while it navigates (to the login form, say), when
// it has none to read.
export const pageText = (page) => page.evaluate(() => document.body.innerText).catch(() => '');

// The counter lines (c1, c2, ...) on the page's normal screen and its
// scrollback, by how often each is drawn.
export const counted = (page) => page.evaluate(() => {
  const buffer = window.vostrel.term.buffer.normal;
  const seen = {};
  for (let y = 0; y < buffer.length; y += 1) {
    const line = buffer.getLine(y).translateToString(true);
    if (/^c\d+$/.test(line)) seen[line] = (seen[line] || 0) + 1;
  }
  return seen;
});

// The lines of c1 to c<last> not drawn exactly once, each with its count.
export function drawnOnce(counts, last) {
  return Array.from({ length: last }, (_, i) => `c${i + 1}`).filter((line) => counts[line] !== 1)
    .map((line) => `${line} ${counts[line] || 0}`);
}

export async function typeLine(page, line) {
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

// The page's rows and columns, once stty in its shell says the same.
export async function sttySize(page) {
  const { cols, rows } = await page.evaluate(() => ({ cols: window.vostrel.term.cols, rows: window.vostrel.term.rows }));
  // The size goes to the shell after a debounce: asked again until it has.
  const deadline = Date.now() + 30000;
  for (;;) {
    await typeLine(page, 'stty size');
    try {
      await waitForScreen(page, new RegExp(`^${rows} ${cols}$`, 'm'), 2000);
      return { cols, rows };
    } catch (e) {
      if (Date.now() > deadline) throw e;
    }
  }
}

// The shell's process id, as the shell itself says it.
export async function shellPid(page, mark) {
  await typeLine(page, `echo ${mark}=$$`);
  const text = await waitForScreen(page, new RegExp(`^${mark}=\\d+`, 'm'));
  return text.match(new RegExp(`^${mark}=(\\d+)`, 'm'))[1];
}

// A POST of a form from the server's own page (its Origin), as the login
// page sends it; headers add to or replace those.
export function post(server, path, form, headers = {}) {
  const url = new URL(path, server.base);
  const body = new URLSearchParams(form).toString();
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const request = http.request(url, {
      method: 'POST',
      headers: {
        Origin: url.origin,
        'Content-Type': 'application/x-www-form-urlencoded',
        'Content-Length': Buffer.byteLength(body),
        ...headers,
      },
    }, (response) => {
      let text = '';
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => resolve({
        status: response.statusCode, headers: response.headers, body: text, ms: Date.now() - started,
      }));
    });
    request.on('error', reject);
    request.end(body);
  });
}

export function get(url, headers = {}) {
  return new Promise((resolve, reject) => {
    http.get(url, { headers }, (response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body }));
    }).on('error', reject);
  });
}

// A login as a page holds it: the cookie ("name=value") and the secret the
// login handed to the page's origin.
function credentials(answer, secret) {
  return { cookie: answer.headers['set-cookie'][0].split(';')[0], secret };
}

// Logs in at the HTTP level; resolves to the login's credentials.
export async function login(server, account, password = `${account.replace(/^vt/, '')}-secret`, headers = {}) {
  const answer = await post(server, 'login', { account, password }, headers);
  if (answer.status !== 200) throw new Error(`login of ${account}: ${answer.status} ${answer.body}`);
  return credentials(answer, JSON.parse(answer.body).secret);
}

// Takes the token's address as a browser does: the cookie, and the secret
// from the redirect's fragment.
export async function admit(server) {
  const answer = await get(server.url);
  if (answer.status !== 303) throw new Error(`the token: ${answer.status} ${answer.body}`);
  return credentials(answer, new URL(answer.headers.location, server.base).hash.match(/^#secret=(\w+)$/)[1]);
}

// A WebSocket to a terminal as the page opens it, from the server's origin;
// the secret as the page names it unless protocols says otherwise.
export function terminalSocket(server, { cookie, secret }, { reattach = '', protocols, fresh = false, drawn } = {}) {
  const url = new URL('ws', server.base);
  url.protocol = 'ws:';
  if (reattach) url.searchParams.set('reattach', reattach);
  if (drawn !== undefined) url.searchParams.set('drawn', String(drawn));  // a page that comes back says where it was
  if (fresh) url.searchParams.set('fresh', '1');  // a page that has drawn nothing yet
  return new WebSocket(url, protocols ?? [`vostrel.${secret}`],
    { headers: { Cookie: cookie, Origin: new URL(server.base).origin } });
}

// The pid vostrel-web's network process logged at start (which: the first,
// or -1 the latest).
export function networkPid(server, which = 0) {
  const pids = [...server.log().matchAll(/the network process runs as \S+ \(pid (\d+)\)/g)].map((m) => Number(m[1]));
  return pids.at(which);
}

// The sandbox's daemon: the vostreld in this process's mount namespace.
export function daemonPid() {
  const own = readlinkSync('/proc/self/ns/mnt');
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readFileSync(`/proc/${entry}/comm`, 'utf8') === 'vostreld\n' && readlinkSync(`/proc/${entry}/ns/mnt`) === own) {
        return Number(entry);
      }
    } catch { /* gone meanwhile */ }
  }
  throw new Error('no daemon beside this process');
}

// How many terminals the sandbox's daemon has: its children, each a
// session's holder.
export function daemonTerminals() {
  const daemon = daemonPid();
  return readdirSync('/proc').filter((entry) => {
    try {
      return /^\d+$/.test(entry) && Number(readFileSync(`/proc/${entry}/stat`, 'utf8').split(') ')[1].split(' ')[1]) === daemon;
    } catch {
      return false;  // gone meanwhile
    }
  }).length;
}

// A link between the browser and vostrel-web, as a TCP proxy of the test's
// own: each direction delayed by delayMs and paced to bytesPerSecond (0:
// as fast as it goes), holding little itself, as a slow link does. It can
// stall (nothing passes, nothing is closed) and reset every connection, and
// slow down (pace) once the page has loaded. Start it before the server,
// whose port it learns by to().
export async function slowLink({ delayMs: delay = 0, bytesPerSecond: rate = 0 } = {}) {
  let delayMs = delay;
  let bytesPerSecond = rate;
  const net = await import('node:net');
  const HELD_MOST = 16 * 1024;  // bytes a direction holds before it stops reading
  const PIECE = 1024;
  let target = 0;
  let stalled = false;
  const pipes = new Set();
  const sockets = new Set();
  // One direction: from's bytes reach to delayMs after they came, no
  // faster than the rate allows.
  function pipe(from, to) {
    const queue = [];
    let held = 0;
    let free = 0;  // when the link is next free to send
    let timer = null;
    const run = () => {
      timer = null;
      while (queue.length > 0 && !stalled) {
        const now = Date.now();
        const next = Math.max(queue[0].due, free);
        if (next > now) {
          timer = setTimeout(run, next - now);
          return;
        }
        const { bytes } = queue.shift();
        held -= bytes.length;
        free = Math.max(free, now) + (bytesPerSecond ? (bytes.length * 1000) / bytesPerSecond : 0);
        to.write(bytes);
        if (held < HELD_MOST && from.isPaused()) from.resume();
      }
    };
    const state = { kick: () => { if (!timer) run(); } };
    from.on('data', (chunk) => {
      for (let at = 0; at < chunk.length; at += PIECE) {
        const bytes = chunk.subarray(at, at + PIECE);
        queue.push({ bytes, due: Date.now() + delayMs });
        held += bytes.length;
      }
      if (held >= HELD_MOST) from.pause();
      state.kick();
    });
    pipes.add(state);
    from.on('close', () => pipes.delete(state));
  }
  const server = net.createServer((browserSide) => {
    const serverSide = net.connect(target, '127.0.0.1');
    for (const socket of [browserSide, serverSide]) {
      sockets.add(socket);
      socket.on('error', () => {});
      socket.on('close', () => { sockets.delete(socket); browserSide.destroy(); serverSide.destroy(); });
    }
    pipe(browserSide, serverSide);
    pipe(serverSide, browserSide);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  return {
    port,
    host: `127.0.0.1:${port}`,
    to(serverPort) { target = serverPort; },
    // The server's address of url, through the link.
    through(url) { const u = new URL(url); u.port = String(port); return u.toString(); },
    pace(settings) { ({ delayMs, bytesPerSecond } = settings); },
    stall() { stalled = true; },
    resume() { stalled = false; for (const p of pipes) p.kick(); },
    // Every connection ends with a reset, as a broken network's does.
    reset() { for (const socket of sockets) socket.resetAndDestroy(); },
    close() { this.reset(); server.close(); },
  };
}
