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

import { installAsk } from './ask.js';
import { installAttention } from './attention.js';
import { installClipboard } from './clipboard.js';
import { installFind } from './find.js';
import { installImages } from './images.js';
import { installKeyBar } from './keybar.js';
import { installSettings, settingsMenu, zoomStep } from './settings.js';
import { installTransfer } from './transfer.js';

// Characters of input a message, in order: even escaped, a piece stays far
// below the server's 64 KiB limit on a message; so do bytes in base64.
const PASTE_PIECE = 8192;
const BYTES_PIECE = 24 * 1024;
const RESIZE_DEBOUNCE_MS = 100;
const EARLY_KEYS_MOST = 64 * 1024;  // characters typed before the terminal is there
const TOKEN_KEY = 'vostrel-reattach';
const SECRET_KEY = 'vostrel-secret';
const SECRET_PROTOCOL = 'vostrel.';
const TITLE = 'vostrel-web';
// What images on the page may take, the oldest let go first, and the most
// pixels of one (16 MB of them).
const IMAGES_MOST_MB = 32;
const IMAGE_PIXELS_MOST = 4 * 1024 * 1024;
// A WebSocket can stay "open" on a dead network for minutes: a page that has
// heard nothing for HEARTBEAT_MS asks, and one whose question has no answer
// within ANSWER_MS takes the connection for lost. Asked every CHECK_MS.
const HEARTBEAT_MS = 1000;
const ANSWER_MS = 3000;
const CONNECT_MS = 5000;  // for a new connection to open
const CHECK_MS = 250;
const RETRY_MOST_MS = 3000;
const TAB_ANSWER_MS = 250;  // for another tab to say a token is its own
// Output drawn is acknowledged at once when it is ACK_PIECE bytes or more;
// less (an echo, a prompt) waits up to ACK_WAIT_MS for more, so that typing
// costs the server no message a key. The server's window is many times that.
const ACK_PIECE = 4096;
const ACK_WAIT_MS = 1000;
const C0_NUL = '\x00';
const C0_RS = '\x1e';
const C0_US = '\x1f';

// The token's redirect brings the secret in the address: into storage, and
// out of the address and the history.
const fromAddress = new URLSearchParams(window.location.hash.slice(1)).get('secret');
if (fromAddress) {
  localStorage.setItem(SECRET_KEY, fromAddress);
  window.history.replaceState(null, '', window.location.pathname + window.location.search);
}
const secret = localStorage.getItem(SECRET_KEY);

const term = new Terminal({ allowProposedApi: true, fontFamily: 'monospace' });
const fit = new FitAddon();
term.loadAddon(fit);
term.loadAddon(new Unicode11Addon());
term.unicode.activeVersion = '11';
term.loadAddon(new WebLinksAddon());
const terminalElement = document.getElementById('terminal');
term.open(terminalElement);
const settings = installSettings(term, () => fit.fit());
settingsMenu(document.getElementById('settings'), settings);
const find = installFind(term, document.getElementById('find'));
const attention = installAttention(term, terminalElement, settings, TITLE);
const keyBar = installKeyBar(term, document.getElementById('keys'));
let toTerminalCount = 0;  // output bytes handed to the terminal
let receivingOn = null;  // the connection whose output is being handed on
const transfer = installTransfer(term, document.getElementById('transfer'), {
  toTerminal: (bytes) => {
    toTerminalCount += bytes.length;
    arrived.push({ bytes, ws: receivingOn });
    writeArrived();
  },
  sendBytes: (bytes) => sendBytes(bytes),
  queued: () => (socket ? socket.bufferedAmount : 0),
  tell: (text) => tell(text),
  ask: (text, choices) => ask(text, choices),
  ended: () => {
    const held = afterTransfer.join('');
    afterTransfer = [];
    if (held) typed(held);
  },
});
const ask = installAsk(document.getElementById('ask'));
const pasteOf = installClipboard(term, ask);
// Sixel and inline images (a reload does not bring them back).
const images = installImages(term, { storageLimit: IMAGES_MOST_MB, pixelLimit: IMAGE_PIXELS_MOST });

// WebGL draws faster than the DOM where a GPU draws it. Where the browser
// emulates one in software (a machine with no GPU, or one the browser will
// not use), each WebGL frame costs several times what the DOM renderer's
// does, and a flood of output draws five times slower: there the DOM
// renderer stays.
function gpuDraws() {
  const gl = document.createElement('canvas').getContext('webgl2');
  if (!gl) return false;
  const info = gl.getExtension('WEBGL_debug_renderer_info');
  const renderer = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER));
  const lose = gl.getExtension('WEBGL_lose_context');
  if (lose) lose.loseContext();
  return !/swiftshader|llvmpipe|softpipe|software|basic render/i.test(renderer);
}
let renderer = 'dom';
if (gpuDraws()) {
  try {
    const webgl = new WebglAddon();
    webgl.onContextLoss(() => webgl.dispose());
    term.loadAddon(webgl);
    renderer = 'webgl';
  } catch (e) {
    // The DOM renderer stays.
  }
}
// For tests and for a curious person at the console.
window.vostrel = { term, renderer, images, settings };

const overlay = document.getElementById('overlay');
const message = document.getElementById('message');
const notice = document.getElementById('notice');
const logout = document.getElementById('logout');
const fullscreen = document.getElementById('fullscreen');
const chooser = document.getElementById('chooser');
let socket = null;
let ready = false;  // the server has said which terminal this socket shows
let live = false;
let ended = false;
let retry = 250;
let daemonDown = false;
let shownShell = false;  // a shell's output has been drawn on this page
// Where this page stands in its terminal's output stream: the server's
// position at ready, and every byte since, which xterm.js draws however
// the connection fares. A page that comes back says so, and is sent what
// follows, not again what it had.
let streamAt = 0;
let heardAt = 0;  // when the socket last brought anything
let pingAt = 0;  // when the page last asked whether the connection lives
let openedAt = 0;  // when the socket was opened
let lostAt = 0;  // when the connection was lost, while it is
// Keys sent, by their place in the terminal's input stream (in UTF-8 bytes,
// as the server counts them), kept until the server says the daemon has
// them: after a reconnect to the same shell they go again, and the server
// passes on only what it did not have.
const encoder = new TextEncoder();
let keysAt = 0;
let unconfirmed = [];  // { at, end, content: { data } or { bytes } (base64) }, in order
let early = [];  // keys typed before the terminal was there, in order
let earlySize = 0;
// Output that arrives while xterm.js parses the last of it is written as
// one piece when that is done, and acknowledged as one: a flood is drawn
// in a few large writes, each followed by one frame, not in a frame for
// each message. The server's window bounds what waits here. Each piece is
// of one connection: a later one said where the page stood when it opened,
// and takes no acknowledgement for what came before.
let arrived = [];  // { bytes, ws }, in order
let writing = false;
let unacknowledged = 0;  // drawn, of this connection, not yet acknowledged
let ackTimer = null;

function acknowledge() {
  clearTimeout(ackTimer);
  ackTimer = null;
  if (unacknowledged > 0) send({ type: 'ack', bytes: unacknowledged });
  unacknowledged = 0;
}

function drawn(bytes, ws) {
  if (ws !== socket || bytes === 0) return;
  unacknowledged += bytes;
  if (unacknowledged >= ACK_PIECE) acknowledge();
  else if (!ackTimer) ackTimer = setTimeout(acknowledge, ACK_WAIT_MS);
}

// Writes what arrived, one connection's at a time; all: every piece now,
// ahead of what is written next.
function writeArrived(all = false) {
  if ((writing && !all) || arrived.length === 0) return;
  const { ws } = arrived[0];
  let count = 1;
  while (count < arrived.length && arrived[count].ws === ws) count += 1;
  const taken = arrived.splice(0, count);
  let piece = taken[0].bytes;
  if (count > 1) {
    piece = new Uint8Array(taken.reduce((size, { bytes }) => size + bytes.length, 0));
    let at = 0;
    for (const { bytes } of taken) {
      piece.set(bytes, at);
      at += bytes.length;
    }
  }
  writing = true;
  term.write(piece, () => {
    writing = false;
    drawn(piece.length, ws);
    writeArrived();
  });
  if (all) writeArrived(all);
}

function send(object) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(object));
}

// Bytes that are no text, for a file transfer: in base64, counted as keys.
function sendBytes(bytes) {
  if (!ready) return;
  for (let i = 0; i < bytes.length; i += BYTES_PIECE) {
    const piece = bytes.subarray(i, i + BYTES_PIECE);
    let text = '';
    for (let j = 0; j < piece.length; j += 4096) text += String.fromCharCode(...piece.subarray(j, j + 4096));
    sendPiece({ bytes: btoa(text) }, piece.length);
  }
}

// One piece of input, length bytes of the stream once the server has it:
// sent, and kept until the server says it has taken it.
function sendPiece(content, length) {
  unconfirmed.push({ at: keysAt, end: keysAt + length, content });
  send({ type: 'input', ...content, at: keysAt });
  keysAt += length;
}

function sendSize() {
  send({ type: 'resize', cols: term.cols, rows: term.rows });
}

function socketUrl() {
  const url = new URL('ws', window.location.href);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (token) url.searchParams.set('reattach', token);
  // A page that has drawn nothing is shown the screen as it is, at its size.
  // A new tab is offered the login's terminals that no page shows.
  if (!shownShell) {
    url.searchParams.set('fresh', '1');
    url.searchParams.set('offer', '1');
  } else {
    url.searchParams.set('drawn', String(streamAt));
  }
  url.searchParams.set('cols', term.cols);
  url.searchParams.set('rows', term.rows);
  return url.toString();
}

function show(element, text) {
  if (text !== undefined) element.textContent = text;
  element.hidden = false;
}

let noticeTimer = null;
function tell(text) {
  show(notice, text);
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => { notice.hidden = true; }, 8000);
}

function sendKeys(data) {
  for (let i = 0; i < data.length;) {
    let end = Math.min(i + PASTE_PIECE, data.length);
    // Never between the two halves of a character beyond the BMP.
    if (end < data.length && data.charCodeAt(end - 1) >= 0xd800 && data.charCodeAt(end - 1) <= 0xdbff) end -= 1;
    const piece = data.slice(i, end);
    sendPiece({ data: piece }, encoder.encode(piece).length);
    i = end;
  }
}

// The daemon's state, as the server says it: while the terminal service
// is down, nothing typed goes anywhere, and the page says so.
function daemonState(up, sameShell) {
  if (!up) {
    daemonDown = true;
    show(overlay, 'The terminal service is not running; waiting for it. Keys typed meanwhile are not sent.');
    return;
  }
  if (daemonDown) {
    overlay.hidden = true;
    if (sameShell) tell('Reconnected to the terminal service: this is the same shell.');
    else if (shownShell) tell('The terminal service has restarted: this is a new shell.');
  }
  daemonDown = false;
}

// The login's terminals that no page shows (a closed tab's), each with
// its title, size and start and the last line of its screen, and a new one
// beside them unless the login has as many as it may.
function offerDetached(offer) {
  const choose = (choice) => {
    chooser.hidden = true;
    send(choice);
    term.focus();
  };
  const heading = document.createElement('p');
  heading.textContent = 'Terminals of this login that no page shows:';
  chooser.replaceChildren(heading);
  for (const t of offer.terminals) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'detached';
    button.textContent = `${t.title || 'terminal'}: ${t.cols}\u00d7${t.rows}, started ${new Date(t.started).toLocaleString()}`;
    if (t.line) {
      const line = document.createElement('span');
      line.className = 'line';
      line.textContent = t.line;
      button.append(line);
    }
    button.addEventListener('click', () => choose({ type: 'attach', reattach: t.reattach }));
    chooser.append(button);
  }
  if (offer.more) {
    const fresh = document.createElement('button');
    fresh.type = 'button';
    fresh.id = 'new-terminal';
    fresh.textContent = 'New terminal';
    fresh.addEventListener('click', () => choose({ type: 'new' }));
    chooser.append(fresh);
  } else {
    const full = document.createElement('p');
    full.textContent = 'This login has as many terminals as it may: take one of these, or close one.';
    chooser.append(full);
  }
  chooser.hidden = false;
}

// A copied tab (Duplicate tab, window.open) inherits sessionStorage, and so
// the reattach token, from a tab that is still there; a reloaded tab's page
// has gone before its new page asks. So the page asks this origin's other
// tabs whether the token is theirs: a copy's is, and the copy forgets it.
const tabs = typeof BroadcastChannel === 'function' ? new BroadcastChannel('vostrel-tabs') : null;
let tokenClaimed = null;  // resolves the question in flight
if (tabs) {
  tabs.onmessage = ({ data }) => {
    if (data.type === 'whose' && live && data.token === sessionStorage.getItem(TOKEN_KEY)) {
      tabs.postMessage({ type: 'mine', token: data.token });
    } else if (data.type === 'mine' && tokenClaimed) {
      tokenClaimed(data.token);
    }
  };
}

function tokenOfAnotherTab(token) {
  if (!tabs || !token) return Promise.resolve(false);
  return new Promise((resolve) => {
    const timer = setTimeout(() => { tokenClaimed = null; resolve(false); }, TAB_ANSWER_MS);
    tokenClaimed = (claimed) => {
      if (claimed !== token) return;
      clearTimeout(timer);
      tokenClaimed = null;
      resolve(true);
    };
    tabs.postMessage({ type: 'whose', token });
  });
}

// Another tab has taken this page's terminal (the server says so): the page
// stops, says so, and offers to take it back, with its screen as it is now.
function showTaken() {
  live = false;
  unconfirmed = [];  // the other tab may have typed since: these places mean nothing now
  const back = document.createElement('button');
  back.type = 'button';
  back.id = 'take-back';
  back.textContent = 'Take it back';
  back.addEventListener('click', () => {
    message.hidden = true;
    shownShell = false;
    connect();
    term.focus();
  });
  message.replaceChildren('Another tab or window shows this terminal now. ', back);
  message.hidden = false;
}

// A socket that ends before it showed a terminal may be one the server
// refused: when the server no longer knows this login (it restarted, the
// login expired), the login form or the token's words say what to do, once.
async function loginKnown() {
  try {
    const answer = await fetch('session', {
      credentials: 'same-origin', cache: 'no-store', signal: AbortSignal.timeout(CONNECT_MS),
    });
    return answer.status !== 401;
  } catch (e) {
    return true;  // the server is not there: try again
  }
}

// The connection is gone, or taken for lost: the page says so, with the
// time since, until it is back.
function showLost() {
  if (daemonDown || !lostAt) return;
  if (ended || !message.hidden) {
    overlay.hidden = true;  // the message says what is the matter
    lostAt = 0;
    return;
  }
  const seconds = Math.floor((Date.now() - lostAt) / 1000);
  show(overlay, `connection lost, reconnecting\u2026 (${seconds} s)`);
}

function connect() {
  const ws = new WebSocket(socketUrl(), [SECRET_PROTOCOL + secret]);
  socket = ws;
  ws.binaryType = 'arraybuffer';
  ready = false;
  clearTimeout(ackTimer);
  ackTimer = null;
  unacknowledged = 0;
  openedAt = Date.now();
  heardAt = openedAt;
  pingAt = 0;
  ws.onopen = () => {
    heardAt = Date.now();
    fit.fit();
    sendSize();
  };
  ws.onmessage = (event) => {
    heardAt = Date.now();
    if (typeof event.data !== 'string') {
      const bytes = new Uint8Array(event.data);
      shownShell = true;
      streamAt += bytes.length;
      // What a file transfer takes (or holds back a moment) does not reach
      // the terminal: it is acknowledged as drawn, the rest once drawn.
      const before = toTerminalCount + transfer.holding();
      receivingOn = ws;
      transfer.consume(bytes);
      drawn(bytes.length - (toTerminalCount + transfer.holding() - before), ws);
      writeArrived();
      return;
    }
    const note = JSON.parse(event.data);
    if (note.type === 'ready') {
      const asked = sessionStorage.getItem(TOKEN_KEY);
      sessionStorage.setItem(TOKEN_KEY, note.reattach);
      ready = true;
      live = true;
      retry = 250;
      if (!daemonDown) overlay.hidden = true;
      if (lostAt) tell('connection back');
      lostAt = 0;
      streamAt = Number(note.position) || 0;
      logout.hidden = !note.logout;
      // Keys sent on a connection that broke go again, then those typed
      // since, in order: into the terminal they were typed at, or a first
      // one; never into a shell that replaced it.
      const position = Number(note.keys) || 0;
      if (asked === note.reattach) {
        unconfirmed = unconfirmed.filter((k) => k.end > position);
        for (const k of unconfirmed) send({ type: 'input', ...k.content, at: k.at });
        keysAt = Math.max(position, unconfirmed.length > 0 ? unconfirmed.at(-1).end : 0);
      } else {
        unconfirmed = [];
        keysAt = position;
      }
      if (!asked || asked === note.reattach || !shownShell) sendKeys(early.join(''));
      else if (early.length > 0) tell('A new shell has replaced the one you typed at; what you typed was not sent.');
      early = [];
      earlySize = 0;
    } else if (note.type === 'detached') {
      offerDetached(note);
    } else if (note.type === 'screen') {
      shownShell = true;
      writeArrived(true);  // what arrived before goes into xterm.js's queue ahead of the screen, as it came
      term.reset();
      term.write(note.data);
    } else if (note.type === 'status') {
      daemonState(note.state === 'connected', note.shell === 'same');
    } else if (note.type === 'waiting') {
      // The shell could not be started yet: the server tries again, and
      // keeps what is typed for it.
      if (note.message) show(overlay, note.message);
      else if (!daemonDown) overlay.hidden = true;
    } else if (note.type === 'keys') {
      const taken = Number(note.taken) || 0;
      let done = 0;
      while (done < unconfirmed.length && unconfirmed[done].end <= taken) done += 1;
      if (done > 0) unconfirmed.splice(0, done);
    } else if (note.type === 'taken') {
      showTaken();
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
  ws.onclose = () => { if (socket === ws) disconnected(); };
}

// The socket has closed, or is given up: the page connects again, after a
// pause that grows, unless the server has said why it should not.
async function disconnected() {
  const wasReady = ready;
  const ws = socket;
  socket = null;
  ready = false;
  ws.onopen = ws.onmessage = ws.onclose = null;
  if (ws.readyState !== WebSocket.CLOSED) ws.close();
  if (ended || !message.hidden) return;
  if (!lostAt) lostAt = Date.now();
  showLost();
  if (!wasReady && !(await loginKnown())) {
    live = false;
    window.location.replace('login');
    return;
  }
  setTimeout(connect, retry);
  retry = Math.min(retry * 2, RETRY_MOST_MS);
}

setInterval(() => {
  showLost();
  if (!socket) return;
  const now = Date.now();
  const open = socket.readyState === WebSocket.OPEN;
  if ((!open && now - openedAt > CONNECT_MS) || (pingAt > heardAt && now - pingAt > ANSWER_MS)) {
    disconnected();
  } else if (open && pingAt <= heardAt && now - heardAt >= HEARTBEAT_MS) {
    pingAt = now;
    send({ type: 'ping' });
  }
}, CHECK_MS);

// Keys typed while the person chooses among detached terminals would go to
// whichever is then picked: they go nowhere, and the chooser says so.
function typedWhileChoosing() {
  if (document.getElementById('chooser-keys')) return;
  const words = document.createElement('p');
  words.id = 'chooser-keys';
  words.textContent = 'Keys typed before you choose go nowhere: choose a terminal first.';
  chooser.append(words);
}

// Keys typed while a cancelled download's sz still runs, for the shell once
// it has ended.
let afterTransfer = [];
let afterTransferSize = 0;

function typed(data) {
  if (daemonDown) return;
  if (transfer.holdsKeys()) {
    if (afterTransferSize + data.length <= EARLY_KEYS_MOST) {
      afterTransfer.push(data);
      afterTransferSize += data.length;
    }
    return;
  }
  afterTransferSize = 0;
  transfer.typed(data);
  if (!chooser.hidden) {
    typedWhileChoosing();
    return;
  }
  if (ready) {
    sendKeys(data);
  } else if (earlySize + data.length <= EARLY_KEYS_MOST) {
    early.push(data);
    earlySize += data.length;
  }
}

// While a paste is read from the clipboard, or asked about, what is typed
// waits for it, so that an Enter pressed at once after it goes after it.
let pasting = false;
let afterPaste = [];
term.onData((typedData) => {
  const data = keyBar.modify(typedData);
  if (pasting) afterPaste.push(data);
  else typed(data);
});

// Every paste comes here, whatever its source: the browser's own (its
// menu, Shift-Insert, a middle click) is taken from xterm.js before it
// sees it. read gives the text.
async function paste(read) {
  if (pasting) return;
  pasting = true;
  let text = null;
  try {
    text = await pasteOf(await read());
  } catch (e) {
    tell('The browser did not let the page paste: use Shift-Insert or its menu.');
  }
  pasting = false;
  if (text) term.paste(text);
  const held = afterPaste.join('');
  afterPaste = [];
  if (held) typed(held);
}
terminalElement.addEventListener('paste', (event) => {
  event.preventDefault();
  event.stopPropagation();
  const text = event.clipboardData ? event.clipboardData.getData('text/plain') : '';
  paste(() => text);
}, true);

// The shell's title escapes name the tab.
term.onTitleChange((title) => attention.setTitle(title));

// Ctrl-Shift-C and Ctrl-Shift-V copy and paste, as desktop terminals do;
// Ctrl-C stays ^C. F11 is the page's own full screen, which can lock the
// keyboard.
function copySelection() {
  const text = term.getSelection();
  if (text) navigator.clipboard.writeText(text).catch(() => tell('The browser did not let the page copy.'));
}

function pasteClipboard() {
  paste(() => navigator.clipboard.readText());
}

async function toggleFullscreen() {
  if (document.fullscreenElement) {
    await document.exitFullscreen();
    return;
  }
  await document.documentElement.requestFullscreen();
  // Where the browser has it, Ctrl-W, Ctrl-T and Ctrl-N then reach the shell.
  if (navigator.keyboard && navigator.keyboard.lock) {
    navigator.keyboard.lock(['KeyW', 'KeyT', 'KeyN']).catch(() => {});
  }
}

// Control keys that desktop terminals send and xterm.js leaves out, as
// xterm sends them: Ctrl-/ and Ctrl-_ are ^_ (undo in bash and emacs),
// Ctrl-2 and Ctrl-@ are ^@, Ctrl-^ is ^^. By the key's place, whatever the
// layout; with Shift where xterm.js would send nothing. Ctrl-- alone is the
// terminal's zoom, with Ctrl-+ and Ctrl-0.
const CONTROL_KEYS = {
  Slash: [C0_US, C0_US], Minus: [null, C0_US], Digit2: [C0_NUL, C0_NUL], Digit6: [null, C0_RS],
};

term.attachCustomKeyEventHandler((event) => {
  if (event.type !== 'keydown') return true;
  const control = event.ctrlKey && !event.altKey && !event.metaKey && CONTROL_KEYS[event.code];
  const sent = control && control[event.shiftKey ? 1 : 0];
  if (sent) {
    event.preventDefault();
    term.input(sent, true);
    return false;
  }
  if (event.ctrlKey && event.shiftKey && !event.altKey && (event.code === 'KeyC' || event.code === 'KeyV')) {
    event.preventDefault();
    if (event.code === 'KeyC') copySelection();
    else pasteClipboard();
    return false;
  }
  if (event.ctrlKey && event.shiftKey && !event.altKey && event.code === 'KeyF') {
    event.preventDefault();
    find.open();
    return false;
  }
  const zoom = zoomStep(event);
  if (zoom !== null) {
    event.preventDefault();
    settings.zoom(zoom);
    return false;
  }
  if (event.code === 'F11' && !event.ctrlKey && !event.altKey && !event.shiftKey) {
    event.preventDefault();
    toggleFullscreen().catch(() => {});
    return false;
  }
  return true;
});
fullscreen.addEventListener('click', () => { toggleFullscreen().catch(() => {}); term.focus(); });
document.getElementById('find-open').addEventListener('click', () => find.open());
const settingsPanel = document.getElementById('settings');
document.getElementById('settings-open').addEventListener('click', () => {
  settingsPanel.hidden = !settingsPanel.hidden;
  if (settingsPanel.hidden) term.focus();
});
settingsPanel.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape') return;
  settingsPanel.hidden = true;
  term.focus();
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
    window.location.replace('login?logged-out');
  }
});

if (secret) {
  fit.fit();
  tokenOfAnotherTab(sessionStorage.getItem(TOKEN_KEY)).then((copied) => {
    if (copied) sessionStorage.removeItem(TOKEN_KEY);
    connect();
  });
  term.focus();
} else {
  // A login made before this page kept secrets, or storage cleared: the
  // form, which says what to do in token mode.
  window.location.replace('login');
}
