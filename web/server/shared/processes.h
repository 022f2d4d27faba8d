#pragma once

#include <sys/types.h>

#include <functional>

#include "web/server/shared/options.h"

namespace vostrel::web {

// Starts an unprivileged process (the network process, the screen
// process): its pid, the monitor's end of its channel in *channel, and of
// its report pipe (the screen process's, -1 for none) in *report; -1 when
// it cannot.
using process_starter = std::function<pid_t(int *channel, int *report)>;

// The screen process's status when its watchdog ends it, having written the
// screen it was stuck on (four bytes, host order) to its report pipe.
inline constexpr int SCREEN_STUCK_STATUS = 3;
// How long a slice of its parse may last before that watchdog ends it: a
// thousand times a slice's own bound.
inline constexpr int SCREEN_WATCHDOG_SECONDS = 2;

// The monitor: root, PAM, the daemon's connection. It starts the network
// process on listener and the screen process, and a new one when either
// ends, a few times a minute at most. Returns the exit status once stopped.
int run_monitor(const options &opts, int listener, process_starter start_network, process_starter start_screen);

// The network process, already unprivileged: HTTP and WebSocket on
// listener, everything else through the monitor on channel.
int run_network(const options &opts, int listening, int channel);

// The screen process, already unprivileged: the terminals' screens, fed and
// asked for by the monitor on channel; report is its watchdog's pipe.
int run_screen(int channel, int report);

}  // namespace vostrel::web
