// The command line and argument files: the splitter, both passes over the
// switch table, argument files (never a file inside itself), the start banner, the argument list
// and the usage text in the log.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KxLegacy.h"
#include "platform/notify.h"
#include "platform/regular_file.h"
#include "platform/thread.h"
#include "ptlog.h"
#include "ptrun.h"

namespace prun {

using ptcore::logl;

namespace {

// Codes a failed parse returns. 2006 stands for any failure that also gets the usage text; the
// others go back to the caller unchanged. 2004 covers too many arguments and also an argument file
// met again while it is still being read.
constexpr uint32_t kErrTooMany = 2004;
constexpr uint32_t kErrBadArgs = 2006;
constexpr uint32_t kErrFileArgs = 1001;
constexpr uint32_t kErrCompression = 9000;

// Several error paths call LogStartBanner, so this flag keeps the banner to one copy in the log
// until ResetStartBanner clears it.
bool g_banner_written = false;

// Compares without regard to case. The lengths must match first, so "-FL" is not taken for "-FLB".
// The casts to unsigned char are needed because toupper is undefined for a negative char.
bool same(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The caller passes the letter in lower case and both cases are searched for. Position and repeats
// do not matter: "wr" and "RW" give the same answer.
bool has_letter(const std::string& s, char lower) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(lower)));
    return s.find(lower) != std::string::npos || s.find(upper) != std::string::npos;
}

// The switch walk over one argument list.
class Walk {
public:
    // The walk holds a reference to the list, so the list must outlive it. The index stands on the
    // switch, or on the last value taken for it; the readers below look one argument ahead.
    Walk(const std::vector<std::string>& args, std::size_t index) : a_(args), i_(index) {}

    bool done() const { return i_ >= a_.size(); }
    const std::string& current() const { return a_[i_]; }
    std::size_t index() const { return i_; }
    void advance() { ++i_; }
    // Moves past the values of the current switch up to the next switch.
    void skip_values() {
        // Ends on the next switch itself, not on the last value. For "-SID 0 7 3 -NS" it goes from
        // 0 to 4, so the caller must not advance once more.
        ++i_;
        while (i_ < a_.size() && !IsSwitch(a_[i_]))
            ++i_;
    }
    // The next argument as a value: none when missing or a switch.
    bool value(std::string& out) {
        // On failure neither the index nor out changes. A negative number such as "-5" counts as a
        // value, because IsSwitch wants something other than a digit after the dash.
        if (i_ + 1 >= a_.size() || IsSwitch(a_[i_ + 1])) return false;
        out = a_[++i_];
        return true;
    }
    // Fails when the value is missing, not when it is no number: atol reads the leading digits, so
    // "12ab" gives 12 and "ab" gives 0.
    bool number(long& out) {
        std::string v;
        if (!value(v)) return false;
        out = std::atol(v.c_str());
        return true;
    }
    bool real(double& out) {
        std::string v;
        if (!value(v)) return false;
        out = std::strtod(v.c_str(), nullptr);
        return true;
    }
    bool text(std::string& out, std::size_t size) {
        std::size_t next = i_ + 1;
        if (next >= a_.size() || IsSwitch(a_[next])) return false;
        if (!GetStringArg(a_, out, size, next)) return false;
        // GetStringArg leaves next one past the text, which may span several pieces. With the
        // switch at 3 and the text in 4 to 6, next is 7 and the index becomes 6, so the step after
        // the handler lands on 7.
        i_ = next - 1;
        return true;
    }
    // Any next argument, a switch included.
    bool any(std::string& out) {
        if (i_ + 1 >= a_.size()) return false;
        out = a_[++i_];
        return true;
    }
    // Passes over everything up to the next argument starting with '-'.
    void pass_to_dash() {
        // Stops before anything that starts with a dash, a negative number included, where
        // skip_values would pass over "-5". An empty argument is passed over as well.
        while (i_ + 1 < a_.size() && (a_[i_ + 1].empty() || a_[i_ + 1][0] != '-'))
            ++i_;
    }

private:
    const std::vector<std::string>& a_;
    std::size_t i_;
};

// A code other than 0 ends the loop in processArgs. While usage stays true, the caller gets 2006
// whatever the code was.
struct Outcome {
    uint32_t code = 0;
    bool usage = true; // the error gets the usage text and 2006
};

// What a switch's handler works on: the walk at the switch, the records the
// parse fills, and the outcome it sets on a failure.
struct SwitchCall {
    Walk& w;
    const std::string& sw;
    const ParseTargets& t;
    CommandLine& line;
    bool& saw_id;
    bool& saw_pid;
    ParseMode mode;
    const std::string& start_time;
    Outcome& out;

    RunParams& run() const { return *t.run; }
    EngineConfigRequest& cfg() const { return *t.config; }
    CalRequest& cal() const { return *t.cal; }
    LayoutTarget& layout() const { return *t.layout; }
    // Records the failure but does not leave the handler; a handler with more work after it has to
    // return by itself. It can be const because out is a reference.
    void fail(uint32_t code = kErrBadArgs, bool usage = true) const {
        out.code = code;
        out.usage = usage;
    }
    // A layout call's error fails the parse without the usage text.
    void check(uint32_t e) const {
        // A result of 0 leaves the outcome as it was, so an earlier failure is not wiped out.
        if (e) fail(e, false);
    }
};

using SwitchHandler = void (*)(const SwitchCall&);

// ---- switches of both passes

void OnLogPath(const SwitchCall& c) {
    std::string text;
    // A missing text and a folder that SetLogPath refuses end the same way, with the usage text.
    // SetLogPath is not called when the text is missing.
    if (!c.w.text(text, kPathTextSize) || !SetLogPath(text)) c.fail();
}
void OnId(const SwitchCall& c) {
    long n = 0;
    if (!c.w.number(n)) return c.fail();
    c.run().own_id = static_cast<uint16_t>(n);
    // Notes that the switch was seen. The pairing with -PID is judged by CheckIds at the end of
    // the first pass, so the two may come in either order and from different argument files.
    c.saw_id = true;
}
void OnParentId(const SwitchCall& c) {
    long n = 0;
    if (!c.w.number(n)) return c.fail();
    c.run().parent_id = static_cast<uint16_t>(n);
    c.saw_pid = true;
}
void OnDebug(const SwitchCall& c) {
    long n = 0;
    if (!c.w.number(n)) return c.fail();
    // Takes effect as soon as it is read, so the position of -D decides which later parse messages
    // are logged under the new level.
    kxsup::KxDBSetLevel(static_cast<uint32_t>(n));
}
void OnArgsFile(const SwitchCall& c) {
    std::string text;
    if (!c.w.text(text, kPathTextSize)) return c.fail();
    // Re-enters processArgs in the same mode, so the switches of the file act at the place where
    // -PR stands. The usage text is turned off here because the inner walk has already logged it
    // when it was due; the inner code, such as 1001, goes up unchanged.
    if (const uint32_t e = c.line.processFileArgs(text, c.mode, c.start_time)) c.fail(e, false);
}

// ---- the run

// A switch that only sets run flags, or clears kRunMapped.
template <uint32_t Flag> void OnRunFlag(const SwitchCall& c) {
    c.run().flags |= Flag;
}
void OnNoScsi(const SwitchCall& c) {
    c.run().flags |= kRunNoScsi;
    c.layout().set_layout_flags(0x200);
}
void OnNotMapped(const SwitchCall& c) {
    c.run().flags &= ~static_cast<uint32_t>(kRunMapped);
}
void OnScsiIds(const SwitchCall& c) {
    long n = 0, n2 = 0, n3 = 0;
    // The order is bus, host, target: "-SID 0 7 3" gives bus 0, host 7 and target 3. All three are
    // read before any is stored, so a missing value leaves the run untouched.
    if (!c.w.number(n) || !c.w.number(n2) || !c.w.number(n3)) return c.fail();
    c.run().scsi_bus = static_cast<uint8_t>(n);
    c.run().host_id = static_cast<uint8_t>(n2);
    c.run().target_id = static_cast<uint8_t>(n3);
}
void OnTest(const SwitchCall& c) {
    std::string letters;
    if (!c.w.value(letters)) return c.fail();
    c.run().flags |= kRunTest;
    uint32_t f = 0;
    if (has_letter(letters, 'r')) f |= kTestRead;
    if (has_letter(letters, 'w')) f |= kTestWrite;
    if (has_letter(letters, 'v')) f |= kTestVerify;
    *c.t.test_flags = f;
    // Verify needs both read and write. "rv" leaves only the read bit under the mask, which
    // differs from the pair, and is refused; "rwv" passes.
    if ((f & kTestVerify) && (f & (kTestRead | kTestWrite)) != (kTestRead | kTestWrite)) {
        logl(0, "cannot verify if read/write not specified");
        c.fail();
    }
}
void OnSetCpu(const SwitchCall& c) {
    // The calling thread's binding is what counts; the process keeps its
    // own set.
    long n = 0;
    // A binding that cannot be made fails the parse just as a missing number does.
    if (!c.w.number(n) || !kxlegacy::SetThreadProcessor(0, static_cast<uint32_t>(n))) c.fail();
}
// Sets the priority and run flag 0x100, the flag of -TEST: with no expose
// area and an engine, a priority request also starts the transfer test.
void OnThreadPriority(const SwitchCall& c) {
    c.run().flags |= kRunTest;
    static const struct {
        const char* word;
        int priority;
    } kPriorities[] = {{"ABOVENORMAL", 1}, {"BELOWNORMAL", -1}, {"HIGHEST", 2},      {"IDLE", -15},
                       {"LOWEST", -2},     {"NORMAL", 0},       {"TIMECRITICAL", 15}};
    std::string text;
    if (!c.w.value(text)) return c.fail();
    bool known = false;
    for (const auto& p : kPriorities)
        if (same(text, p.word)) {
            ptSettings().thread_priority = p.priority;
            known = true;
        }
    // An unknown word leaves the priority setting as it was and fails the parse.
    if (!known) {
        logl(0, "processArgs ERROR: unknow priority: %s", text.c_str());
        c.fail();
    }
}
void OnBufferSize(const SwitchCall& c) {
    long n = 0;
    if (!c.w.number(n) || n == 0) return c.fail();
    // Mends a wrapped buffer size: a negative count, or one past 0x3FFFFF
    // kilobytes, does not fit the 32-bit byte size.
    if (n < 0 || n > 0x3FFFFF) return c.fail();
    // The limit above keeps this product within 32 bits: 0x3FFFFF kilobytes is 4294966272 bytes,
    // while one kilobyte more would be 4294967296 and wrap to 0.
    c.run().buffer_size = static_cast<uint32_t>(n) * 1024u;
}
void OnBufferCount(const SwitchCall& c) {
    long n = 0;
    if (!c.w.number(n) || n == 0) return c.fail();
    // Mends a wrapped buffer count: a negative count would be taken as some
    // four thousand million buffers, allocated until memory runs out.
    if (n < 0) return c.fail();
    c.run().buffer_count = static_cast<uint32_t>(n);
}
void OnLaserPower(const SwitchCall& c) {
    double r = 0;
    if (!c.w.real(r)) return c.fail();
    // Mend: a value beyond a float's range is held to it; its conversion was
    // undefined.
    const double limit = 3.0e38;
    // strtod turns "1e400" into infinity, which is held to 3.0e38 here, a little under the largest
    // float.
    c.run().laser_power = static_cast<float>(r > limit ? limit : r < -limit ? -limit : r);
}
void OnScanRate(const SwitchCall& c) {
    long n = 0;
    if (!c.w.number(n)) return c.fail();
    c.run().scan_rate = static_cast<uint32_t>(n);
}
void OnOverscan(const SwitchCall& c) {
    double r = 0;
    if (!c.w.real(r)) return c.fail();
    c.run().overscan = r;
}
void OnPlate(const SwitchCall& c) {
    std::string text;
    if (!c.w.value(text)) return c.fail();
    // "neg" in either case sets the flag and any other word clears it, so the last -PLATE decides.
    if (same(text, "neg"))
        c.run().flags |= kRunNegative;
    else
        c.run().flags &= ~static_cast<uint32_t>(kRunNegative);
}
void OnCassette(const SwitchCall& c) {
    long n = 0;
    if (!c.w.number(n)) return c.fail();
    c.run().cassette = static_cast<int32_t>(n);
}
template <int32_t Command> void OnAutoload(const SwitchCall& c) {
    // There is one command field, so of several autoload switches the last one wins.
    c.run().autoload_command = Command;
    c.run().flags |= kRunAutoload;
}

// ---- switches passed over

void OnFc(const SwitchCall& c) {
    // The value has to be taken although it is not used; left in place, it would meet the walk
    // where a switch is expected and be refused.
    std::string text;
    if (!c.w.value(text)) return c.fail();
    logl(1, "Ignoring switch -fc %s", text.c_str());
}
void OnSeparationGap(const SwitchCall& c) {
    double r = 0, r2 = 0;
    // Both values are read just to step over them and to refuse the switch when one is missing.
    if (!c.w.real(r) || !c.w.real(r2)) c.fail();
}
void OnIgnoredWithValues(const SwitchCall& c) {
    logl(1, "ignoring remaining %s parameters", c.sw.c_str());
    // These switches have no fixed number of values here, so the walk moves on until the next
    // argument with a dash.
    c.w.pass_to_dash();
}

// ---- engine settings

void SetConfig(const SwitchCall& c, uint32_t bits) {
    c.run().flags |= kRunSetConfig;
    c.cfg().bits |= bits;
}
void OnSyncTime(const SwitchCall& c) {
    SetConfig(c, 0x101);
}
void OnSetDebug(const SwitchCall& c) {
    long n = 0;
    if (!c.w.number(n)) return c.fail();
    SetConfig(c, 0x104);
    c.cfg().debug_level = static_cast<uint8_t>(n);
}
void OnSetLaserOnTime(const SwitchCall& c) {
    long n = 0;
    if (!c.w.number(n)) return c.fail();
    SetConfig(c, 0x108);
    c.cfg().laser_on_time = static_cast<uint32_t>(n);
}
void OnSetHealthCheck(const SwitchCall& c) {
    std::string letters;
    long n = 0, n2 = 0;
    // The values are read before SetConfig is called, so a switch that lacks one leaves the
    // request without its bits.
    if (!c.w.value(letters) || !c.w.number(n) || !c.w.number(n2)) return c.fail();
    SetConfig(c, 0x180);
    // The mode is 1, or 3 when the letters hold an "r".
    c.cfg().health_mode = static_cast<uint16_t>(1 + (has_letter(letters, 'r') ? 2 : 0));
    c.cfg().health_values[0] = static_cast<uint16_t>(n);
    c.cfg().health_values[1] = static_cast<uint16_t>(n2);
}
// With Ex false it takes letters and one number; with Ex true seven pairs of numbers must follow,
// sixteen values in all.
template <bool Ex> void OnSetSave(const SwitchCall& c) {
    std::string letters;
    long n = 0, n2 = 0;
    if (!c.w.value(letters) || !c.w.number(n)) return c.fail();
    SetConfig(c, 0x102);
    // The letters add to the bits set above: "ls" gives 0x102 | 0x20 | 0x10 = 0x132. The letter
    // "d" counts only in the Ex form and is passed over without complaint in the other.
    if (has_letter(letters, 'l')) c.cfg().bits |= 0x20;
    if (has_letter(letters, 's')) c.cfg().bits |= 0x10;
    if (Ex && has_letter(letters, 'd')) c.cfg().bits |= 0x40;
    c.cfg().save_value = static_cast<uint16_t>(n);
    if (!Ex) return;
    // The first incomplete pair fails the parse, which also ends this loop through the outcome's
    // code. Pairs stored before it stay in the request.
    for (int p = 0; p < 7 && !c.out.code; ++p) {
        if (!c.w.number(n) || !c.w.number(n2)) {
            c.fail();
            c.w.pass_to_dash();
        } else {
            c.cfg().save_pairs[p][0] = static_cast<uint16_t>(n);
            c.cfg().save_pairs[p][1] = static_cast<uint16_t>(n2);
        }
    }
}
void OnSetEngineId(const SwitchCall& c) {
    std::string text;
    if (!c.w.text(text, kRequestTextSize)) return c.fail();
    SetConfig(c, 0x600);
    c.cfg().engine_id = text;
}
// A report of the engine's settings: the run flag and the request bits.
template <uint32_t Flag, uint32_t Bits> void OnGetConfig(const SwitchCall& c) {
    c.run().flags |= Flag;
    c.cfg().bits |= Bits;
}

// ---- engine requests

bool CalibrationTaken(const SwitchCall& c) {
    if (c.cal().request <= 3) return false;
    logl(0, "processArgs invalid cal arguments");
    c.fail();
    return true;
}
void OnCalibrate(const SwitchCall& c) {
    if (CalibrationTaken(c)) return;
    std::string text;
    if (!c.w.value(text)) return c.fail();
    const int32_t m = same(text, "APPROXIMATE") ? kCalApproximate
                      : same(text, "REFINE")    ? kCalRefine
                      : same(text, "CHECK")     ? kCalCheck
                                                : 0;
    if (!m) return c.fail();
    c.run().flags |= kRunEngineRequest;
    // Added as a bit, so a -LOADCAL given before or after stays in the same request; both together
    // make 3.
    c.cal().request |= 1;
    c.cal().number = m;
}
void OnLoadCal(const SwitchCall& c) {
    if (CalibrationTaken(c)) return;
    std::string text;
    if (!c.w.text(text, kRequestTextSize)) return c.fail();
    c.run().flags |= kRunEngineRequest;
    c.cal().request |= 2;
    c.cal().text1 = text;
}
// A request with a fixed number and Texts texts (0, 1 or 2).
template <int32_t Request, int Texts> void OnRequest(const SwitchCall& c) {
    std::string text, text2;
    // The tests on Texts come first, so a request without texts takes nothing from the walk. The
    // texts are held in locals until all are present, which keeps a failed switch from changing
    // the request.
    if ((Texts >= 1 && !c.w.text(text, kRequestTextSize)) ||
        (Texts >= 2 && !c.w.text(text2, kRequestTextSize)))
        return c.fail();
    c.run().flags |= kRunEngineRequest;
    // Assigned, not added as a bit: a request given here replaces whatever an earlier switch put
    // in, and the last one wins.
    c.cal().request = Request;
    if (Texts >= 1) c.cal().text1 = text;
    if (Texts >= 2) c.cal().text2 = text2;
}
void OnGetScanner(const SwitchCall& c) {
    long n = 0;
    if (!c.w.number(n)) return c.fail();
    c.run().flags |= kRunEngineRequest;
    c.cal().request = 13;
    c.cal().number = static_cast<int32_t>(n);
}
void OnListFiles(const SwitchCall& c) {
    std::string letters, text;
    if (!c.w.value(letters) || !c.w.text(text, kRequestTextSize)) return c.fail();
    // Only the first character counts, and only in lower case. An empty word reads as the
    // terminating zero here, gives kind 0 and is refused.
    const int32_t kind = letters[0] == 'a' ? 4 : letters[0] == 'd' ? 5 : letters[0] == 'f' ? 6 : 0;
    if (!kind) return c.fail();
    c.run().flags |= kRunEngineRequest;
    c.cal().request = 20;
    c.cal().number = kind;
    c.cal().text1 = text;
}

// ---- the layout

void OnExpose(const SwitchCall& c) {
    double r = 0, r2 = 0, r3 = 0, r4 = 0;
    if (!c.w.real(r) || !c.w.real(r2) || !c.w.real(r3) || !c.w.real(r4)) return c.fail();
    // Each pair of values is swapped on the way into the rectangle: "-EXPOSE 10 20 30 40" becomes
    // {20, 10, 40, 30}. -WINDOW and -BANNERSIZE use the same order, so a change here has to be
    // made there too.
    c.check(c.layout().add_expose_area(PtRectMm{r2, r, r4, r3}));
}
void OnWindow(const SwitchCall& c) {
    long n = 0, n2 = 0;
    double rot = 0, r = 0, r2 = 0, r3 = 0, r4 = 0;
    if (!c.w.number(n) || !c.w.number(n2) || !c.w.real(rot) || !c.w.real(r) || !c.w.real(r2) ||
        !c.w.real(r3) || !c.w.real(r4))
        return c.fail();
    c.check(c.layout().add_window(static_cast<uint16_t>(n), static_cast<int32_t>(n2), rot,
                                  PtRectMm{r2, r, r4, r3}));
}
void OnGap(const SwitchCall& c) {
    std::string letters;
    double r = 0, r2 = 0;
    if (!c.w.value(letters) || !c.w.real(r) || !c.w.real(r2)) return c.fail();
    c.check(c.layout().set_gap(r, r2, has_letter(letters, 'b'), has_letter(letters, 'r')));
}
void OnStartGap(const SwitchCall& c) {
    double r = 0, r2 = 0;
    if (!c.w.real(r) || !c.w.real(r2)) return c.fail();
    // The same layout call as -GAP with both letters off. The two distances go in as given,
    // without the swap made for rectangles.
    c.check(c.layout().set_gap(r, r2, false, false));
}
void OnAlign(const SwitchCall& c) {
    std::string letters;
    if (!c.w.value(letters)) return c.fail();
    c.check(c.layout().set_align(has_letter(letters, 'b'), has_letter(letters, 'r')));
}
void OnAutoCentre(const SwitchCall& c) {
    std::string letters;
    // Takes the next argument whatever it starts with, since the letters may come with a dash. At
    // the end of the list both directions are turned off and the parse fails.
    if (!c.w.any(letters)) {
        c.layout().set_auto_centre(false, false);
        return c.fail();
    }
    c.check(c.layout().set_auto_centre(has_letter(letters, 'v'), has_letter(letters, 'h')));
}
template <uint32_t Flag> void OnPlateSetup(const SwitchCall& c) {
    c.check(c.layout().set_plate_setup_flag(Flag));
}

// The image switches: how each reads its values into the request.
bool ReadImage(const SwitchCall& c, ImageRequest& img) {
    long n = 0, n2 = 0;
    if (same(c.sw, "-FL")) {
        img.automatic_id = true;
        return c.w.text(img.name, kPathTextSize);
    }
    if (same(c.sw, "-FLB")) {
        img.kind = kImageBlank;
        return true;
    }
    if (same(c.sw, "-FLBX")) {
        // The second number is not read when the first is missing. The fields below are still
        // filled, with 0 for what is missing, which does no harm because the caller discards the
        // request.
        const bool ok = c.w.number(n) && c.w.number(n2);
        img.kind = kImageBlank;
        img.window = static_cast<uint16_t>(n);
        img.id = static_cast<uint16_t>(n2);
        return ok;
    }
    if (same(c.sw, "-FLX")) {
        const bool ok = c.w.number(n) && c.w.text(img.name, kPathTextSize);
        img.id = static_cast<uint16_t>(n);
        return ok;
    }
    if (same(c.sw, "-XFL")) {
        const bool ok = c.w.number(n) && c.w.number(n2) && c.w.text(img.name, kPathTextSize);
        img.window = static_cast<uint16_t>(n);
        img.id = static_cast<uint16_t>(n2);
        return ok;
    }
    // What reaches this point is -FLO or -FLOX. A new image switch added to the table without a
    // branch of its own above would be read as -FLO.
    const bool x = same(c.sw, "-FLOX");
    std::string letters;
    const bool ok = c.w.number(n) && c.w.number(n2) && (!x || c.w.value(letters)) &&
                    c.w.text(img.name, kPathTextSize);
    img.kind = kImageOutput;
    img.window = static_cast<uint16_t>(n);
    img.id = static_cast<uint16_t>(n2);
    if (x) {
        // Lower case only, unlike has_letter. "m" adds 1 and "f" adds 2, so "mf" gives 3; other
        // letters are ignored.
        if (letters.find('m') != std::string::npos) img.output_modes += 1;
        if (letters.find('f') != std::string::npos) img.output_modes += 2;
    }
    return ok;
}
void OnImage(const SwitchCall& c) {
    ImageRequest img;
    if (!ReadImage(c, img)) return c.fail();
    const uint32_t e = c.layout().add_image(img);
    if (!e) return;
    if (img.kind == kImageBlank && !same(c.sw, "-FLBX"))
        logl(0, "imgrAddImage - returned error %ld for -flb", static_cast<long>(e));
    else
        logl(0, "imgrAddImage - returned error %ld for image %s", static_cast<long>(e),
             img.name.c_str());
    // The layout's own error goes back to the caller, without the usage text.
    c.fail(e, false);
}
void OnCompress(const SwitchCall& c) {
    std::string text;
    if (!c.w.value(text)) return c.fail();
    // The numbers match the codes of the TIFF Compression tag. 0 is not among them and marks an
    // unknown word.
    const uint16_t k = same(text, "none")  ? 1
                       : same(text, "pb")  ? 32773
                       : same(text, "lzw") ? 5
                       : same(text, "g4")  ? 4
                                           : 0;
    if (!k) {
        logl(0, "processArgs ERROR: Unsupported compression type");
        // Goes back as 9000 rather than 2006, because the usage text is turned off.
        return c.fail(kErrCompression, false);
    }
    // Kept in two places, the program settings and the layout, which have to agree.
    ptSettings().compression = k;
    c.layout().set_compression(k);
}
void OnMergeMode(const SwitchCall& c) {
    std::string text;
    if (!c.w.value(text)) return c.fail();
    // -1 marks an unknown word, since 0 is a valid mode.
    int32_t m = same(text, "NORMAL")     ? 0
                : same(text, "MERGE")    ? 1
                : same(text, "MERGEOR")  ? 2
                : same(text, "MERGEAND") ? 3
                                         : -1;
    const bool known = m >= 0;
    if (!known) {
        logl(0, "Unsupported merge mode");
        m = 0;
    }
    // An unknown word still sets mode 0 in the layout before the parse fails. If the layout
    // refuses as well, its error is the one returned and no usage text is written.
    if (const uint32_t e = c.layout().set_window_attributes(m))
        c.fail(e, false);
    else if (!known)
        c.fail();
}
void OnUseBaseId(const SwitchCall& c) {
    c.layout().set_id_mode(1);
}
template <int32_t Mode> void OnStitch(const SwitchCall& c) {
    c.layout().set_stitch_mode(Mode);
}
template <uint32_t Flags> void OnLayoutFlags(const SwitchCall& c) {
    c.layout().set_layout_flags(Flags);
}
template <uint32_t Flag> void OnBannerFlag(const SwitchCall& c) {
    c.check(c.layout().banner_flags(Flag, 0));
}
template <bool User> void OnBannerText(const SwitchCall& c) {
    std::string text;
    if (!c.w.text(text, kPathTextSize)) return c.fail();
    c.check(c.layout().banner_text(text, User));
}
void OnBannerSize(const SwitchCall& c) {
    long n = 0;
    double r = 0, r2 = 0, r3 = 0, r4 = 0;
    if (!c.w.number(n) || !c.w.real(r) || !c.w.real(r2) || !c.w.real(r3) || !c.w.real(r4))
        return c.fail();
    c.check(c.layout().banner_size(static_cast<int32_t>(n), PtRectMm{r2, r, r4, r3}));
}
void OnBannerOffset(const SwitchCall& c) {
    double r = 0, r2 = 0;
    if (!c.w.real(r) || !c.w.real(r2)) return c.fail();
    c.check(c.layout().banner_offset(r, r2));
}

// Every switch the command line takes and its handler: the parse
// dispatches through this table and a switch outside it is refused.
// Switches of both passes are read in the first pass too (log, ids, level,
// argument files); the others only in the second.
struct SwitchUse {
    const char* name;
    SwitchHandler handle;
    bool both_passes = false;
};

// Whole names are compared, so the order of the rows does not matter and "-FL" may stand before
// "-FLB". Of two rows with the same name the second would never be reached.
const SwitchUse kSwitches[] = {
    {"-LogPath", OnLogPath, true},
    {"-ID", OnId, true},
    {"-PID", OnParentId, true},
    {"-D", OnDebug, true},
    {"-PR", OnArgsFile, true},
    {"-SID", OnScsiIds},
    {"-NS", OnNoScsi},
    {"-PROBE", OnRunFlag<kRunProbe>},
    {"-TEST", OnTest},
    {"-VERSION", OnRunFlag<kRunVersion>},
    {"-PLOTVERSION", OnRunFlag<kRunPlotVersion>},
    {"-SETCPU", OnSetCpu},
    {"-THREADPRIORITY", OnThreadPriority},
    {"-CS", OnRunFlag<kRunChecksum>},
    {"-NX", OnRunFlag<kRunIgnoreData>},
    {"-NMM", OnNotMapped},
    {"-BS", OnBufferSize},
    {"-NB", OnBufferCount},
    {"-LASERPOWER", OnLaserPower},
    {"-SCANRATE", OnScanRate},
    {"-OVERSCAN", OnOverscan},
    {"-FORCEREVERSEBITS", OnRunFlag<kRunForceReverseBits>},
    {"-MERGEEXPOSE", OnRunFlag<kRunMergeExpose>},
    {"-PLATE", OnPlate},
    {"-AUTOCHANGEQUEUE", OnRunFlag<kRunAutoChangeQueue>},
    {"-ALERTCHANGEQUEUE", OnRunFlag<kRunAlertChangeQueue>},
    {"-NOPIXELBOOST", OnRunFlag<kRunNoPixelBoost>},
    {"-CASSETTE", OnCassette},
    {"-LOADPLATE", OnAutoload<kAlLoadPlate>},
    {"-UNLOADPLATE", OnAutoload<kAlUnloadPlate>},
    {"-ALOFFLINE", OnAutoload<kAlOffLine>},
    {"-ALONLINE", OnAutoload<kAlOnLine>},
    {"-FC", OnFc},
    {"-EG", OnSeparationGap},
    {"-INKDUCT", OnIgnoredWithValues},
    {"-PLATESIZE", OnIgnoredWithValues},
    {"-ROTATE", OnIgnoredWithValues},
    {"-SYNCTIME", OnSyncTime},
    {"-SETDEBUG", OnSetDebug},
    {"-SETLASERONTIME", OnSetLaserOnTime},
    {"-SETHEALTHCHECK", OnSetHealthCheck},
    {"-SETSAVE", OnSetSave<false>},
    {"-SETSAVEEX", OnSetSave<true>},
    {"-SETENGINEID", OnSetEngineId},
    {"-GETSAVE", OnGetConfig<kRunGetSave, 0x100>},
    {"-GETSAVEEX", OnGetConfig<kRunGetSaveEx, 0x100>},
    {"-GETONTIMES", OnGetConfig<kRunGetOnTimes, 0x100>},
    {"-GETHEALTHCHECK", OnGetConfig<kRunGetHealthCheck, 0x100>},
    {"-GETENGINEID", OnGetConfig<kRunGetSave, 0x600>},
    {"-CALIBRATE", OnCalibrate},
    {"-LOADCAL", OnLoadCal},
    {"-CALREVERT", OnRequest<4, 1>},
    {"-CALRENAME", OnRequest<5, 2>},
    {"-CALCOPY", OnRequest<6, 2>},
    {"-CALLIST", OnRequest<8, 1>},
    {"-CALARCHIVE", OnRequest<9, 2>},
    {"-CALRETRIEVE", OnRequest<10, 2>},
    {"-GETLOG", OnRequest<11, 2>},
    {"-CALNEW", OnRequest<12, 1>},
    {"-GETSCANNER", OnGetScanner},
    {"-GETLASER", OnRequest<14, 0>},
    {"-GETPLATEN", OnRequest<16, 0>},
    {"-REBOOT", OnRequest<17, 0>},
    {"-SHUTDOWN", OnRequest<18, 0>},
    {"-LISTFILTERS", OnRequest<19, 0>},
    {"-LISTFILES", OnListFiles},
    {"-CALWRITE", OnRequest<21, 1>},
    {"-CALDELETE", OnRequest<22, 1>},
    {"-CALLISTEX", OnRequest<23, 1>},
    {"-GETPOWERDETECTOR", OnRequest<24, 0>},
    {"-LISTTHERMOMETERS", OnRequest<25, 0>},
    {"-EXPOSE", OnExpose},
    {"-WINDOW", OnWindow},
    {"-GAP", OnGap},
    {"-SG", OnStartGap},
    {"-ALIGN", OnAlign},
    {"-AUTOCENTRE", OnAutoCentre},
    {"-MIRROR", OnPlateSetup<0x08>},
    {"-FLIP", OnPlateSetup<0x10>},
    {"-OLDPLATE", OnPlateSetup<0x02>},
    {"-NOFLYBACK", OnPlateSetup<0x04>},
    {"-NOALERT", OnPlateSetup<0x20>},
    {"-NOLOAD", OnPlateSetup<0x40>},
    {"-NOUNLOAD", OnPlateSetup<0x80>},
    {"-FL", OnImage},
    {"-FLB", OnImage},
    {"-FLBX", OnImage},
    {"-FLX", OnImage},
    {"-XFL", OnImage},
    {"-FLO", OnImage},
    {"-FLOX", OnImage},
    {"-COMPRESS", OnCompress},
    {"-MERGEMODE", OnMergeMode},
    {"-USEBASEID", OnUseBaseId},
    {"-StitchLines", OnStitch<1>},
    {"-StitchBytes", OnStitch<2>},
    {"-StitchBits", OnStitch<3>},
    {"-StitchFillExpose", OnLayoutFlags<0x100>},
    {"-StitchAutoBlank", OnLayoutFlags<0x400>},
    {"-AMP", OnLayoutFlags<0x800>},
    {"-BANNERNOWRAP", OnBannerFlag<0x04>},
    {"-BANNERFILETIME", OnBannerFlag<0x10>},
    {"-BANNERCLIP", OnBannerFlag<0x20>},
    {"-BANNERTEXT", OnBannerText<false>},
    {"-BANNERUSERTEXT", OnBannerText<true>},
    {"-BANNERSIZE", OnBannerSize},
    {"-BANNEROFFSET", OnBannerOffset},
};

const SwitchUse* Find(const std::string& sw) {
    for (const SwitchUse& use : kSwitches)
        if (same(sw, use.name)) return &use;
    return nullptr;
}

// The end of the first pass over the whole command line (argument files
// included): -ID and -PID come together.
void CheckIds(bool saw_id, bool saw_pid, const std::string& start_time, Outcome& out) {
    if (saw_pid && !saw_id) {
        LogStartBanner(start_time);
        logl(0, "processArgs PID defined without ID");
        out.code = kErrBadArgs;
    } else if (saw_id && !saw_pid) {
        LogStartBanner(start_time);
        logl(0, "processArgs ID defined without PID");
        out.code = kErrBadArgs;
    }
    logl(4, "processArgs FindCommsID set so not searching for other args");
}

} // namespace

const char* kProgramVersion() {
    return "12.4.3.2";
}

// One object for the whole process, made on the first call. The switch handlers write to it during
// the parse, and the reference stays valid afterwards.
ProgramSettings& ptSettings() {
    static ProgramSettings settings;
    return settings;
}

// A dash followed by a digit is a value, so "-5" can be given as a number, and so is a lone "-".
// "-.5" counts as a switch; such a value has to be written "-0.5".
bool IsSwitch(const std::string& arg) {
    return arg.size() >= 2 && arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1]));
}

// Runs of spaces and line ends separate arguments; a tab does not. With quotes on, a quoted part
// is an argument by itself, even when empty: a"b c"d gives a, b c and d. With quotes off the marks
// stay in the pieces, and GetStringArg joins them later.
std::vector<std::string> SplitCommandLine(const std::string& text, bool quotes) {
    std::vector<std::string> out;
    const auto separator = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
    std::size_t i = 0;
    while (i < text.size()) {
        if (separator(text[i])) {
            ++i;
            continue;
        }
        std::string arg;
        if (quotes && text[i] == '"') {
            const std::size_t end = text.find('"', i + 1);
            // A quote that is never closed takes the rest of the text.
            const std::size_t stop = end == std::string::npos ? text.size() : end;
            arg = text.substr(i + 1, stop - i - 1);
            i = end == std::string::npos ? text.size() : end + 1;
        } else {
            const std::size_t start = i;
            while (i < text.size() && !separator(text[i]) && !(quotes && text[i] == '"'))
                ++i;
            arg = text.substr(start, i - start);
        }
        out.push_back(std::move(arg));
    }
    return out;
}

// Returns 1 and moves index past the text, or 0 with out and index unchanged. size counts a
// terminating zero, so at most size - 1 characters are kept. A longer plain argument is cut to
// fit; a longer quoted text is refused.
int GetStringArg(const std::vector<std::string>& args, std::string& out, std::size_t size,
                 std::size_t& index) {
    if (index >= args.size() || size == 0) return 0;
    const std::string& first = args[index];
    if (first.empty() || first[0] != '"') {
        out = first.substr(0, size - 1);
        ++index;
        return 1;
    }
    // Joins a quoted text that the splitter cut at its spaces: the pieces "my and cal" become my
    // cal, and index moves on by 2. One space is put between pieces, so a run of spaces in the
    // source comes back as one.
    std::string joined;
    std::size_t i = index;
    std::string piece = first.substr(1);
    for (;;) {
        const std::size_t quote = piece.find('"');
        // The text ends at the closing quote; whatever follows it in the same piece is dropped.
        if (quote != std::string::npos) {
            joined += piece.substr(0, quote);
            break;
        }
        joined += piece;
        if (joined.size() > size - 1) return 0;
        // The list ended before a closing quote was found, so the text is refused.
        if (++i >= args.size()) return 0;
        joined += ' ';
        piece = args[i];
    }
    if (joined.size() > size - 1) return 0;
    out = joined;
    index = i + 1;
    return 1;
}

void LogStartBanner(const std::string& start_time) {
    if (g_banner_written) return;
    g_banner_written = true;
    static const char* const kLine = "/**********************************************************/";
    logl(1, "%s", kLine);
    logl(1, "ASCII");
    logl(1, "Platerun %s started at : %s", kProgramVersion(), start_time.c_str());
    logl(1, "%s", kLine);
}

// Lets the next LogStartBanner call write the banner again.
void ResetStartBanner() {
    g_banner_written = false;
}

// Writes one log line for each switch with its values: "-SID 0 7 3 -NS" gives two lines. The test
// for an empty line keeps a blank one from appearing before the first switch.
void LogArguments(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) {
        if (IsSwitch(a) && !line.empty()) {
            logl(2, "%s", line.c_str());
            line.clear();
        }
        line += a;
        line += ' ';
    }
    if (!line.empty()) logl(2, "%s", line.c_str());
    logl(2, "%s", "");
}

// The usage text, line by line, as it has always been written to the log.
const char* const kUsageLines[] = {
    "USAGE:",
    "  [-sid <bus> <hostid> <tgtid>][-fl <image name>]",
    "  [-id <comms_id> -pid <parent_id>]",
    "  [-d <debug level>][-cs][-nb][-bs][-ns]",
    "  [-pr <filename>]",
    "  [-sg <xposmm><yposmm>]",
    "  [-eg <xposmm><yposmm>]",
    "  [-calwrite <calname>]",
    "  [-caldelete <calname>]",
    "  [-calrename <calname>]",
    "  [-calcopy <srccalname> <dstcalname>]",
    "  [-calrevert <calname>]",
    "  [-loadcal <calname>]",
    "  [-calarchive]",
    "  [-callist]",
    "  [-calretrieve]",
    "  [-noflyback]",
    "",
    "   bus         - controller ID (0-number of controllers).",
    "   hostid      - SCSI ID of host (0-7).",
    "   tgtid       - SCSI ID of target (0-7).",
    "   comms_id    - communications ID of this process.",
    "   parent_id   - communications ID of parent process.",
    "   image name  - e.g. zorb.tif - bitmapped tiff image.",
    "   xpos,ypos   - millimetre offset of top left of image.",
    "   decomp file - temp filename for decompression.",
    "   debug level - 1-255 controls verbosity of application.",
    "   filename    - file containing list of parameters.",
    "   calname     - calibration name (can include spaces).",
    "   -cs         - checksum is generated.",
    "   -nmm        - files to NOT be memory mapped",
    "   -bs         - tmp buffer size",
    "   -nb         - [1..n] number tmp buffers",
    "   -ns         - run Platerun without SCSI commands.",
    "   -sg         - top gap,left gap",
    "   -eg         - inter separation gap",
    "   -calibrate  - initialise plotter",
    "   -scanrate   - 100,200,400 Hz",
    "   -laserpower - 0-? laser power setting",
    "   -noflyback  - plotter does not retrace at end of plot",
    "   -mirror     - plotter reverse data in slow axis",
    "   -flip       - plotter reverse data in fast axis",
};

void LogUsage() {
    for (const char* line : kUsageLines)
        logl(2, "%s", line);
}

// Returns 1 when the folder is accepted. An empty folder is accepted too but leaves the earlier
// path in place. The stored path always ends in a separator, so a file name can be added directly:
// "logs" is kept as "logs/".
int SetLogPath(const std::string& folder) {
    if (folder.size() > 259) {
        plat::message_box("Log File path too long", "PLATERUNW", plat::kMbOk);
        return 0;
    }
    if (folder.empty()) return 1;
    std::string path = folder;
    if (path.back() != '/' && path.back() != '\\') path += '/';
    ptSettings().log_path = path;
    return 1;
}

// Null means that no path was set. Otherwise the pointer leads into the settings' own string and
// holds only until the path is next changed.
const char* GetLogPath() {
    const std::string& p = ptSettings().log_path;
    return p.empty() ? nullptr : p.c_str();
}

uint32_t CommandLine::ReadArgsFile(std::FILE* file, std::vector<std::string>& pieces) {
    std::size_t stored = 0;
    char line[kArgLineSize];
    while (std::fgets(line, sizeof line, file)) {
        // A line is a comment only when the two slashes are its very first characters; after a
        // space they are taken as an argument.
        if (line[0] == '/' && line[1] == '/') continue;
        for (const std::string& piece : SplitCommandLine(line, false)) {
            // The extra one counts a terminating zero for each piece towards the byte limit. The
            // other limit lets in kMaxArguments - 1 pieces, the same as on the command line, where
            // the program name takes one place.
            stored += piece.size() + 1;
            if (stored > kArgStoreBytes || pieces.size() + 1 > kMaxArguments - 1)
                return kErrTooMany;
            pieces.push_back(piece);
        }
    }
    return 0;
}

uint32_t CommandLine::processFileArgs(const std::string& file_name, ParseMode mode,
                                      const std::string& start_time) {
    // Mends a crash: an argument file that names itself, directly or through
    // others, would be read inside itself until the stack runs out. A file
    // that is the same file (device and inode) as one being read is refused
    // like a file of too many arguments.
    if (reading_.holds(file_name)) {
        logl(0, "processFileArgs ERROR: args file %s is already being read", file_name.c_str());
        return kErrTooMany;
    }
    // Mends a hang and a device read as a file: only a regular file is
    // opened, and anything else is refused as a file that cannot be opened,
    // with the same log line. A pipe with no writer was waited on for ever,
    // /dev/zero was read for half a gigabyte and then refused as too many
    // arguments, and a folder was taken as an empty file, so the run went on
    // as if it had been read.
    plat::RegularOpen opened;
    std::FILE* file = plat::open_regular_file(file_name, opened);
    if (!file) {
        logl(0, "Failed to open args file %s", file_name.c_str());
        return kErrFileArgs;
    }
    std::vector<std::string> pieces;
    const uint32_t read = ReadArgsFile(file, pieces);
    std::fclose(file);
    // A file with too many arguments is given up before it is entered in reading_, so there is
    // nothing to leave.
    if (read) return read;
    // An empty file is no error; it is walked as any other, so the second
    // pass writes its (empty) argument list.
    reading_.enter(file_name);
    // The file must be entered before this walk, because a -PR inside it comes back to this
    // function and is checked against reading_. It is left straight after, so the same file may be
    // named again later, just not inside itself.
    const uint32_t result = processArgs(pieces, true, mode, start_time);
    reading_.leave();
    if (result) logl(0, "processFileArgs ERROR: processArgs failed for file %s", file_name.c_str());
    return result;
}

// The argument list is built on the first call and kept in all_. Later calls, such as the one for
// the second pass, walk the kept list and do not look at their arguments parameter.
uint32_t CommandLine::ProcessCommandLine(const std::vector<std::string>& arguments, ParseMode mode,
                                         const std::string& start_time) {
    if (!split_) {
        split_ = true;
        all_.clear();
        all_.push_back("PlaterunW");
        if (arguments.size() + 1 > kMaxArguments) {
            LogStartBanner(start_time);
            logl(0, "Too Many arguments");
            // The list and the flag are put back, so a later call builds the list again instead of
            // walking a half-built one.
            all_.clear();
            split_ = false;
            return kErrTooMany;
        }
        all_.insert(all_.end(), arguments.begin(), arguments.end());
        // Configured arguments go after those of the command line, so where both set the same
        // plain value the configured one is read last and stays. The limit is checked again
        // because it covers both together, program name included.
        if (const char* extra = GetConfigCmdLine()) {
            const std::vector<std::string> pieces = SplitCommandLine(extra, false);
            if (all_.size() + pieces.size() > kMaxArguments) {
                LogStartBanner(start_time);
                logl(0, "Too Many arguments while adding config args");
                all_.clear();
                split_ = false;
                return kErrTooMany;
            }
            all_.insert(all_.end(), pieces.begin(), pieces.end());
        }
    }
    // The program name in front is left off, so the index in an error message counts from 0 at the
    // first real argument.
    const std::vector<std::string> rest(all_.begin() + 1, all_.end());
    return processArgs(rest, false, mode, start_time);
}

uint32_t CommandLine::processArgs(const std::vector<std::string>& args, bool from_file,
                                  ParseMode mode, const std::string& start_time) {
    Outcome out;
    // A command line without arguments is an error and gets the usage text; an empty argument file
    // is not.
    if (args.empty() && !from_file) out.code = kErrBadArgs;

    Walk w(args, 0);
    while (!out.code && !w.done()) {
        const std::string sw = w.current();
        // Reached when a switch was given more values than it takes: in "-NS 5" the 5 is refused.
        // The first pass steps over the values of -NS, so this example is caught in the second
        // pass.
        if (!IsSwitch(sw)) {
            LogArguments(args);
            logl(0, "processArgs ERROR: Argument (%d) %s is not a valid argument switch",
                 static_cast<int>(w.index()), sw.c_str());
            out.code = kErrBadArgs;
            break;
        }
        const SwitchUse* use = Find(sw);
        const SwitchCall call{w, sw, t_, *this, saw_id_, saw_pid_, mode, start_time, out};
        if (use && use->both_passes) {
            use->handle(call);
        } else if (mode == kFirstPass) {
            // In the first pass a switch outside the table is passed over as well; it is refused
            // in the second. skip_values already stands on the next switch, so the continue has to
            // bypass the advance below.
            w.skip_values();
            continue;
        } else if (use) {
            use->handle(call);
        } else {
            LogStartBanner(start_time);
            logl(0, "Unrecognised command line switch : %s", sw.c_str());
            call.fail();
        }
        // Handlers leave the walk on the last value they took, so one step reaches the next
        // argument. After a failure the step does not matter, since the loop ends on the code.
        w.advance();
    }

    if (mode == kSecondPass) LogArguments(args);
    // Mends a valid command line refused: the ids are checked once, at the
    // end of the first pass over the whole command line, not at the end of
    // every argument file it names; "-ID 5 -PR f -PID 1" was refused with
    // "ID defined without PID" when the walk of f ended.
    if (mode == kFirstPass && !from_file && !out.code) CheckIds(saw_id_, saw_pid_, start_time, out);
    // Failures that ask for the usage text return 2006 whatever their own code was; the rest, such
    // as 1001 or a layout error, keep theirs.
    if (out.code && out.usage) {
        LogUsage();
        return kErrBadArgs;
    }
    return out.code;
}

} // namespace prun
