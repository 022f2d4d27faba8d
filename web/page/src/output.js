// @ts-check
// The shell's output into xterm.js, acknowledged once drawn. Output that
// arrives while xterm.js parses the last of it is written as one piece when
// that is done, and acknowledged as one: a flood is drawn in a few large
// writes, each followed by one frame, not in a frame for each message. The
// server's window bounds what waits here. Each piece is of one connection:
// a later one said where the page stood when it opened, and takes no
// acknowledgement for what came before.

// Output drawn is acknowledged at once when it is ACK_PIECE bytes or more;
// less (an echo, a prompt) waits up to ACK_WAIT_MS for more, so that typing
// costs the server no message a key. The server's window is many times that.
const ACK_PIECE = 4096;
const ACK_WAIT_MS = 1000;

/**
 * @param {import('@xterm/xterm').Terminal} term
 * @param {() => WebSocket | null} current the connection acknowledgements go on
 * @param {(bytes: number) => void} acknowledge tells the server bytes were drawn
 */
export function installOutput(term, current, acknowledge) {
  /** @type {{ bytes: Uint8Array, ws: WebSocket | null }[]} */
  const arrived = [];
  let writing = false;
  let unacknowledged = 0;  // drawn, of this connection, not yet acknowledged
  /** @type {ReturnType<typeof setTimeout> | null} */
  let ackTimer = null;

  const flush = () => {
    if (ackTimer) clearTimeout(ackTimer);
    ackTimer = null;
    if (unacknowledged > 0) acknowledge(unacknowledged);
    unacknowledged = 0;
  };

  /** @param {number} bytes @param {WebSocket | null} ws */
  const drawn = (bytes, ws) => {
    if (ws !== current() || bytes === 0) return;
    unacknowledged += bytes;
    if (unacknowledged >= ACK_PIECE) flush();
    else if (!ackTimer) ackTimer = setTimeout(flush, ACK_WAIT_MS);
  };

  // Writes what arrived, one connection's at a time; all: every piece now,
  // ahead of what is written next.
  /** @param {boolean} [all] */
  const write = (all = false) => {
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
    const written = piece;
    term.write(written, () => {
      writing = false;
      drawn(written.length, ws);
      write();
    });
    if (all) write(all);
  };

  return {
    /** Output of connection ws for the terminal, written in turn. @param {Uint8Array} bytes @param {WebSocket | null} ws */
    push(bytes, ws) {
      arrived.push({ bytes, ws });
      write();
    },
    drawn,
    /** What arrived goes into xterm.js's queue now, ahead of what is written next. */
    writeAll: () => write(true),
    /** A new connection: nothing of the last one is acknowledged on it. */
    restart() {
      if (ackTimer) clearTimeout(ackTimer);
      ackTimer = null;
      unacknowledged = 0;
    },
  };
}
