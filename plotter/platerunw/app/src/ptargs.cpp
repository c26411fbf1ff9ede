// The command line and argument files: the splitter, both passes over the
// switch table, argument files (nested at most kMaxArgFileDepth deep, never
// a file inside itself), the start banner, the argument list and the usage
// text in the log.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "KxLegacy.h"
#include "platform/notify.h"
#include "platform/thread.h"
#include "ptlog.h"
#include "ptrun.h"

namespace prun {

using ptcore::logl;

namespace {

constexpr uint32_t kErrTooMany = 2004;
constexpr uint32_t kErrBadArgs = 2006;
constexpr uint32_t kErrFileArgs = 1001;
constexpr uint32_t kErrCompression = 9000;

bool g_banner_written = false;

bool same(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool has_letter(const std::string& s, char lower) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(lower)));
    return s.find(lower) != std::string::npos || s.find(upper) != std::string::npos;
}

// The switch walk over one argument list.
class Walk {
public:
    Walk(const std::vector<std::string>& args, std::size_t index) : a_(args), i_(index) {}

    bool done() const { return i_ >= a_.size(); }
    const std::string& current() const { return a_[i_]; }
    std::size_t index() const { return i_; }
    void advance() { ++i_; }
    // Moves past the values of the current switch up to the next switch.
    void skip_values() {
        ++i_;
        while (i_ < a_.size() && !IsSwitch(a_[i_]))
            ++i_;
    }
    // The next argument as a value: none when missing or a switch.
    bool value(std::string& out) {
        if (i_ + 1 >= a_.size() || IsSwitch(a_[i_ + 1])) return false;
        out = a_[++i_];
        return true;
    }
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
        while (i_ + 1 < a_.size() && (a_[i_ + 1].empty() || a_[i_ + 1][0] != '-'))
            ++i_;
    }

private:
    const std::vector<std::string>& a_;
    std::size_t i_;
};

struct Outcome {
    uint32_t code = 0;
    bool usage = true; // the error gets the usage text and 2006
};

// Every switch the second pass takes, with its values and what it does:
// the usage text is made from this table, and a switch outside it is
// refused, so the usage lists exactly what the command line accepts.
// Values: <name> a value, a|b a choice of words, ... values passed over.
struct SwitchUse {
    const char* name;
    const char* values;
    const char* help;
};

const SwitchUse kSwitches[] = {
    {"-LogPath", "<folder>", "folder of the log file"},
    {"-ID", "<comms_id>", "message-queue id of this process (with -PID)"},
    {"-PID", "<parent_id>", "message-queue id of the parent process (with -ID)"},
    {"-D", "<debug_level>", "log detail, 1 and up"},
    {"-PR", "<file>", "file of further arguments"},
    {"-SID", "<bus> <hostid> <tgtid>", "SCSI bus, host id and target id (default 0 7 6)"},
    {"-NS", "", "run without SCSI commands"},
    {"-PROBE", "", "list the devices on every SCSI bus"},
    {"-TEST", "<rwv>", "SCSI transfer test: r read, w write, v verify (with r and w)"},
    {"-VERSION", "", "report the program's version"},
    {"-PLOTVERSION", "", "report the engine's software version"},
    {"-SETCPU", "<cpu>", "run on this processor"},
    {"-THREADPRIORITY", "ABOVENORMAL|BELOWNORMAL|HIGHEST|IDLE|LOWEST|NORMAL|TIMECRITICAL",
     "priority of the output threads"},
    {"-CS", "", "checksum of the data sent"},
    {"-NX", "", "send the first buffer over and over (image data ignored)"},
    {"-NMM", "", "image files not memory mapped"},
    {"-BS", "<kbytes>", "output buffer size in KiB (default 1024)"},
    {"-NB", "<count>", "number of output buffers (default 15)"},
    {"-LASERPOWER", "<percent>", "laser power (default 100)"},
    {"-SCANRATE", "<hz>", "scan rate (default 200)"},
    {"-OVERSCAN", "<mm>", "overscan of the expose area (default 2)"},
    {"-FORCEREVERSEBITS", "", "reverse the scan direction bit"},
    {"-MERGEEXPOSE", "", "merge all expose areas into one"},
    {"-PLATE", "neg|pos", "negative or positive plate"},
    {"-AUTOCHANGEQUEUE", "", "job start only once the engine is ready"},
    {"-ALERTCHANGEQUEUE", "", "operator alert on a cassette change"},
    {"-NOPIXELBOOST", "", "no pixel boost"},
    {"-CASSETTE", "<cassette>", "cassette to take plates from"},
    {"-LOADPLATE", "", "autoloader: load a plate"},
    {"-UNLOADPLATE", "", "autoloader: unload the plate"},
    {"-ALOFFLINE", "", "autoloader: off line"},
    {"-ALONLINE", "", "autoloader: on line"},
    {"-FC", "<value>", "ignored"},
    {"-EG", "<xmm> <ymm>", "inter separation gap (no effect)"},
    {"-INKDUCT", "...", "ignored with its values"},
    {"-PLATESIZE", "...", "ignored with its values"},
    {"-ROTATE", "...", "ignored with its values"},
    {"-SYNCTIME", "", "set the engine's clock"},
    {"-SETDEBUG", "<level>", "set the engine's debug level"},
    {"-SETLASERONTIME", "<time>", "set the engine's laser on-time"},
    {"-SETHEALTHCHECK", "<r> <value> <value>", "set the health check (r: repeat)"},
    {"-SETSAVE", "<ls> <value>", "set the engine's saved value (l, s: which)"},
    {"-SETSAVEEX", "<lsd> <value> <pairs>", "as -SETSAVE with d, and seven pairs of values"},
    {"-SETENGINEID", "<text>", "set the engine's identity text"},
    {"-GETSAVE", "", "report the engine's saved values"},
    {"-GETSAVEEX", "", "report the engine's saved values and pairs"},
    {"-GETONTIMES", "", "report the engine's on-times"},
    {"-GETHEALTHCHECK", "", "report the engine's health check"},
    {"-GETENGINEID", "", "report the engine's identity text"},
    {"-CALIBRATE", "APPROXIMATE|REFINE|CHECK", "calibrate the engine"},
    {"-LOADCAL", "<calname>", "make a calibration set current"},
    {"-CALREVERT", "<calname>", "revert a calibration set"},
    {"-CALRENAME", "<calname> <newname>", "rename a calibration set"},
    {"-CALCOPY", "<srccalname> <dstcalname>", "copy a calibration set"},
    {"-CALLIST", "<pattern>", "list calibration sets"},
    {"-CALARCHIVE", "<text1> <text2>", "copy the calibration sets into the archives"},
    {"-CALRETRIEVE", "<text1> <text2>", "copy the calibration sets back from the archives"},
    {"-GETLOG", "<log> <file>", "copy an engine log to a file"},
    {"-CALNEW", "<calname>", "make a new calibration set"},
    {"-GETSCANNER", "<n>", "report scanner n"},
    {"-GETLASER", "", "report the laser"},
    {"-GETPLATEN", "", "report the platen size"},
    {"-REBOOT", "", "restart the engine"},
    {"-SHUTDOWN", "", "shut the engine down"},
    {"-LISTFILTERS", "", "list the engine's filters"},
    {"-LISTFILES", "a|d|f <pattern>", "list the engine's files: a all, d folders, f files"},
    {"-CALWRITE", "<calname>", "write the calibration set"},
    {"-CALDELETE", "<calname>", "delete a calibration set"},
    {"-CALLISTEX", "<pattern>", "list calibration sets with their filters"},
    {"-GETPOWERDETECTOR", "", "report the power detector"},
    {"-LISTTHERMOMETERS", "", "list the engine's thermometers"},
    {"-EXPOSE", "<x0mm> <y0mm> <x1mm> <y1mm>", "new expose area"},
    {"-WINDOW", "<window_id> <plane> <rotation> <x0mm> <y0mm> <x1mm> <y1mm>",
     "new window in the last expose area"},
    {"-GAP", "<br> <xmm> <ymm>", "gap of the last expose area (b, r: from the far edge)"},
    {"-SG", "<xmm> <ymm>", "left gap and top gap"},
    {"-ALIGN", "<br>", "alignment (b, r: to the far edge)"},
    {"-AUTOCENTRE", "<vh>", "centre the images (v, h: which way)"},
    {"-MIRROR", "", "reverse the data in the slow axis"},
    {"-FLIP", "", "reverse the data in the fast axis"},
    {"-OLDPLATE", "", "expose on the plate already on the platen"},
    {"-NOFLYBACK", "", "the engine does not retrace at the end"},
    {"-NOALERT", "", "no operator alert"},
    {"-NOLOAD", "", "no plate loaded"},
    {"-NOUNLOAD", "", "the plate is not unloaded"},
    {"-FL", "<image>", "image file, e.g. page.tif"},
    {"-FLB", "", "blank image"},
    {"-FLBX", "<window_id> <id_offset>", "blank image for a window"},
    {"-FLX", "<id_offset> <image>", "image file with an id offset"},
    {"-XFL", "<window_id> <id_offset> <image>", "image file for a window"},
    {"-FLO", "<window_id> <id_offset> <output>", "output file"},
    {"-FLOX", "<window_id> <id_offset> <mf> <output>", "output file with modes m and f"},
    {"-COMPRESS", "none|pb|lzw|g4", "compression of written images"},
    {"-MERGEMODE", "NORMAL|MERGE|MERGEOR|MERGEAND", "how windows merge"},
    {"-USEBASEID", "", "report every image with this process's id"},
    {"-StitchLines", "", "stitch by lines"},
    {"-StitchBytes", "", "stitch by bytes"},
    {"-StitchBits", "", "stitch by bits"},
    {"-StitchFillExpose", "", "fill the expose area"},
    {"-StitchAutoBlank", "", "blank where no image lies"},
    {"-AMP", "", "AMP layout"},
    {"-BANNERNOWRAP", "", "banner on one line"},
    {"-BANNERFILETIME", "", "banner with the file's time"},
    {"-BANNERCLIP", "", "banner clipped to its box"},
    {"-BANNERTEXT", "<text>", "banner text"},
    {"-BANNERUSERTEXT", "<text>", "banner text used as it stands"},
    {"-BANNERSIZE", "<points> <x0mm> <y0mm> <x1mm> <y1mm>", "banner point size and box"},
    {"-BANNEROFFSET", "<xmm> <ymm>", "banner text offset"},
};

bool Listed(const std::string& sw) {
    for (const SwitchUse& use : kSwitches)
        if (same(sw, use.name)) return true;
    return false;
}

} // namespace

const char* kProgramVersion() {
    return "12.4.3.2";
}

ProgramSettings& ptSettings() {
    static ProgramSettings settings;
    return settings;
}

bool IsSwitch(const std::string& arg) {
    return arg.size() >= 2 && arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1]));
}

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

int GetStringArg(const std::vector<std::string>& args, std::string& out, std::size_t size,
                 std::size_t& index) {
    if (index >= args.size() || size == 0) return 0;
    const std::string& first = args[index];
    if (first.empty() || first[0] != '"') {
        out = first.substr(0, size - 1);
        ++index;
        return 1;
    }
    std::string joined;
    std::size_t i = index;
    std::string piece = first.substr(1);
    for (;;) {
        const std::size_t quote = piece.find('"');
        if (quote != std::string::npos) {
            joined += piece.substr(0, quote);
            break;
        }
        joined += piece;
        if (joined.size() > size - 1) return 0;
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

void ResetStartBanner() {
    g_banner_written = false;
}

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

void LogUsage() {
    // At the program's starting debug level, so that a run without
    // arguments shows how to call it.
    logl(1, "USAGE:");
    logl(1, "  PlaterunW [switch [values]] ...");
    logl(1, "%s", "");
    for (const SwitchUse& use : kSwitches)
        logl(1, "  %s%s%s - %s", use.name, *use.values ? " " : "", use.values, use.help);
    logl(1, "%s", "");
    logl(1, "  Switches are read without regard to case. Lengths are in millimetres, "
            "<pairs> are seven pairs of numbers, and a text in double quotes may hold blanks.");
}

int SetLogPath(const std::string& folder) {
    if (folder.size() > 259) {
        plat::message_box("Log File path too long", "PLATERUNW", plat::kMbOk | plat::kMbIconError);
        return 0;
    }
    if (folder.empty()) return 1;
    std::string path = folder;
    if (path.back() != '/' && path.back() != '\\') path += '/';
    ptSettings().log_path = path;
    return 1;
}

const char* GetLogPath() {
    const std::string& p = ptSettings().log_path;
    return p.empty() ? nullptr : p.c_str();
}

uint32_t CommandLine::ReadArgsFile(std::FILE* file, std::vector<std::string>& pieces) {
    std::size_t stored = 0;
    std::size_t reads = 0;
    char line[kArgLineSize];
    while (std::fgets(line, sizeof line, file)) {
        // A file without line ends or of NULs (a device) still ends.
        if (++reads > kArgStoreBytes) return kErrTooMany;
        if (line[0] == '/' && line[1] == '/') continue;
        for (const std::string& piece : SplitCommandLine(line, false)) {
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
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(file_name, ec);
    const std::string key = ec ? file_name : canonical.string();
    if (std::find(reading_.begin(), reading_.end(), key) != reading_.end()) {
        logl(0, "processFileArgs ERROR: args file %s is already being read", file_name.c_str());
        return kErrTooMany;
    }
    if (reading_.size() >= static_cast<std::size_t>(kMaxArgFileDepth)) {
        logl(0, "processFileArgs ERROR: args file %s nested deeper than %d", file_name.c_str(),
             kMaxArgFileDepth);
        return kErrTooMany;
    }
    std::FILE* file = std::fopen(file_name.c_str(), "r");
    if (!file) {
        logl(0, "Failed to open args file %s", file_name.c_str());
        return kErrFileArgs;
    }
    std::vector<std::string> pieces;
    const uint32_t read = ReadArgsFile(file, pieces);
    std::fclose(file);
    if (read) {
        logl(0, "processFileArgs ERROR: too many arguments in file %s", file_name.c_str());
        return read;
    }
    if (pieces.empty()) return 0;
    reading_.push_back(key);
    const uint32_t result = processArgs(pieces, true, mode, start_time);
    reading_.pop_back();
    if (result) logl(0, "processFileArgs ERROR: processArgs failed for file %s", file_name.c_str());
    return result;
}

uint32_t CommandLine::ProcessCommandLine(const std::vector<std::string>& arguments, ParseMode mode,
                                         const std::string& start_time) {
    if (!split_) {
        split_ = true;
        all_.clear();
        all_.push_back("PlaterunW");
        if (arguments.size() + 1 > kMaxArguments) {
            LogStartBanner(start_time);
            logl(0, "Too Many arguments");
            all_.clear();
            split_ = false;
            return kErrTooMany;
        }
        all_.insert(all_.end(), arguments.begin(), arguments.end());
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
    const std::vector<std::string> rest(all_.begin() + 1, all_.end());
    return processArgs(rest, false, mode, start_time);
}

uint32_t CommandLine::processArgs(const std::vector<std::string>& args, bool from_file,
                                  ParseMode mode, const std::string& start_time) {
    RunParams& run = *t_.run;
    EngineConfigRequest& cfg = *t_.config;
    CalRequest& cal = *t_.cal;
    LayoutTarget& layout = *t_.layout;
    Outcome out;
    const auto fail = [&out](uint32_t code = kErrBadArgs, bool usage = true) {
        out.code = code;
        out.usage = usage;
    };

    if (args.empty() && !from_file) fail();

    Walk w(args, 0);
    while (!out.code && !w.done()) {
        const std::string sw = w.current();
        if (!IsSwitch(sw)) {
            LogArguments(args);
            logl(0, "processArgs ERROR: Argument (%d) %s is not a valid argument switch",
                 static_cast<int>(w.index()), sw.c_str());
            fail();
            break;
        }
        long n = 0, n2 = 0, n3 = 0;
        double r = 0, r2 = 0, r3 = 0, r4 = 0;
        std::string text, text2, letters;

        // Both passes.
        if (same(sw, "-LogPath")) {
            if (!w.text(text, kPathTextSize) || !SetLogPath(text)) fail();
            w.advance();
            continue;
        }
        if (same(sw, "-ID")) {
            if (!w.number(n))
                fail();
            else {
                run.own_id = static_cast<uint16_t>(n);
                saw_id_ = true;
            }
            w.advance();
            continue;
        }
        if (same(sw, "-PID")) {
            if (!w.number(n))
                fail();
            else {
                run.parent_id = static_cast<uint16_t>(n);
                saw_pid_ = true;
            }
            w.advance();
            continue;
        }
        if (same(sw, "-D")) {
            if (!w.number(n))
                fail();
            else
                kxsup::KxDBSetLevel(static_cast<uint32_t>(n));
            w.advance();
            continue;
        }
        if (same(sw, "-PR")) {
            if (!w.text(text, kPathTextSize))
                fail();
            else if (const uint32_t e = processFileArgs(text, mode, start_time))
                fail(e, false);
            w.advance();
            continue;
        }
        if (mode == kFirstPass) {
            w.skip_values();
            continue;
        }

        // Second pass: the switch table.
        if (!Listed(sw)) {
            LogStartBanner(start_time);
            logl(0, "Unrecognised command line switch : %s", sw.c_str());
            fail();
        } else if (same(sw, "-SID")) {
            if (!w.number(n) || !w.number(n2) || !w.number(n3))
                fail();
            else {
                run.scsi_bus = static_cast<uint8_t>(n);
                run.host_id = static_cast<uint8_t>(n2);
                run.target_id = static_cast<uint8_t>(n3);
            }
        } else if (same(sw, "-NS")) {
            run.flags |= kRunNoScsi;
            layout.set_layout_flags(0x200);
        } else if (same(sw, "-PROBE")) {
            run.flags |= kRunProbe;
        } else if (same(sw, "-TEST")) {
            if (!w.value(letters))
                fail();
            else {
                run.flags |= kRunTest;
                uint32_t f = 0;
                if (has_letter(letters, 'r')) f |= kTestRead;
                if (has_letter(letters, 'w')) f |= kTestWrite;
                if (has_letter(letters, 'v')) f |= kTestVerify;
                *t_.test_flags = f;
                if ((f & kTestVerify) &&
                    (f & (kTestRead | kTestWrite)) != (kTestRead | kTestWrite)) {
                    logl(0, "cannot verify if read/write not specified");
                    fail();
                }
            }
        } else if (same(sw, "-VERSION")) {
            run.flags |= kRunVersion;
        } else if (same(sw, "-PLOTVERSION")) {
            run.flags |= kRunPlotVersion;
        } else if (same(sw, "-SETCPU")) {
            // The calling thread's binding is what counts; the process keeps
            // its own set.
            if (!w.number(n) || !kxlegacy::SetThreadProcessor(0, static_cast<uint32_t>(n))) fail();
        } else if (same(sw, "-THREADPRIORITY")) {
            static const struct {
                const char* word;
                int priority;
            } kPriorities[] = {{"ABOVENORMAL", 1},  {"BELOWNORMAL", -1}, {"HIGHEST", 2},
                               {"IDLE", -15},       {"LOWEST", -2},      {"NORMAL", 0},
                               {"TIMECRITICAL", 15}};
            if (!w.value(text))
                fail();
            else {
                bool known = false;
                for (const auto& p : kPriorities)
                    if (same(text, p.word)) {
                        ptSettings().thread_priority = p.priority;
                        known = true;
                    }
                if (!known) {
                    logl(0, "processArgs ERROR: unknow priority: %s", text.c_str());
                    fail();
                }
            }
        } else if (same(sw, "-CS")) {
            run.flags |= kRunChecksum;
        } else if (same(sw, "-NX")) {
            run.flags |= kRunIgnoreData;
        } else if (same(sw, "-NMM")) {
            run.flags &= ~static_cast<uint32_t>(kRunMapped);
        } else if (same(sw, "-BS")) {
            if (!w.number(n) || n <= 0 || n > 0x3FFFFF)
                fail();
            else
                run.buffer_size = static_cast<uint32_t>(n) * 1024u;
        } else if (same(sw, "-NB")) {
            if (!w.number(n) || n <= 0)
                fail();
            else
                run.buffer_count = static_cast<uint32_t>(n);
        } else if (same(sw, "-LASERPOWER")) {
            if (!w.real(r))
                fail();
            else
                run.laser_power = static_cast<float>(r);
        } else if (same(sw, "-SCANRATE")) {
            if (!w.number(n))
                fail();
            else
                run.scan_rate = static_cast<uint32_t>(n);
        } else if (same(sw, "-OVERSCAN")) {
            if (!w.real(r))
                fail();
            else
                run.overscan = r;
        } else if (same(sw, "-FORCEREVERSEBITS")) {
            run.flags |= kRunForceReverseBits;
        } else if (same(sw, "-MERGEEXPOSE")) {
            run.flags |= kRunMergeExpose;
        } else if (same(sw, "-PLATE")) {
            if (!w.value(text))
                fail();
            else if (same(text, "neg"))
                run.flags |= kRunNegative;
            else
                run.flags &= ~static_cast<uint32_t>(kRunNegative);
        } else if (same(sw, "-AUTOCHANGEQUEUE")) {
            run.flags |= kRunAutoChangeQueue;
        } else if (same(sw, "-ALERTCHANGEQUEUE")) {
            run.flags |= kRunAlertChangeQueue;
        } else if (same(sw, "-NOPIXELBOOST")) {
            run.flags |= kRunNoPixelBoost;
        } else if (same(sw, "-CASSETTE")) {
            if (!w.number(n))
                fail();
            else
                run.cassette = static_cast<int32_t>(n);
        } else if (same(sw, "-LOADPLATE") || same(sw, "-UNLOADPLATE") || same(sw, "-ALOFFLINE") ||
                   same(sw, "-ALONLINE")) {
            run.autoload_command = same(sw, "-LOADPLATE")     ? kAlLoadPlate
                                   : same(sw, "-UNLOADPLATE") ? kAlUnloadPlate
                                   : same(sw, "-ALOFFLINE")   ? kAlOffLine
                                                              : kAlOnLine;
            run.flags |= kRunAutoload;
        } else if (same(sw, "-FC")) {
            if (!w.value(text))
                fail();
            else
                logl(1, "Ignoring switch -fc %s", text.c_str());
        } else if (same(sw, "-EG")) {
            if (!w.real(r) || !w.real(r2)) fail();
        } else if (same(sw, "-INKDUCT") || same(sw, "-PLATESIZE") || same(sw, "-ROTATE")) {
            logl(1, "ignoring remaining %s parameters", sw.c_str());
            w.pass_to_dash();
        } else if (same(sw, "-SYNCTIME")) {
            run.flags |= kRunSetConfig;
            cfg.bits |= 0x101;
        } else if (same(sw, "-SETDEBUG")) {
            if (!w.number(n))
                fail();
            else {
                run.flags |= kRunSetConfig;
                cfg.bits |= 0x104;
                cfg.debug_level = static_cast<uint8_t>(n);
            }
        } else if (same(sw, "-SETLASERONTIME")) {
            if (!w.number(n))
                fail();
            else {
                run.flags |= kRunSetConfig;
                cfg.bits |= 0x108;
                cfg.laser_on_time = static_cast<uint32_t>(n);
            }
        } else if (same(sw, "-SETHEALTHCHECK")) {
            if (!w.value(letters) || !w.number(n) || !w.number(n2))
                fail();
            else {
                run.flags |= kRunSetConfig;
                cfg.bits |= 0x180;
                cfg.health_mode = static_cast<uint16_t>(1 + (has_letter(letters, 'r') ? 2 : 0));
                cfg.health_values[0] = static_cast<uint16_t>(n);
                cfg.health_values[1] = static_cast<uint16_t>(n2);
            }
        } else if (same(sw, "-SETSAVE") || same(sw, "-SETSAVEEX")) {
            const bool ex = same(sw, "-SETSAVEEX");
            if (!w.value(letters) || !w.number(n))
                fail();
            else {
                run.flags |= kRunSetConfig;
                cfg.bits |= 0x102;
                if (has_letter(letters, 'l')) cfg.bits |= 0x20;
                if (has_letter(letters, 's')) cfg.bits |= 0x10;
                if (ex && has_letter(letters, 'd')) cfg.bits |= 0x40;
                cfg.save_value = static_cast<uint16_t>(n);
                if (ex)
                    for (int p = 0; p < 7 && !out.code; ++p) {
                        if (!w.number(n) || !w.number(n2)) {
                            fail();
                            w.pass_to_dash();
                        } else {
                            cfg.save_pairs[p][0] = static_cast<uint16_t>(n);
                            cfg.save_pairs[p][1] = static_cast<uint16_t>(n2);
                        }
                    }
            }
        } else if (same(sw, "-SETENGINEID")) {
            if (!w.text(text, kRequestTextSize))
                fail();
            else {
                run.flags |= kRunSetConfig;
                cfg.bits |= 0x600;
                cfg.engine_id = text;
            }
        } else if (same(sw, "-GETSAVE") || same(sw, "-GETENGINEID")) {
            run.flags |= kRunGetSave;
            cfg.bits |= same(sw, "-GETSAVE") ? 0x100 : 0x600;
        } else if (same(sw, "-GETSAVEEX")) {
            run.flags |= kRunGetSaveEx;
            cfg.bits |= 0x100;
        } else if (same(sw, "-GETONTIMES")) {
            run.flags |= kRunGetOnTimes;
            cfg.bits |= 0x100;
        } else if (same(sw, "-GETHEALTHCHECK")) {
            run.flags |= kRunGetHealthCheck;
            cfg.bits |= 0x100;
        } else if (same(sw, "-CALIBRATE")) {
            if (cal.request > 3) {
                logl(0, "processArgs invalid cal arguments");
                fail();
            } else if (!w.value(text)) {
                fail();
            } else {
                const int32_t m = same(text, "APPROXIMATE") ? kCalApproximate
                                  : same(text, "REFINE")    ? kCalRefine
                                  : same(text, "CHECK")     ? kCalCheck
                                                            : 0;
                if (!m)
                    fail();
                else {
                    run.flags |= kRunEngineRequest;
                    cal.request |= 1;
                    cal.number = m;
                }
            }
        } else if (same(sw, "-LOADCAL")) {
            if (cal.request > 3) {
                logl(0, "processArgs invalid cal arguments");
                fail();
            } else if (!w.text(text, kRequestTextSize)) {
                fail();
            } else {
                run.flags |= kRunEngineRequest;
                cal.request |= 2;
                cal.text1 = text;
            }
        } else {
            // Requests with fixed numbers: one or two texts, a number, or none.
            static const struct {
                const char* name;
                int32_t request;
                int texts;
            } kRequests[] = {
                {"-CALREVERT", 4, 1},    {"-CALRENAME", 5, 2},         {"-CALCOPY", 6, 2},
                {"-CALLIST", 8, 1},      {"-CALARCHIVE", 9, 2},        {"-CALRETRIEVE", 10, 2},
                {"-GETLOG", 11, 2},      {"-CALNEW", 12, 1},           {"-GETLASER", 14, 0},
                {"-GETPLATEN", 16, 0},   {"-REBOOT", 17, 0},           {"-SHUTDOWN", 18, 0},
                {"-LISTFILTERS", 19, 0}, {"-CALWRITE", 21, 1},         {"-CALDELETE", 22, 1},
                {"-CALLISTEX", 23, 1},   {"-GETPOWERDETECTOR", 24, 0}, {"-LISTTHERMOMETERS", 25, 0},
            };
            bool handled = false;
            for (const auto& q : kRequests) {
                if (!same(sw, q.name)) continue;
                handled = true;
                if ((q.texts >= 1 && !w.text(text, kRequestTextSize)) ||
                    (q.texts >= 2 && !w.text(text2, kRequestTextSize))) {
                    fail();
                } else {
                    run.flags |= kRunEngineRequest;
                    cal.request = q.request;
                    if (q.texts >= 1) cal.text1 = text;
                    if (q.texts >= 2) cal.text2 = text2;
                }
            }
            if (handled) {
                // done
            } else if (same(sw, "-GETSCANNER")) {
                if (!w.number(n))
                    fail();
                else {
                    run.flags |= kRunEngineRequest;
                    cal.request = 13;
                    cal.number = static_cast<int32_t>(n);
                }
            } else if (same(sw, "-LISTFILES")) {
                if (!w.value(letters) || !w.text(text, kRequestTextSize))
                    fail();
                else {
                    const int32_t kind = letters[0] == 'a'   ? 4
                                         : letters[0] == 'd' ? 5
                                         : letters[0] == 'f' ? 6
                                                             : 0;
                    if (!kind)
                        fail();
                    else {
                        run.flags |= kRunEngineRequest;
                        cal.request = 20;
                        cal.number = kind;
                        cal.text1 = text;
                    }
                }
            } else if (same(sw, "-EXPOSE")) {
                if (!w.real(r) || !w.real(r2) || !w.real(r3) || !w.real(r4))
                    fail();
                else if (const uint32_t e = layout.add_expose_area(PtRectMm{r2, r, r4, r3}))
                    fail(e, false);
            } else if (same(sw, "-WINDOW")) {
                double rot = 0;
                if (!w.number(n) || !w.number(n2) || !w.real(rot) || !w.real(r) || !w.real(r2) ||
                    !w.real(r3) || !w.real(r4))
                    fail();
                else if (const uint32_t e =
                             layout.add_window(static_cast<uint16_t>(n), static_cast<int32_t>(n2),
                                               rot, PtRectMm{r2, r, r4, r3}))
                    fail(e, false);
            } else if (same(sw, "-GAP")) {
                if (!w.value(letters) || !w.real(r) || !w.real(r2))
                    fail();
                else if (const uint32_t e = layout.set_gap(r, r2, has_letter(letters, 'b'),
                                                           has_letter(letters, 'r')))
                    fail(e, false);
            } else if (same(sw, "-SG")) {
                if (!w.real(r) || !w.real(r2))
                    fail();
                else if (const uint32_t e = layout.set_gap(r, r2, false, false))
                    fail(e, false);
            } else if (same(sw, "-ALIGN")) {
                if (!w.value(letters))
                    fail();
                else if (const uint32_t e =
                             layout.set_align(has_letter(letters, 'b'), has_letter(letters, 'r')))
                    fail(e, false);
            } else if (same(sw, "-AUTOCENTRE")) {
                if (!w.any(letters)) {
                    layout.set_auto_centre(false, false);
                    fail();
                } else if (const uint32_t e = layout.set_auto_centre(has_letter(letters, 'v'),
                                                                     has_letter(letters, 'h')))
                    fail(e, false);
            } else if (same(sw, "-MIRROR") || same(sw, "-FLIP") || same(sw, "-OLDPLATE") ||
                       same(sw, "-NOFLYBACK") || same(sw, "-NOALERT") || same(sw, "-NOLOAD") ||
                       same(sw, "-NOUNLOAD")) {
                const uint32_t flag = same(sw, "-MIRROR")      ? 0x08
                                      : same(sw, "-FLIP")      ? 0x10
                                      : same(sw, "-OLDPLATE")  ? 0x02
                                      : same(sw, "-NOFLYBACK") ? 0x04
                                      : same(sw, "-NOALERT")   ? 0x20
                                      : same(sw, "-NOLOAD")    ? 0x40
                                                               : 0x80;
                if (const uint32_t e = layout.set_plate_setup_flag(flag)) fail(e, false);
            } else if (same(sw, "-FL") || same(sw, "-FLB") || same(sw, "-FLBX") ||
                       same(sw, "-FLX") || same(sw, "-XFL") || same(sw, "-FLO") ||
                       same(sw, "-FLOX")) {
                ImageRequest img;
                bool ok = true;
                if (same(sw, "-FL")) {
                    ok = w.text(img.name, kPathTextSize);
                    img.automatic_id = true;
                } else if (same(sw, "-FLB")) {
                    img.kind = kImageBlank;
                } else if (same(sw, "-FLBX")) {
                    ok = w.number(n) && w.number(n2);
                    img.kind = kImageBlank;
                    img.window = static_cast<uint16_t>(n);
                    img.id = static_cast<uint16_t>(n2);
                } else if (same(sw, "-FLX")) {
                    ok = w.number(n) && w.text(img.name, kPathTextSize);
                    img.id = static_cast<uint16_t>(n);
                } else if (same(sw, "-XFL")) {
                    ok = w.number(n) && w.number(n2) && w.text(img.name, kPathTextSize);
                    img.window = static_cast<uint16_t>(n);
                    img.id = static_cast<uint16_t>(n2);
                } else {
                    const bool x = same(sw, "-FLOX");
                    ok = w.number(n) && w.number(n2) && (!x || w.value(letters)) &&
                         w.text(img.name, kPathTextSize);
                    img.kind = kImageOutput;
                    img.window = static_cast<uint16_t>(n);
                    img.id = static_cast<uint16_t>(n2);
                    if (x) {
                        if (letters.find('m') != std::string::npos) img.output_modes += 1;
                        if (letters.find('f') != std::string::npos) img.output_modes += 2;
                    }
                }
                if (!ok)
                    fail();
                else if (const uint32_t e = layout.add_image(img)) {
                    if (img.kind == kImageBlank && !same(sw, "-FLBX"))
                        logl(0, "imgrAddImage - returned error %ld for -flb", static_cast<long>(e));
                    else
                        logl(0, "imgrAddImage - returned error %ld for image %s",
                             static_cast<long>(e), img.name.c_str());
                    fail(e, false);
                }
            } else if (same(sw, "-COMPRESS")) {
                if (!w.value(text))
                    fail();
                else {
                    const uint16_t c = same(text, "none")  ? 1
                                       : same(text, "pb")  ? 32773
                                       : same(text, "lzw") ? 5
                                       : same(text, "g4")  ? 4
                                                           : 0;
                    if (!c) {
                        logl(0, "processArgs ERROR: Unsupported compression type");
                        fail(kErrCompression, false);
                    } else {
                        ptSettings().compression = c;
                        layout.set_compression(c);
                    }
                }
            } else if (same(sw, "-MERGEMODE")) {
                if (!w.value(text))
                    fail();
                else {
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
                    if (const uint32_t e = layout.set_window_attributes(m))
                        fail(e, false);
                    else if (!known)
                        fail();
                }
            } else if (same(sw, "-USEBASEID")) {
                layout.set_id_mode(1);
            } else if (same(sw, "-StitchLines") || same(sw, "-StitchBytes") ||
                       same(sw, "-StitchBits")) {
                layout.set_stitch_mode(same(sw, "-StitchLines")   ? 1
                                       : same(sw, "-StitchBytes") ? 2
                                                                  : 3);
            } else if (same(sw, "-StitchFillExpose") || same(sw, "-StitchAutoBlank") ||
                       same(sw, "-AMP")) {
                layout.set_layout_flags(same(sw, "-StitchFillExpose")  ? 0x100
                                        : same(sw, "-StitchAutoBlank") ? 0x400
                                                                       : 0x800);
            } else if (same(sw, "-BANNERNOWRAP") || same(sw, "-BANNERFILETIME") ||
                       same(sw, "-BANNERCLIP")) {
                const uint32_t f = same(sw, "-BANNERNOWRAP")     ? 0x04
                                   : same(sw, "-BANNERFILETIME") ? 0x10
                                                                 : 0x20;
                if (const uint32_t e = layout.banner_flags(f, 0)) fail(e, false);
            } else if (same(sw, "-BANNERTEXT") || same(sw, "-BANNERUSERTEXT")) {
                const bool user = same(sw, "-BANNERUSERTEXT");
                if (!w.text(text, kPathTextSize))
                    fail();
                else if (const uint32_t e = layout.banner_text(text, user))
                    fail(e, false);
            } else if (same(sw, "-BANNERSIZE")) {
                if (!w.number(n) || !w.real(r) || !w.real(r2) || !w.real(r3) || !w.real(r4))
                    fail();
                else if (const uint32_t e =
                             layout.banner_size(static_cast<int32_t>(n), PtRectMm{r2, r, r4, r3}))
                    fail(e, false);
            } else if (same(sw, "-BANNEROFFSET")) {
                if (!w.real(r) || !w.real(r2))
                    fail();
                else if (const uint32_t e = layout.banner_offset(r, r2))
                    fail(e, false);
            } else {
                LogStartBanner(start_time);
                logl(0, "Unrecognised command line switch : %s", sw.c_str());
                fail();
            }
        }
        w.advance();
    }

    if (mode == kSecondPass && !from_file) LogArguments(args);
    if (mode == kFirstPass && !from_file && !out.code) {
        if (saw_pid_ && !saw_id_) {
            LogStartBanner(start_time);
            logl(0, "processArgs PID defined without ID");
            fail();
        } else if (saw_id_ && !saw_pid_) {
            LogStartBanner(start_time);
            logl(0, "processArgs ID defined without PID");
            fail();
        }
        logl(4, "processArgs FindCommsID set so not searching for other args");
    }
    if (out.code && out.usage) {
        LogUsage();
        return kErrBadArgs;
    }
    return out.code;
}

} // namespace prun
