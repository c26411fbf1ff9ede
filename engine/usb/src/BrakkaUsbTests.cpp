// The controller self-tests: a byte pattern pushed through the board FIFO
// and checked on its way back, the FIFO's size from its flags, and a walk
// through every query the transport offers.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "BrakkaEeprom.h"
#include "BrakkaUsb.h"
#include "BrakkaVideoMemoryBufferProvider.h"
#include "KxTime.h"
#include "LogMod.h"
#include "SystemCalls.h"
#include "UsbDescriptor.h"
#include "platform/clock.h"
#include "platform/error.h"

using namespace BrakkaUsbStuff;
using KxErrors::KxErrorT;

namespace {

constexpr KxErrorT kBadBlock = static_cast<KxErrorT>(129);
constexpr KxErrorT kNoDataReturned = static_cast<KxErrorT>(816);

bool IsPending(KxErrorT rc) {
    return (static_cast<uint32_t>(rc) & ~0x20000000u) == plat::kErrIoPending &&
           (static_cast<uint32_t>(rc) & 0x20000000u);
}

void* AllocateIoBuffer(unsigned size) {
    return ::operator new(size, std::nothrow);
}
int FreeIoBuffer(void* buffer, unsigned) {
    ::operator delete(buffer);
    return 1;
}

void FillPattern(uint8_t* buffer, unsigned long count, unsigned long start) {
    for (unsigned long i = 0; i < count; ++i) {
        const uint32_t k = static_cast<uint32_t>(start + i);
        buffer[i] = static_cast<uint8_t>(k >> (8 * (3 - (k & 3))));
    }
}

// The process-wide scratch buffer; null when it cannot be had (the caller
// then reports 2001). Ending the whole process for want of a test's scratch
// memory would take the engine and every job in hand with it: the test
// fails with the allocation code instead.
std::vector<uint8_t> g_Temp;

uint8_t* AllocateTemp(unsigned long size) {
    if (g_Temp.size() >= size) return g_Temp.data();
    try {
        g_Temp.clear();
        g_Temp.shrink_to_fit();
        g_Temp.resize(static_cast<std::size_t>(size * 1.1) + 1);
    } catch (const std::bad_alloc&) {
        LogModNS::LogError("::AllocateTemp()", "No memory", size);
        return nullptr;
    }
    return g_Temp.data();
}

// The number of wrong bytes of a block read back at stream position
// `position`; -1 when no scratch memory could be had.
long CheckBytes(const uint8_t* data, unsigned long count, unsigned long position) {
    static const char* const where = "::CheckBytes()";
    uint8_t* expected = AllocateTemp(count);
    if (!expected) return -1;
    FillPattern(expected, count, position);
    if (std::memcmp(expected, data, count) == 0) return 0;
    std::ostringstream pos;
    pos << std::hex << position;
    LogModNS::LogError(where, "Buffer failed, BytesTransferredSoFar", pos.str());
    long errors = 0;
    unsigned long first = 0;
    for (unsigned long i = 0; i < count; ++i)
        if (expected[i] != data[i]) {
            if (errors++ == 0) {
                first = i;
                LogModNS::LogError(where, "First comparison failed", i);
            }
        }
    const unsigned long from = (first & ~15ul) >= 16 ? (first & ~15ul) - 16 : 0;
    const unsigned long length = count - from;
    std::ostringstream text;
    text << "\nErrors=" << errors << " out of " << count << "\nExpected:\n";
    DumpMemory(text, static_cast<unsigned>(position + from), expected + from,
               static_cast<unsigned>(length), false);
    text << "Found:\n";
    DumpMemory(text, static_cast<unsigned>(position + from), data + from,
               static_cast<unsigned>(length), false);
    LogModNS::LogError(where, text.str().c_str());
    return errors;
}

void ShortTransfer(const char* where, const char* what, unsigned long asked, unsigned long moved) {
    std::ostringstream text;
    text << "ShortTransfer(): " << what << " BytesToTransfer=" << asked
         << " BytesTransferred=" << moved;
    LogModNS::LogWarning(where, text.str().c_str());
}

// One overlapped bulk operation with its own video buffer and event.
class IO_OperationC {
public:
    IO_OperationC(BrakkaUsbC& usb, unsigned long size)
        : m_Provider(&AllocateIoBuffer, &FreeIoBuffer), m_Usb(usb), m_Size(size) {
        m_hEvent = CreateEventA("IO_OperationC::IO_OperationC()", nullptr, false, false, nullptr);
        m_Overlapped.event = dynamic_cast<plat::Event*>(m_hEvent);
        // Without its event the operation still works: the transfers set the
        // event only when there is one, and their ends are polled.
        if (!m_Overlapped.event)
            LogModNS::LogError("IO_OperationC::IO_OperationC()", "CreateEvent()", LastErrorC());
        if (m_Provider.AllocateBuffer(m_pBuffer, static_cast<unsigned>(size))) m_pBuffer = nullptr;
    }
    ~IO_OperationC() {
        if (m_Pending) {
            // The driver still owns the buffer until the transfer has ended:
            // wait for the end of the cancelled transfer, and keep the buffer
            // if it never comes.
            unsigned long n = 0;
            if (m_Usb.WaitForOverlappedResult(&m_Overlapped, n, 10000) ==
                KxErrors::e_CommandTimedOut) {
                LogModNS::LogError("IO_OperationC::~IO_OperationC()",
                                   "Transfer did not end; buffer kept", m_Size);
                // The transfer's completion record goes with the buffer: the
                // driver still writes its end there.
                (void)m_pOverlapped.release();
                m_pBuffer = nullptr;
                m_hEvent = nullptr;
            }
        }
        if (m_pBuffer) m_Provider.FreeBuffer(m_pBuffer, static_cast<unsigned>(m_Size));
        CloseHandle("IO_OperationC::~IO_OperationC()", m_hEvent);
    }
    IO_OperationC(const IO_OperationC&) = delete;
    IO_OperationC& operator=(const IO_OperationC&) = delete;

    bool Good() const { return m_pBuffer != nullptr; }
    uint8_t* Buffer() { return static_cast<uint8_t*>(m_pBuffer); }

    BrakkaVideoMemoryBufferProviderC m_Provider;
    BrakkaUsbC& m_Usb;
    bool m_Pending = false;
    // On the heap, so that a transfer that never ends keeps its completion
    // record after the operation is gone.
    std::unique_ptr<OVERLAPPED> m_pOverlapped = std::make_unique<OVERLAPPED>();
    OVERLAPPED& m_Overlapped = *m_pOverlapped;
    KxHandle m_hEvent = nullptr;
    unsigned long m_BytesTransferred = 0;
    unsigned long m_Size;
    void* m_pBuffer = nullptr;
    unsigned long m_Requested = 0;
};

void LogOperation(const char* where, const char* name, const IO_OperationC& io, unsigned long ms,
                  const char* timeoutName) {
    std::ostringstream text;
    text << name << ": Buffer=" << io.m_pBuffer << ", BufferSize=" << io.m_Size << ", "
         << timeoutName << "=" << ms;
    LogModNS::LogInfo(where, text.str().c_str());
}

// The bytes of a block read back at the operation's stream position:
// 0 when they hold the pattern, 2001 without scratch memory, 129 otherwise.
KxErrorT CheckReadBack(IO_OperationC& io, unsigned long count) {
    const long bad = CheckBytes(io.Buffer(), count, io.m_BytesTransferred);
    if (bad < 0) return KxErrors::e_MemoryAllocationFailed;
    if (bad > 0) return kBadBlock;
    return KxErrors::e_NoError;
}

// The board FIFO emptied and set to be filled from USB.
KxErrorT StartFifo(BrakkaUsbC& usb, const char* where) {
    KxErrorT rc = usb.ResetFifo();
    if (rc) {
        LogModNS::LogError(where, "ResetFifo()", rc);
        return rc;
    }
    if ((rc = usb.ChangeFifoMode(fm_FillFromUSB))) {
        LogModNS::LogError(where, "ChangeFifoMode(fm_FillFromUSB)", rc);
        return rc;
    }
    if ((rc = usb.SetRunFifo(true))) {
        LogModNS::LogError(where, "SetRunFifo(true)", rc);
        return rc;
    }
    return KxErrors::e_NoError;
}

// What one step of an overlapped transfer came to.
enum class StepT { Moved, Pending, TimedOut, Failed };

// One pass of the FIFO sizing: filling the FIFO until its full flag, or
// emptying it until its empty flag.
struct FifoPassT {
    bool write;
    unsigned endBit;        // the video status bit that ends the pass
    unsigned char endpoint; // the endpoint aborted at the end
    const char* timedOut;   // the log text of a wait that timed out
};
constexpr FifoPassT kFillPass{true, 6, 2, "Write timed out"};
constexpr FifoPassT kEmptyPass{false, 7, 6, "Read timed out"};

// Time-outs in a row, with no block moved between them, after which a sizing
// pass gives up on a transfer that stays pending.
constexpr int kSizingTimeOutsInARow = 5;

// The byte counts at which the FIFO sizing saw the flags change.
struct FifoMarksT {
    unsigned long halfFull = 0, full = 0, halfEmpty = 0, empty = 0;
};

// The FIFO self-tests: a write and a read operation on the board's bulk
// endpoints, with the transfer steps, rounds and stall handling the two
// tests share.
class FifoTestC {
public:
    FifoTestC(BrakkaUsbC& usb, plat::UsbHandle handle, const BrakkaUsbC::WaitsT& waits,
              const char* where, unsigned long writeSize, unsigned long readSize)
        : m_Usb(usb), m_Handle(handle), m_Waits(waits), m_Where(where), m_Write(usb, writeSize),
          m_Read(usb, readSize) {}

    bool Good() const { return m_Write.Good() && m_Read.Good(); }
    void LogOperations(unsigned long writeTimeout, unsigned long readTimeout) const {
        LogOperation(m_Where, "IOW", m_Write, writeTimeout, "WriteTimeOut");
        LogOperation(m_Where, "IOR", m_Read, readTimeout, "ReadTimeOut");
    }

    KxErrorT Exercise(unsigned long size, unsigned long writeTimeout, unsigned long readTimeout);
    KxErrorT MeasurePass(const FifoPassT& pass, unsigned long timeout, unsigned long& half,
                         unsigned long& end);
    bool ReportOpen(KxErrorT result) const;

    IO_OperationC& Writer() { return m_Write; }

private:
    StepT Step(IO_OperationC& io, bool write, unsigned long request, unsigned long timeoutMs,
               unsigned long& n, KxErrorT& rc);
    bool WriteRound(unsigned long size, unsigned long block, unsigned long timeoutMs,
                    KxErrorT& result);
    bool ReadRound(unsigned long size, unsigned long block, unsigned long timeoutMs, bool& stalled,
                   KxErrorT& result);
    bool EaseStall(int stalls, unsigned long remaining, KxErrorT& result);
    bool FifoMoreThanHalfFull();
    KxErrorT EndPass(const FifoPassT& pass, IO_OperationC& io, unsigned long& end);
    unsigned long StopOpenTransfer(IO_OperationC& io, unsigned char endpoint, bool flushFifo);

    BrakkaUsbC& m_Usb;
    plat::UsbHandle m_Handle;
    BrakkaUsbC::WaitsT m_Waits;
    const char* m_Where;
    IO_OperationC m_Write;
    IO_OperationC m_Read;
};

// Collects the transfer in hand (waiting at most `timeoutMs`) or starts the
// next one of `request` bytes; a write carries the pattern from the bytes
// moved so far. `n` receives the bytes moved, `rc` the failure.
StepT FifoTestC::Step(IO_OperationC& io, bool write, unsigned long request, unsigned long timeoutMs,
                      unsigned long& n, KxErrorT& rc) {
    if (io.m_Pending) {
        rc = m_Usb.WaitForOverlappedResult(&io.m_Overlapped, n, timeoutMs);
        if (rc == KxErrors::e_CommandTimedOut) return StepT::TimedOut;
        io.m_Pending = false;
        if (rc) {
            LogModNS::LogError(m_Where, "GetOverlappedResult()", rc);
            return StepT::Failed;
        }
        return StepT::Moved;
    }
    io.m_Requested = request;
    if (write) {
        FillPattern(io.Buffer(), request, io.m_BytesTransferred);
        rc = m_Usb.Write(io.m_pBuffer, request, n, &io.m_Overlapped);
    } else {
        rc = m_Usb.Read(io.m_pBuffer, request, n, &io.m_Overlapped);
    }
    if (IsPending(rc)) {
        io.m_Pending = true;
        return StepT::Pending;
    }
    if (rc) {
        LogModNS::LogError(m_Where, write ? "Write()" : "Read()", rc);
        return StepT::Failed;
    }
    return StepT::Moved;
}

// Writes until `size` bytes are in or a wait times out. False when the
// test ends, with `result` set.
bool FifoTestC::WriteRound(unsigned long size, unsigned long block, unsigned long timeoutMs,
                           KxErrorT& result) {
    unsigned long& written = m_Write.m_BytesTransferred;
    while (written < size) {
        unsigned long n = 0;
        KxErrorT rc = KxErrors::e_NoError;
        const char* what = m_Write.m_Pending ? "Write1" : "Write2";
        const StepT step = Step(m_Write, true, std::min(block, size - written), timeoutMs, n, rc);
        if (step == StepT::TimedOut) break;
        if (step == StepT::Pending) continue;
        if (step == StepT::Failed) {
            result = rc;
            return false;
        }
        written += n;
        if (n != m_Write.m_Requested) {
            ShortTransfer(m_Where, what, m_Write.m_Requested, n);
            if (n == 0) {
                result = kNoDataReturned;
                return false;
            }
        }
    }
    return true;
}

// Reads and checks until `size` bytes are back; a wait that times out or a
// read that moves nothing sets `stalled`. False when the test ends, with
// `result` set.
bool FifoTestC::ReadRound(unsigned long size, unsigned long block, unsigned long timeoutMs,
                          bool& stalled, KxErrorT& result) {
    unsigned long& read = m_Read.m_BytesTransferred;
    while (read < size) {
        unsigned long n = 0;
        KxErrorT rc = KxErrors::e_NoError;
        const char* what = m_Read.m_Pending ? "Read1" : "Read2";
        const StepT step = Step(m_Read, false, std::min(block, size - read), timeoutMs, n, rc);
        if (step == StepT::TimedOut) {
            stalled = true;
            break;
        }
        if (step == StepT::Pending) continue;
        if (step == StepT::Failed) {
            result = rc;
            return false;
        }
        if (n == 0) {
            ShortTransfer(m_Where, what, m_Read.m_Requested, n);
            stalled = true;
            break;
        }
        if ((result = CheckReadBack(m_Read, n))) return false;
        read += n;
        if (n != m_Read.m_Requested) ShortTransfer(m_Where, what, m_Read.m_Requested, n);
    }
    return true;
}

// A stalled round: the first flushes the chip into the FIFO, the second the
// FIFO into the chip, the third ends the test (816). False when it ends.
bool FifoTestC::EaseStall(int stalls, unsigned long remaining, KxErrorT& result) {
    KxErrorT rc;
    if (stalls == 1) {
        if ((rc = m_Usb.FlushCypressToFifo(false)))
            LogModNS::LogError(m_Where, "FlushCypressToFifo(no skip)", rc);
    } else if (stalls == 2) {
        if ((rc = m_Usb.FlushFifoToCypress(false)))
            LogModNS::LogError(m_Where, "FlushFifoToCypress(no skip)", rc);
    } else {
        LogModNS::LogError(m_Where, "Unable to complete the transfer; bytes remaining", remaining);
        // Mend: the test ends with 816 ("No data returned"); a result of 0
        // would report a transfer that never completed as a pass.
        result = kNoDataReturned;
        return false;
    }
    plat::sleep_ms(static_cast<uint32_t>(m_Waits.fifoStallPauseMS));
    return true;
}

// The FIFO's more-than-half-full flag; a page that cannot be read counts as
// the flag clear (no sign of data moved). These status reads serve only the
// mend below that bounds the rounds moving nothing (a board that takes no
// writes kept the exercise going round for ever): the rounds themselves read
// no status.
bool FifoTestC::FifoMoreThanHalfFull() {
    VideoCommandAndStatusPageT page{};
    return m_Usb.GetVideoCommandAndStatusPage(page) == KxErrors::e_NoError && page.Bit(0, 5);
}

// Rounds of writing into the FIFO and reading back until `size` bytes have
// gone both ways.
KxErrorT FifoTestC::Exercise(unsigned long size, unsigned long writeTimeout,
                             unsigned long readTimeout) {
    const unsigned long& written = m_Write.m_BytesTransferred;
    const unsigned long& read = m_Read.m_BytesTransferred;
    int stalls = 0;
    unsigned long idleRounds = 0;
    KxErrorT result = KxErrors::e_NoError;
    while (written < size || read < size) {
        const unsigned long before = written + read;
        bool fifoMoved = false;
        KxErrorT rc;
        if ((rc = m_Usb.ChangeFifoMode(fm_FillFromUSB))) {
            LogModNS::LogError(m_Where, "ChangeFifoMode(fm_FillFromUSB)", rc);
            return rc;
        }
        if (!WriteRound(size, m_Write.m_Size, writeTimeout, result)) return result;
        if (KxIsValidLevel(6)) LogModNS::LogInfo(m_Where, "IOW.m_BytesTransferred", written);
        // Read for the bound on idle rounds below, as is the flag after the read.
        const bool filled = FifoMoreThanHalfFull();
        if ((rc = m_Usb.ChangeFifoMode(fm_EmptyIntoUSB))) {
            LogModNS::LogError(m_Where, "ChangeFifoMode(fm_EmptyIntoUSB)", rc);
            return rc;
        }
        bool stalled = false;
        if (!ReadRound(size, m_Read.m_Size, readTimeout, stalled, result)) return result;
        if (KxIsValidLevel(6)) LogModNS::LogInfo(m_Where, "IOR.m_BytesTransferred", read);
        fifoMoved = filled && !FifoMoreThanHalfFull();
        if (read < size && written >= size && stalled) {
            if (!EaseStall(++stalls, size - read, result)) return result;
            continue;
        }
        // Mend: while data is still to be written, a board that takes and
        // gives nothing left the test going round for ever. Rounds that move
        // nothing are counted apart from the stalls (a FIFO smaller than a
        // write block completes no transfer for some rounds, which is no
        // stall): a bound of them in a row ends the test as timed out.
        // Mend: a transfer's count grows only when the whole transfer ends,
        // so with a FIFO much smaller than a block (below about 16 KiB) a
        // healthy board ended no transfer for more than the bound of rounds
        // and was failed as timed out. A round whose write took the FIFO
        // past half full and whose read took it back below moved a FIFO's
        // worth both ways: that is progress too.
        if (written + read != before || fifoMoved) {
            idleRounds = 0;
        } else if (++idleRounds >= m_Waits.fifoIdleRounds) {
            LogModNS::LogError(m_Where, "Nothing moved; rounds in a row", idleRounds);
            return KxErrors::e_CommandTimedOut;
        }
    }
    return result;
}

// Stops a transfer still open when the FIFO flag was seen. A transfer that
// had in fact ended well (its answer was on its way when the flag was read)
// moved its bytes: they are returned, to be counted.
unsigned long FifoTestC::StopOpenTransfer(IO_OperationC& io, unsigned char endpoint,
                                          bool flushFifo) {
    if (!io.m_Pending) return 0;
    KxErrorT rc;
    if ((rc = m_Usb.AbortEndpoint(endpoint)))
        LogModNS::LogWarning(m_Where,
                             endpoint == 2 ? "AbortEndpoint(EPOUT)" : "AbortEndpoint(EPIN)", rc);
    if (flushFifo && (rc = m_Usb.FlushFifoToCypress(false)))
        LogModNS::LogWarning(m_Where, "FlushFifoToCypress()", rc);
    const RealSecondsC started;
    while (std::atomic_ref<uint32_t>(io.m_Overlapped.status).load() == plat::kErrIoPending) {
        if (started.NextTimeOut(m_Waits.fifoFlushWaitMS) == 0) {
            LogModNS::LogError(m_Where, "Unable to flush data into EPIN in time");
            break;
        }
        m_Usb.FlushCypressToFifo(true);
        // The whole pause is slept before the status word is read again.
        plat::sleep_ms(static_cast<uint32_t>(m_Waits.fifoStallPauseMS));
    }
    LogModNS::LogInfo(m_Where, "Cancelling IO");
    if ((rc = m_Usb.CancelIo())) LogModNS::LogWarning(m_Where, "CancelIo()", rc);
    // Collect the ended transfer, so that its buffer is free again.
    uint32_t returned = 0;
    if (plat::get_overlapped_result(m_Handle, io.m_Overlapped, &returned, false)) {
        io.m_Pending = false;
        return returned > sizeof(SINGLE_TRANSFER) ? returned - sizeof(SINGLE_TRANSFER) : 0;
    }
    if (plat::last_error() != plat::kErrIoIncomplete) io.m_Pending = false;
    return 0;
}

// The pass's end flag is seen: the count at that moment, plus what the
// transfer then still open moved (checked, when read).
// Mend: the flag is read before the round collects the transfer, so a
// transfer that had already ended well, its bytes in the FIFO (or read out
// of it), was left out of the mark. The full mark then fell short of the
// empty mark by that transfer, and a sound FIFO was reported as a sizing
// problem (24324) or measured too small.
KxErrorT FifoTestC::EndPass(const FifoPassT& pass, IO_OperationC& io, unsigned long& end) {
    if (pass.write) LogModNS::LogInfo(m_Where, "Fifo full seen");
    end = io.m_BytesTransferred;
    const unsigned long late = StopOpenTransfer(io, pass.endpoint, !pass.write);
    if (late == 0) return KxErrors::e_NoError;
    if (!pass.write) {
        const KxErrorT bad = CheckReadBack(io, late);
        if (bad) return bad;
    }
    end += late;
    io.m_BytesTransferred += late;
    return KxErrors::e_NoError;
}

// Moves whole buffers until the pass's end flag shows, noting the count at
// which the half-full flag changed (`half`) and the count at the end.
KxErrorT FifoTestC::MeasurePass(const FifoPassT& pass, unsigned long timeout, unsigned long& half,
                                unsigned long& end) {
    IO_OperationC& io = pass.write ? m_Write : m_Read;
    bool halfSeen = false;
    int timeOutsInARow = 0;
    VideoCommandAndStatusPageT page{};
    for (;;) {
        // The limit is 256 MiB; tests lower it to bound how long a sizing
        // of a FIFO that never reports its end runs.
        if (io.m_BytesTransferred >= m_Waits.sizeFifoLimitBytes) {
            LogModNS::LogError(m_Where, "Wrote too much!");
            return KxErrors::e_Video_DidNotEndWritingProperly;
        }
        KxErrorT rc = m_Usb.GetVideoCommandAndStatusPage(page);
        if (rc) {
            LogModNS::LogError(m_Where, "GetVideoCommandAndStatusPage()", rc);
            return rc;
        }
        if (!halfSeen && page.Bit(0, 5) == pass.write) {
            halfSeen = true;
            half = io.m_BytesTransferred;
        }
        if (page.Bit(0, pass.endBit)) return EndPass(pass, io, end);
        unsigned long n = 0;
        const StepT step = Step(io, pass.write, io.m_Size, timeout, n, rc);
        if (step == StepT::TimedOut) {
            LogModNS::LogError(m_Where, pass.timedOut);
            // Mend: a transfer that stays pending while the board never
            // raises the pass's end flag timed out again and again for ever.
            // After a few time-outs in a row with nothing moved the transfer
            // is stopped as at the pass's end flag, so that its buffer is
            // free again, and the pass ends as one that did not end properly.
            if (++timeOutsInARow < kSizingTimeOutsInARow) continue;
            (void)StopOpenTransfer(io, pass.endpoint, !pass.write);
            LogModNS::LogError(m_Where, pass.write ? "Did not end writing properly"
                                                   : "Did not end reading properly");
            return pass.write ? KxErrors::e_Video_DidNotEndWritingProperly
                              : KxErrors::e_Video_DidNotEndReadingProperly;
        }
        if (step == StepT::Pending) continue;
        if (step == StepT::Failed) return rc;
        // Mend: a block that moved nothing ends the sizing with 816, as in
        // the exercise. Its count never grows, so a board that takes or
        // gives no data kept the pass going round for ever.
        if (n == 0) {
            ShortTransfer(m_Where, pass.write ? "Write" : "Read", io.m_Requested, 0);
            return kNoDataReturned;
        }
        if (!pass.write && (rc = CheckReadBack(io, n))) return rc;
        timeOutsInARow = 0;
        io.m_BytesTransferred += n;
        if (n != io.m_Requested)
            ShortTransfer(m_Where, pass.write ? "Write" : "Read", io.m_Requested, n);
    }
}

// Logs the transfers left open and a failure; true when there is either.
bool FifoTestC::ReportOpen(KxErrorT result) const {
    if (m_Write.m_Pending) LogModNS::LogWarning(m_Where, "IOW.m_Pending is true");
    if (m_Read.m_Pending) LogModNS::LogWarning(m_Where, "IOR.m_Pending is true");
    if (result) LogModNS::LogWarning(m_Where, "Result", result);
    return m_Write.m_Pending || m_Read.m_Pending || result;
}

KxErrorT ReportFifoSize(const char* where, const FifoMarksT& marks, unsigned int& fifoSize) {
    if (marks.full == marks.empty) {
        fifoSize = static_cast<unsigned int>(marks.full);
        if (KxIsValidLevel(6)) LogModNS::LogInfo(where, "FIFO size", marks.full);
        return KxErrors::e_NoError;
    }
    std::ostringstream text;
    text << "FIFO sizing problem:\n bytes written to empty fifo to reach half full: "
         << marks.halfFull << "\n bytes written to empty fifo to reach full fifo: " << marks.full
         << "\n bytes read from full fifo to reach half full: " << marks.halfEmpty
         << "\n bytes read from full fifo to reach empty fifo: " << marks.empty;
    LogModNS::LogError(where, text.str().c_str());
    return KxErrors::e_Video_FifoError;
}

// --- the walk through the transport's queries ---------------------------------

// A query's answer, or its failure, in the log.
template <typename T>
void LogAnswer(const char* where, KxErrorT rc, const char* failed, const char* name,
               const T& value) {
    if (rc)
        LogModNS::LogError(where, failed, rc);
    else
        LogModNS::LogInfo(where, name, value);
}

void LogVersionAndDescription(BrakkaUsbC& usb, const char* where) {
    Kxstrstream version;
    KxErrorT rc = usb.GetFirmwareVersion(version);
    LogAnswer(where, rc, "GetFirmwareVersion() failed", "GetFirmwareVersion()",
              version.str().c_str());
    Kxstrstream description;
    rc = usb.GetDescription(description);
    LogAnswer(where, rc, "GetDescription() failed", "GetDescription()", description.str().c_str());
}

// The serial number's UTF-16 units (up to 126, ending at a 0) as UTF-8, the
// form of 8-bit text here: every character has a mapping. Only a unit that
// stands for no character, a surrogate without its other half, is replaced
// by '?' and sets `replaced`.
std::string SerialNumberText(const unsigned short* units, bool& replaced) {
    std::string text;
    replaced = false;
    for (unsigned i = 0; i < 126 && units[i]; ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < 126 && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            text += '?';
            replaced = true;
            continue;
        }
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (c >> 18));
            text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

void LogDeviceIdentity(BrakkaUsbC& usb, const char* where) {
    unsigned short vendor = 0, product = 0, serial[127] = {};
    if (KxErrorT rc = usb.GetDeviceIdentity(vendor, product, serial)) {
        LogModNS::LogError(where, "GetDeviceIdentity() failed", rc);
        return;
    }
    bool unmapped = false;
    const std::string text = SerialNumberText(serial, unmapped);
    if (unmapped)
        LogModNS::LogWarning(where, "There were unmappable characters in the serial number");
    std::ostringstream line;
    line << std::hex << "VendorId=" << vendor << ", ProductId=" << product << std::dec
         << ", SerialNumber=" << text;
    if (unmapped) line << " (unmapped characters replaced by '?')";
    LogModNS::LogInfo(where, line.str().c_str());
}

// The driver's queries; the power state and configuration read are set
// again. Mend: a set follows only a read that succeeded; setting a state or
// configuration that was never read (0) would unconfigure the device.
void LogDriverQueries(BrakkaUsbC& usb, const char* where) {
    unsigned char endpoints = 0, power = 0, configuration = 0;
    unsigned long version = 0;
    unsigned char name[256] = {};
    KxErrorT rc = usb.GetNumberOfEndpoints(endpoints);
    LogAnswer(where, rc, "GetNumberOfEndpoints()", "GetNumberOfEndpoints", unsigned(endpoints));
    rc = usb.GetDriverVersion(version);
    LogAnswer(where, rc, "GetDriverVersion()", "GetDriverVersion", version);
    rc = usb.GetHostControllerDriverVersion(version);
    LogAnswer(where, rc, "GetHostControllerDriverVersion()", "GetHostControllerDriverVersion",
              version);
    rc = usb.GetDevicePowerState(power);
    LogAnswer(where, rc, "GetDevicePowerState()", "GetDevicePowerState", unsigned(power));
    if (!rc) {
        rc = usb.SetDevicePowerState(power);
        LogAnswer(where, rc, "SetDevicePowerState()", "SetDevicePowerState", unsigned(power));
    }
    const char* text = reinterpret_cast<const char*>(name);
    rc = usb.GetDeviceName(name, sizeof name);
    LogAnswer(where, rc, "GetDeviceName()", "GetDeviceName", text);
    rc = usb.GetFriendlyName(name, sizeof name);
    LogAnswer(where, rc, "GetFriendlyName()", "GetFriendlyName", text);
    rc = usb.GetConfiguration(configuration);
    LogAnswer(where, rc, "GetConfiguration()", "GetConfiguration", unsigned(configuration));
    if (!rc) {
        rc = usb.SetConfiguration(configuration);
        LogAnswer(where, rc, "SetConfiguration()", "SetConfiguration", unsigned(configuration));
    }
}

void LogDescriptor(BrakkaUsbC& usb, const char* where) {
    UsbDescriptorC descriptor;
    if (KxErrorT rc = descriptor.Build(usb)) {
        LogModNS::LogError(where, "UsbDescriptor.Build()", rc);
        return;
    }
    std::ostringstream text;
    text << descriptor;
    LogModNS::LogInfo(where, "UsbDescriptor", text.str().c_str());
    GenericUsbStuff::EndpointT endpoint{};
    if (!descriptor.FindBulkEndpoint(endpoint, GenericUsbStuff::HighSpeed, GenericUsbStuff::Out)) {
        std::ostringstream e;
        e << endpoint;
        LogModNS::LogInfo(where, "Used endpoint", e.str().c_str());
    }
}

// One page read and logged in its text form; `name` heads the page,
// `failed` the failure.
template <typename PageT>
void LogPage(BrakkaUsbC& usb, const char* where, KxErrorT (BrakkaUsbC::*get)(PageT&),
             const char* name, const char* failed) {
    PageT page{};
    if (KxErrorT rc = (usb.*get)(page)) {
        LogModNS::LogError(where, failed, rc);
        return;
    }
    std::ostringstream text;
    text << page;
    LogModNS::LogInfo(where, name, text.str().c_str());
}

void LogChipStatusPage(BrakkaUsbC& usb, const char* where) {
    LogPage(usb, where, &BrakkaUsbC::GetCypressStatusPage, "CypressStatusPage",
            "GetCypressStatusStatusPage()");
}

void LogPages(BrakkaUsbC& usb, const char* where) {
    using U = BrakkaUsbC;
    LogChipStatusPage(usb, where);
    LogPage(usb, where, &U::GetBallScrewCommandPage, "BallScrewCommand",
            "GetBallScrewCommandPage()");
    LogPage(usb, where, &U::GetBallScrewStatusPage, "BallScrewStatus", "GetBallScrewStatusPage()");
    LogPage(usb, where, &U::GetBallScrewPositionPage, "BallScrewPosition",
            "GetBallScrewPositionPage()");
    LogPage(usb, where, &U::GetBallScrewParametersPage, "BallScrewParameters",
            "GetBallScrewParametersPage()");
    LogPage(usb, where, &U::GetSpinnerCommandAndStatusPage, "SpinnerCommandAndStatus",
            "GetSpinnerCommandAndStatusPage()");
    LogPage(usb, where, &U::GetLaserCommandAndStatusPage, "LaserCommandAndStatus",
            "GetLaserCommandAndStatusPage()");
    LogPage(usb, where, &U::GetCarriageBoardStatusPage, "CarriageBoardStatus",
            "GetCarriageBoardStatusPage()");
    LogPage(usb, where, &U::GetArmVideoPage, "ArmVideo", "GetArmVideoPage()");
    LogPage(usb, where, &U::GetLaserSetUpPage, "LaserSetUp", "GetLaserSetUpPage()");
    LogPage(usb, where, &U::GetLineStartSetUpPage, "LineStartSetUp", "GetLineStartSetUpPage()");
    LogPage(usb, where, &U::GetVideoCommandAndStatusPage, "VideoCommandAndStatus",
            "GetVideoCommandAndStatusPage()");
    LogPage(usb, where, &U::GetVideoPageFormatPage, "VideoPageFormat", "GetVideoPageFormatPage()");
    LogPage(usb, where, &U::GetUsbBoardCommandAndStatusPage, "UsbBoardCommandAndStatus",
            "GetUsbBoardCommandAndStatusPage()");
    LogPage(usb, where, &U::GetIoPortsPage, "IoPorts", "GetIoPortsPage()");
    LogPage(usb, where, &U::GetCypressStatusPage, "CypressStatus", "GetCypressStatusPage()");
}

// The first 4 KB of the boot EEPROM and of the chip RAM read, dumped and
// verified against themselves.
void ExerciseMemory(BrakkaUsbC& usb, const char* where) {
    for (BrakkaUsbC::MemoryTypeT type : {BrakkaUsbC::EEPROM, BrakkaUsbC::RAM}) {
        std::vector<unsigned char> buffer(4096);
        if (KxErrorT rc = usb.ReadMemory(0, buffer.data(), 4096, type)) {
            LogModNS::LogError(where, "Read()", rc);
        }
        std::ostringstream text;
        text << "Read " << type << ":\n";
        DumpMemory(text, 0, buffer.data(), 512, false);
        LogModNS::LogInfo(where, text.str().c_str());
        if (usb.VerifyMemory(0, buffer.data(), 4096, type))
            LogModNS::LogError(where, "Verification failed");
        else
            LogModNS::LogInfo(where, "Verification worked");
    }
}

} // namespace

KxErrorT BrakkaUsbC::ExerciseFifo(unsigned long size) {
    static const char* const where = "BrakkaUsbC::ExerciseFifo(Size)";
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    {
        Kxstrstream description;
        KxErrorT rc = GetDescription(description);
        if (rc)
            LogModNS::LogWarning(where, "GetDescription", rc);
        else
            LogModNS::LogInfo(where, description.str().c_str());
    }
    if (KxErrorT rc = StartFifo(*this, where)) return rc;
    const unsigned long writeSize = (1048576ul / 6402) * 6402;
    const unsigned long writeTimeout = static_cast<unsigned long>(writeSize * 1000 * 2e-7);
    const unsigned long readSize = 1048576ul;
    const unsigned long readTimeout = 209;
    FifoTestC test(*this, GetHandle(), m_Waits, where, writeSize, readSize);
    if (!test.Good()) {
        LogModNS::LogError(where, "No memory", test.Writer().Good() ? readSize : writeSize);
        return KxErrors::e_MemoryAllocationFailed;
    }
    test.LogOperations(writeTimeout, readTimeout);
    if (KxIsValidLevel(6)) LogModNS::LogInfo(where, "TestSizeInBytes", size);
    const KxErrorT result = test.Exercise(size, writeTimeout, readTimeout);
    if (test.ReportOpen(result)) {
        LogModNS::LogError(where, "Calling CancelIo()");
        CancelIo();
    }
    return result;
}

KxErrorT BrakkaUsbC::SizeFifo(unsigned int& fifoSize) {
    static const char* const where = "BrakkaUsbC::SizeFifo()";
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    LogModNS::LogInfo(where, "Called");
    KxErrorT rc = StartFifo(*this, where);
    if (rc) return rc;
    const unsigned long bufferSize = 1048576ul;
    const unsigned long timeout = 1209;
    FifoTestC test(*this, GetHandle(), m_Waits, where, bufferSize, bufferSize);
    if (!test.Good()) {
        LogModNS::LogError(where, "No memory", bufferSize);
        return KxErrors::e_MemoryAllocationFailed;
    }
    test.LogOperations(timeout, timeout);
    FifoMarksT marks;
    rc = test.MeasurePass(kFillPass, timeout, marks.halfFull, marks.full);
    if (rc == KxErrors::e_NoError) {
        std::ostringstream text;
        text << "Fifo filling done: FifoHalfFullSize=" << marks.halfFull
             << ", FillingFifoSize=" << marks.full
             << ", IOW.m_BytesTransferred=" << test.Writer().m_BytesTransferred;
        LogModNS::LogInfo(where, text.str().c_str());
        if (KxErrorT step = FlushCypressToFifo(true))
            LogModNS::LogError(where, "FlushCypressToFifo(skip)", step);
        if (KxErrorT step = ChangeFifoMode(fm_EmptyIntoUSB))
            LogModNS::LogError(where, "ChangeFifoMode()", step);
        rc = test.MeasurePass(kEmptyPass, timeout, marks.halfEmpty, marks.empty);
    }
    if (test.ReportOpen(rc)) {
        LogModNS::LogError(where, "Should call CancelIo()");
        // A transfer still pending is a failed sizing even when the passes
        // themselves gave 0: no size is stored.
        return rc ? rc : KxErrors::e_Video_FifoError;
    }
    if (rc) return rc;
    return ReportFifoSize(where, marks, fifoSize);
}

void BrakkaUsbC::Exercise() {
    static const char* const where = "BrakkaUsbC::Exercise()";
    LogVersionAndDescription(*this, where);
    LogDeviceIdentity(*this, where);
    LogDriverQueries(*this, where);
    LogDescriptor(*this, where);
    LogPages(*this, where);
    ExerciseMemory(*this, where);
    {
        BrakkaEepromC eeprom(*this, "anonymous(BrakkaUsbC)", 0, 0x10000);
        eeprom.Exercise();
    }
    if (KxErrorT rc = ResetTransport()) {
        LogModNS::LogError(where, "ResetTransport() failed:", rc);
        return;
    }
    SleepMS(m_Waits.fifoStallPauseMS);
    LogChipStatusPage(*this, where);
}
