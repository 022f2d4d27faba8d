// @ts-check
// What the terminal shows from the moment "Record" is pressed, recorded in
// the page as an asciicast (version 2: a header with the size, then one
// event an output, its seconds since the start and its text), and saved as
// a file when the recording stops. The text is UTF-8 decoded as it comes:
// a character split between two outputs is whole, a byte that is none is
// U+FFFD. A recording holds RECORDING_MOST characters at most, then stops
// and is saved.

const RECORDING_MOST = 64 * 1024 * 1024;

/**
 * @param {{ cols: number, rows: number, focus: () => void }} term
 * @param {HTMLButtonElement} button
 * @param {(text: string) => void} tell
 */
export function installRecorder(term, button, tell) {
  /** @type {string[] | null} */
  let events = null;
  let size = 0;
  let start = 0;
  let decoder = new TextDecoder();

  const save = () => {
    if (!events) return;
    const header = JSON.stringify({ version: 2, width: term.cols, height: term.rows, timestamp: Math.floor(Date.now() / 1000) });
    const file = new Blob([[header, ...events].join('\n') + '\n'], { type: 'application/x-asciicast' });
    events = null;
    button.textContent = 'Record';
    button.classList.remove('recording');
    const link = document.createElement('a');
    link.href = URL.createObjectURL(file);
    link.download = `terminal-${new Date().toISOString().replace(/[:.]/g, '-')}.cast`;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  };

  button.addEventListener('click', () => {
    term.focus();  // the keys go on to the shell
    if (events) {
      save();
      return;
    }
    events = [];
    size = 0;
    start = performance.now();
    decoder = new TextDecoder();
    button.textContent = 'Stop recording';
    button.classList.add('recording');
    tell('Recording what the terminal shows; "Stop recording" saves it as an asciicast file.');
  });

  return {
    /** Output on its way to the terminal. @param {Uint8Array} bytes */
    output(bytes) {
      if (!events) return;
      const text = decoder.decode(bytes, { stream: true });
      if (!text) return;
      events.push(JSON.stringify([Number(((performance.now() - start) / 1000).toFixed(6)), 'o', text]));
      size += text.length;
      if (size > RECORDING_MOST) {
        tell('The recording reached its limit and is saved.');
        save();
      }
    },
  };
}
