// @ts-check
// The cookie alone is not the login: browsers send it to every port of the
// host. The login also handed this origin a secret (the login form's
// answer, or the token's redirect in its fragment), kept in localStorage,
// which is this origin's alone, port included, and shared by its tabs; the
// page names it as the WebSocket's subprotocol and in its logout.

const SECRET_KEY = 'vostrel-secret';

// The token's redirect brings the secret in the address: into storage, and
// out of the address and the history.
export function loginSecret() {
  const fromAddress = new URLSearchParams(window.location.hash.slice(1)).get('secret');
  if (fromAddress) {
    localStorage.setItem(SECRET_KEY, fromAddress);
    window.history.replaceState(null, '', window.location.pathname + window.location.search);
  }
  return localStorage.getItem(SECRET_KEY);
}

// Logging out ends this login's terminals after the grace period; the
// address then shows the login form again.
/** @param {string} secret */
export async function logOut(secret) {
  try {
    await fetch('logout', { method: 'POST', credentials: 'same-origin', body: new URLSearchParams({ secret }) });
    localStorage.removeItem(SECRET_KEY);
  } finally {
    window.location.replace('login?logged-out');
  }
}
