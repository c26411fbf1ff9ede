#pragma once
// Command lines of the two reference children of the spool engine.
//
// childproc: -id n, -pid n, up to 16 jobs as -fl path (offset = position
// among the job arguments) or -flx n path (offset n), -time n, -error,
// -status, -ChangeQueue string, -Parallel, -nojobs, -quitsleep n; options
// compared ignoring case, a value is the next argument.
// keepproc: -id n, -pid n, -fl path, -startsleep n, -quitsleep n; a value
// is not taken when it begins with "-"; everything else is skipped.
#include <cstdint>
#include <string>
#include <vector>

namespace childproc {

constexpr int kMaxJobs = 16;

struct ChildArgs {
    uint16_t base = 0;
    uint16_t parent = 0;
    bool haveBase = false;
    bool haveParent = false;
    std::vector<int> jobOffsets; // at most kMaxJobs
    bool usedFl = false;
    bool usedFlx = false;
    int time = 3;
    bool error = false;
    bool status = false;
    bool changeQueue = false;
    std::string changeQueueName;
    bool parallel = false;
    bool noJobs = false;
    int quitSleep = -1;
};

enum class ChildParse {
    Run,         // a usable command line
    Usage,       // missing -id, -pid or job, a missing value, or a 17th job
    BothJobForms // -fl and -flx together
};

// Parses argv[1..]; the console echo of each argument goes to `echo` when
// it is not null.
ChildParse ParseChildArgs(const std::vector<std::string>& args, ChildArgs& out,
                          std::string* echo = nullptr);

struct KeepArgs {
    uint16_t base = 0;
    uint16_t parent = 0;
    std::string jobFile;
    int startSleep = -1;
    int quitSleep = -1;
};

// Parses argv[1..]; false when there is no argument at all (usage).
bool ParseKeepArgs(const std::vector<std::string>& args, KeepArgs& out);

// The usage texts, as the message boxes show them.
std::string ChildUsageText(int time);
std::string KeepUsageText();

} // namespace childproc
