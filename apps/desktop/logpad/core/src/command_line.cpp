/*
 * Sorts the program's arguments into the file, the search text and the flags of a CommandLine in
 * one pass. The switch named last stays current and decides where the words after it go. The pass
 * starts at entry 0, so a bare path counts as the file.
 */
#include "logpad/command_line.h"

#include <strings.h>

#include "platform/notify.h"

namespace logpad {

namespace {

enum class Kind { String, Flag };

struct Switch {
    const char* name;
    Kind kind;
};

// ParseCommandLine picks its fields by position in this table, so a new or moved entry needs the
// value and flag lambdas changed with it.
constexpr Switch kSwitches[] = {
    {"f", Kind::String},           {"search", Kind::String},      {"maximise", Kind::Flag},
    {"nocheckupdate", Kind::Flag}, {"maximisechild", Kind::Flag},
};

int SwitchIndex(const std::string& name) {
    for (int i = 0; i < int(std::size(kSwitches)); ++i)
        if (strcasecmp(name.c_str(), kSwitches[i].name) == 0) return i;
    return -1;
}

} // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    int current = 0;
    auto value = [&](int index) -> std::string* {
        return index == 0 ? &line.file : index == 1 ? &line.search : nullptr;
    };
    auto flag = [&](int index) -> bool* {
        return index == 2 ? &line.maximise : index == 3 ? &line.noCheckUpdate : &line.maximiseChild;
    };
    for (const std::string& arg : args) {
        bool isFlag = false;
        if (!arg.empty() && (arg[0] == '-' || arg[0] == '/')) {
            const std::string name = arg.substr(1);
            const int index = SwitchIndex(name);
            if (index >= 0) {
                current = index;
                isFlag = true;
            } else if (arg[0] == '-') {
                // An unknown word after a slash gets no message: it may be a full path, and is
                // handled like a plain word.
                plat::message_box(name, "Logpad Bad Parameter", plat::kMbOk | plat::kMbIconError);
                isFlag = true;
            }
        }
        if (kSwitches[current].kind == Kind::Flag) {
            *flag(current) = true;
        } else if (!isFlag) {
            std::string& v = *value(current);
            // Words are joined by one space: my and log.txt give "my log.txt".
            v += v.empty() ? arg : " " + arg;
        }
    }
    line.openFile = !line.file.empty();
    return line;
}

} // namespace logpad
