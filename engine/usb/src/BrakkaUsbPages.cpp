// The parameter pages: one table of their layouts (id, size, whether the
// chip answers them itself, the multi-byte fields that travel big-endian),
// the raw transfers with vendor request 0xB0, and one typed accessor pair
// that converts the fields; the per-page accessors add only their checks.
#include <cstring>
#include <sstream>
#include <string>

#include "BrakkaUsb.h"
#include "EngineLocks.h"
#include "KxTime.h"
#include "LogMod.h"

using namespace BrakkaUsbStuff;
using KxErrors::KxErrorT;

namespace {

constexpr unsigned long kInfinite = 0xFFFFFFFFul;

// Renders a value through its stream operator, so ids and whole pages can be put in a log line.
template <typename T> std::string Text(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// A multi-byte field of a page: its offset and width in bytes.
struct FieldT {
    uint8_t at;
    uint8_t width;
};

// One row per page. The raw transfers use only the id, size and chipLocal; the fields and names
// serve the typed accessors.
struct PageLayoutT {
    BrakkaPageIdT id;
    const char* name;    // in the accessors' log texts
    const char* request; // in their request texts, when other than the name
    unsigned short size;
    bool chipLocal;   // answered by the USB chip, ready board or not
    // Slots left out of a row are zero and so end the list. CypressStatus fills all six and has no
    // end mark, so a loop over the fields must also stop at the end of the array.
    FieldT fields[6]; // big-endian on the wire; a width of 0 ends the list
};

// Each id stands here once, as the lookup takes the first match. The size is both the length sent
// on the wire and the number of bytes copied to or from the caller's record, so it must not exceed
// that record. A typed accessor needs its row here, because it uses the lookup result without a
// null test.
constexpr PageLayoutT kPageLayouts[] = {
    {BallScrewCommand, "BallScrewCommand", nullptr, 4, false, {{0, 2}}},
    {BallScrewStatus, "BallScrewStatus", nullptr, 4, false, {}},
    {BallScrewPosition, "BallScrewPosition", nullptr, 4, false, {{0, 2}, {2, 2}}},
    {BallScrewParameters, "BallScrewParameters", nullptr, 4, false, {}},
    {SpinnerCommandAndStatus, "SpinnerCommandAndStatus", nullptr, 4, false, {{2, 2}}},
    {LaserCommandAndStatus, "LaserCommandAndStatus", nullptr, 4, false, {}},
    {LaserSetUp, "LaserSetUp", nullptr, 4, false, {}},
    {CarriageBoardStatus, "CarriageBoardStatus", nullptr, 4, false, {}},
    {LineStartSetUp, "LineStartSetUp", nullptr, 4, false, {}},
    {VideoCommandAndStatus, "VideoCommandAndStatus", nullptr, 4, false, {}},
    {VideoPageFormat, "VideoPageFormat", nullptr, 4, false, {{2, 2}}},
    {UsbBoardCommandAndStatus, "UsbBoardCommandAndStatus", nullptr, 4, true, {}},
    {IoPorts, "IoPorts", nullptr, 4, true, {}},
    {ArmVideo, "ArmVideo", nullptr, 4, false, {{2, 2}}},
    {ManageEndPoint, "ManageEndPoint", nullptr, 4, true, {}},
    {CypressStatus,
     "CypressStatus",
     nullptr,
     64,
     true,
     {{13, 2}, {15, 2}, {37, 2}, {60, 2}, {62, 2}, {33, 4}}},
    {CypressInstruction, "CypressInstruction", "CypressInstructionPage", 64, false, {}},
};

// The result points into the constant table and stays valid; an unknown id gives null.
const PageLayoutT* FindLayout(BrakkaPageIdT id) {
    for (const PageLayoutT& layout : kPageLayouts)
        if (layout.id == id) return &layout;
    return nullptr;
}

// Swaps the page's multi-byte fields between wire and host order.
void SwapFields(const PageLayoutT& layout, uint8_t* b) {
    // Exchanging bytes is its own inverse, so the same loop serves reading and writing. For
    // VideoPageFormat only the pair at offset 2 changes: 12 34 becomes 34 12, and bytes 0 and 1
    // stay.
    for (const FieldT& field : layout.fields) {
        if (field.width == 2)
            Swap16(b, field.at);
        else if (field.width == 4)
            Swap32(b, field.at);
        else
            break;
    }
}

// "BrakkaUsbC::GetIoPortsPage()" and "GetParameterPage(IoPorts)": the
// accessor and the request a failure is logged under.
std::string AccessorName(const char* verb, const PageLayoutT& layout) {
    return std::string("BrakkaUsbC::") + verb + layout.name + "Page()";
}
std::string RequestText(const char* request, const PageLayoutT& layout) {
    // CypressInstruction is the one row with its own request text, so its failures read
    // "GetParameterPage(CypressInstructionPage)".
    return std::string(request) + "(" + (layout.request ? layout.request : layout.name) + ")";
}

} // namespace

// The size is set only on success; an unknown id leaves it alone.
KxErrorT BrakkaUsbC::GetParameterPageSize(BrakkaPageIdT id, unsigned short& size) {
    if (const PageLayoutT* layout = FindLayout(id)) {
        size = layout->size;
        return KxErrors::e_NoError;
    }
    LogModNS::LogError("BrakkaUsbC::GetParameterPageSize()", "Unknown page id",
                       static_cast<int>(id));
    return KxErrors::e_UnknownParameterId;
}

// An unknown id counts as not local. CheckPageRequest() then goes on to the ready test and, if
// that passes, refuses the id for want of a size.
bool BrakkaUsbC::CypressLocalPage(BrakkaPageIdT id) {
    if (const PageLayoutT* layout = FindLayout(id)) return layout->chipLocal;
    LogModNS::LogError("BrakkaUsbC::CypressLocalPage()", "Unknown page id", static_cast<int>(id));
    return false;
}

// The common gate before a page transfer: the board must be ready unless the USB chip answers the
// page itself, and the id must have a size. The notReady text tells reads from writes in the log.
KxErrorT BrakkaUsbC::CheckPageRequest(const char* where, BrakkaPageIdT id, const char* notReady,
                                      unsigned short& size) {
    KxErrorT rc;
    // rc is assigned only for pages that need the board, and is read only inside this branch.
    if (!CypressLocalPage(id) && (rc = BrakkaIsReady())) {
        LogModNS::LogError(where, notReady, Text(id));
        return rc;
    }
    if (GetParameterPageSize(id, size)) {
        LogModNS::LogError(where, "No size for", Text(id));
        return KxErrors::e_UnknownParameterId;
    }
    return KxErrors::e_NoError;
}

// Sends one page request with the page id in wValue. Both callers hold the transport lock and have
// taken size from the table. A write only reads from page; a read fills it only when the transfer
// succeeded.
KxErrorT BrakkaUsbC::TransferPage(BrakkaPageIdT id, bool read, void* page, unsigned short size) {
    // As in the memory transfers, the data lies behind the 38-byte header, and the offset, pointer
    // and total size must agree.
    SINGLE_TRANSFER* t = Allocate(38u + size);
    t->bmRequestType = read ? 0xC0 : 0x40;
    t->bRequest = BRAKKA_PARAMS;
    t->wValue = static_cast<uint16_t>(id);
    t->wLength = size;
    t->TimeOut = 1000;
    t->BufferOffset = 38;
    t->BufferLength = size;
    uint8_t* data = reinterpret_cast<uint8_t*>(t) + 38;
    if (!read) std::memcpy(data, page, size);
    const KxErrorT rc = DoDeviceIoControl(t, 38u + size);
    if (read && !rc) std::memcpy(page, data, size);
    return rc;
}

// Reads a page as raw bytes in wire order; the caller must give room for the page's table size and
// swap the fields itself. When the board sends no data, the I/O ports page is read to find out
// whether the board is still ready.
KxErrorT BrakkaUsbC::GetParameterPage(BrakkaPageIdT id, void* page) {
    static const char* const where = "BrakkaUsbC::GetParameterPage()";
    KX_CRITICAL_SECTION(lock, GetTransportMutex(), kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    unsigned short size = 0;
    KxErrorT rc = CheckPageRequest(where, id, "Brakka is not ready to read", size);
    if (rc) return rc;
    rc = TransferPage(id, true, page, size);
    if (!rc) return KxErrors::e_NoError;
    LogModNS::LogError(where, "DoDeviceIoControl()", rc);
    // Excluding IoPorts stops the recursion: without it, a probe that itself got no data would
    // probe again without end. IoPorts is local to the chip, so the probe also skips the ready
    // test.
    if (rc == KxErrors::e_Transport_NoBytes && id != IoPorts) {
        // A board that answers no data may have gone not ready.
        IoPortsPageT ports{};
        const KxErrorT rc2 = GetParameterPage(IoPorts, &ports);
        if (rc2) {
            LogModNS::LogError(where, "GetIoPortsPage()", rc2);
            // The probe's own failure is only logged; the caller gets the error of the page it
            // asked for.
            return rc;
        }
        // The fresh answer replaces the remembered ready state, whichever way it turned out.
        m_IsReadyKnown = true;
        m_IsReady = ports.Bit(2, 2);
        if (!m_IsReady) {
            LogModNS::LogError(where, "Brakka is not ready", Text(ports));
            return KxErrors::e_Engine_NotReady;
        }
    }
    // If the board still reports ready, the original transfer error stands.
    return rc;
}

// Sends a page whose fields are already in wire order. Unlike the read, a failure here does not
// look at the ready state again.
KxErrorT BrakkaUsbC::SetParameterPage(BrakkaPageIdT id, const void* page) {
    static const char* const where = "BrakkaUsbC::SetParameterPage()";
    KX_CRITICAL_SECTION(lock, GetTransportMutex(), kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    unsigned short size = 0;
    KxErrorT rc = CheckPageRequest(where, id, "Brakka is not ready to write", size);
    if (rc) return rc;
    // Dropping const is sound, since a write transfer only copies from the page.
    if ((rc = TransferPage(id, false, const_cast<void*>(page), size))) {
        LogModNS::LogError(where, "DoDeviceIoControl(,) failed", rc);
        return rc;
    }
    return KxErrors::e_NoError;
}

// The typed accessors: the page's fields converted between wire and host
// order (also when the request failed, as the caller's record was given),
// and a failure logged under the accessor's name.
template <typename PageT> KxErrorT BrakkaUsbC::ReadPage(BrakkaPageIdT id, PageT& page) {
    const KxErrorT rc = GetParameterPage(id, &page);
    // Dereferenced without a test because each accessor passes an id that has a row in the table.
    const PageLayoutT& layout = *FindLayout(id);
    if (rc)
        LogModNS::LogError(AccessorName("Get", layout).c_str(),
                           RequestText("GetParameterPage", layout).c_str(), rc);
    SwapFields(layout, page.b);
    return rc;
}

template <typename PageT> KxErrorT BrakkaUsbC::WritePage(BrakkaPageIdT id, const PageT& page) {
    const PageLayoutT& layout = *FindLayout(id);
    // The swap works on a copy, so the caller's page stays in host order and can be used again
    // after the call.
    PageT wire = page;
    SwapFields(layout, wire.b);
    const KxErrorT rc = SetParameterPage(id, &wire);
    if (rc)
        LogModNS::LogError(AccessorName("Set", layout).c_str(),
                           RequestText("SetParameterPage", layout).c_str(), rc);
    return rc;
}

// The accessors tie a record type to its page id. That pairing matters because the raw transfer
// copies the table's size through a void pointer, and the compiler cannot notice a record of the
// wrong size.
KxErrorT BrakkaUsbC::GetBallScrewCommandPage(BallScrewCommandPageT& p) {
    return ReadPage(BallScrewCommand, p);
}
KxErrorT BrakkaUsbC::SetBallScrewCommandPage(const BallScrewCommandPageT& p) {
    return WritePage(BallScrewCommand, p);
}
KxErrorT BrakkaUsbC::GetBallScrewStatusPage(BallScrewStatusPageT& p) {
    return ReadPage(BallScrewStatus, p);
}
KxErrorT BrakkaUsbC::GetBallScrewPositionPage(BallScrewPositionPageT& p) {
    return ReadPage(BallScrewPosition, p);
}
KxErrorT BrakkaUsbC::GetBallScrewParametersPage(BallScrewParametersPageT& p) {
    return ReadPage(BallScrewParameters, p);
}
KxErrorT BrakkaUsbC::SetBallScrewParametersPage(const BallScrewParametersPageT& p) {
    return WritePage(BallScrewParameters, p);
}
KxErrorT BrakkaUsbC::GetSpinnerCommandAndStatusPage(SpinnerCommandAndStatusPageT& p) {
    const KxErrorT rc = ReadPage(SpinnerCommandAndStatus, p);
    // Bit (0, 4) is passed on only while bit (1, 7) is set; otherwise it is cleared in the
    // caller's record. Nothing is written back to the board.
    if (!p.Bit(1, 7)) p.SetBit(0, 4, false);
    return rc;
}
KxErrorT BrakkaUsbC::SetSpinnerCommandAndStatusPage(const SpinnerCommandAndStatusPageT& p) {
    return WritePage(SpinnerCommandAndStatus, p);
}
KxErrorT BrakkaUsbC::GetLaserCommandAndStatusPage(LaserCommandAndStatusPageT& p) {
    return ReadPage(LaserCommandAndStatus, p);
}
KxErrorT BrakkaUsbC::SetLaserCommandAndStatusPage(const LaserCommandAndStatusPageT& p) {
    // Logged before the transfer, so the requested laser settings are on record even when the
    // write fails.
    LogModNS::LogInfo("BrakkaUsbC::SetLaserCommandAndStatusPage()", "LaserCommandAndStatus",
                      Text(p));
    return WritePage(LaserCommandAndStatus, p);
}
KxErrorT BrakkaUsbC::GetLaserSetUpPage(LaserSetUpPageT& p) {
    return ReadPage(LaserSetUp, p);
}
KxErrorT BrakkaUsbC::SetLaserSetUpPage(const LaserSetUpPageT& p) {
    return WritePage(LaserSetUp, p);
}
KxErrorT BrakkaUsbC::GetCarriageBoardStatusPage(CarriageBoardStatusPageT& p) {
    return ReadPage(CarriageBoardStatus, p);
}
KxErrorT BrakkaUsbC::SetCarriageBoardStatusPage(const CarriageBoardStatusPageT& p) {
    return WritePage(CarriageBoardStatus, p);
}
KxErrorT BrakkaUsbC::GetLineStartSetUpPage(LineStartSetUpPageT& p) {
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    return ReadPage(LineStartSetUp, p);
}
KxErrorT BrakkaUsbC::SetLineStartSetUpPage(const LineStartSetUpPageT& p) {
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    return WritePage(LineStartSetUp, p);
}
KxErrorT BrakkaUsbC::GetVideoCommandAndStatusPage(VideoCommandAndStatusPageT& p) {
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    return ReadPage(VideoCommandAndStatus, p);
}
KxErrorT BrakkaUsbC::SetVideoCommandAndStatusPage(const VideoCommandAndStatusPageT& p) {
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    return WritePage(VideoCommandAndStatus, p);
}
KxErrorT BrakkaUsbC::GetVideoPageFormatPage(VideoPageFormatPageT& p) {
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    return ReadPage(VideoPageFormat, p);
}

namespace {
// Register widths of the video geometry registers, in bits.
int RegisterWidth(unsigned id) {
    // Indexed by the register id, 0 to 8. The id comes from four bits, so 9 to 15 can also arrive
    // and give -1. Register 2 has 17 bits and so holds at most 0x1FFFF.
    static const int widths[] = {18, 18, 17, 18, 13, 13, 13, 10, 24};
    return id < 9 ? widths[id] : -1;
}
} // namespace

// Sets one video register. An unknown register id or a busy video section refuses the write; a
// value too wide for the register only causes a warning and is still sent.
KxErrorT BrakkaUsbC::SetVideoPageFormatPage(const VideoPageFormatPageT& page) {
    static const char* const where = "BrakkaUsbC::SetVideoPageFormatPage()";
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    LogModNS::LogInfo(where, "VideoPageFormatPage", Text(page));
    // The low four bits of byte 0 select the register.
    const int width = RegisterWidth(page.b[0] & 0xF);
    if (width < 0) {
        LogModNS::LogError(where, "Unknown video register id in", Text(page));
        return KxErrors::e_UnknownParameterId;
    }
    // The 24-bit value has its top byte in b[1] and the rest in the 16-bit field, here still in
    // host order. With b[1] = 2 and a field of 1 it is 0x020001; shifted right by 17 for register
    // 2 that leaves 1, so the warning is logged.
    const uint32_t value = (uint32_t(page.b[1]) << 16) | page.U16(2);
    // Bit (0, 7) marks a request that only selects a register for reading and carries no value to
    // check. A 24-bit register can hold anything the three bytes express.
    if (!page.Bit(0, 7) && width < 24 && (value >> width) != 0)
        LogModNS::LogWarning(where, "Large value", Text(page));
    VideoCommandAndStatusPageT video{};
    KxErrorT rc = GetVideoCommandAndStatusPage(video);
    if (rc) {
        LogModNS::LogError(where, "GetVideoCommandAndStatusPage()", rc);
        return rc;
    }
    // Read just before the write, so the decision rests on the current state, not on a remembered
    // one.
    if (video.Bit(0, 3)) {
        LogModNS::LogError(where, "Video is busy so cannot set", Text(page));
        return KxErrors::e_Video_IsBusy;
    }
    // Only the copy is put into wire order; the caller's page stays as given.
    VideoPageFormatPageT p = page;
    SwapFields(*FindLayout(VideoPageFormat), p.b);
    rc = SetParameterPage(VideoPageFormat, &p);
    if (rc) LogModNS::LogError(where, "SetParameterPage()", rc);
    return rc;
}

// Reads one chosen video register. The page shows whichever register is selected, so the method
// writes a select request and reads again until the id in the reply matches or the time is up.
// After a timeout p holds the last page read, which belongs to another register.
KxErrorT BrakkaUsbC::GetVideoPageFormatPage(VideoPageFormatPageT& p, VideoRegisterIdT id,
                                            unsigned long timeoutMs) {
    static const char* const where = "BrakkaUsbC::GetVideoPageFormatPage()";
    // The highest read count and time so far, kept across calls, so that only a call exceeding one
    // of them is logged.
    static unsigned s_MaxReads = 0;
    static double s_MaxSeconds = 0;
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    const RealSecondsC start;
    KxErrorT rc = GetParameterPage(VideoPageFormat, &p);
    SwapFields(*FindLayout(VideoPageFormat), p.b);
    if (rc) {
        LogModNS::LogError(where, "GetParameterPage()", rc);
        return rc;
    }
    unsigned reads = 1;
    KxErrorT result = KxErrors::e_NoError;
    for (;;) {
        // If the first read already shows the wanted register, no select request is sent.
        if ((p.b[0] & 0xF) == static_cast<unsigned>(id)) break;
        // The clock is looked at only after a second read, so even a very short timeout allows one
        // select and one read after it.
        if (reads > 1 && start.NextTimeOut(timeoutMs) == 0) {
            result = KxErrors::e_Transport_TimedOut;
            break;
        }
        // Everything but the select byte is zero, so this page needs no field swap. Register 3
        // gives 0x83. It goes straight to SetParameterPage(), without the busy test of
        // SetVideoPageFormatPage().
        VideoPageFormatPageT select{};
        select.b[0] = static_cast<uint8_t>(0x80 | (id & 0xF));
        if ((rc = SetParameterPage(VideoPageFormat, &select))) {
            LogModNS::LogError(where, "SetVideoPageFormatPage()", rc);
            return rc;
        }
        rc = GetParameterPage(VideoPageFormat, &p);
        SwapFields(*FindLayout(VideoPageFormat), p.b);
        if (rc) {
            LogModNS::LogError(where, "GetParameterPage()", rc);
            return rc;
        }
        ++reads;
    }
    const double seconds = start.Ago();
    // The marks start at zero, so the first call to get here is logged. A timeout that exceeds
    // neither mark is not logged, but its error is still returned.
    if (reads > s_MaxReads || seconds > s_MaxSeconds) {
        std::ostringstream text;
        text << "ReadCount=" << reads << ", VideoRegisterId=" << id << ", " << seconds * 1000.0
             << " ms: ";
        if (result)
            LogModNS::LogError(where, text.str().c_str(), result);
        else
            LogModNS::LogInfo(where, text.str().c_str(), result);
        if (reads > s_MaxReads) s_MaxReads = reads;
        if (seconds > s_MaxSeconds) s_MaxSeconds = seconds;
    }
    return result;
}

KxErrorT BrakkaUsbC::GetUsbBoardCommandAndStatusPage(UsbBoardCommandAndStatusPageT& p) {
    return ReadPage(UsbBoardCommandAndStatus, p);
}
KxErrorT BrakkaUsbC::SetUsbBoardCommandAndStatusPage(const UsbBoardCommandAndStatusPageT& p) {
    return WritePage(UsbBoardCommandAndStatus, p);
}
// This page is local to the USB chip, so it can be read while the board is not ready; the probe in
// GetParameterPage() relies on that.
KxErrorT BrakkaUsbC::GetIoPortsPage(IoPortsPageT& p) {
    return ReadPage(IoPorts, p);
}
KxErrorT BrakkaUsbC::SetIoPortsPage(const IoPortsPageT& p) {
    // The warning does not hold the request back; the page is sent with the bit set.
    if (p.Bit(2, 0))
        LogModNS::LogWarning("BrakkaUsbC::SetIoPortsPage()", "ForceHardwareReset is set", Text(p));
    return WritePage(IoPorts, p);
}
KxErrorT BrakkaUsbC::GetArmVideoPage(ArmVideoPageT& p) {
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    return ReadPage(ArmVideo, p);
}
KxErrorT BrakkaUsbC::SetArmVideoPage(const ArmVideoPageT& p) {
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    return WritePage(ArmVideo, p);
}
KxErrorT BrakkaUsbC::GetManageEndPointPage(ManageEndPointPageT& p) {
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    return ReadPage(ManageEndPoint, p);
}
KxErrorT BrakkaUsbC::SetManageEndPointPage(const ManageEndPointPageT& p) {
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    return WritePage(ManageEndPoint, p);
}
// Reads the chip's status page and looks at the silicon revision in byte 11. Revision 1 passes
// silently, 0 logs an error and anything higher a warning, but the call succeeds in all three
// cases.
KxErrorT BrakkaUsbC::GetCypressStatusPage(CypressStatusPageT& p) {
    static const char* const where = "BrakkaUsbC::GetCypressStatusPage()";
    const KxErrorT rc = ReadPage(CypressStatus, p);
    if (rc) return rc;
    // The byte is widened to unsigned because a uint8_t would print as a character.
    if (p.b[11] == 0)
        LogModNS::LogError(where, "Probably bad Cypress silicon revision", unsigned(p.b[11]));
    else if (p.b[11] != 1)
        LogModNS::LogWarning(where, "New Cypress silicon revision; check errata sheet",
                             unsigned(p.b[11]));
    return KxErrors::e_NoError;
}
// Unlike CypressStatus, this page is not marked chipLocal in the table, so reading or writing it
// requires a ready board.
KxErrorT BrakkaUsbC::GetCypressInstructionPage(CypressInstructionPageT& p) {
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    return ReadPage(CypressInstruction, p);
}
KxErrorT BrakkaUsbC::SetCypressInstructionPage(const CypressInstructionPageT& p) {
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    return WritePage(CypressInstruction, p);
}
