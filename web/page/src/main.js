// One terminal a page: xterm.js on a WebSocket to vostrel-web, which streams
// the shell's output as it comes. Output comes as binary frames, each
// acknowledged once xterm.js has written it (the server sends more only as
// the page draws); input, sizes and acknowledgements go as small JSON texts.
// The server keeps the shell for a grace period after the page goes, so a
// reload with the reattach token (kept in sessionStorage) finds it.

import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { WebglAddon } from '@xterm/addon-webgl';

// Characters of input a message, in order: even escaped, a piece stays far
// below the server's 64 KiB limit on a message.
const PASTE_PIECE = 8192;
const RESIZE_DEBOUNCE_MS = 100;
const TOKEN_KEY = 'vostrel-reattach';

const term = new Terminal({ allowProposedApi: true, scrollback: 5000, fontFamily: 'monospace' });
const fit = new FitAddon();
term.loadAddon(fit);
term.loadAddon(new Unicode11Addon());
term.unicode.activeVersion = '11';
term.loadAddon(new WebLinksAddon());
term.open(document.getElementById('terminal'));
try {
  const webgl = new WebglAddon();
  webgl.onContextLoss(() => webgl.dispose());
  term.loadAddon(webgl);
} catch (e) {
  // The DOM renderer stays.
}
// For tests and for a curious person at the console.
window.vostrel = { term };

const overlay = document.getElementById('overlay');
const message = document.getElementById('message');
const logout = document.getElementById('logout');
let socket = null;
let live = false;
let ended = false;
let retry = 250;

function send(object) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(object));
}

function sendSize() {
  send({ type: 'resize', cols: term.cols, rows: term.rows });
}

function socketUrl() {
  const url = new URL('ws', window.location.href);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (token) url.searchParams.set('reattach', token);
  return url.toString();
}

function show(element, text) {
  if (text !== undefined) element.textContent = text;
  element.hidden = false;
}

function connect() {
  socket = new WebSocket(socketUrl());
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => {
    retry = 250;
    overlay.hidden = true;
    fit.fit();
    sendSize();
  };
  socket.onmessage = (event) => {
    if (typeof event.data !== 'string') {
      const bytes = new Uint8Array(event.data);
      term.write(bytes, () => send({ type: 'ack', bytes: bytes.length }));
      return;
    }
    const note = JSON.parse(event.data);
    if (note.type === 'ready') {
      sessionStorage.setItem(TOKEN_KEY, note.reattach);
      live = true;
      logout.hidden = !note.logout;
    } else if (note.type === 'ended') {
      live = false;
      ended = true;
      sessionStorage.removeItem(TOKEN_KEY);
      show(message, note.message);
    } else if (note.type === 'error') {
      live = false;
      show(message, note.message);
    }
  };
  socket.onclose = () => {
    socket = null;
    if (ended || !message.hidden) return;
    show(overlay);
    setTimeout(connect, retry);
    retry = Math.min(retry * 2, 4000);
  };
}

term.onData((data) => {
  for (let i = 0; i < data.length;) {
    let end = Math.min(i + PASTE_PIECE, data.length);
    // Never between the two halves of a character beyond the BMP.
    if (end < data.length && data.charCodeAt(end - 1) >= 0xd800 && data.charCodeAt(end - 1) <= 0xdbff) end -= 1;
    send({ type: 'input', data: data.slice(i, end) });
    i = end;
  }
});

let resizeTimer = null;
window.addEventListener('resize', () => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => fit.fit(), RESIZE_DEBOUNCE_MS);
});
term.onResize(() => sendSize());

window.addEventListener('beforeunload', (event) => {
  if (live) {
    event.preventDefault();
    event.returnValue = '';
  }
});

// Logging out ends this login's terminals after the grace period; the
// address then shows the login form again.
logout.addEventListener('click', async () => {
  live = false;
  ended = true;
  sessionStorage.removeItem(TOKEN_KEY);
  try {
    await fetch('logout', { method: 'POST', credentials: 'same-origin' });
  } finally {
    window.location.replace(window.location.pathname);
  }
});

connect();
term.focus();
