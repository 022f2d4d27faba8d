// vostrel-web: a reference web front end for vostreld. Parses its options
// and runs the server.

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "web/server/server.h"
#include "web/server/web_log.h"

namespace {

// Options are read left to right into one options struct, whose data directory starts from a
// build-time default and can be overridden. The base path is then normalised and the account
// settled, and only a complete set reaches run_server, whose result becomes the exit status. Usage
// errors and an unknown account end with status 2 before the server starts.
const char usage[] =
    "usage: vostrel-web [--listen ADDR:PORT] [--account NAME] [--allow-host NAME]... [--base-path PATH]\n"
    "                   [--data-dir DIR] [--socket PATH] [--grace SECONDS]\n";

// Splits at the last colon, so "[::1]:8080" gives host "[::1]" and port 8080. opts is written only
// once both parts have passed, and port 0 is accepted.
bool parse_listen(const std::string &text, vostrel::web::options &opts)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    char *end = nullptr;
    const long port = strtol(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port < 0 || port > 65535)
        return false;
    opts.listen_host = text.substr(0, colon);
    opts.port = static_cast<unsigned short>(port);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    vostrel::web::options opts;
    opts.data_dir = VOSTREL_WEB_DATA_DIR;
    bool account_named = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            fputs(usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            printf("vostrel-web %s\n", VOSTREL_VERSION);
            return 0;
        }
        // Every option from here on takes a value, so this check keeps the ++i below inside argv;
        // --help and --version had to be handled before it.
        if (i + 1 == argc) {
            fprintf(stderr, "vostrel-web: %s needs a value\n%s", arg.c_str(), usage);
            return 2;
        }
        const std::string value = argv[++i];
        bool ok = true;
        if (arg == "--listen")
            ok = parse_listen(value, opts);
        else if (arg == "--account")
            opts.account = value, account_named = true;
        else if (arg == "--allow-host")
            opts.allowed_hosts.push_back(value);
        else if (arg == "--base-path")
            opts.base_path = value;
        else if (arg == "--data-dir")
            opts.data_dir = value;
        else if (arg == "--socket")
            opts.socket = value;
        else if (arg == "--grace")
            ok = (opts.grace_seconds = atoi(value.c_str())) > 0;
        else
            ok = false;
        if (!ok) {
            fprintf(stderr, "vostrel-web: bad option %s %s\n%s", arg.c_str(), value.c_str(), usage);
            return 2;
        }
    }
    // The leading slash goes in first, which also makes back() below valid for an empty path: ""
    // becomes "/", and "term" becomes "/term/".
    if (opts.base_path.empty() || opts.base_path.front() != '/')
        opts.base_path.insert(0, "/");
    if (opts.base_path.back() != '/')
        opts.base_path += '/';
    // Without --account, the user who ran sudo is taken. Root is not accepted this way, so
    // terminals run as root only when it is named explicitly.
    if (!account_named) {
        const char *sudo_user = getenv("SUDO_USER");
        if (sudo_user != nullptr && *sudo_user != '\0' && std::string(sudo_user) != "root") {
            opts.account = sudo_user;
        } else {
            fprintf(stderr,
                "vostrel-web: name the account the terminals run as with --account NAME "
                "(root only when named)\n");
            return 2;
        }
    }
    if (getpwnam(opts.account.c_str()) == nullptr) {
        fprintf(stderr, "vostrel-web: there is no account %s on this host\n", opts.account.c_str());
        return 2;
    }
    vostrel::web::log_line("starting, version " VOSTREL_VERSION);
    return vostrel::web::run_server(opts);
}
