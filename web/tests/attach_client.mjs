// vostrel-attach as the sandbox's accounts run it: to its end, or on a
// terminal of its own (script(1) gives it one), typed key by key.

import { spawn } from 'node:child_process';
import { once } from 'node:events';

import { BUILD, pause } from './harness.mjs';

export const ATTACH = `${BUILD}/vostrel-attach`;
// A line of output, alone or after the prompt it was typed ahead of.
export const line = (text) => new RegExp(`(^|\\$ )${text}\r?$`, 'm');

// A command as the account runs it (root's own when account is root).
export function as(account, command) {
  return account === 'root' ? command
    : ['setpriv', '--reuid', account, '--regid', account, '--clear-groups', ...command];
}

// Runs vostrel-attach to its end: its status and what it printed.
export async function attachOnce(account, args) {
  const command = as(account, [ATTACH, ...args]);
  const proc = spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  proc.stdout.on('data', (chunk) => { out += chunk; });
  proc.stderr.on('data', (chunk) => { err += chunk; });
  const [status] = await once(proc, 'exit');
  return { status, out, err };
}

// vostrel-attach on a terminal of its own (of size, rows and columns, when
// given), its keys typed into it and its screen's bytes read back.
export function attachOnTerminal(account, args, size = undefined) {
  const shellLine = (size ? `stty rows ${size.rows} cols ${size.cols}; exec ` : 'exec ')
    + [ATTACH, ...args].map((word) => `'${word}'`).join(' ');
  const command = as(account, ['script', '-qfec', shellLine, '/dev/null']);
  const proc = spawn(command[0], command.slice(1), { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (chunk) => { out += chunk; });
  const exited = once(proc, 'exit');
  return {
    proc,
    output: () => out,
    async waitFor(pattern, timeout = 30000) {
      const deadline = Date.now() + timeout;
      while (!(typeof pattern === 'string' ? out.includes(pattern) : pattern.test(out))) {
        if (Date.now() > deadline) throw new Error(`vostrel-attach never showed ${pattern}; it shows:\n${out}`);
        await pause(50);
      }
    },
    async type(text, delay = 40) {
      for (const key of text) {
        proc.stdin.write(key);
        await pause(delay);
      }
    },
    async exit() { const [status] = await exited; return status; },
  };
}

// One interactive client's shell, ready for keys.
export async function attachedShell(account, args = [], size = undefined) {
  const client = attachOnTerminal(account, args, size);
  await client.waitFor('Ctrl-] detaches');
  await client.waitFor('$ ');
  return client;
}

