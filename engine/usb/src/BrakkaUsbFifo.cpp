// Overlapped bulk transfers on endpoints 0x02 and 0x86 and the board FIFO's
// controls through the video command-and-status and endpoint pages.
#include <atomic>
#include <cstring>
#include <sstream>
#include <string>

#include "BrakkaUsb.h"
#include "EngineLocks.h"
#include "KxTime.h"
#include "LogMod.h"
#include "SystemCalls.h"
#include "ValueTypes.h"
#include "platform/error.h"

using namespace BrakkaUsbStuff;
using KxErrors::KxErrorT;

namespace {

constexpr unsigned long kInfinite = 0xFFFFFFFFul;
// Returned by StartBulk when the transfer is queued and still running. It is not a failure: the
// caller goes on to WaitForOverlappedResult or GetOverlappedResult.
constexpr KxErrorT kPending = static_cast<KxErrorT>(0x20000000 | plat::kErrIoPending);

// Reads the thread's last error, so call it straight after the failing call, before logging.
KxErrorT SystemError() {
    return static_cast<KxErrorT>(LastErrorC());
}

// The status word changes outside this thread's control while a transfer runs. The atomic load
// makes each poll read memory again; the cast is there because the atomic reference needs a
// non-const object.
uint32_t Status(const OVERLAPPED* overlapped) {
    return std::atomic_ref<uint32_t>(const_cast<OVERLAPPED*>(overlapped)->status).load();
}

template <typename T> std::string Text(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

} // namespace

// Shared by Write and Read: checks the buffer, builds the transfer record in front of the data and
// sends both as one request. e_NoError means finished, with moved filled in; kPending means that
// buffer and overlapped must stay alive and untouched until the transfer ends. moved is not
// written if the readiness or buffer checks fail.
KxErrorT BrakkaUsbC::StartBulk(const char* where, uint8_t endpoint, const void* data,
                               unsigned long bytes, unsigned long& moved, OVERLAPPED* overlapped) {
    if (!IsReady()) {
        LogModNS::LogError(where, "GetDeviceHandle()", KxErrors::e_Transport_NotReady);
        return KxErrors::e_Transport_NotReady;
    }
    SINGLE_TRANSFER* record = nullptr;
    if (!GetVideoMemoryBufferTransfer(data, record)) {
        LogModNS::LogError(where, "Bad buffer pointer", data);
        return KxErrors::e_Video_BadBufferPointer;
    }
    // The buffer's own size bounds the transfer: a longer one would have the
    // driver read or write past the end of the caller's buffer.
    VideoMemoryBufferHeaderT* header = nullptr;
    // Called for the header address alone; the result can be ignored because the same magic has
    // just been checked.
    IsVideoMemoryBuffer(const_cast<void*>(data), header);
    // The second condition keeps the sum of data and record, computed below, within 32 bits.
    if (bytes > header->size || bytes > 0xFFFFFFFFul - sizeof(SINGLE_TRANSFER)) {
        LogModNS::LogError(where, "Transfer larger than its buffer", bytes);
        return KxErrors::e_Video_BadBufferPointer;
    }
    std::memset(record, 0, sizeof *record);
    record->Endpoint = endpoint;
    // Counted from the start of the record: the data begins right behind it.
    record->BufferOffset = sizeof(SINGLE_TRANSFER);
    record->BufferLength = static_cast<uint32_t>(bytes);
    moved = 0;
    // Cleared so that the code read after a failed request comes from this request and not from an
    // earlier call.
    plat::set_last_error(0);
    if (endpoint == plat::kUsbBulkInEndpoint)
        std::memset(const_cast<void*>(data), 0xBD, bytes);
    else if (overlapped && overlapped->event && !ResetEvent(where, overlapped->event)) {
        const KxErrorT error = SystemError();
        LogModNS::LogError(where, "ResetEvent()", error);
        return error;
    }
    const uint32_t size = static_cast<uint32_t>(bytes + sizeof(SINGLE_TRANSFER));
    uint32_t returned = 0;
    if (plat::device_io_control(GetHandle(), plat::kUsbIoctlBulkTransfer, record, size, record,
                                size, &returned, overlapped)) {
        if (endpoint == plat::kUsbBulkOutEndpoint) {
            // A write that finishes at once leaves the event unsignalled, so the caller must go by
            // the return code and not wait on the event.
            if (overlapped && overlapped->event) ResetEvent(where, overlapped->event);
            // The driver's count includes the record: for 512 data bytes a full transfer returns
            // 512 plus the record size. A count below the record size gives 0 instead of wrapping.
            moved = returned >= sizeof(SINGLE_TRANSFER) ? returned - sizeof(SINGLE_TRANSFER) : 0;
            // A short write is logged but still returns e_NoError; callers have to compare the
            // written count themselves.
            if (moved != bytes) {
                std::ostringstream text;
                text << "DeviceIoControl(IOCTL_ADAPT_SEND_NON_EP0_TRANSFER) => OK, BytesReturned="
                     << returned << ", expected " << size << ", (nNumberOfBytesToWrite=" << bytes
                     << ", NumberOfBytesWritten=" << moved << ")";
                LogModNS::LogWarning(where, text.str().c_str());
            }
        } else {
            if (KxIsValidLevel(6)) {
                DumpInfoBlockC block(record, sizeof(SINGLE_TRANSFER));
                LogModNS::LogInfo(where, "SINGLE_TRANSFER: ", block);
            }
            LogModNS::LogWarning(where,
                                 "DeviceIoControl(, IOCTL_ADAPT_SEND_NON_EP0_TRANSFER): OK, "
                                 "BytesReturned",
                                 returned);
            moved = returned >= sizeof(SINGLE_TRANSFER) ? returned - sizeof(SINGLE_TRANSFER) : 0;
        }
        return KxErrors::e_NoError;
    }
    const uint32_t error = plat::last_error();
    // The transfer may already have ended by now, in which case its result is collected here and
    // the caller sees no pending state. Pending without an overlapped structure is treated as an
    // error, since nothing could be waited for.
    if (error == plat::kErrIoPending && overlapped) {
        if (Status(overlapped) != plat::kErrIoPending)
            return GetOverlappedResult(overlapped, moved);
        return kPending;
    }
    const KxErrorT flagged = static_cast<KxErrorT>(LastErrorC(error));
    LogModNS::LogError(where, "DeviceIoControl(, IOCTL_ADAPT_SEND_NON_EP0_TRANSFER)", flagged);
    return flagged;
}

KxErrorT BrakkaUsbC::Write(const void* data, unsigned long bytes, unsigned long& written,
                           OVERLAPPED* overlapped) {
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    return StartBulk("BrakkaUsbC::Write()", plat::kUsbBulkOutEndpoint, data, bytes, written,
                     overlapped);
}

// The buffer is filled although the parameter is const; StartBulk casts that away. It needs the
// header that AllocateBuffer puts in front.
KxErrorT BrakkaUsbC::Read(const void* data, unsigned long bytes, unsigned long& read,
                          OVERLAPPED* overlapped) {
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    return StartBulk("BrakkaUsbC::Read()", plat::kUsbBulkInEndpoint, data, bytes, read, overlapped);
}

// Blocks until the transfer has ended, because the last argument asks for a wait. A count that
// covers no more than the record sets bytes to 0 and still returns e_NoError, so check bytes too.
KxErrorT BrakkaUsbC::GetOverlappedResult(OVERLAPPED* overlapped, unsigned long& bytes) {
    static const char* const where = "BrakkaUsbC::GetOverlappedResult()";
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    if (!IsReady()) {
        LogModNS::LogError(where, "GetDeviceHandle()", KxErrors::e_Transport_NotReady);
        return KxErrors::e_Transport_NotReady;
    }
    uint32_t count = 0;
    if (!plat::get_overlapped_result(GetHandle(), *overlapped, &count, true)) {
        const KxErrorT error = SystemError();
        LogModNS::LogError(where, "GetOverlappedResult()", error);
        return error;
    }
    if (count < sizeof(SINGLE_TRANSFER)) {
        LogModNS::LogError(where, "Too few bytes transferred", count);
        bytes = 0;
    } else if (count == sizeof(SINGLE_TRANSFER)) {
        LogModNS::LogWarning(where, "No bytes transferred");
        bytes = 0;
    } else {
        bytes = count - sizeof(SINGLE_TRANSFER);
    }
    return KxErrors::e_NoError;
}

// A time-out does not cancel the transfer: the driver may still be using the buffer and the
// overlapped structure, so neither may be released yet. The status is tested before the clock, so
// a transfer that ended during the last sleep is still collected.
KxErrorT BrakkaUsbC::WaitForOverlappedResult(OVERLAPPED* overlapped, unsigned long& bytes,
                                             unsigned long timeoutMs) {
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    const RealSecondsC start;
    while (Status(overlapped) == plat::kErrIoPending) {
        const unsigned long remaining = start.NextTimeOut(timeoutMs);
        if (remaining == 0) return KxErrors::e_CommandTimedOut;
        // The whole slice is slept, then the status word read again: a
        // transfer that ends meanwhile does not cut the sleep short (no
        // completion routine is queued to this thread).
        SleepMS(remaining < 1000 ? remaining : 1000);
    }
    KxErrorT rc = GetOverlappedResult(overlapped, bytes);
    if (rc)
        LogModNS::LogError("BrakkaUsbC::WaitForOverlappedResult()", "GetOverlappedResult()", rc);
    return rc;
}

KxErrorT BrakkaUsbC::FlushFifoToCypress(bool skip) {
    static const char* const where = "BrakkaUsbC::FlushFifoToCypress()";
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    LogModNS::LogInfo(where, "Called");
    ManageEndPointPageT page{};
    page.b[0] = 1;
    // The low bits name endpoint 6 and bit 7 carries skip: 0x86 with it, 0x06 without.
    page.b[1] = static_cast<uint8_t>(6 | (skip ? 0x80 : 0));
    KxErrorT rc = SetManageEndPointPage(page);
    if (rc) LogModNS::LogError(where, "SetManageEndPointPage", rc);
    return rc;
}

KxErrorT BrakkaUsbC::FlushCypressToFifo(bool skip) {
    static const char* const where = "BrakkaUsbC::FlushCypressToFifo()";
    LogModNS::LogInfo(where, "Called");
    ManageEndPointPageT page{};
    page.b[0] = 0;
    page.b[1] = static_cast<uint8_t>(2 | (skip ? 0x80 : 0));
    // The same request is sent four times, and the first failure ends the series.
    for (int i = 0; i < 4; ++i) {
        KxErrorT rc = SetManageEndPointPage(page);
        if (rc) {
            LogModNS::LogError(where, "SetManageEndPointPage", rc);
            return rc;
        }
    }
    return KxErrors::e_NoError;
}

// Discards what endpoint 2 holds, stops the FIFO, pulses its reset bit and then reads the status
// back to confirm the result. The mutex spans all of it, because the page is read, changed and
// written back, and a change made in between by another holder would be lost.
KxErrorT BrakkaUsbC::ResetFifo() {
    static const char* const where = "BrakkaUsbC::ResetFifo()";
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    LogModNS::LogInfo(where, "Called");
    KX_CRITICAL_SECTION(lock, GetTransportMutex(), kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    KxErrorT rc = FlushCypressToFifo(true);
    if (rc) {
        LogModNS::LogError(where, "FlushCypressToFifo(skip)", rc);
        return rc;
    }
    VideoCommandAndStatusPageT page{};
    if ((rc = GetVideoCommandAndStatusPage(page))) {
        LogModNS::LogError(where, "GetVideoCommandAndStatusPage()", rc);
        return rc;
    }
    // Bit 7 of byte 2 is the one SetRunFifo switches, so the FIFO is stopped before it is reset.
    page.SetBit(2, 7, false);
    page.SetBit(2, 4, false);
    page.SetBit(3, 7, false);
    // The first write brings in the stopped state with the reset bit low, the second raises it and
    // the third lowers it again, so the FIFO is not left in reset.
    for (bool reset : {false, true, false}) {
        page.SetBit(2, 4, reset);
        if ((rc = SetVideoCommandAndStatusPage(page))) {
            LogModNS::LogError(where, "SetVideoCommandAndStatusPage()", rc);
            return rc;
        }
    }
    if ((rc = GetVideoCommandAndStatusPage(page))) {
        LogModNS::LogError(where, "GetVideoCommandAndStatusPage()", rc);
        return rc;
    }
    if (KxIsValidLevel(6)) LogModNS::LogInfo(where, "VideoCommandAndStatusPage", Text(page));
    const bool clear =
        !page.Bit(0, 1) && !page.Bit(0, 5) && !page.Bit(0, 6) && !page.Bit(2, 7) && !page.Bit(3, 7);
    // When bit 0 of byte 0 is set, the count in byte 1 must be zero as well: 0x81 with count 0 is
    // empty, with count 3 it is not. With 0x80 the count is not consulted.
    const bool empty = page.Bit(0, 0) ? (page.b[1] == 0 && page.Bit(0, 7)) : page.Bit(0, 7);
    if (clear && empty) return KxErrors::e_NoError;
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    LogModNS::LogError(where, "FIFO did not reset", Text(page));
    return KxErrors::e_SystemError;
}

// Changes the run bit alone; the rest of the page goes back as read, which keeps the mode chosen
// by ChangeFifoMode.
KxErrorT BrakkaUsbC::SetRunFifo(bool run) {
    static const char* const where = "BrakkaUsbC::SetRunFifo()";
    KX_CRITICAL_SECTION(lock, GetTransportMutex(), kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    VideoCommandAndStatusPageT page{};
    KxErrorT rc = GetVideoCommandAndStatusPage(page);
    if (rc) {
        LogModNS::LogError(where, "GetVideoCommandAndStatusPage()", rc);
        return rc;
    }
    page.SetBit(2, 7, run);
    if ((rc = SetVideoCommandAndStatusPage(page)))
        LogModNS::LogError(where, "SetVideoCommandAndStatusPage()", rc);
    return rc;
}

KxErrorT BrakkaUsbC::ChangeFifoMode(FifoModeT mode) {
    static const char* const where = "BrakkaUsbC::ChangFifoMode()";
    // The mode has two bits in the page, so a value above 3 would spill into the run bit.
    if (mode < 0 || mode > 3) {
        LogModNS::LogError(where, "Bad FifoMode", static_cast<int>(mode));
        return KxErrors::e_Video_BadFifoMode;
    }
    const unsigned endpoint = mode == fm_EmptyIntoUSB ? 2 : 0;
    KX_CRITICAL_SECTION(lock, GetTransportMutex(), kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    VideoCommandAndStatusPageT page{};
    KxErrorT rc = GetVideoCommandAndStatusPage(page);
    if (rc) {
        LogModNS::LogError(where, "GetVideoCommandAndStatusPage()", rc);
        return rc;
    }
    // The mode is changed with the FIFO stopped: one write clears the run bit, one sets the mode,
    // one restores the earlier run state. A failed write ends the sequence, so after an error the
    // FIFO may still be stopped.
    const bool run = page.Bit(2, 7);
    page.SetBit(2, 7, false);
    if (!(rc = SetVideoCommandAndStatusPage(page))) {
        // The mask 0x99 clears bits 1, 2, 5 and 6 and keeps the others; the endpoint choice goes
        // into bits 1 and 2, the mode into 5 and 6. For example, 0x0F with mode 3 and endpoint 0
        // becomes 0x09 | 0x60 = 0x69.
        page.b[2] = static_cast<uint8_t>((page.b[2] & 0x99) | (endpoint << 1) | (mode << 5));
        if (!(rc = SetVideoCommandAndStatusPage(page))) {
            page.SetBit(2, 7, run);
            rc = SetVideoCommandAndStatusPage(page);
        }
    }
    if (rc) LogModNS::LogError(where, "SetVideoCommandAndStatusPage()", rc);
    return rc;
}

// Judges a finished job from one status page, and the order matters: an underrun is reported first
// whatever the other bits say, and then success needs both bit 2 and the empty bit 7 of byte 0.
KxErrorT BrakkaUsbC::CheckForSuccessfulOutput() {
    static const char* const where = "BrakkaUsbC::CheckForSuccessfulOutput()";
    KX_CRITICAL_SECTION(lock, GetTransportMutex(), kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    VideoCommandAndStatusPageT page{};
    KxErrorT rc = GetVideoCommandAndStatusPage(page);
    if (rc) {
        LogModNS::LogError(where, "GetVideoCommandAndStatusPage()", rc);
        return rc;
    }
    if (KxIsValidLevel(6)) LogModNS::LogInfo(where, "VideoCommandAndStatusPage", Text(page));
    if (page.Bit(0, 4)) {
        LogModNS::LogError(where, "Data underrun", Text(page));
        return static_cast<KxErrorT>(16641);
    }
    if (page.Bit(0, 2)) {
        if (page.Bit(0, 7)) return KxErrors::e_NoError;
        // The count in byte 1 is used only when bit 0 is set, and bit 1 adds one more: a count of
        // 5 with bit 1 set is logged as 6.
        if (page.Bit(0, 0))
            LogModNS::LogError(where, "Bytes remaining after job",
                               unsigned(page.b[1]) + (page.Bit(0, 1) ? 1u : 0u));
        else
            LogModNS::LogError(where, "Many bytes remaining after job");
        return static_cast<KxErrorT>(16651);
    }
    LogModNS::LogError(where, "Too many lines to output", Text(page));
    // Read for the log only; whether this succeeds or not, the same error is returned.
    VideoPageFormatPageT format{};
    rc = GetVideoPageFormatPage(format, vri_LinesOutput, 1000);
    if (rc)
        LogModNS::LogWarning(where, "GetVideoPageFormatPage()", rc);
    else
        LogModNS::LogInfo(where, "LinesOutput", Text(format));
    return static_cast<KxErrorT>(16651);
}
