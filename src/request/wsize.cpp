/*
 * Turns a "columns,rows" text into a terminal's window size, parsing both numbers before the ioctl
 * so that a bad text changes nothing.
 */
#include "src/request/wsize.h"

#include <sys/ioctl.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// One "%d" conversion; false when there is no number or it does not fit.
bool read_int(const char **text, int *value)
{
    char *end = nullptr;
    // strtol leaves errno alone on success, so an old ERANGE would reject a good number.
    errno = 0;
    const long number = strtol(*text, &end, 10);
    if (end == *text || errno == ERANGE || number < INT_MIN || number > INT_MAX)
        return false;
    *value = static_cast<int>(number);
    *text = end;
    return true;
}

}  // namespace

bool parse_window_size(const char *text, int *columns, int *rows)
{
    // With "120,40", text is left at the comma; columns stays written even if rows then fails.
    if (!read_int(&text, columns) || *text != ',')
        return false;
    ++text;
    return read_int(&text, rows);
}

void handle_wsize(const terminal_context *terminal, const char *data)
{
    int columns = 0;
    int rows = 0;
    if (!parse_window_size(data, &columns, &rows))
        return;
    winsize size {};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    // When the size changes, the kernel sends SIGWINCH to the foreground process group.
    if (ioctl(terminal->master_fd, TIOCSWINSZ, &size) < 0)
        syslog(LOG_NOTICE, "changing window size to %dx%d has failed(%m)", columns, rows);
}
