#pragma once
// The message-box notifier. A window program installs a handler that shows a
// real box; without one (console programs, daemons, tests) the text is written
// to the standard error stream and the box's default answer is returned.
//
// Unattended answers: without a handler, a box with more than one button
// takes its answer from the environment variable PLATE_BOX_ANSWERS when it
// is set, a list of button names ("OK", "Cancel", "Abort", "Retry",
// "Ignore", "Yes", "No"; case ignored) separated by commas or blanks, used
// in order, one name for each such box the process shows. A name that is
// not a button of its box, and every box after the list has run out, get
// the default answer. Boxes with the single button OK take no name. Each
// box is logged as "[caption] text" and, when it has a choice, a second
// line "[caption] answer: <name>" tells which answer it took.
#include <functional>
#include <string>

namespace plat {

enum : unsigned {
    kMbOk = 0x0,
    kMbOkCancel = 0x1,
    kMbAbortRetryIgnore = 0x2,
    kMbYesNoCancel = 0x3,
    kMbYesNo = 0x4,
    kMbRetryCancel = 0x5,
    kMbButtonMask = 0xF,
    kMbIconError = 0x10,
    kMbIconQuestion = 0x20,
    kMbIconWarning = 0x30,
    kMbIconInformation = 0x40,
    kMbIconMask = 0xF0,
    kMbDefButton2 = 0x100,
    kMbDefButton3 = 0x200,
    kMbDefButtonMask = 0xF00,
    kMbSystemModal = 0x1000,
    kMbTaskModal = 0x2000,
    kMbSetForeground = 0x10000,
    kMbTopmost = 0x40000,
};

enum : int {
    kIdOk = 1,
    kIdCancel = 2,
    kIdAbort = 3,
    kIdRetry = 4,
    kIdIgnore = 5,
    kIdYes = 6,
    kIdNo = 7
};

using MessageBoxHandler =
    std::function<int(const std::string& text, const std::string& title, unsigned flags)>;

// Installs the handler for the whole process; an empty one restores the
// console behaviour. Returns the previous handler.
MessageBoxHandler set_message_box_handler(MessageBoxHandler handler);

// True when a handler is installed, so that somebody can see a box and
// answer it; false for the console behaviour, where every box gets its
// default answer without anyone having seen it.
bool has_message_box_handler();

// Shows a box (or logs it) and returns the button code.
int message_box(const std::string& text, const std::string& title, unsigned flags);

// The answer a box with these flags gives when nobody is there to click.
int default_answer(unsigned flags) noexcept;

} // namespace plat
