// The run of the calibration strip page.
#include "StripRun.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "KxAppUtils.h"
#include "KxErrorC.h"
#include "KxImagerClient.h"
#include "StripStrings.h"
#include "rigbench/RigbenchParams.h"

using KxErrors::KxErrorT;

namespace strippage {

namespace {

// Exposes a row of strips on one plate, building the next strip's image while the current one
// exposes. Run reads the host's parameters, limits the strip count, attaches the imager, leaves
// the strips to Loop and then cleans up however Loop ended. CreateTestImage names an image and
// starts its build, WaitForText holds the strip back until that build has ended, and Expose hands
// it to the imager. The build's result arrives on the worker thread through NotifyComplete and is
// kept in m_LastBuild for WaitForText and Loop. m_bTextWanted, set with each image, tells whether
// there is a build to wait for.
constexpr const char* kRunWhere = "CStrippage::Run(): ";
constexpr const char* kExposeWhere = "CStrippage::Expose(): ";
constexpr const char* kImageWhere = "CStrippage::CreateTestImage(): ";
constexpr const char* kTextWhere = "CStrippage::WaitForText(): ";
// Goes on the error stack only; CreateTestImage returns the host's own code when the plate
// parameters cannot be had.
constexpr KxErrorT kNoPlate = KxErrorT(16964);

// Built at the first call and kept until the program ends, so the reference stays valid for longer
// than a StripRunC member that is given it.
const exposekit::ExposeVariantT& StripVariant() {
    static const exposekit::ExposeVariantT variant{"CStrippage", true, true, KxErrorT(2019),
                                                   KxErrorT(2999)};
    return variant;
}

} // namespace

StripRunC::StripRunC(StripPageI& page) : m_Page(page), m_Expose(page, StripVariant()) {}

StripRunC::~StripRunC() {
    // The listener is this object, so it is taken away before the worker is stopped and the
    // members go.
    m_Builder.SetListener(nullptr, nullptr);
    (void)m_Builder.stop();
}

// The longest wait for an image is polls times pollMs, by default 240 * 250 ms = 60 s. With polls
// 0, WaitForText gives up at once with kRetryCountExceeded.
void StripRunC::SetBuilderWaits(unsigned long startWaitMs, unsigned long pollMs, unsigned polls) {
    m_StartWaitMs = startWaitMs;
    m_PollMs = pollMs;
    m_Polls = polls;
}

// Counts the powers s, s + p, s + 2p and so on that stay within 100 %. With s = 10 and p = 30 that
// is trunc(90 / 30) + 1 = 4 strips (10, 40, 70, 100), so n = 5 becomes 4 and n = 3 stays. A
// negative step such as -5 from 12 gives -16, which is returned as 0 strips.
unsigned StripRunC::StripCount(unsigned n, double s, double p, std::string* log) {
    // A step of 0 gives every strip the start power: the count stays.
    if (p == 0) return n;
    const long m = static_cast<long>(std::trunc((100.0 - s) / p)) + 1;
    if (m < static_cast<long>(n)) {
        if (log)
            *log += "Power stepping requires fewer strips than PlateParams->StripCount\n"
                    "Decreasing required strip count from " +
                    std::to_string(n) + "to " + std::to_string(m) + "\n";
        n = m > 0 ? static_cast<unsigned>(m) : 0u;
    }
    return n;
}

// The strip number is the caller's, but count and power are the run's current values. The
// arguments must match the table's format in order and type: two ints, then a double.
std::string StripRunC::ProgressText(unsigned strip) const {
    char text[128];
    std::snprintf(text, sizeof text, StripString(kStrStripProgress), int(strip),
                  int(m_StripCount.load()), m_ShownPower.load());
    return text;
}

KxErrorT StripRunC::NotifyComplete(KxErrorT result) {
    // Stored before EndTest: a waiter woken by the end of the test reads m_LastBuild to tell a
    // failed build from a cancel.
    m_LastBuild.store(result);
    if (result != KxErrors::e_NoError) {
        m_Page.ErrorStatus(kStrTextFailed);
        m_Page.EndTest();
    }
    return KxErrors::e_NoError;
}

KxErrorT StripRunC::Run() {
    CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
    CMachineParams* machine = nullptr;
    KxErrorT rc = host ? host->GetMachineParams(&machine) : KxErrors::e_NullObjectProvided;
    if (rc != KxErrors::e_NoError) {
        (void)KxErrorC::Stack(kRunWhere, rc, "GetMachineParams()");
        m_Page.ErrorStatus(kStrBadMachine);
        return rc;
    }
    m_EngineName = machine->GetEngineName();
    m_Expose.BeginRun();
    // Cleared before a build can start, else an earlier run's failure would be taken for this
    // one's.
    m_LastBuild.store(KxErrors::e_NoError);

    rc = m_Expose.TakeDevice();
    if (rc != KxErrors::e_NoError) return rc;
    CStripParams* strips = nullptr;
    rc = host->GetStripParams(&strips);
    if (rc != KxErrors::e_NoError) {
        (void)KxErrorC::Stack(kRunWhere, rc, "GetStripParams()");
        m_Page.ErrorStatus(kStrBadStrips);
        return rc;
    }
    // The strip's m_Width is its extent in F and its m_Height the extent in S, the direction in
    // which Loop moves from strip to strip.
    m_Length = strips->m_Width;
    m_Width = strips->m_Height;
    const double gap = strips->m_Gap;
    double start = 0, step = 0;
    m_Page.ReadPowers(&start, &step);

    std::string log;
    const unsigned count = StripCount(strips->m_Count, start, step, &log);
    // Logs one line per "\n". Each line must end in one: without it find gives npos, end + 1 wraps
    // to 0 and the loop starts over.
    for (std::size_t from = 0; from < log.size();) {
        const std::size_t end = log.find('\n', from);
        m_Page.Log(0, " INFO: ", kRunWhere, log.substr(from, end - from));
        from = end + 1;
    }
    if (count == 0) {
        (void)KxErrorC::Stack(kRunWhere, kNoStrips, "");
        m_Page.ErrorStatus(kStrNoStrips);
        return kNoStrips;
    }
    // Set before PostStripProgress(0), as the window thread takes the bar's range from it.
    m_StripCount.store(count);

    m_Page.AlertStatus(kStrStartingImager);
    rc = m_Expose.Attach();
    if (rc != KxErrors::e_NoError) return rc;
    m_ShownPower.store(0);
    m_Page.PostStripProgress(0);

    m_Builder.SetListener(this, m_Page.GetTestEndEvent());
    const KxErrorT failure = Loop(start, step, gap, m_Width);

    m_Page.AlertStatus(kStrStoppingImager);
    (void)m_Expose.Detach();

    KxErrorT result = KxErrors::e_NoError;
    const bool cancelled = failure == exposekit::kCancelled;
    if (failure != KxErrors::e_NoError && !cancelled) {
        (void)KxErrorC::Stack(kRunWhere, failure, "");
        m_Page.ErrorStatus(exposekit::kStrImageExposeFailed);
        result = failure;
    } else if (m_Expose.HasImagerDied()) {
        result = KxErrorT(2999);
    }
    const KxErrorT deletion = m_Expose.DeleteImageFiles();
    // A run that ends early (a cancel or a failure while a strip exposed)
    // may have had the next strip's image made meanwhile: the builder is
    // stopped and that image deleted, else the builder would still run and
    // its image be left beside the program after the run has ended.
    (void)m_Builder.stop();
    // With the banner off the destination is the selected image itself; the last two conditions
    // keep the operator's own file from being deleted.
    if (!m_Job.m_Destination.empty() && m_bTextWanted.load() &&
        m_Job.m_Destination != m_Page.GetSelectedImage())
        (void)::unlink(m_Job.m_Destination.c_str());
    // The first code found stands: Loop's failure or the imager's death, then the deletion, then
    // the imager's error, and a cancel last. A cancelled run whose files could not be deleted thus
    // returns the deletion's code.
    if (result == KxErrors::e_NoError) result = deletion;
    if (result == KxErrors::e_NoError) result = m_Expose.GetImagerError();
    // A cancelled run is not reported as completed: the strips after the
    // cancel were never exposed.
    if (result == KxErrors::e_NoError && cancelled) result = exposekit::kCancelled;
    if (result == KxErrors::e_NoError) {
        m_Page.Status(kStrTestCompleted);
        return KxErrors::e_NoError;
    }
    // A cancel is the host's to report.
    if (result != exposekit::kCancelled) {
        (void)KxErrorC::Stack(kRunWhere, result, "");
        m_Page.ErrorStatus(kStrTestFailed);
    }
    return result;
}

// Strip i is exposed at start + i * step and at offset i * (gap + width). With start 12, step 3,
// width 10 and gap 2, three strips get 12, 15 and 18 % at 0, 12 and 24. The first image is built
// before the loop, as no exposure runs yet to hide its build time.
KxErrorT StripRunC::Loop(double start, double step, double gap, double width) {
    const unsigned count = m_StripCount.load();
    std::string image;
    KxErrorT rc = CreateTestImage(0, image, start);
    if (rc != KxErrors::e_NoError) return rc;
    double power = start, offset = 0;
    unsigned i = 0;
    while (!m_Page.IsTestEnded() && power <= 100.0) {
        // Stored before the message is posted, so that the window thread shows this strip's power.
        m_ShownPower.store(power);
        m_Page.PostStripProgress(i + 1);
        rc = WaitForText();
        if (rc != KxErrors::e_NoError) return rc;
        // CreateTestImage below overwrites image with the next strip's path, while the expose info
        // points into this string. The copy stays unchanged until the exposure has been waited
        // for.
        const std::string exposed = image;
        rc = Expose(exposed, offset, power, i == 0, i + 1 == count);
        if (rc != KxErrors::e_NoError) return rc;
        (void)m_Beep.Start(4, 2250, 50, 50, 0);
        power += step;
        ++i;
        // The next strip's image is made while this one exposes.
        if (i < count) {
            rc = CreateTestImage(int(i), image, power);
            if (rc != KxErrors::e_NoError) return rc;
        }
        rc = m_Expose.WaitForExposure();
        if (rc != KxErrors::e_NoError) return rc;
        offset += gap + width;
        // With a step of 0 the power never passes 100, so the count has to end the loop.
        if (i >= count) break;
    }
    // A strip image that failed before the first wait has already ended the
    // test: the run fails with the build's code, not as a cancel or a
    // success.
    if (!m_Page.IsTestEnded()) return KxErrors::e_NoError;
    const KxErrorT built = m_LastBuild.load();
    return built != KxErrors::e_NoError ? built : exposekit::kCancelled;
}

KxErrorT StripRunC::CreateTestImage(int index, std::string& imagePath, double power) {
    CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
    CBannerParams* banner = nullptr;
    KxErrorT rc = host ? host->GetBannerParams(&banner) : KxErrors::e_NullObjectProvided;
    if (rc != KxErrors::e_NoError) {
        (void)KxErrorC::Stack(kImageWhere, rc, "GetBannerParams()");
        m_Page.ErrorStatus(kStrBadBanner);
        return rc;
    }
    m_Page.Status(kStrPreparingText);
    const std::string selected = m_Page.GetSelectedImage();
    m_bTextWanted.store(banner->m_bEnabled ? 1 : 0);
    if (!banner->m_bEnabled) {
        imagePath = selected;
        m_Job.m_Destination = selected;
        return KxErrors::e_NoError;
    }
    KxCString drive, folder, name, extension;
    CKxAppUtils::SplitPath(selected.c_str(), &drive, &folder, &name, &extension);
    const std::string programFolder = host->GetProgramFolder();
    (void)CKxAppUtils::MakeFolder(
        (programFolder + "/" + ImagerUserC::IMAGE_CONTROL_FOLDER).c_str());
    char stem[512];
    std::snprintf(stem, sizeof stem, "%s_%0d", static_cast<const char*>(name), index);
    const std::string dot = extension.IsEmpty() ? "" : ".";
    // The index gives each strip its own file, so the next build does not write over the image
    // being exposed: name "CalStrip" with extension "TIF" becomes CalStrip_0.TIF, then
    // CalStrip_1.TIF.
    imagePath = programFolder + "/" + stem + dot + static_cast<const char*>(extension);
    // FillExposeInfo sends this as the job id. It changes only after the current strip's info has
    // been filled, so index 2 goes out as job 3.
    m_JobNumber = index + 1;

    // Filled apart and assigned to m_Job when complete, so a failure to get the plate leaves m_Job
    // naming the previous image.
    CreateImageJobC job;
    job.m_Left = banner->m_OriginX;
    job.m_Top = banner->m_OriginY;
    job.m_Right = banner->m_OriginX + banner->m_Width;
    job.m_Bottom = banner->m_OriginY + banner->m_Height;
    job.m_StepAcross = banner->m_RepeatOffsetX;
    job.m_StepDown = banner->m_RepeatOffsetY;
    job.m_bSingleLine = banner->m_bWrapText == 0 ? 1 : 0;
    job.m_FontSize = static_cast<int>(banner->m_PointSize);

    CPlateParams* plate = nullptr;
    rc = host->GetPlateParams(&plate);
    if (rc != KxErrors::e_NoError) {
        (void)KxErrorC::Stack(kImageWhere, kNoPlate, "");
        (void)KxErrorC::Stack(kImageWhere, rc, "internal error: failed to get plate parameters");
        m_Page.ErrorStatus(kStrBadPlate);
        return rc;
    }
    job.m_Text = BannerText(m_EngineName, selected, power, plate, banner->GetMessage(),
                            banner->m_bWrapText != 0);
    job.m_Source = selected;
    job.m_Destination = imagePath;
    job.m_Format = 4;
    m_Job = job;
    // Tells only whether the build was started; its result comes later through NotifyComplete.
    return m_Builder.StartCreateImage(&m_Job, m_StartWaitMs);
}

// Waits in short polls so that the progress moves and a cancel is noticed.
KxErrorT StripRunC::WaitForText() {
    if (!m_bTextWanted.load()) {
        m_Page.Log(0, " INFO: ", kTextWhere, "No text is being created so not waiting for it.");
        return KxErrors::e_NoError;
    }
    m_Page.Status(kStrPreparingText);
    for (unsigned poll = 1; poll <= m_Polls; ++poll) {
        const unsigned long result = m_Page.WaitOnTest(m_Builder.GetThread(), m_PollMs);
        // Read after the wait, so a test that ended meanwhile counts as ended even if the build
        // finished too.
        const bool ended = m_Page.IsTestEnded();
        if (!ended && result == plat::kWaitObject0) {
            m_Page.Progress(100);
            return m_LastBuild.load();
        }
        if (!ended && result == plat::kWaitTimeout) {
            m_Page.Progress(int(poll % 100));
            continue;
        }
        // Any other end of the wait, the test's end event included.
        const KxErrorT system = exposekit::LastSystemError();
        std::string reason = "waiting for m_CreateImage result: ";
        reason += KxErrToStr(system);
        (void)KxErrorC::Stack(kTextWhere, system, reason.c_str());
        const KxErrorT built = m_LastBuild.load();
        // A failed build ends the test with its result; any other end is a
        // cancel, which is answered as one so that no strip is exposed.
        if (ended && built == KxErrors::e_NoError) return exposekit::kCancelled;
        return built;
    }
    (void)KxErrorC::Stack(kTextWhere, kRetryCountExceeded,
                          "Exceeded retry count, process failed to return a result in time.");
    return kRetryCountExceeded;
}

KxErrorT StripRunC::FillExposeInfo(ICFC::ExposeInfoC& info, const std::string& image, double offset,
                                   double power, bool first, bool last) {
    exposekit::PlateValuesT plate;
    const KxErrorT rc = exposekit::ReadPlate(kExposeWhere, plate);
    if (rc == KxErrors::e_NullObjectProvided)
        (void)KxErrorC::Stack(kExposeWhere, rc, "internal error: failed to get plate parameters");
    if (rc != KxErrors::e_NoError) return rc;
    info.m_pImagePath = image.c_str();
    info.m_JobId = uint32_t(m_JobNumber);
    info.m_ExposeStartF = 0;
    info.m_ExposeEndF = m_Length;
    info.m_ExposeStartS = offset;
    info.m_ExposeEndS = offset + m_Width;
    info.m_WindowStartF = info.m_ExposeStartF;
    info.m_WindowEndF = info.m_ExposeEndF;
    info.m_WindowStartS = info.m_ExposeStartS;
    info.m_WindowEndS = info.m_ExposeEndS;
    info.m_bNoNewPlate = 1;
    info.m_bNegativePlate = plate.type == 0 ? 1 : 0;
    info.m_PlateSizeF = plate.fast;
    info.m_PlateSizeS = plate.slow;
    info.m_PlateThickness = plate.thickness;
    info.m_ExtraScrubDistance = 0;
    info.m_LaserPower = power;
    // The strips share one plate, so only the first loads it and only the last unloads it. For
    // three strips m_bNoLoadPlate is 0, 1, 1 and the two flags below are 1, 1, 0; a single strip
    // has all three at 0.
    info.m_bNoLoadPlate = first ? 0 : 1;
    info.m_bNoUnloadPlate = last ? 0 : 1;
    info.m_bNoFlyBack = last ? 0 : 1;
    info.m_bTrueRightMargin = 1;
    info.m_DebugLevel = int(m_Page.GetDebugLevel());
    info.m_bIgnoreSizeChecking = 1;
    return KxErrors::e_NoError;
}

KxErrorT StripRunC::Expose(const std::string& image, double offset, double power, bool first,
                           bool last) {
    m_Page.Progress(0);
    m_Page.Status(exposekit::kStrStartingExposure);
    ICFC::ExposeInfoC info;
    const KxErrorT rc = FillExposeInfo(info, image, offset, power, first, last);
    if (rc != KxErrors::e_NoError) return rc;
    return m_Expose.StartExposure(info, m_bTextWanted.load() != 0);
}

} // namespace strippage
