#pragma once
// The test host's display-free logic: the texts it shows and logs, the
// start-up decisions (log header, older settings, language), the state of a
// test page between a start and the two end messages, the plate and strip
// arithmetic and the error report mail. The windows in rigbench/host/src
// only show what these functions decide.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "KxErrors.h"
#include "KxTime.h"
#include "rigbench/ComponentTest.h"
#include "rigbench/RigbenchRecords.h"

class CKxPrefs;

namespace RigbenchHost {

// One log statement: the kind (" INFO: ", " WARNING: ", " ERROR: " or
// empty) and the text, at the level.
void LogLine(unsigned level, const char* kind, const std::string& text);

// --- identity, registry and start-up ------------------------------------------

// The single-instance name of the host's main window.
inline constexpr const char* kInstanceClass = "Rigbench{3DA93F4F-7A97-47de-B54B-5CF59D1730BE}";
// The suite's machine key whose version the log header names.
inline constexpr const char* kSuiteKey = "SOFTWARE\\Corvane Designs\\Vessik";

// A program the host closes before it opens its window.
struct CloseTarget {
    const char* windowClass;
    const char* program;
    int checkProgram;
};
// The console's engine controller (only that program), the spool console and
// the plate imager, in the order they are closed.
const std::vector<CloseTarget>& ProgramsToClose();

// The log header: "Software Version:<ProductVersion> SP <SPVersion>", or
// the reason the version could not be read ("Unable to get software
// version: " and the error text when the key is missing).
std::string LogHeaderText();

// The older installations whose settings the first-load dialog offers: the
// sub-keys of the product's user key other than the current version, sorted.
// The registry's error when the key cannot be opened.
KxErrors::KxErrorT ListOlderVersions(CKxPrefs& prefs, const char* currentVersion,
                                     std::vector<std::string>& out);
// Copies the settings of an older version to the current one.
KxErrors::KxErrorT CopyVersionSettings(const char* product, const char* from, const char* to);

// setlocale for all categories with the language; a name the runtime does
// not know keeps the current locale. The locale then in force.
std::string ApplyLanguage(const std::string& language);

// The main window's tab to select: the saved index when it names one of
// `tabCount` tabs, else the first (a tab saved by an engineer may be past a
// non-engineer's last one).
int SelectedTabIndex(int saved, int tabCount);

// The About box's version label: the program file's version followed, when
// there is a service-pack text, by " [ SP", the text and " ] "; "Unknown"
// when the version could not be read.
std::string AboutVersionText(bool versionRead, const std::string& version,
                             const std::string& servicePack);

// Logs the shutdown banner and the whole error stack when it holds errors;
// then the two closing lines. Returns whether the stack held errors.
bool LogShutdown();

// --- test pages ------------------------------------------------------------------

// The start record of a run.
CComponentStart BuildStart(int poke, int repeat, int bench, int repeatCount);

// The repeat count a start passes on: 1 without repeat, -1 (endless) for a
// repeat count of 0, else the count.
int StartCount(int repeat, int repeatCount);

// The flags of a test page between a start and the two end messages (the
// test's 0x8009 and the timer's 0x8016): the controls come back only when
// both have arrived, in either order.
class CTestPageState {
public:
    // A start: clears the test-running, timer-running and cancel-requested
    // flags (the error dump is armed later, once the start goes ahead).
    void ClearFlags();
    // RunTest's answer; a test that did not start leaves only the timer.
    void Started(bool testRunning, bool timerRunning);
    // 0x8009 / 0x8016: true when the controls are to be enabled now.
    bool TestEnded();
    bool TimerEnded();
    void RequestCancel() { m_bCancelRequested = true; }

    bool TestRunning() const { return m_bTestRunning; }
    bool TimerRunning() const { return m_bTimerRunning; }
    bool CancelRequested() const { return m_bCancelRequested; }
    bool Busy() const { return m_bTestRunning || m_bTimerRunning; }

    // An error message: whether this error opens a dump (and becomes the
    // status detail); the dump is then disarmed until 0x8012.
    bool DumpArmed() const { return m_bDumpArmed; }
    bool TakesDetail() const { return m_bDumpArmed || !m_bTestRunning; }
    void DisarmDump() { m_bDumpArmed = false; }
    void RearmDump() { m_bDumpArmed = true; }

private:
    bool m_bTestRunning = false;
    bool m_bTimerRunning = false;
    bool m_bCancelRequested = false;
    bool m_bDumpArmed = false;
};

// The log lines of an error message: with the dump armed framed by the
// begin and end lines; "While testing: <title> : <english>[ <text>]", then
// the stack text.
std::vector<std::string> ErrorDumpLines(bool armed, const std::string& title,
                                        const std::string& english, const char* text,
                                        const std::string& stack);

// The text of a test's message: the string, and " " and the message's text
// when it came with one.
std::string StatusText(const std::string& string, const char* text);

inline constexpr const char* kWrongKindSystem =
    "The test: %s is NOT a system test you cannot run it from this page.";
inline constexpr const char* kWrongKindComponent =
    "The test: %s is NOT a component test you cannot run it from this page.";
std::string WrongKindText(bool systemPage, const std::string& title);

// The bench (true) or in-situ safety warning for the product.
std::string WarningText(bool bench, const std::string& product);

// --- elapsed time and statistics ------------------------------------------------

// "1 day, 1h, 1m, 1.250s": the parts that are not zero; empty for 0.
std::string DurationText(double seconds, bool withMs, bool round);
// "15/03/2007 14:25:01" (with milliseconds ".250").
std::string DateText(const SYSTEMTIME& time, bool withMs);
// "Pass <n> of <count>", "Pass <n>" for an endless count, "" without repeat.
std::string PassText(bool repeat, long passIndex, long count);

// The result picture's state: 1 busy, 2 pass, 3 fail, 4 cancelled, 0
// unknown; its text, and its picture's bitmap id (a cancelled run shows
// the picture of a failed one).
int StatisticsState(bool running, int result);
const char* StatisticsStateText(int state);
int StatisticsPicture(int state);

// The values of an elapsed timer at one moment, read under its lock.
struct TimerSnapshot {
    std::string name;
    bool started = false;
    bool running = false;
    bool repeat = false;
    long count = 1; // -1: endless
    long passIndex = 0;
    int result = 33542;
    SYSTEMTIME start{};
    SYSTEMTIME end{};
    double elapsed = 0;  // seconds since the start, now
    double duration = 0; // of the finished run
};

// The statistics window's texts for a snapshot.
struct StatisticsTexts {
    std::string startTime, endTime, elapsed, average, pass, status, cancelButton;
    bool showPass = false, showAverage = false;
    int state = 0;
    int picture = 135;
};
StatisticsTexts MakeStatisticsTexts(const TimerSnapshot& snapshot);

// --- plate, strips, thickness ---------------------------------------------------

// Strips that fit the plate height: height / (strip + gap), truncated; 0
// when strip and gap are 0.
int CalculateStrips(double plateHeight, double stripHeight, double stripGap);
// A strip count typed by the operator: 0 or more than fit is replaced by
// what fits.
int LimitStripCount(int count, int fitting);
// The thickness record holds hundredths of a millimetre in 16 bits: the
// cap keeps a larger value from overflowing into a small, wrong thickness.
inline constexpr double kMaxThicknessMM = 655.35;
// The overrides the plate page hands CPlateParams::Set: width and height in
// metres, the thickness in whole hundredths (at most 65535), power type 1
// unless percent.
COverrides BuildOverrides(double widthMM, double heightMM, double thicknessMM, double power,
                          bool percent, bool positive, bool engineer);
// "*pPlateParams = {" and its lines, read back through the getters.
std::vector<std::string> PlateParamsLogLines(const CPlateParams& plate);

// --- error report ----------------------------------------------------------------

inline constexpr const char* kMailSubject = "Zad Support Request";
std::string ErrorMailBody(const std::string& status, const std::string& detail);
// Mails the report through kxsup::CKxMapi with the log attached. Returns
// the sender's code; `box` is the text to show: "No recipients defined."
// (code 1), "Failed to send mail " and the code's text, or empty (sent, or
// the operator cancelled).
int SendErrorReport(const CMailParams& mail, const std::string& status, const std::string& detail,
                    const std::string& logPath, std::string& box);

} // namespace RigbenchHost
