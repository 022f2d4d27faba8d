// @ts-check
// The login form: account and password go to the server in one POST; a
// refusal is shown as the server words it, a success loads the terminal.

const form = /** @type {HTMLFormElement} */ (document.getElementById('login'));
const message = /** @type {HTMLElement} */ (document.getElementById('login-message'));
const password = /** @type {HTMLInputElement} */ (form.elements.namedItem('password'));

// The page's logout comes here with ?logged-out.
if (new URLSearchParams(window.location.search).has('logged-out')) {
  /** @type {HTMLElement} */ (document.getElementById('login-note')).hidden = false;
  window.history.replaceState(null, '', window.location.pathname);
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const button = /** @type {HTMLButtonElement} */ (form.querySelector('button'));
  button.disabled = true;
  message.hidden = true;
  const body = new URLSearchParams(/** @type {any} */ (new FormData(form)));
  password.value = '';
  try {
    const response = await fetch('login', { method: 'POST', body, credentials: 'same-origin' });
    const answer = await response.json();
    if (response.ok) {
      // This origin's own: see main.js.
      localStorage.setItem('vostrel-secret', answer.secret);
      window.location.replace(new URL('.', window.location.href));
      return;
    }
    message.textContent = answer.message;
  } catch (e) {
    message.textContent = 'The server cannot be reached.';
  }
  message.hidden = false;
  button.disabled = false;
  password.focus();
});
