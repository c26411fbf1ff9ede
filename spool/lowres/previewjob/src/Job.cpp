// Arguments, output folders and the job itself.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Job.h"
#include "lowres/Folders.h"
#include "lowres/InkDuct.h"
#include "lowres/LowRes.h"
#include "lowres/LowResGen.h"
#include "lowres/LrgLog.h"
#include "platform/error.h"
#include "platform/file_times.h"
#include "platform/notify.h"

namespace previewjob {

namespace fs = std::filesystem;

// Skips leading quotes and returns the text up to the next one: "\"a b\" c" gives "a b". Unquoted
// text comes back whole, and text made only of quotes gives an empty string.
std::string StripQuotes(const std::string& text) {
    const std::size_t start = text.find_first_not_of('"');
    if (start == std::string::npos) return {};
    const std::size_t end = text.find('"', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Returns 0, or -1 with `error` filled. Fields of `out` without a matching option keep what the
// caller put there, a repeated option overwrites the earlier value, and an option that lacks its
// value at the end of the list is ignored.
int ParseArguments(const std::vector<std::string>& args, Arguments& out, std::string& error,
                   std::string& warning) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "-fl" && hasValue) {
            out.file = StripQuotes(args[++i]);
        } else if (arg == "-flx" && i + 3 < args.size()) {
            // Of the three values after -flx only the third is used: in "-flx a b c" the index
            // moves from 0 to 3, the file becomes "c", and the loop goes on behind it.
            i += 3;
            out.file = StripQuotes(args[i]);
        } else if (arg == "-op" && hasValue) {
            out.outputRoot = StripQuotes(args[++i]);
            // ViewFolder appends to the root directly and relies on this separator. An empty root
            // stays empty, because that is how ViewFolder and ViewCopy recognise that no root was
            // given.
            if (!out.outputRoot.empty() && out.outputRoot.back() != '/') out.outputRoot += '/';
        } else if (arg == "-id" && hasValue) {
            out.idText = args[++i];
        } else if (arg == "-pid" && hasValue) {
            out.pidText = args[++i];
        } else if (arg == "-pr" && hasValue) {
            out.logName = args[++i];
        } else if (arg == "-force_CIP3") {
            out.cip3Only = true;
        } else if (arg == "-force_idg") {
            // Accepted and without effect: plotter.cfg alone decides the
            // ink-duct data.
        }
        // Anything else: no effect.
    }
    if (out.idText.empty()) {
        error = "LRG: Missing comms id parameter";
        return -1;
    }
    if (out.file.empty()) {
        error = "LRG: Missing filename parameter";
        return -1;
    }
    // Unlike the id and the file, a missing log name does not stop the job: a default is filled in
    // and the caller gets a warning beside the result 0.
    if (out.logName.empty()) {
        warning = "LRG: Missing log filename parameter";
        out.logName = "previewjob.log";
    }
    return 0;
}

// ---- folders -------------------------------------------------------------------

std::string PlotData(const std::string& dataDir) {
    // Trailing separators go first, so "/data//" gives "/data/plotdata". The size test keeps a
    // root that is only "/" from becoming empty.
    std::string root = dataDir;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root + "/plotdata";
}

// The result has no trailing separator. It is empty both for a bare name and for a file directly
// below "/".
std::string FolderOf(const std::string& path) {
    const std::size_t sep = path.find_last_of('/');
    return sep == std::string::npos ? std::string() : path.substr(0, sep);
}

std::string NameOf(const std::string& path) {
    const std::size_t sep = path.find_last_of('/');
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

namespace {

// The parent folder with its separator: "/in/job7" gives "/in/".
std::string ParentWithSeparator(std::string folder) {
    // Without this, "/in/job7/" would be cut at its last separator and return itself instead of
    // "/in/".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::size_t sep = folder.find_last_of('/');
    return sep == std::string::npos ? std::string() : folder.substr(0, sep + 1);
}

// The folder for `kind` ("view", "MRInkDucts") without an output root: below
// the data root it mirrors the file's folder below "bitmaps" (a plain
// prefix test, so bitmaps2 gives view2); elsewhere it lies beside the
// file's folder.
// The ink-duct tree takes the spelling of the one that exists already.
std::string KindFolder(const std::string& file, const std::string& dataDir, const char* kind) {
    const std::string plotData = PlotData(dataDir);
    const std::string bitmaps = plotData + "/bitmaps";
    const bool inkDucts = std::string(kind) == "MRInkDucts";
    // The comparison ignores case, and the result takes its spelling from the data root rather
    // than from the file. With data root "/d", "/d/plotdata/bitmaps/job7/a.tif" leaves
    // "/job7/a.tif", so "view" gives "/d/plotdata/view/job7".
    if (file.size() >= bitmaps.size() &&
        strncasecmp(file.c_str(), bitmaps.c_str(), bitmaps.size()) == 0) {
        const std::string parent = plotData + "/";
        return parent + (inkDucts ? LowResNS::InkDuctFolderName(parent, kind) : kind) +
               FolderOf(file.substr(bitmaps.size()));
    }
    // "/in/job7/a.tif" gives "/in/view". A file in a relative folder without a parent, such as
    // "job7/a.tif", gives plain "view".
    const std::string parent = ParentWithSeparator(FolderOf(file));
    return parent + (inkDucts ? LowResNS::InkDuctFolderName(parent, kind) : kind);
}

} // namespace

// With an output root the file's whole folder is repeated below it: "/out/" and "/in/job7/a.tif"
// give "/out/in/job7/view", and `dataDir` is not used. An empty result means the folder would be
// too long, which ViewCopy reports as an error.
std::string ViewFolder(const std::string& file, const std::string& outputRoot,
                       const std::string& dataDir) {
    if (outputRoot.empty()) return KindFolder(file, dataDir, "view");
    // The root ends in its separator; the file's folder is counted with its
    // own. Longer folders do not fit a path.
    constexpr std::size_t kFolderLimit = 256;
    // For "/out/" and "/in/job7/a.tif" the sum is 5 + 9 + 4 = 18. A total of 255 still passes, 256
    // does not.
    const std::size_t fileFolder = FolderOf(file).size() + 1;
    if (outputRoot.size() >= kFolderLimit ||
        outputRoot.size() + fileFolder + std::strlen("view") >= kFolderLimit)
        return {};
    std::string folder = FolderOf(file);
    // Leading separators are dropped because the root already ends in one. A file without a folder
    // then gives just the root plus "view".
    const std::size_t start = folder.find_first_not_of('/');
    folder = start == std::string::npos ? std::string() : folder.substr(start);
    std::string result = outputRoot;
    if (!folder.empty()) result += folder + "/";
    return result + "view";
}

std::string InkDuctFolder(const std::string& file, const std::string& dataDir) {
    return KindFolder(file, dataDir, "MRInkDucts");
}

// Only the last part of the file's folder is kept: "/in/job7/a.tif" ends in "CIP3/LowRes/job7".
std::string Cip3Folder(const std::string& file, const std::string& dataDir) {
    return PlotData(dataDir) + "/CIP3/LowRes/" + NameOf(FolderOf(file));
}

std::string ViewName(const std::string& name) {
    // The test ignores case, so "a.TIF" stays as it is, while "a.eps" becomes "a.eps.tif" and
    // keeps its first extension.
    if (LowResNS::StringEndsWithNoCase(name, ".tif")) return name;
    return name + ".tif";
}

// ---- settings ------------------------------------------------------------------

namespace {

std::string Config(const char* key, const char* defaultText) {
    char value[500];
    // The buffer is not initialised, so it may be read only when the lookup reports success.
    return LowResNS::get_config_string(key, value, sizeof value) ? value : defaultText;
}

// The type of `out` selects this overload or the float one. Text that does not start with a number
// leaves `out` untouched, so the initial value in Settings then stands.
void Scan(const char* key, const char* defaultText, int& out) {
    std::sscanf(Config(key, defaultText).c_str(), "%d", &out);
}

void Scan(const char* key, const char* defaultText, float& out) {
    std::sscanf(Config(key, defaultText).c_str(), "%f", &out);
}

void LogLine(const std::string& text) {
    LowResNS::logmess(text.c_str());
}

// The values go through C varargs, so each must match its specifier and class types such as
// std::string cannot be passed. Text beyond 1023 characters is cut off.
template <typename... T> std::string Format(const char* format, T... values) {
    char text[1024];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

} // namespace

Settings ReadSettings() {
    Settings s;
    char word[500] = "";
    // Only the first word is kept, so "4.2 beta" gives "4.2". Blank text leaves the version as
    // Settings initialised it. The width 499 leaves room for the terminator in `word`.
    if (std::sscanf(Config("RELEASE_VERSION", "Unknown Version").c_str(), "%499s", word) == 1)
        s.version = word;
    Scan("PROOFRES", "0", s.proofRes);
    // A resolution of 0 switches a copy off in RunJob. With nothing configured, the view copy is
    // therefore made at 72 while the CIP3 and ink-duct copies are off.
    Scan("VIEWRES", "72", s.viewRes);
    Scan("CIP3RES", "0", s.cip3Res);
    Scan("PROOFLOWMETHOD", "1", s.proofMethod);
    Scan("VIEWLOWMETHOD", "1", s.viewMethod);
    Scan("CIP3LOWMETHOD", "1", s.cip3Method);
    Scan("MR_ID_RES", "0", s.inkDuctRes);
    Scan("MR_ID_METHOD", "1", s.inkDuctMethod);
    return s;
}

// A resolution of 0 suppresses the method line as well as its own.
void LogSettings(const Settings& s) {
    if (s.proofRes != 0) LogLine(Format("LRG: Using PROOFRES %d", s.proofRes));
    if (s.viewRes != 0) LogLine(Format("LRG: Using VIEWRES %f", static_cast<double>(s.viewRes)));
    if (s.cip3Res != 0) LogLine(Format("LRG: Using CIP3RES %f", static_cast<double>(s.cip3Res)));
    if (s.proofRes != 0) LogLine(Format("LRG: Using PROOFLOWMETHOD %d", s.proofMethod));
    if (s.viewRes != 0) LogLine(Format("LRG: Using VIEWLOWMETHOD %d", s.viewMethod));
    if (s.cip3Res != 0) LogLine(Format("LRG: Using CIP3LOWMETHOD %d", s.cip3Method));
    if (s.inkDuctRes != 0) {
        LogLine(Format("Using MR_ID_RES %g", static_cast<double>(s.inkDuctRes)));
        LogLine(Format("Using MR_ID_METHOD %d", s.inkDuctMethod));
    }
}

// ---- generation ------------------------------------------------------------------

int JobLowResGen(int (*status)(), int (*request)(), const char* input, const char* outputBase,
                 int method, float resolution, uint16_t bitsPerSample) {
    const int result = LowResNS::low_res_gen(status, request, input, outputBase, method, resolution,
                                             bitsPerSample);
    // An abort also ends with a non-zero result but is not an error, so the caller gets the code
    // without a report being sent.
    if (result == 0 || aborted) return result;
    SendReport(1, 2014, 0, ownId, result == -2 ? "LRG: Disk Full" : "LRG: error", "");
    return result;
}

namespace {

// Next lets RunJob go on to the following copy, Finish ends the job with its completion report,
// and End stops it without one.
enum class Step { Next, Finish, End };

// Set by DataDir and not cleared again. It lets RunJob tell an End caused by the missing variable
// from one caused by an abort or a failed copy.
bool g_noDataDir = false;

// The data root, read afresh; "" (after the box and the report) when
// PLOTDATADIR is missing.
bool DataDir(std::string& dataDir) {
    const char* data = std::getenv("PLOTDATADIR");
    // Only an unset variable fails here; one that is set but empty is accepted.
    if (!data) {
        g_noDataDir = true;
        plat::message_box("PLOTDATADIR environment variable missing", "PreviewJob",
                          plat::kMbOk | plat::kMbIconInformation | plat::kMbSetForeground);
        SendReport(1, 0, 0, ownId, "LRG: PLOTDATADIR environment variable missing.", "");
        return false;
    }
    dataDir = data;
    LogLine("LRG: Using PLOTDATADIR " + dataDir);
    return true;
}

} // namespace

void makeDirectory(const std::string& folder) {
    int separators = 0;
    for (const char c : folder)
        separators += c == '/';
    // create_directory makes a single level and needs the parent to exist, so the levels must be
    // handled from the outermost inwards. The last pass uses k = 0.
    for (int k = separators - 1; k >= 0; --k) {
        std::string level = folder;
        LowResNS::truncatePath(level, k);
        if (level.empty()) continue;
        std::error_code ec;
        fs::create_directory(level, ec);
        // A level that exists already is normal. Other failures are printed and the loop
        // continues; the caller gets no result.
        if (ec && ec != std::errc::file_exists) {
            std::printf("Error %d creating %s\n", static_cast<int>(plat::from_errno(ec.value())),
                        level.c_str());
            std::fflush(stdout);
        }
    }
}

namespace {

bool Exists(const std::string& path) {
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link counts as existing. If the
    // status cannot be determined, the path counts as absent.
    return fs::exists(fs::symlink_status(path, ec));
}

// True when `copy` exists and was written later than `source`.
bool NewerThan(const std::string& copy, const std::string& source) {
    // If either time cannot be read the answer is false, so KeptCopy goes on to generate a copy
    // that is still missing.
    plat::FileTimes copyTimes, sourceTimes;
    return plat::file_times(copy, copyTimes) && plat::file_times(source, sourceTimes) &&
           copyTimes.last_write > sourceTimes.last_write;
}

// Shared by the steps: RunJob starts it with the file itself, ViewCopy and KeptCopy set it before
// calling Generate, and the completion report names whatever it held last.
std::string outputPath;
int (*g_progress)() = nullptr;

// Runs genlow for one copy: Next on success; End after an abort (no error
// report, no completion) or a failure (reported here).
Step Generate(const std::string& file, int method, float resolution, bool diskFullReport) {
    const int result = LowResNS::genlow(file.c_str(), outputPath.c_str(), method, resolution, 8,
                                        g_progress, LowResNS::request);
    if (result == 0) return Step::Next;
    // Must come before the error codes are looked at, or a user's abort would be reported as a
    // failure.
    if (aborted) {
        LogLine("LRG: User Abort");
        return Step::End;
    }
    // Only ViewCopy asks for the separate disk-full report; for the kept copies -2 gets the
    // general error.
    if (result == -2 && diskFullReport) {
        SendReport(1, 1001, 0, ownId, "Disk Full", file);
        LogLine("Disk Full Error");
    } else {
        SendReport(1, 1001, 2, ownId, "PreviewJob returned error.", file);
        LogLine("PreviewJob returned error.");
    }
    return Step::End;
}

Step ViewCopy(const Arguments& args, const Settings& s) {
    std::string dataDir;
    // The data root is needed only without an output root, so a missing PLOTDATADIR does not stop
    // a view copy that has one.
    if (args.outputRoot.empty() && !DataDir(dataDir)) return Step::End;
    const std::string folder = ViewFolder(args.file, args.outputRoot, dataDir);
    if (folder.empty()) {
        SendReport(1, 1001, 2, ownId, "PreviewJob returned error.", args.file);
        LogLine("PreviewJob returned error.");
        return Step::End;
    }
    makeDirectory(folder);
    outputPath = folder + "/" + ViewName(NameOf(args.file));
    // A vanished file is not an error here: the job simply moves on to the ink-duct step, whereas
    // KeptCopy reports it.
    if (!Exists(args.file)) return Step::Next;
    if (Exists(outputPath)) {
        std::error_code ec;
        fs::remove(outputPath, ec);
        // The old copy is removed whatever its age. Its time matters only if it is still there
        // after the removal: a newer one is then kept, otherwise generation goes ahead onto the
        // same path.
        if (Exists(outputPath) && NewerThan(outputPath, args.file)) return Step::Next;
    }
    LogLine("LRG: Starting: " + outputPath);
    LowResNS::printDateAndTime();
    return Generate(args.file, s.viewMethod, s.viewRes, true);
}

// The ink-duct and CIP3 copies: an existing copy newer than the file stays;
// an older or equally old one is replaced.
Step KeptCopy(const Arguments& args, const std::string& folder, int method, float resolution,
              const char* removedText, const char* startText) {
    makeDirectory(folder);
    outputPath = folder + "/" + NameOf(args.file);
    if (!Exists(args.file)) {
        SendReport(1, 1001, 2, ownId, removedText, args.file);
        // The loss of the file is reported, yet Finish still lets RunJob send the completion
        // report.
        return Step::Finish;
    }
    if (NewerThan(outputPath, args.file)) return Step::Finish;
    LogLine(startText + outputPath);
    LowResNS::printDateAndTime();
    const Step step = Generate(args.file, method, resolution, false);
    // The kept copies are the last step of their branch, so success becomes Finish, while End from
    // an abort or failure passes through.
    return step == Step::Next ? Step::Finish : step;
}

Step InkDuctCopy(const Arguments& args, const Settings& s) {
    std::string dataDir;
    // Read here again because ViewCopy skips it when an output root is given. The ink-duct folder
    // depends on the data root and ignores the output root.
    if (!DataDir(dataDir)) return Step::End;
    return KeptCopy(args, InkDuctFolder(args.file, dataDir), s.inkDuctMethod, s.inkDuctRes,
                    "LRG: File removed before MRInkDucts done", "LRG: Starting: ");
}

Step Cip3Copy(const Arguments& args, const Settings& s) {
    std::string dataDir;
    if (!DataDir(dataDir)) return Step::End;
    return KeptCopy(args, Cip3Folder(args.file, dataDir), s.cip3Method, s.cip3Res,
                    "LRG: File removed before CIP3 done", "LRG: Starting CIP3: ");
}

bool IsTicket(const std::string& file) {
    const std::string name = NameOf(file);
    // Searching the bare name keeps dots in folder names out of it. "job.TKT" is a ticket,
    // "job.tkt.tif" is not.
    const std::size_t dot = name.find_last_of('.');
    return dot != std::string::npos && strcasecmp(name.c_str() + dot, ".tkt") == 0;
}

} // namespace

// Returns false only when a step ended because PLOTDATADIR was missing; an abort or a failed copy
// still returns true, just without the completion report.
bool RunJob(const Arguments& args, const Settings& s, int (*progress)()) {
    g_progress = progress;
    // With no copy made, the texts name the file itself.
    outputPath = args.file;
    SendReport(0, 131, 100, ownId, "LRG: Starting - ", args.file);
    if (!args.cip3Only) RequestCopyInfo();

    // A ticket keeps this value, so it gets the start and completion reports with no copy made.
    Step step = Step::Finish;
    if (!IsTicket(args.file)) {
        // With a CIP3 resolution of 0 the forced mode does not apply, and the view and ink-duct
        // steps run instead.
        if (args.cip3Only && s.cip3Res != 0) {
            step = Cip3Copy(args, s);
        } else {
            step = Step::Next;
            if (s.viewRes != 0) step = ViewCopy(args, s);
            // Runs only if the view step was switched off or returned Next, so an abort or error
            // there also ends the ink-duct work.
            if (step == Step::Next && s.inkDuctRes != 0) step = InkDuctCopy(args, s);
            if (step == Step::Next) step = Step::Finish;
        }
    }
    if (step != Step::Finish) return !g_noDataDir;
    SendReport(0, 133, 0, ownId, "LRG: Finishing - ", outputPath);
    LowResNS::printDateAndTime();
    LogLine("LRG: Finished LRG file: " + outputPath);
    return true;
}

} // namespace previewjob
