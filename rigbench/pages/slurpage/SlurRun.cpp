// The run of the slur test page.
#include "SlurRun.h"

#include <cfloat>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "KxErrorC.h"
#include "KxImage.h"
#include "platform/error.h"
#include "rigbench/KxImageUtils.h"
#include "rigbench/RigbenchParams.h"

using KxErrors::KxErrorT;

namespace slurpage {

namespace {

constexpr const char* kRunWhere = "Cslurpage::Run(): ";
constexpr const char* kExposeWhere = "Cslurpage::Expose(): ";
constexpr const char* kListWhere = "Cslurpage::UpdateTestImageList(): ";
constexpr const char* kImageWhere = "Cslurpage::GetTestImage(): ";
// Stacked first when the plate parameters are absent. The caller gets e_NullObjectProvided, so
// this code shows up in the error stack and not as the return value.
constexpr KxErrorT kNoPlate = KxErrorT(16964);

// The kStrImageProgress text is the format that ProgressText passes to snprintf with two ints and
// a C string. A changed text must keep those three conversions in that order.
constexpr exposekit::PageStringT kStrings[] = {
    {exposekit::kStrImageExposeFailed, nullptr},
    {kStrNoneSelected, "<None selected>"},
    {kStrImageProgress, "Image %d of %d, %s"},
    {exposekit::kStrNoDeviceIndex, nullptr},
    {exposekit::kStrNoImager, nullptr},
    {exposekit::kStrImagerDied, nullptr},
    {exposekit::kStrImagerError, nullptr},
    {exposekit::kStrProgramError, nullptr},
    {exposekit::kStrImagerText, nullptr},
    {exposekit::kStrStartingExposure, nullptr},
    {kStrSelectPlate, "Select a plate from the Plate Parameters tab."},
};

const exposekit::ExposeVariantT& SlurVariant() {
    // A failed deletion is stacked with the system's own code.
    static const exposekit::ExposeVariantT variant{"Cslurpage", false, false, KxErrors::e_NoError,
                                                   KxErrorT(2999)};
    return variant;
}

// Looks at what follows the last dot, in either case: "a.b.TIF" passes, "scan.tiff" and a name
// without a dot do not.
bool IsTestImageName(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string extension = name.substr(dot + 1);
    return strcasecmp(extension.c_str(), "tif") == 0 || strcasecmp(extension.c_str(), "pgb") == 0;
}

// Width and depth in millimetres of an image through the legacy TIFF
// library: 0 by 0 when it cannot be opened or has no resolution, the largest
// double along an axis whose resolution is 0. Fails only when the library
// cannot make an image object (2011).
KxErrorT ImageSizeMM(const std::string& path, double* width, double* depth) {
    *width = *depth = 0;
    KxImageT image = KxImageCreate(CKxImageUtils::VAllocFN, CKxImageUtils::VFreeFN);
    if (!image) return KxErrors::e_ResourceAllocationFailed;
    // These library calls report success as 0. The handle is closed on every path below, also when
    // the open fails.
    if (KxImageOpen(image, path.c_str(), 1, 0, 0) == 0) {
        int32_t x = 0, y = 0;
        if (KxImageGetResPPMetre(image, &x, &y) == 0) {
            // The resolution is in pixels per metre, so 5000 pixels at 100000 per metre give 50
            // mm. Holding the counts as doubles keeps the multiplication by 1000 from overflowing
            // and the division from truncating.
            const double pixels = KxImageGetWidth(image), lines = KxImageGetDepth(image);
            *width = x ? pixels * 1000.0 / x : DBL_MAX;
            *depth = y ? lines * 1000.0 / y : DBL_MAX;
        }
    }
    (void)KxImageCloseHandle(image);
    // An unreadable image also ends here, so callers can tell it only by the 0 by 0 size.
    return KxErrors::e_NoError;
}

} // namespace

const char* SlurString(unsigned id) {
    static const exposekit::PageStringsC strings(kStrings);
    return strings.Text(id);
}

std::vector<unsigned> SlurStringIds() {
    return exposekit::PageStringsC(kStrings).Ids();
}

// The page is held by reference and must outlive the run.
SlurRunC::SlurRunC(SlurPageI& page) : m_Page(page), m_Expose(page, SlurVariant()) {}

// Returns a copy, so the caller can walk it while the test thread rebuilds the list.
std::vector<std::string> SlurRunC::GetImageList() const {
    std::lock_guard<std::mutex> lock(m_ListLock);
    return m_Images;
}

// The number is printed as given, but the name comes from m_Index. Run posts index + 1 while
// m_Index is still index, so the two agree: with m_Index 1 the text is "Image 2 of ..." and the
// second name.
std::string SlurRunC::ProgressText(unsigned number) const {
    std::lock_guard<std::mutex> lock(m_ListLock);
    if (m_Images.empty()) return std::string();
    // After the last image m_Index equals the list's size, so with 3 images index 3 is held at 2.
    // The empty check above must come first, or size() - 1 would wrap round.
    const std::size_t index =
        std::min<std::size_t>(std::size_t(m_Index.load()), m_Images.size() - 1);
    // A longer text is cut to 511 characters.
    char text[512];
    std::snprintf(text, sizeof text, SlurString(kStrImageProgress), int(number),
                  int(m_Images.size()), m_Images[index].c_str());
    return text;
}

// The list is built in a local vector and stored under the lock only when complete, so the window
// thread does not wait for the disk. If the folder cannot be opened, the earlier list and folder
// stay; a folder without images stores an empty list and returns kNoImages.
KxErrorT SlurRunC::UpdateTestImageList() {
    namespace fs = std::filesystem;
    const std::string folder = m_Page.GetImageFolder();
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        const KxErrorT code =
            KxErrors::KxOSErrorCode(plat::set_last_error_from_errno(error.value()));
        (void)KxErrorC::Stack(kListWhere, code, "locating test images");
        return code;
    }
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name == "." || name == ".." || entry.is_directory(error)) continue;
        if (!IsTestImageName(name)) continue;
        // Insertion by byte order sets the order of exposure: "B.tif" comes before "a.tif", and
        // "10.tif" before "2.tif".
        auto at = names.begin();
        while (at != names.end() && std::strcmp(at->c_str(), name.c_str()) <= 0)
            ++at;
        names.insert(at, name);
    }
    std::string log = "Images output in this order:";
    for (const std::string& name : names)
        log += "\n" + name;
    m_Page.Log(0, " INFO: ", "", log);
    {
        // Names and folder change under one lock, so GetTestImage cannot join a name to another
        // folder's path.
        std::lock_guard<std::mutex> lock(m_ListLock);
        m_Images = names;
        m_Folder = folder;
    }
    return names.empty() ? kNoImages : KxErrors::e_NoError;
}

// The folder is read again for each image, so index and last refer to its present contents, not to
// those at the start of the run.
KxErrorT SlurRunC::GetTestImage(int index, std::string& path, bool& last) {
    const KxErrorT rc = UpdateTestImageList();
    if (rc != KxErrors::e_NoError) return rc;
    // Taken only after UpdateTestImageList has returned, because that call locks the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(m_ListLock);
    if (index < 0 || std::size_t(index) >= m_Images.size()) {
        const std::string text = "Invalid index request, greater than: m_TestImages.GetSize() = " +
                                 std::to_string(m_Images.size());
        (void)KxErrorC::Stack(kImageWhere, KxErrors::e_BadCommandLineArguments, text.c_str());
        return KxErrors::e_BadCommandLineArguments;
    }
    const bool slash = !m_Folder.empty() && (m_Folder.back() == '/' || m_Folder.back() == '\\');
    path = m_Folder + (slash ? "" : "/") + m_Images[std::size_t(index)];
    last = std::size_t(index) + 1 >= m_Images.size();
    return KxErrors::e_NoError;
}

// Exposes one image per pass until the last one, a failure or the end of the test. A failure in
// Attach returns at once; later outcomes go through the clean-up below the loop.
KxErrorT SlurRunC::Run() {
    m_Index.store(0);
    m_Expose.BeginRun();
    m_Page.ClearRepeatStatus();
    KxErrorT rc = m_Expose.Attach();
    if (rc != KxErrors::e_NoError) return rc;
    // Read once, so every image of the run gets the same power. The vacuum and reload boxes are
    // read again for each image.
    const double power = m_Page.ReadPower();
    m_Page.PostImageProgress(0);

    KxErrorT failure = KxErrors::e_NoError;
    while (!m_Page.IsTestEnded()) {
        const int index = m_Index.load();
        std::string path;
        bool last = false;
        failure = GetTestImage(index, path, last);
        if (failure != KxErrors::e_NoError) break;
        m_ShownPower.store(power);
        m_Page.PostImageProgress(unsigned(index + 1));
        const bool ignoreVacuum = m_Page.IsIgnoreVacuumTicked();
        failure = Expose(path, index + 1, power, index != 0, last, ignoreVacuum);
        if (failure != KxErrors::e_NoError) break;
        (void)m_Beep.Start(4, 2250, 50, 50, 0);
        failure = m_Expose.WaitForExposure();
        if (failure != KxErrors::e_NoError) break;
        // Advanced only once the exposure is over, so the progress text names the image in work
        // until then.
        m_Index.store(index + 1);
        if (last) break;
        m_Page.ClearRepeatStatus();
    }
    // A stop shows up either as kCancelled from a step or as a clean exit with the test ended. Any
    // other failure is still reported, even if the test was ended too.
    const bool cancelled = failure == exposekit::kCancelled ||
                           (failure == KxErrors::e_NoError && m_Page.IsTestEnded());
    m_Page.ClearRepeatStatus();
    (void)m_Expose.Detach();
    (void)m_Expose.DeleteImageFiles();
    if (failure != KxErrors::e_NoError && !cancelled) {
        (void)KxErrorC::Stack(kRunWhere, failure, "");
        m_Page.ErrorStatus(exposekit::kStrImageExposeFailed);
        return failure;
    }
    // A dead imager outranks the imager's own error, and both outrank a cancel.
    KxErrorT result = m_Expose.HasImagerDied() ? KxErrorT(2999) : m_Expose.GetImagerError();
    // A cancelled run is no success.
    if (result == KxErrors::e_NoError && cancelled) result = exposekit::kCancelled;
    return result;
}

KxErrorT SlurRunC::FillExposeInfo(ICFC::ExposeInfoC& info, const std::string& path, int job,
                                  double power, bool notFirst, bool last, bool ignoreVacuum) {
    // The plate parameters must exist; the image is measured before the
    // plate's values are read.
    CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
    CPlateParams* plateParams = nullptr;
    // The pointer serves only as a check that parameters exist; the values come from ReadPlate
    // below.
    if (!host || host->GetPlateParams(&plateParams) != KxErrors::e_NoError || !plateParams) {
        (void)KxErrorC::Stack(kExposeWhere, kNoPlate, "");
        (void)KxErrorC::Stack(kExposeWhere, KxErrors::e_NullObjectProvided,
                              "internal error: failed to get plate parameters");
        return KxErrors::e_NullObjectProvided;
    }
    double width = 0, depth = 0;
    if (ImageSizeMM(path, &width, &depth) != KxErrors::e_NoError) {
        (void)KxErrorC::Stack(kExposeWhere, KxErrors::e_ResourceAllocationFailed,
                              "from KxImageCreate()");
        m_Page.ErrorStatus(exposekit::kStrProgramError);
        return KxErrors::e_ResourceAllocationFailed;
    }
    exposekit::PlateValuesT plate;
    const KxErrorT rc = exposekit::ReadPlate(kExposeWhere, plate);
    if (rc != KxErrors::e_NoError) {
        m_Page.ErrorStatus(exposekit::kStrProgramError);
        return rc;
    }
    const bool reload = m_Page.IsReloadTicked();
    const unsigned long allow = m_Page.GetAllowIgnoreVacuum();
    // Only the pointer is stored, so path must outlive info. Run's string lives until the end of
    // its loop pass, after the wait for the exposure.
    info.m_pImagePath = path.c_str();
    info.m_JobId = uint32_t(job);
    info.m_ExposeStartF = 0;
    // The exposed area is the whole plate, while the window below is the measured size of the
    // image, both starting at 0.
    info.m_ExposeEndF = plate.fast;
    info.m_ExposeStartS = 0;
    info.m_ExposeEndS = plate.slow;
    info.m_WindowStartF = 0;
    info.m_WindowEndF = width;
    info.m_WindowStartS = 0;
    info.m_WindowEndS = depth;
    info.m_bNoNewPlate = 0;
    // Type 0 sets this flag and m_bInvertImage and clears m_bMarginColour; any other type does the
    // opposite. The three must stay in step.
    info.m_bNegativePlate = plate.type == 0 ? 1 : 0;
    info.m_PlateSizeF = plate.fast;
    info.m_PlateSizeS = plate.slow;
    info.m_PlateThickness = plate.thickness;
    info.m_ExtraScrubDistance = 0;
    info.m_LaserPower = power;
    // Without reload, one plate serves the whole run. For three images the no-load and no-unload
    // flags are 0 and 1, then 1 and 1, then 1 and 0. With reload both are 0 for each image.
    info.m_bNoLoadPlate = notFirst && !reload ? 1 : 0;
    info.m_bNoUnloadPlate = !last && !reload ? 1 : 0;
    info.m_bNoFlyBack = 0;
    info.m_bTrueRightMargin = 1;
    info.m_DebugLevel = int(m_Page.GetDebugLevel());
    info.m_bIgnoreUserPlateLoad = 0;
    // When the setting is 0, the field keeps the value info came with, whatever the tick box says.
    if (allow) info.m_bNoVacuumSequencer = ignoreVacuum ? 1 : 0;
    info.m_bForceMarginColour = 1;
    info.m_bInvertImage = plate.type == 0 ? 1 : 0;
    info.m_bMarginColour = plate.type != 0 ? 1 : 0;
    info.m_bIgnoreSizeChecking = 1;
    info.m_bAlwaysCycleVacSequencer = 1;
    m_Page.Log(0, " INFO: ", kExposeWhere,
               "m_Prefs( \"AllowIgnoreVacuumSequencer\" =" + std::to_string(allow) + " ) ");
    return KxErrors::e_NoError;
}

// Starts the exposure without waiting for its end; Run does that through WaitForExposure. If the
// description cannot be filled, nothing is started.
KxErrorT SlurRunC::Expose(const std::string& path, int job, double power, bool notFirst, bool last,
                          bool ignoreVacuum) {
    m_Page.Progress(0);
    m_Page.Status(exposekit::kStrStartingExposure);
    ICFC::ExposeInfoC info;
    const KxErrorT rc = FillExposeInfo(info, path, job, power, notFirst, last, ignoreVacuum);
    if (rc != KxErrors::e_NoError) return rc;
    return m_Expose.StartExposure(info, false);
}

} // namespace slurpage
