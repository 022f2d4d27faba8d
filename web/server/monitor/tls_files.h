#pragma once

// The certificate chain and key of --tls-cert and --tls-key, read by the
// monitor as root each time the network process starts and on SIGHUP, so
// that a renewed pair takes no restart. The key reaches the network process
// over its channel alone, never through a file or path it could open.

#include <optional>
#include <string>

#include "web/server/frames/privsep.h"
#include "web/server/shared/options.h"

namespace vostrel::web {

// The pair, checked as the network process will load it (the key the
// certificate's), or nothing with why.
std::optional<tls_pair_fields> read_tls_files(const options &opts, std::string &why);

}  // namespace vostrel::web
