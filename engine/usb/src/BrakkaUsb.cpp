// The engine transport: construction, readiness, board and transport resets,
// description and firmware version, video memory buffers and the factory.
#include "BrakkaUsb.h"

#include <cstring>
#include <iomanip>
#include <new>
#include <sstream>
#include <string>

#include "BrakkaVideoMemoryBufferProvider.h"
#include "EngineLocks.h"
#include "KxTime.h"
#include "LogMod.h"
#include "platform/clock.h"

using namespace BrakkaUsbStuff;
using KxErrors::KxErrorT;

namespace {
constexpr unsigned long kInfinite = 0xFFFFFFFFul;
constexpr uint64_t kVideoBufferMagic = 0x4255465649444b58ull; // "XKDIVFUB"
} // namespace

// The holder base supplies m_Guid, which UsbC takes as its argument. This works as long as the
// holder comes before UsbC in the class's list of bases, since bases are built in that order.
BrakkaUsbC::BrakkaUsbC() : BrakkaUsbGuidHolderC(BrakkaGuidC::kEngineGuidText), UsbC(m_Guid) {
    CommonConstruct();
}

BrakkaUsbC::BrakkaUsbC(BrakkaGuidC& guid)
    : BrakkaUsbGuidHolderC(BrakkaGuidC::kEngineGuidText), UsbC(guid) {
    CommonConstruct();
}

BrakkaUsbC::~BrakkaUsbC() = default;

KxErrorT BrakkaUsbC::Attach(unsigned index, bool bUseLoopBack, bool bNoReset) {
    return UsbC::Attach(index, bUseLoopBack, bNoReset);
}

KxErrorT BrakkaUsbC::Detach() {
    return UsbC::Detach();
}

int BrakkaUsbC::IsReady() const {
    return UsbC::IsReady();
}

// Hands back the previous waits so that a caller can change them for one operation and restore
// them afterwards.
BrakkaUsbC::WaitsT BrakkaUsbC::SetWaits(const WaitsT& waits) {
    const WaitsT old = m_Waits;
    m_Waits = waits;
    return old;
}

void BrakkaUsbC::SleepMS(unsigned long ms) {
    plat::sleep_ms(static_cast<uint32_t>(ms));
}

// Only a positive answer is remembered: once bit 2 of byte 2 has been seen set, later calls return
// without asking the board. After a "not ready" answer the next call reads the page again.
KxErrorT BrakkaUsbC::BrakkaIsReady() {
    if (m_IsReadyKnown && m_IsReady) return KxErrors::e_NoError;
    if (!IsReady()) return KxErrors::e_Transport_NotReady;
    IoPortsPageT page{};
    KxErrorT rc = GetIoPortsPage(page);
    if (rc) {
        LogModNS::LogError("BrakkaUsbC::BrakkaIsReady()", "GetIoPortsPage()", rc);
        return rc;
    }
    m_IsReadyKnown = true;
    m_IsReady = page.Bit(2, 2);
    return m_IsReady ? KxErrors::e_NoError : KxErrors::e_Engine_NotReady;
}

// Pulses bit 0 of I/O port byte 2, polls the ready bit until the board comes back, then uses the
// software reset flag to check that the board really restarted. The transport mutex is held
// throughout, sleeps included, so other holders of it cannot slip page transfers into the
// sequence.
KxErrorT BrakkaUsbC::ResetBrakka() {
    static const char* const where = "BrakkaUsbC::ResetBrakka()";
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    LogModNS::LogWarning(where, "Called");
    KX_CRITICAL_SECTION(lock, GetTransportMutex(), kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    IoPortsPageT page{};
    page.b[2] = 0x01;
    KxErrorT rc = SetIoPortsPage(page);
    if (rc) {
        LogModNS::LogError(where, "SetIoPortsPage()", rc);
        return rc;
    }
    SleepMS(2);
    // The whole page is written, so ending the pulse sends zeros for the other bytes as well.
    page = {};
    if ((rc = SetIoPortsPage(page))) {
        LogModNS::LogError(where, "SetIoPortsPage()", rc);
        return rc;
    }
    SleepMS(2);
    const RealSecondsC start;
    // The bit is read before the clock is checked, so at least one read takes place. The limit is
    // looked at after each 100 ms sleep: with a limit of 250 ms the loop gives up at about 300 ms.
    for (;;) {
        if ((rc = GetIoPortsPage(page))) {
            LogModNS::LogError(where, "GetIoPortsPage()", rc);
            return rc;
        }
        if (page.Bit(2, 2)) break;
        SleepMS(100);
        if (start.NextTimeOut(m_Waits.readyAfterResetMS) == 0) return static_cast<KxErrorT>(72);
    }
    // A restarted board should have lost the flag, so pass 1 expects it clear and sets it, and
    // pass 2 expects to find it set. If pass 1 finds it set, true != false holds and the mismatch
    // is logged. A mismatch does not change the return code; a failed page transfer does.
    for (int pass = 1; pass <= 2; ++pass) {
        bool wasSet = false;
        if ((rc = TestAndSetSoftwareResetFlag(wasSet))) {
            LogModNS::LogError(where, "TestAndSetSoftwareResetFlag()", rc);
            return rc;
        }
        if (wasSet != (pass == 2)) {
            std::ostringstream text;
            text << "Pass=" << pass << " SoftwareResetFlag=" << (wasSet ? "true" : "false");
            LogModNS::LogError(where, text.str().c_str());
        }
    }
    return KxErrors::e_NoError;
}

// Reports the flag, bit 7 of byte 3, as it was before the call and sets it if it was clear. wasSet
// is left untouched when the first read fails.
KxErrorT BrakkaUsbC::TestAndSetSoftwareResetFlag(bool& wasSet) {
    static const char* const where = "BrakkaUsbC::TestAndSetSoftwareResetFlag()";
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    UsbBoardCommandAndStatusPageT page{};
    KxErrorT rc = GetUsbBoardCommandAndStatusPage(page);
    if (rc) {
        LogModNS::LogError(where, "GetUsbBoardCommandAndStatusPage()", rc);
        return rc;
    }
    wasSet = page.Bit(3, 7);
    if (wasSet) return KxErrors::e_NoError;
    // The write carries the flag alone (0x80 is bit 7), with the rest of the page zero. The read
    // afterwards has to succeed, but its contents are not compared here; the second pass in
    // ResetBrakka does that.
    page = {};
    page.b[3] = 0x80;
    if ((rc = SetUsbBoardCommandAndStatusPage(page))) {
        LogModNS::LogError(where, "SetUsbBoardCommandAndStatusPage()", rc);
        return rc;
    }
    if ((rc = GetUsbBoardCommandAndStatusPage(page))) {
        LogModNS::LogError(where, "GetUsbBoardCommandAndStatusPage()", rc);
        return rc;
    }
    return KxErrors::e_NoError;
}

KxErrorT BrakkaUsbC::TestAndResetProtocolError(bool& wasError) {
    static const char* const where = "BrakkaUsbC::TestAndResetProtocolError()";
    KX_CRITICAL_SECTION(lock, GetTransportMutex(), kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    CarriageBoardStatusPageT page{};
    KxErrorT rc = GetCarriageBoardStatusPage(page);
    if (rc) {
        LogModNS::LogError(where, "GetCarriageBoardStatusPage()", rc);
        return rc;
    }
    wasError = page.Bit(0, 7);
    if (!wasError) return KxErrors::e_NoError;
    // The page goes back as it was read, with the error bit still 1, and the next read expects it
    // to be 0: writing the one is what asks the board to clear it.
    if ((rc = SetCarriageBoardStatusPage(page))) {
        LogModNS::LogError(where, "SetCarriageBoardStatusPage()", rc);
        return rc;
    }
    if ((rc = GetCarriageBoardStatusPage(page))) {
        LogModNS::LogError(where, "GetCarriageBoardStatusPage()", rc);
        return rc;
    }
    // An error that stays set is logged as a warning and the call still succeeds; wasError tells
    // the caller that there was an error on entry.
    if (page.Bit(0, 7)) {
        std::ostringstream text;
        text << page;
        LogModNS::LogWarning(where, "Failed to reset protocol error", text.str());
    }
    return KxErrors::e_NoError;
}

// Failures do not stop the description: each part that can be read is written, and the last error
// is returned. If the friendly name fails but the device name works, the text is complete and the
// friendly name's error still comes back.
KxErrorT BrakkaUsbC::GetDescription(Kxstrstream& out) {
    static const char* const where = "BrakkaUsbC::GetDescription()";
    KxErrorT result = KxErrors::e_NoError;
    unsigned char name[64] = {};
    KxErrorT rc = GetFriendlyName(name, sizeof name);
    if (rc) {
        LogModNS::LogError(where, "GetFriendlyName()", rc);
        result = rc;
        rc = GetDeviceName(name, sizeof name);
        if (rc) {
            LogModNS::LogError(where, "GetDeviceName()", rc);
            result = rc;
            std::strcpy(reinterpret_cast<char*>(name), "Unknown");
        }
    }
    // A name that fills all 64 bytes may lack a terminator, and the insertion below relies on one.
    name[sizeof name - 1] = 0;
    out << reinterpret_cast<const char*>(name);
    // std::dec does not bring back a base the caller had set, so the flags are saved here and
    // restored at the end.
    const std::ios::fmtflags flags = out.flags();
    unsigned long version = 0;
    if ((rc = GetDriverVersion(version))) {
        LogModNS::LogError(where, "GetDriverVersion()", rc);
        result = rc;
    } else {
        out << ", CyUSB_Driver=0x" << std::hex << version << std::dec;
    }
    if ((rc = GetHostControllerDriverVersion(version))) {
        LogModNS::LogError(where, "GetHostControllerDriverVersion()", rc);
        result = rc;
    } else {
        out << ", USB_Host_Controller_Driver_Version=" << std::hex << version << std::dec;
    }
    out << ", API_Version="
        << "0.1";
    out.flags(flags);
    return result;
}

KxErrorT BrakkaUsbC::GetFirmwareVersion(Kxstrstream& out) {
    CypressStatusPageT page{};
    KxErrorT rc = GetCypressStatusPage(page);
    if (rc) {
        LogModNS::LogError("BrakkaUsbC::GetFirmwareVersion()", "GetCypressStatusPage()", rc);
        return rc;
    }
    const std::ios::fmtflags flags = out.flags();
    const char fill = out.fill();
    // Byte 10 holds the major number in its low half and the minor in its high half: 0x21 prints
    // as v1.02. Byte 11 follows, padded with a blank to two places. The fill is sticky, unlike the
    // width, hence its restore below.
    out << std::dec << "v" << (page.b[10] & 0xF) << "." << std::setw(2) << std::setfill('0')
        << (page.b[10] >> 4) << ", " << std::setw(2) << std::setfill(' ') << unsigned(page.b[11])
        << ", ";
    char date[25];
    if (FormatBuildStamp(page.b, date)) out << date;
    out.flags(flags);
    out.fill(fill);
    return KxErrors::e_NoError;
}

KxErrorT BrakkaUsbC::ResetTransport() {
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    KxErrorT rc = ResetParentPort();
    if (rc) LogModNS::LogError("BrakkaUsbC::ResetTransport()", "ResetParentPort()", rc);
    return rc;
}

// Best effort: for endpoint 6, then 2, pending transfers are aborted before the endpoint is reset.
// Errors are logged and the remaining steps still run, and the caller gets e_NoError in every
// case.
KxErrorT BrakkaUsbC::ResetController() {
    static const char* const where = "BrakkaUsbC::ResetController()";
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    LogModNS::LogInfo(where, "Called");
    KxErrorT last = KxErrors::e_NoError;
    for (unsigned char id : {6, 2}) {
        KxErrorT rc = AbortEndpoint(id);
        if (rc) {
            std::ostringstream text;
            text << "AbortEndpoint(" << std::hex << unsigned(id) << "): ";
            LogModNS::LogError(where, text.str().c_str(), rc);
            last = rc;
        }
        rc = ResetEndpoint(id);
        if (rc) {
            std::ostringstream text;
            text << "ResetEndpoint(" << std::hex << unsigned(id) << "): ";
            LogModNS::LogError(where, text.str().c_str(), rc);
            last = rc;
        }
    }
    if (last) LogModNS::LogWarning(where, "Ignoring error:", last);
    return KxErrors::e_NoError;
}

uint64_t BrakkaUsbC::GetVideoMemoryBufferMagic() {
    return kVideoBufferMagic;
}

// The header lies directly in front of the data, so a non-null pointer must have that many
// readable bytes before it. header is set even when the magic does not match; use it only after a
// true result.
bool BrakkaUsbC::IsVideoMemoryBuffer(void* data, VideoMemoryBufferHeaderT*& header) {
    // A null pointer has no header in front of it: reading one would fault.
    if (!data) return false;
    header = reinterpret_cast<VideoMemoryBufferHeaderT*>(static_cast<uint8_t*>(data) -
                                                         sizeof(VideoMemoryBufferHeaderT));
    uint64_t magic;
    // Copied out rather than read through the pointer, because an arbitrary data pointer may not
    // be aligned for a 64-bit read.
    std::memcpy(&magic, header, sizeof magic);
    return magic == kVideoBufferMagic;
}

bool BrakkaUsbC::GetVideoMemoryBufferTransfer(const void* data, SINGLE_TRANSFER*& record) {
    // A null pointer has no transfer record in front of it: reading one would fault.
    if (!data) return false;
    uint8_t* bytes = const_cast<uint8_t*>(static_cast<const uint8_t*>(data));
    // The transfer record takes up the last bytes before the data, inside the space of the buffer
    // header, so record and data form one continuous block for the driver. The magic sits at the
    // front of the header, which must be large enough to keep it clear of the record.
    record = reinterpret_cast<SINGLE_TRANSFER*>(bytes - sizeof(SINGLE_TRANSFER));
    uint64_t magic;
    std::memcpy(&magic, bytes - sizeof(VideoMemoryBufferHeaderT), sizeof magic);
    return magic == kVideoBufferMagic;
}

// Puts a header in front of the data and returns the address behind it, so the buffer has to go
// back through FreeBuffer with the same size, not to the allocator directly. On failure buffer is
// null.
KxErrorT BrakkaVideoMemoryBufferProviderC::AllocateBuffer(void*& buffer, unsigned size) {
    buffer = nullptr;
    // Summed in size_t because the allocator takes 32 bits: with a 64-bit size_t, a size of
    // 0xFFFFFFFF plus the header exceeds the limit, no block is requested and the call fails
    // instead of wrapping to a tiny one.
    const std::size_t total = std::size_t{size} + sizeof(VideoMemoryBufferHeaderT);
    void* block = nullptr;
    if (total <= 0xFFFFFFFFu)
        block = m_pAllocate ? m_pAllocate(static_cast<unsigned>(total))
                            : ::operator new(total, std::nothrow);
    if (!block) {
        LogModNS::LogError("BrakkaVideoMemoryBufferProviderC::AllocateBuffer()", "No memory",
                           static_cast<unsigned long long>(total));
        return KxErrors::e_MemoryAllocationFailed;
    }
    VideoMemoryBufferHeaderT header{};
    header.magic = BrakkaUsbC::GetVideoMemoryBufferMagic();
    header.size = size;
    std::memcpy(block, &header, sizeof header);
    buffer = static_cast<uint8_t*>(block) + sizeof(VideoMemoryBufferHeaderT);
    return KxErrors::e_NoError;
}

KxErrorT BrakkaVideoMemoryBufferProviderC::FreeBuffer(void*& buffer, unsigned size) {
    static const char* const where = "BrakkaVideoMemoryBufferProviderC::FreeBuffer()";
    if (!buffer) return KxErrors::e_NoError;
    void* const data = buffer;
    // Cleared before the checks, so the caller's pointer is null afterwards even if the buffer is
    // refused. A refused buffer is not released.
    buffer = nullptr;
    VideoMemoryBufferHeaderT* header = nullptr;
    // The size is looked at only once the magic matches; before that the bytes may not be a header
    // at all.
    if (!BrakkaUsbC::IsVideoMemoryBuffer(data, header) || header->size != size) {
        LogModNS::LogError(where, "Bad video memory buffer", data);
        return KxErrors::e_Video_BadBufferPointer;
    }
    // The released memory may be handed out again with the old header still in
    // it: the magic is cleared so that a stale pointer to this buffer no longer
    // passes for a video buffer and is refused instead of being released twice.
    header->magic = 0;
    const unsigned total = size + static_cast<unsigned>(sizeof(VideoMemoryBufferHeaderT));
    // Must mirror AllocateBuffer: a block from m_pAllocate goes to m_pRelease, one from operator
    // new to operator delete. Setting just one of the two would mix allocators.
    if (m_pRelease) {
        if (m_pRelease(header, total) == 0) {
            LogModNS::LogError(where, "Free() failed", data);
            return KxErrors::e_Video_BadBufferPointer;
        }
    } else {
        ::operator delete(header);
    }
    return KxErrors::e_NoError;
}

std::ostream& operator<<(std::ostream& os, const BrakkaUsbC::MemoryTypeT& type) {
    switch (type) {
    case BrakkaUsbC::EEPROM:
        return os << "EEPROM";
    case BrakkaUsbC::RAM:
        return os << "RAM";
    }
    // Reached by values outside the enumeration, for instance after a cast; the number is printed
    // to help find them.
    return os << "Bad value for BrakkaUsbC::MemoryTypeT(" << static_cast<int32_t>(type) << ")";
}

// Ownership passes to the caller. Null means that the memory could not be allocated.
extern "C" BuslinkC* GetNewTransportObject() {
    BuslinkC* transport = new (std::nothrow) BrakkaUsbC();
    if (!transport) LogModNS::LogError("::GetNewTransportObject()", "Allocation failed");
    return transport;
}
