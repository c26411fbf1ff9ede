#include "KxImagerClient.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "KxErrorC.h"
#include "KxMessageQueue.h"
#include "KxModulePaths.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "platform/process.h"
#include "platform/system_info.h"

using KxErrors::KxErrorT;

const char* const ImagerUserC::IMAGE_CONTROL_FOLDER = "Image Control";

namespace {

constexpr KxErrorT kUnableToCreateProcess = KxErrors::KxErrorT(2039);
constexpr KxErrorT kImagerHasDied = KxErrors::KxErrorT(2207);
constexpr KxErrorT kProcessHasDied = KxErrors::KxErrorT(2999);
constexpr KxErrorT kToldToDie = KxErrors::KxErrorT(33338);
constexpr KxErrorT kUniqueNameFailed = KxErrors::KxErrorT(2064);
constexpr KxErrorT kFailedToOpenFile = KxErrors::KxErrorT(1001);
constexpr KxErrorT kDiskWriteFailure = KxErrors::KxErrorT(2009);
constexpr KxErrorT kFailedToWriteFile = KxErrors::KxErrorT(2055);
constexpr KxErrorT kTransportSendFailed = KxErrors::KxErrorT(33283);
constexpr uint32_t kSendTimeoutMs = 2000;
constexpr uint32_t kReceiveTimeoutMs = 2000;
constexpr unsigned long kStartPollMs = 200;
constexpr unsigned long kStopPollMs = 10;
constexpr uint32_t kIdleWaitMs = 200;             // the listener's wait once the imager ended
constexpr unsigned long kStartPolls = 300;        // 60 s of start polls
constexpr unsigned long kStopAllowanceMs = 60000; // then the user is asked
constexpr unsigned kPacketStringSize = 257;
constexpr const char* kStartWhere = "ImagerUserC::StartImager(): ";
constexpr const char* kStopWhere = "ImagerUserC::StopImager(): ";
constexpr const char* kExposeWhere = "ImagerUserC::StartExpose(): ";
constexpr const char* kRunWhere = "ImagerUser::run(): ";

std::string OsErrorText() {
    return KxErrToStr(KxErrors::KxOSErrorCode(plat::last_error()));
}

void Push(const char* where, KxErrorT code, const std::string& reason) {
    (void)KxErrorC::Stack(where, code, reason.c_str());
}

void Log(unsigned level, const std::string& text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, level) << text << std::endl;
}

std::string Format(const char* format, const char* program) {
    std::vector<char> buf(std::strlen(format) + 2 * std::strlen(program) + 1);
    std::snprintf(buf.data(), buf.size(), format, program, program);
    return buf.data();
}

std::string ApplicationName() {
    KxCString name;
    return CKxAppUtils::GetModuleName(name, true) == KxErrors::e_NoError ? std::string(name)
                                                                         : std::string();
}

bool HasQuote(const char* text) {
    return text && std::strchr(text, '"');
}

// The priority class among process creation flags as the nice level the
// imager runs at (0: the caller's, also for the normal class).
int NiceOfPriorityClass(int32_t flags) {
    const auto f = static_cast<uint32_t>(flags);
    if (f & plat::kIdlePriorityClass) return 19;
    if (f & plat::kBelowNormalPriorityClass) return 10;
    if (f & plat::kAboveNormalPriorityClass) return -5;
    if (f & plat::kHighPriorityClass) return -10;
    if (f & plat::kRealtimePriorityClass) return -15;
    return 0;
}

void RemoveFiles(const std::string& a, const std::string& b) {
    if (!a.empty()) std::remove(a.c_str());
    if (!b.empty()) std::remove(b.c_str());
}

} // namespace

ImagerUserC::ImagerUserC() : ImagerUserC("imager.exe", nullptr) {}

ImagerUserC::ImagerUserC(const char* program, const char* whoAmIName)
    : KxThreadC(nullptr, nullptr, 0xFFFFFFFFul, 0), m_WhoAmIName(whoAmIName) {
    if (program) {
        m_pProgram = new char[std::strlen(program) + 1];
        std::strcpy(m_pProgram, program);
    }
}

ImagerUserC::~ImagerUserC() {
    (void)stop();
    delete[] m_pProgram;
}

void ImagerUserC::CloseImagerHandles() {
    std::shared_ptr<plat::ProcessHandle> closed;
    std::lock_guard<std::mutex> hold(m_ImagerLock);
    closed.swap(m_Imager);
}

std::shared_ptr<plat::ProcessHandle> ImagerUserC::Imager() const {
    std::lock_guard<std::mutex> hold(m_ImagerLock);
    return m_Imager;
}

KxErrorT ImagerUserC::StartImager(const ImagerStartDataC& data) {
    if (Imager()) return KxErrors::e_NoError;
    m_Text = data.m_Text;
    m_ControlTemplate = data.m_ControlTemplate;
    m_ParentCommsID = data.m_ParentCommsID;
    m_ChildCommsID = data.m_ChildCommsID;
    m_DeviceIndex = data.m_DeviceIndex;
    m_CreationFlags = data.m_CreationFlags;

    const char* program = m_pProgram ? m_pProgram : "";
    const std::string pid = std::to_string(m_ParentCommsID), id = std::to_string(m_ChildCommsID);
    // Mend: a path holding a double quote is refused (2006). The imager
    // reads the path between double quotes, so such a path could not be told
    // apart from its end and the imager would read another file.
    if (HasQuote(m_ControlTemplate) || HasQuote(program)) {
        Push(kStartWhere, KxErrors::e_BadCommandLineArguments,
             std::string("Refusing a path that holds a double quote: ") +
                 (HasQuote(program) ? program : static_cast<const char*>(m_ControlTemplate)));
        return KxErrors::e_BadCommandLineArguments;
    }
    const std::string commandLine = std::string(program) + " -pid " + pid + " -id " + id + " -nip" +
                                    " -pr " + "\"" + static_cast<const char*>(m_ControlTemplate) +
                                    "\"";
    Log(0, std::string(" INFO: ") + kStartWhere + "About to launch process: " + commandLine);

    // Mend: the listener of an earlier imager is stopped before the queue is
    // opened, not after the new imager was started. It closes the queue when
    // it ends, and would close the queue just opened for this imager. Its
    // error ends the start; the queue is not open yet.
    if (const KxErrorT r = stop()) {
        Push(kStartWhere, r, "while starting thread");
        return r;
    }

    if (const KxErrorT r = VdOpenComms(m_ParentCommsID)) {
        Push(kStartWhere, r, "VdOpenComms() failed");
        return r;
    }
    plat::ProcessOptions options;
    options.nice = NiceOfPriorityClass(m_CreationFlags);
    std::shared_ptr<plat::ProcessHandle> imager =
        plat::start_process({program, "-pid", pid, "-id", id, "-nip", "-pr",
                             std::string(static_cast<const char*>(m_ControlTemplate))},
                            options);
    {
        std::lock_guard<std::mutex> hold(m_ImagerLock);
        m_Imager = imager;
    }
    if (!imager) {
        Push(kStartWhere, kUnableToCreateProcess,
             std::string("While creating process: ") + program + " " + OsErrorText());
        VdCloseComms();
        return kUnableToCreateProcess;
    }

    m_bDied = 0;
    // Mend: the stopping flag is cleared for the new imager. A stop whose
    // listener had already ended leaves it set, and the new imager's death
    // would then go unreported.
    m_bStoppingImager = 0;
    m_ListenerStatus = KxErrors::e_NoError;
    if (const KxErrorT r = start()) {
        Push(kStartWhere, r, "while starting thread");
        // Mend: the imager just started is ended and its handle closed. Left
        // set, it would make the next start return 0 at once having done
        // nothing, with an imager that nobody listens to still running.
        imager->terminate(static_cast<uint32_t>(kToldToDie));
        CloseImagerHandles();
        VdCloseComms();
        return r;
    }

    for (unsigned long n = 0; IsAlive() && !m_bReady.load();) {
        (void)SleepEx(kStartPollMs, false);
        if (m_bDied.load()) {
            Push(kStartWhere, kImagerHasDied, "While waiting for imager to start");
            // Mend: the dead imager's handle is closed. Left set, it would
            // make the next start return 0 at once with no imager running.
            CloseImagerHandles();
            VdCloseComms();
            return kImagerHasDied;
        }
        if (++n >= kStartPolls && !m_bReady.load()) {
            Push(kStartWhere, KxErrors::e_CommandTimedOut, "While waiting for imager to start");
            (void)StopImager();
            VdCloseComms();
            return KxErrors::e_CommandTimedOut;
        }
    }
    if (!m_bReady.load()) {
        // Mend: the listener ended before the imager said it was ready. The
        // start fails (0 reported a start that did not happen) and the
        // imager, which nobody listens to and no quit can reach once the
        // queue is closed, is ended.
        KxErrorT r = m_ListenerStatus.load();
        if (r == KxErrors::e_NoError || m_bDied.load()) r = kImagerHasDied;
        Push(kStartWhere, r,
             "While waiting for imager to start: the listener ended before the imager was ready");
        imager->terminate(static_cast<uint32_t>(kToldToDie));
        CloseImagerHandles();
        VdCloseComms();
        return r;
    }
    return KxErrors::e_NoError;
}

void ImagerUserC::ImagerGone(KxErrorT code) {
    const std::string text = std::string(m_pProgram ? m_pProgram : "") + " " + OsErrorText();
    Log(0, std::string(" ERROR: ") + kRunWhere + text);
    Push(kRunWhere, code, text);
    m_bStoppingImager = 1;
    NotifyImagerDied(text.c_str());
    m_bDied = 1;
}

KxErrorT ImagerUserC::run() {
    m_bReady = 0;
    KxErrorT status = KxErrors::e_NoError;
    char text[KX_MESSAGE_TEXT_SIZE];
    char first[kPacketStringSize], second[kPacketStringSize];
    // One message of the queue to its listener; an error is left in status,
    // which ends the loop.
    auto take = [&](uint32_t timeoutMs) {
        const KxErrorT received = VdReceiveMessage(text, sizeof text, timeoutMs);
        if (received == KxErrors::e_CommandTimedOut) return;
        if (received != KxErrors::e_NoError) {
            Push(kRunWhere, received,
                 std::string("VdReceiveMessage() returned: ") + KxErrToStr(received));
            status = received;
            return;
        }
        KxErrors::KxMessagePacketT packet{0, 0, 0, 0, first, sizeof first, second, sizeof second};
        first[0] = second[0] = 0;
        if (const KxErrorT r = KxExtractMessagePacketN(text, strnlen(text, sizeof text), &packet)) {
            Push(kRunWhere, r, std::string("VdReceiveMessage() returned: ") + KxErrToStr(r));
            status = r;
            return;
        }
        if (packet.nClass == 0 && packet.nCode == 0) {
            m_bReady = 1;
            status = NotifyImagerMessage(packet);
        } else if (packet.nClass == 0 && packet.nCode == 194 && !m_WhoAmIName.IsEmpty()) {
            status = ReplyWhoAmI(m_WhoAmIName);
        } else if ((packet.nClass == 1 || packet.nClass == 2) && m_bStoppingImager.load()) {
            Log(0, std::string(" WARNING: ") + kRunWhere +
                       "m_bStoppingImager defined ignoring: " + text);
        } else {
            status = NotifyImagerMessage(packet);
        }
    };
    while (!IsEndEventSignalled() && status == KxErrors::e_NoError) {
        // Mend: the pass works on a reference of its own. A stop on the
        // caller's thread closes the handle without waiting for this thread,
        // and would otherwise free the process object while it is polled.
        const std::shared_ptr<plat::ProcessHandle> imager = Imager();
        const unsigned long polled = imager ? WaitForSingleObject(imager.get(), 0) : 0x102;
        if (polled == 1) break;
        bool idle = false; // the imager has ended, or cannot be watched
        if (polled == 0 || polled == 0x80) {
            if (!m_bStoppingImager.load()) ImagerGone(kProcessHasDied);
            idle = true;
        } else if (polled != 0x102) {
            if (!m_bStoppingImager.load()) ImagerGone(KxErrors::KxOSErrorCode(plat::last_error()));
            idle = true;
        } else if (!imager && (m_bDied.load() || m_bStoppingImager.load())) {
            // Mend: the imager died (or is being stopped) and its handle and
            // queue are already closed: idle until told to end. A receive on
            // the closed queue would push its failure over "Imager has died"
            // and end the listener.
            idle = true;
        } else {
            take(kReceiveTimeoutMs);
        }
        (void)SleepEx(0, false);
        // Mend: once the imager has ended (being stopped, or died) every pass
        // would find it ended at once, and a bare yield spins a processor
        // until the listener is told to end: wait for that a while instead.
        if (plat::Waitable* end = GetEndEvent(); idle && end) (void)plat::wait(*end, kIdleWaitMs);
    }
    m_ListenerStatus = status;
    VdCloseComms();
    m_bStoppingImager = 0;
    return KxErrors::e_NoError;
}

KxErrorT ImagerUserC::StopImager() {
    m_bStoppingImager = 1;
    if (const KxErrorT r = Send(3, 5, m_ChildCommsID, nullptr, nullptr))
        Push(kStopWhere, r, std::string("SendMessage() returned: ") + KxErrToStr(r));
    KxErrorT result = Send(3, 134, m_ChildCommsID, nullptr, nullptr);
    if (result != KxErrors::e_NoError) {
        Push(kStopWhere, result, std::string("SendMessage() returned: ") + KxErrToStr(result));
    } else {
        const char* program = m_pProgram ? m_pProgram : "";
        unsigned long allowance = kStopAllowanceMs;
        const std::shared_ptr<plat::ProcessHandle> imager = Imager();
        for (;;) {
            uint32_t w = plat::kWaitFailed;
            if (imager) {
                plat::Waitable* end = GetEndEvent();
                w = end ? plat::wait_multiple({imager.get(), end}, false, 0)
                        : plat::wait(*imager, 0);
            } else {
                // No imager process: there is no handle to wait on, and the
                // wait fails as it does for an invalid handle.
                plat::set_last_error(plat::kErrInvalidHandle);
            }
            if (w == plat::kWaitObject0) {
                Log(0, std::string(" INFO: ") + kStopWhere +
                           "Imager Thread signalled so process has died");
                break;
            }
            if (w == plat::kWaitObject0 + 1) {
                Log(0, std::string(" WARNING: ") + kStopWhere +
                           "Signalled to die while still monitoring the imager process, the imager "
                           "process may still "
                           "be active.");
                result = kToldToDie;
                Push(kStopWhere, result,
                     "While monitoring imager process. The imager process may still be active.");
                break;
            }
            if (w != plat::kWaitTimeout) {
                result = KxErrors::KxOSErrorCode(plat::last_error());
                Log(0, std::string(" WARNING: ") + kStopWhere +
                           "Error waiting on handle monitoring the imager process, the imager "
                           "process may still be "
                           "active.");
                Push(kStopWhere, result,
                     "While monitoring imager process. The imager process may still be active.");
                break;
            }
            plat::sleep_ms(kStopPollMs);
            allowance = allowance > kStopPollMs ? allowance - kStopPollMs : 0;
            if (allowance > 0) continue;
            const std::string ask = Format("The program %s did not die in time. It could be it is "
                                           "waiting for user input, do you want to "
                                           "continue waiting for the program %s to end?\n \nBy "
                                           "clicking No, an attempt will be made to kill the "
                                           "process.",
                                           program);
            if (plat::message_box(ask, ApplicationName(),
                                  plat::kMbYesNo | plat::kMbIconWarning | plat::kMbTaskModal) ==
                plat::kIdYes) {
                allowance = kStopAllowanceMs;
                continue;
            }
            if (imager && imager->terminate(static_cast<uint32_t>(kToldToDie))) {
                result = KxErrors::e_CommandTimedOut;
            } else {
                result = KxErrors::KxOSErrorCode(plat::last_error());
                plat::message_box(
                    Format(
                        "Failed to kiil the program %s.\n \nCeck your task manager to ensure the "
                        "program %s is properly removed from the system.",
                        program),
                    ApplicationName(), plat::kMbOk | plat::kMbIconWarning | plat::kMbTaskModal);
            }
            if (result != KxErrors::e_NoError)
                Push(kStopWhere, result, "timed out waiting for imager to die");
            break;
        }
    }
    (void)NotifyEnd();
    CloseImagerHandles();
    return result;
}

KxErrorT ImagerUserC::Send(int msgClass, int msgCode, int value, const char* first,
                           const char* second) {
    KxErrors::KxMessagePacketT packet{msgClass,
                                      msgCode,
                                      m_ParentCommsID,
                                      value,
                                      const_cast<char*>(first),
                                      0,
                                      const_cast<char*>(second),
                                      0};
    return SendMessage(packet);
}

KxErrorT ImagerUserC::SendMessage(KxErrors::KxMessagePacketT& packet) {
    packet.nSenderID = m_ParentCommsID;
    char text[KX_MESSAGE_TEXT_SIZE];
    if (const KxErrorT r = KxCreateMessageFromPacket(&packet, text, sizeof text)) return r;
    return VdSendMessage(text, kSendTimeoutMs, m_ChildCommsID);
}

KxErrorT ImagerUserC::ReplyWhoAmI(const char* name) {
    KxCString programName;
    CKxAppUtils::SplitPath(KxCString(m_pProgram), nullptr, nullptr, &programName, nullptr);
    const std::string reply = std::string(name ? name : "") + "_" + std::to_string(m_DeviceIndex) +
                              "_" + static_cast<const char*>(programName);
    return Send(0, 194, 0, reply.c_str(), "");
}

KxErrorT ImagerUserC::ReplyCopyInfo(unsigned copy, unsigned copies, unsigned jobId) {
    const std::string counts = std::to_string(copy) + ";" + std::to_string(copies);
    return Send(0, 144, static_cast<int>(jobId + m_ChildCommsID), "", counts.c_str());
}

KxErrorT ImagerUserC::StartExpose(const ICFC::ExposeInfoC& settings, std::ostream& controlFileName,
                                  std::ostream& jobFileName) {
    KxCString folder = m_ControlFolder;
    if (folder.IsEmpty()) {
        KxCString programFolder, sub = IMAGE_CONTROL_FOLDER;
        (void)CKxAppUtils::GetModulePath(programFolder, true);
        CKxAppUtils::MakePath(folder, nullptr, &programFolder, &sub, nullptr);
    }
    // Mend: a missing image path, or a path holding a double quote, is
    // refused (2006). The job line quotes both paths, and a double quote
    // would end the path early in the imager's reading of it.
    if (!settings.m_pImagePath || HasQuote(settings.m_pImagePath) || HasQuote(folder) ||
        HasQuote(m_ControlTemplate)) {
        Push(kExposeWhere, KxErrors::e_BadCommandLineArguments,
             std::string("Refusing a missing image path or a path that holds a double quote: ") +
                 (settings.m_pImagePath ? settings.m_pImagePath : "(none)"));
        return KxErrors::e_BadCommandLineArguments;
    }
    (void)CKxAppUtils::MakeFolder(folder);
    KxCString base, icfExt = "icf", txtExt = "txt";
    CKxAppUtils::SplitPath(m_ControlTemplate, nullptr, nullptr, &base, nullptr);

    KxCString icfTemplate, txtTemplate;
    CKxAppUtils::MakePath(icfTemplate, nullptr, &folder, &base, &icfExt);
    CKxAppUtils::MakePath(txtTemplate, nullptr, &folder, &base, &txtExt);
    const std::string controlFile(CKxAppUtils::MakeUniqueName(icfTemplate));
    if (controlFile.empty()) {
        Push(kExposeWhere, kUniqueNameFailed, "Failed to create unique icf");
        return kUniqueNameFailed;
    }
    const std::string jobFile(CKxAppUtils::MakeUniqueName(txtTemplate));
    if (jobFile.empty()) {
        // The control file's name was taken by creating it: give it back.
        RemoveFiles(controlFile, "");
        Push(kExposeWhere, kUniqueNameFailed, "Failed to create unique job file");
        return kUniqueNameFailed;
    }

    ICFC icf(m_ControlTemplate);
    if (const KxErrorT r = icf.Save(controlFile.c_str(), settings)) {
        RemoveFiles(controlFile, jobFile);
        Push(kExposeWhere, r, "From icf.Save()");
        return r;
    }
    controlFileName << controlFile << '\0';
    jobFileName << jobFile << '\0';

    std::ofstream job(jobFile, std::ios::trunc);
    if (!job) {
        Push(kExposeWhere, kFailedToOpenFile, "Failed to open: " + jobFile);
        RemoveFiles(controlFile, jobFile);
        return kFailedToOpenFile;
    }
    // One line; the imager's files end their lines with CR LF.
    job << "-jobid " << settings.m_JobId << " -fl \"" << settings.m_pImagePath << "\" -pr \""
        << controlFile << "\"\r\n";
    job.flush();
    if (!job) {
        Push(kExposeWhere, kDiskWriteFailure, "Failed writing to: " + jobFile);
        job.close();
        RemoveFiles(controlFile, jobFile);
        return kFailedToWriteFile;
    }
    job.close();

    if (Send(3, 135, static_cast<int>(settings.m_JobId + m_ChildCommsID), jobFile.c_str(), "") !=
        KxErrors::e_NoError) {
        Push(kExposeWhere, kTransportSendFailed,
             "Failed sending command to imager for: " + jobFile);
        RemoveFiles(controlFile, jobFile);
        return kTransportSendFailed;
    }
    return KxErrors::e_NoError;
}

std::ostream& operator<<(std::ostream& os, const KxErrors::KxMessagePacketT& packet) {
    char text[KX_MESSAGE_TEXT_SIZE];
    if (KxCreateMessageFromPacket(&packet, text, sizeof text) == KxErrors::e_NoError)
        os << text;
    else
        os << "Could not create message from packet";
    return os;
}

KxLogStreamC& operator<<(KxLogStreamC& log, const KxErrors::KxMessagePacketT& packet) {
    if (log.IsValidDebugLevel()) log.GetOstream() << packet;
    return log;
}
