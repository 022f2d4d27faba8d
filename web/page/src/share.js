// @ts-check
// Sharing the terminal with another local account of this host: its owner
// names the account, to watch it or to type in it as well, and ends the
// share; the bar says plainly with whom it is shared and who may type. A
// page of the other account's shows whose terminal it is and what it may
// do there. The server checks all of it: this is only the asking.

/**
 * @typedef {{ owner: string, write: string, with: string, message: string }} Sharing
 */

/**
 * @param {HTMLButtonElement} button the bar's "Share"
 * @param {HTMLElement} panel
 * @param {HTMLElement} badge the bar's words on sharing
 * @param {(fields: { account: string, write: string, stop: string }) => void} send
 * @param {() => void} focus
 */
export function installShare(button, panel, badge, send, focus) {
  const form = document.createElement('form');
  form.innerHTML = '<label>Account <input name="account" autocomplete="off" spellcheck="false" required></label>'
    + '<label title="Without it, the account only watches"><input type="checkbox" name="write"> may type</label>'
    + '<button type="submit" class="share">Share</button>'
    + '<button type="button" class="unshare">Stop sharing</button>'
    + '<button type="button" class="close" title="Close">\u00d7</button>'
    + '<p class="said" role="status"></p>';
  panel.replaceChildren(form);
  const account = /** @type {HTMLInputElement} */ (form.elements.namedItem('account'));
  const write = /** @type {HTMLInputElement} */ (form.elements.namedItem('write'));
  const said = /** @type {HTMLElement} */ (form.querySelector('.said'));
  const close = () => { panel.hidden = true; focus(); };
  /** @param {boolean} stop */
  const ask = (stop) => {
    const name = account.value.trim();
    if (!name) { account.focus(); return; }
    said.textContent = '';
    send({ account: name, write: !stop && write.checked ? 'yes' : '', stop: stop ? 'yes' : '' });
  };
  form.addEventListener('submit', (event) => { event.preventDefault(); ask(false); });
  /** @type {HTMLElement} */ (form.querySelector('.unshare')).addEventListener('click', () => ask(true));
  /** @type {HTMLElement} */ (form.querySelector('.close')).addEventListener('click', close);
  form.addEventListener('keydown', (event) => { if (event.key === 'Escape') close(); });
  button.addEventListener('click', () => {
    panel.hidden = !panel.hidden;
    if (!panel.hidden) account.focus();
    else focus();
  });

  return {
    /** What the server says of the terminal's sharing. @param {Sharing} note */
    sharing(note) {
      const other = Boolean(note.owner);
      button.hidden = other;  // only the owner shares
      if (other) panel.hidden = true;
      badge.textContent = other
        ? `shared by ${note.owner}: ${note.write ? 'you may type' : 'view only'}`
        : note.with ? `shared with ${note.with}` : '';
      badge.hidden = !badge.textContent;
      if (note.message) said.textContent = note.message;
    },
  };
}
