#include "web/server/monitor/tls_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "web/server/shared/tls_context.h"

namespace vostrel::web {

namespace {

// A file of most bytes at most, into out; false with why.
bool read_bounded(const std::string &path, std::size_t most, std::string &out, std::string &why)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = path + ": " + strerror(errno);
        return false;
    }
    // Room for one byte past the most, which says it is too large; made
    // first, so that a key is never left behind in a buffer given up.
    out.assign(most + 1, '\0');
    std::size_t got = 0;
    ssize_t n = 0;
    while (got < out.size() && (n = read(fd, out.data() + got, out.size() - got)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    const int error = errno;
    close(fd);
    if (n < 0) {
        why = path + ": " + strerror(error);
        return false;
    }
    if (got > most) {
        why = path + " is larger than " + std::to_string(most) + " bytes";
        return false;
    }
    out.resize(got);
    return true;
}

}  // namespace

std::optional<tls_pair_fields> read_tls_files(const options &opts, std::string &why)
{
    tls_pair_fields pair;
    if (!read_bounded(opts.tls_cert, TLS_CHAIN_MOST, pair.chain, why) ||
        !read_bounded(opts.tls_key, TLS_KEY_MOST, pair.key.text(), why))
        return std::nullopt;
    if (!make_tls_context(pair.chain, pair.key.text(), why)) {
        why = opts.tls_cert + " and " + opts.tls_key + ": " + why;
        return std::nullopt;
    }
    return pair;
}

}  // namespace vostrel::web
