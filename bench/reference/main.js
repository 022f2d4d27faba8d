// xterm.js alone, as its own documentation has a page use it: fit to the
// window, the renderer the address names (webgl or dom), and every message
// of the WebSocket written as it comes, with no acknowledgement. The
// benchmark's server sends its file as fast as the socket takes it, then a
// text message; window.drawn is then the milliseconds from the socket's
// opening to the last byte parsed and drawn.

import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { WebglAddon } from '@xterm/addon-webgl';

const term = new Terminal();
const fit = new FitAddon();
term.loadAddon(fit);
term.open(document.getElementById('terminal'));
if (new URLSearchParams(window.location.search).get('renderer') === 'webgl') term.loadAddon(new WebglAddon());
fit.fit();

const ws = new WebSocket(`ws://${window.location.host}/ws`);
ws.binaryType = 'arraybuffer';
let opened = 0;
ws.onopen = () => { opened = performance.now(); };
ws.onmessage = (event) => {
  if (typeof event.data !== 'string') {
    term.write(new Uint8Array(event.data));
    return;
  }
  term.write('', () => requestAnimationFrame(() => { window.drawn = performance.now() - opened; }));
};
