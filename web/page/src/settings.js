// @ts-check
// The person's settings, kept per browser and applied at once: the font
// size (also Ctrl-+, Ctrl-- and Ctrl-0, in place of the browser's page
// zoom), light or dark (the system's unless chosen), the cursor's style and
// blink, copy on select, the scrollback's length, and whether a bell sounds.

const STORAGE_KEY = 'vostrel-settings';
const FONT_SMALLEST = 6;
const FONT_LARGEST = 48;
const SCROLLBACK_MOST = 100000;

export const DEFAULTS = Object.freeze({
  fontSize: 15,
  theme: 'system',  // or light, dark
  cursorStyle: 'block',  // or underline, bar
  cursorBlink: false,
  copyOnSelect: false,
  scrollback: 5000,
  bellSound: false,
});

// xterm.js's own colours are for a dark background; on a light one its
// yellow, white and bright colours would hardly show.
const THEMES = {
  dark: { background: '#000000', foreground: '#ffffff', cursor: '#ffffff', cursorAccent: '#000000' },
  light: {
    background: '#ffffff', foreground: '#1e1e1e', cursor: '#1e1e1e', cursorAccent: '#ffffff',
    selectionBackground: '#add6ff', selectionInactiveBackground: '#d0d0d0',
    black: '#000000', red: '#b3261e', green: '#2e7d32', yellow: '#8a6d00', blue: '#1f4fbf', magenta: '#9c27b0',
    cyan: '#00838f', white: '#9e9e9e', brightBlack: '#616161', brightRed: '#d32f2f', brightGreen: '#388e3c',
    brightYellow: '#a67c00', brightBlue: '#1e63d6', brightMagenta: '#ab47bc', brightCyan: '#0097a7',
    brightWhite: '#5f5f5f',
  },
};

function clamp(value, least, most, otherwise) {
  const n = Math.round(Number(value));
  return Number.isFinite(n) ? Math.min(most, Math.max(least, n)) : otherwise;
}

// Settings with each value checked: storage is this origin's, but a value
// from an older page, or typed in the console, must not break the page.
function checked(kept) {
  return {
    fontSize: clamp(kept.fontSize, FONT_SMALLEST, FONT_LARGEST, DEFAULTS.fontSize),
    theme: ['system', 'light', 'dark'].includes(kept.theme) ? kept.theme : DEFAULTS.theme,
    cursorStyle: ['block', 'underline', 'bar'].includes(kept.cursorStyle) ? kept.cursorStyle : DEFAULTS.cursorStyle,
    cursorBlink: kept.cursorBlink === true,
    copyOnSelect: kept.copyOnSelect === true,
    scrollback: clamp(kept.scrollback, 0, SCROLLBACK_MOST, DEFAULTS.scrollback),
    bellSound: kept.bellSound === true,
  };
}

function load() {
  try {
    return checked(JSON.parse(localStorage.getItem(STORAGE_KEY) || '{}') || {});
  } catch (e) {
    return checked({});
  }
}

// The settings of this page: settings.current, settings.set(changes), and
// settings.onChange(listener). refit is called when the cells change size.
export function installSettings(term, refit) {
  const current = load();
  const listeners = [];
  const light = window.matchMedia('(prefers-color-scheme: light)');

  const apply = () => {
    const shade = current.theme === 'system' ? (light.matches ? 'light' : 'dark') : current.theme;
    document.body.classList.toggle('light', shade === 'light');
    term.options.theme = THEMES[shade];
    term.options.cursorStyle = current.cursorStyle;
    term.options.cursorBlink = current.cursorBlink;
    term.options.scrollback = current.scrollback;
    if (term.options.fontSize !== current.fontSize) {
      term.options.fontSize = current.fontSize;
      refit();
    }
    for (const listener of listeners) listener(current);
  };

  const settings = {
    current,
    set(changes) {
      Object.assign(current, checked({ ...current, ...changes }));
      localStorage.setItem(STORAGE_KEY, JSON.stringify(current));
      apply();
    },
    onChange(listener) { listeners.push(listener); },
    zoom(step) {
      settings.set({ fontSize: step === 0 ? DEFAULTS.fontSize : current.fontSize + step });
    },
  };
  light.addEventListener('change', apply);
  term.onSelectionChange(() => {
    if (current.copyOnSelect && term.hasSelection()) navigator.clipboard.writeText(term.getSelection()).catch(() => {});
  });
  apply();
  return settings;
}

// Ctrl-+ (with Shift or without, or the keypad's), Ctrl-- and Ctrl-0: the
// zoom step of a key event, or null.
export function zoomStep(event) {
  if (!event.ctrlKey || event.altKey || event.metaKey) return null;
  if (event.code === 'Equal' || event.code === 'NumpadAdd') return 1;
  if ((event.code === 'Minus' && !event.shiftKey) || event.code === 'NumpadSubtract') return -1;
  if ((event.code === 'Digit0' && !event.shiftKey) || event.code === 'Numpad0') return 0;
  return null;
}

// The settings menu, built into element and opened and closed by opener
// (Esc closes it too, and the keys go back to term): every control shows
// the setting and changes it at once.
export function settingsMenu(element, opener, term, settings) {
  const close = () => {
    element.hidden = true;
    term.focus();
  };
  opener.addEventListener('click', () => {
    if (element.hidden) element.hidden = false;
    else close();
  });
  element.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') close();
  });
  const field = (label, control) => {
    const row = document.createElement('label');
    row.append(label, control);
    element.append(row);
    return control;
  };
  const select = (name, label, choices) => {
    const control = document.createElement('select');
    control.name = name;
    for (const [value, text] of choices) control.append(new Option(text, value));
    control.addEventListener('change', () => settings.set({ [name]: control.value }));
    return field(label, control);
  };
  const number = (name, label, least, most) => {
    const control = document.createElement('input');
    Object.assign(control, { type: 'number', name, min: least, max: most });
    control.addEventListener('change', () => settings.set({ [name]: Number(control.value) }));
    return field(label, control);
  };
  const check = (name, label) => {
    const control = document.createElement('input');
    Object.assign(control, { type: 'checkbox', name });
    control.addEventListener('change', () => settings.set({ [name]: control.checked }));
    return field(label, control);
  };
  const controls = {
    fontSize: number('fontSize', 'Font size', FONT_SMALLEST, FONT_LARGEST),
    theme: select('theme', 'Theme', [['system', 'as the system'], ['light', 'light'], ['dark', 'dark']]),
    cursorStyle: select('cursorStyle', 'Cursor', [['block', 'block'], ['underline', 'underline'], ['bar', 'bar']]),
    cursorBlink: check('cursorBlink', 'Cursor blinks'),
    copyOnSelect: check('copyOnSelect', 'Copy on select'),
    scrollback: number('scrollback', 'Scrollback lines', 0, SCROLLBACK_MOST),
    bellSound: check('bellSound', 'Bell sounds'),
  };
  const show = (current) => {
    for (const [name, control] of Object.entries(controls)) {
      if (control.type === 'checkbox') control.checked = current[name];
      else control.value = String(current[name]);
    }
  };
  settings.onChange(show);
  show(settings.current);
  // A program's notifications show only where the person has let this
  // address show them; browsers ask only when the person asks.
  if (typeof Notification === 'function' && Notification.permission === 'default') {
    const allow = document.createElement('button');
    allow.type = 'button';
    allow.textContent = 'Let programs notify while the tab is hidden';
    allow.addEventListener('click', () => {
      Notification.requestPermission().then(() => allow.remove()).catch(() => {});
    });
    element.append(allow);
  }
}
