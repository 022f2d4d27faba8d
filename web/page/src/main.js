// One terminal a page: xterm.js on a WebSocket to vostrel-web, which streams
// the shell's output as it comes. Output comes as binary frames, each
// acknowledged once xterm.js has written it (the server sends more only as
// the page draws); input, sizes and acknowledgements go as small JSON texts.
// The server keeps the shell for a grace period after the page goes, so a
// reload with the reattach token (kept in sessionStorage) finds it.
//
// The cookie alone is not the login: browsers send it to every port of the
// host. The login also handed this origin a secret (the login form's
// answer, or the token's redirect in its fragment), kept in localStorage,
// which is this origin's alone, port included, and shared by its tabs; the
// page names it as the WebSocket's subprotocol and in its logout.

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
const SECRET_KEY = 'vostrel-secret';
const SECRET_PROTOCOL = 'vostrel.';

// The token's redirect brings the secret in the address: into storage, and
// out of the address and the history.
const fromAddress = new URLSearchParams(window.location.hash.slice(1)).get('secret');
if (fromAddress) {
  localStorage.setItem(SECRET_KEY, fromAddress);
  window.history.replaceState(null, '', window.location.pathname + window.location.search);
}
const secret = localStorage.getItem(SECRET_KEY);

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
  socket = new WebSocket(socketUrl(), [SECRET_PROTOCOL + secret]);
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
    await fetch('logout', { method: 'POST', credentials: 'same-origin', body: new URLSearchParams({ secret }) });
    localStorage.removeItem(SECRET_KEY);
  } finally {
    window.location.replace(window.location.pathname);
  }
});

if (secret) {
  connect();
  term.focus();
} else {
  // A login made before this page kept secrets, or storage cleared: the
  // form, which says what to do in token mode.
  window.location.replace('login');
}
