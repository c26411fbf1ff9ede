/*
 * Drives a page at a time on a USB video board: it checks and arms the page, passes the image
 * bytes on, and reports progress and the end through listeners. SetExposeData stores the page
 * record, turns it into register values, writes them and starts the watchdog; the caller then
 * streams with Write and GetOverlappedResult and closes the page with StopDMA. The watchdog polls
 * the board's status page and moves m_WatchDogState from preload to DMA running, then, after
 * StopDMA, to waiting for job complete and back to idle. The listeners and the watchdog state
 * change under m_hMutex, and m_BytesWritten links the streaming calls to the watchdog's preload
 * test.
 */
#include "BrakkaVideo.h"

#include <cmath>
#include <sstream>

#include "EngineLocks.h"
#include "LogMod.h"
#include "Spinner.h"
#include "SystemCalls.h"
#include "Usb.h"
#include "platform/sync.h"

using namespace BrakkaUsbStuff;
using KxErrors::KxErrorT;

namespace {
// Serves both as the endless wait for the lock and as the tickle time that turns polling off.
constexpr unsigned long kInfinite = 0xFFFFFFFFul;
// Handed to the job complete listener when the FIFO ran empty in the middle of a page.
constexpr KxErrorT kDataUnderrun = static_cast<KxErrorT>(149);
constexpr uint32_t kIoPending = 997;

// Bit 29 is masked out before the compare, so 997 and 0x200003E5 (997 with that bit set) both
// count as a transfer still under way rather than a failure.
bool IsPending(KxErrorT rc) {
    return (static_cast<uint32_t>(rc) & ~0x20000000u) == kIoPending;
}

// Video command-and-status page bits.
bool PipelineFilled(const VideoCommandAndStatusPageT& p) {
    return p.Bit(0, 1);
}
bool PageEnded(const VideoCommandAndStatusPageT& p) {
    return p.Bit(0, 2);
}
// The watchdog fails the page on this bit, while FifoEmpty is the expected state once the page has
// ended; the two must not be swapped.
bool FifoEmptyDuringPage(const VideoCommandAndStatusPageT& p) {
    return p.Bit(0, 4);
}
bool FifoMoreThanHalfFull(const VideoCommandAndStatusPageT& p) {
    return p.Bit(0, 5);
}
bool FifoEmpty(const VideoCommandAndStatusPageT& p) {
    return p.Bit(0, 7);
}

std::string Text(const VideoCommandAndStatusPageT& page) {
    std::ostringstream text;
    text << page;
    return text.str();
}
} // namespace

const double BrakkaVideoC::m_SupportedResolutions[] = {2540.0, 1270.0};
const unsigned BrakkaVideoC::m_nSupportedResolutions = 2;

BrakkaVideoC::BrakkaVideoC(BrakkaUsbC& transport)
    : CtPDMAVideoDeviceC(),
      BasicControlObjectC(transport, "BrakkaVideoC", "Where does Brakka video take place?"),
      m_BrakkaUsb(transport), m_WatchDog("BrakkaVideoC::BrakkaVideoC", m_hMutex) {
    static const char* const where = "BrakkaVideoC::BrakkaVideoC()";
    m_State = fsm_Initialising;
    // A nonzero result takes the failure branch. Construction goes on after it, so the mutex and
    // the timer exist even for a broken object.
    if (BuslinkC::IsValidTransport(transport, "BrakkaVideoC::BrakkaVideoC", RUNTIME_CLASS(UsbC))) {
        LogModNS::LogError(where, "Invalid transport object");
        m_State = fsm_Broken;
    }
    m_hMutex = CreateMutexA(where, nullptr, false, nullptr);
    if (!m_hMutex) {
        LogModNS::LogError(where, "CreateMutex()");
        m_State = fsm_Broken;
    } else {
        LogModNS::ReportUntestedOnce([] {}, "BrakkaVideo", __LINE__);
        // The timer starts with endless periods, so polling waits until ArmPage or StopDMA sets a
        // real tickle time. It is started only when the mutex exists, because the callback does
        // its work under that lock.
        const KxErrorT rc = m_WatchDog.StartTimer(kInfinite, kInfinite, &WatchDogCallBack, this);
        if (rc) {
            LogModNS::LogError(where, "StartTimer()", rc);
            m_State = fsm_Broken;
        }
    }
    // An fsm_Broken set by a step above stays. This is the one place that sets fsm_Ready, so an
    // object that breaks later does not recover.
    if (m_State == fsm_Initialising) m_State = fsm_Ready;
    m_MachineTransform.Set(m_SupportedResolutions, m_SupportedResolutions, m_nSupportedResolutions);
}

BrakkaVideoC::~BrakkaVideoC() {
    m_State = fsm_Broken;
    // The timers go before the lock they take: a watchdog call that is
    // running now ends before the handle is closed, where the other order
    // would let it use a closed lock.
    m_WatchDog.StopTimer();
    CloseHandle("BrakkaVideoC::~BrakkaVideoC", m_hMutex);
}

// --- small operations --------------------------------------------------------

KxErrorT BrakkaVideoC::SetBlackHole(int enable) {
    // The flag is read by WriteVideoMode, so a change takes effect with the next SetExposeData and
    // not for a page already armed.
    LogModNS::ReportUntestedOnce([] {}, "BrakkaVideo", __LINE__);
    m_bBlackHole = enable != 0;
    return KxErrors::e_NoError;
}

KxErrorT BrakkaVideoC::GetFirmwareVersion(Kxstrstream& out) {
    // The text is fixed; the board is not asked.
    LogModNS::ReportUntestedOnce([] {}, "BrakkaVideo", __LINE__);
    out << "1.0";
    return KxErrors::e_NoError;
}

KxErrorT BrakkaVideoC::GetName(Kxstrstream& out) {
    LogModNS::ReportUntestedOnce([] {}, "BrakkaVideo", __LINE__);
    out << "Video";
    return KxErrors::e_NoError;
}

KxErrorT BrakkaVideoC::StartVideo() {
    // Touches neither the board nor the state: the page is armed by SetExposeData.
    LogModNS::ReportUntestedOnce([] {}, "BrakkaVideo", __LINE__);
    return KxErrors::e_NoError;
}

KxErrorT BrakkaVideoC::RestartDMA() {
    LogModNS::ReportUntestedOnce([] {}, "BrakkaVideo", __LINE__);
    return KxErrors::e_NoError;
}

int BrakkaVideoC::IsReady() const {
    // Asks the transport alone. An object in fsm_Broken can still answer ready here; GetStatus
    // takes m_State into account as well.
    return m_BrakkaUsb.IsReady();
}

KxErrorT BrakkaVideoC::GetStatus(unsigned long, void*) {
    if (m_State != fsm_Ready) return KxErrors::e_Video_Broken;
    return m_BrakkaUsb.BrakkaIsReady();
}

KxErrorT BrakkaVideoC::GetStatusStr(void* context, std::ostream& out) {
    // The code is written to the stream whether it is an error or not, and is also returned.
    const KxErrorT rc = GetStatus(0, context);
    out << rc;
    return rc;
}

// The gate in front of arming and streaming. It logs a failure together with the caller's name, so
// callers just return the code. The kill event is looked at only when the board is not ready, to
// tell a run that was killed from a board fault; a signalled event does not stop a call while the
// board answers ready.
KxErrorT BrakkaVideoC::GoodAndReady(const char* caller) {
    KxErrorT rc;
    if (m_State != fsm_Ready) {
        rc = KxErrors::e_Video_Broken;
    } else {
        rc = m_BrakkaUsb.BrakkaIsReady();
        // A wait of 0 only samples the event and does not block. With no page stored the handle is
        // null and the test is skipped.
        if (rc && m_hKillEvent &&
            WaitForSingleObject("BrakkaVideoC::GoodAndReady()", m_hKillEvent, 0, true) ==
                plat::kWaitObject0)
            rc = KxErrors::e_Video_Killed;
    }
    if (rc) LogModNS::LogError("BrakkaVideoC::GoodAndReady()", caller, rc);
    return rc;
}

// --- arming ------------------------------------------------------------------

BrakkaVideoC::GeometryT BrakkaVideoC::ComputeGeometry(const MachineTransformC& transform,
                                                      const ZaDExposeDataC& data) {
    const ZaDExposeDataC::PrivateDataC& p = data.GetPrivateData();
    GeometryT g{};
    // Widths along the line are converted with 1 as the second argument, distances counted in
    // lines with 0.
    const uint32_t bedWidthPixels = transform.MMToPixels(p.m_BedWidthMM, 1);
    g.imageOffset =
        bedWidthPixels - (data.m_nPixelCount + static_cast<uint32_t>(data.m_nRightMargin));
    g.preImageLines = transform.MMToPixels(p.m_RHSLimitToImageStartMM, 0);
    g.sector = p.m_Sector;
    g.sectorOffset = p.m_Offset;
    // The left margin register counts whole bytes, so the odd pixels move into the sector offset
    // and the sum of both stays the same. With imageOffset 1003 and offset 5, r is 3: the offset
    // becomes 8 and the margin 125 bytes, and 1000 + 8 equals 1003 + 5.
    if (g.imageOffset % 8 != 0) {
        const uint32_t r = g.imageOffset % 8;
        if (g.sectorOffset < 8) {
            g.sectorOffset += r;
        } else {
            // With a larger offset a whole byte goes to the margin instead, which keeps the offset
            // from growing. With imageOffset 1003 and offset 20, imageOffset becomes 1011, the
            // margin 126 bytes and the offset 15: 1008 + 15 equals 1003 + 20. The offset is at
            // least 8 here, so taking 8 away cannot wrap.
            g.imageOffset += 8;
            g.sectorOffset = g.sectorOffset + r - 8;
        }
    }
    g.leftMarginBytes = g.imageOffset / 8;
    // Gives one byte more than the whole bytes in the margin: 0 to 7 pixels give 1, and 8 pixels
    // give 2.
    g.rightMarginBytes = (static_cast<uint32_t>(data.m_nRightMargin) + 8) / 8;
    // A started byte counts in full: 1001 pixels need 126 bytes.
    g.neededBytes = static_cast<uint32_t>(std::ceil(data.m_nPixelCount * 0.125));
    return g;
}

// Finds out whether the page fits the bed and the register widths without touching the board. The
// first failing test decides the code and fills why with a readable reason; on success why is
// emptied. The tests run in a fixed order, since the later ones rely on the earlier ones.
KxErrorT BrakkaVideoC::CheckGeometry(const MachineTransformC& transform, const ZaDExposeDataC& data,
                                     std::string& why) {
    // "Image is wider (longer) than system/engine is configured to allow".
    constexpr KxErrorT kTooWide = static_cast<KxErrorT>(130);
    constexpr KxErrorT kTooLong = static_cast<KxErrorT>(166);
    const ZaDExposeDataC::PrivateDataC& p = data.GetPrivateData();
    const uint64_t bed = transform.MMToPixels(p.m_BedWidthMM, 1);
    const int64_t right = static_cast<int32_t>(data.m_nRightMargin);
    std::ostringstream text;
    // Takes the message from text, which is captured by reference, so text must be filled before
    // the call.
    auto refuse = [&](KxErrorT code) {
        why = text.str();
        LogModNS::LogError("BrakkaVideoC::CheckGeometry()", why.c_str(), code);
        return code;
    };
    // Margins below zero have no register form.
    const struct {
        const char* name;
        int32_t value;
        KxErrorT code;
    } margins[] = {{"top margin", static_cast<int32_t>(data.m_nTopMargin), kTooLong},
                   {"bottom margin", static_cast<int32_t>(data.m_nBottomMargin), kTooLong},
                   {"right margin", static_cast<int32_t>(data.m_nRightMargin), kTooWide}};
    // This comes first because the margins are cast to unsigned further down, where -1 would turn
    // into 4294967295.
    for (const auto& m : margins)
        if (m.value < 0) {
            text << "The " << m.name << " of " << m.value << " lies outside the page";
            return refuse(m.code);
        }
    // The sum is made in 64 bits. In 32 bits a count of 4294967290 and a margin of 10 would wrap
    // round to 4 and seem to fit.
    if (data.m_nPixelCount + uint64_t(right) > bed) {
        text << "The line of " << data.m_nPixelCount << " pixels and a right margin of " << right
             << " pixels (" << data.m_nPixelCount + uint64_t(right) << ") is wider than the bed of "
             << bed << " pixels";
        return refuse(kTooWide);
    }
    const GeometryT g = ComputeGeometry(transform, data);
    const uint32_t strip =
        data.m_nBytesPerLine > g.neededBytes ? data.m_nBytesPerLine - g.neededBytes : 0;
    // These values must stay in step with those WriteVideoRegisters sends, including the strip
    // count, or a page could pass here and still lose its high bits on the board.
    const struct {
        const char* name;
        uint64_t value;
        uint32_t bits;
        KxErrorT code;
    } registers[] = {
        {"PreImageLines", g.preImageLines, 18, kTooLong},
        {"TopMarginLines", uint32_t(data.m_nTopMargin), 18, kTooLong},
        {"LinesToImage", data.m_nLineCount, 17, kTooLong},
        {"BottomMarginLines", uint32_t(data.m_nBottomMargin), 18, kTooLong},
        {"LeftMarginBytes", g.leftMarginBytes, 13, kTooWide},
        {"PixelCountBytes", data.m_nBytesPerLine, 13, kTooWide},
        {"RightMarginBytes", g.rightMarginBytes, 13, kTooWide},
        {"StripBytes", strip, 10, kTooWide},
    };
    for (const auto& r : registers) {
        // The largest value that fits: 17 bits hold 131071 lines and 13 bits hold 8191 bytes.
        const uint64_t most = (uint64_t{1} << r.bits) - 1;
        if (r.value <= most) continue;
        text << "The video register " << r.name << " holds at most " << most << " (" << r.bits
             << " bits); the page needs " << r.value;
        return refuse(r.code);
    }
    why.clear();
    return KxErrors::e_NoError;
}

void BrakkaVideoC::LogArming(const ZaDExposeDataC& data, const GeometryT& g) {
    static const char* const where = "BrakkaVideoC::SetExposeData()";
    // Leaves before any text is built, so a run without info logging does not pay for the
    // formatting.
    if (!KxIsValidLevel(LogModNS::kInfoLevel)) return;
    const ZaDExposeDataC::PrivateDataC& p = data.GetPrivateData();
    std::ostringstream text;
    text << data << p;
    LogModNS::LogInfo(where, text.str().c_str());
    LogModNS::LogInfo(where, "ImageOffset", g.imageOffset);
    LogModNS::LogInfo(where, "LeftMarginBytes", g.leftMarginBytes);
    LogModNS::LogInfo(where, "RightMarginBytes", g.rightMarginBytes);
    LogModNS::LogInfo(where, "Sector", g.sector);
    LogModNS::LogInfo(where, "SectorOffset", g.sectorOffset);
    // Adds up, in pixels, the distance to the start sector, both margins in whole bytes, the line
    // itself and the sector offset. One revolution is taken as twice the bed width.
    const unsigned reference =
        m_MachineTransform.MMToPixels(
            2.0 * g.sector * p.m_BedWidthMM / SpinnerC::GetSectorsPerRevolution(), 1) +
        8 * (g.leftMarginBytes + g.rightMarginBytes) + data.m_nPixelCount + g.sectorOffset;
    const double mm = m_MachineTransform.PixelsToMM(reference, 1);
    std::ostringstream image;
    // Degrees follow from the same rule: with a bed width of 800 mm a turn is 1600 mm, so 400 mm
    // give 90 degrees. A width of zero prints 0 instead of dividing by it.
    image << reference << " (0x" << std::hex << reference << std::dec << ") pixels, " << mm
          << " mm, " << (p.m_BedWidthMM != 0.0 ? mm * 360.0 / (2.0 * p.m_BedWidthMM) : 0.0)
          << " degrees";
    LogModNS::LogInfo(where, "Image reference", image.str());
    std::ostringstream lines;
    lines << g.preImageLines << " lines";
    LogModNS::LogInfo(where,
                      "Slow scan Image Start Offset from RHS reference opto = ", lines.str());
    LogModNS::LogInfo(where, "DMA time-out (s)", m_DMATimeoutMS * 0.001);
    LogModNS::LogInfo(where, "Job complete time-out (s)", m_JobCompleteTimeoutMS * 0.001);
}

// Replaces the whole page record in one go under the lock, so a watchdog tick cannot see the new
// listeners together with the old time-outs or sizes.
KxErrorT BrakkaVideoC::StoreExposeData(const ZaDExposeDataC& data, DMAPreloadListenerC* preload,
                                       JobCompleteListenerC* jobComplete, uint32_t dmaTimeOutMS,
                                       uint32_t jobCompleteTimeOutMS, void* killEvent) {
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    // The video part of the record; the plate and bed geometry stays with the caller.
    m_ExposeData = static_cast<const VideoExposeDataC&>(data);
    m_bPreloadComplete = false;
    // Kept apart from the pointer because JobComplete clears the pointer on delivery, while
    // StopDMA still has to know whether a listener was given.
    m_bJobCompleteListenerGiven = jobComplete != nullptr;
    m_pPreloadListener = preload;
    m_pJobCompleteListener = jobComplete;
    m_DMATimeoutMS = dmaTimeOutMS;
    m_JobCompleteTimeoutMS = jobCompleteTimeOutMS;
    m_hKillEvent = static_cast<KxHandle>(killEvent);
    return KxErrors::e_NoError;
}

// Builds the command page from an empty one, so no bit of the previous page is carried over. The
// result stays in m_VideoCommandAndStatus, since ArmPage changes and sends it again after the
// registers are written.
KxErrorT BrakkaVideoC::WriteVideoMode() {
    static const char* const where = "BrakkaVideoC::SetExposeData()";
    m_VideoCommandAndStatus = VideoCommandAndStatusPageT{};
    m_VideoCommandAndStatus.SetBit(3, 6, m_ExposeData.m_bBitOrder != 0);
    m_VideoCommandAndStatus.SetBit(3, 5, m_ExposeData.m_bInverseVideo != 0);
    m_VideoCommandAndStatus.SetBit(3, 4, m_ExposeData.m_bMarginColor != 0);
    const FifoModeT mode =
        m_bBlackHole ? fm_FillFromUSB_EmptyIntoBlackHole : fm_FillFromUSB_EmptyIntoVideo;
    // Bits 5 and 6 of this byte hold the FIFO mode. They are cleared first and the mode is cut to
    // two bits, so the other bits of the byte keep their values.
    m_VideoCommandAndStatus.b[2] = static_cast<uint8_t>((m_VideoCommandAndStatus.b[2] & ~0x60u) |
                                                        ((static_cast<unsigned>(mode) & 3) << 5));
    m_VideoCommandAndStatus.SetBit(2, 7, true);
    const KxErrorT rc = m_BrakkaUsb.SetVideoCommandAndStatusPage(m_VideoCommandAndStatus);
    if (rc) LogModNS::LogError(where, "m_BrakkaUsb.SetVideoCommandAndStatusPage()", rc);
    return rc;
}

// Checks the stored record for odd line layouts. It logs and never refuses the page; the one thing
// it changes is m_bStripBytes.
void BrakkaVideoC::CheckLineLayout(const GeometryT& g) {
    static const char* const where = "BrakkaVideoC::SetExposeData()";
    // Multiplied in 64 bits, so a large page cannot wrap round and match the stored size by
    // accident.
    const uint64_t product = uint64_t{m_ExposeData.m_nLineCount} * m_ExposeData.m_nBytesPerLine;
    if (product != m_ExposeData.m_nSizeImageBytes) {
        LogModNS::ReportUntestedOnce([] {}, "BrakkaVideo", __LINE__);
        std::ostringstream text;
        text << "SizeImageBytes=" << m_ExposeData.m_nSizeImageBytes
             << ", BytesPerLine=" << m_ExposeData.m_nBytesPerLine
             << ", LineCount=" << m_ExposeData.m_nLineCount;
        LogModNS::LogError(where, "Are these consistent", text.str());
    }
    // A line with more bytes than its pixels need has padding at its end: 1001 pixels need 126
    // bytes, so a line of 128 carries 2 to strip. The flag is switched on in the stored copy; the
    // caller's record is not changed.
    if (m_ExposeData.m_nBytesPerLine > g.neededBytes && !m_ExposeData.m_bStripBytes) {
        LogModNS::ReportUntestedOnce([] {}, "BrakkaVideo", __LINE__);
        std::ostringstream text;
        text << "BytesPerLine=" << m_ExposeData.m_nBytesPerLine
             << ", StripBytes=" << m_ExposeData.m_bStripBytes
             << ", nPixelCount=" << m_ExposeData.m_nPixelCount;
        LogModNS::LogError(where, "Need to strip bytes", text.str());
        m_ExposeData.m_bStripBytes = 1;
    }
    if (m_ExposeData.m_bStripBytes && m_ExposeData.m_nBytesPerLine % 4 != 0)
        LogModNS::LogWarning(where, "BytesPerLine is not a multiple of four",
                             m_ExposeData.m_nBytesPerLine);
    if (m_ExposeData.m_nLeftMargin % 8 != 0)
        LogModNS::LogInfo(where, "Not a multiple of eight: nLeftMargin",
                          m_ExposeData.m_nLeftMargin);
    if (m_ExposeData.m_nRightMargin % 8 != 0)
        LogModNS::LogInfo(where, "Not a multiple of eight: nRightMargin",
                          m_ExposeData.m_nRightMargin);
}

// Sends the page format one register at a time and stops at the first failure, so an error can
// leave some registers new and others old. SetExposeData then returns without arming the page.
KxErrorT BrakkaVideoC::WriteVideoRegisters(const GeometryT& g) {
    static const char* const where = "BrakkaVideoC::SetExposeData()";
    // A line narrower than its pixels strips nothing (the register takes no
    // wrapped-round count).
    const uint32_t strip = m_ExposeData.m_nBytesPerLine > g.neededBytes
                               ? m_ExposeData.m_nBytesPerLine - g.neededBytes
                               : 0;
    const struct {
        VideoRegisterIdT id;
        uint32_t value;
    } registers[] = {
        {vri_LinesOutput, 0},
        {vri_StripBytes, strip},
        {vri_RightMarginBytes, g.rightMarginBytes},
        {vri_PixelCountBytes, m_ExposeData.m_nBytesPerLine},
        {vri_LeftMarginBytes, g.leftMarginBytes},
        {vri_BottomMarginLines, static_cast<uint32_t>(m_ExposeData.m_nBottomMargin)},
        {vri_LinesToImage, m_ExposeData.m_nLineCount},
        {vri_TopMarginLines, static_cast<uint32_t>(m_ExposeData.m_nTopMargin)},
        {vri_PreImageLines, g.preImageLines},
    };
    for (const auto& r : registers) {
        VideoPageFormatPageT page{};
        // Byte 0 carries the register number in its low four bits, byte 1 bits 16 to 23 of the
        // value, and the 16-bit field the rest. A value of 200000 (0x30D40) goes out as 0x03 and
        // 0x0D40. GetDMALineCount puts a value together the same way.
        page.b[0] = static_cast<uint8_t>(r.id & 0x0F);
        page.b[1] = static_cast<uint8_t>((r.value >> 16) & 0xFF);
        page.SetU16(2, static_cast<uint16_t>(r.value & 0xFFFF));
        const KxErrorT rc = m_BrakkaUsb.SetVideoPageFormatPage(page);
        if (rc) {
            LogModNS::LogError(where, "SetVideoPageFormatPage()", rc);
            return rc;
        }
    }
    return KxErrors::e_NoError;
}

// Last step of arming: sets the line start, clears what the previous page left in the endpoint and
// FIFO, sends the command page again and only then lets the watchdog poll. A failure on the way
// returns before polling starts for this page.
KxErrorT BrakkaVideoC::ArmPage(const GeometryT& g) {
    static const char* const where = "BrakkaVideoC::SetExposeData()";
    LineStartSetUpPageT lineStart{};
    // The sector takes seven bits. The offset is split into its upper three bits and its low byte,
    // so 1023 (0x3FF) goes out as 0x03 and 0xFF.
    lineStart.b[0] = static_cast<uint8_t>(g.sector & 0x7F);
    lineStart.b[2] = static_cast<uint8_t>((g.sectorOffset >> 8) & 0x07);
    lineStart.b[3] = static_cast<uint8_t>(g.sectorOffset & 0xFF);
    KxErrorT rc;
    if ((rc = m_BrakkaUsb.SetLineStartSetUpPage(lineStart))) {
        LogModNS::LogError(where, "m_BrakkaUsb.SetLineStartSetUpPage()", rc);
        return rc;
    }
    if ((rc = ResetVideoControl())) {
        LogModNS::LogError(where, "ResetVideoControl()", rc);
        return rc;
    }
    // Only these two bits are set anew; the mode, bit order and colour bits still come from
    // WriteVideoMode, which must have run for this page.
    m_VideoCommandAndStatus.SetBit(3, 7, false);
    m_VideoCommandAndStatus.SetBit(2, 7, true);
    if ((rc = m_BrakkaUsb.SetVideoCommandAndStatusPage(m_VideoCommandAndStatus))) {
        LogModNS::LogError(where, "m_BrakkaUsb.SetVideoCommandAndStatusPage()", rc);
        return rc;
    }
    // State and tickle time change under one lock. A tick that found wds_Idle after polling was
    // turned on would turn it off again, and the preload would go unnoticed.
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    m_WatchDogState = wds_WaitingForPreload;
    if ((rc = m_WatchDog.SetTickleTime(100))) {
        LogModNS::LogError(where, "SetTickleTime()", rc);
        m_State = fsm_Broken;
        return rc;
    }
    return KxErrors::e_NoError;
}

// Arms a page; the caller may stream data once this returns without error. The order matters:
// later steps read the stored record, the geometry must be checked before it is computed for use,
// and the watchdog starts only after the registers are written.
KxErrorT BrakkaVideoC::SetExposeData(void* killEvent, ZaDExposeDataC& data,
                                     DMAPreloadListenerC* const preload,
                                     JobCompleteListenerC* const jobComplete, uint32_t dmaTimeOutMS,
                                     uint32_t jobCompleteTimeOutMS) {
    static const char* const where = "BrakkaVideoC::SetExposeData()";
    LogModNS::ReportUntestedOnce([] {}, "BrakkaVideo", __LINE__);
    KxErrorT rc = GoodAndReady(where);
    if (rc) return rc;
    if ((rc = StoreExposeData(data, preload, jobComplete, dmaTimeOutMS, jobCompleteTimeOutMS,
                              killEvent)))
        return rc;
    // Must be zero before the watchdog starts: a count left from the previous page could already
    // reach the new image size and report the preload as complete at once.
    m_BytesWritten = 0;

    // Nothing is written to the board for a page it cannot put on the
    // plate: the registers would keep only their low bits, and the plate
    // would be exposed with a wrong image (a corrupted result).
    std::string why;
    if ((rc = CheckGeometry(m_MachineTransform, data, why))) return rc;
    const GeometryT g = ComputeGeometry(m_MachineTransform, data);
    LogArming(data, g);
    if ((rc = WriteVideoMode())) return rc;
    CheckLineLayout(g);
    if ((rc = WriteVideoRegisters(g))) return rc;
    return ArmPage(g);
}

// --- streaming ---------------------------------------------------------------

KxErrorT BrakkaVideoC::Write(const void* buffer, uint32_t length, uint32_t* written,
                             plat::Completion* completion) {
    static const char* const where = "BrakkaVideoC::Write()";
    LogModNS::ReportUntestedOnce([] {}, "BrakkaVideo", __LINE__);
    KxErrorT rc = GoodAndReady(where);
    if (rc) return rc;
    unsigned long moved = 0;
    rc = m_BrakkaUsb.Write(buffer, length, moved, completion);
    if (rc != 0 && !IsPending(rc)) {
        LogModNS::LogError(where, "m_BrakkaUsb.Write()", rc);
        return rc;
    }
    // Counts what was reported as moved by now; bytes of a transfer that ends later are added in
    // GetOverlappedResult. The watchdog compares the total with the image size.
    m_BytesWritten += moved;
    if (written) *written = static_cast<uint32_t>(moved);
    return rc;
}

KxErrorT BrakkaVideoC::GetOverlappedResult(plat::Completion* completion, uint32_t& done) {
    static const char* const where = "BrakkaVideoC::GetOverlappedResult()";
    LogModNS::ReportUntestedOnce([] {}, "BrakkaVideo", __LINE__);
    KxErrorT rc = GoodAndReady(where);
    if (rc) return rc;
    unsigned long moved = 0;
    // Any nonzero code, a pending one included, is logged and returned, and then neither done nor
    // the byte total changes.
    if ((rc = m_BrakkaUsb.GetOverlappedResult(completion, moved))) {
        LogModNS::LogError(where, "m_BrakkaUsb.GetOverlappedResult()", rc);
        return rc;
    }
    m_BytesWritten += moved;
    done = static_cast<uint32_t>(moved);
    return KxErrors::e_NoError;
}

// --- progress ----------------------------------------------------------------

KxErrorT BrakkaVideoC::GetDMALineCount(unsigned* const lines) {
    LogModNS::ReportUntestedOnce([] {}, "BrakkaVideo", __LINE__);
    VideoPageFormatPageT page{};
    const KxErrorT rc = m_BrakkaUsb.GetVideoPageFormatPage(page, vri_LinesOutput, 5000);
    if (rc) {
        LogModNS::LogError("BrakkaVideoC::GetDMALineCount()",
                           "GetVideoPageFormatPage(,vri_LinesOutput,)", rc);
        return rc;
    }
    // Undoes the split made when writing: 0x03 and 0x0D40 give 200000.
    if (lines) *lines = (unsigned{page.b[1]} << 16) | page.U16(2);
    return KxErrors::e_NoError;
}

// Gives the share of lines put out as a percentage. With margins of 1000 lines each and 18000
// image lines the total is 20000, so 5000 lines output give 25. A failed read sets the progress to
// 0 and returns the error.
KxErrorT BrakkaVideoC::GetDMAProgress(double* const progress, int warnUnderflow) {
    static const char* const where = "BrakkaVideoC::GetDMAProgress()";
    LogModNS::ReportUntestedOnce([] {}, "BrakkaVideo", __LINE__);
    unsigned output = 0;
    const KxErrorT rc = GetDMALineCount(&output);
    if (rc) {
        LogModNS::LogError(where, "GetDMALineCount()", rc);
        if (progress) *progress = 0.0;
        return rc;
    }
    // Both margins count as output lines, but the lines before the image (PreImageLines) do not.
    const uint64_t toOutput = uint64_t(uint32_t(m_ExposeData.m_nTopMargin)) +
                              uint32_t(m_ExposeData.m_nBottomMargin) + m_ExposeData.m_nLineCount;
    // A page without lines reports 0 instead of dividing by zero.
    if (progress)
        *progress = toOutput == 0 ? 0.0
                                  : static_cast<double>(uint64_t{output} * 100) /
                                        static_cast<double>(toOutput);
    // Meant for a caller that expects the page to be finished: missing lines give a warning in the
    // log, while the return code stays good.
    if (warnUnderflow && output < toOutput) {
        LogModNS::ReportUntestedOnce([] {}, "BrakkaVideo", __LINE__);
        std::ostringstream text;
        text << "Progress Underflow! "
             << ", LinesOutput=" << output << ", LinesToOutput=" << toOutput;
        LogModNS::LogWarning(where, text.str().c_str());
    }
    return KxErrors::e_NoError;
}

// --- ending ------------------------------------------------------------------

KxErrorT BrakkaVideoC::StopDMA(int abandon) {
    static const char* const where = "BrakkaVideoC::StopDMA()";
    LogModNS::ReportUntestedOnce([] {}, "BrakkaVideo", __LINE__);
    KxErrorT rc = KxErrors::e_NoError;
    if (abandon) {
        KxErrorT unlocked = KxErrors::e_NoError;
        {
            // An abandoned page reports nothing more: neither listener is
            // called for it, and the board is no longer polled for it (left
            // polling, the watchdog would call listeners of a run that has
            // ended, or that its owner has freed). Without the lock they are
            // left alone, but the board's video is stopped all the same.
            KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
            if (lock.IsGood()) {
                m_pJobCompleteListener = nullptr;
                m_pPreloadListener = nullptr;
                m_hKillEvent = nullptr;
                if (m_WatchDogState != wds_Idle) {
                    m_WatchDogState = wds_Idle;
                    m_WatchDog.SetTickleTime(kInfinite);
                }
            } else {
                unlocked = lock.Refused();
            }
        }
        if ((rc = ResetVideoControl())) LogModNS::LogError(where, "ResetVideoControl()", rc);
        // A refused lock takes precedence over the reset result, because the listeners are then
        // still in place.
        if (unlocked) return unlocked;
    } else if (m_bJobCompleteListenerGiven) {
        KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
        if (!lock.IsGood()) return lock.Refused();
        // The job complete time-out counts from this moment, not from arming or from the end of
        // the preload.
        m_JobCompleteTimer = RealSecondsC();
        // From now on the watchdog accepts the page-ended bit as success; while the DMA runs it
        // does not look at it. The tick also drops from 1000 to 100, so the end is noticed sooner.
        m_WatchDogState = wds_WaitingForJobComplete;
        if ((rc = m_WatchDog.SetTickleTime(100))) {
            LogModNS::LogError(where, "SetTickleTime()", rc);
            m_State = fsm_Broken;
        }
    }
    m_hKillEvent = nullptr;
    if (KxIsValidLevel(6)) LogModNS::LogInfo(where, "Result", rc);
    return rc;
}

// Clears leftovers from the endpoint, the pending transfers and the FIFO. Each step is tried even
// if an earlier one failed, and the last failure is returned: if both the abort and the FIFO reset
// fail, the caller gets the FIFO code. A failed endpoint reset is merely a warning and does not
// affect the result.
KxErrorT BrakkaVideoC::ResetVideoControl() {
    static const char* const where = "BrakkaVideoC::ResetVideoControl()";
    LogModNS::ReportUntestedOnce([] {}, "BrakkaVideo", __LINE__);
    LogModNS::LogInfo(where, "Called");
    KxErrorT result = KxErrors::e_NoError;
    KxErrorT rc = m_BrakkaUsb.ResetEndpoint(2);
    if (rc) LogModNS::LogWarning(where, "Ignoring m_BrakkaUsb.ResetEndpoint()", rc);
    if ((rc = m_BrakkaUsb.AbortEndpoint(2))) {
        LogModNS::LogError(where, "m_BrakkaUsb.AbortEndpoint()", rc);
        result = rc;
    }
    if ((rc = m_BrakkaUsb.CancelIo())) {
        LogModNS::LogError(where, "m_BrakkaUsb.CancelIo()", rc);
        result = rc;
    }
    if ((rc = m_BrakkaUsb.ResetFifo())) {
        LogModNS::LogError(where, "ResetFifo()", rc);
        result = rc;
    }
    return result;
}

// --- watching ----------------------------------------------------------------

void BrakkaVideoC::WatchDogCallBack(const void* context, bool bTotalTimeExpired) {
    if (!context) return;
    // The context is the object pointer given to StartTimer in the constructor.
    const_cast<BrakkaVideoC*>(static_cast<const BrakkaVideoC*>(context))
        ->WatchDogExpired(bTotalTimeExpired);
}

// Without a working tickle time the page can no longer be watched, so a failure marks the object
// broken and GoodAndReady refuses further calls.
void BrakkaVideoC::SetTickle(unsigned long ms) {
    const KxErrorT rc = m_WatchDog.SetTickleTime(ms);
    if (rc) {
        LogModNS::LogError("BrakkaVideoC::WatchDogExpired()", "SetTickleTime()", rc);
        m_State = fsm_Broken;
    }
}

// One tick of the watchdog: it reads the status page once and then acts on the current state. The
// lock is held to the end, also while a listener runs, so a listener may call back into this
// object from the same thread but must not wait for another thread that needs the lock.
void BrakkaVideoC::WatchDogExpired(bool) {
    static const char* const where = "BrakkaVideoC::WatchDogExpired()";
    if (!m_hMutex) {
        LogModNS::LogError(where, "No mutex");
        return;
    }
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    // Nothing of the page is looked at or reported without the lock.
    if (!lock.IsGood()) {
        LogModNS::LogError(where, "Lock not taken", lock.Refused());
        return;
    }
    m_WatchDog.TickleTimer();
    VideoCommandAndStatusPageT page{};
    KxErrorT readError = m_BrakkaUsb.GetVideoCommandAndStatusPage(page);
    if (readError) LogModNS::LogError(where, "GetVideoCommandAndStatusPage()", readError);
    switch (m_WatchDogState.load()) {
    case wds_Idle:
        // Nothing is being watched, so a stray tick turns polling off again.
        m_WatchDog.SetTickleTime(kInfinite);
        m_WatchDogState = wds_Idle;
        break;
    case wds_WaitingForPreload:
        if (readError) {
            PreLoadComplete(readError);
            m_WatchDog.SetTickleTime(kInfinite);
            m_WatchDogState = wds_Idle;
        } else if (FifoMoreThanHalfFull(page) ||
                   m_BytesWritten.load() >= m_ExposeData.m_nSizeImageBytes) {
            // The state moves on before the listener runs, so that a
            // listener that ends the page at once (StopDMA) is not undone.
            m_WatchDogState = wds_DMARunning;
            SetTickle(1000);
            // The DMA time-out starts when the preload is complete, so a slow preload does not use
            // it up.
            m_DMATimer = RealSecondsC();
            PreLoadComplete(KxErrors::e_NoError);
        }
        break;
    case wds_DMARunning:
    case wds_WaitingForJobComplete: {
        const bool running = m_WatchDogState.load() == wds_DMARunning;
        KxErrorT result = KxErrors::e_NoError;
        bool done = true;
        // The tests are in order of weight: an unreadable page says nothing about the board, and
        // an empty FIFO in mid-page has spoiled the image, so both end the page before any
        // time-out or page-ended bit is considered.
        if (readError) {
            result = readError;
        } else if (FifoEmptyDuringPage(page)) {
            LogModNS::LogError(where, "FIFO empty during page", Text(page));
            result = kDataUnderrun;
        } else if (running) {
            // While the DMA runs there is no good ending here, only failure or another tick.
            // StopDMA has to move the state on within m_DMATimeoutMS. The time is checked once per
            // tick, so an expiry is noticed at the next tick after it.
            if (m_DMATimer.NextTimeOut(m_DMATimeoutMS) == 0) {
                std::ostringstream text;
                text << "m_DMATimeoutMS (" << m_DMATimeoutMS
                     << ") exceeded, elapsed time: " << m_DMATimer.Ago();
                LogModNS::LogError(where, "m_DMATimer expired", text.str());
                LogModNS::LogError(where, "m_DMATimer expired", Text(page));
                result = KxErrors::e_Video_DMATimedOut;
            } else {
                done = false;
            }
        } else if (PageEnded(page)) {
            // Data left behind after the page end is logged, but the job is still reported as
            // good.
            if (!FifoEmpty(page) || PipelineFilled(page))
                LogModNS::LogWarning(where, "Data left", Text(page));
        } else if (m_JobCompleteTimer.NextTimeOut(m_JobCompleteTimeoutMS) == 0) {
            LogModNS::LogError(where, "m_JobCompleteTimer expired", Text(page));
            result = KxErrors::e_Video_JobCompleteTimedOut;
        } else {
            done = false;
        }
        if (done) {
            // Polling stops before the listener runs, so that a listener
            // that arms the next page at once is not put back to idle.
            m_WatchDog.SetTickleTime(kInfinite);
            m_WatchDogState = wds_Idle;
            JobComplete(result);
        }
        break;
    }
    default:
        LogModNS::LogError(where, "Unknown watch dog state", m_WatchDogState.load());
        break;
    }
}

// Tells the preload listener once. The lock is taken a second time while WatchDogExpired holds it,
// so it must be one that the same thread can take again.
void BrakkaVideoC::PreLoadComplete(KxErrorT result) {
    static const char* const where = "BrakkaVideoC::PreLoadComplete()";
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) {
        LogModNS::LogError(where, "Lock not taken", lock.Refused());
        return;
    }
    DMAPreloadListenerC* listener = m_pPreloadListener;
    // Cleared before the call, so that a second report cannot reach the same listener and a
    // listener stored during the call is not wiped out afterwards.
    m_pPreloadListener = nullptr;
    if (listener) {
        const KxErrorT rc = listener->PreLoadComplete(result);
        if (rc) LogModNS::LogError(where, "PreLoadComplete()", rc);
    } else {
        LogModNS::LogWarning(where, "No pre-load listener for", result);
    }
    // Set for a failed preload too: it means that the preload phase is over, not that it went
    // well.
    m_bPreloadComplete = true;
}

// Delivers the final result of the page, good or bad, in the same way as PreLoadComplete: the
// pointer is taken and cleared first, so the listener hears of a page once and may arm the next
// one from inside the call. An error returned by the listener is logged and changes nothing else.
void BrakkaVideoC::JobComplete(KxErrorT result) {
    static const char* const where = "BrakkaVideoC::JobComplete()";
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) {
        LogModNS::LogError(where, "Lock not taken", lock.Refused());
        return;
    }
    JobCompleteListenerC* listener = m_pJobCompleteListener;
    m_pJobCompleteListener = nullptr;
    if (listener) {
        const KxErrorT rc = listener->JobComplete(result);
        if (rc) LogModNS::LogError(where, "JobComplete()", rc);
    } else {
        LogModNS::LogWarning(where, "No job complete listener for", result);
    }
}
