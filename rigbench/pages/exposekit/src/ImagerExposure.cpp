// The imager exposures of the test pages.
#include "exposekit/ImagerExposure.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "KxErrorC.h"
#include "KxImagerClient.h"
#include "StatusMonitorCommon.h"
#include "platform/error.h"
#include "rigbench/RigbenchParams.h"

using KxErrors::KxErrorT;

namespace exposekit {

namespace {

// The text of a stream the client wrote a path into: up to its zero.
std::string UpToZero(const std::string& text) {
    // With no zero in the text, find gives npos and the whole text is kept; "abc\0xyz" gives
    // "abc".
    return text.substr(0, text.find('\0'));
}

// A file's text up to its first NUL or 0xFF byte.
std::string FileText(const std::string& path) {
    // Binary mode keeps the bytes as they are in the file. A file that cannot be opened yields an
    // empty text, not an error.
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The length 2 is needed because the first character sought is itself a NUL: built without it,
    // the string would be empty and nothing would be found.
    const auto end = text.find_first_of(std::string("\0\xFF", 2));
    return end == std::string::npos ? text : text.substr(0, end);
}

std::string PacketText(const KxErrors::KxMessagePacketT& packet) {
    std::ostringstream text;
    text << packet;
    return text.str();
}

} // namespace

// Fallback for table entries without a text of their own. An id not listed here gives an empty
// string, so the result is never null.
const char* CommonString(unsigned id) {
    switch (id) {
    case kStrImageExposeFailed:
        return "Image Expose Failed.";
    case kStrNoDeviceIndex:
        return "Failed to get Device Index.";
    case kStrNoImager:
        return "Problem launching Imager.";
    case kStrImagerDied:
        return "Imager has died.";
    case kStrImagerError:
        return "There was an error executing imager.";
    case kStrProgramError:
        return "An error has occured in the program.";
    case kStrImagerText:
        return "Imager:";
    case kStrStartingExposure:
        return "Starting Exposure...";
    default:
        return "";
    }
}

// The first entry with the id wins. An entry whose text is null takes the shared text, but an id
// missing from the table gives "" even when CommonString knows it.
const char* PageStringsC::Text(unsigned id) const {
    for (std::size_t i = 0; i < m_Count; ++i)
        if (m_pTable[i].id == id) return m_pTable[i].text ? m_pTable[i].text : CommonString(id);
    return "";
}

std::vector<unsigned> PageStringsC::Ids() const {
    std::vector<unsigned> ids;
    for (std::size_t i = 0; i < m_Count; ++i)
        ids.push_back(m_pTable[i].id);
    return ids;
}

// The values are read one after another and reading stops at the first failure, so on an error
// `out` may be partly filled. A missing host or plate object is returned without an entry on the
// error stack.
KxErrorT ReadPlate(const char* where, PlateValuesT& out) {
    CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
    CPlateParams* plate = nullptr;
    if (!host || host->GetPlateParams(&plate) != KxErrors::e_NoError || !plate)
        return KxErrors::e_NullObjectProvided;
    KxErrorT rc = plate->GetPlateFastScanMM(&out.fast);
    // `failed` changes together with `rc`, so the stack entry names the call that gave the error.
    const char* failed = "from PlateParams->GetPlateFastScanMM()";
    if (rc == KxErrors::e_NoError) {
        rc = plate->GetPlateSlowScanMM(&out.slow);
        failed = "from PlateParams->GetPlateSlowScanMM()";
    }
    if (rc == KxErrors::e_NoError) {
        rc = plate->GetPlateThicknessMM(&out.thickness);
        failed = "from PlateParams->GetPlateThicknessMM()";
    }
    if (rc == KxErrors::e_NoError) {
        rc = plate->GetPlateType(&out.type);
        failed = "from PlateParams->GetPlateType()";
    }
    if (rc != KxErrors::e_NoError) (void)KxErrorC::Stack(where, rc, failed);
    return rc;
}

// A last error of 0 comes back as e_NoError, so a caller that knows something failed must supply a
// code of its own, as WaitForExposure does.
KxErrorT LastSystemError() {
    const uint32_t error = plat::last_error();
    return error ? KxErrors::KxOSErrorCode(error) : KxErrors::e_NoError;
}

ImagerExposureC::ImagerExposureC(ExposePageI& page, const ExposeVariantT& variant)
    : m_Page(page), m_Variant(variant) {}

ImagerExposureC::~ImagerExposureC() {
    (void)Detach();
}

std::string ImagerExposureC::Where(const char* function) const {
    return std::string(m_Variant.className) + "::" + function + "(): ";
}

// Must come before the exposure is started: an end event still set from an earlier run would end
// the next wait at once, and a reset after the start could wipe out a completion already
// signalled.
void ImagerExposureC::BeginRun() {
    m_EndExpose.reset();
    m_bImagerDied.store(0);
    m_ImagerError.store(KxErrors::e_NoError);
}

KxErrorT ImagerExposureC::TakeDevice() {
    // Cleared first, so that a failure below leaves no earlier device index marked as usable.
    m_bDeviceTaken = false;
    CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
    unsigned device = 0;
    const KxErrorT rc = host ? host->GetTestDeviceIndex(&device) : KxErrors::e_NullObjectProvided;
    if (rc != KxErrors::e_NoError) {
        (void)KxErrorC::Stack(Where("Run").c_str(), rc, "GetTestDeviceIndex()");
        m_Page.ErrorStatus(kStrNoDeviceIndex);
        return rc;
    }
    (void)host->ForceDetachTransportBus();
    m_Device = device;
    m_bDeviceTaken = true;
    return KxErrors::e_NoError;
}

// Uses the index from an earlier TakeDevice, or takes one now. The mark is used up here, so a
// later Attach without a new TakeDevice asks the host again.
KxErrorT ImagerExposureC::Attach() {
    const std::string where = Where("Run");
    KxErrorT rc = KxErrors::e_NoError;
    if (!m_bDeviceTaken && (rc = TakeDevice()) != KxErrors::e_NoError) return rc;
    m_bDeviceTaken = false;
    const unsigned device = m_Device;
    CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
    RigbenchImagerUserC* client = nullptr;
    // The test's name is copied: the client keeps only what it needs.
    std::string name = m_Page.GetTestName();
    rc = host->GetImager(&client, this, device, name.data());
    // Success without a client counts as a failure, so the steps after this check can rely on a
    // client.
    if (rc == KxErrors::e_NoError && !client) rc = KxErrors::e_NullObjectProvided;
    if (rc != KxErrors::e_NoError) {
        (void)KxErrorC::Stack(where.c_str(), rc, "GetImager()");
        m_Page.ErrorStatus(kStrNoImager);
        return rc;
    }
    // Until this store, NotifyImagerMessage finds no client and handles messages without replying
    // to them.
    m_pImager.store(client);
    return KxErrors::e_NoError;
}

// The pointer is dropped only after the client's Detach returns, and also when that call fails. A
// second call finds no client and returns e_NoError.
KxErrorT ImagerExposureC::Detach() {
    RigbenchImagerUserC* client = m_pImager.load();
    if (!client) return KxErrors::e_NoError;
    const KxErrorT rc = client->Detach(this);
    m_pImager.store(nullptr);
    return rc;
}

void ImagerExposureC::LogFile(const char* label, const std::string& path) {
    // The file is read only when the line is written.
    if (m_Page.GetDebugLevel() == 0) return;
    m_Page.Log(0, " INFO: ", Where("Expose").c_str(), label + path + FileText(path));
}

KxErrorT ImagerExposureC::StartExposure(const ICFC::ExposeInfoC& info, bool generatedImage) {
    RigbenchImagerUserC* client = m_pImager.load();
    // SetImagerUser may have cleared the client: refused here, an exposure
    // would call through a null client and crash.
    if (!client) {
        (void)KxErrorC::Stack(Where("Expose").c_str(), KxErrors::e_NullObjectProvided,
                              "no imager client");
        return KxErrors::e_NullObjectProvided;
    }
    std::ostringstream control, job;
    const KxErrorT rc = client->StartExpose(info, control, job);
    // The paths are kept whatever StartExpose returned, so that DeleteImageFiles can also remove
    // files left by a failed start.
    m_ControlFile = UpToZero(control.str());
    m_JobFile = UpToZero(job.str());
    // DeleteImageFiles unlinks whatever m_ImageFile names, so an image that was not generated for
    // the run must not be recorded here.
    if (generatedImage && m_Variant.imageIsExposureFile && info.m_pImagePath)
        m_ImageFile = info.m_pImagePath;
    LogFile("Control file: ", m_ControlFile);
    LogFile("Job file: ", m_JobFile);
    return rc;
}

KxErrorT ImagerExposureC::WaitForExposure() {
    const unsigned long result = m_Page.WaitOnTest(&m_EndExpose, plat::kInfinite);
    // A wait ended by the test's end gives 2050, not 0: the run is not
    // reported as completed when it was cancelled. The files wait for the
    // final clean-up.
    if (m_Page.IsTestEnded()) return kCancelled;
    // Mend: a wait that failed outright says nothing of the exposure; the
    // files are left (the imager may still be reading them) and the failure
    // is reported, never a deletion's success.
    if (result != plat::kWaitObject0) {
        // Read before anything else is called, since later calls could change the last error.
        const KxErrorT rc = LastSystemError();
        (void)KxErrorC::Stack(Where("WaitForExposure").c_str(), rc, "waiting for the exposure");
        return rc != KxErrors::e_NoError ? rc : KxErrors::e_UnknownError;
    }
    return DeleteImageFiles();
}

// A failure does not stop the loop: the remaining files are still tried, and the code of the last
// failure is returned.
KxErrorT ImagerExposureC::DeleteImageFiles() {
    KxErrorT result = KxErrors::e_NoError;
    for (std::string* file : {&m_ImageFile, &m_ControlFile, &m_JobFile}) {
        if (file->empty()) continue;
        if (::unlink(file->c_str()) != 0) {
            // errno is taken straight after unlink, before building the message can overwrite it.
            const KxErrorT system = KxErrors::KxOSErrorCode(plat::set_last_error_from_errno());
            // The variant may replace the returned code with its own; the stacked text still gives
            // the system's reason.
            const KxErrorT code =
                m_Variant.deleteError != KxErrors::e_NoError ? m_Variant.deleteError : system;
            const std::string text = "Failed to delete: " + *file + ", " + KxErrToStr(system);
            (void)KxErrorC::Stack(Where("DeleteImageFiles").c_str(), code, text.c_str());
            result = code;
        }
        // Forgotten even when unlink failed, so a later call neither tries the file again nor
        // reports it twice.
        file->clear();
    }
    return result;
}

// Classes 1 and 2 end the test, class 0 is handled by its code, and other classes are only logged.
// The sender gets e_NoError in each case.
KxErrorT ImagerExposureC::NotifyImagerMessage(const KxErrors::KxMessagePacketT& packet) {
    const std::string where = Where("NotifyImagerMessage");
    if (packet.nClass == 1 || packet.nClass == 2) {
        m_Page.Log(0, " ERROR: ", where.c_str(), "received from imager: " + PacketText(packet));
        const std::string text = std::string(packet.pString1 ? packet.pString1 : "") + ", " +
                                 (packet.pString2 ? packet.pString2 : "");
        (void)KxErrorC::Stack(where.c_str(), KxErrorT(packet.nParameter), text.c_str());
        m_Page.ErrorStatus(kStrImagerError);
        // The code is stored before the test ends, so that the run the end
        // wakes always reads it (stored after, it could read 0).
        m_ImagerError.store(kErrorFromImager);
        m_Page.EndTest();
        // Set after EndTest: a run woken by this event already finds the test ended, so
        // WaitForExposure returns kCancelled instead of treating the error as a completed
        // exposure.
        m_EndExpose.set();
        return KxErrors::e_NoError;
    }
    RigbenchImagerUserC* client = m_pImager.load();
    // The job number is the sender's offset from the client's child ID: sender 1003 with child ID
    // 1000 gives job 3. Without a client the raw sender ID is used.
    const int job =
        client ? int(packet.nSenderID) - int(client->GetChildCommsID()) : int(packet.nSenderID);
    const char* first = packet.pString1 ? packet.pString1 : "";
    if (packet.nClass != 0) {
        m_Page.Log(10, " INFO: ", where.c_str(), "Ignored message: " + PacketText(packet));
        return KxErrors::e_NoError;
    }
    switch (packet.nCode) {
    case 1:
    case 132:
        m_Page.Progress(packet.nParameter);
        break;
    case 20:
    case 115:
        m_Page.AlertStatus(kStrImagerText, first);
        break;
    case 131:
        m_Page.Log(0, " INFO: ", where.c_str(),
                   "Imager has started the current job:" + std::to_string(job));
        break;
    case 133:
        m_Page.Log(0, " INFO: ", where.c_str(),
                   "Imager has completed the current job:" + std::to_string(job));
        // Wakes WaitForExposure, which then deletes the exposure's files.
        m_EndExpose.set();
        break;
    case 144:
        if (client) (void)client->ReplyCopyInfo(0, 1, unsigned(job));
        break;
    case 194:
        if (client) (void)client->ReplyWhoAmI(m_Page.GetTestName());
        break;
    case 250:
        // Variants that do not show the engine state fall through and log the message as ignored.
        if (m_Variant.showEngineState) {
            std::ostringstream text;
            StatusMonitorCommonC::GetEngineStateMessage(
                text, StatusMonitorCommonC::StateT(packet.nParameter));
            m_Page.AlertStatus(kStrImagerText, text.str().c_str());
            break;
        }
        [[fallthrough]];
    default:
        m_Page.Log(10, " INFO: ", where.c_str(), "Ignored message: " + PacketText(packet));
        break;
    }
    return KxErrors::e_NoError;
}

// Without a reason nothing is stacked, but the test still ends. m_EndExpose is not set here; the
// waiting run is released by the end of the test.
KxErrorT ImagerExposureC::NotifyImagerDied(const char* reason) {
    if (reason) (void)KxErrorC::Stack(Where("NotifyImagerDied").c_str(), kImagerHasDied, reason);
    // Stored before EndTest, so that the run it wakes finds the flag set.
    m_bImagerDied.store(1);
    m_Page.ErrorStatus(kStrImagerDied);
    m_Page.EndTest();
    return KxErrors::e_NoError;
}

// Replaces the pointer without detaching the former client. After a null, StartExposure refuses,
// messages get no reply and Detach has nothing to do.
KxErrorT ImagerExposureC::SetImagerUser(RigbenchImagerUserC* imager) {
    m_pImager.store(imager);
    return KxErrors::e_NoError;
}

} // namespace exposekit
