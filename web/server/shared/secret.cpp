#include "web/server/shared/secret.h"

#include <string.h>

namespace vostrel::web {

void wipe(std::string &secret)
{
    // explicit_bzero is never optimised away, even right before a free.
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace vostrel::web
