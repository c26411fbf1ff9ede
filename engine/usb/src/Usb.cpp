/*
 * Reaches a USB device through driver control codes, found by its interface GUID and kept open
 * under one handle. Attach and Detach count the users. The open path stores the handle and sets
 * the ready event, the close path undoes both, and that event tells most other calls whether they
 * may go on. Standard requests are built in one shared transfer buffer under the mutex and sent by
 * DoDeviceIoControl, while simple driver queries go through Query. Two small helper types tie an
 * overlapped transfer to its event and print a transfer block.
 */
#include "Usb.h"

#include <atomic>
#include <cstring>
#include <iomanip>
#include <new>
#include <sstream>
#include <string>

#include "BrakkaVideoMemoryBufferProvider.h"
#include "EngineLocks.h"
#include "KxTime.h"
#include "LogMod.h"
#include "SystemCalls.h"
#include "ValueTypes.h"
#include "platform/error.h"
#include "platform/sync.h"

using namespace GenericUsbStuff;
using KxErrors::KxErrorT;

KX_IMPLEMENT_RUNTIME_CLASS(UsbC, CObject)

namespace {

// Compared by exact value: WaitForTransportReady passes it on unchanged instead of the time left,
// so this one number means no time limit.
constexpr unsigned long kInfinite = 0xFFFFFFFFul;
// Bit 7 gives the direction of a request; DoDeviceIoControl tests it to decide whether to prefill
// the data area.
constexpr uint8_t kStandardDeviceToHost = 0x80;
constexpr uint8_t kStandardHostToDevice = 0x00;

// The calling thread's last error in the engine form.
KxErrorT SystemError() {
    return static_cast<KxErrorT>(LastErrorC());
}

// Puts the bytes returned beside the header size and the block size, so a log line shows whether a
// transfer stopped at the header or within the data.
std::string Counts(unsigned long returned, unsigned size) {
    std::ostringstream os;
    os << "BytesReturned=" << returned << ", sizeof(SINGLE_TRANSFER)=" << sizeof(SINGLE_TRANSFER)
       << ", InfoBlockSize=" << size;
    return os.str();
}

} // namespace

// A bad GUID is only logged here, as a constructor has no result to return; DoOpen tests it again
// and refuses it.
UsbC::UsbC(BrakkaGuidC& guid) : BuslinkC("UsbC", 5000), m_InterfaceGuid(guid) {
    // Manual reset and not signalled at first: the event must stay set while the device is open,
    // because IsReady reads it as a state and a wait must not use it up.
    m_hReadyEvent = CreateEventA("UsbC::UsbC()", nullptr, true, false, nullptr);
    // The thread that holds this mutex takes it again, for example when GetConfiguration reaches
    // IsReady through DoDeviceIoControl, so it has to be recursive.
    m_hMutex = CreateMutexA("UsbC::UsbC()", nullptr, false, nullptr);
    if (!m_InterfaceGuid.IsGood())
        LogModNS::LogError("UsbC::UsbC()", "Bad GUID", m_InterfaceGuid.Text());
}

UsbC::~UsbC() {
    // Leftover attaches are undone one by one, so that the last one takes the normal closing path.
    if (m_AttachCount != 0) {
        LogModNS::LogError("UsbC::~UsbC()", "Attach count is ", m_AttachCount);
        while (m_AttachCount != 0)
            Detach();
    }
    // Catches a handle that no Detach has closed, such as one from an open made without Attach.
    if (m_hDevice) {
        if (!plat::usb_close(m_hDevice))
            LogModNS::LogError("UsbC::~UsbC()", "CloseHandle() failed", SystemError());
        m_hDevice = nullptr;
    }
    // The event and the mutex go last, because Detach above locks the mutex and the closing path
    // resets the event.
    CloseHandle("UsbC::~UsbC()", m_hReadyEvent);
    CloseHandle("UsbC::~UsbC()", m_hMutex);
}

// Only the first attach opens the device; later ones just raise the count, and their index and
// flags have no effect. With two attaches and two detaches the count runs 1, 2, 1, 0, and the
// device is closed at 0.
KxErrorT UsbC::Attach(unsigned index, bool bUseLoopBack, bool bNoReset) {
    static const char* const where = "UsbC::Attach()";
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    // The count is raised before the device is open, so each failure below has to put it back to
    // 0; otherwise the next Attach would report success with no device.
    if (m_AttachCount++ > 0) return KxErrors::e_NoError;
    KxErrorT rc = Open(index);
    if (rc) {
        LogModNS::LogError(where, "Open()", rc);
        m_AttachCount = 0;
        return rc;
    }
    if (bUseLoopBack) LogModNS::LogWarning(where, "bUseLoopBack is not applicable");
    if (!bNoReset) {
        rc = ResetTransport();
        if (rc) {
            LogModNS::LogError(where, "ResetTransport()", rc);
            // The device was opened just above, so a failed reset closes it again and leaves the
            // caller nothing to detach.
            Close();
            m_AttachCount = 0;
            return rc;
        }
    }
    return KxErrors::e_NoError;
}

KxErrorT UsbC::Detach() {
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    // An extra call is refused before the count is lowered, which keeps it from going below 0.
    if (m_AttachCount == 0) {
        LogModNS::LogWarning("UsbC::Detach()", "Unmatched call", static_cast<const void*>(this));
        return KxErrors::e_Transport_UnmatchedCall;
    }
    // Only the last detach reports how the closing went; earlier ones succeed without touching the
    // device.
    if (--m_AttachCount == 0) return Close();
    return KxErrors::e_NoError;
}

// Answers 1 only while the event is set, and 0 when the test cannot be made, as with a refused
// lock or a missing event. Taking the mutex makes it wait out an open or close on another thread,
// so a half-changed state is not seen.
int UsbC::IsReady() const {
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return 0;
    if (!m_hReadyEvent) return 0;
    auto* event = dynamic_cast<plat::Event*>(m_hReadyEvent);
    return event && event->is_set() ? 1 : 0;
}

// Stores the handle and the name first and sets the ready event last, so whoever finds the event
// set under the mutex also finds the handle. The failure paths from OpenInterface on put both back
// to empty.
KxErrorT UsbC::DoOpen(unsigned index) {
    static const char* const where = "UsbC::DoOpen()";
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    // A second open would overwrite the only copy of the handle and leave the first device with
    // nobody to close it, so the open one is kept and the call refused.
    if (m_hDevice) {
        std::ostringstream text;
        text << "Unable to open index " << index << " as " << m_DeviceName << " is already open";
        LogModNS::LogError(where, text.str().c_str());
        return static_cast<KxErrorT>(50);
    }
    if (!m_InterfaceGuid.IsGood()) {
        LogModNS::LogError(where, "Bad GUID", m_InterfaceGuid.Text());
        return KxErrors::e_Transport_BadGUID;
    }
    unsigned count = 0;
    KxErrorT rc = m_InterfaceGuid.NumberOfInterfaces(count);
    if (rc) {
        LogModNS::LogError(where, "NumberOfInterfaces()", rc);
        return rc;
    }
    if (count == 0) {
        LogModNS::LogError(where, "No devices", m_InterfaceGuid.Text());
        return KxErrors::e_Transport_NoDevices;
    }
    // An index out of range only brings a warning; the result of OpenInterface decides. With count
    // 2, indexes 0 and 1 pass without one.
    if (index >= count) {
        std::ostringstream text;
        text << "Too few devices? GUID=" << m_InterfaceGuid.Text() << ", DeviceCount=" << count
             << ", DriverIndex=" << index;
        LogModNS::LogWarning(where, text.str().c_str());
    }
    void* handle = nullptr;
    rc = m_InterfaceGuid.OpenInterface(index, handle, m_DeviceName, sizeof m_DeviceName);
    if (rc) {
        std::ostringstream text;
        text << "GUID=" << m_InterfaceGuid.Text() << ", DeviceCount=" << count
             << ", DriverIndex=" << index << " OpenInterface(): ";
        LogModNS::LogError(where, text.str().c_str(), rc);
        m_hDevice = nullptr;
        m_DeviceName[0] = 0;
        return rc;
    }
    m_hDevice = handle;
    {
        std::ostringstream text;
        text << "GUID=" << m_InterfaceGuid.Text() << ", DriverIndex=" << index
             << ", DeviceName=" << m_DeviceName << " => Handle=" << handle;
        LogModNS::LogInfo(where, text.str().c_str());
    }
    if (!SetEvent(where, m_hReadyEvent)) {
        // The error is read before usb_close(), which may set a last error of its own.
        const KxErrorT error = SystemError();
        LogModNS::LogError(where, "SetEvent()", error);
        plat::usb_close(m_hDevice);
        m_hDevice = nullptr;
        m_DeviceName[0] = 0;
        return error;
    }
    return KxErrors::e_NoError;
}

// Goes through all its steps even when one fails. Closing what is already closed is a warning and
// not an error, and the event is reset all the same.
KxErrorT UsbC::DoClose() {
    static const char* const where = "UsbC::DoClose()";
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    KxErrorT result = KxErrors::e_NoError;
    if (!m_hDevice) {
        LogModNS::LogWarning(where, "Was already closed");
    } else if (!plat::usb_close(m_hDevice)) {
        result = SystemError();
        LogModNS::LogError(where, "CloseHandle() failed", result);
    }
    // The reset's error wins when both fail.
    if (!ResetEvent(where, m_hReadyEvent)) {
        result = SystemError();
        LogModNS::LogError(where, "ResetEvent()", result);
    }
    // Cleared even after a failed close: a handle left here would make DoOpen refuse every later
    // open.
    m_hDevice = nullptr;
    m_DeviceName[0] = 0;
    return result;
}

// Waits for the ready event, the optional abort event or the time limit. A wake on the ready event
// is not enough by itself, since the device may be closed again before the mutex is held; IsReady
// is therefore asked under the lock, and if it says no the loop goes on.
KxErrorT UsbC::WaitForTransportReady(KxHandle hAbortEvent, unsigned long timeoutMs) {
    static const char* const where = "UsbC::WaitForTransportReady()";
    // Marks the start of the whole wait. Each pass works out the time left from here, so repeated
    // wakes do not stretch the limit.
    const RealSecondsC start;
    KxHandle objects[2] = {m_hReadyEvent, hAbortEvent};
    // Without an abort event only the first slot is waited on, and the null in the second is never
    // used as an object.
    const unsigned long count = hAbortEvent ? 2 : 1;
    for (;;) {
        const unsigned long remaining = start.NextTimeOut(timeoutMs);
        const unsigned long result = ::WaitForMultipleObjects(
            where, count, objects, false, timeoutMs == kInfinite ? kInfinite : remaining, true);
        // Taken only after the wait has ended: holding it while waiting would keep another thread
        // from getting through DoOpen to set the event. It is released at the end of each pass.
        KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
        if (!lock.IsGood()) return lock.Refused();
        if (result == plat::kWaitObject0) {
            if (IsReady()) return KxErrors::e_NoError;
            // Mend: a ready event left signalled on a transport that is not
            // ready would otherwise be waited on again with 0 ms left, over
            // and over; the time is up, which is the time-out's own 2013.
            if (timeoutMs != kInfinite && start.NextTimeOut(timeoutMs) == 0)
                return KxErrors::e_CommandTimedOut;
            continue;
        }
        // The abort event sits in slot 1, so this result needs a caller that passed one.
        if (result == plat::kWaitObject0 + 1) return static_cast<KxErrorT>(33338);
        if (result == plat::kWaitTimeout) return KxErrors::e_CommandTimedOut;
        KxErrorT error = SystemError();
        // A wait that ended on neither object nor its time (an abandoned
        // mutex given as the abort object, say) may leave no system error:
        // it is still a failure, never the ready answer 0.
        if (error == KxErrors::e_NoError) error = KxErrors::e_SystemError;
        LogModNS::LogWarning(where, "WaitForMultipleObjects()", result);
        LogModNS::LogWarning(where, "returning: ", error);
        // These two lines carry the function's name in their text, with an
        // empty where.
        {
            std::ostringstream text;
            text << "UsbC::WaitForTransportReady()nObjects = " << count;
            LogModNS::LogInfo("", text.str().c_str());
        }
        for (unsigned long i = 0; i < count; ++i) {
            std::ostringstream text;
            text << "UsbC::WaitForTransportReady()aObject[" << i << "]= 0x" << std::hex
                 << std::setw(8) << std::setfill('0') << reinterpret_cast<uintptr_t>(objects[i]);
            LogModNS::LogInfo("", text.str().c_str());
        }
        return error;
    }
}

// Returns null when memory runs out, so the result must be tested. No pointer to the provider is
// kept here, which leaves its release to the caller.
VideoMemoryBufferProviderC* UsbC::GetNewVideoMemoryBufferProvider(void* (*allocate)(unsigned),
                                                                  int (*release)(void*, unsigned)) {
    auto* provider = new (std::nothrow) BrakkaVideoMemoryBufferProviderC(allocate, release);
    if (!provider)
        LogModNS::LogError("UsbC::GetNewVideoMemoryBufferProvider()", "Allocation failed");
    return provider;
}

// There is no ready check: after DoClose this simply writes the empty name.
KxErrorT UsbC::GetName(Kxstrstream& out) {
    out << m_DeviceName;
    return KxErrors::e_NoError;
}

// When the transport is not ready, handle keeps the caller's value. The handle handed out is still
// the one DoClose closes, so the caller must not close it or use it after that.
KxErrorT UsbC::GetDeviceHandle(void*& handle) const {
    if (!IsReady()) return KxErrors::e_Transport_NotReady;
    handle = m_hDevice;
    return KxErrors::e_NoError;
}

// Hands out the object's single transfer buffer, not new memory, so nothing is to be freed and
// each call wipes the previous request. Callers hold the mutex from here until the answer is
// copied out. Fields a request does not set, such as wIndex in GetConfiguration, go out as 0.
SINGLE_TRANSFER* UsbC::Allocate(unsigned size) {
    // Callers keep within the buffer's header and 4096 data bytes; a larger
    // size is cut to the buffer so that the zeroing never runs past it.
    if (size > sizeof m_TransferBuffer) size = sizeof m_TransferBuffer;
    std::memset(&m_TransferBuffer, 0, size);
    return &m_TransferBuffer.header;
}

// The driver gets the same memory for request and answer. Success means that at least the header
// came back; returned may still be less than size, and judging that is left to the caller.
KxErrorT UsbC::DoDeviceIoControl(SINGLE_TRANSFER* header, unsigned size,
                                 unsigned long& returned) const {
    static const char* const where = "UsbC::DoDeviceIoControl(,,)";
    if (!IsReady()) {
        LogModNS::LogError(where, "GetDeviceHandle()", KxErrors::e_Transport_NotReady);
        return KxErrors::e_Transport_NotReady;
    }
    // A block outside the transfer buffer would have the driver read and
    // write past it.
    if (size < sizeof(SINGLE_TRANSFER) || size > sizeof(TransferBufferT)) {
        LogModNS::LogError(where, "Bad block size", size);
        return KxErrors::e_Transport_WrongByteCount;
    }
    uint8_t* block = reinterpret_cast<uint8_t*>(header);
    // GetConfiguration passes size 39, offset 38 and length 1, so room is 1 and just the last byte
    // is filled. Requests to the device skip this, as the fill would destroy data to be sent.
    if (header->bmRequestType & 0x80) {
        // Bytes the device does not send read as 0xAA; the fill stays
        // within the block.
        const uint32_t offset = header->BufferOffset;
        if (offset <= size) {
            const uint32_t room = size - offset;
            std::memset(block + offset, 0xAA,
                        header->BufferLength < room ? header->BufferLength : room);
        }
    }
    // Cleared first, so that a failed call reports 0 bytes and not a count from before.
    returned = 0;
    uint32_t got = 0;
    if (!plat::device_io_control(m_hDevice, plat::kUsbIoctlEndpoint0Transfer, block, size, block,
                                 size, &got, nullptr)) {
        const KxErrorT error = SystemError();
        LogModNS::LogError(where, "DeviceIoControl() failed", error);
        return error;
    }
    returned = got;
    // GetDescriptor subtracts the header's 38 bytes from returned; this test keeps that from
    // wrapping below zero.
    if (returned < sizeof(SINGLE_TRANSFER)) {
        LogModNS::LogError(where, "Too few bytes", returned);
        LogModNS::LogWarning(where, Counts(returned, size).c_str());
        return KxErrors::e_Transport_WrongByteCount;
    }
    return KxErrors::e_NoError;
}

// For answers of a fixed size, where anything but a full block is an error. With a 39-byte block,
// 39 bytes returned is success, 38 is a header without data and gives e_Transport_NoBytes, and any
// other count gives e_Transport_WrongByteCount.
KxErrorT UsbC::DoDeviceIoControl(SINGLE_TRANSFER* header, unsigned size) const {
    static const char* const where = "UsbC::DoDeviceIoControl(,)";
    unsigned long returned = 0;
    KxErrorT rc = DoDeviceIoControl(header, size, returned);
    if (rc) {
        LogModNS::LogError(where, "DoDeviceIoControl(,,)", rc);
        return rc;
    }
    if (returned == size) return KxErrors::e_NoError;
    LogModNS::LogError(where, Counts(returned, size).c_str());
    return returned == sizeof(SINGLE_TRANSFER) ? KxErrors::e_Transport_NoBytes
                                               : KxErrors::e_Transport_WrongByteCount;
}

// Logs only the not-ready case and hands a driver error back unlogged, so that each caller can
// decide how serious it is; ResetEndpoint, for one, makes it a warning.
KxErrorT UsbC::Query(const char* where, uint32_t code, void* in, uint32_t inSize, void* out,
                     uint32_t outSize, uint32_t& returned) const {
    if (!IsReady()) {
        LogModNS::LogError(where, "GetDeviceHandle()", KxErrors::e_Transport_NotReady);
        return KxErrors::e_Transport_NotReady;
    }
    returned = 0;
    if (!plat::device_io_control(m_hDevice, code, in, inSize, out, outSize, &returned, nullptr))
        return SystemError();
    return KxErrors::e_NoError;
}

namespace {
// Joins the result of Query and its byte count into one result. Not-ready is not logged again,
// because Query has done so. The count must match exactly: a longer answer is refused like a
// shorter one.
KxErrorT Checked(const char* where, KxErrorT rc, uint32_t returned, uint32_t expected) {
    if (rc) {
        if (rc != KxErrors::e_Transport_NotReady)
            LogModNS::LogError(where, "DeviceIoControl()", rc);
        return rc;
    }
    if (returned != expected) {
        LogModNS::LogError(where, "Wrong byte count", returned);
        return KxErrors::e_Transport_WrongByteCount;
    }
    return KxErrors::e_NoError;
}
} // namespace

// The answer goes into a local and is copied out only after result and count have passed, so count
// keeps its old value on failure. The version and power state getters below work the same way.
KxErrorT UsbC::GetNumberOfEndpoints(unsigned char& count) const {
    static const char* const where = "UsbC::GetNumberOfEndpoints()";
    uint8_t value = 0;
    uint32_t returned = 0;
    KxErrorT rc =
        Query(where, plat::kUsbIoctlGetNumberOfEndpoints, nullptr, 0, &value, 1, returned);
    rc = Checked(where, rc, returned, 1);
    if (!rc) count = value;
    return rc;
}

// The buffer serves the driver as both input and output. A text has no fixed length, so the byte
// count is not compared with an expected one.
KxErrorT UsbC::GetDeviceName(unsigned char* buffer, unsigned size) const {
    static const char* const where = "UsbC::GetDeviceName()";
    uint32_t returned = 0;
    KxErrorT rc = Query(where, plat::kUsbIoctlGetDeviceName, buffer, size, buffer, size, returned);
    if (rc && rc != KxErrors::e_Transport_NotReady)
        LogModNS::LogError(where, "DeviceIoControl()", rc);
    // Mend: the driver's text may fill the buffer without a terminating 0;
    // one is forced into the last byte, so the caller never reads past it.
    if (!rc && size) buffer[size - 1] = 0;
    return rc;
}

KxErrorT UsbC::GetFriendlyName(unsigned char* buffer, unsigned size) const {
    static const char* const where = "UsbC::GetFriendlyName()";
    uint32_t returned = 0;
    KxErrorT rc =
        Query(where, plat::kUsbIoctlGetFriendlyName, buffer, size, buffer, size, returned);
    if (rc && rc != KxErrors::e_Transport_NotReady)
        LogModNS::LogError(where, "DeviceIoControl()", rc);
    // Mend: the driver's text may fill the buffer without a terminating 0;
    // one is forced into the last byte, so the caller never reads past it.
    if (!rc && size) buffer[size - 1] = 0;
    return rc;
}

// The exchange is exactly 4 bytes, while unsigned long has 8 on some platforms; the 32-bit local
// keeps the size right and is then widened.
KxErrorT UsbC::GetDriverVersion(unsigned long& version) const {
    static const char* const where = "UsbC::GetDriverVersion()";
    uint32_t value = 0, returned = 0;
    KxErrorT rc = Query(where, plat::kUsbIoctlGetDriverVersion, &value, 4, &value, 4, returned);
    rc = Checked(where, rc, returned, 4);
    if (!rc) version = value;
    return rc;
}

KxErrorT UsbC::GetHostControllerDriverVersion(unsigned long& version) const {
    static const char* const where = "UsbC::GetHostControllerVersion()";
    uint32_t value = 0, returned = 0;
    KxErrorT rc =
        Query(where, plat::kUsbIoctlGetHostControllerVersion, &value, 4, &value, 4, returned);
    rc = Checked(where, rc, returned, 4);
    if (!rc) version = value;
    return rc;
}

KxErrorT UsbC::GetDevicePowerState(unsigned char& state) const {
    static const char* const where = "UsbC::GetDevicePowerState()";
    uint8_t value = 0;
    uint32_t returned = 0;
    KxErrorT rc = Query(where, plat::kUsbIoctlGetDevicePowerState, &value, 1, &value, 1, returned);
    rc = Checked(where, rc, returned, 1);
    if (!rc) state = value;
    return rc;
}

// The driver must answer with one byte. It overwrites the local copy and is not compared with the
// state asked for, so success rests on the result and the count alone.
KxErrorT UsbC::SetDevicePowerState(unsigned char state) const {
    static const char* const where = "UsbC::SetDevicePowerState()";
    uint8_t value = state;
    uint32_t returned = 0;
    KxErrorT rc = Query(where, plat::kUsbIoctlSetDevicePowerState, &value, 1, &value, 1, returned);
    return Checked(where, rc, returned, 1);
}

// A driver error is logged and then reported as success, so a result of 0 does not prove that the
// reset took place. Not-ready still comes back as an error, as does a successful call that returns
// any bytes.
KxErrorT UsbC::ResetEndpoint(unsigned char address) const {
    static const char* const where = "UsbC::ResetEndpoint()";
    uint8_t value = address;
    uint32_t returned = 0;
    KxErrorT rc = Query(where, plat::kUsbIoctlResetEndpoint, &value, 1, nullptr, 0, returned);
    if (rc == KxErrors::e_Transport_NotReady) return rc;
    if (rc) {
        LogModNS::LogWarning(where, "Ignoring DeviceIoControl() result", rc);
        return KxErrors::e_NoError;
    }
    return Checked(where, rc, returned, 0);
}

// Unlike ResetEndpoint, this passes a driver error on to the caller.
KxErrorT UsbC::AbortEndpoint(unsigned char address) const {
    static const char* const where = "UsbC::AbortEndpoint()";
    uint8_t value = address;
    uint32_t returned = 0;
    KxErrorT rc = Query(where, plat::kUsbIoctlAbortEndpoint, &value, 1, nullptr, 0, returned);
    return Checked(where, rc, returned, 0);
}

KxErrorT UsbC::ResetParentPort() const {
    static const char* const where = "UsbC::ResetParentPort()";
    uint32_t returned = 0;
    KxErrorT rc = Query(where, plat::kUsbIoctlResetParentPort, nullptr, 0, nullptr, 0, returned);
    return Checked(where, rc, returned, 0);
}

// One data byte follows the 38-byte header, hence a block of 39. The mutex is held until that byte
// is copied out, since a request from another thread would reuse the buffer.
KxErrorT UsbC::GetConfiguration(unsigned char& value) {
    static const char* const where = "UsbC::GetConfiguration()";
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    SINGLE_TRANSFER* t = Allocate(39);
    t->bmRequestType = kStandardDeviceToHost;
    t->bRequest = SC_GET_CONFIGURATION;
    t->wLength = 1;
    t->TimeOut = 1000;
    t->BufferOffset = 38;
    t->BufferLength = 1;
    KxErrorT rc = DoDeviceIoControl(t, 39);
    if (rc) {
        LogModNS::LogError(where, "DoDeviceIoControl()", rc);
        return rc;
    }
    value = m_TransferBuffer.data[0];
    return KxErrors::e_NoError;
}

// The value travels in wValue and there is no data part, so the block is the bare header and a
// full answer is 38 bytes.
KxErrorT UsbC::SetConfiguration(unsigned char value) {
    static const char* const where = "UsbC::SetConfiguration()";
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    SINGLE_TRANSFER* t = Allocate(38);
    t->bmRequestType = kStandardHostToDevice;
    t->bRequest = SC_SET_CONFIGURATION;
    t->wValue = value;
    t->TimeOut = 1000;
    KxErrorT rc = DoDeviceIoControl(t, 38);
    if (rc) LogModNS::LogError(where, "DoDeviceIoControl()", rc);
    return rc;
}

// On entry length is the room in buffer, on success the number of bytes received. The
// three-argument transfer is used because a descriptor shorter than the room is a normal answer.
KxErrorT UsbC::GetDescriptor(unsigned char* buffer, unsigned short& length, DescriptorTypeT type,
                             unsigned char index, unsigned char language) {
    static const char* const where = "UsbC::GetDescriptor()";
    // A room above the transfer buffer's 4096 data bytes is cut to them: the answer would
    // otherwise be written past the end of the one transfer buffer.
    if (length > kTransferDataSize) length = kTransferDataSize;
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    const unsigned size = 38u + length;
    SINGLE_TRANSFER* t = Allocate(size);
    t->bmRequestType = kStandardDeviceToHost;
    t->bRequest = SC_GET_DESCRIPTOR;
    // The type goes in the high byte and the index in the low one: type 2 with index 1 gives
    // 0x0201.
    t->wValue = static_cast<uint16_t>(index | (static_cast<unsigned>(type) << 8));
    t->wIndex = language;
    t->wLength = length;
    t->TimeOut = 1000;
    t->BufferOffset = 38;
    t->BufferLength = length;
    unsigned long returned = 0;
    KxErrorT rc = DoDeviceIoControl(t, size, returned);
    if (rc) {
        LogModNS::LogError(where, "DoDeviceIoControl(,,) failed", rc);
        return rc;
    }
    // The dump copies the whole block, so it is made only when the level test passes.
    if (KxIsValidLevel(6)) {
        DumpInfoBlockC block(t, size);
        LogModNS::LogInfo(where, "InfoBlock", block);
    }
    // What came back, never more than the room asked for.
    unsigned long received = returned - 38;
    if (received > length) received = length;
    // If 56 bytes came back, taking off the 38 of the header leaves 18, and length becomes 18 even
    // when the caller offered 256.
    length = static_cast<unsigned short>(received);
    std::memcpy(buffer, m_TransferBuffer.data, length);
    {
        std::ostringstream text;
        text << "Descriptor:\n";
        DumpMemory(text, static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)), buffer, length,
                   type == String);
        LogModNS::LogInfo(where, text.str().c_str());
    }
    return KxErrors::e_NoError;
}

// Reads the device descriptor, then the serial number string it points to. Both ids are set before
// the string is read, so they hold even if that part fails. serialNumber may be null; otherwise it
// needs room for 127 units, 126 of text and the closing 0.
KxErrorT UsbC::GetDeviceIdentity(unsigned short& vendorId, unsigned short& productId,
                                 unsigned short* serialNumber) {
    static const char* const where = "UsbC::GetDeviceIdentity()";
    unsigned char buffer[256];
    unsigned short length = sizeof buffer;
    KxErrorT rc = GetDescriptor(buffer, length, Device, 0, 0);
    if (rc) {
        LogModNS::LogError(where, "GetDescriptor(Device)", rc);
        return rc;
    }
    // A descriptor shorter than the device record would be read past what came
    // back: bytes never written taken for the vendor, the product and the
    // serial number string's index.
    if (length < sizeof(DeviceT)) {
        LogModNS::LogError(where, "Short device descriptor", unsigned(length));
        if (serialNumber) serialNumber[0] = 0;
        return KxErrors::e_BadDescriptorSize;
    }
    DeviceT device;
    std::memcpy(&device, buffer, sizeof device);
    vendorId = device.idVendor;
    productId = device.idProduct;
    // Index 0 means that the device has no such string, which counts as success with an empty
    // serial number. String 0 itself would be the language list.
    if (device.iSerialNumber == 0) {
        std::ostringstream text;
        text << device;
        LogModNS::LogWarning(where, "No serial number string", text.str());
        if (serialNumber) serialNumber[0] = 0;
        return KxErrors::e_NoError;
    }
    length = sizeof buffer;
    rc = GetDescriptor(buffer, length, String, device.iSerialNumber, 0);
    if (rc) {
        LogModNS::LogError(where, "GetDescriptor(String)", rc);
        return rc;
    }
    // When no bytes came back, buffer[0] would still hold the device descriptor's length, so 0 is
    // used and refused below.
    const unsigned bLength = length >= 1 ? buffer[0] : 0;
    // The length byte is trusted only as far as the bytes received.
    if (bLength < 2 || (bLength & 1) || bLength > length) {
        LogModNS::LogError(where, "Bad string length", bLength);
        if (serialNumber) serialNumber[0] = 0;
        return KxErrors::e_DescriptorStringSizeError;
    }
    // Two bytes of length and type precede the 16-bit units: a bLength of 18 gives 8 units. The
    // largest even byte, 254, gives 126, which is the limit used below.
    const unsigned units = (bLength - 2) / 2;
    if (serialNumber) {
        for (unsigned i = 0; i < units && i < 126; ++i)
            std::memcpy(&serialNumber[i], buffer + 2 + 2 * i, 2);
        serialNumber[units < 126 ? units : 126] = 0;
    }
    return KxErrors::e_NoError;
}

KxErrorT UsbC::CancelIo() {
    if (!plat::cancel_io(m_hDevice)) {
        const KxErrorT error = SystemError();
        LogModNS::LogError("UsbC::CancelIo()", "::CancelIo()", error);
        return error;
    }
    return KxErrors::e_NoError;
}

// The event is auto-reset and starts unsignalled. m_Overlapped only borrows it, and m_hEvent is
// the handle that gets closed. If it cannot be created, the failure is logged and the object lives
// on without an event.
OverlappedObjectC::OverlappedObjectC(plat::UsbHandle file) : m_hFile(file) {
    m_hEvent =
        CreateEventA("OverlappedObjectC::OverlappedObjectC()", nullptr, false, false, nullptr);
    m_Overlapped.event = dynamic_cast<plat::Event*>(m_hEvent);
    if (!m_Overlapped.event)
        LogModNS::LogError("OverlappedObjectC::OverlappedObjectC()", "CreateEvent()", LastErrorC());
}

OverlappedObjectC::~OverlappedObjectC() {
    // A transfer still running writes into its caller's buffer: after the cancel
    // the transfer is waited for, so the buffer is never freed under it.
    if (!m_Completed && m_hFile) {
        plat::cancel_io(m_hFile);
        uint32_t bytes = 0;
        if (std::atomic_ref<uint32_t>(m_Overlapped.status).load() == plat::kErrIoPending)
            plat::get_overlapped_result(m_hFile, m_Overlapped, &bytes, true);
    }
    // Closed only after the wait above, since a transfer still running has a pointer to this
    // event.
    CloseHandle("OverlappedObjectC::~OverlappedObjectC()", m_hEvent);
}

// Keeps its own copy, so what is printed later shows the block as it was here even if the shared
// transfer buffer has been used again. When memory runs out the pointer stays null, and the
// printer says so.
DumpInfoBlockC::DumpInfoBlockC(const SINGLE_TRANSFER* block, unsigned size)
    : m_pCopy(new (std::nothrow) uint8_t[size ? size : 1]), m_Size(size) {
    if (!m_pCopy)
        LogModNS::LogWarning("DumpInfoBlockC::DumpInfoBlockC()", "Memory allocation failed", size);
    else if (block)
        std::memcpy(m_pCopy, block, size);
}

DumpInfoBlockC::~DumpInfoBlockC() {
    delete[] m_pCopy;
}

// The header is decoded only when the copy is long enough to hold one; the dump of all bytes
// follows either way. Flags and fill are saved and put back, as hex and showbase would otherwise
// stick to the caller's stream.
std::ostream& operator<<(std::ostream& os, const DumpInfoBlockC& b) {
    const std::ios::fmtflags flags = os.flags();
    const char fill = os.fill();
    os << std::showbase;
    if (!b.m_pCopy) {
        os << "No memory for " << MemorySizeC(b.m_Size);
    } else {
        if (b.m_Size >= sizeof(SINGLE_TRANSFER)) {
            SINGLE_TRANSFER t;
            std::memcpy(&t, b.m_pCopy, sizeof t);
            os << bmRequestTypeC(t.bmRequestType) << ", "
               << static_cast<GenericRequestT>(t.bRequest) << ", Value=" << std::hex << std::setw(4)
               << t.wValue << ", Index=" << std::setw(4) << t.wIndex << std::dec
               << ", Length=" << t.wLength << ", TimeOut=" << t.TimeOut << ", Endpoint=" << std::hex
               << unsigned(t.Endpoint) << ", BufferOffset=" << t.BufferOffset << std::dec
               << ", BufferLength=" << t.BufferLength << "\n";
        }
        DumpMemory(os, 0, b.m_pCopy, b.m_Size, false);
    }
    os.flags(flags);
    os.fill(fill);
    return os;
}
