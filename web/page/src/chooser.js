// @ts-check
// The account's terminals, whichever page, login or terminal client opened
// them, each with its title, size and start, the last line of its screen
// and how many other places show it; each to show here, or to watch only;
// and a new one beside them unless the account has as many as it may.
// Another account's terminal shared with this one says whose it is, and is
// only watched unless its share lets this account type.

/**
 * @typedef {{ reattach: string, started: number, cols: number, rows: number, title: string, line: string, places: number, owner: string, write: boolean }} Listed
 * @typedef {{ terminals: Listed[], more: boolean }} Offer
 * @typedef {{ reattach?: string, watch?: boolean }} Choice
 */

/** @param {number} places */
export function placesText(places) {
  if (places <= 0) return 'open nowhere else';
  return places === 1 ? 'open in 1 other place' : `open in ${places} other places`;
}

/**
 * @param {HTMLElement} chooser
 * @param {(choice: Choice) => void} choose the terminal chosen (reattach), or a new one
 */
export function installChooser(chooser, choose) {
  /** @param {Choice} choice */
  const chosen = (choice) => {
    chooser.hidden = true;
    choose(choice);
  };
  return {
    /** @param {Offer} offer */
    offer(offer) {
      const heading = document.createElement('p');
      heading.textContent = offer.terminals.some((t) => t.owner) ? 'Terminals of this account, and shared with it:' : 'Terminals of this account:';
      chooser.replaceChildren(heading);
      for (const t of offer.terminals) {
        const row = document.createElement('div');
        row.className = 'listed';
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'detached';
        button.dataset.reattach = t.reattach;
        const whose = t.owner ? `shared by ${t.owner} (${t.write ? 'you may type' : 'view only'}), ` : '';
        button.textContent = `${t.title || 'terminal'}: ${whose}${t.cols}\u00d7${t.rows}, started ${new Date(t.started).toLocaleString()}, ${placesText(t.places)}`;
        if (t.line) {
          const line = document.createElement('span');
          line.className = 'line';
          line.textContent = t.line;
          button.append(line);
        }
        if (t.owner) button.dataset.owner = t.owner;
        button.addEventListener('click', () => chosen({ reattach: t.reattach, watch: Boolean(t.owner) && !t.write }));
        const watch = document.createElement('button');
        watch.type = 'button';
        watch.className = 'watch';
        watch.textContent = 'View only';
        watch.title = 'Watch it: what you type, paste or resize here reaches nothing';
        watch.addEventListener('click', () => chosen({ reattach: t.reattach, watch: true }));
        row.append(button, watch);
        chooser.append(row);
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
        full.textContent = 'This account has as many terminals as it may: take one of these, or close one.';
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
