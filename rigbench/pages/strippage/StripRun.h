#pragma once
// The run of the calibration strip page, apart from its window: a series of
// strips side by side on one plate, each at a laser power one step above the
// last, exposed through the plate imager (exposekit), each from the selected
// 1-bit test image or, when the host's banner asks for text, from a copy
// with the banner burnt in (StripImage.h).
//
// Threads: Run on the page's test thread; the imager listener on the imager
// client's thread; NotifyComplete on the builder's worker thread. The strip
// count and the shown power are read by the window thread for the progress
// text.
#include <atomic>
#include <string>

#include "KxErrors.h"
#include "KxImagerControl.h"
#include "KxSound.h"
#include "StripImage.h"
#include "exposekit/ImagerExposure.h"

namespace strippage {

// What the run needs of its page beyond the exposures' reports.
class StripPageI : public exposekit::ExposePageI {
public:
    // The two power edits, updated from their text: start power and step.
    virtual void ReadPowers(double* start, double* step) = 0;
    // The selected test image (the chooser's text).
    virtual std::string GetSelectedImage() = 0;
    // Posts the page's own progress message for strip `strip` (0: the bar's
    // range is set to the strip count); the window thread then shows
    // ProgressText(strip).
    virtual void PostStripProgress(unsigned strip) = 0;
    // The test's end event (the builder's cancel).
    virtual plat::Waitable* GetTestEndEvent() = 0;
};

class StripRunC : public CreateImageC::ListenerC {
public:
    static constexpr KxErrors::KxErrorT kNoStrips = KxErrors::KxErrorT(2209);
    static constexpr KxErrors::KxErrorT kRetryCountExceeded = KxErrors::KxErrorT(2208);
    static constexpr unsigned long kBuilderStartWaitMs = 20000;

    explicit StripRunC(StripPageI& page);
    ~StripRunC() override;

    // The run: 0, or the failing step's code (2050 when cancelled).
    KxErrors::KxErrorT Run();

    // The count of strips that start power S and step P allow out of N;
    // lines to log go into `log` (each ending in "\n"). A step of 0 keeps N.
    static unsigned StripCount(unsigned n, double s, double p, std::string* log);
    // "Strip %d of %d, power = %3.2f %%" with the run's count and shown power.
    std::string ProgressText(unsigned strip) const;
    unsigned GetStripCount() const { return m_StripCount.load(); }

    // The builder's completion (worker thread).
    KxErrors::KxErrorT NotifyComplete(KxErrors::KxErrorT result) override;

    exposekit::ImagerExposureC& GetExposure() { return m_Expose; }
    CreateImageC& GetBuilder() { return m_Builder; }
    // Shortens the builder's waits (tests): the wait for a busy worker and
    // the polls of WaitForText (250 ms each, 240 of them by default).
    void SetBuilderWaits(unsigned long startWaitMs, unsigned long pollMs, unsigned polls);
    int GetJobNumber() const { return m_JobNumber; }

    // One strip's expose description (the plate's values from the host).
    KxErrors::KxErrorT FillExposeInfo(ICFC::ExposeInfoC& info, const std::string& image,
                                      double offset, double power, bool first, bool last);

private:
    KxErrors::KxErrorT Loop(double start, double step, double gap, double width);
    KxErrors::KxErrorT CreateTestImage(int index, std::string& imagePath, double power);
    KxErrors::KxErrorT WaitForText();
    KxErrors::KxErrorT Expose(const std::string& image, double offset, double power, bool first,
                              bool last);

    StripPageI& m_Page;
    exposekit::ImagerExposureC m_Expose;
    CreateImageC m_Builder;
    CreateImageJobC m_Job;
    BeepC m_Beep;
    std::string m_EngineName;
    double m_Length = 0, m_Width = 0;
    std::atomic<unsigned> m_StripCount{0};
    std::atomic<double> m_ShownPower{0};
    std::atomic<int> m_bTextWanted{0};
    std::atomic<KxErrors::KxErrorT> m_LastBuild{KxErrors::e_NoError};
    int m_JobNumber = 0;
    unsigned long m_StartWaitMs = kBuilderStartWaitMs;
    unsigned long m_PollMs = 250;
    unsigned m_Polls = 240;
};

} // namespace strippage
