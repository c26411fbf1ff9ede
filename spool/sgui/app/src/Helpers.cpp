/*
 * Gives the queue window its free-standing helpers: finding thumbnails, done files and the viewer
 * program, keeping display settings in the registry, and building launch command lines and log
 * mails. No state is held between calls; callers pass in the queue book, the settings or a result
 * vector. Loading and saving depend on each other through the registry value names, so a name
 * changed on one side must change on the other. Folder lookups check the queue number first and
 * return an empty string for an unset folder, which their callers here test before searching.
 */
#include "sguiapp/Helpers.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <strings.h>

#include "KxJobNameMask.h"
#include "platform/notify.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "plugincomms/SpoolHome.h"
#include "sgui/ConsoleLog.h"
#include "sguiapp/JobCommands.h"
#include "sguiapp/Selection.h"
#include "spool/desktop.h"

namespace fs = std::filesystem;

namespace sguiapp {

// Runs the mask over the bare file name and accepts the result only if it is exactly one of the
// letters B, C, G, M, R or Y, in either case. No mask, an overlong name, a failed extraction, a
// longer result or another letter all give 'K', so the caller cannot tell a real 'K' from the
// fallback.
char SeparationLetter(const std::string& file_name, const std::string& mask) {
    if (mask.empty()) return 'K';
    const std::string base = fs::path(file_name).filename().string();
    char out[kxsup::kJobNameMaxPath + 1] = {};
    // The length is tested before the extraction because the buffer holds kJobNameMaxPath
    // characters and the closing zero.
    if (base.size() > std::size_t(kxsup::kJobNameMaxPath)) return 'K';
    if (!kxsup::ExtractByJobNameMask(base.c_str(), mask.c_str(), out)) return 'K';
    if (std::strlen(out) != 1) return 'K';
    const char c = char(std::toupper(static_cast<unsigned char>(out[0])));
    // strchr also finds the terminating zero of its string, so a zero c would count as a match
    // without the second test.
    return std::strchr("BCGMRY", c) && c ? c : 'K';
}

// A single blank in the record counts as unset, just like an empty string. Both give "", which
// FindThumbnailFile takes as nothing to search.
std::string ThumbnailDirectory(const sgui::QueueBook& book, int queue) {
    if (!book.ValidQueue(queue)) return "";
    const std::string& d = book.targets[std::size_t(queue)].thumbnail_dir;
    if (d.empty() || d == " ") return "";
    return HomePath(book, d);
}

namespace {
// Tries the folder itself first, which spares the recursive walk in the simple case. The walk
// returns the first regular file with that exact name; since the iteration order is unspecified,
// which of several equal names wins is not fixed. Folders without read permission are skipped, and
// another error ends the walk with "".
std::string FindAnywhere(const std::string& dir, const std::string& name) {
    std::error_code ec;
    const std::string direct = dir + "/" + name;
    if (fs::is_regular_file(direct, ec)) return direct;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
        end;
    for (; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && it->path().filename() == name) return it->path().string();
    return "";
}
} // namespace

// Entries of kind 0 are searched by name through the whole tree. Other kinds have one fixed place,
// a subfolder named after the job, and get no wider search when the file is not there.
std::string FindThumbnailFile(const std::string& directory, const sgui::QEntry& job) {
    if (directory.empty()) return "";
    std::error_code ec;
    if (!fs::is_directory(directory, ec)) return "";
    if (job.entry_kind != 0) {
        if (job.name.size() <= 4 || job.image_path.empty()) return "";
        // The last four characters of the job name are cut off, whatever they are: "flyer.job"
        // with image path "p1.tif" gives "flyer/p1.tif" below the directory. The size test above
        // makes sure that at least one character remains.
        const std::string p =
            directory + "/" + job.name.substr(0, job.name.size() - 4) + "/" + job.image_path;
        return fs::is_regular_file(p, ec) ? p : "";
    }
    // The job's file name without its folder, anywhere in the directory;
    // else that name with ".tif" added.
    const std::string name = fs::path(job.name).filename().string();
    if (name.empty()) return "";
    std::string found = FindAnywhere(directory, name);
    // The ".tif" is added to the full name, not put in place of its extension, so "a.pdf" is
    // looked for as "a.pdf.tif".
    if (found.empty()) found = FindAnywhere(directory, name + ".tif");
    return found;
}

// Begins with the defaults of DisplaySettings and overwrites only those whose registry value could
// be read, so a first start with no stored values still gives usable settings.
DisplaySettings LoadDisplaySettings() {
    DisplaySettings s;
    uint32_t v = 0;
    const char* key = kDisplaySettingsKey;
    if (plugincomms::GetMachineDword(key, "Job Display Mode", &v)) s.job_mode = int(v);
    if (plugincomms::GetMachineDword(key, "Header Display Mode", &v)) s.header_mode = int(v);
    if (plugincomms::GetMachineDword(key, "Display Job IDs", &v)) s.show_job_ids = v != 0;
    if (plugincomms::GetMachineDword(key, "Display Active Jobs Only", &v)) s.active_only = v != 0;
    for (int c = 0; c < kColumns; ++c) {
        const std::string name = "Column " + std::to_string(c + 1) + " Width";
        // A stored width of 0 hides its column and is taken as it is; a value
        // past INT32_MAX would turn into a negative width and keeps the
        // default instead.
        if (plugincomms::GetMachineDword(key, name.c_str(), &v) &&
            v <= uint32_t(std::numeric_limits<int32_t>::max()))
            s.widths[c] = int(v);
    }
    uint32_t l = 0, r = 0, t = 0, b = 0, m = 0;
    // The window shows maximised whenever the value says so; its normal
    // rectangle needs all five values.
    const bool have_maximised = plugincomms::GetMachineDword(key, "Window Is Maximised", &m);
    s.maximised = have_maximised && int32_t(m) > 0;
    s.have_placement = plugincomms::GetMachineDword(key, "Window Location Left", &l) &&
                       plugincomms::GetMachineDword(key, "Window Location Right", &r) &&
                       plugincomms::GetMachineDword(key, "Window Location Top", &t) &&
                       plugincomms::GetMachineDword(key, "Window Location Bottom", &b) &&
                       have_maximised;
    // The casts bring back negative coordinates, which SaveDisplaySettings stores as unsigned:
    // 0xFFFFFFF6 becomes -10 again. The order here is left, top, right, bottom, unlike the order
    // of the reads above.
    if (s.have_placement) s.window = {int32_t(l), int32_t(t), int32_t(r), int32_t(b)};
    return s;
}

// Centres a window 986 wide in the work area and gives it the middle half of the height. For a
// work area of 1920 by 1080 at 0,0 the left edge is (1920 - 986) / 2 = 467, the right 1453, the
// top 270 and the bottom 810.
Rect DefaultWindowRect(const Rect& work) {
    Rect r;
    r.left = work.left + (work.width() - 986) / 2;
    r.right = r.left + 986;
    r.top = work.top + work.height() / 4;
    r.bottom = r.top + work.height() / 2;
    return r;
}

// Writes the value names that LoadDisplaySettings reads. All five placement values are written
// together because loading accepts the rectangle only when none of them is missing. Negative
// numbers are stored as their unsigned bit pattern.
void SaveDisplaySettings(const DisplaySettings& s) {
    const char* key = kDisplaySettingsKey;
    plugincomms::SetMachineDword(key, "Job Display Mode", uint32_t(s.job_mode));
    plugincomms::SetMachineDword(key, "Header Display Mode", uint32_t(s.header_mode));
    plugincomms::SetMachineDword(key, "Display Job IDs", s.show_job_ids ? 1 : 0);
    plugincomms::SetMachineDword(key, "Display Active Jobs Only", s.active_only ? 1 : 0);
    plugincomms::SetMachineDword(key, "Window Location Left", uint32_t(s.window.left));
    plugincomms::SetMachineDword(key, "Window Location Right", uint32_t(s.window.right));
    plugincomms::SetMachineDword(key, "Window Location Top", uint32_t(s.window.top));
    plugincomms::SetMachineDword(key, "Window Location Bottom", uint32_t(s.window.bottom));
    plugincomms::SetMachineDword(key, "Window Is Maximised", s.maximised ? 1 : 0);
    for (int c = 0; c < kColumns; ++c) {
        const std::string name = "Column " + std::to_string(c + 1) + " Width";
        plugincomms::SetMachineDword(key, name.c_str(), uint32_t(s.widths[c]));
    }
}

// A queue's own options count only as a pair: if either value is missing, both header and jobs
// keep the general modes from s. The result tells whether the pair was found, but the two outputs
// are set in either case.
bool LoadQueueDisplayOptions(int queue, int& header, int& jobs, const DisplaySettings& s) {
    header = s.header_mode;
    jobs = s.job_mode;
    uint32_t h = 0, j = 0;
    // The queue number goes into the name as it is passed, while the column widths above are
    // numbered from 1. Both names must match those in SaveQueueDisplayOptions.
    const std::string hn = "Queue Header Display Option: Queue " + std::to_string(queue);
    const std::string jn = "Queue Jobs Display Option: Queue " + std::to_string(queue);
    const bool hv = plugincomms::GetMachineDword(kDisplaySettingsKey, hn.c_str(), &h);
    const bool jv = plugincomms::GetMachineDword(kDisplaySettingsKey, jn.c_str(), &j);
    if (hv && jv) {
        header = int(h);
        jobs = int(j);
    }
    return hv && jv;
}

void SaveQueueDisplayOptions(int queue, int header, int jobs) {
    const std::string hn = "Queue Header Display Option: Queue " + std::to_string(queue);
    const std::string jn = "Queue Jobs Display Option: Queue " + std::to_string(queue);
    plugincomms::SetMachineDword(kDisplaySettingsKey, hn.c_str(), uint32_t(header));
    plugincomms::SetMachineDword(kDisplaySettingsKey, jn.c_str(), uint32_t(jobs));
}

std::string AppendUserToCaption(const std::string& caption, const std::string& user) {
    return caption + " [" + user + "]";
}

// Undoes AppendUserToCaption: "Spooler [anna]" becomes "Spooler". The last '[' is taken, so
// brackets earlier in the caption survive. A caption that does not end in ']' or has no blank
// before that bracket is returned unchanged, and the test for position 0 keeps open - 1 from
// wrapping round.
std::string RemoveUserFromCaption(const std::string& caption) {
    if (caption.empty() || caption.back() != ']') return caption;
    const auto open = caption.rfind('[');
    if (open == std::string::npos || open == 0 || caption[open - 1] != ' ') return caption;
    return caption.substr(0, open - 1);
}

// Tries each start position at which part still fits into text. An empty part matches everything,
// so an empty filter in FindFilesBelow lets all files through.
bool ContainsNoCase(const std::string& text, const std::string& part) {
    if (part.empty()) return true;
    if (part.size() > text.size()) return false;
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
        if (strncasecmp(text.c_str() + i, part.c_str(), part.size()) == 0) return true;
    return false;
}

namespace {

// `prefix` is the path of `folder` below the done folder `root` ("" for the
// done folder itself).
int FindFilesBelow(const std::string& root, const std::string& prefix, const std::string& folder,
                   bool subdirs, const std::string& filter, std::vector<std::string>& out) {
    if (!prefix.empty())
        sgui::DebugLog("Searching in %s, ext = %s\n", root.c_str(), prefix.c_str());
    else
        sgui::DebugLog("Searching in %s\n", root.c_str());
    sgui::DebugLog("DONE DIR searching : %s\n", folder.c_str());
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) {
        sgui::Trace("FindFiles", "Could not get file search handle for %s.", folder.c_str());
        // -1 sets a folder that cannot be opened apart from one without matching files, which
        // gives 0.
        return -1;
    }
    // The entries are collected before any is handled, so that they can be sorted; the directory
    // iterator promises no order of its own.
    std::vector<fs::directory_entry> entries;
    for (; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    // A read that fails part way is said; what was read is still offered.
    if (ec)
        sgui::Trace("FindFiles", "FindNextFile on %s returned error %d.", folder.c_str(),
                    ec.value());
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path() < b.path(); });
    int added = 0;
    for (const auto& e : entries) {
        const std::string name = e.path().filename().string();
        if (e.is_directory(ec)) {
            if (subdirs) {
                int n =
                    FindFilesBelow(root, prefix + name + "/", e.path().string(), true, filter, out);
                // A subfolder that cannot be opened returns -1, which must not be taken off the
                // count of files already found.
                if (n > 0) added += n;
            }
            continue;
        }
        // The filter is tested on file names alone. Folders were handled above, so a subfolder
        // whose name does not match is still searched.
        if (!ContainsNoCase(name, filter)) continue;
        sgui::DebugLog("NOTIFY found file : %s\n", name.c_str());
        out.push_back(e.path().string());
        ++added;
    }
    return added;
}

} // namespace

// Appends to out without clearing it, so a caller who wants a fresh list must empty it first.
// Returns the number of files added, or -1 when the folder itself cannot be opened. The files of a
// subfolder stand where its name falls in the sort order.
int FindDoneFiles(const std::string& folder, bool subdirs, const std::string& filter,
                  std::vector<std::string>& out) {
    return FindFilesBelow(folder, "", folder, subdirs, filter, out);
}

std::string DoneDirectory(const sgui::QueueBook& book, int queue) {
    if (!book.ValidQueue(queue)) return "";
    const std::string& d = book.targets[std::size_t(queue)].done_dir;
    if (d.empty() || d == " ") return "";
    return HomePath(book, d);
}

// Climbs from the file towards the root and compares each parent with the done folders of the
// queues. For "/jobs/done/a/x.tif" it tries "/jobs/done/a", then "/jobs/done", then "/jobs". The
// nearest folder therefore wins, and between queues that share one the lowest number. The result 0
// means either queue 0 or no match.
int FindQueueOfDoneFile(const sgui::QueueBook& book, const std::string& path) {
    std::string p = path;
    // Backslashes become slashes so that the search for the last separator works on both path
    // styles.
    for (auto& c : p)
        if (c == '\\') c = '/';
    while (p.size() > 1) {
        const auto slash = p.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        p.resize(slash);
        for (int q = 0; q < book.QueueCount(); ++q) {
            const std::string d = DoneDirectory(book, q);
            if (!d.empty() && d == p) return q;
        }
    }
    return 0;
}

// Commands work only in the state they apply to: "enable" while unlocked, "disable" and "exit"
// while locked. Anything else, including other letter case, gives None and leaves locked as it
// was, so the caller can treat the text as an ordinary filter.
FilterCommand ApplyFilterCommand(const std::string& text, bool& locked) {
    if (!locked && text == "enable") {
        locked = true;
        return FilterCommand::Locked;
    }
    if (locked && text == "disable") {
        locked = false;
        return FilterCommand::Unlocked;
    }
    if (locked && text == "exit") return FilterCommand::Exit;
    return FilterCommand::None;
}

// Passes the command through unchanged and translates the reason into this library's own enum. A
// missing terminal has no value of its own there and is reported as failed.
std::vector<std::string> TextFileCommand(const std::string& path, TextOpenResult& why) {
    spool::TextOpen how = spool::TextOpen::no_association;
    std::vector<std::string> out = spool::TextFileOpenCommand(path, how);
    switch (how) {
    case spool::TextOpen::ready:
        why = TextOpenResult::opened;
        break;
    case spool::TextOpen::no_association:
        why = TextOpenResult::no_association;
        break;
    case spool::TextOpen::program_missing:
        why = TextOpenResult::program_missing;
        break;
    case spool::TextOpen::no_terminal:
        why = TextOpenResult::failed;
        break;
    }
    return out;
}

// The path is an argument of its own, so blanks in it need no quoting.
std::vector<std::string> OpenWithDesktop(const std::string& path) {
    return {"xdg-open", path};
}

// Looks below the home folder for the program without an extension first and then with ".exe".
// Without a home folder the result is "", which callers must check before launching.
std::string FindViewer(const sgui::QueueBook& book) {
    if (book.settings.home.empty()) return "";
    const std::string place = book.settings.home + "/platescope/platescope";
    for (const std::string& candidate : {place, place + ".exe"}) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return "";
}

// The queue's own application goes before the viewer in the home folder. The file becomes the last
// argument in both cases, after any arguments from the queue's setting. An empty result means that
// neither program is available.
std::vector<std::string> ViewerCommand(const sgui::QueueBook& book, int queue,
                                       const std::string& file) {
    std::vector<std::string> argv = ApplicationArguments(LaunchApplicationPath(book, queue));
    if (argv.empty()) {
        const std::string viewer = FindViewer(book);
        if (viewer.empty()) return {};
        argv = {viewer};
    }
    argv.push_back(file);
    return argv;
}

// The first three edges are fixed and the last two follow the client width. A width of 800 gives
// 698 and 798; at 300 the fourth would be 198 and is held at 236.
std::array<int, 5> StatusPartEdges(int client_width) {
    return {86, 236, 272, std::max(236, client_width - 102), client_width - 2};
}

// The outer 5 pixels at either end scroll by a page and the next 25 by a line. With a height of
// 200, y = 3 gives PageUp, 20 LineUp, 180 LineDown and 197 PageDown. Positions outside the list
// also page, as they are below 5 on one of the two measures. The top is tested first and wins
// where a short list makes the zones overlap.
DragStep DragScrollStep(int y, int height, bool left_down) {
    DragStep step;
    const int from_bottom = height - 1 - y; // 0 on the list's last row
    if (y < 5)
        step.scroll = DragScroll::PageUp;
    else if (y < 30)
        step.scroll = DragScroll::LineUp;
    else if (from_bottom < 5)
        step.scroll = DragScroll::PageDown;
    else if (from_bottom < 30)
        step.scroll = DragScroll::LineDown;
    // Letting go of the button cancels in the top 30 pixels, above the list or below it, but not
    // in the lower scroll zone inside the list, where a drop still counts.
    step.cancel = !left_down && (y < 30 || y >= height);
    return step;
}

// Splits the addresses at semicolons and commas, trims each piece and drops the empty ones: "one;
// ,two" gives the two recipients "one" and "two". The message may end up without recipients, which
// MailLogFile checks.
plat::MailMessage LogMailMessage(const std::string& log_path, const std::string& addresses) {
    plat::MailMessage m;
    m.subject = kLogMailSubject;
    std::size_t start = 0;
    // The comparison includes the end so that the last piece is handled too. After that piece
    // start is size + 1, which ends the loop.
    while (start <= addresses.size()) {
        std::size_t end = addresses.find_first_of(";,", start);
        if (end == std::string::npos) end = addresses.size();
        std::size_t a = start, b = end;
        while (a < b && std::isspace(static_cast<unsigned char>(addresses[a])))
            ++a;
        while (b > a && std::isspace(static_cast<unsigned char>(addresses[b - 1])))
            --b;
        if (b > a) m.recipients.push_back({"", addresses.substr(a, b - a)});
        start = end + 1;
    }
    m.attachments.push_back({log_path, fs::path(log_path).filename().string()});
    return m;
}

// Checks for a mail system first, so that without one the user gets no box about recipients. A
// list without a usable address is reported here and never reaches send_mail.
plat::MailResult MailLogFile(const std::string& log_path, const std::string& addresses) {
    if (!plat::mail_available()) return plat::MailResult::not_available;
    const plat::MailMessage m = LogMailMessage(log_path, addresses);
    // The mail interface refuses a mail without recipients with its box.
    if (m.recipients.empty()) {
        plat::message_box("No mail recipients found.", "MAPI error",
                          plat::kMbIconError | plat::kMbSetForeground);
        return plat::MailResult::bad_message;
    }
    return plat::send_mail(m, false);
}

} // namespace sguiapp
