// @ts-check
// What the person types and pastes, on its way to the keys that go to the
// shell. What is typed while a paste is read or asked about waits for it,
// so that an Enter pressed at once after it goes after it; what is typed
// while a cancelled download's sz still runs waits for it to end.

import { EARLY_KEYS_MOST } from './keys.js';

/**
 * @param {import('@xterm/xterm').Terminal} term
 * @param {HTMLElement} element the terminal's, where pastes are taken first
 * @param {object} parts
 * @param {() => boolean} parts.blocked nothing typed goes anywhere (the terminal service is down)
 * @param {{ holdsKeys: () => boolean, typed: (data: string) => void }} parts.transfer
 * @param {{ choosing: () => boolean, typed: () => void }} parts.chooser
 * @param {(data: string) => void} parts.send keys for the shell
 * @param {(data: string) => string} parts.modify the key bar's modifiers on what is typed
 * @param {(text: string) => Promise<string | null>} parts.pasteOf a paste as it may go in, or null
 * @param {(text: string) => void} parts.tell
 */
export function installTyping(term, element, parts) {
  /** @type {string[]} */
  let afterTransfer = [];
  let afterTransferSize = 0;
  let pasting = false;
  /** @type {string[]} */
  let afterPaste = [];

  /** @param {string} data */
  const typed = (data) => {
    if (parts.blocked()) return;
    if (parts.transfer.holdsKeys()) {
      if (afterTransferSize + data.length <= EARLY_KEYS_MOST) {
        afterTransfer.push(data);
        afterTransferSize += data.length;
      }
      return;
    }
    afterTransferSize = 0;
    parts.transfer.typed(data);
    if (parts.chooser.choosing()) parts.chooser.typed();
    else parts.send(data);
  };

  term.onData((data) => {
    const modified = parts.modify(data);
    if (pasting) afterPaste.push(modified);
    else typed(modified);
  });

  // Every paste comes here, whatever its source. read gives the text.
  /** @param {() => string | Promise<string>} read */
  const paste = async (read) => {
    if (pasting) return;
    pasting = true;
    let text = null;
    try {
      text = await parts.pasteOf(await read());
    } catch (e) {
      parts.tell('The browser did not let the page paste: use Shift-Insert or its menu.');
    }
    pasting = false;
    if (text) term.paste(text);
    const held = afterPaste.join('');
    afterPaste = [];
    if (held) typed(held);
  };
  // The browser's own paste (its menu, Shift-Insert, a middle click) is
  // taken from xterm.js before it sees it.
  element.addEventListener('paste', (event) => {
    event.preventDefault();
    event.stopPropagation();
    const text = event.clipboardData ? event.clipboardData.getData('text/plain') : '';
    paste(() => text);
  }, true);

  return {
    paste,
    /** A transfer has ended: what was typed meanwhile goes on. */
    transferEnded() {
      const held = afterTransfer.join('');
      afterTransfer = [];
      if (held) typed(held);
    },
  };
}
