/*
 * Turns registry values, timer snapshots and page input into the texts, counts and records that
 * the windows show or pass on. Most functions work from their arguments alone; CTestPageState
 * carries flags from one call to the next, ApplyLanguage changes the locale of the whole process
 * and CopyVersionSettings writes to the registry. MakeStatisticsTexts joins the date, duration and
 * state functions over one snapshot, so its texts agree with each other. A negative count means
 * endless throughout: StartCount produces it, PassText and MakeStatisticsTexts read it.
 */
#include "rigbenchcore/HostLogic.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "KxCString.h"
#include "KxErrorC.h"
#include "KxLogFile.h"
#include "KxLogStream.h"
#include "KxMapi.h"
#include "KxPrefs.h"
#include "KxRegistry.h"

using KxErrors::KxErrorT;

namespace RigbenchHost {

namespace {

constexpr const char* kAppDtor = "CRigbenchApp::~CRigbenchApp(): ";

// A formatted text (the foundation's string does the formatting).
template <typename... Args> std::string Printf(const char* format, Args... args) {
    // The formats use %s for text, so callers pass c_str() and not a std::string.
    KxCString text;
    text.Format(format, args...);
    return static_cast<const char*>(text);
}

// A registry text value: found (and its text), or why not.
bool ReadText(HKEY key, const char* name, std::string& out, std::string& why) {
    unsigned char* data = nullptr;
    unsigned long size = 0;
    const KxErrorT err = KxRegistryC::GetKeyData(key, name, &data, &size, nullptr);
    // Takes ownership before the error test, so the array is freed on every way out.
    std::unique_ptr<unsigned char[]> owned(data);
    if (err != KxErrors::e_NoError) {
        why = KxErrToStr(err);
        return false;
    }
    // A call that succeeds without data counts as a missing value; the assign below needs a real
    // pointer.
    if (!data) {
        why = "No key found";
        return false;
    }
    out.assign(reinterpret_cast<const char*>(data), size);
    // The stored size may include the terminating zero. Left in, it would make "0" a two-byte
    // string and the service-pack comparison in LogHeaderText would not match.
    while (!out.empty() && out.back() == '\0')
        out.pop_back();
    return true;
}

} // namespace

void LogLine(unsigned level, const char* kind, const std::string& text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, level) << kind << text << std::endl;
}

const std::vector<CloseTarget>& ProgramsToClose() {
    static const std::vector<CloseTarget> targets = {
        {"PrivateWindowClass", "controller.exe", 1},
        {"OstrelGUIWindowClass{FB2A4C56-5A8A-4443-B017-1D4B30421681}", "Ostrel", 0},
        {"SerratImager{AC2ACF77-5E6A-4fc7-B645-DEA1A6E94F88}", "imager", 0},
    };
    return targets;
}

std::string LogHeaderText() {
    HKEY key = nullptr;
    const KxErrorT err = KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, kSuiteKey, 0, &key);
    if (err != KxErrors::e_NoError || !key)
        return std::string("Unable to get software version: ") + KxErrToStr(err);
    std::string text, value, why;
    if (!ReadText(key, "ProductVersion", value, why)) {
        text = "Unable to get product version: " + why;
    } else {
        text = "Software Version:" + value + " ";
        if (ReadText(key, "SPVersion", value, why)) {
            // A service pack of "0" means none: version 4.1 with "2" gives "Software Version:4.1
            // SP 2", with "0" it stops after the version and its space.
            if (value != "0") text += "SP " + value;
        } else {
            text += "Unable to get product version: " + why;
        }
    }
    (void)KxRegistryC::CloseKey(key, 0);
    return text;
}

KxErrorT ListOlderVersions(CKxPrefs& prefs, const char* currentVersion,
                           std::vector<std::string>& out) {
    out.clear();
    HKEY key = nullptr;
    const KxErrorT err = prefs.GetProductKey(&key);
    // A null key without an error still becomes an error, so the caller does not take it for a
    // product with no older versions.
    if (err != KxErrors::e_NoError || !key) return err ? err : KxErrors::e_BadCommandLineArguments;
    // No count is asked for: the first index that gives an error or no name ends the list, and
    // what was collected so far is returned as a success.
    for (unsigned index = 0;; ++index) {
        char* name = nullptr;
        if (KxRegistryC::GetSubKeyName(key, index, &name, nullptr) != KxErrors::e_NoError || !name)
            break;
        // The name is copied first because the array belongs to this function and is freed on the
        // next line.
        std::string entry(name);
        delete[] name;
        // With a null current version no sub-key is left out.
        if (!currentVersion || entry != currentVersion) out.push_back(entry);
    }
    (void)KxRegistryC::CloseKey(key, 0);
    // The order is that of the characters, not of version numbers: "10.0" comes before "9.0".
    std::sort(out.begin(), out.end());
    return KxErrors::e_NoError;
}

KxErrorT CopyVersionSettings(const char* product, const char* from, const char* to) {
    const std::string root = std::string("SOFTWARE\\") + CKxPrefs::m_pPathRoot + "\\" + product;
    return KxRegistryC::CopyKey(HKEY_CURRENT_USER, (root + "\\" + from).c_str(),
                                (root + "\\" + to).c_str());
}

std::string ApplyLanguage(const std::string& language) {
    // setlocale returns null for an unknown name and leaves the locale as it was; the call with a
    // null name below only asks for it. The result is copied into a string because a later
    // setlocale may overwrite the runtime's buffer.
    if (const char* set = std::setlocale(LC_ALL, language.c_str())) return set;
    const char* current = std::setlocale(LC_ALL, nullptr);
    return current ? current : "C";
}

int SelectedTabIndex(int saved, int tabCount) {
    // With 3 tabs a saved 2 stays 2, while 3 or -1 gives 0. With no tabs the answer is also 0,
    // which then names no tab.
    return saved >= 0 && saved < tabCount ? saved : 0;
}

std::string AboutVersionText(bool versionRead, const std::string& version,
                             const std::string& servicePack) {
    if (!versionRead) return "Unknown";
    return servicePack.empty() ? version : version + " [ SP" + servicePack + " ] ";
}

bool LogShutdown() {
    // Read once on entry, so the result tells the state of the stack before the dump.
    const bool errors = !KxErrorC::IsEmpty();
    if (errors) {
        const std::string stars = "*************************************************";
        LogLine(0, "", kAppDtor + stars);
        LogLine(0, "", std::string(kAppDtor) + "* !!!! There are errors on the error stack !!!! *");
        LogLine(0, "", kAppDtor + stars);
        LogLine(0, "",
                std::string(kAppDtor) +
                    "Dumping error stack: It is possible these errors result from the application "
                    "being closed and therefore may not form part of any meaningful error "
                    "analysis");
        LogLine(0, "", "");
        LogLine(0, "", "");
        if (KxErrorC* top = KxErrorC::GetStack()) {
            // The text is an array the caller must free, hence the char[] form of unique_ptr.
            std::unique_ptr<char[]> text(top->ToString(false, false));
            if (text) LogLine(0, "", text.get());
        }
    }
    LogLine(0, " INFO: ", std::string(kAppDtor) + "##########  END  APPLICATION ##########");
    LogLine(0, " INFO: ", std::string(kAppDtor) + "Last message before ending");
    return errors;
}

// --- test pages ------------------------------------------------------------------

int StartCount(int repeat, int repeatCount) {
    // Without repeat the count is ignored: (0, 7) gives 1, (1, 7) gives 7 and (1, 0) gives -1.
    if (!repeat) return 1;
    return repeatCount == 0 ? -1 : repeatCount;
}

CComponentStart BuildStart(int poke, int repeat, int bench, int repeatCount) {
    CComponentStart start;
    // Any non-zero flag becomes exactly 1, so a value such as 5 does not reach the record.
    start.m_bPoke = poke ? 1 : 0;
    start.m_bRepeat = repeat ? 1 : 0;
    start.m_bBench = bench ? 1 : 0;
    start.m_Count = StartCount(repeat, repeatCount);
    return start;
}

void CTestPageState::ClearFlags() {
    m_bTestRunning = m_bTimerRunning = m_bCancelRequested = false;
}

void CTestPageState::Started(bool testRunning, bool timerRunning) {
    m_bTestRunning = testRunning;
    m_bTimerRunning = timerRunning;
}

// Answers from the other side's flag and clears its own. If the test ends first, the timer flag is
// still set and the answer is false; TimerEnded then finds the test flag clear and answers true.
// Once the other side has ended, a repeated end message answers true again.
bool CTestPageState::TestEnded() {
    const bool enable = !m_bTimerRunning;
    m_bTestRunning = false;
    return enable;
}

bool CTestPageState::TimerEnded() {
    const bool enable = !m_bTestRunning;
    m_bTimerRunning = false;
    return enable;
}

// The stack text goes in as one entry, whatever line breaks it holds. Unarmed the result has 5
// entries; armed it has 9, with three before and one after.
std::vector<std::string> ErrorDumpLines(bool armed, const std::string& title,
                                        const std::string& english, const char* text,
                                        const std::string& stack) {
    std::vector<std::string> lines;
    if (armed) {
        lines.push_back("////////// BEGIN ERROR DUMP //////////");
        lines.push_back("");
        lines.push_back("");
    }
    lines.push_back("While testing: " + title + " : " + StatusText(english, text));
    lines.push_back("");
    lines.push_back("");
    lines.push_back(stack);
    lines.push_back("");
    if (armed) lines.push_back("//////////  END  ERROR DUMP //////////");
    return lines;
}

std::string StatusText(const std::string& string, const char* text) {
    // Null and empty differ: an empty text still adds the space.
    return text ? string + " " + text : string;
}

std::string WrongKindText(bool systemPage, const std::string& title) {
    // The title is an argument and not part of the format, so a percent sign in it is printed as
    // it stands.
    return Printf(systemPage ? kWrongKindSystem : kWrongKindComponent, title.c_str());
}

std::string WarningText(bool bench, const std::string& product) {
    const char* mode =
        bench ? "All safety interlocks will be overridden, you will NOT be prompted for any "
                "safety overrides."
              : "All safety interlocks will be overridden, but you will be prompted to check "
                "that the test is safe to proceed if required.";
    // The first piece completes the article as well: "a" + " bench" gives "a bench test", "a" + "n
    // in-situ" gives "an in-situ test".
    return Printf("WARNING: You are about to run a%s test.\n\n%s\n\nYou are responsible for any "
                  "damage caused to the %s Engine if you proceed with this test.",
                  bench ? " bench" : "n in-situ", mode, product.c_str());
}

// --- elapsed time and statistics ------------------------------------------------

std::string DurationText(double seconds, bool withMs, bool round) {
    // Adding half a second turns the later cut to whole seconds into rounding: 59.6 becomes 60.1
    // and shows as "1m". A 0 becomes 0.5, has no whole second and still gives an empty text.
    if (round) seconds += 0.5;
    // Written as a negation so that a NaN also ends here; a plain "<= 0" would let it through to
    // Split.
    if (!(seconds > 0)) return "";
    unsigned days = 0, hours = 0, minutes = 0, secs = 0, ms = 0;
    Split(seconds, days, hours, minutes, secs, ms);
    std::vector<std::string> parts;
    if (days) parts.push_back(Printf("%u day%s", days, days > 1 ? "s" : ""));
    if (hours) parts.push_back(Printf("%uh", hours));
    if (minutes) parts.push_back(Printf("%um", minutes));
    // Seconds appear when either part is non-zero, so 60.25 gives "1m, 0.250s". The point is part
    // of the format, between two whole numbers, and does not follow the locale set by
    // ApplyLanguage.
    if (withMs && (secs || ms))
        parts.push_back(Printf("%u.%03us", secs, ms));
    else if (!withMs && secs)
        parts.push_back(Printf("%us", secs));
    std::string text;
    for (const auto& part : parts)
        text += (text.empty() ? "" : ", ") + part;
    return text;
}

std::string DateText(const SYSTEMTIME& t, bool withMs) {
    if (withMs)
        return Printf("%02d/%02d/%04d %02d:%02d:%02d.%03d", t.wDay, t.wMonth, t.wYear, t.wHour,
                      t.wMinute, t.wSecond, t.wMilliseconds);
    return Printf("%02d/%02d/%04d %02d:%02d:%02d", t.wDay, t.wMonth, t.wYear, t.wHour, t.wMinute,
                  t.wSecond);
}

std::string PassText(bool repeat, long passIndex, long count) {
    if (!repeat) return "";
    // The index counts from 0 and the text from 1: index 0 of 5 reads "Pass 1 of 5".
    if (count < 0) return Printf("Pass %ld", passIndex + 1);
    return Printf("Pass %ld of %ld", passIndex + 1, count);
}

int StatisticsState(bool running, int result) {
    // Running comes before the result, so a result that arrives while the timer still runs does
    // not show until it ends. A run that ends with the initial 33542 falls to the default, 0.
    if (running) return 1;
    switch (result) {
    case 0:
        return 2;
    case 20:
        return 3;
    case 2050:
        return 4;
    default:
        return 0;
    }
}

const char* StatisticsStateText(int state) {
    static const char* const texts[] = {"????", "BUSY", "PASS", "FAIL", "CANCELLED"};
    // The 4 is the last index of this table and of the one in StatisticsPicture; a new state needs
    // an entry in both and a new bound. Other values show as unknown.
    return state >= 0 && state <= 4 ? texts[state] : texts[0];
}

int StatisticsPicture(int state) {
    static const int pictures[] = {135, 134, 133, 132, 132};
    return state >= 0 && state <= 4 ? pictures[state] : pictures[0];
}

StatisticsTexts MakeStatisticsTexts(const TimerSnapshot& s) {
    StatisticsTexts t;
    t.startTime = DateText(s.start, false);
    // Start sets both times to the same moment, so an end that is not later gives no text. The
    // milliseconds are added because whole seconds alone would hide the end of a run shorter than
    // a second: 10.200 to 10.900 compares 10200 with 10900.
    if (!s.running && ToSeconds(s.end) * 1000 + s.end.wMilliseconds >
                          ToSeconds(s.start) * 1000 + s.start.wMilliseconds)
        t.endTime = DateText(s.end, false);
    t.showPass = s.repeat;
    if (s.repeat)
        t.pass = s.count < 0 ? Printf("%ld", s.passIndex + 1)
                             : Printf("%ld of %ld", s.passIndex + 1, s.count);
    // A live run shows rounded whole seconds and no average; a finished one shows its exact
    // duration and the average per pass.
    if (s.running) {
        t.elapsed = DurationText(s.elapsed, false, true);
    } else {
        t.elapsed = DurationText(s.duration, true, false);
        // The index counts from 0, so 10 seconds with index 3 is 4 passes and an average of
        // 2.500s. The test for a positive number below keeps a negative index from dividing by
        // zero.
        const long passes = s.repeat ? s.passIndex + 1 : 1;
        t.average = DurationText(s.duration / double(passes > 0 ? passes : 1), true, false);
        t.showAverage = true;
    }
    t.state = StatisticsState(s.running, s.result);
    t.status = StatisticsStateText(t.state);
    t.picture = StatisticsPicture(t.state);
    t.cancelButton = s.running ? "Cancel Test" : "Close";
    return t;
}

// --- plate, strips, thickness ---------------------------------------------------

int CalculateStrips(double plateHeight, double stripHeight, double stripGap) {
    // Each strip is counted together with its gap: strips of 50 with a gap of 10 make a pitch of
    // 60, and a height of 620 gives 10.33, cut to 10.
    const double pitch = stripHeight + stripGap;
    int strips = 0;
    if (pitch != 0) {
        const double n = std::trunc(plateHeight / pitch);
        // Mend: a quotient that no count can hold (a negative pitch, a pitch
        // of almost nothing) fits no strip rather than overflowing the count.
        strips = n > 0 && n < 2147483647.0 ? static_cast<int>(n) : 0;
    }
    LogLine(5, " INFO: ",
            "CPlateParamsPage::CalculatenStrips(): m_StripHeight = " + std::to_string(stripHeight) +
                ", m_StripGap = " + std::to_string(stripGap) +
                ", nStrips=" + std::to_string(strips));
    return strips;
}

int LimitStripCount(int count, int fitting) {
    // With 5 fitting, 3 stays 3, while 0, -2 and 7 become 5. When nothing fits, the result is 0
    // for any count.
    return count <= 0 || count > fitting ? fitting : count;
}

COverrides BuildOverrides(double widthMM, double heightMM, double thicknessMM, double power,
                          bool percent, bool positive, bool engineer) {
    COverrides o;
    // Millimetres become metres: 1030 gives 1.03. The thickness below keeps its own unit.
    o.m_Width = widthMM * 0.001;
    o.m_Height = heightMM * 0.001;
    // Clamping comes before the cast because a double outside the range of uint16_t has no defined
    // conversion: 700 mm becomes 65535. Rounding is needed because 0.29 * 100 falls just under 29
    // in a double and would be cut to 28.
    const double hundredths = std::round(std::clamp(thicknessMM, 0.0, kMaxThicknessMM) * 100.0);
    o.m_Thickness = static_cast<double>(static_cast<uint16_t>(hundredths));
    o.m_Power = power;
    // PlateParamsLogLines reads the type the same way: above 0 it prints uJ/cm^2, otherwise a
    // percent sign.
    o.m_PowerType = percent ? 0 : 1;
    o.m_bPositive = positive ? 1 : 0;
    o.m_bOverride = engineer ? 1 : 0;
    return o;
}

std::vector<std::string> PlateParamsLogLines(const CPlateParams& plate) {
    KxCString name;
    // The getters' codes are dropped, so these zeros are what the log shows for a value that a
    // getter leaves unset.
    double fast = 0, slow = 0, thick = 0, power = 0;
    int type = 0, powerType = 0;
    (void)plate.GetPlateName(name);
    (void)plate.GetPlateFastScanMM(&fast);
    (void)plate.GetPlateSlowScanMM(&slow);
    (void)plate.GetPlateThicknessMM(&thick);
    (void)plate.GetPower(&power);
    (void)plate.GetPowerType(&powerType);
    (void)plate.GetPlateType(&type);
    auto num = [](double v) { return Printf("%g", v); };
    // The names are padded to 16 characters so that the equals signs line up in the log.
    return {"*pPlateParams = {",
            "       PlateName = " + std::string(static_cast<const char*>(name)),
            " PlateFastScanMM = " + num(fast),
            " PlateSlowScanMM = " + num(slow),
            "PlateThicknessMM = " + num(thick),
            "      PlatePower = " + num(power) + (powerType > 0 ? "uJ/cm^2" : "%"),
            "       PlateType = " + std::to_string(type),
            "}"};
}

// --- error report ----------------------------------------------------------------

std::string ErrorMailBody(const std::string& status, const std::string& detail) {
    return "Rigbench reported problem:\r\n\r\n" + status + "\r\n\r\nProblem detail:\r\n\r\n" +
           detail;
}

int SendErrorReport(const CMailParams& mail, const std::string& status, const std::string& detail,
                    const std::string& logPath, std::string& box) {
    box.clear();
    if (mail.m_Recipients.empty()) {
        box = "No recipients defined.";
        return 1;
    }
    // The descriptor holds bare pointers into body, shown, mail and logPath, so the two local
    // strings must live until SendMail returns.
    const std::string body = ErrorMailBody(status, detail);
    // The attachment is shown under its file name only, without the folders; the full path goes in
    // separately.
    const std::string shown = std::filesystem::path(logPath).filename().string();
    kxsup::KxMailDesc desc{};
    desc.names = mail.m_Recipients.c_str();
    desc.addresses = nullptr;
    desc.attachmentName = shown.c_str();
    desc.subject = kMailSubject;
    desc.text = body.c_str();
    // An empty path is passed as null, which leaves the descriptor without a file to attach.
    desc.attachmentPath = logPath.empty() ? nullptr : logPath.c_str();
    desc.dialog = mail.m_bShowMail ? 1 : 0;
    kxsup::CKxMapi mapi;
    const int code = mapi.SendMail(&desc, true);
    // A cancelled mail comes back as sent and needs no box; a failed log-on
    // is a failure like any other.
    if (code != kxsup::CKxMapi::kSent)
        box = std::string("Failed to send mail ") + kxsup::CKxMapi::GetErrorString(code);
    return code;
}

} // namespace RigbenchHost
