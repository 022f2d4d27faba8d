// @ts-check
// One terminal a page: xterm.js on a WebSocket to vostrel-web, which streams
// the shell's output as it comes. Output comes as binary frames, each
// acknowledged once xterm.js has written it (the server sends more only as
// the page draws); input, sizes and acknowledgements go as small JSON texts
// (protocol.js). The server keeps the shell for a grace period after the
// page goes, so a reload with the reattach token (kept in sessionStorage)
// finds it. Here the parts are put together: the connection
// (connection.js), the output (output.js), the keys (keys.js, typing.js),
// the login's secret (secret.js), and the page's tools.

import { installAsk } from './ask.js';
import { installAttention } from './attention.js';
import { installChooser } from './chooser.js';
import { installClipboard } from './clipboard.js';
import { installConnection } from './connection.js';
import { installFind } from './find.js';
import { installKeyBar } from './keybar.js';
import { installKeys } from './keys.js';
import { installOutput } from './output.js';
import { installRecorder } from './record.js';
import { dispatch, message } from './protocol.js';
import { logOut, loginSecret } from './secret.js';
import { installSettings, settingsMenu } from './settings.js';
import { installShare } from './share.js';
import { installShortcuts, toggleFullscreen } from './shortcuts.js';
import { openTerminal } from './terminal.js';
import { installTransfer } from './transfer.js';
import { installTyping } from './typing.js';

const TOKEN_KEY = 'vostrel-reattach';
// This page's name for itself, the same across its reconnects and not a
// copy's (it is no storage's): the server counts each page's keys apart.
const PAGE_ID = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('');
const SECRET_PROTOCOL = 'vostrel.';
const TITLE = 'vostrel-web';

/** @param {string} id */
const element = (id) => /** @type {HTMLElement} */ (document.getElementById(id));

const secret = loginSecret();

const terminalElement = element('terminal');
const { term, fit, images, renderer } = openTerminal(terminalElement);
const settings = installSettings(term, () => fit.fit());
settingsMenu(element('settings'), element('settings-open'), term, settings);
const find = installFind(term, element('find'));
const attention = installAttention(term, terminalElement, settings, TITLE);
const keyBar = installKeyBar(term, element('keys'));
const ask = installAsk(element('ask'));
const pasteOf = installClipboard(term, ask);
// For tests and for a curious person at the console.
Object.assign(window, { vostrel: { term, renderer, images, settings } });

const overlay = element('overlay');
const messageBox = element('message');
const notice = element('notice');
const logout = element('logout');
let live = false;  // the page shows a shell that is there
let ended = false;
let daemonDown = false;
let shownShell = false;  // a shell's output has been drawn on this page
// The page's address may name a terminal of the account's (#terminal=ID, as
// vostrel-attach --list prints it), to show, or to watch only (&watch=1).
const named = new URLSearchParams(window.location.hash.slice(1));
if (named.get('terminal')) sessionStorage.setItem(TOKEN_KEY, String(named.get('terminal')));
let watchOnly = named.get('watch') === '1';
// Where this page stands in its terminal's output stream: the server's
// position at ready, and every byte since, which xterm.js draws however
// the connection fares. A page that comes back says so, and is sent what
// follows, not again what it had.
let streamAt = 0;

/** @param {HTMLElement} box @param {string} [text] */
function show(box, text) {
  if (text !== undefined) box.textContent = text;
  box.hidden = false;
}

/** @type {ReturnType<typeof setTimeout> | undefined} */
let noticeTimer;
/** @param {string} text */
function tell(text) {
  show(notice, text);
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => { notice.hidden = true; }, 8000);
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
  if (watchOnly) url.searchParams.set('watch', '1');
  url.searchParams.set('page', PAGE_ID);
  url.searchParams.set('cols', String(term.cols));
  url.searchParams.set('rows', String(term.rows));
  return url.toString();
}

const sendSize = () => link.send(message('resize', { cols: term.cols, rows: term.rows }));

// The terminal has one size, the one the client that last typed or resized
// set: a page whose window is of another size shows it at that size
// (padded or cropped), and says so, until it types or takes the size.
const sizeNote = element('size-note');
let followingSize = false;  // resized to the terminal's size, not to the window
/** @param {number} cols @param {number} rows */
function terminalSize(cols, rows) {
  const mine = fit.proposeDimensions();
  if (!mine || (mine.cols === cols && mine.rows === rows)) {
    sizeNote.hidden = true;
    if (term.cols !== cols || term.rows !== rows) fit.fit();
    return;
  }
  followingSize = true;
  term.resize(cols, rows);
  followingSize = false;
  const take = document.createElement('button');
  take.type = 'button';
  take.id = 'take-size';
  take.textContent = 'Take the size';
  take.addEventListener('click', () => { sendSize(); term.focus(); });
  sizeNote.replaceChildren(`Shown at ${cols}×${rows}, the size another client set.`);
  if (!watchOnly) sizeNote.append(take);
  sizeNote.hidden = false;
}

// The connection is gone, or taken for lost: the page says so, with the
// time since, until it is back.
function showLost() {
  if (daemonDown || !link.lostAt()) return;
  if (ended || !messageBox.hidden) {
    overlay.hidden = true;  // the message says what is the matter
    link.forgetLost();
    return;
  }
  const seconds = Math.floor((Date.now() - link.lostAt()) / 1000);
  show(overlay, `connection lost, reconnecting\u2026 (${seconds} s)`);
}

let toTerminalCount = 0;  // output bytes handed to the terminal
/** @type {WebSocket | null} */
let receivingOn = null;  // the connection whose output is being handed on
const link = installConnection({
  starting: () => output.restart(),
  url: socketUrl,
  protocols: [SECRET_PROTOCOL + secret],
  opened: () => {
    fit.fit();
    sendSize();
  },
  output: (bytes, ws) => {
    shownShell = true;
    streamAt += bytes.length;
    // What a file transfer takes (or holds back a moment) does not reach
    // the terminal: it is acknowledged as drawn, the rest once drawn.
    const before = toTerminalCount + transfer.holding();
    receivingOn = ws;
    // A page that watches starts no file transfer: all it is sent is drawn.
    if (watchOnly) {
      toTerminalCount += bytes.length;
      draw(bytes, ws);
    } else {
      transfer.consume(bytes);
    }
    output.drawn(bytes.length - (toTerminalCount + transfer.holding() - before), ws);
  },
  note: (text) => dispatch(text, handlers),
  stays: () => !ended && messageBox.hidden,
  lost: showLost,
  loginGone: () => {
    live = false;
    window.location.replace('login');
  },
});
const output = installOutput(term, link.current, (bytes) => link.send(message('ack', { bytes })));
const recorder = installRecorder(term, /** @type {HTMLButtonElement} */ (element('record')), tell);
/** Output for the terminal, recorded on its way when a recording runs. @param {Uint8Array} bytes @param {WebSocket | null} ws */
function draw(bytes, ws) {
  recorder.output(bytes);
  output.push(bytes, ws);
}
const keys = installKeys(link.send);
const share = installShare(/** @type {HTMLButtonElement} */ (element('share')), element('share-panel'), element('shared'),
  (fields) => link.send(message('share', fields)), () => term.focus());
const chooser = installChooser(element('chooser'), (choice) => {
  link.send(choice.reattach ? message('attach', { reattach: choice.reattach, watch: choice.watch ? 'yes' : '' }) : message('new'));
  term.focus();
});
const transfer = installTransfer(term, element('transfer'), {
  toTerminal: (bytes) => {
    toTerminalCount += bytes.length;
    draw(bytes, receivingOn);
  },
  sendBytes: (bytes) => { if (link.isReady() && !watchOnly) keys.sendBytes(bytes); },
  queued: link.queued,
  tell,
  ask: (text, choices) => ask(text, choices),
  ended: () => typing.transferEnded(),
});

// The daemon's state, as the server says it: while the terminal service
// is down, nothing typed goes anywhere, and the page says so.
/** @param {boolean} up @param {boolean} sameShell */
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

/** @type {import('./protocol.js').Handlers} */
const handlers = {
  ready(note) {
    const asked = sessionStorage.getItem(TOKEN_KEY);
    sessionStorage.setItem(TOKEN_KEY, note.reattach);
    live = true;
    if (!daemonDown) overlay.hidden = true;
    if (link.shown()) tell('connection back');
    streamAt = Number(note.position) || 0;
    logout.hidden = !note.logout;
    watchOnly = note.watching === 'yes';
    element('watching').hidden = !watchOnly;
    element('upload').hidden = watchOnly;
    if (!keys.ready(Number(note.keys) || 0, asked === note.reattach, !asked || !shownShell)) {
      tell('A new shell has replaced the one you typed at; what you typed was not sent.');
    }
  },
  detached: (note) => chooser.offer(/** @type {any} */ (note)),
  sharing: (note) => share.sharing(/** @type {any} */ (note)),
  screen(note) {
    shownShell = true;
    output.writeAll();  // what arrived before goes into xterm.js's queue ahead of the screen, as it came
    term.reset();
    term.write(note.data);
  },
  status: (note) => daemonState(note.state === 'connected', note.shell === 'same'),
  // The shell could not be started yet: the server tries again, and keeps
  // what is typed for it.
  waiting(note) {
    if (note.message) show(overlay, note.message);
    else if (!daemonDown) overlay.hidden = true;
  },
  keys: (note) => keys.taken(Number(note.taken) || 0),
  size: (note) => terminalSize(Number(note.cols) || 80, Number(note.rows) || 24),
  ended(note) {
    live = false;
    ended = true;
    sessionStorage.removeItem(TOKEN_KEY);
    show(messageBox, note.message);
  },
  error(note) {
    live = false;
    show(messageBox, note.message);
  },
};

const typing = installTyping(term, terminalElement, {
  blocked: () => daemonDown,
  transfer,
  chooser,
  send: (data) => {
    if (watchOnly) tell('This page watches the terminal only: what you type reaches nothing.');
    else if (link.isReady()) keys.sendKeys(data);
    else keys.keep(data);
  },
  modify: (data) => keyBar.modify(data),
  pasteOf,
  tell,
});

// The shell's title escapes name the tab.
term.onTitleChange((title) => attention.setTitle(title));

installShortcuts(term, {
  find: () => find.open(),
  zoom: (step) => settings.zoom(step),
  paste: () => typing.paste(() => navigator.clipboard.readText()),
  tell,
});
element('fullscreen').addEventListener('click', () => { toggleFullscreen().catch(() => {}); term.focus(); });
element('find-open').addEventListener('click', () => find.open());

term.onResize(() => { if (!followingSize) sendSize(); });

window.addEventListener('beforeunload', (event) => {
  if (live) {
    event.preventDefault();
    event.returnValue = '';
  }
});

logout.addEventListener('click', () => {
  live = false;
  ended = true;
  sessionStorage.removeItem(TOKEN_KEY);
  logOut(secret || '');
});

if (secret) {
  fit.fit();
  // A copy of a tab (its sessionStorage with it) shows the same terminal:
  // one more place it is shown.
  link.connect();
  term.focus();
} else {
  // A login made before this page kept secrets, or storage cleared: the
  // form, which says what to do in token mode.
  window.location.replace('login');
}
