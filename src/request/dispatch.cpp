#include "src/request/dispatch.h"

#include <syslog.h>

#include <cstring>

#include "src/core/log.h"
#include "src/request/messages.h"
#include "src/request/wsize.h"
#include "src/terminal/relay.h"
#include "src/terminal/table.h"

int dispatch_request(request *req, int client_fd, char *buffer)
{
    int result = 0;
    // Every request finds or starts its terminal, whatever its command.
    terminal_context *terminal = get_terminal_context(req->session_id, req->user);
    if (terminal != nullptr) {
        if (strstr(req->cmd, "relay") != nullptr)
            result = run_relay(terminal, req->data, req->data_len, client_fd, buffer);
        else if (strstr(req->cmd, "wsize") != nullptr)
            handle_wsize(terminal, req->data);
        else
            syslog(LOG_ERR, "received unknown cmd %s", log_text(req->cmd).text);
    }
    free_request(req);
    return result;
}
