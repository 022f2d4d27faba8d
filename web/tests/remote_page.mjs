// The page against a vostrel-web of another host (scripts/arm-system's
// booted arm64 system), as a person uses it: the login form typed key by
// key, a command, a reload, the daemon restarted by its unit. Prints each
// check and the figures: the time from the login's Enter to the prompt, a
// key's echo (from xterm.js's onData to the glyph in its buffer), and the
// memory of vostrel-web's processes and the daemon with 16 terminals.
//
// Usage: node remote_page.mjs URL ACCOUNT PASSWORD SSH_KEY SSH_PORT [MACHINE]
// (root's ssh of the host on 127.0.0.1:SSH_PORT runs its commands; MACHINE
// is what uname -m prints there, aarch64 unless named).

import { execFileSync } from 'node:child_process';

import { keyEchoes, launch, pageText, screen, typeSlowly, until, waitForScreen } from './harness.mjs';

const [url, account, password, key, port, machine = 'aarch64'] = process.argv.slice(2);
const printed = new RegExp(`^${machine}$`, 'm');
const host = (command) => execFileSync('ssh', ['-q', '-o', 'BatchMode=yes', '-o', 'StrictHostKeyChecking=no',
  '-o', 'UserKnownHostsFile=/dev/null', '-i', key, '-p', port, 'root@127.0.0.1', command]).toString();
const say = (text) => console.log(`arm-system: ${text}`);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

let failed = false;
async function check(what, body) {
  try {
    await body();
    say(`ok: ${what}`);
  } catch (error) {
    say(`FAILED: ${what}: ${error.message}`);
    failed = true;
  }
}

// The echo of 30 keys typed at the prompt, then the line emptied.
async function echo(page) {
  const echoes = await keyEchoes(page, 30);
  await page.keyboard.press('Control+U');
  return median(echoes);
}

// Proportional set sizes in kB: vostrel-web's monitor, the processes it
// started (the network process, the screen process, and a process of its
// own for each login's PAM session), and the daemon.
function memory() {
  const lines = host('pss() { awk \'/^Pss:/ { print $2 }\' /proc/$1/smaps_rollup; }; '
    + 'web=$(systemctl show -p MainPID --value vostrel-web.service); echo "the monitor $(pss $web)"; '
    + 'for pid in $(pgrep -P $web); do echo "$(cat /proc/$pid/comm) $(pss $pid)"; done; '
    + 'echo "vostreld $(pss $(systemctl show -p MainPID --value vostreld.service))"');
  return lines.trim().split('\n').map((line) => {
    const [, name, pss] = line.match(/^(.*) (\d+)$/);
    return [name === 'vostrel-web' ? 'a login\'s PAM session' : name, Number(pss)];
  });
}

const browser = await launch();
const page = await browser.newPage();
await check('the login form, typed key by key, opens a terminal', async () => {
  await page.goto(url);
  await page.click('input[name=account]');
  await page.keyboard.type(account, { delay: 60 });
  await page.click('input[name=password]');
  await page.keyboard.type(password, { delay: 60 });
  const entered = Date.now();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.vostrel && window.vostrel.term, undefined, { timeout: 60000 });
  await waitForScreen(page, '$ ', 60000);
  say(`from the login's Enter to the prompt: ${Date.now() - entered} ms`);
});
await check(`uname -m prints ${machine}`, async () => {
  await typeSlowly(page, 'uname -m');
  await waitForScreen(page, printed);
});
await check('a key\'s echo through the page', async () => {
  say(`a key's echo, key to glyph, median of 30: ${(await echo(page)).toFixed(1)} ms`);
});
await check('a reload restores the screen', async () => {
  await page.reload();
  await page.waitForFunction(() => window.vostrel && window.vostrel.term);
  await waitForScreen(page, printed);
  await typeSlowly(page, "echo af''ter-reload");
  await waitForScreen(page, /^after-reload$/m);
});
await check('the memory with 16 terminals', async () => {
  // The page's terminal, and 15 of vostrel-attach each held open by its
  // standard input: 7 of the account, 8 of a second one (vostrel-web takes
  // 8 terminal clients of an account at once).
  const shells = () => Number(host(`pgrep -c -x bash -u ${account},${account}2 || true`));
  const clients = (who, count) => `for i in $(seq ${count}); do `
    + `(sleep 600 | su - ${who} -c "vostrel-attach --session m$i") </dev/null >/dev/null 2>&1 & done; `;
  try {
    host(clients(account, 7) + clients(`${account}2`, 8));
    await until(async () => shells() >= 16, '16 shells', 300000).catch((error) => {
      console.log(host(`pgrep -a -u ${account},${account}2; journalctl -b -o cat -u vostrel-web.service | tail -20; `
        + 'journalctl -b -o cat -t vostreld | grep -v pam_env | tail -20'));
      throw error;
    });
    const sizes = memory();
    for (const [name, pss] of sizes) say(`PSS with 16 terminals: ${name}, ${pss} kB`);
    const three = sizes.filter(([name]) => ['the monitor', 'vostrel-network', 'vostrel-screen'].includes(name));
    say(`PSS with 16 terminals, vostrel-web's three processes: ${three.reduce((sum, [, pss]) => sum + pss, 0)} kB`);
  } finally {
    host('pkill -x sleep; true');
  }
  await until(async () => shells() <= 1, 'the 15 shells gone', 120000);
});
await check('systemctl restart vostreld is told to the page', async () => {
  host('systemctl restart vostreld.service');
  await until(async () => /this is a new shell/.test(await pageText(page)), 'the page told of the new shell', 60000);
  await typeSlowly(page, "echo ba''ck");
  await waitForScreen(page, /^back$/m);
});
if (failed) console.log(await screen(page).catch(() => ''));
await browser.close();
process.exit(failed ? 1 : 0);
