#pragma once
// One log viewer per user takes the files that later copies are started
// with. The first copy holds the presence name "logpad"; a later copy
// started with a file hands the file's full path to it and ends. A copy
// without a file runs beside the first with windows of its own. A copy that
// finds no holder becomes it, and one whose hand-over is not taken within
// the bound opens its file itself.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/presence.h"

namespace logpad {

enum class StartRole {
    First,       // holds the name; takes hand-overs
    HandedOver,  // the running copy took the file: end without windows
    Independent, // runs beside the first copy
};

struct InstanceCheck {
    StartRole role = StartRole::Independent;
    std::unique_ptr<plat::Presence> presence; // held by the first copy
};

// `file` is the file named on the command line (empty: none). `onText` runs
// on the presence thread for each file handed to this copy and returns
// whether it was taken; `onShow` when another program asks it to the front.
InstanceCheck CheckSingleInstance(const std::string& file,
                                  std::function<bool(const std::string&)> onText,
                                  std::function<void()> onShow, uint32_t handOverMs = 5000);

// The full path of a file named on the command line.
std::string AbsolutePath(const std::string& file);

} // namespace logpad
