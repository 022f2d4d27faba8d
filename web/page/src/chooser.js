// @ts-check
// The login's terminals that no page shows (a closed tab's), each with its
// title, size and start and the last line of its screen, and a new one
// beside them unless the login has as many as it may.

/**
 * @typedef {{ reattach: string, started: number, cols: number, rows: number, title: string, line: string }} Detached
 * @typedef {{ terminals: Detached[], more: boolean }} Offer
 */

/**
 * @param {HTMLElement} chooser
 * @param {(choice: { reattach?: string }) => void} choose the terminal chosen (reattach), or a new one
 */
export function installChooser(chooser, choose) {
  /** @param {{ reattach?: string }} choice */
  const chosen = (choice) => {
    chooser.hidden = true;
    choose(choice);
  };
  return {
    /** @param {Offer} offer */
    offer(offer) {
      const heading = document.createElement('p');
      heading.textContent = 'Terminals of this login that no page shows:';
      chooser.replaceChildren(heading);
      for (const t of offer.terminals) {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'detached';
        button.textContent = `${t.title || 'terminal'}: ${t.cols}\u00d7${t.rows}, started ${new Date(t.started).toLocaleString()}`;
        if (t.line) {
          const line = document.createElement('span');
          line.className = 'line';
          line.textContent = t.line;
          button.append(line);
        }
        button.addEventListener('click', () => chosen({ reattach: t.reattach }));
        chooser.append(button);
      }
      if (offer.more) {
        const fresh = document.createElement('button');
        fresh.type = 'button';
        fresh.id = 'new-terminal';
        fresh.textContent = 'New terminal';
        fresh.addEventListener('click', () => chosen({}));
        chooser.append(fresh);
      } else {
        const full = document.createElement('p');
        full.textContent = 'This login has as many terminals as it may: take one of these, or close one.';
        chooser.append(full);
      }
      chooser.hidden = false;
    },
    choosing: () => !chooser.hidden,
    // Keys typed while the person chooses would go to whichever is then
    // picked: they go nowhere, and the chooser says so.
    typed() {
      if (document.getElementById('chooser-keys')) return;
      const words = document.createElement('p');
      words.id = 'chooser-keys';
      words.textContent = 'Keys typed before you choose go nowhere: choose a terminal first.';
      chooser.append(words);
    },
  };
}
