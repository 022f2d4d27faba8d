// @ts-check
// On a narrow touch screen (page.css shows it there), a bar of the keys a
// phone's keyboard lacks: Esc, Tab, Ctrl and Alt, the arrows, and | ~ / -.
// Ctrl and Alt are sticky: one tap holds them for the next key, from the
// bar or from the phone's keyboard. The bar's buttons never take the focus,
// so the phone's keyboard stays open.

const CSI = '\x1b[';
const ARROWS = { left: 'D', up: 'A', down: 'B', right: 'C' };
/** @type {[string, { send?: string, modifier?: 'ctrl' | 'alt', arrow?: 'left' | 'up' | 'down' | 'right' }][]} */
const KEYS = [
  ['Esc', { send: '\x1b' }], ['Tab', { send: '\t' }], ['Ctrl', { modifier: 'ctrl' }], ['Alt', { modifier: 'alt' }],
  ['\u2190', { arrow: 'left' }], ['\u2191', { arrow: 'up' }], ['\u2193', { arrow: 'down' }], ['\u2192', { arrow: 'right' }],
  ['|', { send: '|' }], ['~', { send: '~' }], ['/', { send: '/' }], ['-', { send: '-' }],
];

// A character with Ctrl, as a terminal's keyboard sends it.
/** @param {string} data */
function withControl(data) {
  if (data.length !== 1) return data;
  const code = data.toUpperCase().charCodeAt(0);
  if (data === ' ' || data === '@') return '\x00';
  if (data === '?') return '\x7f';
  if (code >= 0x40 && code <= 0x5f) return String.fromCharCode(code - 0x40);
  return data;
}

/** @param {import('@xterm/xterm').Terminal} term @param {HTMLElement} bar */
export function installKeyBar(term, bar) {
  const held = { ctrl: false, alt: false };
  /** @type {Record<string, HTMLButtonElement>} */
  const buttons = {};
  const release = () => {
    held.ctrl = held.alt = false;
    for (const button of Object.values(buttons)) button.classList.remove('held');
  };
  // What a key sends with the modifiers held, which it then lets go.
  /** @param {string} data */
  const modify = (data) => {
    if (!held.ctrl && !held.alt) return data;
    let sent = held.ctrl ? withControl(data) : data;
    if (held.alt) sent = `\x1b${sent}`;
    release();
    return sent;
  };
  /** @param {'left' | 'up' | 'down' | 'right'} name */
  const arrow = (name) => {
    const final = ARROWS[name];
    const modifiers = (held.alt ? 2 : 0) + (held.ctrl ? 4 : 0);
    release();
    if (modifiers) return `${CSI}1;${1 + modifiers}${final}`;
    return (term.modes.applicationCursorKeysMode ? '\x1bO' : CSI) + final;
  };
  for (const [label, key] of KEYS) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = label;
    button.dataset.key = key.modifier || key.arrow || label;
    button.addEventListener('pointerdown', (event) => event.preventDefault());
    button.addEventListener('mousedown', (event) => event.preventDefault());
    button.addEventListener('click', () => {
      const { modifier } = key;
      if (modifier) {
        held[modifier] = !held[modifier];
        button.classList.toggle('held', held[modifier]);
        return;
      }
      term.input(key.arrow ? arrow(key.arrow) : modify(key.send || ''), true);
    });
    if (key.modifier) buttons[key.modifier] = button;
    bar.append(button);
  }
  return { modify };
}
