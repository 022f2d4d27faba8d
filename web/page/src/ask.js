// @ts-check
// Questions the page puts to the person before output, or a paste, acts for
// them: one at a time, above the terminal, answered by its buttons alone.
// The focus stays where it was (and goes back there once a button has
// taken it), so that keys being typed go on to the shell and can never
// answer a question that output raised. A new question answers the one
// still waiting with null.

export function installAsk(element) {
  let waiting = null;
  return function ask(text, choices) {
    if (waiting) waiting(null);
    const focused = /** @type {HTMLElement | null} */ (document.activeElement);
    return new Promise((resolve) => {
      const answer = (choice) => {
        if (waiting !== answer) return;
        waiting = null;
        const lost = element.contains(document.activeElement) || document.activeElement === document.body;
        element.hidden = true;
        element.replaceChildren();
        if (lost && focused && focused !== document.body) focused.focus();
        resolve(choice);
      };
      waiting = answer;
      const words = document.createElement('p');
      words.textContent = text;
      element.replaceChildren(words);
      for (const [choice, label] of choices) {
        const button = document.createElement('button');
        button.type = 'button';
        button.textContent = label;
        button.dataset.choice = choice;
        button.addEventListener('click', () => answer(choice));
        element.append(button);
      }
      element.hidden = false;
    });
  };
}

// Text as a question may show it: its start, each control character as a
// visible escape, so that what would act (ESC, CR) is seen.
export function shown(text, most = 80) {
  const start = [...text].slice(0, most).join('');
  const visible = start.replace(/[\x00-\x1f\x7f-\x9f]/g,
    (c) => ({ '\n': '\\n', '\r': '\\r', '\t': '\\t' }[c] || `\\x${c.charCodeAt(0).toString(16).padStart(2, '0')}`));
  return start.length < text.length ? `${visible}\u2026` : visible;
}
