/*
 * Returns the machine's host name, or an empty string with the last error set.
 */
#include "platform/host_name.h"

#include <unistd.h>

#include <cerrno>

#include "platform/error.h"

namespace plat {

std::string computer_name() {
    char name[256] = {};
    // The last byte stays zero, so the name is always terminated.
    if (::gethostname(name, sizeof name - 1) != 0) {
        set_last_error(from_errno(errno));
        return {};
    }
    return name;
}

} // namespace plat
