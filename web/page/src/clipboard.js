// OSC 52 from a program (vim, tmux, a remote shell) sets the browser's
// clipboard, where the browser lets the page write it. A program's question
// for the clipboard is never answered: what the person copied elsewhere is
// not the shell's to read. (xterm.js's clipboard addon answers every such
// question, so the page has its own handler.)

const decoder = new TextDecoder();

export function installClipboard(term) {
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
    navigator.clipboard.writeText(text).catch(() => {});
    return true;
  });
}
