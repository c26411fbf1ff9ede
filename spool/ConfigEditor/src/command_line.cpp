/*
 * Keeps a list of extra command line parameters read from CommandLine.cfg and adds selected ones
 * to a command line. Read parses the file into the list and remembers the file's time;
 * RefreshIfChanged compares that time and reads again when it differs, so it does nothing before
 * the first Read. Edit only starts a program on the file, and what is saved there reaches the list
 * through a later refresh. AppendSelected pairs its flags with the list by position, so the flags
 * must be made for the list as it now stands.
 */
#include "spoolcfg/command_line.h"

#include <cstdlib>

#include "KxMonitor.h"
#include "KxPaths.h"
#include "paths.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "platform/process.h"
#include "spool/desktop.h"
#include "spool/textfile.h"

namespace spoolcfg {

// Only fields that begin with '-' are used, and each is split from its last comma backwards:
// "-a,-b,-c" gives "-c", "-b", "-a". Callers that show or select by position see this reversed
// order.
std::vector<std::string> ParseCommandLineParams(std::string_view text) {
    std::vector<std::string> params;
    std::size_t i = 0;
    while (i < text.size() && params.size() < kMaxParameters) {
        // A field ends at "::", at a line end or at the end of the text.
        std::size_t end = i;
        // A single colon does not end a field, so a parameter such as "-f:x" stays whole.
        while (end < text.size() && text[end] != '\n' && text[end] != '\r' &&
               text.compare(end, 2, "::") != 0)
            ++end;
        std::string_view field = text.substr(i, end - i);
        // The cut comes before the split at commas, so the limit holds for the whole field and not
        // for each parameter.
        if (field.size() > kMaxParameterField) field = field.substr(0, kMaxParameterField);
        if (!field.empty() && field[0] == '-') {
            kxsup::p("Got parameters from .cfg file.\n");
            std::string_view rest = field;
            std::size_t comma;
            while ((comma = rest.rfind(',')) != std::string_view::npos &&
                   params.size() < kMaxParameters) {
                params.emplace_back(rest.substr(comma + 1));
                rest = rest.substr(0, comma);
            }
            // What is left is the leftmost parameter. It is the one lost when the list fills up,
            // as the split works from the right.
            if (params.size() < kMaxParameters) params.emplace_back(rest);
        }
        i = end;
        // Steps over "::" as two characters and a line end as one. "\r\n" thus yields an empty
        // field in between, which is ignored.
        if (i < text.size()) i += text.compare(i, 2, "::") == 0 ? 2 : 1;
    }
    return params;
}

CommandLineParams::CommandLineParams(std::string home, std::string caption)
    : home_(std::move(home)), caption_(std::move(caption)) {}

std::string CommandLineParams::Path() const {
    return home_ + "/CommandLine.cfg";
}

void CommandLineParams::Read() {
    kxsup::p("Reading Command Line Parameter File.\n");
    watched_ = Path();
    // Cleared before the file is read, so a failed read leaves an empty list and not the old
    // parameters.
    params_.clear();
    const auto text = spool::ReadWholeFile(watched_);
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(watched_, ec);
    if (!text) {
        // Mends a read on every tick of the watch: a file that is gone or
        // cannot be read is watched in that state (no time when it is gone),
        // so it is read again only once it changes, not every 250 ms with a
        // log line and an emptied list each time.
        watchedTime_ = ec ? std::nullopt : std::optional(time);
        return;
    }
    if (!ec) watchedTime_ = time;
    params_ = ParseCommandLineParams(*text);
}

void CommandLineParams::EnsureAndRead() {
    if (kxsup::FindFirstFileAnywhere("CommandLine.cfg", home_.c_str())) {
        Read();
        return;
    }
    plat::message_box(
        "There is no parameter file.\r\nA file will be created, click on 'Edit Command Line "
        "Parameter File' to edit it.\r\nEnter your required parameters, which must be on a "
        "single line, comma (,) separated.\r\nSave the file to the default name and "
        "location.\r\n",
        caption_, plat::kMbIconError | plat::kMbTaskModal);
    // "x" makes the open fail if the file exists by now, so a file made while the box was open is
    // not emptied.
    if (std::FILE* f = std::fopen(Path().c_str(), "wx")) std::fclose(f);
}

// True means the list was read anew, and selections made by position no longer apply.
bool CommandLineParams::RefreshIfChanged() {
    if (watched_.empty()) return false;
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(watched_, ec);
    const std::optional<std::filesystem::file_time_type> now =
        ec ? std::nullopt : std::optional(time);
    // Any difference counts, not just a later time: a file that vanishes, comes back or is
    // replaced by an older one is read again too.
    if (now == watchedTime_) return false;
    Read();
    return true;
}

// True means the program was started; the call does not wait for the editing to end. A preset
// opener_ is used as it is, otherwise the desktop's program for text files is looked up.
bool CommandLineParams::Edit() {
    kxsup::p("Queue Processes Dlg: Edit Cmd Line Params file\n");
    const std::string path = Path();
    std::vector<std::string> argv;
    if (opener_.empty()) {
        // A program that runs in a terminal is run in the desktop's
        // terminal: started without one it ended at once, nothing opened
        // and the start was reported as a success.
        spool::TextOpen why = spool::TextOpen::no_association;
        argv = spool::TextFileOpenCommand(path, why);
        if (why == spool::TextOpen::no_association) {
            kxsup::p("Edit(): no program is set up for text files.\n");
            plat::message_box("There's no application configured in Windows for .txt files", "",
                              plat::kMbOk);
            return false;
        }
        if (why == spool::TextOpen::program_missing) {
            kxsup::p("Edit(): the program for text files is not there.\n");
            plat::message_box("Can't find application for .txt files", "", plat::kMbOk);
            return false;
        }
        if (why == spool::TextOpen::no_terminal) {
            kxsup::p("Edit(): the program for text files runs in a terminal, and no terminal "
                     "(x-terminal-emulator) was found.\n");
            plat::message_box("Can't open cfg file in application for .txt files", "",
                              plat::kMbIconInformation);
            return false;
        }
    } else {
        argv = {opener_, path};
    }
    // Append mode creates a missing file and leaves the contents of an existing one alone, so the
    // program has something to open.
    if (std::FILE* f = std::fopen(path.c_str(), "ab")) std::fclose(f);
    const auto child = plat::start_process(argv);
    if (!child) {
        // Fetched at once, before the log and box calls below can change it.
        const uint32_t error = plat::last_error();
        kxsup::p("Edit(): could not start \"%s\" (error %u).\n", argv[0].c_str(),
                 static_cast<unsigned>(error));
        const bool missing = error == 2;
        plat::message_box(missing ? "Can't find application for .txt files"
                                  : "Can't open cfg file in application for .txt files",
                          "", missing ? plat::kMbOk : plat::kMbIconInformation);
        return false;
    }
    return true;
}

// " x.exe -a " with "-a" and "-b" selected gives "x.exe -a -b". A blank text gives an empty result
// even with parameters selected, as there is no program to add them to.
std::string CommandLineParams::AppendSelected(std::string_view text,
                                              const std::vector<bool>& selected) const {
    std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    std::size_t end = text.find_last_not_of(' ');
    std::string out(text.substr(start, end - start + 1));
    for (std::size_t i = 0; i < params_.size() && i < selected.size(); ++i) {
        if (!selected[i] || params_[i].empty()) continue;
        // The search is in the growing result, so a parameter that is listed twice is added once.
        if (out.find(params_[i]) != std::string::npos) continue;
        out += " " + params_[i];
    }
    return out;
}

} // namespace spoolcfg
