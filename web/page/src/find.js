// @ts-check
// Find, over the terminal and its scrollback: Ctrl-Shift-F opens the bar,
// which searches as the person types, with case and regular-expression
// toggles; Enter and Shift-Enter go to the next and the previous match, and
// Esc closes it and gives the keys back to the shell.

import { SearchAddon } from '@xterm/addon-search';

const DECORATIONS = {
  matchBackground: '#705000', matchOverviewRuler: '#d0a000',
  activeMatchBackground: '#d07000', activeMatchColorOverviewRuler: '#ff9000',
};

export function installFind(term, bar) {
  const search = new SearchAddon({ highlightLimit: 1000 });
  term.loadAddon(search);
  const input = bar.querySelector('input[name=find]');
  const caseToggle = bar.querySelector('input[name=case]');
  const regexToggle = bar.querySelector('input[name=regex]');
  const count = bar.querySelector('.count');

  const options = (incremental) => ({
    caseSensitive: caseToggle.checked, regex: regexToggle.checked, incremental, decorations: DECORATIONS,
  });
  const find = (backwards, incremental = false) => {
    if (!input.value) {
      search.clearDecorations();
      count.textContent = '';
      return;
    }
    try {
      if (backwards) search.findPrevious(input.value, options(false));
      else search.findNext(input.value, options(incremental));
    } catch (e) {
      count.textContent = 'not a regular expression';  // one being typed
    }
  };
  search.onDidChangeResults(({ resultIndex, resultCount }) => {
    if (resultCount === 0) count.textContent = 'no matches';
    else if (resultIndex < 0) count.textContent = `${resultCount} matches`;
    else count.textContent = `${resultIndex + 1} of ${resultCount}`;
  });

  const close = () => {
    bar.hidden = true;
    search.clearDecorations();
    term.focus();
  };
  const open = () => {
    bar.hidden = false;
    input.focus();
    input.select();
    find(false, true);
  };
  input.addEventListener('input', () => find(false, true));
  // The addon takes a search with new options for the one before, and
  // counts nothing again, unless its decorations are gone first.
  const optionsChanged = () => {
    search.clearDecorations();
    find(false, true);
  };
  caseToggle.addEventListener('change', optionsChanged);
  regexToggle.addEventListener('change', optionsChanged);
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      find(event.shiftKey);
    }
  });
  // Esc closes the bar wherever the focus is on it, a toggle's included.
  bar.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
    }
  });
  bar.querySelector('.previous').addEventListener('click', () => find(true));
  bar.querySelector('.next').addEventListener('click', () => find(false));
  bar.querySelector('.close').addEventListener('click', close);
  return { open };
}
