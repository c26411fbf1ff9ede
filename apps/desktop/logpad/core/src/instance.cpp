#include "logpad/instance.h"

#include <unistd.h>

#include <climits>

#include "platform/error.h"

namespace logpad {

namespace {

constexpr const char* kName = "logpad";

} // namespace

// The file handed to the running copy is made absolute: a relative name
// would be taken in the running copy's folder and open another file or none.
std::string AbsolutePath(const std::string& file) {
    if (file.empty() || file[0] == '/') return file;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return file;
    return std::string(cwd) + "/" + file;
}

InstanceCheck CheckSingleInstance(const std::string& file,
                                  std::function<bool(const std::string&)> onText,
                                  std::function<void()> onShow, uint32_t handOverMs) {
    InstanceCheck check;
    auto announce = [&] {
        check.presence = plat::Presence::announce(kName, "", [onShow](plat::PresenceRequest r) {
            if (r == plat::PresenceRequest::Show && onShow) onShow();
        });
        if (!check.presence) return false;
        check.presence->set_text_handler(onText);
        check.role = StartRole::First;
        return true;
    };
    // Two tries: a holder that ends between our look and our hand-over
    // leaves the name free for this copy.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (announce()) return check;
        if (file.empty()) {
            check.role = StartRole::Independent;
            return check;
        }
        if (plat::presence_hand_over(kName, AbsolutePath(file), handOverMs)) {
            check.role = StartRole::HandedOver;
            return check;
        }
        if (plat::presence_held(kName)) break;
    }
    check.role = StartRole::Independent;
    return check;
}

} // namespace logpad
