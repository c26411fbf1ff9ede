/*
 * Carries the barcode queue setup between files and memory. Start loads the ini files and the
 * database, reads the spool configuration, settles from its chains which queues count as barcode
 * queues, then reads the settings file of each queue that remains. Commit goes the other way: it
 * checks for refusals, edits a copy of the spool configuration and saves it, and then writes the
 * queue files, the ini files and the database. The two share the queue list, the spool copy in
 * memory and the notes on files that did not read, so Start has to run before Commit.
 */
#include "requeuecfg/requeue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/presence.h"
#include "requeuecfg/xml.h"

namespace fs = std::filesystem;

namespace rqc {

namespace {

// Index order is that of margins[]: left, top, right, bottom. Loading and saving pair the two
// arrays by index.
const char* const kMarginKeys[4] = {"leftMargin", "topMargin", "rightMargin", "bottomMargin"};
// The database's nextid holds the series above its last ten digits: series 3 starts at
// 30000000000. That exceeds 32 bits, hence the long long.
constexpr long long kSeriesStep = 10000000000LL;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A queue name that can stand as a file name in the barcodes folder. This
// mends unsafe names: one holding "/" or "\" would read and write a .cfg
// file outside that folder, and one holding NUL a file of a shorter name.
// No .cfg file is read or written for such a name, nor for "." or "..".
bool UsableFileName(const std::string& name) {
    // The explicit length 3 puts the NUL into the searched set; without it the literal would end
    // before the NUL.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// An existing file whose name differs only in case is reused. When nothing matches, the path comes
// back as built, so a save creates the file under the queue's own spelling.
std::string QueueFile(const std::string& folder, const std::string& name) {
    return ResolveCase(folder + "/" + name + ".cfg");
}

} // namespace

BarcodeQueueSettings::BarcodeQueueSettings(std::string n, const BarcodeQueueSettings* tmpl)
    : name(std::move(n)) {
    if (tmpl) {
        positionX = tmpl->positionX;
        positionY = tmpl->positionY;
        originRight = tmpl->originRight;
        originBottom = tmpl->originBottom;
        rotate = tmpl->rotate;
        negative = tmpl->negative;
        pointSize = tmpl->pointSize;
        linear = tmpl->linear;
        barcodeadd = tmpl->barcodeadd;
    }
    // The slot count is not taken from the template; a new record starts at 1 either way.
    slotCount = 1;
}

// Reads the number at the front and ignores what follows: "12.5mm" gives 12.5, and text with no
// number in front gives 0.
double LeadingDouble(const std::string& text) {
    const char* s = text.c_str();
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    return end == s ? 0.0 : v;
}

// Clamps to the 32-bit range so that callers can cast the result to int without loss: "3000000000"
// gives 2147483647. strtoll itself stops at the long long limits, so even longer digit strings end
// in the same clamp. Text without a number gives 0.
long LeadingLong(const std::string& text) {
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > 2147483647LL) return 2147483647L;
    if (v < -2147483647LL - 1) return -2147483647L - 1;
    return static_cast<long>(v);
}

// When the file does not load, the record stays untouched. When it does, each setting is replaced:
// a key with no value gives the default named here, not the value the record had before.
bool LoadQueueSettingsFile(BarcodeQueueSettings& rec, const std::string& path) {
    CPrefsFile f;
    if (!f.Load(path, CPrefsFile::kKeepFlags, "")) return false;
    auto text = [&f](const char* key) { return f.GetValue(key); };
    auto dbl = [&](const char* key, double def) {
        const std::string t = text(key);
        return t.empty() ? def : LeadingDouble(t);
    };
    auto integer = [&](const char* key, int def) {
        const std::string t = text(key);
        return t.empty() ? def : static_cast<int>(LeadingLong(t));
    };
    // A flag is a number, and nonzero means true. Words have no leading number, so "true" reads as
    // 0 and gives false.
    auto flag = [&](const char* key, bool def) {
        const std::string t = text(key);
        return t.empty() ? def : LeadingLong(t) != 0;
    };
    rec.positionX = dbl("positionX", 0.0);
    rec.positionY = dbl("positionY", 0.0);
    rec.originRight = flag("originRight", false);
    rec.originBottom = flag("originBottom", false);
    rec.rotate = dbl("rotate", 0.0);
    rec.negative = flag("negative", false);
    rec.pointSize = integer("pointSize", 12);
    rec.linear = flag("linear", true);
    rec.barcodeadd = flag("barcodeadd", false);
    // Goes through the setter, so a count outside 1 to 99 in the file is brought into that range.
    rec.SetSlotCount(integer("slotCount", 1));
    return true;
}

// The format must take exactly one double. At most 63 characters come back; snprintf cuts the
// rest.
std::string FormatNumber(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

void SaveQueueSettingsFile(BarcodeQueueSettings& rec, const std::string& path) {
    CPrefsFile f;
    // Loads what is there first, so that keys this function does not set are carried into the
    // saved file. The result is not checked because a queue without a file yet is normal;
    // SaveAllQueueSettings skips the files noted as unreadable.
    f.Load(path, CPrefsFile::kKeepFlags, "");
    // Margins are kept in barcode.ini for all queues together, so a queue's own file must not
    // carry them.
    for (const char* key : kMarginKeys)
        f.RemoveKey(key, 0);
    // slotCount is a public field and may have been set directly; this brings it into 1 to 99
    // before it is written.
    rec.SetSlotCount(rec.slotCount);
    f.SetValue("positionX", FormatNumber("%.2f", rec.positionX));
    f.SetValue("positionY", FormatNumber("%.2f", rec.positionY));
    f.SetValue("originRight", rec.originRight ? "1" : "0");
    f.SetValue("originBottom", rec.originBottom ? "1" : "0");
    f.SetValue("rotate", FormatNumber("%.2f", rec.rotate));
    f.SetValue("negative", rec.negative ? "1" : "0");
    f.SetValue("pointSize", std::to_string(rec.pointSize));
    f.SetValue("linear", rec.linear ? "1" : "0");
    f.SetValue("barcodeadd", rec.barcodeadd ? "1" : "0");
    f.SetValue("slotCount", std::to_string(rec.slotCount));
    f.Save(path, CPrefsFile::kKeepFlags, "");
}

// Unit 0 is millimetres and 1 is inches. The factor multiplies a value in `from` to give one in
// `to`: 2 inches times 25.4 is shown as 50.8 mm, and 50.8 mm divided by 25.4 as 2.00 in.
UnitConversion ConvertUnits(int from, int to) {
    if (to == 0) return {from == 1 ? 25.4 : 1.0, "%.1f", "mm"};
    return {from == 1 ? 1.0 : 1.0 / 25.4, "%.2f", "in"};
}

std::string FilterNumericText(const std::string& text, bool allow_point, bool allow_minus,
                              int& sel_start, int& sel_end) {
    std::string out;
    bool seen_other = false, seen_point = false;
    // The shifted ends are kept apart from sel_start and sel_end, because the loop compares the
    // original ends with positions in the unfiltered text. With "1a2" and the caret at 2, dropping
    // the "a" at 1 moves the caret to 1 and leaves "12".
    int start = sel_start, end = sel_end;
    for (int i = 0; i < static_cast<int>(text.size()); ++i) {
        const char c = text[static_cast<std::size_t>(i)];
        bool keep = false;
        if (c >= '0' && c <= '9') {
            keep = true;
        } else if (c == '-') {
            // A minus counts only in front. Dropped characters also set seen_other, so "x-5"
            // becomes "5", while " -5" becomes "-5" because blanks do not set it.
            keep = allow_minus && !seen_other;
        } else if (c == '.') {
            keep = allow_point && !seen_point;
            if (keep) seen_point = true;
        }
        if (c != ' ') seen_other = true;
        if (keep) {
            out += c;
        } else {
            // Only a dropped character before a selection end moves that end; one at or after it
            // leaves the end in place.
            if (sel_start > i) --start;
            if (sel_end > i) --end;
        }
    }
    sel_start = start;
    sel_end = end;
    return out;
}

// Compares every token of the line, the program name included. A token in quotes may hold blanks
// and ends at the closing quote, or at the end of the line if there is none. A quote inside an
// unquoted token is an ordinary character, so such a token still ends at the next blank.
bool HasCommandLineSwitch(const std::string& line, const std::string& sw) {
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        if (i >= line.size()) break;
        std::string token;
        if (line[i] == '"') {
            const std::size_t close = line.find('"', i + 1);
            const std::size_t stop = close == std::string::npos ? line.size() : close;
            token = line.substr(i + 1, stop - i - 1);
            i = close == std::string::npos ? line.size() : close + 1;
        } else {
            const std::size_t stop = line.find(' ', i);
            token = line.substr(i, stop == std::string::npos ? std::string::npos : stop - i);
            i = stop == std::string::npos ? line.size() : stop;
        }
        if (SameText(token, sw)) return true;
    }
    return false;
}

// The warning about changing the setup is given even when nothing is running; a notice, if there
// is one, goes before it with a blank line between.
std::string RunningMessage(bool console, bool editor) {
    std::string notice;
    if (console && editor)
        notice = "Ostrel and the Ostrel configuration editor are both running. Please quit them "
                 "before continuing.";
    else if (console)
        notice = "Ostrel is running. Please quit it before continuing.";
    else if (editor)
        notice = "The Ostrel configuration editor is running. Please quit it before continuing.";
    const std::string tail = "This configuration editor will change the current Ostrel setup.";
    return notice.empty() ? tail : notice + "\r\n\r\n" + tail;
}

void FindRunningPrograms(bool& console, bool& editor) {
    static const std::string kConsoleTitle = "Corvane Ostrel Output Controller";
    plat::PresenceInfo info;
    // Each program counts as running on either of two signs: a matching window class and title, or
    // a held name. The console's title is compared as a prefix, so text may follow it; the
    // editor's title must match whole. The && keeps info.title from being read unless the find
    // succeeded.
    console = (plat::presence_find("PrivateWindowClass", info, 1000) &&
               info.title.compare(0, kConsoleTitle.size(), kConsoleTitle) == 0) ||
              plat::presence_held("OstrelGUIWindowClass{FB2A4C56-5A8A-4443-B017-1D4B30421681}");
    editor = (plat::presence_find("ConfigDlgClass", info, 1000) &&
              info.title == "Queue Configuration") ||
             plat::presence_held("ConfigDlgClass{ECB00F06-6A37-4bce-AA7B-9120BB152E4F}");
}

// For "C:\Ostrel\Imager.exe" in quotes followed by options, this gives Imager.exe. Without quotes
// the path is cut at its first blank, so a folder name with a blank needs the quotes. Empty input
// gives "".
std::string ProgramFileName(const std::string& command_line) {
    std::string s = Trim(command_line);
    std::string token;
    if (!s.empty() && s[0] == '"') {
        const std::size_t close = s.find('"', 1);
        token = s.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        token = s.substr(0, s.find(' '));
    }
    const std::size_t slash = token.find_last_of("\\/");
    return slash == std::string::npos ? token : token.substr(slash + 1);
}

namespace {
bool IsImagerName(const std::string& file) {
    return SameText(file, "Imager.exe") || SameText(file, "Imager");
}
bool EndsWith(const std::string& file, const std::string& tail) {
    // The strict > keeps the name itself out: Imager.exe is no variant, MyImager.exe is.
    // IsImagerName and IsVariantImagerName therefore do not both hold for one file.
    return file.size() > tail.size() && SameText(file.substr(file.size() - tail.size()), tail);
}
// A program file name longer than "Imager.exe" that ends with it ("Imager"
// without the extension likewise).
bool IsVariantImagerName(const std::string& file) {
    return EndsWith(file, "Imager.exe") || EndsWith(file, "Imager");
}
// exe must end in a four-character extension such as ".exe", since that many characters are cut
// off for the second comparison.
bool IsProgram(const std::string& file, const std::string& exe) {
    // "name.exe" also matches "name".
    return SameText(file, exe) || SameText(file, exe.substr(0, exe.size() - 4));
}
} // namespace

std::string ParallelRefusal(const std::vector<std::string>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Three names come out as 'A', 'B' and 'C'; two as 'A' and 'B'.
        if (i > 0) list += i + 1 == names.size() ? " and " : ", ";
        list += "'" + names[i] + "'";
    }
    if (names.size() == 1)
        return "Can't add barcode support to the " + list +
               " queue because it is configured to run its processes in parallel.";
    return "Can't add barcode support to the " + list +
           " queues because they are configured to run their processes in parallel.";
}

Requeue::Requeue(const std::string& prog) : program(prog) {
    const std::size_t slash = prog.find_last_of("/\\");
    // The root case is handled apart because cutting "/prog" at its slash would leave an empty
    // folder, and JoinPath with an empty part gives a path relative to the current folder.
    module_ = slash == std::string::npos ? "." : slash == 0 ? "/" : prog.substr(0, slash);
}

int Requeue::FindBarcodeQueue(const std::string& name) const {
    for (std::size_t i = 0; i < queues.size(); ++i)
        if (SameText(queues[i]->name, name)) return static_cast<int>(i);
    return -1;
}

// Adds a record with default settings and does not look for an existing one of that name.
// LoadAllQueueSettings later fills it from its file.
void Requeue::AppendBarcodeQueue(const std::string& name) {
    queues.push_back(std::make_unique<BarcodeQueueSettings>(name));
}

bool Requeue::IsVariantImagerQueue(const std::string& name) const {
    const int at = spool.FindQueue(name);
    if (at < 0) return false;
    for (const SpoolApp& a : spool.Queue(at)->chain)
        if (IsVariantImagerName(ProgramFileName(a.Get(0)))) return true;
    return false;
}

std::string Requeue::BarcodeCommandLine() const {
    // The quotes let the path hold blanks; ProgramFileName takes them off again when Commit looks
    // for earlier entries of this program.
    return "\"" + JoinPath(module_, "barcodeadd.exe") + "\"";
}

void Requeue::Unreadable(const std::string& path) {
    left_alone.push_back(path);
}

bool Requeue::LeftAlone(const std::string& path) const {
    // Paths are compared as plain text, so a saver has to build its path the same way as the
    // loader that noted it.
    for (const std::string& p : left_alone)
        if (p == path) return true;
    return false;
}

void Requeue::Start() {
    left_alone.clear();
    units = 0;
    imager_queue.clear();
    stitch = false;
    for (double& m : margins)
        m = 0;
    series = loaded_series = 0;
    expiry = loaded_expiry = 28;
    // Has to come before the loop, which walks the entries of program_settings that this call
    // loads.
    LoadSettings();
    bool imager_seen = false;
    // Walks by index because barcodeQueue stands once for each queue. Of several imagerQueue
    // entries the first counts, even if empty; of several imagerStitch entries the last.
    for (int i = 0; i < program_settings.GetCount(); ++i) {
        const std::string key = program_settings.GetKey(i);
        const std::string value = program_settings.GetValueAt(i);
        if (key == "barcodeQueue") {
            AppendBarcodeQueue(value);
        } else if (key == "imagerQueue" && !imager_seen) {
            imager_queue = value;
            imager_seen = true;
        } else if (key == "imagerStitch") {
            stitch = LeadingLong(value) != 0;
        }
    }
    // If this fails the configuration is empty. The analysis then drops every barcode queue, and
    // Commit refuses to write because spool_loaded is false.
    spool_loaded = spool.LoadSpoolConfig(JoinPath(module_, ".."));
    AnalyseQueueChains();
    // Comes last because the analysis both adds and drops queues; only the final list needs its
    // files read.
    LoadAllQueueSettings();
}

void Requeue::LoadSettings() {
    std::error_code ec;
    // A settings file that is missing is new; one that is there but does not
    // read is reported and never written over.
    const std::string program_path = JoinPath(module_, "requeuecfg.ini");
    if (program_settings.Load(program_path, CPrefsFile::kKeepFlags, "")) {
        const std::string u = Lower(program_settings.GetValue("units"));
        if (u == "mm") units = 0;
        if (u == "in") units = 1;
    } else if (fs::exists(fs::symlink_status(program_path, ec))) {
        // symlink_status does not follow links, so a link to a missing target also counts as there
        // and is not written over.
        Unreadable(program_path);
    }
    const std::string barcode_path = JoinPath(module_, "barcode.ini");
    if (barcode_settings.Load(barcode_path, CPrefsFile::kKeepFlags, "")) {
        for (int i = 0; i < 4; ++i)
            margins[i] = LeadingDouble(barcode_settings.GetValue(kMarginKeys[i]));
    } else if (fs::exists(fs::symlink_status(barcode_path, ec))) {
        Unreadable(barcode_path);
    }
    for (const char* key : kMarginKeys) {
        const int at = program_settings.Find(key, 0);
        if (at >= 0) {
            barcode_settings.SetValue(key, program_settings.GetValueAt(at));
            program_settings.RemoveKey(key, 0);
        }
    }
    const std::string database = JoinPath(module_, "BarcodeDatabase.xml");
    ReadBarcodeDatabase(database);
    // Kept for comparison: WriteBarcodeDatabase touches nextid only when series has moved away
    // from the loaded value.
    loaded_series = series;
    loaded_expiry = expiry;
}

// Commit puts the queue entries into program_settings before calling this. An ini file noted as
// unreadable is skipped, while the database write does its own check.
void Requeue::SaveSettings() {
    program_settings.SetValue("units", units == 1 ? "in" : "mm");
    const std::string program_path = JoinPath(module_, "requeuecfg.ini");
    if (!LeftAlone(program_path)) program_settings.Save(program_path, CPrefsFile::kKeepFlags, "");
    for (int i = 0; i < 4; ++i)
        barcode_settings.SetValue(kMarginKeys[i], FormatNumber("%.2f", margins[i]));
    const std::string barcode_path = JoinPath(module_, "barcode.ini");
    if (!LeftAlone(barcode_path)) barcode_settings.Save(barcode_path, CPrefsFile::kKeepFlags, "");
    WriteBarcodeDatabase(JoinPath(module_, "BarcodeDatabase.xml"));
}

void Requeue::LoadAllQueueSettings() {
    const std::string folder = BarcodesFolder();
    for (auto& rec : queues) {
        if (!UsableFileName(rec->name)) continue;
        const std::string path = QueueFile(folder, rec->name);
        std::error_code ec;
        // A file that is merely missing leaves the record's defaults in force and is not noted.
        if (!LoadQueueSettingsFile(*rec, path) && fs::exists(fs::symlink_status(path, ec)))
            Unreadable(path);
    }
}

void Requeue::SaveAllQueueSettings() {
    const std::string folder = BarcodesFolder();
    std::error_code ec;
    if (!fs::exists(folder, ec)) fs::create_directories(folder, ec);
    for (auto& rec : queues) {
        if (!UsableFileName(rec->name)) continue;
        const std::string path = QueueFile(folder, rec->name);
        if (!LeftAlone(path)) SaveQueueSettingsFile(*rec, path);
    }
    // The folder holds the barcode queues' files only: a file whose name
    // (up to its last dot) is no barcode queue's goes, whatever its
    // extension. Passes repeat while one deleted something.
    bool deleted = true;
    while (deleted) {
        deleted = false;
        // Files are collected first and removed after the walk, so the folder does not change
        // under the iterator. Only a successful removal asks for another pass, so a file that
        // cannot be deleted does not keep the loop going.
        std::vector<fs::path> doomed;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_directory(ec)) continue;
            const std::string file = it->path().filename().string();
            const std::size_t dot = file.find_last_of('.');
            // "Plates.old.cfg" is checked as "Plates.old", so it goes even if "Plates" is a
            // barcode queue.
            const std::string base = dot == std::string::npos ? file : file.substr(0, dot);
            if (FindBarcodeQueue(base) < 0) doomed.push_back(it->path());
        }
        for (const fs::path& p : doomed)
            if (!LeftAlone(p.string()) && fs::remove(p, ec)) deleted = true;
    }
}

// A missing database is not an error: it gives series 0, 28 days and true. False is kept for a
// file that exists but does not load.
bool Requeue::ReadBarcodeDatabase(const std::string& path) {
    expiry = 28;
    long long next_id = 0;
    XmlElement doc;
    std::error_code ec;
    database_broken = false;
    if (doc.XmlLoad(path)) {
        std::string v;
        if (doc.XmlGetValue("/barcodedb/nextid/value", v))
            next_id = std::strtoll(v.c_str(), nullptr, 10);
        if (doc.XmlGetValue("/barcodedb/expirydays/value", v))
            expiry = static_cast<int>(LeadingLong(v));
    } else if (fs::exists(path, ec)) {
        database_broken = true;
    }
    // Drops the last ten digits: a nextid of 30000000042 gives series 3.
    series = loaded_series =
        static_cast<int>(static_cast<unsigned long long>(next_id) / kSeriesStep);
    return !database_broken;
}

bool Requeue::WriteBarcodeDatabase(const std::string& path) {
    XmlElement doc;
    std::error_code ec;
    if (!doc.XmlLoad(path)) {
        // A file that is there but does not load holds ids and slots that
        // would be lost: it is left as it stands.
        if (fs::exists(path, ec)) {
            database_broken = true;
            return false;
        }
        // The root must have this name before values are set, because the first segment of an
        // absolute path names the root itself.
        doc.SetRootName("barcodedb");
    }
    // With the series unchanged the running counter must stay: 30000000042 is left alone, while a
    // change from series 3 to 4 writes 40000000000.
    if (series != loaded_series)
        doc.XmlSetValue("/barcodedb/nextid/value",
                        std::to_string(static_cast<long long>(series) * kSeriesStep));
    doc.XmlSetValue("/barcodedb/expirydays/value", std::to_string(expiry));
    if (!completed_folder.empty())
        doc.XmlSetValue("/barcodedb/completedfolder/value", completed_folder);
    if (XmlElement* list = doc.XmlFindElement("/barcodedb/queuelist")) {
        for (int i = 0; i < list->ChildCount(); ++i) {
            XmlElement* q = list->Child(i);
            if (!SameText(q->name(), "queue")) continue;
            std::string name, slot;
            if (!q->XmlGetValue("name", name) || !q->XmlGetValue("nextslot", slot)) continue;
            const int at = FindBarcodeQueue(name);
            // With a slotCount of 3, a nextslot of 3 or more goes back to 1 and a 2 stays. Entries
            // for queues that are not barcode queues are left as they are.
            if (at >= 0 && LeadingLong(slot) >= queues[static_cast<std::size_t>(at)]->slotCount)
                q->XmlSetValue("nextslot", "1");
        }
    }
    return doc.XmlSave(path);
}

void Requeue::AnalyseQueueChains() {
    auto holds = [this](const SpoolQueue& q, const char* exe) {
        for (const SpoolApp& a : q.chain)
            if (IsProgram(ProgramFileName(a.Get(0)), exe)) return true;
        return false;
    };
    bool any_ticket = false;
    for (int i = 0; i < spool.QueueCount(); ++i) {
        const SpoolQueue& q = *spool.Queue(i);
        if (!holds(q, "ticketgen.exe")) continue;
        any_ticket = true;
        if (FindBarcodeQueue(q.Name()) < 0) AppendBarcodeQueue(q.Name());
    }
    // A fallback for a setup with neither a ticketgen.exe queue nor a queue named in the ini file.
    // Queues with an imager are left out because Commit puts barcodeadd.exe into the imager queue
    // too, so finding it there does not mark a barcode queue.
    if (!any_ticket && queues.empty()) {
        for (int i = 0; i < spool.QueueCount(); ++i) {
            const SpoolQueue& q = *spool.Queue(i);
            bool imager = false;
            for (const SpoolApp& a : q.chain) {
                const std::string f = ProgramFileName(a.Get(0));
                imager = imager || IsImagerName(f) || IsVariantImagerName(f);
            }
            if (holds(q, "barcodeadd.exe") && !imager) AppendBarcodeQueue(q.Name());
        }
    }
    std::string candidate;
    imager_fixed = false;
    for (int i = 0; i < spool.QueueCount() && !imager_fixed; ++i) {
        const SpoolQueue& q = *spool.Queue(i);
        for (const SpoolApp& a : q.chain) {
            const std::string f = ProgramFileName(a.Get(0));
            if (IsVariantImagerName(f)) {
                // A variant imager settles the matter and ends the search, even if an earlier
                // queue with a plain Imager was already the candidate.
                imager_fixed = true;
                candidate = q.Name();
                break;
            }
            if (IsImagerName(f) && candidate.empty()) candidate = q.Name();
        }
    }
    // A variant's queue replaces the saved choice; a plain Imager's queue is used only when no
    // choice was saved.
    if (imager_fixed || imager_queue.empty()) imager_queue = candidate;
    // Runs backwards so that erasing does not shift the entries still to be checked.
    for (int i = static_cast<int>(queues.size()) - 1; i >= 0; --i)
        if (spool.FindQueue(queues[static_cast<std::size_t>(i)]->name) < 0)
            queues.erase(queues.begin() + i);
    // Puts the records into the spool's queue order; p counts those already placed. With records
    // C, A and spool queues A, B, C, A moves to 0, B finds nothing, and C stays at 1.
    std::size_t p = 0;
    for (int i = 0; i < spool.QueueCount() && p < queues.size(); ++i) {
        const std::string name = spool.Queue(i)->Name();
        for (std::size_t j = p; j < queues.size(); ++j)
            if (queues[j]->name == name) {
                // The pointer is moved out before the erase, which would otherwise destroy the
                // record.
                auto rec = std::move(queues[j]);
                queues.erase(queues.begin() + static_cast<long>(j));
                queues.insert(queues.begin() + static_cast<long>(p), std::move(rec));
                ++p;
                break;
            }
    }
}

Requeue::OkResult Requeue::Commit() {
    OkResult result;
    std::vector<std::string> parallel;
    for (int i = 0; i < spool.QueueCount(); ++i) {
        const SpoolQueue& q = *spool.Queue(i);
        if ((FindBarcodeQueue(q.Name()) >= 0 || q.Name() == imager_queue) && q.parallel)
            parallel.push_back(q.Name());
    }
    if (!parallel.empty()) {
        result.status = OkResult::kRefused;
        result.message = ParallelRefusal(parallel);
        return result;
    }
    // Saving now would replace the operator's files with an empty configuration. The parallel
    // check above finds nothing in this case, as there are no queues.
    if (!spool_loaded) {
        result.status = OkResult::kUnreadable;
        result.message = "The Ostrel setup in \"" + JoinPath(module_, "..") +
                         "\" could not be read, so nothing was changed: " + spool.error();
        return result;
    }

    // The old entries go before the current ones are appended, so repeated calls do not pile them
    // up. It runs backwards because each removal shifts the entries after it.
    for (int i = program_settings.GetCount() - 1; i >= 0; --i) {
        const std::string key = program_settings.GetKey(i);
        if (key == "barcodeQueue" || key == "imagerQueue") program_settings.RemoveAt(i);
    }
    for (auto& rec : queues)
        program_settings.Append("barcodeQueue", rec->name);
    if (!imager_queue.empty()) program_settings.Append("imagerQueue", imager_queue);
    program_settings.SetValue("imagerStitch", stitch ? "1" : "0");

    completed_folder.clear();
    for (int i = 0; i < spool.QueueCount(); ++i) {
        const SpoolQueue& q = *spool.Queue(i);
        if (q.Name() != imager_queue) continue;
        const long out = LeadingLong(q.Get(5));
        // Field 5 at 0 or above is the index of another queue, whose field 2 gives the folder; -2
        // takes field 8 of the imager queue itself. Otherwise the folder stays empty and the
        // database keeps its present value.
        if (out >= 0) {
            if (const SpoolQueue* o = spool.Queue(static_cast<int>(out)))
                completed_folder = o->Get(2);
        } else if (out == -2) {
            completed_folder = q.Get(8);
        }
        break;
    }

    // Chain edits on a copy, written to the spool home before anything else
    // is touched, so that a failure leaves every file as it was. This mends
    // a failed write of the spool configuration that closed the dialog as if
    // it had succeeded, with the queue settings, requeuecfg.ini and the
    // database already naming chains that were never changed.
    SpoolConfig edited = spool;
    const std::string cmd = BarcodeCommandLine();
    for (int i = 0; i < edited.QueueCount(); ++i) {
        SpoolQueue& q = *edited.Queue(i);
        // Earlier entries are taken out of every chain first, so a queue ends up with one at most
        // however often OK is pressed, and one that no longer wants it loses it.
        for (int j = static_cast<int>(q.chain.size()) - 1; j >= 0; --j)
            if (IsProgram(ProgramFileName(q.chain[static_cast<std::size_t>(j)].Get(0)),
                          "barcodeadd.exe"))
                q.chain.erase(q.chain.begin() + j);
        const int rec = FindBarcodeQueue(q.Name());
        // With stitching on, the queues' own barcodeadd setting has no effect; the imager queue
        // gets the entry in both cases.
        const bool insert =
            (rec >= 0 && queues[static_cast<std::size_t>(rec)]->barcodeadd && !stitch) ||
            q.Name() == imager_queue;
        if (insert) {
            SpoolApp app = SpoolApp::New();
            app.Set(0, cmd);
            q.chain.insert(q.chain.begin(), app);
            q.Set(35, ".tmp");
            q.Set(36, "1");
        }
    }
    // A reference into the edited copy, so this change is saved or dropped together with the
    // chains.
    CPrefsFile& prefs = edited.preferences();
    const int at = prefs.Find("PLATE_SEARCH_APP", 0);
    if (at >= 0) {
        prefs.SetValueAt(at, cmd);
    } else {
        prefs.AppendLine("");
        prefs.Append("PLATE_SEARCH_APP", cmd);
    }

    // The backup keeps the spool configuration as it was before this program
    // first changed it.
    const std::string home = JoinPath(module_, "..");
    const std::string backup = JoinPath(module_, "../RQC Backup");
    std::error_code ec;
    bool made_backup = false;
    if (!fs::exists(backup, ec) && fs::create_directory(backup, ec)) {
        made_backup = true;
        for (const char* name : {"Applications.cfg", "Queues.cfg"})
            fs::copy_file(ResolveCase(JoinPath(home, name)), JoinPath(backup, name),
                          fs::copy_options::overwrite_existing, ec);
    }
    if (!edited.SaveSpoolConfig(home)) {
        // A backup made for a failed save is removed, because its presence would keep the next OK
        // from taking a fresh one.
        if (made_backup) fs::remove_all(backup, ec);
        result.status = OkResult::kWriteFailed;
        result.message = "The Ostrel setup was not changed: " + edited.error();
        return result;
    }
    // Taken over only after the files are written, so after a failure the chains in memory still
    // match those on disk.
    spool = std::move(edited);
    SaveAllQueueSettings();
    SaveSettings();
    std::vector<std::string> kept = left_alone;
    // Checked after SaveSettings because writing the database can set the flag as well. The status
    // stays kDone here: the message only tells the operator which files were passed over.
    if (database_broken) kept.push_back(JoinPath(module_, "BarcodeDatabase.xml"));
    for (const std::string& path : kept)
        result.message += (result.message.empty() ? "" : "\n") + ("\"" + path) +
                          "\" could not be read; it was left as it was.";
    return result;
}

} // namespace rqc
