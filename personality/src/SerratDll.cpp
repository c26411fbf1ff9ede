// The engine object's exports and error handling (status: SerratStatus.cpp).
#include "SerratDll.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>

#include "BrakkaUsb.h"
#include "KxAppUtils.h"
#include "Buslink.h"
#include "KxCommsMessage.h"
#include "KxLibrary.h"
#include "KxLogFile.h"
#include "LogMod.h"
#include "SerratStatusServer.h"
#include "SystemCalls.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/named.h"
#include "platform/notify.h"
#include "platform/version.h"

using KxErrors::KxErrorT;

namespace {

constexpr KxErrorT Code(int32_t value) {
    return static_cast<KxErrorT>(value);
}

constexpr KxErrorT kImagingError = Code(6);
constexpr KxErrorT kUnknownError = Code(20);
constexpr KxErrorT kNullBlock = Code(116);
constexpr KxErrorT kTransportNull = Code(2053);
constexpr KxErrorT kFailedToCreate = Code(33326);
constexpr KxErrorT kFailedToStart = Code(33328);
constexpr KxErrorT kFailedToWrite = Code(33329);
constexpr KxErrorT kBadResponse = Code(33330);
constexpr KxErrorT kStopAfterNormal = Code(33331);
constexpr KxErrorT kStopAfterFailure = Code(33332);
constexpr KxErrorT kVersionFailed = Code(33333);
constexpr KxErrorT kNoErrorStored = Code(33335);
constexpr KxErrorT kFailedToExpose = Code(33336);
constexpr KxErrorT kInvalidPlate = Code(33337);
constexpr KxErrorT kInitFailed = Code(33341);
constexpr uint32_t kIoPending = 997;
constexpr uint32_t kBadHardwareVersion = 0x0BADC0DE;
// The engine's system library whose product version is reported.
constexpr const char* kEngineSystemLibrary = "zadusb.sys";

const char* Flag(uint32_t value) {
    return value ? "TRUE" : "FALSE";
}

// Fills the record: inner code by KxFillError, then the outer code and the
// error object's time (local).
void FillRecord(PERSONALITY_ERROR_ST* error, KxErrorT outer, KxErrorT inner, KxErrorC* object,
                int line) {
    if (!error) return;
    KxFillError(&error->record, inner, 0, __FILE__, line);
    error->record.firstError = outer;
    plat::SystemTime time = plat::local_time();
    if (object && !KxErrorC::IsEmpty(object) && object != KxErrorC::ErrCreateKxErr) {
        plat::SystemTime fromObject;
        if (plat::file_time_to_system_time(KxErrorC::ToError(object).GetErrorTime(), fromObject))
            time = fromObject;
    }
    error->record.time = time;
}

// An error object and the record (outer, inner) in one step.
KxErrorC* Fail(PERSONALITY_ERROR_ST* error, const char* where, KxErrorT objectCode,
               const std::string& text, KxErrorT outer, KxErrorT inner, int line) {
    KxErrorC* object = KxErrorC::Error(where, objectCode, text.c_str(), 0);
    FillRecord(error, outer, inner, object, line);
    return object;
}

void SetLevelHook(unsigned level) {
    (void)KxDBSetLevel(level);
}
unsigned GetLevelHook() {
    return KxDBGetLevel();
}
void WriteHook(unsigned level, int mode, char* text) {
    (void)KxDBprintf(level, mode, "%s", text ? text : "");
}

std::string Hex(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof(text), "%" PRIxPTR, reinterpret_cast<uintptr_t>(pointer));
    return text;
}

} // namespace

KxSerratDllC::KxSerratDllC() : KxThreadC("KxSerratDllC"), m_OstrelStatus(this) {
    m_ConfigureInfo.version = kConfigureInfoVersion;
    m_ConfigureInfo.debugLevel = KxDBGetLevel() & 0xFF;
    m_ConfigureInfo.imageWidth = 0.0;

    m_ExposeData.m_PlateThicknessMM = 0.2;
    m_ExposeData.m_LaserPower_Percent = 100.0;
    m_ExposeData.m_bNoFlyback = 0;
    m_ExposeData.m_bNoUseTransport = 0;
    m_ExposeData.m_bNoLoadPlate = 0;
    m_ExposeData.m_bNoUnloadPlate = 0;
    m_ExposeData.m_bNoNewPlate = 0;
    m_ExposeData.m_ExtraScrubDistanceMM = 2.0;
    m_ExposeData.m_pErrorListener = nullptr;
    m_ExposeData.m_pJobCompleteListener = nullptr;
    m_ExposeData.m_pPreloadCompleteListener = nullptr;

    // The plate options start as the exposure description's defaults.
    m_PlateInfo.version = kPlateInfoVersion;
    m_PlateInfo.plateTypeId = m_ExposeData.m_PlateTypeId;
    m_PlateInfo.positivePlate = static_cast<uint32_t>(m_ExposeData.m_bPositivePlate);
    m_PlateInfo.plateThicknessMM = m_ExposeData.m_PlateThicknessMM;
    m_PlateInfo.fastScanSizeMM = m_ExposeData.m_PlateFastScanSizeM * 1000.0;
    m_PlateInfo.slowScanSizeMM = m_ExposeData.m_PlateSlowScanSizeM * 1000.0;
    m_PlateInfo.extraScrubMM = m_ExposeData.m_ExtraScrubDistanceMM;
    m_PlateInfo.laserPowerPercent = m_ExposeData.m_LaserPower_Percent;
    m_PlateInfo.NoAutoUnloader = static_cast<uint32_t>(m_ExposeData.m_bNoUseAutoUnloader);
    m_PlateInfo.NoBridge = static_cast<uint32_t>(m_ExposeData.m_bNoUseBridge);
    m_PlateInfo.NoPws = static_cast<uint32_t>(m_ExposeData.m_bNoUsePWS);
    m_PlateInfo.NoRoller = static_cast<uint32_t>(m_ExposeData.m_bNoUsePressureRoller);
    m_PlateInfo.NoVacuumSequencer = static_cast<uint32_t>(m_ExposeData.m_bNoUseVacuumSequencer);
    m_PlateInfo.IgnoreUnknownLimits = static_cast<uint32_t>(m_ExposeData.m_bIgnoreUnknownLimits);
    m_PlateInfo.IgnoreSizeChecking = static_cast<uint32_t>(m_ExposeData.m_bIgnoreSizeChecking);
    m_PlateInfo.IgnoreSpuriousErrors =
        static_cast<uint32_t>(m_ExposeData.m_bIgnoreSpuriousExposeErrors);
    m_PlateInfo.NoRecoverEngine = static_cast<uint32_t>(m_ExposeData.m_bNoRecoverEngine);
    m_PlateInfo.IgnoreClamp = static_cast<uint32_t>(m_ExposeData.m_bIgnoreClamp);
    m_PlateInfo.AlwaysCycleVacSequencer =
        static_cast<uint32_t>(m_ExposeData.m_bAlwaysCycleVacSequencer);
    m_PlateInfo.AlwaysCycleClamp = static_cast<uint32_t>(m_ExposeData.m_bAlwaysCycleClamp);
}

// The engine objects go without running the deinitialisation again: the
// export has run it already, and a second run would log "Called" and tell
// the host's error flag a second time.
KxSerratDllC::~KxSerratDllC() {
    ReleaseEngine();
}

void KxSerratDllC::CallSetErrorFlag(uint32_t flag, int32_t code, const char* text) {
    if (m_pSetErrorFlag) m_pSetErrorFlag(flag, code, text);
}

// ---- life cycle --------------------------------------------------------------

// The transport on the device, the exposer and the events, each made once.
// Mends a second start without an end in between: a new transport attached
// to the device that the first still holds, and a second exposer on it,
// would leave the first ones running unowned; the ones already made are
// used again.
KxErrorC* KxSerratDllC::AttachEngine(uint32_t device, const char* where,
                                     PERSONALITY_ERROR_ST* error) {
    auto report = [&](KxErrorT code, const char* text, int line) {
        (void)Error(where, code, RealSecondsC());
        return Fail(error, where, code, text, kInitFailed, kFailedToCreate, line);
    };
    if (!m_pTransport) {
        m_pTransport.reset(GetNewTransportObject());
        if (!m_pTransport)
            return report(kFailedToCreate, "Creating Transport Bus object", __LINE__);
        const unsigned index = ~device;
        if (const KxErrorT r = m_pTransport->Attach(index, false, false)) {
            m_pTransport.reset();
            return report(r, "Attach to device", __LINE__);
        }
    }
    if (!m_pExposer) {
        m_pExposer.reset(new (std::nothrow) KxExposerC(m_pTransport.get(), this, this, this));
        if (!m_pExposer)
            return Fail(error, where, kFailedToCreate, "Creating KxExposer object", kInitFailed,
                        kFailedToCreate, __LINE__);
    }
    // The exposer keeps the kill event: made once, for the exposer's life.
    if (!m_hCompletionEvent) m_hCompletionEvent = std::make_unique<plat::Event>(false, false);
    if (!m_hKillEvent) m_hKillEvent = std::make_unique<plat::Event>(true, false);
    if (!m_hStartOutputEvent) m_hStartOutputEvent = std::make_unique<plat::Event>(false, false);
    return KxErrorC::NoError;
}

KxErrorC* KxSerratDllC::VeDAvozur_InitPersonality(uint32_t device, uint32_t debugLevel,
                                                  PERSONALITY_ERROR_ST* error) {
    const char* const where = "KxSerratDllC::VeDAvozur_InitPersonality():";
    KxLogFileC::SetDebugLevel(debugLevel);
    if (KxErrorC* failed = AttachEngine(device, where, error); !KxErrorC::IsEmpty(failed))
        return failed;
    if (const KxErrorT r = m_pExposer->Initialise(0, static_cast<int>(m_PlateInfo.NoRoller), this,
                                                  m_hKillEvent.get()))
        return Fail(error, where, r, "Initialising Engine", kInitFailed, kFailedToCreate, __LINE__);
    return KxErrorC::NoError;
}

void KxSerratDllC::ReleaseEngine() {
    // Mends a notification into a deleted status server: the exposer's
    // threads notify it, so they end first.
    m_pExposer.reset();
    if (m_pStatusServer) {
        (void)m_pStatusServer->ServerIdle();
        m_pStatusServer.reset();
    }
    if (m_pTransport) {
        (void)m_pTransport->Detach();
        m_pTransport.reset();
    }
    m_hCompletionEvent.reset();
    m_hKillEvent.reset();
    m_hStartOutputEvent.reset();
}

// Waits until the engine's cold start, handed to the exposer's worker by
// InitPersonality, has ended (ready or failed), as an exposure's start waits
// for it before it moves anything. Returns false when the start still runs.
//
// At close-down (`closingDown`) it stops waiting when the kill event is set,
// when the start waits for the operator to close a cover, or once
// m_StartWaitMS have passed: mends a close-down that hung for as long as a
// cover stayed open.
bool KxSerratDllC::WaitForEngineStart(const char* where, bool closingDown) {
    if (!m_pExposer) return true;
    const KxCallBackC& start = m_pExposer->GetInitialiseEngineCallBack();
    if (!start.IsWaiting()) return true;
    LogModNS::LogInfo(where, "Waiting for the engine's start to end.");
    const uint64_t began = plat::tick_count64();
    while (start.IsWaiting() && m_pExposer->GetOperateState() != KxExposerC::OPERATE_ENDED) {
        if (closingDown) {
            const char* reason = nullptr;
            if (m_hKillEvent && m_hKillEvent->is_set())
                reason = "The kill event is set: not waiting for the engine's start.";
            else if (m_pExposer->IsWaitingCoverClosed())
                reason = "The engine's start waits for a cover to be closed: not waiting for it.";
            else if (plat::tick_count64() - began >= m_StartWaitMS)
                reason = "The engine's start has not ended in time: not waiting for it.";
            if (reason) {
                LogModNS::LogWarning(where, reason);
                return false;
            }
        }
        (void)Sleep(kStartPollMS);
    }
    LogModNS::LogInfo(where, "The engine's start has ended:", KxErrToStr(start.GetResult()));
    return true;
}

KxErrorC* KxSerratDllC::VeDAvozur_DeinitPersonality(PERSONALITY_ERROR_ST*) {
    const char* const where = "KxSerratDllC::VeDAvozur_DeinitPersonality()";
    LogModNS::LogInfoAlways(where, "Called");
    // Mends an engine left in error: a host that ends soon after loading
    // (its job refused before any exposure) would delete the exposer while
    // the engine's cold start still runs, stopping the spinner, the laser and
    // the carriage half-way, and the engine would end in an error state. The
    // start is let end first, as it has before any normal end, unless it is
    // held (see WaitForEngineStart). A start that still runs is told to end
    // through the kill event, the exposer's listener-died event: deleting the
    // exposer waits for its worker, and the start there would go on waiting
    // for the cover or a device.
    if (!WaitForEngineStart(where, true) && m_hKillEvent) m_hKillEvent->set();
    ReleaseEngine();
    CallSetErrorFlag(0, 0, "");
    {
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_ErrorCS);
        (void)user.EnterCriticalSection("VeDAvozur_DeinitPersonality", 0xFFFFFFFFul);
        m_StoredError = {};
        (void)user.LeaveCriticalSection("VeDAvozur_DeinitPersonality");
    }
    m_bExposeActive = 0;
    return KxErrorC::NoError;
}

KxErrorC* KxSerratDllC::VeDAvozur_RegisterCallbacks(void*, KxDBCallbackT, PERSONALITY_ERROR_ST*) {
    // Constructing a stream with hooks installs them for the whole process.
    KxLogStreamC hooks(&WriteHook, nullptr, &SetLevelHook, &GetLevelHook);
    return KxErrorC::NoError;
}

KxErrorC* KxSerratDllC::VeDAvozur_ConfigurePersonality(const CONFIGURE_INFO_ST* info,
                                                       uint32_t length, PERSONALITY_ERROR_ST*) {
    std::size_t take = length;
    // The version word is read only from a block long enough to hold a
    // whole configuration: a shorter one may not even hold the version.
    if (length >= kConfigureInfoSize && info->version != kConfigureInfoVersion)
        take = kConfigureInfoSize;
    if (take > kConfigureInfoSize) take = kConfigureInfoSize;
    std::memcpy(&m_ConfigureInfo, info, take);
    KxLogFileC::SetDebugLevel(m_ConfigureInfo.debugLevel);
    char name[sizeof(m_ConfigureInfo.setterName) + 1] = {};
    std::memcpy(name, m_ConfigureInfo.setterName, sizeof(m_ConfigureInfo.setterName));
    m_Log.Format(2, 1, "Version:    %lx", static_cast<unsigned long>(m_ConfigureInfo.version));
    m_Log.Format(2, 1, "SetterName: %s", name);
    m_Log.Format(2, 1, "DebugLevel: %lu", static_cast<unsigned long>(m_ConfigureInfo.debugLevel));
    m_Log.Format(2, 1, "ImageWidth: %.2f", m_ConfigureInfo.imageWidth);
    return KxErrorC::NoError;
}

// ---- records -------------------------------------------------------------------

void KxSerratDllC::FillExposeData() {
    const RECORD_INFO_ST& r = m_RecordInfo;
    const PLATE_INFO_ST& p = m_PlateInfo;
    KxExposerC::ExposeDataC& d = m_ExposeData;
    d.m_nPixelCount = r.pixelsPerLine;
    d.m_nBytesPerLine = r.bytesPerLine;
    d.m_nLineCount = r.lines;
    d.m_nSizeImageBytes = static_cast<uint64_t>(r.imageSize);
    d.m_nTopMargin = r.topMargin;
    d.m_nBottomMargin = r.bottomMargin;
    d.m_nLeftMargin = r.leftMargin;
    d.m_nRightMargin = r.rightMargin;
    d.m_nResolutionUnit = 2;
    d.m_nFastScanResolution = r.xResNumerator;
    d.m_nFastScanDivisor = r.xResDenominator;
    d.m_nSlowScanResolution = r.yResNumerator;
    d.m_nSlowScanDivisor = r.yResDenominator;
    d.m_bBitOrder = m_ConfigureInfo.bitOrder;
    d.m_bBigEndian = m_ConfigureInfo.bigEndian;
    d.m_bInverseVideo = r.inverseVideo ? 1 : 0;
    d.m_bMarginColor = r.marginColour ? 1 : 0;
    d.m_bStripBytes = (r.pixelsPerLine + 7) / 8 < r.bytesPerLine ? 1 : 0;
    d.m_bTrueRightMargin = static_cast<int32_t>(r.trueRightMargin);
    d.m_PlateThicknessMM = p.plateThicknessMM;
    d.m_PlateFastScanSizeM = p.fastScanSizeMM * 0.001;
    d.m_PlateSlowScanSizeM = p.slowScanSizeMM * 0.001;
    d.m_ExtraScrubDistanceMM = p.extraScrubMM;
    d.m_bPositivePlate = static_cast<int32_t>(p.positivePlate);
    d.m_PlateTypeId = p.plateTypeId;
    d.m_bNoLoadPlate = static_cast<int32_t>(p.NoLoadPlate);
    d.m_bNoUnloadPlate = static_cast<int32_t>(p.NoUnloadPlate);
    d.m_bNoNewPlate = static_cast<int32_t>(p.NoNewPlate);
    d.m_bIgnoreUserLoadPlate = static_cast<int32_t>(p.IgnoreUserLoadPlate);
    d.m_bNoFlyback = static_cast<int32_t>(p.NoFlyback);
    d.m_LaserPower_Percent = p.laserPowerPercent;
    d.m_bNoUseAutoUnloader = static_cast<int32_t>(p.NoAutoUnloader);
    d.m_bNoUseBridge = static_cast<int32_t>(p.NoBridge);
    d.m_bNoUsePWS = static_cast<int32_t>(p.NoPws);
    d.m_bNoUsePressureRoller = static_cast<int32_t>(p.NoRoller);
    d.m_bNoUseVacuumSequencer = static_cast<int32_t>(p.NoVacuumSequencer);
    d.m_bIgnoreUnknownLimits = static_cast<int32_t>(p.IgnoreUnknownLimits);
    d.m_bIgnoreSizeChecking = static_cast<int32_t>(p.IgnoreSizeChecking);
    d.m_bIgnoreSpuriousExposeErrors = static_cast<int32_t>(p.IgnoreSpuriousErrors);
    d.m_bNoRecoverEngine = static_cast<int32_t>(p.NoRecoverEngine);
    d.m_bIgnoreClamp = static_cast<int32_t>(p.IgnoreClamp);
    d.m_bAlwaysCycleVacSequencer = static_cast<int32_t>(p.AlwaysCycleVacSequencer);
    d.m_bAlwaysCycleClamp = static_cast<int32_t>(p.AlwaysCycleClamp);
    d.m_pErrorListener = this;
    d.m_pJobCompleteListener = this;
    d.m_pPreloadCompleteListener = this;
}

KxErrorC* KxSerratDllC::VeDAvozur_InitialiseRecord(const RECORD_INFO_ST* info,
                                                   PERSONALITY_ERROR_ST* error) {
    const char* const where = "KxSerratDllC::VeDAvozur_InitialiseRecord():";
    if (m_bExposeActive) {
        LogModNS::LogWarning(where, "InitialiseRecord called while Expose is active");
        return KxErrorC::NoError;
    }
    // Mends a crash: a null description would be copied from.
    if (!info)
        return Fail(error, where, kNullBlock, "Null structure pointer supplied", kFailedToStart,
                    kNullBlock, __LINE__);
    m_RecordInfo = *info;

    if (m_bFirstRecord.exchange(0) && m_pGetErrorFlag && m_pGetErrorFlag() == 1) {
        KxErrorC* object =
            KxErrorC::Error(where, kFailedToCreate, "Error trapped from Exposer->Initialise", 0);
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_ErrorCS);
        (void)user.EnterCriticalSection("InitialiseRecord", 0xFFFFFFFFul);
        if (error) *error = m_StoredError;
        (void)user.LeaveCriticalSection("InitialiseRecord");
        return object;
    }

    KxErrorC::ClearStack();
    CallSetErrorFlag(0, 0, "");
    {
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_ErrorCS);
        (void)user.EnterCriticalSection("InitialiseRecord", 0xFFFFFFFFul);
        m_StoredError = {};
        (void)user.LeaveCriticalSection("InitialiseRecord");
    }
    ClearWorld();
    m_bExposeActive = 1;

    m_XResolution = m_RecordInfo.xResDenominator ? static_cast<double>(m_RecordInfo.xResNumerator) /
                                                       m_RecordInfo.xResDenominator
                                                 : 0.0;
    m_YResolution = m_RecordInfo.yResDenominator ? static_cast<double>(m_RecordInfo.yResNumerator) /
                                                       m_RecordInfo.yResDenominator
                                                 : 0.0;
    FillExposeData();
    if (m_hCompletionEvent) m_hCompletionEvent->reset();
    if (m_hKillEvent) m_hKillEvent->reset();
    if (m_hStartOutputEvent) m_hStartOutputEvent->reset();
    m_CompletionCode = KxErrors::e_NoError;
    m_ExposeErrorCode = KxErrors::e_NoError;

    if (!m_pExposer)
        return Fail(error, where, kFailedToCreate, "StartExpose() - NULL Exposer Object",
                    kFailedToStart, kFailedToCreate, __LINE__);
    m_pExposer->SetStatusListener(this);
    // Mends an engine left in error: a page that the engine refuses (wider
    // than the drum, say) is refused at once, and the refusal stops the
    // engine's devices; while the engine's cold start still runs, that stop
    // breaks the start off and leaves the engine in an error state. The start
    // is let end first, as the exposure's start waits for it anyway.
    (void)WaitForEngineStart(where, false);
    LogModNS::LogInfo(where, "About to call StartExpose");
    if (const KxErrorT r = m_pExposer->StartExpose(m_ExposeData, m_hKillEvent.get())) {
        std::ostringstream text;
        text << "StartExpose failed: " << KxErrToStr(r);
        return Fail(error, where, r, text.str(), kFailedToStart, r, __LINE__);
    }
    LogModNS::LogInfo(where, "Sending LowResInfo to LowResViewer");
    if (NotifyLowResInfo() != KxErrors::e_NoError)
        LogModNS::LogWarning(where, "Failed to send LowResInfo information to listeners.");
    return KxErrorC::NoError;
}

// Polls the kill and child-error events without waiting. `fired` is true
// when either was set or the poll failed; the returned error then carries
// the failure (never success: a block is not written after a failure).
KxErrorC* KxSerratDllC::PollEvents(const char* where, PERSONALITY_ERROR_ST* error, bool& fired) {
    fired = false;
    uint32_t result = plat::kWaitFailed;
    if (m_hKillEvent && m_hChildErrorEvent)
        result = plat::wait_multiple({m_hKillEvent.get(), m_hChildErrorEvent}, false, 0);
    if (result == plat::kWaitTimeout) return KxErrorC::NoError;
    fired = true;
    if (result == plat::kWaitObject0 || result == plat::kWaitObject0 + 1) {
        // The exposure failed: its error is the result, or "Failed to expose
        // image" when the failure came without a code. Returning the stored
        // code as it is would hand back 0 for a failed exposure and report
        // the failure as success.
        KxErrorT code = m_ExposeErrorCode.load();
        if (code == KxErrors::e_NoError) code = kFailedToExpose;
        const char* text = result == plat::kWaitObject0 ? "Error signalled during expose"
                                                        : "ChildError signalled during expose";
        return Fail(error, where, code, text, kFailedToWrite, code, __LINE__);
    }
    char text[64];
    std::snprintf(text, sizeof(text), "Bad response [%lx] checking",
                  static_cast<unsigned long>(result));
    return Fail(error, where, kBadResponse, text, kFailedToWrite, kBadResponse, __LINE__);
}

// Mends a transfer into a freed buffer: a block given up on because the
// exposure failed may still be in flight, so the host's transfers are
// cancelled and the block's is waited for (bounded) before the call returns
// and the host frees or reuses the buffer.
void KxSerratDllC::SettleBlock(RECORD_DATA_ST* data) {
    auto* usb = dynamic_cast<BrakkaUsbC*>(m_pTransport.get());
    if (!data || !usb) return;
    (void)usb->CancelIo();
    unsigned long bytes = 0;
    if (usb->WaitForOverlappedResult(&data->overlapped, bytes, 5000) == KxErrors::e_CommandTimedOut)
        LogModNS::LogError("KxSerratDllC::SettleBlock():",
                           "a failed block's transfer did not end after it was cancelled");
}

KxErrorC* KxSerratDllC::VeDAvozur_RecordData(RECORD_DATA_ST* data, PERSONALITY_ERROR_ST* error) {
    const char* const where = "KxSerratDllC::VeDAvozur_RecordData():";
    if (!data)
        return Fail(error, where, kNullBlock, "NULL Datablock supplied", kFailedToWrite, kNullBlock,
                    __LINE__);
    if (!m_pExposer)
        return Fail(error, where, kFailedToCreate, "Exposer->Write() - NULL Exposer Object",
                    kFailedToWrite, kFailedToCreate, __LINE__);
    bool fired = false;
    if (KxErrorC* polled = PollEvents(where, error, fired); fired) return polled;

    m_Log.Format(6, 1, "Writing Block at %s, Bytecount:%lu", Hex(data->buffer).c_str(),
                 static_cast<unsigned long>(data->byteCount));
    uint32_t written = 0;
    KxErrors::KxERROR_ST writeRecord{};
    const KxErrorT r =
        m_pExposer->Write(&writeRecord, data->buffer, data->byteCount, &written, &data->overlapped);
    if (r == KxErrors::e_NoError) {
        m_Log.Format(6, 1, "Block at %s written successfully", Hex(data->buffer).c_str());
        return KxErrorC::NoError;
    }
    if (static_cast<uint32_t>(writeRecord.value) == kIoPending) {
        LogModNS::LogWarning(where, "Bodged single buffer mode!");
        const std::vector<plat::Waitable*> handles{data->overlapped.event, m_hKillEvent.get(),
                                                   m_hChildErrorEvent};
        // A missing event fails the wait, as an invalid handle does.
        const bool complete = std::find(handles.begin(), handles.end(), nullptr) == handles.end();
        if (!complete) plat::set_last_error(plat::kErrInvalidHandle);
        const uint32_t w =
            complete ? plat::wait_multiple(handles, false, plat::kInfinite) : plat::kWaitFailed;
        const std::size_t fired = w < handles.size() ? w : handles.size();
        KxErrorT code = KxErrors::e_NoError;
        const char* text = "";
        if (fired < handles.size() && handles[fired] == data->overlapped.event)
            return KxErrorC::NoError;
        if (fired < handles.size() && handles[fired] == m_hKillEvent.get()) {
            code = m_ExposeErrorCode.load();
            text = "Error signalled during expose";
        } else if (fired < handles.size()) {
            code = m_ExposeErrorCode.load();
            text = "ChildError signalled during expose";
        } else {
            code = KxErrors::KxOSErrorCode(plat::last_error());
            text = "Error from bodged WaitForMultipleObjects()";
        }
        // Mends a failure reported as success: the exposure failed, but no
        // code came with it; the block was not written.
        if (code == KxErrors::e_NoError) code = kFailedToExpose;
        SettleBlock(data);
        return Fail(error, where, code, text, kFailedToWrite, code, __LINE__);
    }
    return Fail(error, where, r, "Exposer->Write()", kFailedToWrite, r, __LINE__);
}

KxErrorC* KxSerratDllC::VeDAvozur_RecordDataComplete(RECORD_DATA_ST* data, int* inProgress,
                                                     PERSONALITY_ERROR_ST* error) {
    const char* const where = "KxSerratDllC::VeDAvozur_RecordDataComplete():";
    if (inProgress) *inProgress = 0;
    if (!m_pExposer)
        return Fail(error, where, kFailedToCreate, "GetOverlappedResult - NULL Exposer Object",
                    kImagingError, kFailedToCreate, __LINE__);
    // Mends a crash: a null block's transfer would be read.
    if (!data)
        return Fail(error, where, kNullBlock, "NULL Datablock supplied", kFailedToWrite, kNullBlock,
                    __LINE__);
    bool fired = false;
    if (KxErrorC* polled = PollEvents(where, error, fired); fired) {
        SettleBlock(data);
        return polled;
    }
    uint32_t bytes = 0;
    KxErrors::KxERROR_ST record{};
    const KxErrorT r = m_pExposer->GetOverlappedResult(&record, &data->overlapped, bytes);
    if (r == Code(7)) {
        if (inProgress) *inProgress = 1;
        return KxErrorC::NoError;
    }
    if (r == KxErrors::e_NoError) return KxErrorC::NoError;
    std::ostringstream text;
    text << "GetOverlappedResult(): " << record;
    LogModNS::LogError(where, text.str().c_str());
    KxErrorC* object = KxErrorC::Error(where, r, text.str().c_str(), 0);
    if (error) {
        error->record = record;
        // Mends a failure recorded as none: a record that the exposer left
        // empty would carry inner code 0, and with code 0 the imager's
        // set-error-flag call records nothing, so the failed block would
        // leave no recorded error. Such a record gets the failure's code.
        if (error->record.error == KxErrors::e_NoError)
            FillRecord(error, kFailedToWrite, r, object, __LINE__);
        error->record.firstError = kFailedToWrite;
        error->record.time = plat::local_time();
    }
    return object;
}

KxErrorC* KxSerratDllC::StopExpose(int abort, PERSONALITY_ERROR_ST* error) {
    const char* const where = abort ? "KxSerratDllC::VeDAvozur_AbortRecord():"
                                    : "KxSerratDllC::VeDAvozur_DeInitialiseRecord():";
    const char* const mode = abort ? "Abort" : "Normal";
    const KxErrorT outer = abort ? kStopAfterFailure : kStopAfterNormal;
    if (!m_pExposer) {
        m_bExposeActive = 0;
        return Fail(error, where, kFailedToCreate,
                    std::string("StopExpose(") + mode + ") - NULL Exposer Object", outer,
                    kFailedToCreate, __LINE__);
    }
    KxErrorT r = KxErrors::e_NoError;
    for (bool logged = false;;) {
        r = m_pExposer->StopExpose(abort);
        if (r != KxErrors::e_KxExposer_AlreadyStopping) break;
        if (!logged)
            LogModNS::LogInfo(where, "Exposer already stopping - will wait until stopped.");
        logged = true;
        (void)Sleep(m_StoppingPollMS);
    }
    m_bExposeActive = 0;
    if (r == KxErrors::e_NoError || r == KxErrors::e_KxExposer_AlreadyStopped) {
        // Mends a failure reported as success: the engine answers a normal
        // stop after an exposure that failed on the way without an error.
        // The host has that failure stored (Error -> MarkErrorEnd) but does
        // not act on it: it ends a record with DeInitialiseRecord once the
        // record's blocks went through, and a record that ends with success
        // counts as a good copy, so an exposure that failed after its last
        // block was handed over would be reported complete. The stop therefore fails
        // as a failed stop does, carrying the exposure's error (33331).
        const KxErrorT failed = m_ExposeErrorCode.load();
        if (!abort && failed != KxErrors::e_NoError)
            return Fail(error, where, failed,
                        std::string("StopExpose(Normal): ") + KxErrToStr(failed), outer, failed,
                        __LINE__);
        LogModNS::LogInfo(
            where, (std::string("StopExpose(") + mode + ") completed successfully.").c_str());
        return KxErrorC::NoError;
    }
    return Fail(error, where, r, std::string("StopExpose(") + mode + "): " + KxErrToStr(r), outer,
                r, __LINE__);
}

KxErrorC* KxSerratDllC::VeDAvozur_DeInitialiseRecord(PERSONALITY_ERROR_ST* error) {
    return StopExpose(0, error);
}

KxErrorC* KxSerratDllC::VeDAvozur_AbortRecord(PERSONALITY_ERROR_ST* error) {
    return StopExpose(1, error);
}

KxErrorC* KxSerratDllC::VeDAvozur_GetRecordError(PERSONALITY_ERROR_ST* error) {
    if (error && m_pGetErrorFlag && m_pGetErrorFlag()) {
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_ErrorCS);
        (void)user.EnterCriticalSection("GetRecordError", 0xFFFFFFFFul);
        *error = m_StoredError;
        (void)user.LeaveCriticalSection("GetRecordError");
        return KxErrorC::NoError;
    }
    return KxErrorC::Error("KxSerratDllC::VeDAvozur_GetRecordError():", kNoErrorStored,
                           "No Error stored", 0);
}

// ---- commands -------------------------------------------------------------------

// A command that fails names its code as the record's outer code and leaves
// the inner code 0: the host's error flag takes only inner codes, so a failed
// command is the caller's to report (a status port already in use, a plate
// record refused) and is not stored as the error of the next exposure.
namespace {
const char* const kSerialWhere = "KxSerratDllC::VeDAvozur_SerialCmd():";
const char* const kSerialName = "VeDAvozur_SerialCmd";
} // namespace

const KxSerratDllC::SerialCommandT KxSerratDllC::kSerialCommands[] = {
    {kPersCmdStatus, &KxSerratDllC::OnStatus},
    {kPersCmdStartStatusServer, &KxSerratDllC::OnStartStatusServer},
    {kPersCmdStopStatusServer, &KxSerratDllC::OnStopStatusServer},
    {kPersCmdHardwareDefaults, &KxSerratDllC::OnHardwareDefaults},
    {kPersCmdSetReporters, &KxSerratDllC::OnSetReporters},
    {kPersCmdBroadcast, &KxSerratDllC::OnBroadcast},
    {kPersCmdDebugLevel, &KxSerratDllC::OnDebugLevel},
    {kPersCmdChildErrorEvent, &KxSerratDllC::OnChildErrorEvent},
    {kPersCmdPlateInfo, &KxSerratDllC::OnPlateInfo},
    {kPersCmdStatistics, &KxSerratDllC::OnStatistics},
    {kPersCmdOpenBufferProvider, &KxSerratDllC::OnOpenBufferProvider},
    {kPersCmdCloseBufferProvider, &KxSerratDllC::OnCloseBufferProvider},
    {kPersCmdAllocateBuffer, &KxSerratDllC::OnAllocateBuffer},
    {kPersCmdFreeBuffer, &KxSerratDllC::OnFreeBuffer},
};

KxErrorC* KxSerratDllC::VeDAvozur_SerialCmd(uint32_t code, void* block,
                                            PERSONALITY_ERROR_ST* error) {
    for (const SerialCommandT& command : kSerialCommands)
        if (command.code == code) return (this->*command.run)(block, error);
    return Fail(error, kSerialWhere, kUnknownError, "Unrecognized serial command!", kUnknownError,
                KxErrors::e_NoError, __LINE__);
}

// Mends a crash: a serial command given no block would write through it.
KxErrorC* KxSerratDllC::NullBlock(PERSONALITY_ERROR_ST* error, int line) {
    return Fail(error, kSerialWhere, kNullBlock, "Null structure pointer supplied", kUnknownError,
                kNullBlock, line);
}

KxErrorC* KxSerratDllC::OnStatus(void* block, PERSONALITY_ERROR_ST* error) {
    if (!block) return NullBlock(error, __LINE__);
    static_cast<PERS_CMD_STATUS_ST*>(block)->status = 0;
    m_Log.Format(4, 1, "%s: Reporting status as %ld", kSerialName, 0L);
    return KxErrorC::NoError;
}

KxErrorC* KxSerratDllC::OnStartStatusServer(void* block, PERSONALITY_ERROR_ST* error) {
    if (!block) return NullBlock(error, __LINE__);
    const char* step = "";
    const KxErrorT r = StartServer(static_cast<PERS_CMD_PORT_ST*>(block)->port, &step);
    if (r == KxErrors::e_NoError) return KxErrorC::NoError;
    return Fail(error, kSerialWhere, r, step, r, KxErrors::e_NoError, __LINE__);
}

KxErrorC* KxSerratDllC::OnStopStatusServer(void*, PERSONALITY_ERROR_ST*) {
    return KxErrorC::NoError;
}

KxErrorC* KxSerratDllC::OnHardwareDefaults(void* block, PERSONALITY_ERROR_ST* error) {
    if (!block) return NullBlock(error, __LINE__);
    const auto* b = static_cast<PERS_CMD_HARDWARE_ST*>(block);
    m_PlateInfo.NoPws = b->NoPws;
    m_PlateInfo.NoRoller = b->NoRoller;
    m_PlateInfo.NoVacuumSequencer = b->NoVacuumSequencer;
    m_Log.Format(4, 1, "%s: NoPws set to %s", kSerialName, Flag(b->NoPws));
    m_Log.Format(4, 1, "%s: NoRoller set to %s", kSerialName, Flag(b->NoRoller));
    m_Log.Format(4, 1, "%s: NoVacuumSequencer set to %s", kSerialName, Flag(b->NoVacuumSequencer));
    return KxErrorC::NoError;
}

KxErrorC* KxSerratDllC::OnSetReporters(void* block, PERSONALITY_ERROR_ST* error) {
    if (!block) return NullBlock(error, __LINE__);
    const auto* b = static_cast<PERS_CMD_REPORTERS_ST*>(block);
    m_pMessageReporter = b->messageReporter;
    m_pProgressReporter = b->progressReporter;
    m_pSetErrorFlag = b->setErrorFlag;
    m_pGetErrorFlag = b->getErrorFlag;
    m_Log.Format(4, 1, "%s: m_pMessageReporter set to 0x%s", kSerialName,
                 Hex(reinterpret_cast<void*>(b->messageReporter)).c_str());
    m_Log.Format(4, 1, "%s: m_pProgressReporter set to 0x%s", kSerialName,
                 Hex(reinterpret_cast<void*>(b->progressReporter)).c_str());
    m_Log.Format(4, 1, "%s: m_pSetErrorFlag set to 0x%s", kSerialName,
                 Hex(reinterpret_cast<void*>(b->setErrorFlag)).c_str());
    m_Log.Format(4, 1, "%s: m_pGetErrorFlag set to 0x%s", kSerialName,
                 Hex(reinterpret_cast<void*>(b->getErrorFlag)).c_str());
    return KxErrorC::NoError;
}

KxErrorC* KxSerratDllC::OnBroadcast(void* block, PERSONALITY_ERROR_ST* error) {
    if (!block) return NullBlock(error, __LINE__);
    const auto* b = static_cast<PERS_CMD_BROADCAST_ST*>(block);
    if (m_pStatusServer) {
        KxCommMsgC message(true);
        message.m_Type = static_cast<int32_t>(b->msgClass);
        message.m_Code = static_cast<int32_t>(b->code);
        message.m_Val = static_cast<int32_t>(b->value);
        message.SetMessageString(b->text);
        message.SetQualifierString(b->qualifier);
        (void)m_pStatusServer->Broadcast(message);
    }
    return KxErrorC::NoError;
}

KxErrorC* KxSerratDllC::OnDebugLevel(void* block, PERSONALITY_ERROR_ST* error) {
    if (!block) return NullBlock(error, __LINE__);
    const uint32_t level = static_cast<PERS_CMD_LEVEL_ST*>(block)->level;
    (void)KxDBSetLevel(level);
    KxLogFileC::SetDebugLevel(level);
    m_Log.Format(4, 1, "%s: DebugLevel set to %lu", kSerialName, static_cast<unsigned long>(level));
    return KxErrorC::NoError;
}

KxErrorC* KxSerratDllC::OnChildErrorEvent(void* block, PERSONALITY_ERROR_ST* error) {
    if (!block) return NullBlock(error, __LINE__);
    m_hChildErrorEvent = static_cast<PERS_CMD_EVENT_ST*>(block)->event;
    m_Log.Format(4, 1, "%s: ChildErrorEvent set to 0x%s", kSerialName,
                 Hex(m_hChildErrorEvent).c_str());
    return KxErrorC::NoError;
}

KxErrorC* KxSerratDllC::OnPlateInfo(void* block, PERSONALITY_ERROR_ST* error) {
    const auto* b = static_cast<PERS_CMD_PLATE_ST*>(block);
    if (!b || !b->info || b->size != sizeof(PLATE_INFO_ST))
        return Fail(error, kSerialWhere, kInvalidPlate, "Null structure or size mismatch",
                    kInvalidPlate, KxErrors::e_NoError, __LINE__);
    if (b->info->version != m_PlateInfo.version) {
        std::ostringstream text;
        text << "Version mismatch [ Expected " << m_PlateInfo.version << ", Got "
             << b->info->version << " ]";
        return Fail(error, kSerialWhere, kInvalidPlate, text.str(), kInvalidPlate,
                    KxErrors::e_NoError, __LINE__);
    }
    m_PlateInfo = *b->info;
    LogPlateInfo();
    return KxErrorC::NoError;
}

void KxSerratDllC::LogPlateInfo() {
    const char* const name = kSerialName;
    const PLATE_INFO_ST& p = m_PlateInfo;
    m_Log.Format(4, 1, "%s: Version Structure %lu", name, static_cast<unsigned long>(p.version));
    m_Log.Format(4, 1, "%s: Plate Type ID %ld", name, static_cast<long>(p.plateTypeId));
    m_Log.Format(4, 1, "%s: Positive Plate %s", name, Flag(p.positivePlate));
    m_Log.Format(4, 1, "%s: Plate Thickness %f mm", name, p.plateThicknessMM);
    m_Log.Format(4, 1, "%s: Plate Fast Scan Size %f mm", name, p.fastScanSizeMM);
    m_Log.Format(4, 1, "%s: Plate Slow Scan Size %f mm", name, p.slowScanSizeMM);
    m_Log.Format(4, 1, "%s: Extra Scrub Distance %f mm", name, p.extraScrubMM);
    m_Log.Format(4, 1, "%s: NoLoadPlate %s", name, Flag(p.NoLoadPlate));
    m_Log.Format(4, 1, "%s: NoUnloadPlate %s", name, Flag(p.NoUnloadPlate));
    m_Log.Format(4, 1, "%s: NoNewPlate %s", name, Flag(p.NoNewPlate));
    m_Log.Format(4, 1, "%s: IgnoreUserLoadPlate %s", name, Flag(p.IgnoreUserLoadPlate));
    m_Log.Format(4, 1, "%s: Laser Power %f", name, p.laserPowerPercent);
    m_Log.Format(4, 1, "%s: NoPws %s", name, Flag(p.NoPws));
    m_Log.Format(4, 1, "%s: NoRoller %s", name, Flag(p.NoRoller));
    m_Log.Format(4, 1, "%s: NoVacuumSequencer %s", name, Flag(p.NoVacuumSequencer));
    m_Log.Format(4, 1, "%s: IgnoreUnknownLimits %s", name, Flag(p.IgnoreUnknownLimits));
    m_Log.Format(4, 1, "%s: IgnoreSizeChecking %s", name, Flag(p.IgnoreSizeChecking));
    m_Log.Format(4, 1, "%s: IgnoreSpuriousErrors %s", name, Flag(p.IgnoreSpuriousErrors));
}

KxErrorC* KxSerratDllC::OnStatistics(void*, PERSONALITY_ERROR_ST*) {
    m_Log.Format(2, 1, "About to report Can statistics");
    return KxErrorC::NoError;
}

KxErrorC* KxSerratDllC::OnOpenBufferProvider(void* block, PERSONALITY_ERROR_ST* error) {
    if (!m_pTransport)
        return Fail(error, kSerialWhere, kTransportNull,
                    "Transport Bus object is NULL, operation can only be performed after "
                    "personality is initialised",
                    kTransportNull, KxErrors::e_NoError, __LINE__);
    if (!block) return NullBlock(error, __LINE__);
    auto* b = static_cast<PERS_CMD_OPEN_PROVIDER_ST*>(block);
    b->provider = m_pTransport->GetNewVideoMemoryBufferProvider(b->allocate, b->free);
    return KxErrorC::NoError;
}

KxErrorC* KxSerratDllC::OnCloseBufferProvider(void* block, PERSONALITY_ERROR_ST*) {
    if (block)
        delete static_cast<VideoMemoryBufferProviderC*>(
            static_cast<PERS_CMD_CLOSE_PROVIDER_ST*>(block)->provider);
    return KxErrorC::NoError;
}

KxErrorC* KxSerratDllC::OnAllocateBuffer(void* block, PERSONALITY_ERROR_ST* error) {
    auto* b = static_cast<PERS_CMD_ALLOCATE_ST*>(block);
    if (!b || !b->provider) return NullBlock(error, __LINE__);
    void* buffer = nullptr;
    const KxErrorT r =
        static_cast<VideoMemoryBufferProviderC*>(b->provider)->AllocateBuffer(buffer, b->size);
    if (r != KxErrors::e_NoError)
        return Fail(error, kSerialWhere, r, "from VideoMemoryBufferProviderC::AllocateBuffer()", r,
                    KxErrors::e_NoError, __LINE__);
    b->buffer = buffer;
    return KxErrorC::NoError;
}

KxErrorC* KxSerratDllC::OnFreeBuffer(void* block, PERSONALITY_ERROR_ST* error) {
    auto* b = static_cast<PERS_CMD_FREE_ST*>(block);
    if (!b || !b->provider) return NullBlock(error, __LINE__);
    void* buffer = b->buffer;
    const KxErrorT r =
        static_cast<VideoMemoryBufferProviderC*>(b->provider)->FreeBuffer(buffer, b->size);
    if (r != KxErrors::e_NoError)
        return Fail(error, kSerialWhere, r, "from VideoMemoryBufferProviderC::FreeBuffer()", r,
                    KxErrors::e_NoError, __LINE__);
    return KxErrorC::NoError;
}

KxErrorC* KxSerratDllC::VeDAvozur_GetVersionInformation(VERSION_INFO_ST* info,
                                                        PERSONALITY_ERROR_ST* error) {
    const char* const where = "KxSerratDllC::VeDAvozur_GetVersionInformation():";
    if (!info)
        return Fail(error, where, kNullBlock, "Null structure pointer supplied", kVersionFailed,
                    kNullBlock, __LINE__);
    info->dmaHardwareVersion = kBadHardwareVersion;
    info->personalityHardwareVersion = kBadHardwareVersion;

    // Product version of the engine's system library in the Windows folder.
    std::string version = "Unknown";
    KxCString windows;
    (void)CKxAppUtils::GetWindowsDirectoryA(windows);
    if (const char* folder = static_cast<const char*>(windows); folder && *folder) {
        const std::string file = std::string(folder) + "/" + kEngineSystemLibrary;
        const std::string name(kEngineSystemLibrary);
        const bool sys = name.size() >= 3 && (name.compare(name.size() - 3, 3, "SYS") == 0 ||
                                              name.compare(name.size() - 3, 3, "sys") == 0);
        std::string value;
        if (plat::version_query(file,
                                sys ? "\\StringFileInfo\\040904B0\\ProductVersion"
                                    : "\\StringFileInfo\\080904B0\\ProductVersion",
                                value) &&
            !value.empty())
            version = value.substr(0, 9);
    }
    std::snprintf(info->softwareVersion, sizeof(info->softwareVersion), "%s", version.c_str());

    if (m_pTransport) {
        Kxstrstream text;
        const KxErrorT r = m_pTransport->GetFirmwareVersion(text);
        if (r == KxErrors::e_NoFirmwareVersion) {
            std::ostringstream line;
            line << "Device does not support firmware version. Ignoring: " << static_cast<long>(r);
            LogModNS::LogWarning(where, line.str().c_str());
            info->dmaHardwareVersion = 0;
            info->personalityHardwareVersion = 0;
        } else if (r != KxErrors::e_NoError) {
            return Fail(error, where, r, "Getting GetFirmwareVersion", kVersionFailed, r, __LINE__);
        } else {
            std::string firmware = KxStreamText(text);
            if (firmware.size() > 32) {
                LogModNS::LogWarning(where, "m_pTransport->GetFirmwareVersion overflows buffer");
                firmware.resize(32);
            }
            std::size_t at = firmware.find_first_not_of(" \t");
            if (at != std::string::npos &&
                std::isxdigit(static_cast<unsigned char>(firmware[at]))) {
                info->dmaHardwareVersion =
                    static_cast<uint32_t>(std::strtoul(firmware.c_str() + at, nullptr, 16));
                info->personalityHardwareVersion = info->dmaHardwareVersion;
            }
        }
    }
    return KxErrorC::NoError;
}

// ---- errors ----------------------------------------------------------------------

bool KxSerratDllC::MarkErrorStart() {
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_ErrorCS);
    (void)user.EnterCriticalSection("MarkErrorStart", 0xFFFFFFFFul);
    bool started = false;
    if (!m_pGetErrorFlag || m_pGetErrorFlag() == 0) {
        CallSetErrorFlag(1, 0, "");
        KxLogStreamC log;
        log.Format(0, 1, "////////// BEGIN ERROR DUMP //////////");
        started = true;
    }
    (void)user.LeaveCriticalSection("MarkErrorStart");
    return started;
}

void KxSerratDllC::MarkErrorEnd(const PERSONALITY_ERROR_ST* record, bool started) {
    if (!started) return;
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_ErrorCS);
    (void)user.EnterCriticalSection("MarkErrorEnd", 0xFFFFFFFFul);
    if (record) m_StoredError = *record;
    const std::string text = m_bExposeActive && record
                                 ? std::string(KxErrToStr(record->record.firstError))
                                 : std::string("Error reported while not imaging.");
    CallSetErrorFlag(1, record ? record->record.error : 0, text.c_str());
    KxLogStreamC log;
    log.Format(0, 1, "//////////  END  ERROR DUMP //////////");
    (void)user.LeaveCriticalSection("MarkErrorEnd");
}

KxErrorT KxSerratDllC::Error(const char* where, KxErrorT code, const RealSecondsC&) {
    // The exposure's failure is kept for the blocks that follow.
    KxErrorT expected = KxErrors::e_NoError;
    (void)m_ExposeErrorCode.compare_exchange_strong(expected, code);

    const bool started = MarkErrorStart();
    PERSONALITY_ERROR_ST record{};
    KxFillError(&record.record, code, 0, __FILE__, __LINE__);
    record.record.firstError = kFailedToExpose;
    record.record.time = plat::local_time();
    std::ostringstream text;
    const plat::SystemTime& t = record.record.time;
    char when[64];
    std::snprintf(when, sizeof(when), "%02u:%02u:%02u.%03u", t.wHour, t.wMinute, t.wSecond,
                  t.wMilliseconds);
    text << KxErrToStr(code) << " at: " << when;
    LogModNS::LogError(where ? where : "", text.str().c_str());
    MarkErrorEnd(&record, started);
    if (started) {
        if (m_hChildErrorEvent) {
            LogModNS::LogWarning("KxSerratDllC::Error()", "Setting ChildErrorEvent!");
            if (auto* event = dynamic_cast<plat::Event*>(m_hChildErrorEvent))
                event->set();
            else if (auto* named = dynamic_cast<plat::NamedEvent*>(m_hChildErrorEvent))
                named->set();
        } else {
            LogModNS::LogWarning("KxSerratDllC::Error()", "No child error event to set!");
        }
    }
    return code;
}

KxErrorT KxSerratDllC::PreLoadComplete(KxErrorT) {
    return KxErrors::e_NoError;
}

KxErrorT KxSerratDllC::JobComplete(KxErrorT code) {
    m_CompletionCode = code;
    if (m_hCompletionEvent) m_hCompletionEvent->set();
    return KxErrors::e_NoError;
}

KxErrorT KxSerratDllC::GUIDVerifyError(const char* boards, KxErrorT code) {
    if (m_bGUIDAsked.exchange(1)) return KxErrors::e_NoError;
    char text[1024];
    std::snprintf(text, sizeof(text),
                  "Detected new hardware:\n \nAt least one GUID is invalid or out of date on the "
                  "following boards:\n \n%s\n\nDo you want to output this job anyway?",
                  boards ? boards : "");
    if (plat::message_box(text, "setterdrive", plat::kMbYesNo | plat::kMbIconQuestion) ==
        plat::kIdYes)
        return KxErrors::e_NoError;
    (void)KxErrorC::Stack("KxSerratDllC::GUIDVerifyError(): ", code, text);
    return code;
}
