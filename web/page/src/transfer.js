// Files both ways over ZMODEM, as terminals commonly do, so that it works
// through ssh to another host too: `rz` in the shell (lrzsz) takes files
// from the page, chosen with the bar's button or dropped on the terminal;
// `sz FILE` sends one to the browser, which saves it. A transfer shows its
// progress and can be cancelled. A file dropped outside a transfer waits for
// `rz`: its name and contents never go to the shell as keys.

import Zmodem from 'zmodem.js/src/zmodem_browser.js';

const ZDLE = 0x18;  // in every ZMODEM header; output without it passes the detector by
const ZPAD = 0x2a;  // the header's first two bytes: held back a moment at a piece's end
const HELD_MS = 50;
const FILE_PIECE = 64 * 1024;  // read from a file and sent at a time
const QUEUED_MOST = 256 * 1024;  // sent but not yet on the network: more waits for it
const DOWNLOAD_MOST = 512 * 1024 * 1024;  // held in memory until saved
const HEADER_START = [ZPAD, ZPAD, ZDLE, 0x42, 0x30];  // a hex header's, as rz and sz begin
const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// The shell's output reaches the page without its NUL bytes (terminals
// ignore them, and the daemon drops them), so the page asks a sender to
// escape every control character (ESCCTL), as lrzsz's sz then does. The
// library sends a fixed set of flags; this is its ZRINIT with that one more.
Zmodem.Session.Receive.prototype._send_ZRINIT = function sendZrinit() {
  this._send_header('ZRINIT', ['CANFDX', 'CANOVIO', 'CANFC32', 'ESCCTL']);
};

// Output for the terminal, without a transfer's first header (printable
// garble) and what follows it.
function beforeHeader(octets) {
  for (let at = 0; at + HEADER_START.length <= octets.length; at += 1) {
    if (HEADER_START.every((byte, i) => octets[at + i] === byte)) return octets.slice(0, at);
  }
  return octets;
}

// hooks: toTerminal(bytes) for output that is no transfer's, sendBytes(bytes)
// for the shell's input, queued() for what the connection still holds, and
// tell(text) for a notice.
export function installTransfer(term, bar, hooks) {
  const words = bar.querySelector('.what');
  const progress = bar.querySelector('progress');
  const choose = bar.querySelector('.choose');
  const cancel = bar.querySelector('.cancel');
  const chooser = document.getElementById('upload-files');
  let session = null;
  let receiving = null;  // the offer being received
  let pending = [];  // files chosen or dropped, for the next rz
  let cancelled = false;
  let held = null;  // the ZPADs at the end of the last piece
  let heldTimer = null;

  const show = (text, done = 0, total = 0) => {
    bar.hidden = false;
    words.textContent = text;
    progress.hidden = total === 0;
    progress.max = total || 1;
    progress.value = done;
  };
  const finish = (text) => {
    session = null;
    bar.hidden = true;
    choose.hidden = true;
    if (text) hooks.tell(text);
    term.focus();
  };

  const newSentry = () => new Zmodem.Sentry({
    to_terminal: (octets) => hooks.toTerminal(Uint8Array.from(beforeHeader(octets))),
    sender: (octets) => hooks.sendBytes(Uint8Array.from(octets)),
    on_retract: () => finish(''),
    on_detect: (detection) => {
      if (session) {
        detection.deny();
        return;
      }
      session = detection.confirm();
      cancelled = false;
      session.on('session_end', () => { if (session) finish(''); });
      if (session.type === 'receive') receive(session);
      else if (pending.length > 0) send(session, pending.splice(0));
      else {
        show('rz is waiting for files: choose them, or drop them on the terminal');
        choose.hidden = false;
      }
    },
  });
  let sentry = newSentry();

  // The browser saves what sz sends.
  function receive(zsession) {
    zsession.on('offer', (offer) => {
      const { name, size } = offer.get_details();
      const base = String(name).split('/').pop() || 'download';
      if (cancelled || size > DOWNLOAD_MOST) {
        if (!cancelled) hooks.tell(`${base} is larger than the page takes (${DOWNLOAD_MOST / 1048576} MiB); skipped.`);
        offer.skip();
        return;
      }
      const pieces = [];
      let got = 0;
      receiving = offer;
      offer.accept({
        on_input: (payload) => {
          pieces.push(Uint8Array.from(payload));
          got += payload.length;
          show(`Receiving ${base}`, got, size);
        },
      }).then(() => {
        receiving = null;
        if (cancelled) return;
        const link = document.createElement('a');
        link.href = URL.createObjectURL(new Blob(pieces));
        link.download = base;
        document.body.append(link);
        link.click();
        link.remove();
        setTimeout(() => URL.revokeObjectURL(link.href), 60000);
        hooks.tell(`Received ${base} (${got} bytes).`);
      }).catch(() => {});
    });
    show('Receiving');
    zsession.start();
  }

  // Files to rz, a piece at a time, each sent once the connection has room.
  async function send(zsession, files) {
    choose.hidden = true;
    let remaining = files.reduce((sum, file) => sum + file.size, 0);
    try {
      for (const [index, file] of files.entries()) {
        const transfer = await zsession.send_offer({
          name: file.name, size: file.size, mtime: new Date(file.lastModified),
          files_remaining: files.length - index, bytes_remaining: remaining,
        });
        remaining -= file.size;
        if (!transfer) continue;  // rz already has it
        for (let at = 0; ; at += FILE_PIECE) {
          if (cancelled) return;
          const piece = new Uint8Array(await file.slice(at, at + FILE_PIECE).arrayBuffer());
          show(`Sending ${file.name}`, Math.min(at + piece.length, file.size), file.size);
          if (at + FILE_PIECE >= file.size) {
            await transfer.end(piece);
            break;
          }
          transfer.send(piece);
          while (hooks.queued() > QUEUED_MOST) {
            await pause(20);
            if (cancelled) return;
          }
        }
      }
      await zsession.close();
      finish(`Sent ${files.map((file) => file.name).join(', ')}.`);
    } catch (e) {
      if (!cancelled) finish(`The transfer failed: ${e.message || e}`);
    }
  }

  function offer(files) {
    if (files.length === 0) return;
    if (session && session.type === 'send' && !choose.hidden) {
      send(session, files);
      return;
    }
    pending = files;
    hooks.tell(`Run rz in the shell to receive ${files.map((file) => file.name).join(', ')}.`);
  }

  choose.addEventListener('click', () => chooser.click());
  chooser.addEventListener('change', () => {
    offer([...chooser.files]);
    chooser.value = '';
  });
  document.getElementById('upload').addEventListener('click', () => chooser.click());
  // A cancelled download skips its file, and the sender ends the session
  // cleanly; a cancelled upload, or rz waiting, is aborted.
  cancel.addEventListener('click', () => {
    cancelled = true;
    pending = [];
    if (session && session.type === 'send') {
      try {
        session.abort();
      } catch (e) {
        // Aborted already.
      }
      finish('The transfer was cancelled.');
    } else if (session) {
      // The sender goes on to its next file, which is skipped too, or ends.
      if (receiving) {
        try {
          receiving.skip();
        } catch (e) {
          // Skipped already.
        }
        receiving = null;
      }
      show('Cancelling');
      hooks.tell('The transfer was cancelled.');
    }
  });
  for (const kind of ['dragenter', 'dragover']) {
    window.addEventListener(kind, (event) => {
      if (event.dataTransfer && [...event.dataTransfer.types].includes('Files')) event.preventDefault();
    }, true);
  }
  window.addEventListener('drop', (event) => {
    if (!event.dataTransfer || event.dataTransfer.files.length === 0) return;
    event.preventDefault();
    event.stopPropagation();
    offer([...event.dataTransfer.files]);
  }, true);

  const flushHeld = () => {
    clearTimeout(heldTimer);
    heldTimer = null;
    if (!held) return;
    const bytes = held;
    held = null;
    hooks.toTerminal(bytes);
  };
  return {
    holding: () => (held ? held.length : 0),
    // The shell's output: what is no transfer's goes to the terminal.
    consume(bytes) {
      let data = bytes;
      if (held) {
        data = new Uint8Array(held.length + bytes.length);
        data.set(held);
        data.set(bytes, held.length);
        held = null;
        clearTimeout(heldTimer);
      }
      if (session || data.includes(ZDLE)) {
        try {
          sentry.consume(data);
        } catch (e) {
          // A transfer that has gone wrong (or ended in a way the library
          // did not expect, as lrzsz's after a skipped file) gives the
          // terminal back what came, as a terminal without it would show.
          sentry = newSentry();
          finish(cancelled ? '' : `The transfer failed: ${e.message || e}`);
          hooks.toTerminal(data);
        }
        return;
      }
      let end = data.length;
      while (end > 0 && data.length - end < 2 && data[end - 1] === ZPAD) end -= 1;
      if (end < data.length) {
        held = data.slice(end);
        heldTimer = setTimeout(flushHeld, HELD_MS);
      }
      if (end > 0) hooks.toTerminal(end === data.length ? data : data.subarray(0, end));
    },
  };
}
