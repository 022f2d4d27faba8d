// @ts-check
// The messages between the page and vostrel-web on the WebSocket, both
// ways, with their fields: JSON texts with a type, beside the output, which
// comes as binary frames. The page's senders and its dispatch follow this
// table; so do the server's (page_protocol.h, the same names).

/** What the page sends, each type's fields. */
export const TO_SERVER = Object.freeze({
  input: ['data', 'bytes', 'at'],  // text (data) or base64 (bytes), at its place in the input stream
  resize: ['cols', 'rows'],
  ack: ['bytes'],  // output drawn
  ping: [],
  attach: ['reattach', 'watch'],  // a terminal of the account's, chosen; to watch it only, if watch is 'yes'
  new: [],  // a new terminal, chosen
  share: ['account', 'write', 'stop'],  // the owner's terminal shared with an account, to type in if write is 'yes'; or the share ended
});

/** What the server sends, each type's fields. */
export const FROM_SERVER = Object.freeze({
  ready: ['reattach', 'logout', 'position', 'keys', 'watching'],  // the terminal this socket shows; watching: it watches only
  screen: ['data'],  // its screen, for a page that has drawn nothing
  status: ['state', 'shell'],  // the terminal service: connected or reconnecting; the same shell or a new one
  waiting: ['message'],  // why its shell has not started yet; empty once it has
  keys: ['taken'],  // the keys the terminal has taken, by their place in the input stream
  size: ['cols', 'rows'],  // the terminal's size, as the client that last typed or resized set it
  ended: ['message'],  // the shell has ended
  error: ['message'],  // refused, in words
  detached: ['terminals', 'more'],  // the account's terminals, and whether a new one may open
  pong: [],
  sharing: ['owner', 'write', 'with', 'message'],  // another account's terminal: its owner, and whether this one may type; the owner's: with whom it is shared
});

/**
 * A message for the server, its fields as the table has them.
 * @param {string} type
 * @param {Record<string, unknown>} [fields]
 * @returns {string}
 */
export function message(type, fields = {}) {
  /** @type {readonly string[] | undefined} */
  const known = TO_SERVER[/** @type {keyof typeof TO_SERVER} */ (type)];
  if (!known) throw new Error(`no such message to the server: ${type}`);
  for (const name of Object.keys(fields)) {
    if (!known.includes(name)) throw new Error(`${type} has no field ${name}`);
  }
  return JSON.stringify({ type, ...fields });
}

/**
 * @typedef {Record<string, any> & { type: string }} Note
 * @typedef {{ [type: string]: (note: Note) => void }} Handlers
 */

/**
 * A message from the server to its handler; a type the table does not
 * have, or one with no handler, is left alone.
 * @param {string} text
 * @param {Handlers} handlers
 */
export function dispatch(text, handlers) {
  /** @type {Note} */
  const note = JSON.parse(text);
  if (!note || !Object.prototype.hasOwnProperty.call(FROM_SERVER, note.type) || !Object.prototype.hasOwnProperty.call(handlers, note.type)) return;
  handlers[note.type](note);
}
