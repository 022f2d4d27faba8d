// @ts-check
// The page's keys around the terminal's own. Ctrl-Shift-C and Ctrl-Shift-V
// copy and paste, as desktop terminals do; Ctrl-C stays ^C. Ctrl-Shift-F
// finds; Ctrl-+, Ctrl-- and Ctrl-0 zoom. F11 is the page's own full
// screen, which can lock the keyboard.

import { zoomStep } from './settings.js';

const C0_NUL = '\x00';
const C0_RS = '\x1e';
const C0_US = '\x1f';

// Control keys that desktop terminals send and xterm.js leaves out, as
// xterm sends them: Ctrl-/ and Ctrl-_ are ^_ (undo in bash and emacs),
// Ctrl-2 and Ctrl-@ are ^@, Ctrl-^ is ^^. By the key's place, whatever the
// layout; with Shift where xterm.js would send nothing. Ctrl-- alone is the
// terminal's zoom, with Ctrl-+ and Ctrl-0.
/** @type {Record<string, (string | null)[]>} */
const CONTROL_KEYS = {
  Slash: [C0_US, C0_US], Minus: [null, C0_US], Digit2: [C0_NUL, C0_NUL], Digit6: [null, C0_RS],
};

export async function toggleFullscreen() {
  if (document.fullscreenElement) {
    await document.exitFullscreen();
    return;
  }
  await document.documentElement.requestFullscreen();
  // Where the browser has it, Ctrl-W, Ctrl-T and Ctrl-N then reach the shell.
  /** @type {any} */
  const { keyboard } = navigator;
  if (keyboard && keyboard.lock) keyboard.lock(['KeyW', 'KeyT', 'KeyN']).catch(() => {});
}

/**
 * @param {import('@xterm/xterm').Terminal} term
 * @param {{ find: () => void, zoom: (step: number) => void, paste: () => void, tell: (text: string) => void }} actions
 */
export function installShortcuts(term, actions) {
  const copySelection = () => {
    const text = term.getSelection();
    if (text) navigator.clipboard.writeText(text).catch(() => actions.tell('The browser did not let the page copy.'));
  };
  term.attachCustomKeyEventHandler((event) => {
    if (event.type !== 'keydown') return true;
    const control = event.ctrlKey && !event.altKey && !event.metaKey && CONTROL_KEYS[event.code];
    const sent = control && control[event.shiftKey ? 1 : 0];
    if (sent) {
      event.preventDefault();
      term.input(sent, true);
      return false;
    }
    if (event.ctrlKey && event.shiftKey && !event.altKey && (event.code === 'KeyC' || event.code === 'KeyV')) {
      event.preventDefault();
      if (event.code === 'KeyC') copySelection();
      else actions.paste();
      return false;
    }
    if (event.ctrlKey && event.shiftKey && !event.altKey && event.code === 'KeyF') {
      event.preventDefault();
      actions.find();
      return false;
    }
    const zoom = zoomStep(event);
    if (zoom !== null) {
      event.preventDefault();
      actions.zoom(zoom);
      return false;
    }
    if (event.code === 'F11' && !event.ctrlKey && !event.altKey && !event.shiftKey) {
      event.preventDefault();
      toggleFullscreen().catch(() => {});
      return false;
    }
    return true;
  });
}
