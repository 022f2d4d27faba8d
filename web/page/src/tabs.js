// @ts-check
// A copied tab (Duplicate tab, window.open) inherits sessionStorage, and so
// the reattach token, from a tab that is still there; a reloaded tab's page
// has gone before its new page asks. So the page asks this origin's other
// tabs whether the token is theirs: a copy's is, and the copy forgets it.

const TAB_ANSWER_MS = 250;  // for another tab to say a token is its own

/** @param {() => string | null} mine the token this page shows, while it shows one */
export function installTabs(mine) {
  const tabs = typeof BroadcastChannel === 'function' ? new BroadcastChannel('vostrel-tabs') : null;
  /** @type {((token: string) => void) | null} */
  let claimed = null;  // resolves the question in flight
  if (tabs) {
    tabs.onmessage = ({ data }) => {
      if (data.type === 'whose' && data.token === mine()) tabs.postMessage({ type: 'mine', token: data.token });
      else if (data.type === 'mine' && claimed) claimed(data.token);
    };
  }
  return {
    /** Whether another tab shows the terminal of token. @param {string | null} token @returns {Promise<boolean>} */
    ownedElsewhere(token) {
      if (!tabs || !token) return Promise.resolve(false);
      return new Promise((resolve) => {
        const timer = setTimeout(() => { claimed = null; resolve(false); }, TAB_ANSWER_MS);
        claimed = (answer) => {
          if (answer !== token) return;
          clearTimeout(timer);
          claimed = null;
          resolve(true);
        };
        tabs.postMessage({ type: 'whose', token });
      });
    },
  };
}
