/*
 * Drives a small state machine on m_OpCode: Run() hands each code to LoadStep() or SaveStep(), and
 * a step either ends idle or queues a follow-up, such as a save after a retrieve. A load fills a
 * temporary record that replaces m_Working only when its result is acceptable, and a successful
 * load or save also refreshes m_Revert. Devices are held between GetControlDevices() and
 * ReleaseControlDevices(), which a load, the check before a board save and the save itself each
 * pair for themselves. Failing boards are gathered by the listener and shown in one box after the
 * loop.
 */
#include "LogMod.h"
#include "CalRun.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "Buslink.h"
#include "CalStrings.h"
#include "KxAppUtils.h"
#include "KxBallScrew.h"
#include "Shutter.h"
#include "KxCString.h"
#include "KxErrorC.h"
#include "KxLogStream.h"
#include "KxQtWindow.h"
#include "KxTokenFile.h"
#include "platform/notify.h"
#include "rigbench/RigbenchParams.h"

using KxErrors::KxErrorT;

namespace calpage {
namespace {

constexpr const char* kRunWhere = "CcalpageFrame::RunTest(): ";
constexpr const char* kLoadWhere = "CcalpageFrame::LoadCalibrations(): ";
constexpr const char* kSaveWhere = "CcalpageFrame::SaveCalibrations(): ";
constexpr const char* kDevicesWhere = "CcalpageFrame::GetControlDevices(): ";

// Replaces every "%s" with the same arg and copies the rest unchanged, so "%0.2f" would come out
// as it stands. The inserted text is not scanned again, and p[1] at the last character reads the
// terminating zero.
std::string Format(unsigned id, const std::string& arg) {
    const char* pattern = CalString(id);
    std::string out;
    for (const char* p = pattern; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out += arg;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// Compares the plain 16-byte GUID values rather than the GuidC objects; the structure has no
// padding, so a byte comparison is exact.
bool SameGuid(const GuidC& a, const GuidC& b) {
    const GUID x = a, y = b;
    return std::memcmp(&x, &y, sizeof x) == 0;
}

std::string GuidText(const GuidC& guid) {
    std::ostringstream os;
    (void)guid.ToString(os, 1);
    return os.str();
}

// The host records the change first and the page is told afterwards; in the other order the page
// would take over a time from before the change. The page is told even when there is no host
// object.
void NoteCalChange(CalRunHostI& page) {
    if (CRigbenchParams* host = CRigbenchParams::GetRigbenchParams())
        (void)host->SetEngineCalModified();
    page.CalChangeNoted();
}

} // namespace

int CalRunHostI::Box(const std::string& text, unsigned flags) {
    return plat::message_box(text, static_cast<const char*>(KxApplicationName()), flags);
}

// --- the listener ---------------------------------------------------------------------

std::string CalListener::ProblemLine(const char* deviceName, KxErrorT error) {
    const std::string name = deviceName && *deviceName ? deviceName : "Unknown";
    // Pads so that the error text starts after 19 characters: "Unknown" has 7 letters and gets 12
    // dots, an 18-letter name gets one. From 19 letters on the subtraction would reach zero and
    // then wrap, hence the fixed 2.
    const std::size_t dots = name.size() <= 18 ? 19 - name.size() : 2;
    return name + std::string(dots, '.') + KxErrToStr(error) + "\n";
}

// Returns e_NoError whatever the board reported; the failure travels through m_bFailed and
// m_Problem instead, which Run() reads at its end.
KxErrorT CalListener::ConfirmDeviceError(const char* deviceName, KxErrorT error) {
    m_Problem += ProblemLine(deviceName, error);
    m_bFailed = 1;
    return KxErrors::e_NoError;
}

// Logs and passes the error back unchanged. It leaves m_bFailed alone, so a GUID error by itself
// does not bring up the problem box.
KxErrorT CalListener::GUIDVerifyError(const char* deviceName, KxErrorT error) {
    if (m_pHost)
        m_pHost->Log(" ERROR: ",
                     std::string("ConfirmErrorListenerC::GUIDVerifyError(): At least one "
                                 "GUID is invalid or out of date:: ") +
                         (deviceName ? deviceName : "") + ": " + KxErrToStr(error));
    return error;
}

// --- the run ----------------------------------------------------------------------------

CalRun::CalRun(EngineCalibrationC& working, CalRunHostI& host)
    : m_Working(working), m_Host(host), m_Listener(&host) {}

CalRun::~CalRun() {
    ReleaseControlDevices();
}

int CalRun::Ask(unsigned id, unsigned buttons) {
    return m_Host.Box(CalString(id), buttons);
}

void CalRun::Stack(KxErrorT code, const std::string& text, const char* where) {
    KxErrorC::Stack(where ? where : kRunWhere, code, text.c_str());
}

// A cancel counts as a normal end: the code goes idle so that Run() stops looping, and the caller
// gets no error.
KxErrorT CalRun::Cancelled() {
    m_Host.Status(kStrSaveCancelled);
    m_OpCode = kOpIdle;
    return KxErrors::e_NoError;
}

// This pointer and the one from BallScrew() belong to the provider and are meant for use between
// GetControlDevices() and ReleaseControlDevices().
BasicControlObjectC* CalRun::Shutter() {
    return m_Provider.m_pShutter;
}
BasicControlObjectC* CalRun::BallScrew() {
    return m_Provider.m_pBallScrew;
}

KxErrorT CalRun::LoadRecord(EngineCalibrationC& cal, const char* path) {
    return cal.Load(path);
}

// Steps chain through m_OpCode: a retrieve answered with Yes leaves kOpSave behind, so the next
// pass saves. Each step must therefore end by setting idle or a new operation. The returned result
// is that of the last step, so a successful follow-up hides the error of the load that led to it.
KxErrorT CalRun::Run() {
    m_Listener.m_bFailed = 0;
    m_Listener.m_Problem.clear();
    m_LastProblem.clear();
    KxErrorT result = KxErrors::e_NoError;
    int code;
    while ((code = m_OpCode.load()) != kOpIdle) {
        if (code == kOpLoadDue || code == kOpDefaults || code == kOpLoad || code == kOpRevert ||
            code == kOpRetrieve) {
            result = LoadStep(code);
        } else if (code == kOpSave || code == kOpArchive) {
            result = SaveStep(code);
        } else {
            // The busy codes kOpSaving and kOpLoading end up here too if they are found at the top
            // of the loop. Nothing here would change the code, so without the break the loop would
            // spin for ever.
            m_Host.Log(" ERROR: ",
                       std::string(kRunWhere) + ": unknown state: " + std::to_string(code));
            result = kBadState;
            break;
        }
    }
    m_OpCode = kOpIdle;
    if (m_Listener.m_bFailed) {
        // m_Problem already holds the heading set by the step plus one line per failed board; the
        // tail closes the text.
        m_LastProblem = m_Listener.m_Problem + m_Tail;
        (void)m_Host.Box(m_LastProblem, plat::kMbOk);
    }
    return result;
}

// The operation comes in as an argument because m_OpCode is overwritten with the busy code at
// once; later decisions in this step must test code, not m_OpCode.
KxErrorT CalRun::LoadStep(int code) {
    m_OpCode = kOpLoading;
    NoteCalChange(m_Host);
    m_Listener.m_Problem = Format(kStrProblem, CalString(kStrLoadingFrom));
    m_Tail = CalString(kStrLoadedTail);
    m_Host.AlertStatus(kStrLoading);
    KxErrorT result = LoadCalibrations(code == kOpDefaults, code == kOpRevert, code == kOpRetrieve);
    // Idle is set before the result is examined, so the branches below only have to write a code
    // when they want a further step.
    m_OpCode = kOpIdle;
    if (result == kHeaderUninitialised) {
        std::string path = m_RetrievePath;
        const int answer = m_Host.HeaderDialog(path);
        if (answer == kHeaderRetrieve) {
            // The chosen path is kept only for this answer. Clearing m_bFailed drops the failures
            // of the abandoned attempt, which would otherwise raise the problem box after a good
            // second one.
            m_RetrievePath = path;
            m_OpCode = kOpRetrieve;
            m_Listener.m_bFailed = 0;
        } else if (answer == kHeaderDefaults) {
            m_OpCode = kOpDefaults;
            m_Listener.m_bFailed = 0;
        } else {
            Stack(result, KxErrToStr(result));
            m_Host.ErrorStatus(kStrLoadError);
        }
        RebuildArchiveName(code == kOpRetrieve);
        return result;
    }
    if (result) {
        Stack(result, KxErrToStr(result));
        m_Host.ErrorStatus(kStrLoadError);
        if (result != kEepromStatusTimeOut) {
            RebuildArchiveName(code == kOpRetrieve);
            return result;
        }
    }
    if (!result && code == kOpRetrieve) {
        if (m_Working.GetType() != CalibrationC::ENGINE) {
            const std::string text = "CalibrationC::ENGINE !=" +
                                     std::to_string(static_cast<unsigned>(m_Working.GetType()));
            m_Host.Log(" ERROR: ", std::string(kRunWhere) + text);
            Stack(kWrongCalType, text);
            (void)Ask(kStrWrongType, plat::kMbOk);
            m_Host.ErrorStatus(kStrLoadError);
            result = kWrongCalType;
        } else if (Ask(kStrRetrievedAskSave, plat::kMbYesNo) == plat::kIdYes) {
            m_OpCode = kOpSave;
        }
    } else if (!result) {
        // Reached by board loads, defaults and reverts, but not by retrieves. Answering No keeps
        // the record in its older version; Yes transforms it and queues a save.
        if (!m_Working.IsLatestVersion() &&
            Ask(kStrNotLatestLoad, plat::kMbYesNo) == plat::kIdYes) {
            const KxErrorT t = m_Working.Transform();
            if (t) {
                Stack(t, KxErrToStr(t));
                m_Host.ErrorStatus(kStrTransformError);
                return t;
            }
            m_OpCode = kOpSave;
        }
    }
    RebuildArchiveName(code == kOpRetrieve);
    // Mend: only a load that succeeded says so; a load ending with an error
    // (the tolerated EEPROM status time-out among them) showed as a success.
    if (!result && m_OpCode.load() == kOpIdle) m_Host.Status(kStrLoadedOk);
    return result;
}

KxErrorT CalRun::SaveStep(int code) {
    // These start with the working record's own values, so if the board cannot be read below, the
    // GUID comparison matches and raises no question. A successful read replaces them.
    GuidC engineGuid = m_Working.GetGUID();
    unsigned engineWrites = 0;
    unsigned engineClass = m_Working.GetClassVersion();
    unsigned engineSub = m_Working.GetSubClassVersion();
    m_OpCode = kOpSaving;
    m_Listener.m_Problem = Format(kStrProblem, CalString(kStrSavingTo));
    m_Tail = CalString(kStrSavedTail);
    m_Host.AlertStatus(kStrSaving);

    if (code != kOpArchive) {
        if (!m_EngineGuid.IsValid()) (void)m_EngineGuid.CreateGUID();
        KxErrorT r = GetControlDevices();
        if (r) {
            m_OpCode = kOpIdle;
            return r;
        }
        {
            // Reads what the board holds now, for comparison only. With no listener attached,
            // boards failing during this read are not added to the save's problem text.
            EngineCalibrationC engine(nullptr);
            engine.SetGUID(m_EngineGuid);
            engine.SetShutter(Shutter());
            engine.SetBallScrew(BallScrew());
            if (!LoadRecord(engine, nullptr)) {
                engineClass = engine.GetClassVersion();
                engineSub = engine.GetSubClassVersion();
                engineGuid = engine.GetGUID();
                engineWrites = engine.GetnEEpromWrites();
            }
            engine.SetShutter(nullptr);
            engine.SetBallScrew(nullptr);
        }
        // Frees the devices before the questions below, so the transport is not held while a box
        // waits for an answer; SaveCalibrations() attaches again.
        ReleaseControlDevices();

        if (m_Working.GetType() != CalibrationC::ENGINE) {
            (void)Ask(kStrWrongType, plat::kMbOk);
            return Cancelled();
        }
        if (!m_Working.IsLatestVersion()) {
            const int answer = Ask(kStrNotLatestSave, plat::kMbYesNoCancel);
            // No is the third way out: it skips the transform and goes on saving the record in its
            // present version.
            if (answer == plat::kIdCancel) return Cancelled();
            if (answer == plat::kIdYes) {
                const KxErrorT t = m_Working.Transform();
                if (t) {
                    m_OpCode = kOpIdle;
                    Stack(t, "from m_Calibrations.Transform()");
                    m_Host.ErrorStatus(kStrTransformError);
                    return t;
                }
                RebuildArchiveName(false);
            }
        }
        if ((engineClass != m_Working.GetClassVersion() ||
             engineSub != m_Working.GetSubClassVersion()) &&
            Ask(kStrVersionMismatch, plat::kMbYesNo) != plat::kIdYes)
            return Cancelled();
        // This has to come before SaveCalibrations(), which overwrites the working record's GUID
        // with m_EngineGuid and would remove the difference being tested.
        if (!SameGuid(engineGuid, m_Working.GetGUID()) &&
            Ask(kStrGuidMismatch, plat::kMbYesNo) != plat::kIdYes)
            return Cancelled();
        m_Working.SetnEEpromWrites(engineWrites);
        // Warns when fewer than 10 writes remain: 99990 leaves 10 and passes, 99991 leaves 9 and
        // asks. The first test is needed because the values are unsigned, and 100000 - 100001
        // would wrap to a huge number.
        if (engineWrites > kEepromWriteLimit || kEepromWriteLimit - engineWrites < 10) {
            LogModNS::LogWarning(kRunWhere, "EEPROM write limit exceeded.");
            if (Ask(kStrWriteLimit, plat::kMbOkCancel) == plat::kIdCancel) return Cancelled();
        }
    }

    bool declined = false;
    const KxErrorT result = SaveCalibrations(code == kOpArchive, declined);
    m_OpCode = kOpIdle;
    if (declined) return Cancelled();
    if (result) {
        m_Host.ErrorStatus(kStrSaveError);
        return result;
    }
    NoteCalChange(m_Host);
    m_Host.Status(kStrSavedOk);
    return result;
}

KxErrorT CalRun::LoadCalibrations(int defaults, int revert, int fromFile) {
    if (revert && !m_bHaveRevert) {
        m_Host.Log(" WARNING: ", std::string(kLoadWhere) +
                                     "Revertion data invalid ignoring request to revert values");
        return KxErrors::e_NoError;
    }
    if (!m_EngineGuid.IsValid()) (void)m_EngineGuid.CreateGUID();
    if (const KxErrorT r = GetControlDevices()) return r;
    // The load works on this copy, so a failed one leaves m_Working and m_Revert as they were.
    EngineCalibrationC temp(&m_Listener);
    KxErrorT result = KxErrors::e_NoError;
    KxErrorT guidFailure = KxErrors::e_NoError;
    std::string guidText;
    if (revert) {
        temp = m_Revert;
    } else if (defaults) {
        temp.SetIsDefaultValues(1);
    } else {
        temp.SetGUID(m_EngineGuid);
        temp.SetShutter(Shutter());
        temp.SetBallScrew(BallScrew());
        result = LoadRecord(temp, fromFile ? m_RetrievePath.c_str() : nullptr);
        // Only a board read has its GUIDs verified. The failure is kept apart from result so that
        // the record is still accepted below.
        if (!result && !fromFile) {
            Kxstrstream report;
            const KxErrorT v = temp.VerifyGUIDs(report, 0, 0, 0);
            if (v) {
                guidText = report.str();
                m_Host.Log(" WARNING: ",
                           std::string(kLoadWhere) +
                               "At least one GUID is invalid or out of date:" + guidText);
                guidFailure = v;
            }
        }
        // Takes over the GUID found in the record, whether from board or file; otherwise the one
        // held or created above stays in use for later saves.
        if (!result && temp.GetGUID().IsValid()) m_EngineGuid = temp.GetGUID();
    }
    temp.SetShutter(nullptr);
    temp.SetBallScrew(nullptr);
    ReleaseControlDevices();
    m_Host.Log(" INFO: ", std::string(kLoadWhere) + "calpage GUID = " + GuidText(m_EngineGuid));

    if (result) Stack(result, "from m_Calibrations.Load()", kLoadWhere);
    // A status time-out still delivers the record, though its error is returned. The revert copy
    // is taken after the listener is cleared and now equals what was just loaded, including after
    // a retrieve.
    if (!result || result == kEepromStatusTimeOut) {
        m_Working = temp;
        m_Working.SetConfirmErrorListener(nullptr);
        m_bHaveRevert = 1;
        m_Revert = m_Working;
        // Turned into the result only after the copy: the values are in use and displayed, yet the
        // caller sees an error. guidFailure is set only when result was zero, so no earlier error
        // is lost.
        if (guidFailure) {
            result = guidFailure;
            Stack(result, Format(kStrGuidsInvalid, guidText), kLoadWhere);
        }
    }
    m_Host.ShowCalibration();
    m_Host.Pause(500);
    if (!result) {
        std::ostringstream os;
        os << m_Working;
        m_Host.Log(" INFO: ", std::string(kLoadWhere) + os.str());
    }
    return result;
}

KxErrorT CalRun::SaveCalibrations(int toFile, bool& declined) {
    declined = false;
    if (const KxErrorT r = GetControlDevices()) return r;
    m_Host.Log(" INFO: ", std::string(kSaveWhere) + "calpage GUID = " + GuidText(m_EngineGuid));
    m_Working.SetGUID(m_EngineGuid);
    m_Working.SetConfirmErrorListener(&m_Listener);
    m_Working.SetBallScrew(BallScrew());
    m_Working.SetShutter(Shutter());
    KxErrorT result = KxErrors::e_NoError;
    if (toFile) {
        result = m_Working.Save(m_ArchivePath.c_str());
    } else {
        // Default values need an explicit Yes, but only on the way to the board; an archive file
        // is written without asking.
        if (m_Working.IsDefaultValues()) {
            if (Ask(kStrSaveDefaults, plat::kMbYesNo) != plat::kIdYes) {
                declined = true;
            } else {
                m_Host.Log(" WARNING: ", std::string(kSaveWhere) +
                                             "User elected to save default values to engine");
            }
        }
        if (!declined) {
            result = m_Working.Save(nullptr);
            if (result) m_Working.SetIsDefaultValues(0);
        }
    }
    if (result) {
        Stack(result, "from m_Calibrations.Save()", kSaveWhere);
    } else if (!declined) {
        m_bHaveRevert = 1;
        m_Revert = m_Working;
    }
    ReleaseControlDevices();
    // The working record outlives this call, so it must not keep pointers to device objects or the
    // listener.
    m_Working.SetBallScrew(nullptr);
    m_Working.SetShutter(nullptr);
    m_Working.SetConfirmErrorListener(nullptr);
    // A failed or declined save leaves plotter.cfg alone. Otherwise the outcome of that update
    // becomes the save's result, even though the calibration is already written.
    if (result || declined) return result;
    return UpdatePlotterCfg();
}

KxErrorT CalRun::UpdatePlotterCfg() {
    KxCString folder(m_PlotterFolder.c_str());
    if (m_PlotterFolder.empty()) {
        if (const KxErrorT r = CKxAppUtils::GetModulePath(folder, true)) return r;
    }
    const KxCString name("plotter"), ext("cfg");
    KxCString path;
    CKxAppUtils::MakePath(path, nullptr, &folder, &name, &ext);
    KxReadCfgC cfg;
    double old = 0;
    KxErrorT r = cfg.OpenFileName(path);
    bool read = false;
    if (!r) {
        r = cfg.ReadToken("MIN_FRONT_GAP", &old, 1, 0);
        // Error 2007 does not stop the update: the old value is taken as 0 and the token is
        // written anyway.
        if (r == KxErrors::KxErrorT(2007)) {
            old = 0;
            r = KxErrors::e_NoError;
        }
        read = !r;
    }
    const double now = m_Working.GetPlateInClampLengthMM();
    if (!r) r = cfg.WriteToken("MIN_FRONT_GAP", &now, 1, 0);
    // The close is attempted on every path, with 1 only if the read went through, and its error
    // counts only when there was no earlier one.
    const KxErrorT closed = cfg.CloseFile(read ? 1 : 0);
    if (!r) r = closed;
    if (r) {
        Stack(r, "while saving to: plotter.cfg", kSaveWhere);
        return r;
    }
    std::ostringstream line;
    line << kSaveWhere << "MIN_FRONT_GAP modified from: " << old << ", to: " << now
         << ", in file: " << static_cast<const char*>(path);
    m_Host.Log(" INFO: ", line.str());
    return r;
}

KxErrorT CalRun::GetControlDevices() {
    CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
    CTransportBusParams* bus = nullptr;
    KxErrorT r = host ? host->GetTransportBusParams(&bus) : KxErrors::e_NullObjectProvided;
    if (r) {
        Stack(r, "from GetTransportBusParams().", kDevicesWhere);
        return r;
    }
    BuslinkC* transport = nullptr;
    if ((r = bus->Attach(&transport, 0, 0, 0))) {
        Stack(r, "while attaching to Transport Bus.", kDevicesWhere);
        return r;
    }
    // Stored before Init() because ReleaseControlDevices() does nothing while this pointer is
    // null, and the failure path below depends on it.
    m_pTransport = transport;
    // The provider's third argument is the event that ends its waits for
    // the devices early (it takes no log hook): the test's end event, so
    // that a cancel is not held up by a device that never comes ready.
    if ((r = m_Provider.Init(*transport, kProviderFlags, m_hCancel))) {
        Stack(r, "while initialising CAN devices.", kDevicesWhere);
        // Detach again: a failed start of the devices would otherwise leave
        // the transport held after the run, and the next operation could not
        // attach it.
        ReleaseControlDevices();
        return r;
    }
    return r;
}

// Can be called repeatedly, as the destructor may do after a normal release: the null pointer ends
// it early. Devices are stopped and destroyed while the transport is still attached; detaching
// comes last.
void CalRun::ReleaseControlDevices() {
    if (!m_pTransport) return;
    (void)m_Provider.StopDevices(static_cast<KxControlObjectProviderC::FlagsT>(kProviderFlags), 0);
    (void)m_Provider.DestroyObjects();
    if (CRigbenchParams* host = CRigbenchParams::GetRigbenchParams()) {
        CTransportBusParams* bus = nullptr;
        if (!host->GetTransportBusParams(&bus) && bus) (void)bus->Detach();
    }
    m_pTransport = nullptr;
}

void CalRun::RebuildArchiveName(bool fromFile) {
    int day = m_Day, month = m_Month, year = m_Year;
    if (!day) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        // A day of 0 selects today's local date. tm_mon counts from 0 and tm_year from 1900, so
        // both are shifted; 7 March 2024 becomes "07032024".
        day = local.tm_mday;
        month = local.tm_mon + 1;
        year = local.tm_year + 1900;
    }
    char date[32];
    std::snprintf(date, sizeof date, "%02d%02d%04d", day, month, year);
    KxCString drive, folder, name;
    // Drive and folder come from the present archive path, so only the file name and extension
    // change.
    CKxAppUtils::SplitPath(KxCString(m_ArchivePath.c_str()), &drive, &folder, nullptr, nullptr);
    if (fromFile) {
        CKxAppUtils::SplitPath(KxCString(m_RetrievePath.c_str()), nullptr, nullptr, &name, nullptr);
    } else {
        // Dots become underscores, which keeps version dots from looking like an extension.
        // "4.2.1" with identity "E12" and the date above gives "E12_4_2_1_enginecal_07032024".
        std::string version = m_Version;
        for (char& c : version)
            if (c == '.') c = '_';
        name =
            (std::string(m_Working.GetIdentity()) + "_" + version + "_enginecal_" + date).c_str();
    }
    const KxCString ext("txt");
    KxCString path;
    CKxAppUtils::MakePath(path, &drive, &folder, &name, &ext);
    m_ArchivePath = static_cast<const char*>(path);
    m_Host.ArchivePathChanged();
}

} // namespace calpage
