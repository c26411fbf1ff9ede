#pragma once
// The plate-layout control's state and behaviour, without a window: the
// requests of the host (WM_USER based numbers, the value in one integer, text
// requests passing a pointer), the layout arithmetic, marks, hit tests, the
// choice of context menu, the commands and Open File. The window (Control.h)
// draws what Compute() gives and forwards input.
//
// All lengths are layout units of 0.01 mm.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "layoutctl/Tiff.h"

namespace layoutctl {

constexpr unsigned kWmUser = 0x400;
constexpr uint32_t kControlId = 1046;
constexpr int kMaxJobs = 20;
constexpr int kMaxPlates = 2;
constexpr int kMaxMarks = 4;

// Requests (kWmUser + n).
enum Request : unsigned {
    kBedHeight = kWmUser + 3,
    kBedWidth,
    kPlateHeight,
    kPlateWidth,
    kPlateCount,
    kPlateIndex,
    kPlateX,
    kPlateY,
    kDataPath,
    kDrawNow,
    kSpreadJobs,
    kCentreVertically,
    kMargin,
    kVerticalOffset,
    kGap,
    kStartFromLeft,
    kAnchorAtTop,
    kMirrorX,
    kMirrorY,
    kJobCount,
    kJobPlate,
    kJobFileName,
    kSelectedJob,
    kJobCompression,
    kJobXResNum,
    kJobYResNum,
    kJobHeight,
    kJobWidth,
    kOneImagePerPlate,
    kBusy,
    kJobRotation = kWmUser + 0x22,
    kSkipSizeCheck,
    kSpare1,
    kSpare2,
    kSpare3,
    kSpare4,
    kPpfFlag,
    kJobXResDen,
    kJobYResDen,
    kCurrentFile,
    kClearLayoutRequest,
    kDisplayFlipped,
    kApplicationName,
    kBandType,
    kBandWidth,
    kBandDistance,
    kMarkText,
    kMarkIndex,
    kMarkXResNum,
    kMarkXResDen,
    kMarkHeight,
    kMarkWidth,
    kOrientation,
    kTicketFlag,
    kTicketPath,
};
static_assert(kJobRotation == 0x422 && kTicketPath == 0x43A && kBusy == 0x420);

// Commands of the context menus.
enum Command : unsigned {
    kOpenFile = 32771,
    kPlatePositions = 32772,
    kPlateBorders = 32773,
    kViewColour = 32774,
    kSelectNextPlate = 32775,
    kRemoveJob = 32800,
    kClearLayout = 32801,
    kViewGrey = 32802,
};

// Notification codes (high word of the notification).
enum Notification : uint32_t {
    kPositionsChosen = 3,
    kBordersChosen = 4,
    kOverJob = 8,
    kJobRemoved = 16
};

// Message ids of the control's string table.
const char* MessageText(int id);

struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool Contains(int32_t x, int32_t y) const {
        return x >= left && x < right && y >= top && y < bottom;
    }
    bool operator==(const Rect&) const = default;
};

struct Mark {
    std::string name = "None";
    int side = 0, justification = 0;
    bool loaded = false;
    TiffHeader header;
    std::shared_ptr<CTiff> preview;
};

struct Plate {
    int32_t x = 0, y = 0, margin = 0, offset = 0, gap = 0;
    bool fromLeft = true, anchorTop = true, mirrorX = false, mirrorY = false;
    int16_t bandType = 0;
    int32_t bandWidth = 0, bandDistance = 0;
    std::array<Mark, kMaxMarks> marks;
};

struct Job {
    bool used = false;
    std::string fileName;
    std::shared_ptr<CTiff> preview; // may hold no image
    int separation = 0;
    int plate = 0;
    TiffHeader header;
    Rect rect;
};

// What one drawing shows, in layout units.
struct Drawing {
    struct Item {
        Rect rect;
        const CTiff* picture = nullptr;
        bool mirrorX = false, mirrorY = false;
        int rotation = 0; // degrees the picture is turned
        int separation = 0;
        bool colour = true;
        int plate = -1; // the index of its plate in `plates`
    };
    std::vector<Item> jobs, marks;
    struct PlateOutline {
        Rect rect;
        bool current = false;
        bool hasBand = false;
        Rect band;
    };
    std::vector<PlateOutline> plates;
    int32_t bedWidth = 0, bedHeight = 0;
};

// The menu a context menu shows: its id and which commands are greyed.
struct MenuChoice {
    int menu = 0; // 0: no menu
    std::vector<unsigned> greyed;
};

class PlateLayout {
public:
    // Hooks to the world outside: notifications to the parent (1046 | code
    // << 16), a redraw request, and the file chooser of Open File (gets the
    // initial folder, returns a path or "None").
    std::function<void(uint32_t wparam)> notify;
    std::function<void()> scheduleRedraw;
    std::function<std::string(const std::string& initialFolder)> chooseFile;

    PlateLayout();

    // A host request; text requests pass a const char* in `value`, text
    // queries return one (valid until the next change).
    intptr_t Request(unsigned message, intptr_t value);
    void Command(unsigned command);

    // The layout for a client area of the given size in pixels.
    Drawing Compute(int clientWidth, int clientHeight);
    // Pointer moves (client pixels); the window size is needed to convert.
    void MouseMove(int x, int y, int clientWidth, int clientHeight);
    void LeftPress(int x, int y, int clientWidth, int clientHeight);
    MenuChoice ContextMenu() const;

    // Orientation after the flip: 0 none, 1 mirror x, 2 mirror y, 3 both.
    int EffectiveOrientation() const;
    bool Busy() const { return busy_; }

    // Adds a job to the current plate as Open File does after its checks.
    void AddJob(Job job);
    int CurrentPlate() const { return current_; }
    int JobCount() const { return jobCount_; }
    const Job& JobAt(int index) const { return jobs_[order_[index]]; }

    const std::string& AppName() const { return appName_; }

private:
    void Redraw();
    void Notify(uint32_t code);
    void ShowMessage(int id, const std::string& extra = {});
    bool PlateOk(const char* what) const;
    bool JobOk(intptr_t index, const char* what) const;
    bool MarkOk(intptr_t index, const char* what) const;
    // The requests that answer (or act without a redraw) and those that set
    // the layout; false for a request of neither kind.
    bool Answer(unsigned message, intptr_t value, intptr_t& answer);
    bool Set(unsigned message, intptr_t value);
    void SetMark(const char* text);
    // The header of plane 0 of `path`, or 0; and the preview of `path` into
    // `image`, 1 or 0. A read of the file that failed shows "Read error".
    uint64_t ReadHeader(const std::string& path, TiffHeader& out);
    int LoadPreview(CTiff& image, const std::string& path);
    void LoadMark(Mark& mark);
    void OpenFile();
    void RemoveJob();
    void ClearJobs();
    // 1 when the extractor could be started; it has ended on return.
    bool RunExtractor(const std::string& path);
    void ToLayout(int& x, int& y, int clientWidth, int clientHeight) const;
    std::string PreviewPath(const std::string& path, bool mark) const;

    int32_t bedWidth_ = 0, bedHeight_ = 0, plateWidth_ = 0, plateHeight_ = 0;
    int16_t plateCount_ = -1, plateIndex_ = 0, current_ = 0, markIndex_ = 0;
    std::array<Plate, kMaxPlates> plates_;
    bool spread_ = false, centre_ = false, onePerPlate_ = false, busy_ = false;
    int16_t skipSizeCheck_ = 0, rotation_ = 270;
    bool colour_ = true, flipped_ = false;
    int32_t orientation_ = 0;
    std::array<int32_t, 4> spare_{};
    std::string appName_ = "Plotter", dataPath_, viewDir_;
    std::array<Job, kMaxJobs> jobs_;
    std::array<int16_t, kMaxJobs> order_{};
    int16_t jobCount_ = 0, selected_ = -1;
    bool ppf_ = false, ticket_ = false;
    std::string lastTicket_, currentFile_, lastFolder_;
    bool folderChosen_ = false;
    std::string textResult_;
};

} // namespace layoutctl
