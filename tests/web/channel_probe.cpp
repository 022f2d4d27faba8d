// Speaks on vostrel-web's channel as the network process would if someone
// had taken it over: takes a copy of the network process's end of the pair
// (pidfd_getfd, as root), stops the process so that the replies come here
// alone, sends the frames named on the command line and prints each reply.
//
// usage: channel_probe PID FD KIND:SUBJECT:BODY...   (%00 in BODY is a NUL)
// prints: one line per reply, "KIND SUBJECT BODY"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "web/server/frames/privsep.h"

using vostrel::web::frame;
using vostrel::web::frame_kind;

namespace {

std::string decode(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "%00") == 0) {
            out += '\0';
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: channel_probe PID FD KIND:SUBJECT:BODY...\n");
        return 2;
    }
    const pid_t pid = atoi(argv[1]);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const int fd = pidfd < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, atoi(argv[2]), 0));
    if (fd < 0) {
        perror("channel_probe: pidfd_getfd");
        return 1;
    }
    kill(pid, SIGSTOP);
    std::string out;
    const int count = argc - 3;
    for (int i = 0; i < count; ++i) {
        const std::string spec = argv[3 + i];
        const std::size_t first = spec.find(':');
        const std::size_t second = spec.find(':', first + 1);
        vostrel::web::put_frame(out, static_cast<frame_kind>(std::stoi(spec.substr(0, first))),
            static_cast<std::uint32_t>(1000000 + i),
            static_cast<std::uint32_t>(std::stoul(spec.substr(first + 1, second - first - 1))),
            decode(spec.substr(second + 1)));
    }
    int status = 0;
    if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
        perror("channel_probe: write");
        status = 1;
    }
    std::string received;
    for (int replies = 0; status == 0 && replies < count;) {
        pollfd ready {fd, POLLIN, 0};
        char buffer[65536];
        const ssize_t n = poll(&ready, 1, 10000) == 1 ? read(fd, buffer, sizeof buffer) : -1;
        if (n <= 0) {
            fprintf(stderr, "channel_probe: no reply\n");
            status = 1;
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
        frame f;
        while (vostrel::web::take_frame(received, f) == vostrel::web::frame_status::taken) {
            if (f.id < 1000000)
                continue;  // the monitor's own notices
            printf("%d %u %s\n", static_cast<int>(f.kind), f.subject, f.body.c_str());
            ++replies;
        }
    }
    kill(pid, SIGCONT);
    return status;
}
