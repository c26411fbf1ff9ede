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
// then reports 2001).
std::mutex g_TempLock;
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
    std::lock_guard<std::mutex> guard(g_TempLock);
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
    const unsigned long length = std::min<unsigned long>(count - from, 48);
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
                m_pBuffer = nullptr;
                m_hEvent = nullptr;
            }
        }
        if (m_pBuffer) m_Provider.FreeBuffer(m_pBuffer, static_cast<unsigned>(m_Size));
        CloseHandle("IO_OperationC::~IO_OperationC()", m_hEvent);
    }
    IO_OperationC(const IO_OperationC&) = delete;
    IO_OperationC& operator=(const IO_OperationC&) = delete;

    bool Good() const { return m_pBuffer && m_Overlapped.event; }
    uint8_t* Buffer() { return static_cast<uint8_t*>(m_pBuffer); }

    BrakkaVideoMemoryBufferProviderC m_Provider;
    BrakkaUsbC& m_Usb;
    bool m_Pending = false;
    OVERLAPPED m_Overlapped{};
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

} // namespace

KxErrorT BrakkaUsbC::ExerciseFifo(unsigned long size) {
    static const char* const where = "BrakkaUsbC::ExerciseFifo(Size)";
    LogModNS::ReportUntestedCode(__FILE__, __LINE__);
    {
        Kxstrstream description;
        KxErrorT rc = GetDescription(description);
        if (rc)
            LogModNS::LogWarning(where, "GetDescription", rc);
        else
            LogModNS::LogInfo(where, description.str().c_str());
    }
    KxErrorT rc = ResetFifo();
    if (rc) {
        LogModNS::LogError(where, "ResetFifo()", rc);
        return rc;
    }
    if ((rc = ChangeFifoMode(fm_FillFromUSB))) {
        LogModNS::LogError(where, "ChangeFifoMode(fm_FillFromUSB)", rc);
        return rc;
    }
    if ((rc = SetRunFifo(true))) {
        LogModNS::LogError(where, "SetRunFifo(true)", rc);
        return rc;
    }
    const unsigned long writeSize = (1048576ul / 6402) * 6402;
    const unsigned long writeTimeout = static_cast<unsigned long>(writeSize * 1000 * 2e-7);
    const unsigned long readSize = 1048576ul;
    const unsigned long readTimeout = 209;
    KxErrorT result = KxErrors::e_NoError;
    {
        IO_OperationC IOW(*this, writeSize), IOR(*this, readSize);
        if (!IOW.Good() || !IOR.Good()) {
            LogModNS::LogError(where, "No memory", IOW.Good() ? readSize : writeSize);
            return KxErrors::e_MemoryAllocationFailed;
        }
        LogOperation(where, "IOW", IOW, writeTimeout, "WriteTimeOut");
        LogOperation(where, "IOR", IOR, readTimeout, "ReadTimeOut");
        if (KxIsValidLevel(6)) LogModNS::LogInfo(where, "TestSizeInBytes", size);
        unsigned long& written = IOW.m_BytesTransferred;
        unsigned long& read = IOR.m_BytesTransferred;
        int stalls = 0;
        bool done = false;
        while (!done && (written < size || read < size)) {
            const unsigned long before = written + read;
            if ((rc = ChangeFifoMode(fm_FillFromUSB))) {
                LogModNS::LogError(where, "ChangeFifoMode(fm_FillFromUSB)", rc);
                result = rc;
                break;
            }
            // Writing.
            while (!done && written < size) {
                unsigned long n = 0;
                const char* what = "Write1";
                if (IOW.m_Pending) {
                    rc = WaitForOverlappedResult(&IOW.m_Overlapped, n, writeTimeout);
                    if (rc == KxErrors::e_CommandTimedOut) break;
                    IOW.m_Pending = false;
                    if (rc) {
                        LogModNS::LogError(where, "GetOverlappedResult()", rc);
                        result = rc;
                        done = true;
                        break;
                    }
                } else {
                    IOW.m_Requested = std::min(writeSize, size - written);
                    FillPattern(IOW.Buffer(), IOW.m_Requested, written);
                    rc = Write(IOW.m_pBuffer, IOW.m_Requested, n, &IOW.m_Overlapped);
                    what = "Write2";
                    if (IsPending(rc)) {
                        IOW.m_Pending = true;
                        continue;
                    }
                    if (rc) {
                        LogModNS::LogError(where, "Write()", rc);
                        result = rc;
                        done = true;
                        break;
                    }
                }
                written += n;
                if (n != IOW.m_Requested) {
                    ShortTransfer(where, what, IOW.m_Requested, n);
                    if (n == 0) {
                        result = kNoDataReturned;
                        done = true;
                    }
                }
            }
            if (done) break;
            if (KxIsValidLevel(6)) LogModNS::LogInfo(where, "IOW.m_BytesTransferred", written);
            if ((rc = ChangeFifoMode(fm_EmptyIntoUSB))) {
                LogModNS::LogError(where, "ChangeFifoMode(fm_EmptyIntoUSB)", rc);
                result = rc;
                break;
            }
            // Reading.
            bool stalled = false;
            while (!done && read < size) {
                unsigned long n = 0;
                const char* what = "Read1";
                if (IOR.m_Pending) {
                    rc = WaitForOverlappedResult(&IOR.m_Overlapped, n, readTimeout);
                    if (rc == KxErrors::e_CommandTimedOut) {
                        stalled = true;
                        break;
                    }
                    IOR.m_Pending = false;
                    if (rc) {
                        LogModNS::LogError(where, "GetOverlappedResult()", rc);
                        result = rc;
                        done = true;
                        break;
                    }
                } else {
                    IOR.m_Requested = std::min(readSize, size - read);
                    rc = Read(IOR.m_pBuffer, IOR.m_Requested, n, &IOR.m_Overlapped);
                    what = "Read2";
                    if (IsPending(rc)) {
                        IOR.m_Pending = true;
                        continue;
                    }
                    if (rc) {
                        LogModNS::LogError(where, "Read()", rc);
                        result = rc;
                        done = true;
                        break;
                    }
                }
                if (n == 0) {
                    ShortTransfer(where, what, IOR.m_Requested, n);
                    stalled = true;
                    break;
                }
                const long bad = CheckBytes(IOR.Buffer(), n, read);
                if (bad < 0) {
                    result = KxErrors::e_MemoryAllocationFailed;
                    done = true;
                    break;
                }
                if (bad > 0) {
                    result = kBadBlock;
                    done = true;
                    break;
                }
                read += n;
                if (n != IOR.m_Requested) ShortTransfer(where, what, IOR.m_Requested, n);
            }
            if (done) break;
            if (KxIsValidLevel(6)) LogModNS::LogInfo(where, "IOR.m_BytesTransferred", read);
            // A round that moved nothing counts as a stall too, so that a
            // board that takes and gives nothing ends the test.
            const bool noProgress = written + read == before;
            if (read < size && ((written >= size && stalled) || noProgress)) {
                ++stalls;
                if (stalls == 1) {
                    if ((rc = FlushCypressToFifo(false)))
                        LogModNS::LogError(where, "FlushCypressToFifo(no skip)", rc);
                } else if (stalls == 2) {
                    if ((rc = FlushFifoToCypress(false)))
                        LogModNS::LogError(where, "FlushFifoToCypress(no skip)", rc);
                } else {
                    LogModNS::LogError(where, "Unable to complete the transfer; bytes remaining",
                                       size - read);
                    result = kNoDataReturned;
                    break;
                }
                SleepMS(m_Waits.fifoStallPauseMS);
            }
        }
        if (IOW.m_Pending) LogModNS::LogWarning(where, "IOW.m_Pending is true");
        if (IOR.m_Pending) LogModNS::LogWarning(where, "IOR.m_Pending is true");
        if (result) LogModNS::LogWarning(where, "Result", result);
        if (IOW.m_Pending || IOR.m_Pending || result) {
            LogModNS::LogError(where, "Calling CancelIo()");
            CancelIo();
        }
    }
    return result;
}

KxErrorT BrakkaUsbC::SizeFifo(unsigned int& fifoSize) {
    static const char* const where = "BrakkaUsbC::SizeFifo()";
    LogModNS::ReportUntestedCode(__FILE__, __LINE__);
    LogModNS::LogInfo(where, "Called");
    KxErrorT rc = ResetFifo();
    if (rc) {
        LogModNS::LogError(where, "ResetFifo()", rc);
        return rc;
    }
    if ((rc = ChangeFifoMode(fm_FillFromUSB))) {
        LogModNS::LogError(where, "ChangeFifoMode(fm_FillFromUSB)", rc);
        return rc;
    }
    if ((rc = SetRunFifo(true))) {
        LogModNS::LogError(where, "SetRunFifo(true)", rc);
        return rc;
    }
    const unsigned long bufferSize = 1048576ul;
    const unsigned long timeout = 1209;
    const unsigned long limit = m_Waits.sizeFifoLimitBytes;
    unsigned long halfFull = 0, full = 0, halfEmpty = 0, empty = 0;
    KxErrorT result = KxErrors::e_NoError;
    IO_OperationC IOW(*this, bufferSize), IOR(*this, bufferSize);
    if (!IOW.Good() || !IOR.Good()) {
        LogModNS::LogError(where, "No memory", bufferSize);
        return KxErrors::e_MemoryAllocationFailed;
    }
    LogOperation(where, "IOW", IOW, timeout, "WriteTimeOut");
    LogOperation(where, "IOR", IOR, timeout, "ReadTimeOut");

    // Stops a pending transfer once the FIFO flag has been seen.
    // Stops a transfer still open when the FIFO flag was seen. A transfer
    // that had in fact ended well (its answer was on its way when the flag
    // was read) moved its bytes: they are returned, to be counted.
    auto stop = [&](IO_OperationC& io, unsigned char endpoint, bool flushFifo) -> unsigned long {
        if (!io.m_Pending) return 0;
        if ((rc = AbortEndpoint(endpoint)))
            LogModNS::LogWarning(
                where, endpoint == 2 ? "AbortEndpoint(EPOUT)" : "AbortEndpoint(EPIN)", rc);
        if (flushFifo && (rc = FlushFifoToCypress(false)))
            LogModNS::LogWarning(where, "FlushFifoToCypress()", rc);
        const RealSecondsC started;
        while (std::atomic_ref<uint32_t>(io.m_Overlapped.status).load() == plat::kErrIoPending) {
            if (started.NextTimeOut(m_Waits.fifoFlushWaitMS) == 0) {
                LogModNS::LogError(where, "Unable to flush data into EPIN in time");
                break;
            }
            FlushCypressToFifo(true);
            plat::wait(*io.m_Overlapped.event, static_cast<uint32_t>(std::min<unsigned long>(
                                                   m_Waits.fifoStallPauseMS, 1000)));
        }
        LogModNS::LogInfo(where, "Cancelling IO");
        if ((rc = CancelIo())) LogModNS::LogWarning(where, "CancelIo()", rc);
        // Collect the ended transfer, so that its buffer is free again.
        uint32_t returned = 0;
        if (plat::get_overlapped_result(GetHandle(), io.m_Overlapped, &returned, false)) {
            io.m_Pending = false;
            return returned > sizeof(SINGLE_TRANSFER) ? returned - sizeof(SINGLE_TRANSFER) : 0;
        }
        if (plat::last_error() != plat::kErrIoIncomplete) io.m_Pending = false;
        return 0;
    };

    bool fullSeen = false, halfSeen = false;
    VideoCommandAndStatusPageT page{};
    for (;;) {
        if (IOW.m_BytesTransferred >= limit) {
            LogModNS::LogError(where, "Wrote too much!", IOW.m_BytesTransferred);
            return KxErrors::e_Video_DidNotEndWritingProperly;
        }
        if ((rc = GetVideoCommandAndStatusPage(page))) {
            LogModNS::LogError(where, "GetVideoCommandAndStatusPage()", rc);
            return rc;
        }
        if (!halfSeen && page.Bit(0, 5)) {
            halfSeen = true;
            halfFull = IOW.m_BytesTransferred;
        }
        if (page.Bit(0, 6)) {
            if (fullSeen) {
                LogModNS::LogError(where, "Did not end writing properly");
                return KxErrors::e_Video_DidNotEndWritingProperly;
            }
            fullSeen = true;
            LogModNS::LogInfo(where, "Fifo full seen");
            full = IOW.m_BytesTransferred;
            const unsigned long late = stop(IOW, 2, false);
            full += late;
            IOW.m_BytesTransferred += late;
            break;
        }
        unsigned long n = 0;
        if (IOW.m_Pending) {
            rc = WaitForOverlappedResult(&IOW.m_Overlapped, n, timeout);
            if (rc == KxErrors::e_CommandTimedOut) {
                LogModNS::LogError(where, "Write timed out");
                continue;
            }
            IOW.m_Pending = false;
            if (rc) {
                LogModNS::LogError(where, "GetOverlappedResult()", rc);
                return rc;
            }
        } else {
            IOW.m_Requested = bufferSize;
            FillPattern(IOW.Buffer(), bufferSize, IOW.m_BytesTransferred);
            rc = Write(IOW.m_pBuffer, bufferSize, n, &IOW.m_Overlapped);
            if (IsPending(rc)) {
                IOW.m_Pending = true;
                continue;
            }
            if (rc) {
                LogModNS::LogError(where, "Write()", rc);
                return rc;
            }
        }
        IOW.m_BytesTransferred += n;
        if (n != IOW.m_Requested) ShortTransfer(where, "Write", IOW.m_Requested, n);
    }
    {
        std::ostringstream text;
        text << "Fifo filling done: FifoHalfFullSize=" << halfFull << ", FillingFifoSize=" << full
             << ", IOW.m_BytesTransferred=" << IOW.m_BytesTransferred;
        LogModNS::LogInfo(where, text.str().c_str());
    }
    if ((rc = FlushCypressToFifo(true))) LogModNS::LogError(where, "FlushCypressToFifo(skip)", rc);
    if ((rc = ChangeFifoMode(fm_EmptyIntoUSB))) LogModNS::LogError(where, "ChangeFifoMode()", rc);

    bool emptySeen = false, halfClear = false;
    for (;;) {
        if (IOR.m_BytesTransferred >= limit) {
            LogModNS::LogError(where, "Wrote too much!", IOR.m_BytesTransferred);
            return KxErrors::e_Video_DidNotEndWritingProperly;
        }
        if ((rc = GetVideoCommandAndStatusPage(page))) {
            LogModNS::LogError(where, "GetVideoCommandAndStatusPage()", rc);
            return rc;
        }
        if (!halfClear && !page.Bit(0, 5)) {
            halfClear = true;
            halfEmpty = IOR.m_BytesTransferred;
        }
        if (page.Bit(0, 7)) {
            if (emptySeen) {
                LogModNS::LogError(where, "Did not end reading properly");
                return KxErrors::e_Video_DidNotEndReadingProperly;
            }
            emptySeen = true;
            empty = IOR.m_BytesTransferred;
            const unsigned long late = stop(IOR, 6, true);
            if (late) {
                const long bad = CheckBytes(IOR.Buffer(), late, IOR.m_BytesTransferred);
                if (bad < 0) return KxErrors::e_MemoryAllocationFailed;
                if (bad > 0) return kBadBlock;
                empty += late;
                IOR.m_BytesTransferred += late;
            }
            break;
        }
        unsigned long n = 0;
        if (IOR.m_Pending) {
            rc = WaitForOverlappedResult(&IOR.m_Overlapped, n, timeout);
            if (rc == KxErrors::e_CommandTimedOut) {
                LogModNS::LogError(where, "Read timed out");
                continue;
            }
            IOR.m_Pending = false;
            if (rc) {
                LogModNS::LogError(where, "GetOverlappedResult()", rc);
                return rc;
            }
        } else {
            IOR.m_Requested = bufferSize;
            rc = Read(IOR.m_pBuffer, bufferSize, n, &IOR.m_Overlapped);
            if (IsPending(rc)) {
                IOR.m_Pending = true;
                continue;
            }
            if (rc) {
                LogModNS::LogError(where, "Read()", rc);
                return rc;
            }
        }
        const long bad = CheckBytes(IOR.Buffer(), n, IOR.m_BytesTransferred);
        if (bad < 0) return KxErrors::e_MemoryAllocationFailed;
        if (bad > 0) return kBadBlock;
        IOR.m_BytesTransferred += n;
    }
    if (IOW.m_Pending) LogModNS::LogWarning(where, "IOW.m_Pending is true");
    if (IOR.m_Pending) LogModNS::LogWarning(where, "IOR.m_Pending is true");
    if (result) LogModNS::LogWarning(where, "Result", result);
    if (IOW.m_Pending || IOR.m_Pending || result) {
        LogModNS::LogError(where, "Should call CancelIo()");
        if (result) return result;
    }
    if (full == empty) {
        fifoSize = static_cast<unsigned int>(full);
        if (KxIsValidLevel(6)) LogModNS::LogInfo(where, "FIFO size", full);
        return KxErrors::e_NoError;
    }
    std::ostringstream text;
    text << "FIFO sizing problem:\n bytes written to empty fifo to reach half full: " << halfFull
         << "\n bytes written to empty fifo to reach full fifo: " << full
         << "\n bytes read from full fifo to reach half full: " << halfEmpty
         << "\n bytes read from full fifo to reach empty fifo: " << empty;
    LogModNS::LogError(where, text.str().c_str());
    return KxErrors::e_Video_FifoError;
}

void BrakkaUsbC::Exercise() {
    static const char* const where = "BrakkaUsbC::Exercise()";
    KxErrorT rc;
    {
        Kxstrstream text;
        if ((rc = GetFirmwareVersion(text)))
            LogModNS::LogError(where, "GetFirmwareVersion() failed", rc);
        else
            LogModNS::LogInfo(where, "GetFirmwareVersion()", text.str().c_str());
    }
    {
        Kxstrstream text;
        if ((rc = GetDescription(text)))
            LogModNS::LogError(where, "GetDescription() failed", rc);
        else
            LogModNS::LogInfo(where, "GetDescription()", text.str().c_str());
    }
    {
        unsigned short vendor = 0, product = 0, serial[127] = {};
        if ((rc = GetDeviceIdentity(vendor, product, serial))) {
            LogModNS::LogError(where, "GetDeviceIdentity() failed", rc);
        } else {
            std::string text;
            bool unmapped = false;
            for (unsigned i = 0; i < 126 && serial[i]; ++i) {
                if (serial[i] < 0x80) {
                    text += static_cast<char>(serial[i]);
                } else {
                    text += '?';
                    unmapped = true;
                }
            }
            if (unmapped)
                LogModNS::LogWarning(where,
                                     "There were unmappable characters in the serial number");
            std::ostringstream line;
            line << std::hex << "VendorId=" << vendor << ", ProductId=" << product << std::dec
                 << ", SerialNumber=" << text;
            if (unmapped) line << " (unmapped characters replaced by '?')";
            LogModNS::LogInfo(where, line.str().c_str());
        }
    }
    {
        unsigned char endpoints = 0, power = 0, configuration = 0;
        unsigned long version = 0;
        unsigned char name[256] = {};
        if ((rc = GetNumberOfEndpoints(endpoints)))
            LogModNS::LogError(where, "GetNumberOfEndpoints()", rc);
        else
            LogModNS::LogInfo(where, "GetNumberOfEndpoints", unsigned(endpoints));
        if ((rc = GetDriverVersion(version)))
            LogModNS::LogError(where, "GetDriverVersion()", rc);
        else
            LogModNS::LogInfo(where, "GetDriverVersion", version);
        if ((rc = GetHostControllerDriverVersion(version)))
            LogModNS::LogError(where, "GetHostControllerDriverVersion()", rc);
        else
            LogModNS::LogInfo(where, "GetHostControllerDriverVersion", version);
        if ((rc = GetDevicePowerState(power))) {
            LogModNS::LogError(where, "GetDevicePowerState()", rc);
        } else {
            LogModNS::LogInfo(where, "GetDevicePowerState", unsigned(power));
            if ((rc = SetDevicePowerState(power)))
                LogModNS::LogError(where, "SetDevicePowerState()", rc);
        }
        if ((rc = GetDeviceName(name, sizeof name)))
            LogModNS::LogError(where, "GetDeviceName()", rc);
        else
            LogModNS::LogInfo(where, "GetDeviceName", reinterpret_cast<const char*>(name));
        if ((rc = GetFriendlyName(name, sizeof name)))
            LogModNS::LogError(where, "GetFriendlyName()", rc);
        else
            LogModNS::LogInfo(where, "GetFriendlyName", reinterpret_cast<const char*>(name));
        if ((rc = GetConfiguration(configuration))) {
            LogModNS::LogError(where, "GetConfiguration()", rc);
        } else {
            LogModNS::LogInfo(where, "GetConfiguration", unsigned(configuration));
            if ((rc = SetConfiguration(configuration)))
                LogModNS::LogError(where, "SetConfiguration()", rc);
        }
    }
    {
        UsbDescriptorC descriptor;
        if ((rc = descriptor.Build(*this))) {
            LogModNS::LogError(where, "UsbDescriptor.Build()", rc);
        } else {
            std::ostringstream text;
            text << descriptor;
            LogModNS::LogInfo(where, "UsbDescriptor", text.str().c_str());
            GenericUsbStuff::EndpointT endpoint{};
            if (!descriptor.FindBulkEndpoint(endpoint, GenericUsbStuff::HighSpeed,
                                             GenericUsbStuff::Out)) {
                std::ostringstream e;
                e << endpoint;
                LogModNS::LogInfo(where, "Used endpoint", e.str().c_str());
            }
        }
    }
    auto logPage = [&](const char* name, KxErrorT code, const auto& page) {
        if (code) {
            LogModNS::LogError(where, name, code);
        } else {
            std::ostringstream text;
            text << page;
            LogModNS::LogInfo(where, name, text.str().c_str());
        }
    };
    {
        CypressStatusPageT p{};
        rc = GetCypressStatusPage(p);
        logPage(rc ? "GetCypressStatusStatusPage()" : "CypressStatusPage", rc, p);
    }
#define KX_EXERCISE_PAGE(Name)                                                                     \
    {                                                                                              \
        Name##PageT p{};                                                                           \
        rc = Get##Name##Page(p);                                                                   \
        logPage(rc ? "Get" #Name "Page()" : #Name, rc, p);                                         \
    }
    KX_EXERCISE_PAGE(BallScrewCommand)
    KX_EXERCISE_PAGE(BallScrewStatus)
    KX_EXERCISE_PAGE(BallScrewPosition)
    KX_EXERCISE_PAGE(BallScrewParameters)
    KX_EXERCISE_PAGE(SpinnerCommandAndStatus)
    KX_EXERCISE_PAGE(LaserCommandAndStatus)
    KX_EXERCISE_PAGE(CarriageBoardStatus)
    KX_EXERCISE_PAGE(ArmVideo)
    KX_EXERCISE_PAGE(LaserSetUp)
    KX_EXERCISE_PAGE(LineStartSetUp)
    KX_EXERCISE_PAGE(VideoCommandAndStatus)
    KX_EXERCISE_PAGE(VideoPageFormat)
    KX_EXERCISE_PAGE(UsbBoardCommandAndStatus)
    KX_EXERCISE_PAGE(IoPorts)
    KX_EXERCISE_PAGE(CypressStatus)
#undef KX_EXERCISE_PAGE
    for (MemoryTypeT type : {EEPROM, RAM}) {
        std::vector<unsigned char> buffer(4096);
        if ((rc = ReadMemory(0, buffer.data(), 4096, type))) {
            LogModNS::LogError(where, "Read()", rc);
            continue;
        }
        std::ostringstream text;
        text << "Read " << type << ":\n";
        DumpMemory(text, 0, buffer.data(), 512, false);
        LogModNS::LogInfo(where, text.str().c_str());
        if (VerifyMemory(0, buffer.data(), 4096, type))
            LogModNS::LogError(where, "Verification failed");
        else
            LogModNS::LogInfo(where, "Verification worked");
    }
    {
        BrakkaEepromC eeprom(*this, "anonymous(BrakkaUsbC)", 0, 0x10000);
        eeprom.Exercise();
    }
    if ((rc = ResetTransport())) {
        LogModNS::LogError(where, "ResetTransport() failed:", rc);
        return;
    }
    SleepMS(m_Waits.fifoStallPauseMS);
    CypressStatusPageT p{};
    rc = GetCypressStatusPage(p);
    logPage(rc ? "GetCypressStatusStatusPage()" : "CypressStatusPage", rc, p);
}
