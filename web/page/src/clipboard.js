// @ts-check
// The clipboard, both ways, with the person in charge of it.
//
// OSC 52 from a program (vim, tmux, a remote shell) may set the browser's
// clipboard, but output is anyone's to write (cat of a file): each write is
// shown to the person with the start of its text, and done only when they
// allow it, or allow this terminal's writes from then on. A program's
// question for the clipboard is never answered: what the person copied
// elsewhere is not the shell's to read. (xterm.js's clipboard addon answers
// every such question, so the page has its own handler.)
//
// Whatever is pasted, from whatever source, can never end a bracketed paste
// or act as a key: the bracket sequences and every C0 and C1 control but
// TAB, CR and LF are taken out. Several lines into a program that does not
// take pastes as pastes (each line runs as it comes) are pasted once the
// person says so.

import { shown } from './ask.js';

const decoder = new TextDecoder();

export function cleanPaste(text) {
  return text.replace(/\x1b\[20[01]~/g, '').replace(/[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]/g, '');
}

export function installClipboard(term, ask) {
  let allowed = false;  // the person allowed this terminal's writes
  term.parser.registerOscHandler(52, (data) => {
    const at = data.indexOf(';');
    if (at < 0) return true;
    const payload = data.slice(at + 1);
    if (payload === '?' || !/^[A-Za-z0-9+/]*={0,2}$/.test(payload)) return true;
    let text = '';
    try {
      text = decoder.decode(Uint8Array.from(atob(payload), (c) => c.charCodeAt(0)));
    } catch (e) {
      return true;
    }
    const write = () => navigator.clipboard.writeText(text).catch(() => {});
    if (allowed) {
      write();
      return true;
    }
    ask(`A program in this terminal wants to set your clipboard to \u201c${shown(text)}\u201d `
      + `(${[...text].length} characters).`,
    [['once', 'Allow'], ['always', 'Allow this terminal'], ['no', 'Ignore']]).then((choice) => {
      if (choice === 'always') allowed = true;
      if (choice === 'once' || choice === 'always') write();
    });
    return true;
  });

  // What to paste of text, once the person has said yes where asked; null
  // for nothing.
  return async function pasteOf(text) {
    const clean = cleanPaste(text);
    const lines = clean.replace(/\r?\n$|\r$/, '').split(/\r?\n|\r/).length;
    if (lines < 2 || term.modes.bracketedPasteMode) return clean;
    const choice = await ask(`Paste ${lines} lines? The program here runs each line as it comes.`,
      [['paste', 'Paste'], ['no', 'Cancel']]);
    return choice === 'paste' ? clean : null;
  };
}
