#pragma once

// Puts every signal back to its default action and empties the signal mask,
// so that nothing ignored, caught or blocked by whoever started this process
// carries over. Async-signal-safe: a new child calls it before execve.
void reset_signals();
