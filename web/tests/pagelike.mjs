// A WebSocket client that behaves as the page does: it opens a terminal or
// reattaches to one with its token, draws output a little later than it
// comes (acknowledging each frame once drawn, as xterm.js's write callback
// does), types, and leaves by a clean close or a TCP reset. A terminal's
// whole stream, across every page that showed it, is checked by `stream`.

import { once } from 'node:events';
import WebSocket from 'ws';

export class PageClient {
  constructor(server, cookie, { reattach = '', drawMs = 3 } = {}) {
    this.server = server;
    this.cookie = cookie;
    this.reattach = reattach;
    this.drawMs = drawMs;
    this.frames = [];  // output as it came, one Buffer a frame
    this.drawn = 0;  // bytes acknowledged
    this.notes = [];
    this.timers = new Set();
    this.closed = false;
  }

  // Resolves once the server has said which terminal this page shows.
  async open() {
    const url = new URL('ws', this.server.base);
    url.protocol = 'ws:';
    if (this.reattach) url.searchParams.set('reattach', this.reattach);
    this.ws = new WebSocket(url, { headers: { Cookie: this.cookie, Origin: new URL(this.server.base).origin } });
    this.ws.on('message', (data, binary) => (binary ? this.output(data) : this.note(JSON.parse(data.toString()))));
    this.ws.on('close', () => { this.closed = true; });
    this.ws.on('error', () => { this.closed = true; });
    await once(this.ws, 'open');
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

  output(data) {
    this.frames.push(Buffer.from(data));
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      if (this.ws.readyState !== WebSocket.OPEN) return;
      this.drawn += data.length;
      this.ws.send(JSON.stringify({ type: 'ack', bytes: data.length }));
    }, Math.random() * this.drawMs);
    this.timers.add(timer);
  }

  note(n) { this.notes.push(n); }

  text() { return Buffer.concat(this.frames).toString('latin1'); }

  received() { return this.frames.reduce((sum, f) => sum + f.length, 0); }

  type(keys) { this.ws.send(JSON.stringify({ type: 'input', data: keys })); }

  resize(cols, rows) { this.ws.send(JSON.stringify({ type: 'resize', cols, rows })); }

  async waitFor(pattern, timeout = 20000) {
    const deadline = Date.now() + timeout;
    while (!pattern.test(this.text())) {
      if (Date.now() > deadline) throw new Error(`never saw ${pattern}; got ${JSON.stringify(this.text().slice(-300))}`);
      if (this.closed) throw new Error(`closed before ${pattern}`);
      await new Promise((resolve) => { setTimeout(resolve, 10); });
    }
  }

  // Leaves as a tab does when it is closed (clean) or its connection breaks
  // (reset); what is drawn by then has been acknowledged, nothing after.
  async leave(how = 'clean') {
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
    if (how === 'reset') this.ws._socket.resetAndDestroy();
    else this.ws.close();
    if (this.ws.readyState !== WebSocket.CLOSED) await once(this.ws, 'close');
  }
}

// The stream of one terminal as the pages that showed it saw it. A page
// that comes after a clean close starts exactly where the one before had
// drawn to; after a reset, at most there (what was drawn but whose
// acknowledgement was lost comes again). Either way the bytes must be the
// stream's own: nothing missing, nothing out of order. Only the last few
// MiB are kept; what lies before them goes to `consume` (a counter's check).
export class TerminalStream {
  constructor(consume = () => {}) {
    this.base = 0;  // the stream's offset of bytes[0]
    this.bytes = Buffer.alloc(0);
    this.drawnTo = 0;
    this.consume = consume;
  }

  get length() { return this.base + this.bytes.length; }

  // Adds what page saw, given how the page before it left.
  add(page, leftBy) {
    const seen = Buffer.concat(page.frames);
    let start = this.drawnTo;
    if (leftBy === 'reset' && seen.length > 0) start = this.place(seen);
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
    this.trim();
  }

  // Where seen starts in the stream, at or before what was drawn; before
  // base if nowhere.
  place(seen) {
    const probe = seen.subarray(0, Math.min(seen.length, 64));
    const drawn = this.drawnTo - this.base;
    const found = this.bytes.lastIndexOf(probe, drawn);
    if (found >= 0) return this.base + found;
    for (let at = Math.min(drawn, this.bytes.length); at > this.bytes.length - probe.length; at -= 1) {
      if (probe.subarray(0, this.bytes.length - at).equals(this.bytes.subarray(at))) return this.base + at;
    }
    return -1;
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
