#pragma once
// The run of the slur test page, apart from its window: every test image of
// one folder (1-bit TIFF or PageBuffer files), in name order, each on its
// own plate at one laser power, through the plate imager (exposekit).
//
// Threads: Run on the page's test thread; the imager listener on the imager
// client's thread; the window thread reads the list's size and the current
// name for the progress text (under the list's lock).
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "KxErrors.h"
#include "KxImagerControl.h"
#include "KxSound.h"
#include "exposekit/ImagerExposure.h"

namespace slurpage {

enum : unsigned {
    kStrNoneSelected = 112,
    kStrImageProgress = 115, // "Image %d of %d, %s"
    kStrSelectPlate = 133,
};
// The English text of a page string ("" for an unknown id); every id.
const char* SlurString(unsigned id);
std::vector<unsigned> SlurStringIds();

class SlurPageI : public exposekit::ExposePageI {
public:
    // The folder of test images (the folder edit's text).
    virtual std::string GetImageFolder() = 0;
    // The power edit, updated from its text.
    virtual double ReadPower() = 0;
    // "Always Reload Plate" ticked.
    virtual bool IsReloadTicked() = 0;
    // "Ignore Vacuum Sequencer" ticked and shown.
    virtual bool IsIgnoreVacuumTicked() = 0;
    // The application setting "AllowIgnoreVacuumSequencer".
    virtual unsigned long GetAllowIgnoreVacuum() = 0;
    // Posts the page's own progress message for image `number` (0 sets the
    // bar's range); the window thread then shows ProgressText(number).
    virtual void PostImageProgress(unsigned number) = 0;
    // The base's repeat status (clears the host's status line).
    virtual void ClearRepeatStatus() = 0;
};

class SlurRunC {
public:
    static constexpr KxErrors::KxErrorT kNoImages = KxErrors::KxErrorT(1001);

    explicit SlurRunC(SlurPageI& page);

    KxErrors::KxErrorT Run();

    // Rebuilds the sorted list of the folder's ".tif" and ".pgb" files.
    KxErrors::KxErrorT UpdateTestImageList();
    KxErrors::KxErrorT GetTestImage(int index, std::string& path, bool& last);
    std::vector<std::string> GetImageList() const;
    // "Image %d of %d, %s" (empty while the list is empty).
    std::string ProgressText(unsigned number) const;

    // One image's expose description (the plate's values from the host).
    KxErrors::KxErrorT FillExposeInfo(ICFC::ExposeInfoC& info, const std::string& path, int job,
                                      double power, bool notFirst, bool last, bool ignoreVacuum);

private:
    KxErrors::KxErrorT Expose(const std::string& path, int job, double power, bool notFirst,
                              bool last, bool ignoreVacuum);

    SlurPageI& m_Page;
    exposekit::ImagerExposureC m_Expose;
    BeepC m_Beep;
    mutable std::mutex m_ListLock;
    std::vector<std::string> m_Images;
    std::string m_Folder;
    std::atomic<int> m_Index{0};
    std::atomic<double> m_ShownPower{0};
};

} // namespace slurpage
