/*
 * Answers a message box with the installed handler, or without one by a scripted name or the
 * default button, writing the box to stderr. The handler and the script's position are shared and
 * guarded by one mutex, which message_box holds only while it picks the source of the answer. A
 * script entry is used up only by a box with more than one button and no handler.
 */
#include "platform/notify.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace plat {
namespace {
std::mutex g_handler_lock;
// Callers hold g_handler_lock for as long as they use the reference.
MessageBoxHandler& handler() {
    static MessageBoxHandler h;
    return h;
}
// The list of unattended answers and how far it has been used; read again
// when the variable changes.
struct ScriptedAnswers {
    std::string source;
    std::vector<std::string> names;
    std::size_t next = 0;
};
ScriptedAnswers g_answers; // guarded by g_handler_lock

// Indexed by answer code; slot 0 is null, so a code used here must name a button.
const char* const kButtonNames[] = {nullptr, "OK",     "Cancel", "Abort",
                                    "Retry", "Ignore", "Yes",    "No"};

std::string lower(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The next scripted name for a box with a choice, or empty when none is left.
std::string next_scripted_answer() {
    const char* env = std::getenv("PLATE_BOX_ANSWERS");
    const std::string source = env ? env : "";
    // Only a changed value restarts the list; setting the same text again keeps the position.
    if (source != g_answers.source) {
        g_answers = ScriptedAnswers{source, {}, 0};
        std::string word;
        // The added comma ends the last word: "Yes, no" gives "Yes" and "no", and empty words are
        // dropped.
        for (char c : source + ",") {
            if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
                if (!word.empty()) g_answers.names.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
    }
    if (g_answers.next >= g_answers.names.size()) return {};
    return g_answers.names[g_answers.next++];
}

// The buttons of a box, as answer codes.
std::vector<int> buttons_of(unsigned flags) {
    switch (flags & kMbButtonMask) {
    case kMbOkCancel:
        return {kIdOk, kIdCancel};
    case kMbAbortRetryIgnore:
        return {kIdAbort, kIdRetry, kIdIgnore};
    case kMbYesNoCancel:
        return {kIdYes, kIdNo, kIdCancel};
    case kMbYesNo:
        return {kIdYes, kIdNo};
    case kMbRetryCancel:
        return {kIdRetry, kIdCancel};
    default:
        return {kIdOk};
    }
}

} // namespace

MessageBoxHandler set_message_box_handler(MessageBoxHandler h) {
    std::lock_guard<std::mutex> g(g_handler_lock);
    MessageBoxHandler previous = std::move(handler());
    handler() = std::move(h);
    return previous;
}

bool has_message_box_handler() {
    std::lock_guard<std::mutex> g(g_handler_lock);
    return static_cast<bool>(handler());
}

int default_answer(unsigned flags) noexcept {
    static const int kButtons[][3] = {
        {kIdOk, kIdOk, kIdOk},      {kIdOk, kIdCancel, kIdCancel}, {kIdAbort, kIdRetry, kIdIgnore},
        {kIdYes, kIdNo, kIdCancel}, {kIdYes, kIdNo, kIdNo},        {kIdRetry, kIdCancel, kIdCancel},
    };
    unsigned set = flags & kMbButtonMask;
    if (set > 5) set = 0;
    // The default button's index, 0 to 2. Two-button rows repeat their last button, so index 2 in
    // the Yes/No row gives No.
    unsigned which = (flags & kMbDefButtonMask) >> 8;
    if (which > 2) which = 0;
    return kButtons[set][which];
}

int message_box(const std::string& text, const std::string& title, unsigned flags) {
    MessageBoxHandler h;
    std::string scripted;
    const std::vector<int> buttons = buttons_of(flags);
    {
        std::lock_guard<std::mutex> g(g_handler_lock);
        h = handler();
        if (!h && buttons.size() > 1) scripted = next_scripted_answer();
    }
    // Called without the lock, so a handler may itself open a box or replace the handler.
    if (h) return h(text, title, flags);
    int answer = default_answer(flags);
    // A scripted name that fits no button is still used up, and the default stands.
    for (int b : buttons)
        if (!scripted.empty() && lower(scripted) == lower(kButtonNames[b])) answer = b;
    std::fprintf(stderr, "[%s] %s\n", title.c_str(), text.c_str());
    if (buttons.size() > 1)
        std::fprintf(stderr, "[%s] answer: %s\n", title.c_str(), kButtonNames[answer]);
    std::fflush(stderr);
    return answer;
}

} // namespace plat
