#pragma once

#include <string>
#include <vector>

#include "include/constants.h"

namespace vostrel::web {

// vostrel-web's command line, as every process is given it.
struct options {
    std::string listen_host = "127.0.0.1";
    unsigned short port = 8022;  // 0: any free port, printed at start
    std::string listen_unix;  // a UNIX socket's path in place of the address: the proxy's way in
    unsigned listen_mode = 0660;  // of that socket
    std::string listen_group;  // its group; empty: root's
    std::string tls_cert;  // HTTPS of its own: the certificate chain's file (PEM); empty: none
    std::string tls_key;  // and its key's, read by the monitor as root
    bool insecure_http = false;  // plain HTTP on an address other than the loopback, asked for
    std::string account;  // token mode: the one account the terminals run as; empty: logins
    std::vector<std::string> allowed_hosts;  // Host names besides the listen address
    std::string base_path = "/";  // starts and ends with a slash
    std::string data_dir;  // the page's files
    std::string socket = CONTROL_SOCKET_PATH;
    std::string attach_socket = ATTACH_SOCKET_PATH;  // the monitor's, for terminal clients
    std::string user = "vostrel-web";  // the account of the network process
    std::string screen_user = "vostrel-screen";  // the account of the screen process
    std::string trust_proxy;  // the address whose X-Forwarded-For and -Proto count
    std::string trust_proxy_user;  // the header in which the proxy names the account; empty: none
    std::string allow_group;  // logins only for this group's members
    bool allow_root = false;
    std::string record_dir;  // every terminal recorded there, a file each; empty: none
    int grace_seconds = 60;
    int max_logins = 16;
    int max_account_logins = 4;  // an account's, at once
    int max_terminals = 4;  // a login's
    int max_account_terminals = 4;  // an account's, all its logins together
    int max_connections = 512;  // open at once, of all clients
    int max_address_connections = 32;  // of one client address (the trusted proxy's excepted)
    int login_idle_seconds = 30 * 60;
    int login_max_seconds = 12 * 60 * 60;
};

}  // namespace vostrel::web
