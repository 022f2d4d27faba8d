// @ts-check
// Files both ways over ZMODEM, as terminals commonly do, so that it works
// through ssh to another host too: `rz` in the shell (lrzsz) takes files
// from the page, chosen with the bar's button or dropped on the terminal;
// `sz FILE` sends one to the browser, which saves it. A transfer shows its
// progress and can be cancelled. A file dropped outside a transfer waits
// PENDING_MS for `rz`, and is forgotten then: its name and contents never go
// to the shell as keys, nor to an rz that output fakes later.
//
// Output is anyone's to write (cat of a file): a file it offers is saved
// at once only when the line the person last entered here ran sz; else the
// person is asked, with its name and size. After a cancelled download, what
// is typed waits until sz has really ended, so that none of it reaches sz.

import Zmodem, { ZDLE, ZPAD, beforeHeader, onlcr, runsSz } from './zmodem_setup.js';

const HELD_MS = 50;
const FILE_PIECE = 64 * 1024;  // read from a file and sent at a time
const QUEUED_MOST = 256 * 1024;  // sent but not yet on the network: more waits for it
const DOWNLOAD_MOST = 512 * 1024 * 1024;  // held in memory until saved
const PENDING_MS = 30000;  // a dropped file waits this long for rz
const ENDING_MS = 10000;  // for a cancelled download's sz to end, before it is aborted
const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// hooks: toTerminal(bytes) for output that is no transfer's, sendBytes(bytes)
// for the shell's input, queued() for what the connection still holds,
// tell(text) for a notice, ask(text, choices) for a question, and ended()
// once a transfer is over.
export function installTransfer(term, bar, hooks) {
  const words = bar.querySelector('.what');
  const progress = bar.querySelector('progress');
  const choose = bar.querySelector('.choose');
  const cancel = bar.querySelector('.cancel');
  const chooser = /** @type {HTMLInputElement} */ (document.getElementById('upload-files'));
  let session = null;
  let receiving = null;  // the offer being received
  let pending = [];  // files chosen or dropped, for the next rz
  let pendingUntil = 0;
  let cancelled = false;
  let endingTimer = null;  // a cancelled download's sz, given ENDING_MS to end
  let line = '';  // what the person is typing, since the last Enter
  let szEntered = false;  // the line last entered runs sz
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
    receiving = null;
    clearTimeout(endingTimer);
    endingTimer = null;
    bar.hidden = true;
    choose.hidden = true;
    if (text) hooks.tell(text);
    term.focus();
    hooks.ended();
  };

  const newSentry = () => new Zmodem.Sentry({
    to_terminal: (octets) => {
      const shown = beforeHeader(octets);
      hooks.toTerminal(Uint8Array.from(session ? onlcr(shown) : shown));
    },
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
      if (session.type === 'receive') receive(session, szEntered);
      else if (pending.length > 0 && Date.now() <= pendingUntil) send(session, pending.splice(0));
      else {
        pending = [];
        show('rz is waiting for files: choose them, or drop them on the terminal');
        choose.hidden = false;
      }
    },
  });
  let sentry = newSentry();

  // The browser saves what sz sends: at once where the person ran it, else
  // once they say so.
  function receive(zsession, started) {
    zsession.on('offer', async (offer) => {
      const { name, size } = offer.get_details();
      const base = String(name).split('/').pop() || 'download';
      if (cancelled || size > DOWNLOAD_MOST) {
        if (!cancelled) hooks.tell(`${base} is larger than the page takes (${DOWNLOAD_MOST / 1048576} MiB); skipped.`);
        offer.skip();
        return;
      }
      if (!started) {
        show(`Output offers a file: ${base}`);
        const choice = await hooks.ask(`Output in this terminal offers a file to save: \u201c${base}\u201d `
          + `(${size} bytes). Nobody here typed sz for it.`, [['save', 'Save'], ['skip', 'Skip']]);
        if (choice !== 'save' || cancelled || session !== zsession) {
          if (session === zsession) offer.skip();
          return;
        }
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
    pendingUntil = Date.now() + PENDING_MS;
    hooks.tell(`Run rz in the shell within ${PENDING_MS / 1000} s to receive ${files.map((file) => file.name).join(', ')}.`);
  }

  choose.addEventListener('click', () => chooser.click());
  chooser.addEventListener('change', () => {
    offer([...(chooser.files || [])]);
    chooser.value = '';
  });
  /** @type {HTMLElement} */ (document.getElementById('upload')).addEventListener('click', () => chooser.click());
  // A cancelled download skips its file, and the sender ends the session
  // cleanly; a cancelled upload, or rz waiting, is aborted.
  cancel.addEventListener('click', () => {
    cancelled = true;
    pending = [];
    term.focus();  // what is typed next is the shell's, not the button's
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
      // Keys wait for sz to end; one that does not is aborted.
      const cancelledSession = session;
      clearTimeout(endingTimer);
      endingTimer = setTimeout(() => {
        if (session !== cancelledSession) return;
        try {
          session.abort();
        } catch (e) {
          // Ended meanwhile.
        }
        sentry = newSentry();
        finish('');
      }, ENDING_MS);
    }
  });
  for (const kind of ['dragenter', 'dragover']) {
    window.addEventListener(kind, (/** @type {DragEvent} */ event) => {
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
    // While what is typed must wait: a cancelled download's sz has not
    // ended yet, and would read it.
    holdsKeys: () => cancelled && session !== null && session.type === 'receive',
    // What the person types, as it goes to the shell.
    typed(data) {
      for (const c of data) {
        if (c === '\r') {
          szEntered = runsSz(line);
          line = '';
        } else if (c === '\x7f' || c === '\b') {
          line = line.slice(0, -1);
        } else if (c === '\x15' || c === '\x03') {
          line = '';
        } else if (c >= ' ') {
          line += c;
        }
      }
    },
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
