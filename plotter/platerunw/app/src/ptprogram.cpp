// The program's spine: start-up in its fixed order, the work thread that
// runs one job or engine request from attaching the engine to the end, the
// engine attach and detach, the SCSI probe and transfer test, the log name.
//
// Threads: the calling thread runs start-up and then waits for the work
// thread's result; the work thread runs the job; the listen thread (parent
// messages) sets the process's kill event on an abort. Records filled by
// the command line are written before the work thread starts.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "KxDBWIN.h"
#include "KxErrors.h"
#include "KxImage.h"
#include "KxTracewin.h"
#include "platform/clock.h"
#include "platform/notify.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "ptlog.h"
#include "ptrun.h"
#include "ptscsi.h"
#include "pttexts.h"

namespace prun {

using ptcore::logl;

namespace {

constexpr uint32_t kErrUnknown = 20;
constexpr uint32_t kErrMemory = 2001;
constexpr const char* kTitle = "Platerun For Windows";

// The reserve retry pause for AttatchPlotter and the pass count for RunScsiTest. Both run on the
// work thread and read it without a lock, so it has to be set before RunPlaterun starts that
// thread.
ProgramWaits g_waits;

const char* ErrText(uint32_t code) {
    return KxErrToStr(static_cast<KxErrors::KxErrorT>(code));
}
// While this is empty GetLogFileName takes the time from plat::system_time; a clock set here
// decides both the weekday in the log's name and whether an old log is deleted.
std::function<plat::SystemTime()> g_log_clock;

// ------------------------------------------------------------ the log file
std::mutex g_log_mu;
// Guarded by g_log_mu together with g_log_name. Null means no file is open at the moment, not that
// logging is off: the next line opens it.
std::FILE* g_log_file = nullptr;
std::string g_log_name;

// The file is opened by the first line that arrives after a name is set, so a name that never gets
// a line leaves no file behind. Append mode lets several runs on one day share a log. If the open
// fails the line is dropped and the next one tries again. The flush after each line keeps what was
// written should the process die.
void LogToFile(const char*, const char* text) {
    std::lock_guard<std::mutex> lock(g_log_mu);
    if (!g_log_file && !g_log_name.empty())
        g_log_file = std::fopen((g_log_name + ".log").c_str(), "ab");
    if (!g_log_file) return;
    std::fputs(text ? text : "", g_log_file);
    std::fflush(g_log_file);
}

// The log file and the debug window, for a run with a debug level above 0
// that found the window running at start-up: every line goes to both.
void LogToFileAndWindow(const char* module, const char* text) {
    // The window gets its line before LogToFile takes g_log_mu, so a slow window does not hold up
    // other threads that are writing to the file.
    kxsup::KxDBLogToWindow(module, text);
    LogToFile(module, text);
}

// Leaves g_log_name as it is, so a line logged after this opens the same file again and appends to
// it.
void CloseLog() {
    std::lock_guard<std::mutex> lock(g_log_mu);
    if (g_log_file) std::fclose(g_log_file);
    g_log_file = nullptr;
}

// Without a name (the log folder was refused or could not be made) the log
// takes the debug log's own default name.
constexpr const char* kDefaultLogName = "KxDB";

// CloseLog takes g_log_mu itself and the mutex is not recursive, so it has to finish before the
// lock is taken here. The next line logged then opens the file under the new name.
void SetLogName(const std::string& name) {
    CloseLog();
    std::lock_guard<std::mutex> lock(g_log_mu);
    g_log_name = name.empty() ? kDefaultLogName : name;
}

// The print callback of the image library and the counters: a formatted
// line of at most 1024 characters, written when the debug level is at least
// `level`.
void LogPrintf(int level, const char* format, ...) {
    // The level is compared before the text is formatted, so suppressed lines cost little. A
    // negative level is dropped first, since the cast to unsigned is meant for values from 0 up.
    if (level < 0 || kxsup::KxDBGetLevel() < static_cast<uint32_t>(level)) return;
    char text[1025];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    va_end(args);
    // The finished text goes through "%s" because it may itself contain percent signs, which would
    // otherwise be taken as a format a second time.
    kxsup::KxDBprintf(static_cast<uint32_t>(level), kxsup::kKxDBFile, "%s", text);
}

int LogLevel() {
    return static_cast<int>(kxsup::KxDBGetLevel());
}

// ------------------------------------------------------------ texts
std::string Text(int id, const char* fallback, const char* identifier, const char* who = nullptr) {
    return PtText(id, fallback, identifier, who);
}
// `who` names the caller in the log line of a text that cannot be loaded.
std::string EndText(const char* who) {
    return Text(21, "Process Finished", "ID_PLATERUN_END_MSG", who);
}

// Needs the comms still running, so callers send it before Finish or EndCommsAndMemory.
void SendEnd(const char* who = nullptr) {
    ptSendParentMessage(0, 2, 0, EndText(who).c_str(), "");
}

// Months count from 1 while the table counts from 0: January gives (1 + 11) % 12 = 0 and December
// (12 + 11) % 12 = 11. The remainders also keep an odd clock value inside the tables.
std::string StartTimeText() {
    static const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};
    static const char* const kMonths[] = {"January",   "February", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};
    const plat::SystemTime t = plat::local_time();
    char text[96];
    std::snprintf(text, sizeof text, "%s,%s %02u %04u %02u:%02u:%02u", kDays[t.wDayOfWeek % 7],
                  kMonths[(t.wMonth + 11) % 12], t.wDay, t.wYear, t.wHour, t.wMinute, t.wSecond);
    return text;
}

// Turns a hook that was not installed into a log line and error 20, so a caller handles it like a
// failure of the hook itself. `name` serves the log line only.
template <typename F, typename... A> uint32_t call(const F& hook, const char* name, A&&... args) {
    if (!hook) {
        logl(0, "%s ERROR: not available", name);
        return kErrUnknown;
    }
    return hook(std::forward<A>(args)...);
}

// ------------------------------------------------------------ the process
struct Process {
    RunParams run;
    EngineConfigRequest config;
    CalRequest cal;
    uint32_t test_flags = 0;
    std::string start_time;
    // Receives the layout from the command line when no layout hook is installed; its area count
    // then helps ExecPlaterun decide whether there is anything to plot.
    RecordingLayout recorded;
    // Set by StartPlaterun once ptOpenMemory succeeds and cleared on closing, so ptCloseMemory
    // runs once although the clean-up is reached twice at the end of a job.
    bool memory_open = false;
};

// ExecPlaterun calls this directly and again through Finish, so it has to stay harmless when
// repeated. Nothing can be sent to the parent once it has run.
void EndCommsAndMemory(Process& p) {
    EndComms();
    SetCommsIds(0, 0);
    if (p.memory_open) ptCloseMemory();
    p.memory_open = false;
}

// Undoes StartPlaterun, whether start-up broke off or the job ended. The log callbacks are removed
// before CloseLog, because a late line reaching LogToFile would open the file again. The SCSI
// layer lets go of the kill event last.
void Finish(Process& p) {
    EndCommsAndMemory(p);
    PtInstrumentClose();
    kxsup::KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
    CloseLog();
    ptScsiSetKillEvent(nullptr);
}

// Makes the home folder the working directory, so relative paths used later resolve there. It runs
// before the log and the comms exist, which is why its failures appear in a message box instead of
// a parent message.
bool RegisterPlaterunClass() {
    const std::string home = PtHomeFolder();
    if (home.empty()) {
        plat::message_box(
            Text(37, "Environment variable STITCH_HOME or PLOTHOME undefined", nullptr), kTitle,
            plat::kMbOk | plat::kMbIconError | plat::kMbTaskModal);
        return false;
    }
    if (::chdir(home.c_str()) != 0) {
        char text[1024];
        std::snprintf(text, sizeof text, "%s %s %s",
                      Text(38, "Cannot set the working directory", nullptr).c_str(), home.c_str(),
                      std::strerror(errno));
        plat::message_box(text, kTitle, plat::kMbOk | plat::kMbIconError);
        return false;
    }
    return true;
}

// Start-up in its order; false when it ended: the run failed, except for a
// program started without arguments, which only logs that its command line
// was refused.
bool StartPlaterun(Process& p, const std::vector<std::string>& arguments, CommandLine& parser) {
    kxsup::KxDBUseSharedMutex(true);
    kxsup::KxDBRegisterCallbacks(&LogToFile, nullptr, nullptr, nullptr);
    KxImageRegisterDebugFn(&LogPrintf, &LogLevel);
    // A first name is needed before the command line is read, so that a refusal of the first pass
    // can be logged.
    SetLogName(GetLogFileName());
    kxsup::KxDBSetLevel(1);
    p.start_time = StartTimeText();

    // The kill event belongs to the process, not to the run. Left set by an earlier run, it would
    // abort this one at its first buffer read. It is cleared before the SCSI layer is given it.
    PtGlobalKill().reset();
    ptScsiSetKillEvent(&PtGlobalKill());
    PtInstallTextLoader();

    ptInitRunParams(&p.run);
    // The defaults from ptInitRunParams must be in place before this pass overwrites them. A
    // failure is only logged: the comms ids come from the run parameters, so no parent can be told
    // yet.
    if (const uint32_t e = parser.ProcessCommandLine(arguments, kFirstPass, p.start_time)) {
        logl(0, "Failed to process command line: %s", ErrText(e));
        Finish(p);
        return false;
    }
    // Worked out again after the first pass, so the folder GetLogPath gives by now is the one
    // used. SetLogName closes the earlier file.
    SetLogName(GetLogFileName());
    LogStartBanner(p.start_time);
    if (!bInstrumentInitProc(0, "PlaterunCounters", &LogPrintf, 8))
        logl(0, "WARNING:Failed to start performance instrumentation");
    // With both ids 0 no comms are started; one id other than 0 is enough to start them.
    if (p.run.own_id || p.run.parent_id) StartComms(p.run.own_id, p.run.parent_id);
    logl(1, "CommsID=0x%02X, ParentID=0x%02X", p.run.own_id, p.run.parent_id);
    ptSendParentMessage(0, 0, 0, Text(20, "Process Started", "ID_PLATERUN_START_MSG").c_str(), "");

    // Opened between the two passes. From here on a failure is sent to the parent, followed by the
    // end message, and only then does Finish close the comms that carry them.
    p.memory_open = ptOpenMemory();
    if (!p.memory_open) {
        ptSendParentMessage(1, static_cast<int>(kErrMemory), 0, ErrText(kErrMemory),
                            Text(34, "ptOpenMemory failed", "ID_PLATERUN_MEMORY_FAILED").c_str());
        SendEnd();
        Finish(p);
        return false;
    }
    if (const uint32_t e = parser.ProcessCommandLine(arguments, kSecondPass, p.start_time)) {
        ptSendParentMessage(1, static_cast<int>(e), 0, ErrText(e),
                            Text(33, "ProcessCommandLine failed", "ID_PLATERUN_COMMANDS").c_str());
        SendEnd();
        Finish(p);
        return false;
    }
    // The debug window shows the log too, when one is open already (none is
    // started for the run).
    if (kxsup::KxDBGetLevel() > 0 && kxsup::TracewindowRunning())
        kxsup::KxDBRegisterCallbacks(&LogToFileAndWindow, nullptr, nullptr, nullptr);
    KxImageRegisterDebugFn(&LogPrintf, &LogLevel);
    plat::set_current_thread_priority(ptSettings().thread_priority);
    SetRunThreadPriority(ptSettings().thread_priority);
    KxImageSetThreadPriorities(ptSettings().thread_priority);
    return true;
}

// The work thread's job; returns the exit code.
int ExecPlaterun(Process& p) {
    RunHooks& hooks = ptRunHooks();
    RunParams& run = p.run;
    uint32_t result = 0;
    const bool engine = !(run.flags & kRunNoScsi);
    // Stays true when AttatchPlotter fails, since it can fail after the device was opened and
    // DetachPlotter then closes it. The version and probe branches never attach, so they clear it.
    bool detach = true;

    // The first branch that matches wins: version, then probe, then a real job. A failed attach
    // leaves its error in `result` and skips straight to the clean-up; AttatchPlotter has already
    // reported it.
    if (run.flags & kRunVersion) {
        ptSendParentStatus(0, 20, 5000, kProgramVersion(), "");
        logl(1, "Platerun version : %s", kProgramVersion());
        detach = false;
    } else if (run.flags & kRunProbe) {
        ProbeScsi(run);
        detach = false;
    } else if ((result = AttatchPlotter(run)) == 0) {
        result =
            hooks.prepare ? hooks.prepare(run, p.cal, &ReportPrepareError, &PtGlobalKill()) : 0;
        if (result == 0) {
            // Says whether the run is finished after the configuration and version requests.
            // Set-configuration and read-version count only with an engine: with kRunNoScsi they
            // fall through, and the run may still go on to an engine request or to output.
            bool handled = true;
            if ((run.flags & kRunSetConfig) && engine) {
                if (p.config.bits & 0x08)
                    result = call(hooks.wait_for_plotter, "waitForPlotter", 1);
                // A failed wait keeps the configuration from being applied. ReportError ignores 0,
                // so it can follow without a test.
                if (!result) result = call(hooks.apply_config, "ApplyPlotterConfig", run, p.config);
                ReportError(result, "Failed to set plotter config");
            } else if ((run.flags & kRunPlotVersion) && engine) {
                std::string version;
                if (hooks.read_version)
                    result = hooks.read_version(version);
                else
                    result = call(hooks.read_version, "ReadPlotterVersion", version);
                // The version text is cut to 255 characters before it is sent.
                if (!result) ptSendParentMessage(0, 20, 5000, version.substr(0, 255).c_str(), "");
                ReportError(result, "");
            } else if (run.flags &
                       (kRunGetSave | kRunGetSaveEx | kRunGetOnTimes | kRunGetHealthCheck)) {
                result = call(hooks.config_report, "configuration report", run, p.config);
            } else {
                handled = false;
            }
            if (!handled && (run.flags & kRunEngineRequest)) {
                // The values handed to waitForPlotter before the action, where 0 means no wait.
                // Most requests wait once with 5. Request 1 uses 0x15 when its number is
                // kCalCheck, and request 3 waits with 0x27 and then, if that succeeded, with 5.
                int first = 5, second = 0;
                switch (p.cal.request) {
                case 1:
                    first = p.cal.number == kCalCheck ? 0x15 : 5;
                    break;
                case 3:
                    first = 0x27;
                    second = 5;
                    break;
                case 8:
                case 11:
                case 17:
                case 18:
                case 19:
                case 20:
                    first = 0;
                    break;
                default:
                    break;
                }
                if (first) result = call(hooks.wait_for_plotter, "waitForPlotter", first);
                if (!result && second)
                    result = call(hooks.wait_for_plotter, "waitForPlotter", second);
                if (!result && engine)
                    result = call(hooks.calibrate_action, "DoCalibrateAction", p.cal);
                // These two codes go to the engine error hook when there is one, the same choice
                // ReportError makes. Other failures carry the text from file_store_text, or an
                // empty text without that hook.
                if (result == 2016 || result == 2024) {
                    if (hooks.report_engine_error)
                        hooks.report_engine_error(result, "");
                    else
                        ReportError(result, "");
                } else if (result) {
                    const std::string text =
                        hooks.file_store_text ? hooks.file_store_text(p.cal) : "";
                    ptSendParentMessage(1, static_cast<int>(result), 0, ErrText(result),
                                        text.c_str());
                    logl(0, "calibration failed for %s %s", p.cal.text1.c_str(),
                         p.cal.text2.c_str());
                }
                // A request that succeeded goes on to the output (transfer
                // test, autoloader, images); only an error ends the run here.
                handled = result != 0;
            }
            if (!handled) {
                // The sources are asked in order: the has_expose_areas hook, then the expose_list
                // hook, and the recorded layout only when neither is installed. An installed hook
                // that says there are no areas is final, whatever the layout recorded.
                const bool areas = hooks.has_expose_areas ? hooks.has_expose_areas()
                                   : hooks.expose_list    ? !hooks.expose_list().empty()
                                                          : p.recorded.areas > 0;
                if (!areas) {
                    if ((run.flags & kRunTest) && engine) {
                        result = RunScsiTest(run.own_id, run.parent_id, p.test_flags);
                        ReportError(result, "");
                    }
                    if ((run.flags & kRunAutoload) && engine) {
                        result = plotterAutoLoadCommand(run.autoload_command);
                        ReportError(result, "");
                    }
                } else {
                    uint32_t engine_error = 0;
                    // An installed run_plot hook takes precedence over the built-in runPlot, which
                    // needs expose_list to supply its areas. With neither hook, call logs the lack
                    // and gives error 20.
                    if (!hooks.run_plot && hooks.expose_list)
                        result = runPlot(hooks.expose_list(), run, &engine_error);
                    else
                        result = call(hooks.run_plot, "runPlot", run, p.cal, &engine_error);
                    ReportError(result, "Plot failed");
                }
            }
        }
    }
    if (detach) DetachPlotter(run);

    logl(1, "ExecPlaterun INFO:Deleting parameters..");
    if (hooks.destroy)
        if (const uint32_t e = hooks.destroy())
            ptSendParentMessage(1, static_cast<int>(e), 0, ErrText(e),
                                "non-fatal from ptDestroyParams");
    // Sent while the comms are still up; the next line ends them. A failure of the destroy hook
    // just before is reported but leaves `result`, and so the exit code, alone.
    SendEnd("ExecPlaterun");
    EndCommsAndMemory(p);
    logl(1, "ExecPlaterun INFO:last debug message before closing");
    Finish(p);
    // The exit code tells only success from failure, so error 2001 and error 20 both end as -1.
    // The code itself reaches the parent through the messages.
    return result ? -1 : 0;
}

} // namespace

// One set for the process, created at the first call. Hooks are read without a lock, so they have
// to be installed before RunPlaterun; the layout hook is read before the command line is parsed.
RunHooks& ptRunHooks() {
    static RunHooks hooks;
    return hooks;
}

void SetProgramWaits(const ProgramWaits& waits) {
    g_waits = waits;
}

void SetLogClock(std::function<plat::SystemTime()> clock) {
    g_log_clock = std::move(clock);
}

// Gives the name without ".log", which LogToFile adds, or an empty string when the folder was
// refused or could not be made, for which SetLogName puts in the default. The weekday in the name
// gives seven logs that are used in turn.
std::string GetLogFileName() {
    static const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    const plat::SystemTime now = g_log_clock ? g_log_clock() : plat::system_time();
    std::string name;
    if (const char* folder = GetLogPath()) {
        name = folder;
        std::string dir = name;
        // Trailing separators are taken off for the folder checks only. `name` keeps the folder as
        // given and "PRUN_" is joined on directly, so the separator must come from GetLogPath:
        // "/logs/" on a Monday gives "/logs/PRUN_MON".
        while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\'))
            dir.pop_back();
        struct stat st {};
        // The length test leaves out an empty path and the root "/", which need no creating.
        if (dir.size() > 1 && ::stat(dir.c_str(), &st) != 0) {
            const std::string question =
                Text(10, "Create the directory:", "ID_PLATERUN_CREATEDIR_ENQUIRY") + dir;
            if (plat::message_box(question, kTitle, plat::kMbOkCancel) != plat::kIdOk) return "";
            // Only the folder itself is made, not its missing parents; one
            // that is there already passes.
            std::error_code ec;
            std::filesystem::create_directory(dir, ec);
            if (ec && !std::filesystem::is_directory(dir)) {
                plat::message_box("\n" +
                                      Text(11, "Failed to create the directory:",
                                           "ID_PLATERUN_CREATEDIR_FAILED") +
                                      dir,
                                  kTitle, plat::kMbOk);
                return "";
            }
        }
    }
    name += "PRUN_";
    name += kDays[now.wDayOfWeek % 7];
    struct stat st {};
    const std::string file = name + ".log";
    if (::stat(file.c_str(), &st) == 0) {
        plat::SystemTime written;
        plat::file_time_to_system_time(
            plat::file_time_from_unix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)),
            written);
        // A log last written on another date is last week's or older and is deleted, so the day
        // starts a new one. On Monday the 10th a PRUN_MON.log from the 3rd goes, while one written
        // earlier on the 10th stays and is appended to.
        if (written.wDay != now.wDay || written.wMonth != now.wMonth) ::unlink(file.c_str());
    }
    return name;
}

// Returns true only when it set PLOTHOME; a value already present is kept. It changes the
// environment, so it belongs before other threads start and before RunPlaterun looks up the home
// folder.
bool SetPlotHomeFromProgram(const std::string& program_path) {
    if (std::getenv("PLOTHOME")) return false;
    const std::filesystem::path folder = std::filesystem::path(program_path).parent_path();
    std::error_code ec;
    if (!std::filesystem::exists(folder / "Controller", ec) &&
        !std::filesystem::exists(folder / "controller.exe", ec))
        return false;
    // The home is the folder above the program's: with "/opt/p/bin/prog" and
    // "/opt/p/bin/Controller" present it is "/opt/p". A relative "bin/prog" has nothing above
    // "bin", so the result is empty and nothing is set.
    const std::string home = folder.parent_path().string();
    if (home.empty()) return false;
    return ::setenv("PLOTHOME", home.c_str(), 1) == 0;
}

// Handed to the prepare hook as its way to report. It returns the code it was given, so an error
// can be reported and returned in one statement. Text beyond 1024 characters is cut, and a null
// format gives an empty text.
uint32_t ReportPrepareError(uint32_t code, uint32_t, const char* format, ...) {
    char text[1025];
    text[0] = '\0';
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    ptSendParentMessage(1, static_cast<int>(code), 0, ErrText(code), text);
    return code;
}

// Code 0 does nothing, so callers may pass a result without testing it. Codes 2016 and 2024 go to
// the engine error hook if one is installed, and otherwise to the parent like the rest.
void ReportError(uint32_t code, const char* text) {
    if (!code) return;
    RunHooks& hooks = ptRunHooks();
    if ((code == 2016 || code == 2024) && hooks.report_engine_error) {
        hooks.report_engine_error(code, text);
        return;
    }
    ptSendParentMessage(1, static_cast<int>(code), 0, ErrText(code), text ? text : "");
}

// Opens the device, waits until it is ready, checks that it is a plotter and then reserves it.
// Each failure is reported here, so the caller must not report it again. A failure after the open
// leaves the device open for DetachPlotter to close.
uint32_t AttatchPlotter(const RunParams& params) {
    if (params.flags & kRunNoScsi) return 0;
    if (const uint32_t e = ptScsiOpen(params.scsi_bus, params.host_id, params.target_id, false)) {
        ptSendParentMessage(
            1, static_cast<int>(e), 0, ErrText(e),
            Text(29, "Failed to open SCSI device", "ID_PLATERUN_SCSI_OPEN", "AttatchPlotter")
                .c_str());
        return e;
    }
    if (const uint32_t e = ptScsiWaitReady()) {
        ptSendParentMessage(
            1, static_cast<int>(e), 0, ErrText(e),
            Text(30, "Device not ready", "ID_PLATERUN_DEVICE_NOT_READY", "AttatchPlotter").c_str());
        return e;
    }
    if (const uint32_t e = call(ptRunHooks().is_plotter, "isPlotter", params)) {
        ReportError(e, "");
        return e;
    }
    logl(1, "Reserving plotter");
    uint32_t result = 0;
    // Up to 20 attempts, with a pause of reserve_retry_ms after each failed one. Failures on the
    // way stay silent; only the result of the last attempt is reported.
    for (int attempt = 0; attempt < 20; ++attempt) {
        result = ptScsiReserve();
        if (!result) break;
        plat::sleep_ms(g_waits.reserve_retry_ms);
    }
    ReportError(result, "reserve failed");
    return result;
}

uint32_t DetachPlotter(const RunParams& params) {
    if (params.flags & kRunNoScsi) return 0;
    uint32_t released = ptScsiRelease();
    // A failed release is tried once more, and the second result is the one reported. The device
    // is closed either way, and the return value is that of the close.
    if (released) released = ptScsiRelease();
    ReportError(released, Text(32, "release failed", "ID_PLATERUN_SCSI_RELEASE").c_str());
    const uint32_t closed = ptScsiClose();
    if (closed)
        ptSendParentMessage(
            1, static_cast<int>(closed), 0, ErrText(closed),
            Text(31, "Error closing SCSI device", "ID_PLATERUN_SCSI_CLOSE").c_str());
    return closed;
}

// Reports one message for each device that answers an inquiry, over buses 0 to 7. A bus that
// cannot be opened is passed over, and so is a target that cannot be selected or does not answer.
void ProbeScsi(const RunParams&) {
    kxsup::KxDBSetLevel(2);
    logl(1, "******* Probeing SCSI please wait...");
    bool found = false;
    for (uint8_t bus = 0; bus < 8; ++bus) {
        if (ptScsiOpen(bus, 7, 6, true) != 0) continue;
        // Targets stop at 6 because 7 is the host id the bus was opened with.
        for (uint8_t target = 0; target <= 6; ++target) {
            if (ptScsiSetTarget(bus, target) != 0) continue;
            uint8_t inquiry[512] = {};
            uint32_t length = sizeof inquiry;
            if (ptScsiInquiry(inquiry, &length) != 0) continue;
            found = true;
            char text[128];
            int at = std::snprintf(text, sizeof text, "%d %d %d ", bus, 7, target);
            // In standard inquiry data the vendor, product and revision texts start at byte 8.
            // Copying stops at a zero byte or at the end of the data received. The prefix, such as
            // "0 7 3 ", is 6 characters and at most 40 follow, so the text fits its 128 bytes.
            for (uint32_t i = 8; i < 48; ++i) {
                const char c = i < length ? static_cast<char>(inquiry[i]) : '\0';
                if (!c) break;
                text[at++] = c;
            }
            text[at] = '\0';
            ptSendParentMessage(0, 26, 0, text, "");
        }
        ptScsiClose();
    }
    if (!found)
        ptSendParentMessage(0, 20, 0,
                            Text(35, "No Devices Found", "ID_PLATERUN_NO_DEVICES").c_str(), "");
    logl(1, "******* Probe complete");
}

uint32_t RunScsiTest(uint16_t own_id, uint16_t parent_id, uint32_t test_flags) {
    constexpr uint32_t kBytes = 1048576;
    ProgressMonitor* progress = nullptr;
    if (const uint32_t e = CreateProgress(own_id, parent_id, 0, 256, nullptr, 0, &progress)) {
        logl(0, "Failed to InitProgress");
        return e;
    }
    uint32_t mask = 0, limit = 0;
    if (const uint32_t e = ptScsiGetAlignment(&mask, &limit)) {
        logl(0, "Failed to get scsi alignment");
        // Mends a monitor left running: its thread would go on sending
        // progress to the parent after the test has failed, past the end
        // message (the run closes its comms only after it), and would still
        // run while the process ends.
        EndProgress(&progress);
        return e;
    }
    // The mask is one less than the alignment: a mask of 3 gives 4, and a mask of 0 asks for no
    // alignment.
    const uint32_t alignment = mask ? mask + 1 : 0;
    AlignedBuffer out, in;
    uint32_t result = 0;
    // The second buffer is tried only if the first was obtained, and each flag later decides
    // whether its buffer is freed, so a half-finished allocation is cleaned up correctly.
    const bool have_out = AllocateBuffer(alignment, 1, kBytes, &out);
    const bool have_in = have_out && AllocateBuffer(alignment, 1, kBytes, &in);
    if (!have_out || !have_in) result = kErrMemory;
    uint64_t bytes = 0, nanoseconds = 0, differ = 0;
    // A mark that cannot be set is sent here and ends the test: the closing
    // report below is for the passes and the buffers only.
    bool reported = false;
    if (!result) {
        // The mark is set to the transfer size before the passes and put back to 0 at the end,
        // also when a pass fails.
        result = ptWriteBufferMark(kBytes);
        if (result) {
            ReportError(result, "");
            reported = true;
        }
    }
    uint8_t pattern = 0xAA;
    for (int pass = 0; pass < g_waits.test_passes && !result; ++pass) {
        if (test_flags & kTestVerify) {
            // Inverted before each fill, so pass 0 writes 0x55, pass 1 writes 0xAA and so on. Each
            // bit is tried both ways, and data left over from the pass before would not match.
            pattern = static_cast<uint8_t>(~pattern);
            std::memset(out.data, pattern, kBytes);
        }
        SetProgress(progress, pass);
        uint64_t t0 = 0, t1 = 0;
        if (test_flags & kTestWrite) {
            GetNanoSeconds(&t0);
            result = ptWriteBuffer(out.data, 1, 1, 0, kBytes);
            GetNanoSeconds(&t1);
            nanoseconds += t1 - t0; // GetNanoSeconds already counts nanoseconds
            // Written and read bytes are added up together: 10 passes with both directions count
            // 20 MiB. A failed transfer is counted too, but then no rate is sent.
            bytes += kBytes;
        }
        if ((test_flags & kTestRead) && !result) {
            GetNanoSeconds(&t0);
            result = ptReadBuffer(in.data, 1, 1, 0, kBytes);
            GetNanoSeconds(&t1);
            nanoseconds += t1 - t0; // GetNanoSeconds already counts nanoseconds
            bytes += kBytes;
        }
        if ((test_flags & kTestVerify) && !result)
            for (uint32_t i = 0; i < kBytes; ++i)
                differ += out.data[i] != in.data[i];
    }
    if (differ)
        ptSendParentMessage(0, 20, 0,
                            Text(36, "Failed to verify", "ID_PLATERUN_VERIFY_FAIL").c_str(), "");
    if (!result)
        ptSendParentMessage(0, 20, 0,
                            ("Scsi Data Rate: " + FormatDataRate(bytes, nanoseconds)).c_str(), "");
    else if (!reported)
        ptSendParentMessage(1, static_cast<int>(result), 0, ErrText(result), "");
    EndProgress(&progress);
    if (have_out) FreeBuffer(&out);
    if (have_in) FreeBuffer(&in);
    (void)ptWriteBufferMark(0);
    return result;
}

// Runs the whole program and returns its exit code. The job has its own thread so that this one
// can serve `loop`; without a loop it just waits. On the normal path the clean-up is done by the
// work thread in ExecPlaterun.
int RunPlaterun(const std::vector<std::string>& arguments, MainLoop* loop) {
    // A start-up that ends before the work thread is a failed run (-1),
    // except a start without arguments: that only writes to the log.
    constexpr int kFailed = -1;
    if (!RegisterPlaterunClass()) return kFailed;
    Process p;
    RunHooks& hooks = ptRunHooks();
    LayoutTarget* layout = hooks.layout ? hooks.layout : &p.recorded;
    // The parser writes through these pointers in both passes, so `p` has to outlive it and must
    // not be moved.
    CommandLine parser(ParseTargets{&p.run, &p.config, &p.cal, &p.test_flags, layout});
    if (!StartPlaterun(p, arguments, parser)) return arguments.empty() ? 0 : kFailed;
    int code = 0;
    // The thread uses `p` and `code` by reference from this stack frame, so the function must not
    // return before the thread has ended. Quitting the loop is what lets loop->run come back.
    auto worker = plat::start_thread(
        [&p, &code, loop] {
            code = ExecPlaterun(p);
            if (loop) loop->quit();
            return 0u;
        },
        "ExecPlaterun");
    // Start-up has already succeeded here, so its comms, memory and log are undone by Finish,
    // after the error and end messages are sent.
    if (!worker) {
        ptSendParentMessage(
            1, static_cast<int>(kErrUnknown), 0, ErrText(kErrUnknown),
            Text(28, "Failed to start the PlaterunW thread.", "ID_PLATERUN_THREAD_FAILED").c_str());
        SendEnd();
        Finish(p);
        return kFailed;
    }
    if (loop) loop->run();
    // Even after the loop has ended the thread may still be finishing; `code` is read only once it
    // is done.
    plat::wait(*worker, plat::kInfinite);
    return code;
}

} // namespace prun
