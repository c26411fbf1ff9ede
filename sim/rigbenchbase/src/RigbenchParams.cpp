// The host application as test pages see it.
#include "rigbench/RigbenchParams.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "KxLogStream.h"
#include "KxPrefs.h"
#include "RigbenchInternal.h"
#include "platform/runtime.h"

using KxErrors::KxErrorT;

namespace {

std::atomic<CRigbenchParams*> g_Host{nullptr};

// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;

uint64_t NowAsFileTime() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpochTicks +
           static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

bool IsAbsolute(const std::string& path) {
    return !path.empty() && (path[0] == '/' || path[0] == '\\');
}

// The imager control template written when the configured one is missing.
constexpr const char* kDefaultTemplate =
    "[ZadLayout]\r\nloadcal=standing\r\n[Debug]\r\nDebugLevel=4\r\n[Personality]\r\n"
    "name=setterdrive\r\n";

// Writes the default template through a temporary file beside it, so that
// an imager never reads half a template.
bool WriteDefaultTemplate(const std::string& path, const std::string& folder) {
    (void)CKxAppUtils::MakeFolder(folder.c_str());
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << kDefaultTemplate;
        out.flush();
        if (!out) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// Comms ids of the host (parent) and of the imager it starts for a device.
constexpr uint16_t kParentCommsBase = 40;
constexpr uint16_t kChildCommsBase = 41;

} // namespace

CRigbenchParams::CRigbenchParams(const char* appDataKey, const char* appDataDirKey)
    : CKxAppUtils(appDataKey, appDataDirKey) {
    const char* program = GetProgramName();
    m_ProgramName = program ? program : "rigbench";
    m_Version = static_cast<const char*>(GetVersion());
    m_pPrefs = std::make_unique<CKxPrefs>(m_ProgramName.c_str(), m_Version.c_str(), "Preferences");
    m_pPlate =
        std::make_unique<CPlateParams>(m_pPrefs.get(), ProgramFolderFile("plotter.dat").c_str());
    m_pStrip = std::make_unique<CStripParams>(m_pPrefs.get());
    m_pBanner = std::make_unique<CBannerParams>(m_pPrefs.get());
    m_pMail = std::make_unique<CMailParams>(m_pPrefs.get());
    m_pMachine = std::make_unique<CMachineParams>(m_pPrefs.get());
    m_pTransport = std::make_unique<CTransportBusParams>(m_pPrefs.get());
    g_Host.store(this);
}

CRigbenchParams::~CRigbenchParams() {
    CRigbenchParams* self = this;
    g_Host.compare_exchange_strong(self, nullptr);
    m_pImager.reset();
    m_RetiredImagers.clear();
    m_pTransport.reset();
    m_pPlate.reset();
}

CRigbenchParams* CRigbenchParams::GetRigbenchParams() {
    return g_Host.load();
}

std::string CRigbenchParams::GetProgramFolder() {
    return rigbench_internal::ProgramFolder();
}

std::string CRigbenchParams::GetWorkFolder() {
    return AppText("WorkFolder", plat::user_config_dir() + "/plate/rigbench");
}

std::string CRigbenchParams::ProgramFolderFile(const char* name) {
    return GetProgramFolder() + "/" + name;
}

std::string CRigbenchParams::AppText(const char* key, const std::string& fallback) {
    char* text = m_pPrefs->LoadAppParam(key, fallback.c_str());
    std::string value = text && *text ? text : fallback;
    delete[] text;
    return value;
}

namespace {
template <typename T> KxErrorT Hand(T* record, T** out) {
    if (!out) return KxErrors::e_NullObjectProvided;
    *out = record;
    return record ? KxErrors::e_NoError : KxErrors::e_NullObjectProvided;
}
} // namespace

void CRigbenchParams::LoadOnce() {
    if (m_bLoaded.load()) return;
    std::lock_guard<std::mutex> lock(m_LoadLock);
    if (!m_bLoaded.load()) (void)LoadParams(0);
}

KxErrorT CRigbenchParams::GetPlateParams(CPlateParams** out) {
    LoadOnce();
    return Hand(m_pPlate.get(), out);
}
KxErrorT CRigbenchParams::GetStripParams(CStripParams** out) {
    LoadOnce();
    return Hand(m_pStrip.get(), out);
}
KxErrorT CRigbenchParams::GetBannerParams(CBannerParams** out) {
    LoadOnce();
    return Hand(m_pBanner.get(), out);
}
KxErrorT CRigbenchParams::GetMailParams(CMailParams** out) {
    LoadOnce();
    return Hand(m_pMail.get(), out);
}
KxErrorT CRigbenchParams::GetMachineParams(CMachineParams** out) {
    LoadOnce();
    return Hand(m_pMachine.get(), out);
}
KxErrorT CRigbenchParams::GetTransportBusParams(CTransportBusParams** out) {
    LoadOnce();
    return Hand(m_pTransport.get(), out);
}

std::vector<CRigbenchRecord*> CRigbenchParams::Records() {
    return {m_pPlate.get(), m_pStrip.get(),   m_pBanner.get(),
            m_pMail.get(),  m_pMachine.get(), m_pTransport.get()};
}

KxErrorT CRigbenchParams::LoadParams(int defaults) {
    m_bLoaded.store(true);
    // From the first load on, rewrites of the plate file mark the plates
    // changed (the plate page's watcher looks at the flag).
    KxErrorT first = m_pPlate->StartUpdateMonitor();
    for (CRigbenchRecord* record : Records()) {
        const KxErrorT rc = record->Load(defaults);
        if (first == KxErrors::e_NoError) first = rc;
    }
    return first;
}

KxErrorT CRigbenchParams::SaveParams() {
    KxErrorT first = KxErrors::e_NoError;
    for (CRigbenchRecord* record : Records()) {
        const KxErrorT rc = record->Save();
        if (first == KxErrors::e_NoError) first = rc;
    }
    return first;
}

KxErrorT CRigbenchParams::GetImager(RigbenchImagerUserC** out,
                                    RigbenchImagerUserC::ImagerListenerC* listener,
                                    unsigned deviceIndex, const char* name) {
    if (!out || !listener) return KxErrors::e_NullObjectProvided;
    *out = nullptr;
    std::lock_guard<std::recursive_mutex> lock(m_ImagerLock);
    if (m_pImager && (!m_pImager->IsRunning() || m_ImagerDevice != deviceIndex)) {
        if (m_pImager->GetListenerCount() > 0 && m_pImager->IsRunning())
            return static_cast<KxErrorT>(170); // the imager is busy with another device
        // The listener of an imager that has ended closes the process's
        // queue when it ends: it ends now, before the next imager's client
        // opens the queue, not in the middle of that client's work.
        if (!m_pImager->IsRunning()) (void)m_pImager->stop();
        m_RetiredImagers.push_back(std::move(m_pImager));
    }
    if (!m_pImager) {
        std::string program = AppText("ImagerProgram", "imager");
        if (!IsAbsolute(program)) program = ProgramFolderFile(program.c_str());
        const std::string controlFolder =
            AppText("ImageControlFolder", ProgramFolderFile(ImagerUserC::IMAGE_CONTROL_FOLDER));
        const std::string templ = AppText("ImagerTemplate", controlFolder + "/plate.icf");
        if (!CKxAppUtils::FileExists(templ.c_str()))
            (void)WriteDefaultTemplate(templ, controlFolder);
        auto imager =
            std::make_unique<RigbenchImagerUserC>(program.c_str(), name ? name : "rigbench");
        imager->SetControlFolder(controlFolder.c_str());
        ImagerUserC::ImagerStartDataC start;
        start.m_ControlTemplate = templ.c_str();
        start.m_DeviceIndex = deviceIndex;
        start.m_ParentCommsID = static_cast<uint16_t>(kParentCommsBase + 2 * deviceIndex);
        start.m_ChildCommsID = static_cast<uint16_t>(kChildCommsBase + 2 * deviceIndex);
        // The page listens from the start: an imager that fails its start
        // says why before it ends, and the page hears it.
        if (const KxErrorT rc = imager->Attach(listener); rc != KxErrors::e_NoError) return rc;
        const KxErrorT rc = imager->Start(start);
        if (rc != KxErrors::e_NoError) {
            (void)imager->Detach(listener);
            return rc;
        }
        m_pImager = std::move(imager);
        m_ImagerDevice = deviceIndex;
    }
    const KxErrorT rc = m_pImager->Attach(listener);
    if (rc != KxErrors::e_NoError) return rc;
    *out = m_pImager.get();
    return KxErrors::e_NoError;
}

KxErrorT CRigbenchParams::GetTestDeviceIndex(unsigned* out) {
    if (!out) return KxErrors::e_NullObjectProvided;
    *out = static_cast<unsigned>(m_pPrefs->LoadAppParam("TestDeviceIndex", 0ul));
    return KxErrors::e_NoError;
}

KxErrorT CRigbenchParams::IsEngineer(int* out) {
    if (!out) return KxErrors::e_NullObjectProvided;
    *out = m_bForceEngineerMode || m_pPrefs->LoadAppParam("Engineer", 0ul) != 0 ? 1 : 0;
    return KxErrors::e_NoError;
}

KxErrorT CRigbenchParams::ForceDetachTransportBus() {
    KxErrorT rc = m_pTransport->Close();
    const KxErrorT detached = m_pTransport->Detach();
    return rc != KxErrors::e_NoError ? rc : detached;
}

// The folder is made when it is not there yet (a new set-up), so that the
// calibration page's Archive dialog opens in it; a folder that cannot be
// made is logged and its path handed out all the same, and an archive into
// it fails with its own reason.
KxErrorT CRigbenchParams::GetCalibrationArchivePath(KxCString& out) {
    const std::string folder = AppText("CalibrationArchive", GetWorkFolder() + "/Calibrations");
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error) &&
        !std::filesystem::create_directories(folder, error) && error) {
        KxLogStreamC log;
        KxSetMessageLevel(log, 1)._LogWarning()
            << "CRigbenchParams::GetCalibrationArchivePath(): cannot make the folder " << folder
            << ": " << error.message() << std::endl;
    }
    out = folder.c_str();
    return KxErrors::e_NoError;
}

KxErrorT CRigbenchParams::GetEngineCalLastModified(KxFileTimeT* out) {
    if (!out) return KxErrors::e_NullObjectProvided;
    const std::string text = AppText("EngineCalModified", "0");
    *out = std::strtoull(text.c_str(), nullptr, 10);
    return KxErrors::e_NoError;
}

KxErrorT CRigbenchParams::SetEngineCalModified() {
    std::lock_guard<std::mutex> lock(m_CalLock);
    KxFileTimeT before = 0;
    (void)GetEngineCalLastModified(&before);
    KxFileTimeT now = NowAsFileTime();
    if (now <= before) now = before + 1;
    return m_pPrefs->SaveAppParam("EngineCalModified", std::to_string(now).c_str());
}
