// @ts-check
// A terminal that wants its person: a bell in a hidden tab marks the tab's
// title until the tab is seen; in a visible one the terminal flashes, and
// sounds only where the settings say so. A program's notification (OSC 9,
// or OSC 777's notify) is shown while the tab is hidden, where the browser
// lets this page show them: under the page's own heading (the tab's title,
// then "output of the terminal"), so that no output can pass for the page
// or the browser; the program's words, its heading first, are the body.

const MARK = '\u{1f514} ';
const FLASH_MS = 150;

export function installAttention(term, element, settings, baseTitle) {
  let title = baseTitle;
  let marked = false;
  const showTitle = () => { document.title = (marked ? MARK : '') + title; };
  const mark = () => {
    if (!document.hidden || marked) return;
    marked = true;
    showTitle();
  };
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && marked) {
      marked = false;
      showTitle();
    }
  });

  let sound = null;
  const beep = () => {
    sound = sound || new AudioContext();
    const tone = sound.createOscillator();
    const gain = sound.createGain();
    gain.gain.setValueAtTime(0.1, sound.currentTime);
    gain.gain.exponentialRampToValueAtTime(0.001, sound.currentTime + 0.15);
    tone.connect(gain).connect(sound.destination);
    tone.start();
    tone.stop(sound.currentTime + 0.15);
  };
  term.onBell(() => {
    if (document.hidden) {
      mark();
      return;
    }
    element.classList.add('bell');
    setTimeout(() => element.classList.remove('bell'), FLASH_MS);
    if (settings.current.bellSound) beep();
  });

  const notify = (heading, body) => {
    if (!document.hidden) return;
    mark();
    if (typeof Notification === 'function' && Notification.permission === 'granted') {
      try {
        new Notification(`${title}: output of the terminal`, { body: heading ? `${heading}: ${body}` : body });
      } catch (e) {
        // Some browsers show notifications only from a service worker.
      }
    }
  };
  // OSC 9 with a number first is another terminal's progress report, not a
  // notification.
  term.parser.registerOscHandler(9, (data) => {
    if (!/^\d+;/.test(data)) notify('', data);
    return true;
  });
  term.parser.registerOscHandler(777, (data) => {
    const [verb, heading, ...body] = data.split(';');
    if (verb === 'notify') notify(heading, body.join(';'));
    return true;
  });

  return {
    setTitle(text) {
      title = text || baseTitle;
      showTitle();
    },
  };
}
