#pragma once
// Child processes, started with an argument vector (never through a shell),
// waited for like any other object and ended on request; and the identity
// of a process (its id and start time) with which the named objects tell a
// living holder from one that has died.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync.h"

namespace plat {

struct ProcessOptions {
    // Folder the child starts in; empty: the caller's.
    std::string working_dir;
    // Extra "NAME=value" entries laid over the caller's environment.
    std::vector<std::string> environment;
    // The child reads its standard input from the null device instead of
    // sharing the caller's.
    bool null_input = false;
    // The child gets a session of its own (no controlling terminal) and its
    // standard streams on the null device.
    bool detached = false;
    // Nice level the child starts at, set before it runs the program (best
    // effort; raising the priority needs the right to do so). 0: normal
    // priority (nice 0) when the caller's priority class is normal or above,
    // whatever the calling thread runs at; the class's level when the class
    // is below normal or idle.
    int nice = 0;
    // The child starts at normal priority (nice 0) whatever the caller's
    // class; `nice` is then not used.
    bool normal_priority = false;
    // The child inherits no descriptors but its standard streams (0, 1, 2),
    // whatever the caller's libraries left open without close-on-exec.
    bool standard_streams_only = false;
};

// A started child. The handle is signalled when the child has ended; it stays
// valid while anyone holds it.
class ProcessHandle : public Waitable {
public:
    ~ProcessHandle() override;
    int pid() const { return pid_; }
    // kStillActive (259) while running; the exit status afterwards. A child
    // ended by a signal reports the code given to terminate(), or 0xC0000000
    // plus the signal number when something else ended it.
    uint32_t exit_code() const;
    bool running() const;
    // Ends the child at once (it gets no chance to clean up) and makes
    // `exit_code` its exit code. False (last error set) when it could not be
    // signalled; true also when it had already ended.
    bool terminate(uint32_t exit_code);

protected:
    bool ready_for(uint64_t self) const override;
    bool take(uint64_t self) override;

private:
    friend std::shared_ptr<ProcessHandle>
    start_program(const std::string&, const std::vector<std::string>&, const ProcessOptions&);
    ProcessHandle() = default;
    static void reap(std::shared_ptr<ProcessHandle> self);
    int pid_ = 0;
    bool finished_ = false;    // guarded by the wait lock
    uint32_t exit_code_ = 259; // still active
    uint32_t terminate_code_ = 0;
    bool terminated_ = false;
};

// Starts argv[0] with the arguments argv[1..]. A program without a folder is
// looked up in PATH; a program given as "Name.exe" that does not exist runs
// "Name". Returns null (last error set: 2 when the program is missing, 5 when
// the file found may not be run) when the child could not be started.
std::shared_ptr<ProcessHandle> start_process(const std::vector<std::string>& argv,
                                             const ProcessOptions& options = {});

// The file that start_process runs for a program name (the PATH search and
// the "Name.exe" convention), or "" when it would find none.
std::string find_program(const std::string& name);

// As start_process, but runs the file `program` (looked up the same way)
// and hands the child `argv` as it stands: argv[0] is only the name the
// child sees as its own, any word (even an empty one).
std::shared_ptr<ProcessHandle> start_program(const std::string& program,
                                             const std::vector<std::string>& argv,
                                             const ProcessOptions& options = {});

// Splits an argument text for start_process: white space separates
// arguments; a double quote starts and ends a quoted part that may hold
// blanks (the quotes are dropped; "" is an empty argument). Nothing else is
// special: no shell ever sees the text.
std::vector<std::string> split_arguments(const std::string& text);

// Full path of the running program ("" when it cannot be read).
std::string current_program_path();

// Start time of a process in clock ticks since boot, 0 when it does not exist.
uint64_t process_start_time(int pid);
// True when the process `pid` runs and started at `start_time` (so a reused
// id does not count), and, when `tid` is not 0, its thread `tid` still runs.
bool process_alive(int pid, uint64_t start_time, int tid = 0);

// This process's id and start time, read once.
int current_process_id() noexcept;
// The id of the process that started this one (its parent now: 1 or a
// subreaper once the parent has ended).
int parent_process_id() noexcept;
uint64_t current_process_start_time();

} // namespace plat
