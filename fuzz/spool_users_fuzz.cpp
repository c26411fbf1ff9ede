// "Users.cfg" from arbitrary text: every user kept fits the dialog's limits
// and its password form decodes; the written text reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "spool/users.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const spool::UsersFile file = spool::ParseUsers(text);
    for (const spool::UserEntry& user : file.users) {
        if (user.name.empty() || user.name.size() > spool::kMaxUserText) __builtin_trap();
        if (!spool::IsHashed(user.stored) && !spool::DecodeLegacyPassword(user.stored))
            __builtin_trap();
    }
    const std::string written = spool::FormatUsers(file.users);
    const spool::UsersFile back = spool::ParseUsers(written);
    if (back.users.size() != file.users.size()) __builtin_trap();
    spool::CleanUserText(text);
    return 0;
}
