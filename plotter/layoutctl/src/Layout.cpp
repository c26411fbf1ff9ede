/*
 * Keeps the state of a plate layout window and turns it into rectangles ready to draw. The host
 * sends numbered requests that set plates, jobs and marks or query them, while menu commands open,
 * remove and clear jobs. Opened images sit in fixed job slots, and a separate order list gives
 * their sequence, so a job index from outside is a position in that list and not a slot. Changes
 * ask the host for a redraw through a callback. The layout computation then places jobs, marks and
 * bands and stores the job rectangles that later pointer moves are tested against.
 */
#include "layoutctl/Layout.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "KxJobTicket.h"
#include "KxLogStream.h"
#include "platform/error.h"
#include "platform/module.h"
#include "platform/notify.h"
#include "platform/process.h"
#include "platform/sound.h"

namespace layoutctl {

namespace {

constexpr unsigned kStopIcon = 0x10;
constexpr unsigned kExclamation = 0x30;

// Whether the last pointer move was over a job: one flag for every layout
// window of the process, as the context menu reads it.
bool g_overJob = false;

// Works byte by byte, so the length and all positions stay the same, which PreviewPath relies on.
// The cast matters: a negative char passed to tolower is undefined behaviour.
std::string Lower(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string Upper(std::string s) {
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
bool IEquals(const std::string& a, const char* b) {
    return Lower(a) == Lower(b);
}
// Cuts at the last separator of either kind: "a/b\c.tif" gives "a/b", and a bare file name gives
// an empty string.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
std::string NameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True for folders as well as files, which ResolveNoCase needs because it tests every leading part
// of a path.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The entry of `folder` ("" for the current one) named `name` in any case:
// a file through the platform's lookup, else a folder; "" when none.
std::string EntryNoCase(const std::string& folder, const std::string& name) {
    // The root becomes an empty string so that adding "/" and a name gives "/name" and not
    // "//name". The opendir call below therefore uses `folder`, not this value.
    const std::string in = folder.empty() ? "." : folder == "/" ? "" : folder;
    std::string found = plat::find_file_nocase(in, name);
    if (found.empty()) {
        if (DIR* d = ::opendir(folder.empty() ? "." : folder.c_str())) {
            while (dirent* e = ::readdir(d))
                if (::strcasecmp(e->d_name, name.c_str()) == 0) {
                    found = in + "/" + e->d_name;
                    break;
                }
            ::closedir(d);
        }
    }
    // A search in the current folder ran on "."; the prefix is taken off so that a relative path
    // comes back in the form it was given.
    if (folder.empty() && found.rfind("./", 0) == 0) found.erase(0, 2);
    return found;
}

// `path` as it is when it exists; otherwise each of its parts is looked up
// in any case as far as they exist, the rest kept as written.
std::string ResolveNoCase(const std::string& path) {
    // A path that exists is returned untouched, even with backslashes in it; from here on the
    // separators are unified to "/".
    if (path.empty() || Exists(path)) return path;
    std::string unified = path;
    std::replace(unified.begin(), unified.end(), '\\', '/');
    // An absolute path starts from "/" with `at` behind it; a relative one starts from an empty
    // string, which EntryNoCase reads as the current folder.
    std::string done = unified[0] == '/' ? "/" : "";
    std::size_t at = done.size();
    while (at < unified.size()) {
        const std::size_t slash = unified.find('/', at);
        const std::size_t end = slash == std::string::npos ? unified.size() : slash;
        const std::string part = unified.substr(at, end - at);
        const std::string joined =
            done.empty() || done.back() == '/' ? done + part : done + "/" + part;
        // An empty part, from a doubled slash, is not looked up. It leaves `done` ending in "/",
        // and the next part is joined without a second one, so "a//b" becomes "a/b".
        if (!part.empty() && !Exists(joined)) {
            const std::string found = EntryNoCase(done, part);
            // `end` stands on the slash after the failed part, so the remainder is appended with
            // its separator.
            if (found.empty()) return joined + unified.substr(end);
            done = found;
        } else {
            done = joined;
        }
        at = end + 1;
    }
    // A closing slash yields no part in the loop: for "a/" it ends after "a". It is put back here.
    if (unified.back() == '/' && done.back() != '/') done += '/';
    return done;
}

void Log(const char* where, const char* what, long value) {
    KxSetMessageLevel(KxLogStreamC(), 5)._LogWarning()
        << "Plotter::" << where << " " << what << " " << value << std::endl;
}

// The first "*.tif" of a folder, by name.
std::string FirstTiff(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            // The size test wants at least one character before the extension, so an entry named
            // just ".tif" is passed over.
            if (name.size() > 4 && Lower(name.substr(name.size() - 4)) == ".tif")
                names.push_back(name);
        }
        ::closedir(d);
    }
    if (names.empty()) return {};
    // readdir gives no defined order, so sorting makes the choice repeatable. The comparison is by
    // byte, which puts "B.tif" before "a.tif".
    std::sort(names.begin(), names.end());
    return folder + "/" + names.front();
}

} // namespace

// An unknown id gives an empty string and never null, so ShowMessage can build a std::string from
// the result without a check.
const char* MessageText(int id) {
    switch (id) {
    case 1:
        return "pdata";
    case 2:
        return "Too many images for the layout.";
    case 3:
        return "File cannot be opened.";
    case 4:
        return "This is not a valid file.\nA PPF file or TIFF file must be used.";
    case 5:
        return "All images must be the same size.";
    case 6:
        return "All images must have the same resolution.";
    case 7:
        return "This image overlaps the left edge of the plate.";
    case 8:
        return "This image is too wide for the plate.\nCheck the press configuration file "
               "settings.";
    case 9:
        return "This image is too high for the plate.\nCheck the press configuration file "
               "settings.";
    case 10:
        return "Invalid low resolution image file.";
    case 11:
        return "Read error";
    case 12:
        return "This is not a valid file.\nA PPF file must be used.";
    case 13:
        return "Nothing selected";
    case 14:
        return "Open";
    default:
        return "";
    }
}

PlateLayout::PlateLayout() = default;

// Only asks for a drawing; nothing is computed here. The callback is optional, so the class also
// works without a host window.
void PlateLayout::Redraw() {
    if (scheduleRedraw) scheduleRedraw();
}

// The shift binds tighter than the OR, so the code lands above the low 16 bits and the control id
// keeps its place: code 2 is sent as kControlId | 0x20000.
void PlateLayout::Notify(uint32_t code) {
    if (notify) notify(kControlId | code << 16);
}

// `extra` is appended with no separator, so the caller brings its own brackets, as OpenFile does
// with "[2]".
void PlateLayout::ShowMessage(int id, const std::string& extra) {
    plat::message_beep(kExclamation);
    plat::message_box(std::string(MessageText(id)) + extra, appName_, kStopIcon);
}

// Mend reads and writes outside the arrays: a plate, job or mark index out
// of range from the host is refused with a log line instead of used.
bool PlateLayout::PlateOk(const char* what) const {
    // The bound is the size of the array, not plateCount_, so a host may fill in a plate before it
    // sends the plate count.
    if (plateIndex_ >= 0 && plateIndex_ < kMaxPlates) return true;
    Log(what, "ignored for plate index", plateIndex_);
    return false;
}

// `index` is a position in order_, not a slot of jobs_. Callers go through order_[index] after
// this check.
bool PlateLayout::JobOk(intptr_t index, const char* what) const {
    if (index >= 0 && index < jobCount_) return true;
    Log(what, "no job with index", long(index));
    return false;
}

bool PlateLayout::MarkOk(intptr_t index, const char* what) const {
    if (index >= 0 && index < kMaxMarks) return true;
    Log(what, "no mark with index", long(index));
    return false;
}

namespace {

int32_t I32(intptr_t value) {
    return static_cast<int32_t>(value);
}
int16_t I16(intptr_t value) {
    return static_cast<int16_t>(value);
}
// Looks at the low byte alone: 1 counts as set, while 256 has a zero low byte and counts as clear.
bool Flag(intptr_t value) {
    return static_cast<uint8_t>(value) != 0;
}

// The requests that set a field of the current plate.
struct PlateField {
    unsigned message;
    void (*set)(Plate& p, intptr_t value);
};
// Request searches this table first and does the range check, the redraw and the zero answer
// itself, so a new plate setting needs just a row here. The lambdas capture nothing, which is what
// lets them convert to plain function pointers.
const PlateField kPlateFields[] = {
    {kPlateX, [](Plate& p, intptr_t v) { p.x = I32(v); }},
    {kPlateY, [](Plate& p, intptr_t v) { p.y = I32(v); }},
    {kMargin, [](Plate& p, intptr_t v) { p.margin = I32(v); }},
    {kVerticalOffset, [](Plate& p, intptr_t v) { p.offset = I32(v); }},
    {kGap, [](Plate& p, intptr_t v) { p.gap = I32(v); }},
    {kStartFromLeft, [](Plate& p, intptr_t v) { p.fromLeft = Flag(v); }},
    {kAnchorAtTop, [](Plate& p, intptr_t v) { p.anchorTop = Flag(v); }},
    {kMirrorX, [](Plate& p, intptr_t v) { p.mirrorX = Flag(v); }},
    {kMirrorY, [](Plate& p, intptr_t v) { p.mirrorY = Flag(v); }},
    {kBandType, [](Plate& p, intptr_t v) { p.bandType = I16(v); }},
    {kBandWidth, [](Plate& p, intptr_t v) { p.bandWidth = I32(v); }},
    {kBandDistance, [](Plate& p, intptr_t v) { p.bandDistance = I32(v); }},
};

// The queries of a job's number (the job's index in `value`).
struct JobField {
    unsigned message;
    const char* what;
    intptr_t (*get)(const Job& j);
};
// Request checks the index before calling `get`, so the getters may assume a filled job. `what` is
// the text logged when the index is refused.
const JobField kJobFields[] = {
    {kJobPlate, "job plate", [](const Job& j) -> intptr_t { return j.plate; }},
    {kJobCompression, "compression", [](const Job& j) -> intptr_t { return j.header.compression; }},
    {kJobXResNum, "x resolution", [](const Job& j) -> intptr_t { return j.header.xNum; }},
    {kJobXResDen, "x resolution", [](const Job& j) -> intptr_t { return j.header.xDen; }},
    {kJobYResNum, "y resolution", [](const Job& j) -> intptr_t { return j.header.yNum; }},
    {kJobYResDen, "y resolution", [](const Job& j) -> intptr_t { return j.header.yDen; }},
    {kJobHeight, "height", [](const Job& j) -> intptr_t { return j.header.height; }},
    {kJobWidth, "width", [](const Job& j) -> intptr_t { return j.header.width; }},
};

} // namespace

// The first match wins: plate fields, then job fields, then Answer, then Set. Queries return
// without a redraw, settings redraw and return 0, and an unknown message returns 0 and changes
// nothing.
intptr_t PlateLayout::Request(unsigned message, intptr_t value) {
    for (const PlateField& field : kPlateFields)
        if (field.message == message) {
            // The plate comes from an earlier kPlateIndex request, so the host has to send that
            // one before the fields of a plate.
            if (PlateOk("request")) field.set(plates_[plateIndex_], value);
            Redraw();
            return 0;
        }
    for (const JobField& field : kJobFields)
        if (field.message == message)
            return JobOk(value, field.what) ? field.get(jobs_[order_[value]]) : 0;
    intptr_t answer = 0;
    if (Answer(message, value, answer)) return answer;
    if (Set(message, value)) Redraw();
    return 0;
}

// The result says whether the message was recognised, not whether it succeeded. A refused query
// still returns true and leaves `answer` at the 0 the caller put there; returning false would pass
// the message on to Set.
bool PlateLayout::Answer(unsigned message, intptr_t value, intptr_t& answer) {
    // For many messages `value` is a plain number. The cast itself reads nothing, and the pointer
    // is used just in the cases whose message carries text.
    const char* text = reinterpret_cast<const char*>(value);
    switch (message) {
    case kJobCount:
        answer = jobCount_;
        return true;
    case kJobFileName:
        // The name is kept in a member so that the returned pointer outlives this call. The next
        // file name query overwrites it, so the host must copy the text before asking again.
        textResult_ = JobOk(value, "job file name") ? jobs_[order_[value]].fileName : std::string();
        answer = reinterpret_cast<intptr_t>(textResult_.c_str());
        return true;
    case kSelectedJob:
        answer = selected_;
        return true;
    case kBusy:
        busy_ = Flag(value);
        return true;
    case kJobRotation:
        // Handled here and not in Set, so no redraw follows; the new rotation shows when Compute
        // next runs for another reason.
        rotation_ = I16(value);
        return true;
    case kPpfFlag:
        answer = ppf_ ? 1 : 0;
        return true;
    case kCurrentFile:
        answer = reinterpret_cast<intptr_t>(currentFile_.c_str());
        return true;
    case kClearLayoutRequest:
        Command(kClearLayout);
        return true;
    case kApplicationName:
        // At most 255 characters are taken, and strnlen stops there even when the text has no
        // terminator that early. A null pointer clears the name, which also decides the menu in
        // ContextMenu.
        appName_ = text ? std::string(text, strnlen(text, 255)) : "";
        return true;
    case kMarkText:
        if (PlateOk("request")) SetMark(text);
        return true;
    case kMarkXResNum:
    case kMarkXResDen:
    case kMarkHeight:
    case kMarkWidth: {
        if (!PlateOk("request") || !MarkOk(value, "mark query")) return true;
        const TiffHeader& h = plates_[plateIndex_].marks[value].header;
        answer = message == kMarkXResNum   ? h.xNum
                 : message == kMarkXResDen ? h.xDen
                 : message == kMarkHeight  ? h.height
                                           : h.width;
        return true;
    }
    case kTicketFlag:
        answer = ticket_ ? 1 : 0;
        return true;
    case kTicketPath:
        answer = reinterpret_cast<intptr_t>(lastTicket_.c_str());
        return true;
    default:
        return false;
    }
}

bool PlateLayout::Set(unsigned message, intptr_t value) {
    switch (message) {
    case kBedHeight:
        bedHeight_ = I32(value);
        return true;
    case kBedWidth:
        bedWidth_ = I32(value);
        return true;
    case kPlateHeight:
        plateHeight_ = I32(value);
        return true;
    case kPlateWidth:
        plateWidth_ = I32(value);
        return true;
    case kPlateCount:
        plateCount_ = I16(value);
        return true;
    case kPlateIndex:
        // The index is stored even when it is out of range; the check here just logs it. That is
        // why every later use of plateIndex_ tests it again.
        plateIndex_ = I16(value);
        PlateOk("plate index");
        return true;
    case kDataPath: {
        const char* text = reinterpret_cast<const char*>(value);
        // Lower-cased; the folders and previews it names are found in any
        // case when they are opened (ResolveNoCase).
        dataPath_ = Lower(text ? std::string(text, strnlen(text, 4096)) : std::string());
        // The folder "view" is placed beside the last part of the data path: "/jobs/data" gives
        // "/jobs/view". A path without a separator gives the relative folder "view".
        const std::size_t slash = dataPath_.find_last_of("/\\");
        viewDir_ =
            (slash == std::string::npos ? std::string() : dataPath_.substr(0, slash + 1)) + "view";
        return true;
    }
    // Changes no state. Returning true is what makes Request ask for the redraw.
    case kDrawNow:
        return true;
    case kSpreadJobs:
        spread_ = Flag(value);
        return true;
    case kCentreVertically:
        centre_ = Flag(value);
        return true;
    case kOneImagePerPlate:
        onePerPlate_ = Flag(value);
        return true;
    case kSkipSizeCheck:
        skipSizeCheck_ = I16(value);
        return true;
    case kSpare1:
    case kSpare2:
    case kSpare3:
    case kSpare4:
        // The subtraction gives indexes 0 to 3 as long as the four kSpare messages keep
        // consecutive values.
        spare_[message - kSpare1] = I32(value);
        return true;
    case kDisplayFlipped:
        flipped_ = Flag(value);
        return true;
    case kMarkIndex:
        markIndex_ = I16(value);
        MarkOk(markIndex_, "mark index");
        return true;
    case kOrientation:
        orientation_ = I32(value);
        return true;
    default:
        return false;
    }
}

// Expects a name, side and justification, applied to the mark chosen by earlier kPlateIndex and
// kMarkIndex requests. The caller has checked the plate index; the mark index is checked here.
void PlateLayout::SetMark(const char* text) {
    if (!MarkOk(markIndex_, "mark text")) return;
    if (!text) return;
    // The control works on at most 255 characters of the text.
    const std::string copy(text, strnlen(text, 255));
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = copy.find_first_of(",\t\r\n", start);
        fields.push_back(
            copy.substr(start, at == std::string::npos ? std::string::npos : at - start));
        // Stops after the third field, so "m.tif,Left,Top Justified,x" gives the name, the side
        // and "Top Justified", and the rest is ignored.
        if (at == std::string::npos || fields.size() == 3) break;
        // Each separator character ends a field: a CR LF pair leaves an
        // empty field between its two characters.
        start = at + 1;
    }
    Mark& mark = plates_[plateIndex_].marks[markIndex_];
    // "None" may stand alone because it just empties the mark. Any other name needs all three
    // fields, since fields[1] and fields[2] are read below.
    if (fields[0] != "None" && fields.size() < 3) {
        Log("SetMark", "text without side and justification; mark unchanged, index", markIndex_);
        return;
    }
    // Starting from a fresh Mark drops the preview and header of the old one, so nothing of it is
    // drawn or reported under the new name.
    mark = Mark{};
    mark.name = fields[0];
    if (mark.name != "None") {
        const std::string& side = fields[1];
        const std::string& just = fields[2];
        // Compute reads these codes: 0 and 1 are the left and right edges, 2 is the top and 3,
        // which takes any other word, is the bottom.
        mark.side = IEquals(side, "Left")    ? 0
                    : IEquals(side, "Right") ? 1
                    : IEquals(side, "Front") ? 2
                                             : 3;
        // 0 is the left or top end of the edge, 1 the right or bottom end, and any other word
        // gives 2, which Compute centres.
        mark.justification = IEquals(just, "Left Justified") || IEquals(just, "Top Justified") ? 0
                             : IEquals(just, "Right Justified") || IEquals(just, "Bottom Justified")
                                 ? 1
                                 : 2;
        Redraw();
    }
}

// Maps an image path to its preview below viewDir_. With "/x/view" there,
// "/x/PlotData/Bitmaps/a/b.TIF" becomes "/x/view/a/b.TIF"; a path with neither key keeps its file
// name alone, so "/tmp/c.tif" becomes "/x/view/c.tif".
std::string PlateLayout::PreviewPath(const std::string& path, bool mark) const {
    const std::string searched = mark ? Lower(path) : Upper(path);
    const char* keys[2][2] = {{"PLOTDATA/BITMAPS", "PLOTDATA/MAPSDONE"},
                              {"plotdata/bitmaps", "plotdata/mapsdone"}};
    std::string unified = searched;
    std::replace(unified.begin(), unified.end(), '\\', '/');
    for (const char* key : keys[mark ? 1 : 0]) {
        // The position found in the changed copy is valid in `path` too, because neither the case
        // change nor the separator replacement alters the length.
        const std::size_t at = unified.find(key);
        // The search ignores case; the rest of the path keeps its own, so
        // that the preview is found on a file system that does not.
        if (at != std::string::npos) return viewDir_ + path.substr(at + std::strlen(key));
    }
    return viewDir_ + "/" + NameOf(path);
}

// Callers take a result of 0 as an unusable file. A read error is reported to the user here, but
// the offset is returned either way and still has to be tested.
uint64_t PlateLayout::ReadHeader(const std::string& path, TiffHeader& out) {
    bool readError = false;
    const uint64_t offset = CTiff::ReadHeaderFile(path, 0, out, &readError);
    if (readError) ShowMessage(11);
    return offset;
}

int PlateLayout::LoadPreview(CTiff& image, const std::string& path) {
    bool readError = false;
    const int loaded = image.Load(ResolveNoCase(path), &readError);
    if (readError) ShowMessage(11);
    return loaded;
}

void PlateLayout::LoadMark(Mark& mark) {
    // Read at every drawing (the redraw timer's, not every paint): a mark
    // file that appears later is picked up, one that is gone is not drawn.
    // The header values of the last read stay for the queries.
    mark.loaded = false;
    if (IEquals(mark.name, "None")) return;
    TiffHeader h;
    if (ReadHeader(mark.name, h) == 0) return;
    // Mends a division by zero: a mark's size is worked out through its
    // resolution, so a mark whose resolution reads as 0 is not shown.
    if (IntegerResolution(h.xNum, h.xDen) == 0 || IntegerResolution(h.yNum, h.yDen) == 0) {
        Log("LoadMark", "mark without a usable resolution, index", markIndex_);
        return;
    }
    mark.header = h;
    mark.preview = std::make_shared<CTiff>();
    mark.preview->SetResolution(h.width, h.height, h.xNum, h.yNum, h.xDen, h.yDen);
    // A mark whose header reads but whose preview does not is still drawn, as a placeholder.
    if (!LoadPreview(*mark.preview, PreviewPath(mark.name, true))) mark.preview->Placeholder();
    mark.preview->SetTint(0);
    mark.loaded = true;
}

// In ToLayout's terms 1 mirrors x, 2 mirrors y and 3 mirrors both. Swapping 0 with 3 and 1 with 2
// therefore turns both axes over, which is a half turn of the display.
int PlateLayout::EffectiveOrientation() const {
    if (!flipped_) return orientation_;
    switch (orientation_) {
    case 0:
        return 3;
    case 1:
        return 2;
    case 2:
        return 1;
    default:
        return 0;
    }
}

// Not a pure calculation: it reloads the marks, corrects current_ and stores each placed job's
// rect for MouseMove, so it has to run again after a change before hits are right. The returned
// items point straight at the previews of jobs and marks, so a Drawing must not be used once a job
// is removed or a newer Compute has replaced the mark previews.
Drawing PlateLayout::Compute(int clientWidth, int clientHeight) {
    Drawing d;
    d.bedWidth = bedWidth_;
    d.bedHeight = bedHeight_;
    // Layout units covered by one pixel, rounded up to at least 1: a bed of 10000 on 400 pixels
    // gives 26. It sets the bands in from the plate outline. A window without size falls back to
    // 1.
    const int32_t px = clientWidth > 0 ? bedWidth_ / clientWidth + 1 : 1;
    const int32_t py = clientHeight > 0 ? bedHeight_ / clientHeight + 1 : 1;
    const int count = std::clamp<int>(plateCount_, 0, kMaxPlates);
    // Keeps the current plate valid when the host lowers the count: with plate 2 current and the
    // count reduced to 2, plate 1 becomes current.
    if (current_ > plateCount_ - 1) current_ = int16_t(plateCount_ - 1);
    const int eff = EffectiveOrientation();
    const bool rotated = rotation_ == 90 || rotation_ == 270;
    for (int p = 0; p < count; ++p) {
        Plate& plate = plates_[p];
        const int32_t left = plate.x, top = plate.y;
        const int32_t right = left + plateWidth_, bottom = top + plateHeight_;
        // Horizontal extent on the plate: a quarter turn exchanges width and height. A job without
        // a preview takes no room.
        auto xExt = [&](const Job& j) {
            const int32_t w = j.preview ? j.preview->WidthUnits() : 0;
            const int32_t h = j.preview ? j.preview->HeightUnits() : 0;
            return rotated ? h : w;
        };
        auto yExt = [&](const Job& j) {
            const int32_t w = j.preview ? j.preview->WidthUnits() : 0;
            const int32_t h = j.preview ? j.preview->HeightUnits() : 0;
            return rotated ? w : h;
        };
        int64_t sum = plate.margin;
        int n = 0;
        for (int k = 0; k < jobCount_; ++k)
            if (jobs_[order_[k]].plate == p) {
                sum += xExt(jobs_[order_[k]]);
                ++n;
            }
        // Half of the free space that falls to each job, put on both of its sides when spreading.
        // A plate 1000 wide with margin 100 and two jobs of 200 gives (1000 - 500) / 4 = 125, so
        // from the left the jobs lie at 225 to 425 and 675 to 875. An empty plate would divide by
        // zero, hence the test of n.
        const int64_t step = n == 0 ? 0 : (int64_t(plateWidth_) - sum) / (2 * n);
        // The running edge of the row. It is 64 bits wide so that sums of extents do not overflow
        // before they are narrowed into a Rect.
        int64_t pos = plate.fromLeft ? int64_t(left) + plate.margin : int64_t(right) - plate.margin;
        for (int k = 0; k < jobCount_; ++k) {
            Job& job = jobs_[order_[k]];
            if (job.plate != p) continue;
            const int64_t xe = xExt(job), ye = yExt(job);
            if (plate.fromLeft) {
                if (spread_) pos += step;
            } else {
                // From the right, the job's own width is taken off first, so that `pos` is its
                // left edge in both directions when the rect is built. With the right edge at
                // 1000, margin 50 and width 300, the job lies at 650 to 950.
                pos -= xe + (spread_ ? step : 0);
            }
            // Top within the plate; the plate's own position is added afterwards. For height 800,
            // offset 100 and a job 300 high, the top anchor gives 100, or 300 when centred, and
            // the bottom anchor gives 400, or 200 when centred.
            int64_t jobTop;
            if (plate.anchorTop)
                jobTop = centre_ ? plate.offset + (int64_t(plateHeight_) - plate.offset - ye) / 2
                                 : plate.offset;
            else
                jobTop = centre_ ? (int64_t(plateHeight_) - plate.offset - ye) / 2
                                 : int64_t(plateHeight_) - plate.offset - ye;
            jobTop += top;
            job.rect = Rect{int32_t(pos), int32_t(jobTop), int32_t(pos + xe), int32_t(jobTop + ye)};
            Drawing::Item item;
            item.rect = job.rect;
            item.picture = job.preview.get();
            item.rotation = rotation_;
            item.mirrorX = plate.mirrorX;
            // Orientations 1 and 2 mirror a single axis, and for those the picture's vertical
            // mirroring is reversed. For 0 and 3 the plate's setting is used as it is.
            item.mirrorY = (eff == 1 || eff == 2) ? !plate.mirrorY : plate.mirrorY;
            item.separation = job.separation;
            item.colour = colour_;
            // The outline of this plate is added at the end of the pass, so the present size is
            // already its index. Adding the outline earlier would make jobs and marks point one
            // plate too far.
            item.plate = static_cast<int>(d.plates.size());
            d.jobs.push_back(item);
            if (plate.fromLeft)
                pos += xe + (spread_ ? step : plate.gap);
            else
                pos -= spread_ ? step : plate.gap;
        }
        for (Mark& mark : plate.marks) {
            LoadMark(mark);
            if (!mark.loaded) continue;
            // Marks are drawn with a quarter turn, so the height becomes the horizontal extent u
            // and the width the vertical extent v: a mark 400 wide and 50 high fills 50 by 400.
            const int32_t u = mark.preview->HeightUnits(), v = mark.preview->WidthUnits();
            int32_t x = 0, y = 0;
            if (mark.side <= 1) {
                x = mark.side == 0 ? left : right - u;
                y = mark.justification == 0   ? top
                    : mark.justification == 1 ? bottom - v
                                              : top + (plateHeight_ - v) / 2;
            } else {
                y = mark.side == 2 ? top : bottom - v;
                x = mark.justification == 0   ? left
                    : mark.justification == 1 ? right - u
                                              : left + (plateWidth_ - u) / 2;
            }
            Drawing::Item item;
            item.rect = Rect{x, y, x + u, y + v};
            item.picture = mark.preview.get();
            // A quarter turn for any job rotation: the 90 degree transform
            // when the jobs turn by 90, else the 270 degree one.
            item.rotation = rotation_ == 90 ? 90 : 270;
            item.colour = false;
            item.plate = static_cast<int>(d.plates.size());
            d.marks.push_back(item);
        }
        Drawing::PlateOutline outline;
        outline.rect = Rect{left, top, right, bottom};
        outline.current = p == current_;
        const int32_t dist = plate.bandDistance, w = plate.bandWidth;
        outline.hasBand = true;
        // The type picks the edge: 0 left, 1 right, 2 top, 3 bottom, and any other value gives no
        // band. With left 0, distance 200, px 26 and width 100, a left band runs from 200 + 26 =
        // 226 to 326.
        switch (plate.bandType) {
        case 0:
            outline.band = {left + dist + px, top + py, left + dist + px + w, bottom - py};
            break;
        case 1:
            outline.band = {right - dist - px - w, top + py, right - dist - px, bottom - py};
            break;
        case 2:
            outline.band = {left + px, top + py + dist, right - px, top + py + dist + w};
            break;
        case 3:
            outline.band = {left + px, bottom - dist - py - w, right - px, bottom - dist - py};
            break;
        default:
            outline.hasBand = false;
            break;
        }
        d.plates.push_back(outline);
    }
    return d;
}

// Converts window pixels to layout units in place. Mirroring is done first, while the values are
// still pixels: on a window 400 wide and a bed of 10000, x = 0 mirrored is pixel 399 and becomes
// 9975. The product is formed in 64 bits to avoid overflow.
void PlateLayout::ToLayout(int& x, int& y, int clientWidth, int clientHeight) const {
    const int eff = EffectiveOrientation();
    if (eff == 1 || eff == 3) x = clientWidth - 1 - x;
    if (eff == 2 || eff == 3) y = clientHeight - 1 - y;
    x = clientWidth > 0 ? int(int64_t(x) * bedWidth_ / clientWidth) : 0;
    y = clientHeight > 0 ? int(int64_t(y) * bedHeight_ / clientHeight) : 0;
}

// Clears the previous hit first, so leaving a job also ends its selection. Where jobs overlap, the
// earliest in order_ wins. RemoveJob later acts on the selection made here.
void PlateLayout::MouseMove(int x, int y, int clientWidth, int clientHeight) {
    selected_ = -1;
    g_overJob = false;
    if (jobCount_ == 0) return;
    ToLayout(x, y, clientWidth, clientHeight);
    for (int k = 0; k < jobCount_; ++k) {
        if (jobs_[order_[k]].rect.Contains(x, y)) {
            selected_ = int16_t(k);
            g_overJob = true;
            Notify(kOverJob);
            return;
        }
    }
}

void PlateLayout::LeftPress(int x, int y, int clientWidth, int clientHeight) {
    if (plateCount_ < 2) return;
    ToLayout(x, y, clientWidth, clientHeight);
    for (int p = 0; p < std::min<int>(plateCount_, kMaxPlates); ++p) {
        // The current plate is skipped, so a press where two plates overlap can move on to the
        // other one.
        if (p == current_) continue;
        const Rect r{plates_[p].x, plates_[p].y, plates_[p].x + plateWidth_,
                     plates_[p].y + plateHeight_};
        if (r.Contains(x, y)) {
            current_ = int16_t(p);
            Redraw();
            return;
        }
    }
}

// A busy control returns the default choice. Otherwise the menu depends on the application name
// and on whether the last pointer move was over a job.
MenuChoice PlateLayout::ContextMenu() const {
    MenuChoice m;
    if (busy_) return m;
    if (appName_ == "Plotter" || appName_ == "Vandrel") {
        m.menu = g_overJob ? 130 : 145;
    } else if (appName_ == "Serrat Layout Tool") {
        m.menu = g_overJob ? 130 : 148;
    } else {
        m.menu = g_overJob ? 133 : 131;
    }
    // These two menus, shown away from a job, allow opening a file only while the layout is empty.
    // Menu 145 keeps it available for adding further jobs.
    if ((m.menu == 148 || m.menu == 131) && jobCount_ > 0) m.greyed.push_back(kOpenFile);
    // The greyed entry is the view already in use.
    if (m.menu == 130 || m.menu == 133) m.greyed.push_back(colour_ ? kViewColour : kViewGrey);
    return m;
}

void PlateLayout::Command(unsigned command) {
    switch (command) {
    case kOpenFile:
        OpenFile();
        break;
    case kPlatePositions:
        Notify(kPositionsChosen);
        break;
    case kPlateBorders:
        Notify(kBordersChosen);
        break;
    case kSelectNextPlate:
        if (plateCount_ >= 2) {
            // Wraps around, so plate 2 of 3 is followed by plate 0. The limit keeps the result
            // inside plates_ when the host announces more plates than the array holds.
            current_ = int16_t((current_ + 1) % std::min<int>(plateCount_, kMaxPlates));
            Redraw();
        }
        break;
    case kRemoveJob:
        RemoveJob();
        break;
    case kClearLayout:
        ClearJobs();
        Redraw();
        ppf_ = false;
        break;
    case kViewColour:
    case kViewGrey:
        if (jobCount_ > 0) {
            colour_ = command == kViewColour;
            Redraw();
        }
        break;
    default:
        break;
    }
}

// Frees the slot and closes the gap in order_, leaving other jobs in their slots: order 0, 1, 2
// with position 1 selected becomes 0, 2, and AddJob may use slot 1 again.
void PlateLayout::RemoveJob() {
    if (selected_ < 0 || selected_ >= jobCount_) return;
    Job& job = jobs_[order_[selected_]];
    if (job.preview) job.preview->Release();
    job = Job{};
    for (int k = selected_; k + 1 < jobCount_; ++k)
        order_[k] = order_[k + 1];
    --jobCount_;
    selected_ = -1;
    ppf_ = false;
    Notify(kJobRemoved);
    Redraw();
}

// order_ needs no reset: with jobCount_ at 0 none of its entries is read, and AddJob writes them
// anew.
void PlateLayout::ClearJobs() {
    for (Job& job : jobs_) {
        if (job.preview) job.preview->Release();
        job = Job{};
    }
    jobCount_ = 0;
    selected_ = -1;
}

// Takes the lowest free slot but appends to order_, so a job that reuses slot 1 still comes last
// in the row. With no free slot the job is dropped without a message; OpenFile checks the count
// beforehand.
void PlateLayout::AddJob(Job job) {
    int slot = -1;
    for (int s = 0; s < kMaxJobs && slot < 0; ++s)
        if (!jobs_[s].used) slot = s;
    if (slot < 0) return;
    job.used = true;
    job.plate = current_;
    jobs_[slot] = std::move(job);
    order_[jobCount_++] = int16_t(slot);
    Redraw();
    // The first job is selected and announced at once, without waiting for the pointer to move
    // over it.
    if (jobCount_ == 1) {
        selected_ = 0;
        Notify(kOverJob);
    }
}

// Blocks the caller until the program ends. The result only says that it was started; whether it
// produced a preview shows when OpenFile tries to read that file.
bool PlateLayout::RunExtractor(const std::string& path) {
    const char* home = std::getenv("PLOTHOME");
    const std::string program = std::string(home ? home : "") + "/PpfLifter.EXE";
    auto child = plat::start_process({program, "-id", "15", "-pid", "10", "-fl", path});
    if (!child) return false;
    // The preview is read once the extractor has ended.
    plat::wait(*child, plat::kInfinite);
    return true;
}

// Builds the job in a local variable and hands it to AddJob at the very end, so a refused file
// leaves the existing jobs alone. The remembered folder, current file and the PPF and ticket flags
// are set on the way and are not restored on a refusal.
void PlateLayout::OpenFile() {
    lastTicket_.clear();
    if (onePerPlate_) {
        for (int k = 0; k < jobCount_; ++k)
            if (jobs_[order_[k]].plate == current_) {
                ShowMessage(1);
                return;
            }
    }
    // Until a file has been chosen the dialog starts in the data path, and after that in the
    // folder of the last choice, even if that file was refused.
    const std::string initial = folderChosen_ ? lastFolder_ : ResolveNoCase(dataPath_);
    const std::string chosen = chooseFile ? chooseFile(initial) : std::string("None");
    // "None" stands for a cancelled choice, and is also what a missing chooser yields.
    if (chosen == "None") return;
    lastFolder_ = FolderOf(chosen);
    folderChosen_ = true;
    if (jobCount_ >= kMaxJobs) {
        ShowMessage(2);
        return;
    }
    currentFile_ = chosen;
    Job job;
    std::string toRead = chosen;
    bool ppf = false;
    const std::string lower = Lower(chosen);
    // Searching from position 1 demands something before the extension. The match need not be at
    // the end, so "a.ppf.1" is handled as a PPF file too.
    const std::size_t ppfAt = lower.find(".ppf", 1), cipAt = lower.find(".cip", 1);
    if (ppfAt != std::string::npos || cipAt != std::string::npos) {
        ppf = true;
        ppf_ = true;
        std::string name = NameOf(chosen);
        const std::size_t dot = name.find_last_of('.');
        if (dot != std::string::npos) name.resize(dot);
        // Dots left after the extension is cut become underscores: "job.v2.ppf" is read from
        // "plotdata/preview/1job_v2K00.TIF" below the data root.
        std::replace(name.begin(), name.end(), '.', '_');
        const char* root = std::getenv("PLOTDATADIR");
        std::string base = root ? root : "";
        if (base.empty() || (base.back() != '/' && base.back() != '\\')) base += '/';
        toRead = base + "plotdata/preview/1" + name + "K00.TIF";
        // An extractor that cannot be started leaves the preview to read as
        // it is: missing, it is refused below like any file that does not
        // open.
        RunExtractor(chosen);
        job.separation = 4;
    }
    if (lower.size() >= 4 && lower.substr(lower.size() - 4) == ".tkt") {
        ticket_ = true;
        if (kxsup::JT_IsTicketVersion(chosen.c_str(), 1)) {
            lastTicket_ = chosen;
            kxsup::JobTicketEntry* jt = nullptr;
            kxsup::ReadJobTicket(&jt, chosen.c_str());
            const char* jobPath = kxsup::JT_GetStringEntry(&jt, "JOBPATH");
            // Copied before the ticket is freed, since the pointer may lead into it. Afterwards
            // jobPath is just compared with null.
            std::string folder = jobPath ? jobPath : "";
            kxsup::JT_FreeTicket(&jt);
            if (!jobPath) {
                ShowMessage(3);
                return;
            }
            std::replace(folder.begin(), folder.end(), '\\', '/');
            // A folder without a TIFF gives an empty path, which the readability test below
            // refuses.
            toRead = FirstTiff(folder);
        }
        // Any other ticket stays the file to read; its header read refuses it.
    } else {
        ticket_ = false;
    }
    if (toRead.empty() || ::access(toRead.c_str(), R_OK) != 0) {
        // errno means something only if access was really called. An empty path skips that call,
        // so a fixed 2 is reported for it.
        const long error = toRead.empty() ? 2 : long(plat::from_errno(errno));
        ShowMessage(3, "[" + std::to_string(error) + "]");
        return;
    }
    TiffHeader h;
    const uint64_t offset = ReadHeader(toRead, h);
    // Mends a division by zero: the sizes are worked out through the
    // resolution, so an image that gives none is refused as unreadable.
    if (offset == 0 || IntegerResolution(h.xNum, h.xDen) == 0 ||
        IntegerResolution(h.yNum, h.yDen) == 0) {
        ShowMessage(4);
        return;
    }
    if (!ppf) job.separation = SeparationOfName(toRead);
    job.header = h;
    // Sizes are compared in layout units, so images of different pixel counts can still match when
    // their resolutions differ.
    const int32_t w = UnitsOf(h.width, h.xNum, h.xDen), hh = UnitsOf(h.height, h.yNum, h.yDen);
    if (onePerPlate_ && skipSizeCheck_ == 0) {
        for (int k = 0; k < jobCount_; ++k) {
            const TiffHeader& o = jobs_[order_[k]].header;
            if (UnitsOf(o.width, o.xNum, o.xDen) != w && UnitsOf(o.height, o.yNum, o.yDen) != hh) {
                ShowMessage(5);
                return;
            }
        }
    }
    for (int k = 0; k < jobCount_; ++k) {
        const TiffHeader& o = jobs_[order_[k]].header;
        if (IntegerResolution(o.xNum, o.xDen) != IntegerResolution(h.xNum, h.xDen) ||
            IntegerResolution(o.yNum, o.yDen) != IntegerResolution(h.yNum, h.yDen)) {
            ShowMessage(6);
            return;
        }
    }
    // For a PPF or CIP3 file the extracted TIFF is its own preview; for other files the preview is
    // looked up in the view folder.
    const std::string preview = ppf ? toRead : ResolveNoCase(PreviewPath(toRead, false));
    // The chosen file names the slot; a ticket is named by the TIFF it leads
    // to, a PPF or CIP3 file by itself, not by its extracted preview.
    job.fileName = ppf ? chosen : toRead;
    job.preview = std::make_shared<CTiff>();
    // The size and resolution come from the full image's header, not from the preview, because the
    // job has to take up its real size on the plate.
    job.preview->SetResolution(h.width, h.height, h.xNum, h.yNum, h.xDen, h.yDen);
    // A missing preview quietly becomes a placeholder, while one that is there but cannot be
    // loaded is also reported. The job is added in both cases.
    if (::access(preview.c_str(), R_OK) != 0) {
        job.preview->Placeholder();
    } else if (!LoadPreview(*job.preview, preview)) {
        ShowMessage(10);
        job.preview->Placeholder();
    }
    job.preview->SetTint(job.separation);
    AddJob(std::move(job));
}

} // namespace layoutctl
