#pragma once

#include <string>
#include <vector>

#include "include/constants.h"

namespace vostrel::web {

struct options {
    std::string listen_host = "127.0.0.1";
    unsigned short port = 8022;  // 0: any free port, printed at start
    std::string account;  // the one account the terminals run as
    std::vector<std::string> allowed_hosts;  // Host names besides the listen address
    std::string base_path = "/";  // starts and ends with a slash
    std::string data_dir;  // the page's files
    std::string socket = CONTROL_SOCKET_PATH;
    int grace_seconds = 60;
};

// Serves until SIGINT or SIGTERM; returns the exit status.
int run_server(const options &opts);

}  // namespace vostrel::web
