/*
 * Builds the status tree in nested steps. Scan clears the tree, writes the root line, then has
 * AddHardware fill the hardware group and AddFiles the software group. AddHardware opens one
 * transport after another; for each, AddControlDevices starts a CAsyncVersion thread per device
 * and collects the results, and AddDeviceResults turns them into items. Device threads never touch
 * the tree: each writes its own m_Result, which is copied after the thread has ended. Most
 * failures become text in the tree or in the log instead of stopping the scan. Bus, provider and
 * threads are released in a fixed order, because the threads hold raw pointers to the provider's
 * devices.
 */
#include "StatusScan.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

#include "Buslink.h"
#include "BallScrew.h"
#include "ControlObjectProvider.h"
#include "KxBallScrew.h"
#include "Laser.h"
#include "Shutter.h"
#include "Spinner.h"
#include "EngineCalibration.h"
#include "EngineStats.h"
#include "KxAppUtils.h"
#include "KxErrorC.h"
#include "KxLogStream.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "reportkit/ReportText.h"
#include "rigbench/Rigbench.h"

using namespace KxErrors;
using reportkit::CReportItem;
using reportkit::CReportTree;

namespace statuspage {

namespace {

constexpr const char* kRunWhere = "CstatuspagePage::CstatuspageView::CAsyncVersion::run(): ";
constexpr const char* kDevicesWhere = "CstatuspagePage::CstatuspageView::AddControlDevices(): ";
constexpr const char* kHardwareWhere = "CstatuspagePage::CstatuspageView::AddHardware():";
constexpr const char* kFilesWhere = "CstatuspagePage::CstatuspageView::AddFiles(): ";
// Marks a code that carries a system error number in its low bits: 0x20000002 is system error 2.
constexpr uint32_t kSystemBit = 0x20000000u;
// All of the low 16 bits except 0x2000. Init and StopDevices get the same mask, so what is started
// is also what is stopped.
constexpr unsigned kAllDevices = 0xDFFF;

// Clears the system bit, so that 0x20000079 and 121 compare equal.
uint32_t Bare(KxErrorT code) {
    return static_cast<uint32_t>(code) & ~kSystemBit;
}

std::string CodeText(KxErrorT code) {
    std::ostringstream text;
    text << code;
    return text.str();
}

// Replaces the first "%s" by plain text search, not by printf, so a percent sign inside the value
// is harmless. "%s Board" with "Main" gives "Main Board"; a format without "%s" comes back
// unchanged.
std::string Fill(const std::string& format, const std::string& value) {
    const std::size_t at = format.find("%s");
    if (at == std::string::npos) return format;
    return format.substr(0, at) + value + format.substr(at + 2);
}

// The item itself first, then its subtree depth first.
CReportItem* FindInSubtree(CReportItem* item, const std::string& text) {
    // The comparison is exact and includes the starting item, so a label equal to the transport's
    // own text finds the transport itself.
    if (item->GetText() == text) return item;
    for (const auto& child : item->Children())
        if (CReportItem* found = FindInSubtree(child.get(), text)) return found;
    return nullptr;
}

} // namespace

// Compares the whole code, so a listed number that carries the system bit is not matched and
// passes through like any other code, including 0. Callers then need to test for e_CommandTimedOut
// alone.
KxErrorT NormaliseTimeOut(KxErrorT code) {
    switch (static_cast<uint32_t>(code)) {
    case 2013:
    case 20751:
    case 21027:
    case 21277:
    case 21533:
    case 21779:
    case 22302:
    case 22550:
    case 22798:
    case 23061:
    case 23325:
    case 23569:
    case 23839:
    case 32801:
        return e_CommandTimedOut;
    default:
        break;
    }
    return code;
}

// --- CAsyncVersion ---------------------------------------------------------------

CAsyncVersion::CAsyncVersion(BasicControlObjectC* device, const char* name, unsigned long statusMS,
                             unsigned long contentsMS, bool full, const ScanStringsT& strings,
                             LogFnT log)
    : KxThreadC(nullptr, nullptr, 0xFFFFFFFFul, 0), m_pDevice(device), m_StatusMS(statusMS),
      m_ContentsMS(contentsMS), m_bFull(full), m_Strings(strings), m_Log(std::move(log)) {
    // The name is also the key by which AddControlDevices finds the device again, so it must stay
    // as given there. The strings are held by reference and must outlive the thread.
    m_Result.name = name;
}

// The thread is stopped first, because run() may still be using the EEPROM buffer that is freed
// next.
CAsyncVersion::~CAsyncVersion() {
    (void)stop();
    delete[] m_pEeprom;
}

// Sorts the device's answer into three cases. A time-out is returned without an entry on the error
// stack; 20482 and 20516 are stacked and returned; any other code, 0 or not, counts as a status
// that was read, so its text is handed out and the result is 0. The text is left untouched in the
// first two cases.
KxErrorT CAsyncVersion::GetStatus(std::string& text) {
    const KxErrorT rc = NormaliseTimeOut(m_pDevice->GetStatus(m_StatusMS, nullptr));
    m_Status = rc;
    if (rc == e_CommandTimedOut) return rc;
    if (static_cast<uint32_t>(rc) == 20482 || static_cast<uint32_t>(rc) == 20516) {
        (void)KxErrorC::Stack("CAsyncVersion::GetStatus(): ", rc, "m_pObject->GetStatus() failed ");
        return rc;
    }
    text = CodeText(rc);
    return e_NoError;
}

// Works in stages, each needing the one before: status, then firmware version, then with full
// details the calibration and statistics. A failure sets the texts and image that the tree shows,
// and the result line is put together in either case.
KxErrorT CAsyncVersion::run() {
    const std::string& name = m_Result.name;
    const bool shutter = strcasecmp(name.c_str(), "shutter") == 0;
    // Starts from the success picture; the failure branches below replace it.
    m_Result.image = shutter ? kImgShutterOk : kImgDeviceOk;
    m_Log(" INFO: ", kRunWhere,
          "Fetching Status for: " + name + " timeout = " + std::to_string(m_StatusMS));

    std::string status, version;
    KxErrorT rc = GetStatus(status);
    if (rc) {
        // 20516 is shown by its own error text and keeps the success picture. It still counts as a
        // failure for the flow: no version is read, and the warning below is logged.
        if (static_cast<uint32_t>(rc) == 20516) {
            status = KxErrToStr(rc);
        } else {
            status =
                "- " + (rc == e_CommandTimedOut ? m_Strings.notResponding : m_Strings.failedStatus);
            m_Result.image = kImgDeviceFailed;
        }
    } else {
        m_Log(" INFO: ", kRunWhere, "Obtained Status for: " + name + ", now fetching version..");
        // A device without an EEPROM keeps an empty version and rc 0, so it still counts as read.
        if (m_pDevice->HasEEprom() == 1) {
            const uint32_t offset = m_pDevice->GetFirmwareVersionOffset();
            // Reads up to and including the version byte: an offset of 30 gives 31 bytes. Offset
            // 0xFFFFFFFF means that there is no version byte; it is tested first because adding 1
            // would wrap to 0, and 24 bytes are read instead.
            const uint32_t length = offset == 0xFFFFFFFFu ? 24 : offset + 1;
            // Frees the buffer of an earlier run and clears the pointer, so that a failing read
            // cannot leave a freed address for the destructor to delete again.
            delete[] m_pEeprom;
            m_pEeprom = nullptr;
            rc = m_pDevice->GetEeprom(m_pEeprom, m_bFull ? 1 : 0, 0, length, GetEndEvent(),
                                      m_ContentsMS);
            // Without a version offset the version text stays empty, which is not a failure.
            if (rc == e_NoError && offset != 0xFFFFFFFFu) {
                unsigned char byte = 0;
                rc = m_pDevice->GetFirmwareVersion(&byte, GetEndEvent(), m_ContentsMS);
                if (rc == e_NoError) {
                    char text[48];
                    // A byte of 5 gives ", firmware: v 05". The largest value, 255, still fits the
                    // buffer easily.
                    std::snprintf(text, sizeof text, "%s %02d", ", firmware: v", byte);
                    version = text;
                }
            }
            // Covers a failed EEPROM read as well as a failed version read. The status text
            // obtained earlier is kept and still appears in the line.
            if (rc) {
                version = "- " + m_Strings.failedVersion;
                m_Result.image = kImgDeviceFailed;
            }
        }
        if (rc == e_NoError && m_bFull) {
            m_Log(" INFO: ", kRunWhere,
                  "Obtained Version for: " + name +
                      ", now fetching Eeprom & calibration contents..");
            m_Result.eeprom.clear();
            // Calibration and statistics are read through the shutter alone; the other devices
            // leave these texts empty.
            if (shutter) {
                EngineCalibrationC calibration;
                // Only the shutter is set on this calibration object, so null devices are declared
                // acceptable before Load runs.
                calibration.SetIgnoreNullDevices(1);
                calibration.SetShutter(m_pDevice);
                // A failed load puts the message into the calibration text but leaves rc at 0, so
                // the shutter keeps its success picture and the statistics are still tried.
                if (calibration.Load(static_cast<const char*>(nullptr)) != e_NoError) {
                    m_Result.calibration = m_Strings.calibrationFailed;
                } else {
                    std::ostringstream text;
                    calibration.FormatToBuffer(text, 64);
                    m_Result.calibration = text.str();
                }
                (void)SleepEx(0, false);
                // Mend: the stored statistics are only read (LoadStats, not
                // Update). Update counts a reboot, and the record is saved
                // when it is destroyed, so a status scan would change the
                // engine's stored statistics.
                auto stats = std::make_unique<KxEngineStatsC>(nullptr, calibration.GetGUID(),
                                                              nullptr, nullptr);
                (void)stats->LoadStats();
                std::ostringstream text;
                stats->FormatToBuffer(text);
                m_Result.statistics = text.str();
                // Destroyed here, once its text has been copied into the result, and before the
                // calibration whose GUID it was given goes out of scope.
                stats.reset();
                (void)SleepEx(0, false);
            }
        }
    }
    if (rc) m_Log(" WARNING: ", kRunWhere, "Failed while accessing object: " + name);

    // For the shutter with version byte 5 this gives "Shutter , firmware: v 05 " and then the
    // status. An empty version leaves two spaces between the name and the status.
    m_Result.line = name + " " + version + " " + status;
    if (!m_Result.line.empty()) m_Log(" INFO: ", kRunWhere, m_Result.line);
    if (m_bFull) {
        if (!m_Result.eeprom.empty())
            m_Log(" INFO: ", kRunWhere, "Eeprom = [ " + m_Result.eeprom + " ]");
        if (!m_Result.calibration.empty())
            m_Log(" INFO: ", kRunWhere, "Calibration = [ " + m_Result.calibration + " ]");
        if (!m_Result.statistics.empty())
            m_Log(" INFO: ", kRunWhere, "Statistics = [ " + m_Result.statistics + " ]");
    }
    m_Code = rc;
    return rc;
}

// --- the tree ---------------------------------------------------------------------

void AddStructuredText(CReportTree& tree, CReportItem* parent, const std::string& text) {
    // AddResultText moves the position past what it has used, so each round continues where the
    // last one stopped. An empty text adds nothing.
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t before = position;
        (void)reportkit::AddResultText(tree, parent, text, position, false,
                                       reportkit::kStatusStyle);
        // Ends the loop when a call has made no progress; the same text would otherwise be parsed
        // forever.
        if (position <= before) break;
    }
}

// The order of the results matters: a device without an EEPROM is placed by what is already in the
// tree, so the EEPROM device it belongs under must come earlier in the list.
void AddDeviceResults(CReportTree& tree, CReportItem* transport,
                      const std::vector<DeviceResultT>& results, bool full,
                      const std::string& boardFormat) {
    for (const DeviceResultT& r : results) {
        const std::string label = r.board.empty() ? std::string() : Fill(boardFormat, r.board);
        // Looks for an existing board item first, so that devices on the same board share one.
        // Devices without a board name all get the empty label and so share an item as well.
        CReportItem* board = FindInSubtree(transport, label);
        if (!board) board = tree.InsertItem(label, kImgTransport, kImgTransport, transport);
        CReportItem* item = nullptr;
        if (r.hasEeprom) {
            item = tree.InsertItem(r.line, r.image, r.image, board);
            // The value 1 marks a line as an EEPROM device; the search for a parent in the other
            // branch relies on it.
            tree.SetItemData(item, 1);
        } else {
            CReportItem* parent = board;
            // Runs to the end without a break, so the last marked line wins. With Ball Screw and
            // Shutter both marked on one board, a Laser without an EEPROM goes under Shutter; with
            // no marked line it goes directly under the board.
            for (const auto& child : board->Children())
                if (child->GetData() == 1) parent = child.get();
            item = tree.InsertItem(r.line, r.image, r.image, parent);
        }
        if (full && r.hasEeprom) {
            CReportItem* eeprom = tree.InsertItem("Eeprom", kImgFirmware, kImgFirmware, item);
            AddStructuredText(tree, eeprom, r.eeprom);
            AddStructuredText(tree, eeprom, r.calibration);
            // Statistics hang under the transport and not under the device, as a separate group
            // beside the boards.
            if (!r.statistics.empty()) {
                CReportItem* stats =
                    tree.InsertItem("EngineStatistics", kImgGroup, kImgGroupSelected, transport);
                AddStructuredText(tree, stats, r.statistics);
            }
            // The item is created before its contents are known, so it is taken out again when the
            // device delivered no text at all.
            if (r.eeprom.empty() && r.calibration.empty() && r.statistics.empty())
                tree.DeleteItem(eeprom);
        }
        tree.Expand(board);
        tree.Expand(item);
    }
}

// Calls itself for the two test folders, passing the module name on, so that the host is skipped
// there too. Items added before an error stay in the tree.
KxErrorT AddFiles(CReportTree& tree, CReportItem* parent, const std::string& folder,
                  const std::string& module) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // An empty folder stands for the current directory; Scan passes one when the module path has
    // no slash. The error code form is used so that an unreadable folder gives a return code and
    // not an exception.
    fs::directory_iterator it(folder.empty() ? "." : folder, ec);
    if (ec) {
        // The system's error in its own numbering (5 for a folder that may
        // not be read), not the raw errno, so that the code and its text
        // name the cause; 0 stays 0.
        const KxErrorT code = KxOSErrorCode(plat::set_last_error_from_errno(ec.value()));
        (void)KxErrorC::Stack(
            kFilesWhere, code,
            (std::string("FindFirstFile() returned error:") + KxErrToStr(code)).c_str());
        return code;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (strcasecmp(name.c_str(), module.c_str()) == 0) continue;
        // Takes the error of the type queries. An entry whose type cannot be read is neither a
        // directory nor a regular file here, so it is passed over without ending the listing.
        std::error_code kind;
        if (it->is_directory(kind)) {
            // Other sub-folders are not entered. The comparison ignores case, so "system tests" is
            // accepted and shown as spelled on disk.
            if (strcasecmp(name.c_str(), "Component Tests") != 0 &&
                strcasecmp(name.c_str(), "System Tests") != 0)
                continue;
            CReportItem* group = tree.InsertItem(name, kImgGroup, kImgGroupSelected, parent);
            // The slash is added because the nested call builds its own paths by plain joining. An
            // error further down ends the whole listing.
            if (KxErrorT rc = AddFiles(tree, group, folder + name + "/", module)) return rc;
            tree.Expand(group);
            continue;
        }
        if (!it->is_regular_file(kind)) continue;
        // The length test keeps out a file named just ".so". "libx.so" is a library, while
        // "libx.so.1" is not, and its dots also rule it out as a program.
        const bool library = name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0;
        struct stat st {};
        // A program has no dot in its name and is executable by its owner. The cheap name tests
        // come first, so stat runs only for names that can still qualify.
        const bool program = !library && name.find('.') == std::string::npos &&
                             ::stat(it->path().c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
        if (!library && !program) continue;
        KxCString version;
        // A version that cannot be read stops the listing with that error, and later entries are
        // not shown.
        if (KxErrorT rc = CKxAppUtils::GetFileVersionString(KxCString(it->path().c_str()), version,
                                                            true, true))
            return rc;
        tree.InsertItem(name + " " + static_cast<const char*>(version),
                        library ? kImgLibrary : kImgProgram, library ? kImgLibrary : kImgProgram,
                        parent);
        if (ec) break;
    }
    return e_NoError;
}

// Sorts the code that ended the loop over the transports into no text, a fixed text or the code's
// own text.
std::string OpenFailureText(KxErrorT code, bool hadTransport, const ScanStringsT& strings,
                            const std::string& hostName) {
    // System codes 2 and 121 come bare or with the system bit; 0x20000103 is
    // the end of the transports' list. e_Transport_NoDevices is what the
    // transport gives for that end when no transport exists at all.
    const uint32_t bare = Bare(code);
    // With no transport so far, 0x20000002 gives the "no controller" text; after one has been
    // opened it gives an empty string, since running out of transports is then the normal end. 259
    // counts only with its system bit, so a bare 259 falls through to the code's own text.
    if (bare == 2 || bare == 121 || static_cast<uint32_t>(code) == (kSystemBit | 259) ||
        code == KxErrors::e_Transport_NoDevices)
        return hadTransport ? std::string() : strings.noController;
    // Switches on the bare number, so 32 and 0x20000020 both give the in-use text.
    switch (bare) {
    case 32:
    case 50:
        return Fill(strings.inUse, hostName);
    default:
        return KxErrToStr(code);
    }
}

// --- the scan ---------------------------------------------------------------------

CStatusScanC::CStatusScanC(CReportTree& tree, const ScanStringsT& strings, LogFnT log)
    : m_Tree(tree), m_Strings(strings), m_Log(std::move(log)) {}

// Returns an error only when the host's own version cannot be read. Results of AddHardware and
// AddFiles are dropped on purpose of the flow here: the software group is filled even when the
// hardware part ended with an error.
KxErrorT CStatusScanC::Scan(void* hookArg, bool sequential, bool full) {
    // Stored because AddControlDevices, called further down, takes its time-outs and its start
    // order from it.
    m_bSequential = sequential;
    KxCString name, path, spVersion, spText;
    (void)CKxAppUtils::GetModuleName(name, false);
    (void)CKxAppUtils::GetModulePath(path, false);
    // Without host parameters the service pack text stays empty and the root line gets no suffix.
    if (CRigbenchParams* host = CRigbenchParams::GetRigbenchParams())
        (void)host->GetSPVersionInfo(spVersion, spText);
    const std::string file = static_cast<const char*>(name);
    // The part after the last dot picks the picture: "host" without a dot counts as a program,
    // "host.so" as a library, and "host.bin" gets kImgNone.
    const std::size_t dot = file.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : file.substr(dot + 1);
    int image = kImgNone;
    if (strcasecmp(extension.c_str(), "so") == 0 || strcasecmp(extension.c_str(), "dll") == 0 ||
        strcasecmp(extension.c_str(), "sys") == 0)
        image = kImgLibrary;
    else if (extension.empty() || strcasecmp(extension.c_str(), "exe") == 0)
        image = kImgProgram;

    // The old tree is gone before the version is read, so an error on the next lines leaves an
    // empty tree and not the previous scan.
    m_Tree.DeleteAllItems();
    KxCString version;
    if (KxErrorT rc = CKxAppUtils::GetFileVersionString(path, version, true, true)) return rc;
    std::string rootText = static_cast<const char*>(version);
    // A text of "2" adds " [ SP2 ]".
    if (!spText.IsEmpty())
        rootText += std::string(" [ SP") + static_cast<const char*>(spText) + " ]";
    CReportItem* root = m_Tree.InsertItem(rootText, image, image);
    CReportItem* hardware =
        m_Tree.InsertItem(m_Strings.hardware, kImgGroup, kImgGroupSelected, root);
    (void)AddHardware(hardware, hookArg, full);
    CReportItem* software =
        m_Tree.InsertItem(m_Strings.software, kImgGroup, kImgGroupSelected, root);
    const std::string fullPath = static_cast<const char*>(path);
    // The slash is kept, as AddFiles needs it: "/opt/rig/host" gives "/opt/rig/".
    const std::size_t slash = fullPath.rfind('/');
    (void)AddFiles(m_Tree, software,
                   slash == std::string::npos ? std::string() : fullPath.substr(0, slash + 1),
                   file);
    m_Tree.Expand(root);
    m_Tree.Expand(hardware);
    m_Tree.Expand(software);
    m_Tree.SelectItem(root);
    return e_NoError;
}

// The returned code is the one that ended the loop over the transports, so it is not 0 even after
// a scan that found everything.
KxErrorT CStatusScanC::AddHardware(CReportItem* hardware, void* hookArg, bool full) {
    CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
    CTransportBusParams* bus = nullptr;
    KxErrorT rc = host ? host->GetTransportBusParams(&bus) : e_NullObjectProvided;
    if (rc) return rc;
    bool hadTransport = false;
    // The loop has no upper bound of its own; it ends when Open refuses an index, and the reason
    // is evaluated after the loop.
    for (unsigned index = 0;; ++index) {
        BuslinkC* transport = nullptr;
        rc = bus->Open(&transport, index);
        if (rc) break;
        hadTransport = true;
        Kxstrstream description;
        const KxErrorT described = transport->GetDescription(description);
        // When the description cannot be read, the error's text takes its place, so the transport
        // still has an item to hold its devices.
        CReportItem* item =
            m_Tree.InsertItem(described ? std::string(KxErrToStr(described)) : description.str(),
                              kImgTransport, kImgTransport, hardware);
        std::vector<DeviceResultT> results;
        KxErrorT result = AddControlDevices(results, hookArg, full);
        if (result == e_NoError) {
            // The firmware line comes first, then the boards.
            Kxstrstream firmware;
            const KxErrorT read = transport->GetFirmwareVersion(firmware);
            // 20493 adds no firmware line at all; any other error is shown as text in place of the
            // version.
            if (static_cast<uint32_t>(read) != 20493) {
                (void)m_Tree.InsertItem(read ? std::string(KxErrToStr(read)) : firmware.str(),
                                        kImgFirmware, kImgFirmware, item);
            }
        }
        AddDeviceResults(m_Tree, item, results, full, m_Strings.board);
        // Each transport is closed before the next index is opened. A close error is kept only
        // when the device scan itself had none, so the first cause is the one logged.
        if (KxErrorT closed = bus->Close(); closed && !result) result = closed;
        m_Tree.Expand(item);
        // Logged but not returned: one failing transport does not keep the next from being
        // scanned.
        if (result) m_Log(" ERROR: ", kHardwareWhere, KxErrToStr(result));
    }
    KxCString hostName;
    (void)CKxAppUtils::GetModuleName(hostName, true);
    const std::string text =
        OpenFailureText(rc, hadTransport, m_Strings, static_cast<const char*>(hostName));
    if (!text.empty()) (void)m_Tree.InsertItem(text, kImgTransport, kImgTransport, hardware);
    return rc;
}

// Expects the caller to have opened the transport. A device that fails to answer does not show in
// the return value, only in its result's line and picture; an error here means that setting up the
// bus, provider or threads failed.
KxErrorT CStatusScanC::AddControlDevices(std::vector<DeviceResultT>& results, void* hookArg,
                                         bool full) {
    CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
    CTransportBusParams* bus = nullptr;
    KxErrorT rc = host ? host->GetTransportBusParams(&bus) : e_NullObjectProvided;
    if (rc) {
        (void)KxErrorC::Stack(kDevicesWhere, rc, "from GetTransportBusParams()");
        return rc;
    }
    BuslinkC* transport = nullptr;
    if ((rc = bus->Attach(&transport, 0, 0, 0))) {
        (void)KxErrorC::Stack(kDevicesWhere, rc, "while attaching to Transport Bus");
        return rc;
    }
    auto provider = std::make_unique<ZADControlObjectProviderC>();
    if ((rc = provider->Init(*transport, kAllDevices, hookArg))) {
        (void)KxErrorC::Stack(kDevicesWhere, rc, "while initalising controlDevices");
        provider.reset();
        // The link is let go here too: left attached, a link whose board had
        // gone away would be handed to every later scan, which would fail
        // the same way until the host ends.
        (void)bus->Detach();
        return rc;
    }

    // Devices read in parallel get 12 seconds for their status and those read one by one get 5.
    // Full details raise the limit for contents to 12 seconds in both modes: sequential and full
    // gives 5000 and 12000.
    const unsigned long statusMS = m_bSequential ? 5000 : 12000;
    const unsigned long contentsMS = full ? 12000 : statusMS;
    // The table's order is the order of the results, which AddDeviceResults depends on. The names
    // are compared again below to find the device of a result, so they must differ from one
    // another.
    const std::pair<BasicControlObjectC*, const char*> devices[] = {
        {provider->m_pBallScrew, "Ball Screw"},
        {provider->m_pShutter, "Shutter"},
        {provider->m_pLaser, "Laser"},
        {provider->m_pSpinner, "Spinner"},
    };
    // Declared after the provider, so that even on an exception the threads are destroyed before
    // the devices they point to.
    std::vector<std::unique_ptr<CAsyncVersion>> threads;
    for (const auto& [device, name] : devices) {
        // A device the provider did not make is skipped: its version thread
        // would read through a null device and crash.
        if (!device) continue;
        auto thread = std::unique_ptr<CAsyncVersion>(new (std::nothrow) CAsyncVersion(
            device, name, statusMS, contentsMS, full, m_Strings, m_Log));
        if (!thread) {
            (void)KxErrorC::Stack(
                "CstatuspagePage::CstatuspageView::AddDevice(): ", e_MemoryAllocationFailed,
                (std::string("While creating device: ") + name).c_str());
            // Threads made so far are never started, as the whole test block is skipped; the
            // clean-up at the end still runs.
            rc = e_MemoryAllocationFailed;
            break;
        }
        threads.push_back(std::move(thread));
    }
    if (rc == e_NoError) {
        m_Log(" INFO: ", kDevicesWhere,
              std::string("Devices are being tested ") +
                  (m_bSequential ? "Sequentially" : "In Parallel"));
        // Polls every 5 ms without a limit of its own; the wait ends when the thread's run() is
        // over.
        auto wait = [](CAsyncVersion& thread) {
            while (!thread.HasEnded())
                plat::sleep_ms(5);
        };
        for (auto& thread : threads) {
            (void)thread->start();
            // Waiting inside the start loop is what makes the scan sequential: the next device
            // starts only after this one has ended.
            if (m_bSequential) wait(*thread);
        }
        // Collects in table order, whichever thread ends first. After a sequential run these waits
        // return at once.
        for (std::size_t i = 0; i < threads.size(); ++i) {
            wait(*threads[i]);
            // Copied only after the thread has ended, which is why m_Result needs no lock.
            DeviceResultT result = threads[i]->m_Result;
            BasicControlObjectC* device = nullptr;
            for (const auto& [d, name] : devices)
                if (d && result.name == name) device = d;
            // A missing device or location name becomes an empty board name, which leads to the
            // empty label in the tree.
            const char* location = device ? device->GetHardwareLocationName() : nullptr;
            result.board = location ? location : "";
            result.hasEeprom = device && device->HasEEprom() == 1;
            results.push_back(std::move(result));
        }
    }
    if (!KxErrorC::IsEmpty()) {
        char* text = KxErrorC::GetStack()->ToString(false, false);
        m_Log(" ERROR: ", kDevicesWhere, text ? text : "");
        // The text from ToString belongs to the caller and is freed here; deleting a null pointer
        // does nothing.
        delete[] text;
    }
    (void)provider->StopDevices(static_cast<ZADControlObjectProviderC::FlagsT>(kAllDevices), 10000);
    // The threads go before the provider, since each holds a raw pointer to one of its devices,
    // and the link is detached last because the provider was set up on it.
    threads.clear();
    provider.reset();
    (void)bus->Detach();
    return rc;
}

} // namespace statuspage
