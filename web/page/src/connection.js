// @ts-check
// The page's WebSocket to vostrel-web: opened, watched, and opened again
// when it is lost, after a pause that grows. A WebSocket can stay "open" on
// a dead network for minutes: a page that has heard nothing for
// HEARTBEAT_MS asks, and one whose question has no answer within ANSWER_MS
// takes the connection for lost. Asked every CHECK_MS.

import { message } from './protocol.js';

const HEARTBEAT_MS = 1000;
const ANSWER_MS = 3000;
const CONNECT_MS = 5000;  // for a new connection to open
const CHECK_MS = 250;
const RETRY_FIRST_MS = 250;
const RETRY_MOST_MS = 3000;

/**
 * @typedef {object} LinkHooks
 * @property {() => void} starting a connection is being opened
 * @property {() => string} url the address to connect to, as the page now stands
 * @property {string[]} protocols
 * @property {(ws: WebSocket) => void} opened
 * @property {(bytes: Uint8Array, ws: WebSocket) => void} output
 * @property {(text: string) => void} note
 * @property {() => boolean} stays whether to connect again once lost (no word from the server says not to)
 * @property {() => void} lost the connection is lost (or still), since lostAt()
 * @property {() => void} loginGone the server knows this login no more
 */

/**
 * A socket that ends before it showed a terminal may be one the server
 * refused: whether the server still knows this login (it restarted, the
 * login expired).
 */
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

/** @param {LinkHooks} hooks */
export function installConnection(hooks) {
  /** @type {WebSocket | null} */
  let socket = null;
  let ready = false;  // the server has said which terminal this socket shows
  let retry = RETRY_FIRST_MS;
  let heardAt = 0;  // when the socket last brought anything
  let pingAt = 0;  // when the page last asked whether the connection lives
  let openedAt = 0;  // when the socket was opened
  let lostAt = 0;  // when the connection was lost, while it is

  // The socket has closed, or is given up: the page connects again, unless
  // the server has said why it should not.
  const disconnected = async () => {
    const wasReady = ready;
    const ws = socket;
    socket = null;
    ready = false;
    if (!ws) return;
    ws.onopen = ws.onmessage = ws.onclose = null;
    if (ws.readyState !== WebSocket.CLOSED) ws.close();
    if (!hooks.stays()) return;
    if (!lostAt) lostAt = Date.now();
    hooks.lost();
    if (!wasReady && !(await loginKnown())) {
      hooks.loginGone();
      return;
    }
    setTimeout(connect, retry);
    retry = Math.min(retry * 2, RETRY_MOST_MS);
  };

  const connect = () => {
    hooks.starting();
    const ws = new WebSocket(hooks.url(), hooks.protocols);
    socket = ws;
    ws.binaryType = 'arraybuffer';
    ready = false;
    openedAt = Date.now();
    heardAt = openedAt;
    pingAt = 0;
    ws.onopen = () => {
      heardAt = Date.now();
      hooks.opened(ws);
    };
    ws.onmessage = (event) => {
      heardAt = Date.now();
      if (typeof event.data === 'string') hooks.note(event.data);
      else hooks.output(new Uint8Array(event.data), ws);
    };
    ws.onclose = () => { if (socket === ws) disconnected(); };
  };

  /** @param {string} text */
  const send = (text) => {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
  };

  setInterval(() => {
    hooks.lost();
    if (!socket) return;
    const now = Date.now();
    const open = socket.readyState === WebSocket.OPEN;
    if ((!open && now - openedAt > CONNECT_MS) || (pingAt > heardAt && now - pingAt > ANSWER_MS)) {
      disconnected();
    } else if (open && pingAt <= heardAt && now - heardAt >= HEARTBEAT_MS) {
      pingAt = now;
      send(message('ping'));
    }
  }, CHECK_MS);

  return {
    connect,
    send,
    current: () => socket,
    queued: () => (socket ? socket.bufferedAmount : 0),
    isReady: () => ready,
    /** The server has said which terminal the socket shows. True when the connection had been lost. */
    shown() {
      ready = true;
      retry = RETRY_FIRST_MS;
      const wasLost = lostAt !== 0;
      lostAt = 0;
      return wasLost;
    },
    lostAt: () => lostAt,
    /** What is the matter has been said otherwise: the loss is not shown. */
    forgetLost() {
      lostAt = 0;
    },
  };
}
