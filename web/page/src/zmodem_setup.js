// @ts-check
// The ZMODEM library (zmodem.js) as the page needs it beside lrzsz, and
// what a transfer's bytes leave for the terminal.

import Zmodem from 'zmodem.js/src/zmodem_browser.js';

export const ZDLE = 0x18;  // in every ZMODEM header; output without it passes the detector by
export const ZPAD = 0x2a;  // the header's first two bytes: held back a moment at a piece's end
const HEADER_START = [ZPAD, ZPAD, ZDLE, 0x42, 0x30];  // a hex header's, as rz and sz begin
const O = 0x4f;  // "OO", over and out, a sender's last bytes

// The shell's output reaches the page without its NUL bytes (terminals
// ignore them, and the daemon drops them), so the page asks a sender to
// escape every control character (ESCCTL), as lrzsz's sz then does. The
// library sends a fixed set of flags; this is its ZRINIT with that one more.
Zmodem.Session.Receive.prototype._send_ZRINIT = function sendZrinit() {
  this._send_header('ZRINIT', ['CANFDX', 'CANOVIO', 'CANFC32', 'ESCCTL']);
};

// A receiver's session is over at the sender's ZFIN. lrzsz's sz then ends
// with "OO", or with nothing when the shell's next output (a prompt, an
// OSC) comes first: that is the terminal's, not a fault of the protocol.
const consumeFirst = Zmodem.Session.Receive.prototype._consume_first;
Zmodem.Session.Receive.prototype._consume_first = function consumeAfterZfin() {
  const input = this._input_buffer;
  if (this._got_ZFIN && input.length > 0 && !(input[0] === O && (input.length < 2 || input[1] === O))) {
    this._bytes_after_OO = input.splice(0);
    this._on_session_end();
    return;
  }
  consumeFirst.call(this);
};

// Whether a line the person entered runs sz (in a pipeline or a list too).
export const runsSz = (line) => /(^|[\s;&|(`])sz(\s|$)/.test(line);

// Output for the terminal, without a transfer's first header (printable
// garble) and what follows it. The header's line ends with CR LF, which a
// terminal without the page's part in it would show: so does the page, so
// that what the shell prints next starts a line of its own.
const CR_LF = [0x0d, 0x0a];
export function beforeHeader(octets) {
  for (let at = 0; at + HEADER_START.length <= octets.length; at += 1) {
    if (HEADER_START.every((byte, i) => octets[at + i] === byte)) return [...octets.slice(0, at), ...CR_LF];
  }
  return octets;
}

// What the sender itself writes while a transfer holds the terminal (as
// lrzsz's "sz: skipped: FILE" after a cancel) comes from a terminal in raw
// mode, whose line feeds are not made CR LF: the page does it, so that the
// prompt after it starts at the line's start, not where those words ended.
const LF = 0x0a;
export function onlcr(octets) {
  const out = [];
  octets.forEach((byte, at) => {
    if (byte === LF && octets[at - 1] !== CR_LF[0]) out.push(CR_LF[0]);
    out.push(byte);
  });
  return out;
}

export default Zmodem;
