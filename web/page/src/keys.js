// @ts-check
// What is typed, on its way to the shell. Keys sent are kept, by their
// place in the terminal's input stream (in UTF-8 bytes, as the server
// counts them), until the server says the daemon has them: after a
// reconnect to the same shell they go again, and the server passes on only
// what it did not have. Keys typed before the terminal is there wait for it.

import { message } from './protocol.js';

// Characters of input a message, in order: even escaped, a piece stays far
// below the server's 64 KiB limit on a message; so do bytes in base64.
const PASTE_PIECE = 8192;
const BYTES_PIECE = 24 * 1024;
export const EARLY_KEYS_MOST = 64 * 1024;  // characters typed before the terminal is there

/**
 * @typedef {{ data: string } | { bytes: string }} Content
 * @typedef {{ at: number, end: number, content: Content }} Sent
 */

/** @param {(text: string) => void} send a message to the server, when a connection is open */
export function installKeys(send) {
  const encoder = new TextEncoder();
  let keysAt = 0;
  /** @type {Sent[]} */
  let unconfirmed = [];  // in order
  /** @type {string[]} */
  let early = [];  // in order
  let earlySize = 0;

  // One piece of input, length bytes of the stream once the server has it:
  // sent, and kept until the server says it has taken it.
  /** @param {Content} content @param {number} length */
  const sendPiece = (content, length) => {
    unconfirmed.push({ at: keysAt, end: keysAt + length, content });
    send(message('input', { ...content, at: keysAt }));
    keysAt += length;
  };

  /** @param {string} data */
  const sendKeys = (data) => {
    for (let i = 0; i < data.length;) {
      let end = Math.min(i + PASTE_PIECE, data.length);
      // Never between the two halves of a character beyond the BMP.
      if (end < data.length && data.charCodeAt(end - 1) >= 0xd800 && data.charCodeAt(end - 1) <= 0xdbff) end -= 1;
      const piece = data.slice(i, end);
      sendPiece({ data: piece }, encoder.encode(piece).length);
      i = end;
    }
  };

  return {
    sendKeys,
    // Bytes that are no text, for a file transfer: in base64, counted as keys.
    /** @param {Uint8Array} bytes */
    sendBytes(bytes) {
      for (let i = 0; i < bytes.length; i += BYTES_PIECE) {
        const piece = bytes.subarray(i, i + BYTES_PIECE);
        let text = '';
        for (let j = 0; j < piece.length; j += 4096) text += String.fromCharCode(...piece.subarray(j, j + 4096));
        sendPiece({ bytes: btoa(text) }, piece.length);
      }
    },
    /** Typed before the terminal is there: kept, up to EARLY_KEYS_MOST. @param {string} data */
    keep(data) {
      if (earlySize + data.length > EARLY_KEYS_MOST) return;
      early.push(data);
      earlySize += data.length;
    },
    /**
     * The socket shows a terminal whose input stream stands at position.
     * Keys sent on a connection that broke go again, then those typed
     * since, in order: into the terminal they were typed at (same), or a
     * first one (fresh); never into a shell that replaced it. False when
     * keys typed meanwhile were dropped for that.
     * @param {number} position @param {boolean} same @param {boolean} fresh
     */
    ready(position, same, fresh) {
      if (same) {
        unconfirmed = unconfirmed.filter((k) => k.end > position);
        for (const k of unconfirmed) send(message('input', { ...k.content, at: k.at }));
        keysAt = Math.max(position, unconfirmed.length > 0 ? unconfirmed[unconfirmed.length - 1].end : 0);
      } else {
        unconfirmed = [];
        keysAt = position;
      }
      const kept = early.join('');
      early = [];
      earlySize = 0;
      if (same || fresh) {
        sendKeys(kept);
        return true;
      }
      return kept.length === 0;
    },
    /** The terminal has taken the keys up to position. @param {number} position */
    taken(position) {
      let done = 0;
      while (done < unconfirmed.length && unconfirmed[done].end <= position) done += 1;
      if (done > 0) unconfirmed.splice(0, done);
    },
    /** Another page has the terminal: the places of keys kept mean nothing now. */
    forget() {
      unconfirmed = [];
    },
  };
}
