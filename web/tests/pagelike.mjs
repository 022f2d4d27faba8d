// A WebSocket client that behaves as the page does: it opens a terminal or
// reattaches to one with its token, draws output a little later than it
// comes (acknowledging each frame once drawn, as xterm.js's write callback
// does), types, and leaves by a clean close or a TCP reset. A terminal's
// whole stream, across every page that showed it, is checked by `stream`.

import assert from 'node:assert/strict';
import { once } from 'node:events';
import WebSocket from 'ws';

import { admit, terminalSocket } from './harness.mjs';

const MARKER = '__go__\r\n';
export const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

export class PageClient {
  constructor(server, login, { reattach = '', drawMs = 3, fresh = false, drawn } = {}) {
    this.server = server;
    this.login = login;
    this.reattach = reattach;
    this.fresh = fresh;  // a reload: it has drawn nothing, and is shown the screen
    this.drawnBefore = drawn;  // where the page before it reached in the stream, as the page says when it comes back
    this.drawMs = drawMs;
    this.frames = [];  // output as it came, one Buffer a frame
    this.drawn = 0;  // bytes acknowledged
    this.acked = [];  // the length of each frame acknowledged, in order
    this.notes = [];
    this.drawing = Promise.resolve();
    this.leaving = false;
    this.closed = false;
  }

  // Resolves once the server has said which terminal this page shows.
  async open() {
    this.ws = terminalSocket(this.server, this.login, { reattach: this.reattach, fresh: this.fresh, drawn: this.drawnBefore });
    this.ws.on('message', (data, binary) => (binary ? this.output(data) : this.note(JSON.parse(data.toString()))));
    this.ws.on('close', (code) => { this.closed = true; this.closeCode = code; });
    this.ws.on('error', (e) => { this.closed = true; this.error = e; });
    await once(this.ws, 'open');
    this.resize(80, 24);  // as the page sends its size once open
    const deadline = Date.now() + 30000;
    while (!this.notes.some((n) => n.type === 'ready' || n.type === 'error')) {
      if (this.closed || Date.now() > deadline) throw new Error(`no terminal: ${JSON.stringify(this.notes)}`);
      await new Promise((resolve) => { setTimeout(resolve, 10); });
    }
    const error = this.notes.find((n) => n.type === 'error');
    if (error) throw new Error(error.message);
    this.reattach = this.notes.find((n) => n.type === 'ready').reattach;
    return this;
  }

  // Each frame is drawn after the one before it, as xterm.js writes them,
  // and acknowledged once drawn.
  output(data) {
    this.frames.push(Buffer.from(data));
    this.drawing = this.drawing.then(() => pause(Math.random() * this.drawMs)).then(() => {
      if (this.leaving || this.ws.readyState !== WebSocket.OPEN) return;
      this.drawn += data.length;
      this.acked.push(data.length);
      this.ws.send(JSON.stringify({ type: 'ack', bytes: data.length }));
    });
  }

  // The notes a test asks about: not the server's word of keys taken.
  note(n) {
    if (n.type === 'keys') this.keysTaken = Number(n.taken);
    else this.notes.push(n);
  }

  text() { return Buffer.concat(this.frames).toString('latin1'); }

  received() { return this.frames.reduce((sum, f) => sum + f.length, 0); }

  // Where this page is in the terminal's stream: where it started, and all
  // it was sent since, drawn or not, as the page counts it.
  streamAt() { return Number(this.notes.find((n) => n.type === 'ready')?.position ?? 0) + this.received(); }

  // As the page sends keys: each with its place in the input stream.
  type(keys) {
    this.keysAt = this.keysAt ?? Number(this.notes.find((n) => n.type === 'ready')?.keys ?? 0);
    this.ws.send(JSON.stringify({ type: 'input', data: keys, at: this.keysAt }));
    this.keysAt += Buffer.byteLength(keys);
  }

  resize(cols, rows) { this.ws.send(JSON.stringify({ type: 'resize', cols, rows })); }

  async waitFor(pattern, timeout = 20000) {
    const deadline = Date.now() + timeout;
    while (!pattern.test(this.text())) {
      if (Date.now() > deadline) throw new Error(`never saw ${pattern}; got ${JSON.stringify(this.text().slice(-300))}`);
      if (this.closed) throw new Error(`closed before ${pattern}${this.error ? `: ${this.error.message}` : ` (${this.closeCode}) ${JSON.stringify(this.notes)}`}`);
      await new Promise((resolve) => { setTimeout(resolve, 10); });
    }
  }

  // Leaves as a tab does when it is closed (clean) or its connection breaks
  // (reset); what is drawn by then has been acknowledged, nothing after.
  async leave(how = 'clean') {
    this.leaving = true;
    if (how === 'reset') this.ws._socket.resetAndDestroy();
    else this.ws.close();
    if (this.ws.readyState !== WebSocket.CLOSED) await once(this.ws, 'close');
  }
}

// The stream of one terminal as the pages that showed it saw it. A page
// that comes after a clean close starts exactly where the one before had
// drawn to; after a reset, where the one before was sent to if it says so
// (as the page does), else where the server had counted the one before's
// acknowledgements to: at one of its frames' ends, at most where it had
// drawn to (what was drawn but whose acknowledgement was lost comes again).
// Either way the bytes must be the stream's own: nothing missing, nothing out
// of order. Only the last few MiB are kept; what lies before them goes to
// `consume` (a counter's check).
export class TerminalStream {
  constructor(consume = () => {}) {
    this.base = 0;  // the stream's offset of bytes[0]
    this.bytes = Buffer.alloc(0);
    this.drawnTo = 0;
    this.sentTo = 0;  // the end of what the last page was sent
    this.resumable = [0];  // where the next page may start after a reset, last first
    this.consume = consume;
  }

  get length() { return this.base + this.bytes.length; }

  // Adds what page saw, given how the page before it left.
  add(page, leftBy) {
    const seen = Buffer.concat(page.frames);
    const said = page.drawnBefore !== undefined;
    if (seen.length === 0) {
      // Where the next one may start is as it was, but for one that says
      // where this one was: where it started.
      if (leftBy !== 'reset') this.sentTo = this.drawnTo;
      return;
    }
    let start = this.drawnTo;
    if (leftBy === 'reset') start = said ? this.sentTo : this.place(seen);
    if (start < this.base) throw new Error(`a reattached page's output is not the stream's (${leftBy})`);
    const at = start - this.base;
    const overlap = Math.min(seen.length, this.bytes.length - at);
    if (overlap > 0 && !seen.subarray(0, overlap).equals(this.bytes.subarray(at, at + overlap))) {
      throw new Error(`a reattached page's output differs from the stream at byte ${start} (${leftBy})`);
    }
    if (at + seen.length > this.bytes.length) {
      this.bytes = Buffer.concat([this.bytes, seen.subarray(this.bytes.length - at)]);
    }
    this.drawnTo = start + Math.min(page.drawn, seen.length);
    this.sentTo = start + seen.length;
    this.resumable = [start];
    for (const length of page.acked) this.resumable.unshift(this.resumable[0] + length);
    this.trim();
  }

  // Where seen starts: the last of the places the server may resume from
  // whose bytes it repeats, else the end of what was seen (nothing came
  // again); before base if neither.
  place(seen) {
    const repeats = (at) => {
      const from = at - this.base;
      const overlap = Math.min(seen.length, this.bytes.length - from);
      return from >= 0 && overlap > 0 && seen.subarray(0, overlap).equals(this.bytes.subarray(from, from + overlap));
    };
    const repeated = this.resumable.find(repeats);
    if (repeated !== undefined) return repeated;
    return this.resumable.find((at) => at === this.length) ?? -1;
  }

  trim(keep = 4 << 20) {
    const drop = this.drawnTo - this.base - keep;
    if (drop < (1 << 20)) return;  // copy seldom
    this.consume(this.bytes.subarray(0, drop).toString('latin1'));
    this.bytes = Buffer.from(this.bytes.subarray(drop));
    this.base += drop;
  }

  finish() {
    this.consume(this.bytes.toString('latin1'));
    this.base += this.bytes.length;
    this.bytes = Buffer.alloc(0);
  }
}

// A check of a counter's lines 1, 2, 3, ... each once and in order after
// marker, fed the stream piece by piece.
export class CounterCheck {
  constructor(marker) {
    this.marker = marker;
    this.pending = '';
    this.started = false;
    this.stopped = false;
    this.last = 0;
  }

  // Takes up the count wherever the stream now is: after a failure, so that
  // one fault is counted once.
  resync() {
    Object.assign(this, { started: true, pending: '', resyncing: true, stopped: false });
  }

  feed(text) {
    this.pending += text;
    if (!this.started) {
      const at = this.pending.indexOf(this.marker);
      if (at < 0) return;
      this.started = true;
      this.pending = this.pending.slice(at + this.marker.length);
    }
    const lines = this.pending.split('\r\n');
    this.pending = lines.pop();
    if (this.resyncing && lines.length > 1) {
      lines.shift();  // the line it came in the middle of
      this.last = /^\d+$/.test(lines[0]) ? Number(lines[0]) - 1 : this.last;
      this.resyncing = false;
    } else if (this.resyncing) {
      return;
    }
    for (const line of lines) {
      if (this.stopped) return;
      // Ctrl-C ends the counter, mid-line as it may.
      this.stopped = /^\d*\r?\^C$/.test(line);
      if (!this.stopped && line !== String(this.last + 1)) {
        throw new Error(`the counter went from ${this.last} to ${JSON.stringify(line)}`);
      }
      this.last += this.stopped ? 0 : 1;
    }
  }
}


// Admits a page-like client through the token's address: its login.
export const admitted = admit;

// A terminal, opened again while the host's 16 are still taken by the
// shells of earlier tests (the daemon drops those once idle).
export async function openPage(server, login) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const page = new PageClient(server, login);
    let refusal = '';
    try {
      await page.open();
      while (page.received() === 0 && !page.notes.some((n) => n.type === 'error')) await pause(10);
      refusal = page.notes.find((n) => n.type === 'error')?.message || '';
    } catch (e) {
      refusal = e.message;
    }
    if (!refusal) return page;
    if (!/terminals of this host are in use/.test(refusal) || Date.now() > deadline) throw new Error(refusal);
    await page.leave('clean');
    await pause(500);
  }
}

// One terminal and its pages: a flood of counted lines, or a shell typed at.
export class Subject {
  constructor(server, login, page, flooding) {
    Object.assign(this, { server, login, page, flooding, typed: 0, typedBefore: 0, shown: '' });
    this.counter = new CounterCheck(MARKER);
    this.stream = new TerminalStream((text) => (flooding ? this.counter.feed(text) : (this.shown += text)));
  }

  // The numbers of the typed lines the shell ran, in the order it ran them
  // (since the last recovery).
  echoed() {
    return [...this.shown.matchAll(/\r\nk(\d+)x\r\n/g)].map((m) => Number(m[1])).filter((n) => n > this.typedBefore);
  }

  // The numbers that should be there.
  typedLines() { return Array.from({ length: this.typed - this.typedBefore }, (_, i) => this.typedBefore + i + 1); }

  async start() {
    await this.page.waitFor(/\$ $/);
    if (this.flooding) this.page.type('echo __go__; seq 1 1000000000\r');
  }

  async cycle(how) {
    // A typing page sees its echo before it goes: keys typed into a page
    // that then breaks its connection may be lost, as in a browser.
    // (Since the last recovery: a line typed before it may have reached the
    // new page only within its restored screen.)
    if (this.typed > this.typedBefore) await this.page.waitFor(new RegExp(`k${this.typed}x\\r\\n`));
    await this.page.leave(how);
    this.stream.add(this.page, this.leftBy);
    this.leftBy = how;
    // As the page does: one whose connection broke says where it was.
    const drawn = how === 'reset' ? this.page.streamAt() : undefined;
    this.page = await new PageClient(this.server, this.login, { reattach: this.page.reattach, drawn }).open();
    if (!this.flooding) {
      this.typed += 1;
      this.page.type(`echo k${this.typed}x\r`);
    }
  }

  // After a failure: a page of its own again, and the checks started afresh.
  async recover() {
    if (!this.page.closed) await this.page.leave('clean').catch(() => {});
    const deadline = Date.now() + 20000;
    for (;;) {
      try {
        this.page = await new PageClient(this.server, this.login, { reattach: this.page.reattach }).open();
        break;
      } catch (e) {
        if (Date.now() > deadline) throw e;
        await pause(200);
      }
    }
    this.leftBy = undefined;
    this.counter.resync();
    this.stream = new TerminalStream(this.stream.consume);
    this.shown = '';
    this.typedBefore = this.typed;
  }

  async finish() {
    if (this.typed > 0) await this.page.waitFor(new RegExp(`k${this.typed}x\\r\\n`));
    if (this.flooding) this.page.type('\x03');
    await pause(500);
    await this.page.leave('clean');
    this.stream.add(this.page, this.leftBy);
    this.stream.finish();
  }
}

export async function subjects(server, login, count) {
  const list = [];
  for (let i = 0; i < count; i += 1) {
    list.push(new Subject(server, login, await openPage(server, login), i % 2 === 0));
  }
  await Promise.all(list.map((s) => s.start()));
  return list;
}

// One cycle of the mix: a terminal's page, any of them, leaves at a random
// moment by a clean close or a TCP reset, and another page comes back to it.
export async function churn(server, list, cycle) {
  const s = list[Math.floor(Math.random() * list.length)];
  await pause(Math.random() * 30);
  try {
    await s.cycle(Math.random() < 0.5 ? 'clean' : 'reset');
  } catch (e) {
    throw new Error(`cycle ${cycle}: ${e.message}; vostrel-web's log ends:\n${server.log().slice(-2000)}`);
  }
}
