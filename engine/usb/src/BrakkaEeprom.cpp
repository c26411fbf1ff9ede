/*
 * Moves bytes between memory and the controller's EEPROM and converts its boot image to and from
 * Intel-hex form. Read, Write and Verify share one road: AreaOperation turns an offset into an
 * EEPROM address and checks it against the configured area, then BulkOperation cuts the transfer
 * into pieces for BrakkaUsbC. The first free byte is cached between calls and dropped when a write
 * lands below it. Fx2EepromImageC is filled either by reading the EEPROM and walking its records
 * or by packing a memory map into records; its constructors report failure through Error(), which
 * must be checked before the image is used.
 */
#include "BrakkaEeprom.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "BrakkaUsb.h"
#include "IntelHexMemoryImage.h"
#include "LogMod.h"

using KxErrors::KxErrorT;

namespace {
constexpr KxErrorT kFormat = static_cast<KxErrorT>(2015);
} // namespace

// Only the address of usb is kept, so the BrakkaUsbC object must outlive this one. A length of 0
// means there is no EEPROM, and area operations then end with e_NoEeprom.
BrakkaEepromC::BrakkaEepromC(BrakkaUsbC& usb, const char* name, const uint32_t& location,
                             const uint32_t& length)
    : BasicEepromC(name), m_FN("BrakkaEepromC", name), m_Location(location), m_Length(length),
      m_pUsb(&usb) {
    LogModNS::LogInfo(Where("BrakkaEepromC()").c_str(), "Called");
}

BrakkaEepromC::~BrakkaEepromC() {
    LogModNS::LogInfo(Where("~BrakkaEepromC()").c_str(), "Called");
}

std::string BrakkaEepromC::Where(const char* function) const {
    char text[300];
    return m_FN.MakeFN(function, text, sizeof text);
}

// Takes the absolute location, not the caller's offset. The end is summed in 64 bits because
// location 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32 bits and pass. An area of 0x2000
// bytes at 0 accepts 0x20 bytes at 0x1FE0 (end 0x2000) and refuses them at 0x1FF0 (end 0x2010).
KxErrorT BrakkaEepromC::CheckReadWriteParams(const char* where, const uint32_t& location,
                                             const uint32_t& length) {
    if (m_Length == 0) return KxErrors::e_NoEeprom;
    const uint64_t end = uint64_t{location} + length;
    if (location >= m_Location && end <= uint64_t{m_Location} + m_Length)
        return KxErrors::e_NoError;
    std::ostringstream text;
    text << std::hex << "Given area (Location=" << location << ", Length=" << length
         << ") overflows EEPROM (Location=" << m_Location << ", Length=" << m_Length << ")";
    LogModNS::LogError(where, text.str().c_str());
    return static_cast<KxErrorT>(32783);
}

KxErrorT BrakkaEepromC::Read(uint32_t offset, unsigned char* buffer, uint32_t length, void* event) {
    return AreaOperation("Read()", "BulkOperation(Read,,,)", BulkRead, offset, buffer, length,
                         event);
}

KxErrorT BrakkaEepromC::Write(uint32_t offset, const unsigned char* buffer, uint32_t length,
                              void* event) {
    return AreaOperation("Write()", "BulkOperationRaw(Write,,,)", BulkWrite, offset,
                         const_cast<unsigned char*>(buffer), length, event);
}

KxErrorT BrakkaEepromC::Verify(uint32_t offset, const unsigned char* buffer, uint32_t length,
                               void* event) {
    return AreaOperation("Verify()", "BulkOperation(Verify,,,)", BulkVerify, offset,
                         const_cast<unsigned char*>(buffer), length, event);
}

// An operation on the area at `offset`: refused outside the area; a write
// below the cached first free byte forgets it.
KxErrorT BrakkaEepromC::AreaOperation(const char* function, const char* failed, BulkOperationT op,
                                      uint32_t offset, unsigned char* buffer, uint32_t length,
                                      void* event) {
    const std::string where = Where(function);
    // This 32-bit sum can wrap for a huge offset; the result then lies below m_Location, which
    // CheckReadWriteParams refuses.
    const uint32_t location = m_Location + offset;
    KxErrorT rc = CheckReadWriteParams(where.c_str(), location, length);
    if (rc) return rc;
    // Zero marks the cached value as unknown, so the next GetEepromFreeBegin asks the controller
    // again. The cache is cleared after the area check but before the transfer, since a write that
    // fails halfway may already have changed the EEPROM.
    if (op == BulkWrite && m_EepromFreeBegin && m_EepromFreeBegin > location) m_EepromFreeBegin = 0;
    rc = BulkOperation(op, location, buffer, length, event);
    if (rc) LogModNS::LogError(where.c_str(), failed, rc);
    return rc;
}

KxErrorT BrakkaEepromC::BulkOperation(BulkOperationT op, uint32_t location, unsigned char* buffer,
                                      uint32_t length, void*) {
    const std::string where = Where("BulkOperation()");
    // The location is tested first so that the subtraction in the next test cannot go below zero.
    // At location 65000 up to 536 bytes are accepted; 600 give 32783.
    if (location >= 65536) return static_cast<KxErrorT>(32782);
    if (length > 65536 - location) return static_cast<KxErrorT>(32783);
    if (length == 0) return KxErrors::e_NoError;
    static const char* const names[] = {"ReadMemory", "WriteMemory", "VerifyMemory"};
    // The switch below treats whatever is neither read nor write as a verify, and names is indexed
    // by op, so other values must be stopped here. The order of names has to follow
    // BulkOperationT.
    if (op < BulkRead || op > BulkVerify) {
        LogModNS::LogError(where.c_str(), "Bad operation", static_cast<int>(op));
        std::ostringstream text;
        text << "????Memory(Location=" << location << ", pData=" << static_cast<void*>(buffer)
             << ", Length=" << length << "): ";
        LogModNS::LogError(where.c_str(), text.str().c_str(), 32781);
        return static_cast<KxErrorT>(32781);
    }
    while (length > 0) {
        // A piece is at most 4096 bytes, the size of the data part of UsbC's transfer buffer. A
        // request for 6144 bytes at 0 becomes 4096 bytes at 0 and 2048 at 4096.
        const uint32_t piece = std::min<uint32_t>(length, 4096);
        KxErrorT rc;
        // The narrowing to 16 bits loses nothing: the range tests keep location below 65536 as
        // long as bytes remain.
        const auto address = static_cast<unsigned short>(location);
        const auto n = static_cast<unsigned short>(piece);
        switch (op) {
        case BulkRead:
            rc = m_pUsb->ReadMemory(address, buffer, n, BrakkaUsbC::EEPROM);
            break;
        case BulkWrite:
            rc = m_pUsb->WriteMemory(address, buffer, n, BrakkaUsbC::EEPROM);
            break;
        default:
            rc = m_pUsb->VerifyMemory(address, buffer, n, BrakkaUsbC::EEPROM);
            break;
        }
        // The first failing piece ends the operation. Pieces before it stay done, so a failed
        // write can leave the EEPROM partly changed and a failed read the buffer partly filled.
        if (rc) {
            std::ostringstream text;
            text << names[op] << "(Location=" << location
                 << ", pData=" << static_cast<void*>(buffer) << ", Length=" << piece << "): ";
            LogModNS::LogError(where.c_str(), text.str().c_str(), rc);
            return rc;
        }
        location += piece;
        buffer += piece;
        length -= piece;
    }
    return KxErrors::e_NoError;
}

KxErrorT BrakkaEepromC::GetEepromFreeBegin(uint32_t& out) {
    const std::string where = Where("GetEepromFreeBegin()");
    if (m_EepromFreeBegin == 0) {
        BrakkaUsbStuff::CypressStatusPageT page{};
        KxErrorT rc = m_pUsb->GetCypressStatusPage(page);
        if (rc) {
            LogModNS::LogError(where.c_str(), "GetCypressStatusPage()", rc);
            return rc;
        }
        const uint16_t freeBegin = page.U16(13);
        // The boot header takes the first 8 bytes, so a free area cannot begin before 8. Refusing
        // such values also keeps 0 out of the cache, where it means unknown; out is not touched on
        // failure.
        if (freeBegin < 8) {
            std::ostringstream text;
            text << page;
            LogModNS::LogError(where.c_str(), "Bad EepromFreeBegin", text.str());
            return kFormat;
        }
        m_EepromFreeBegin = freeBegin;
    }
    out = m_EepromFreeBegin;
    return KxErrors::e_NoError;
}

// A diagnostic run that reports through the log alone. Failures up to the verification are logged
// and the run goes on; without a usable image it stops. The configured area must hold at least
// 6144 bytes, or both Read and Verify are refused.
void BrakkaEepromC::Exercise() {
    const std::string where = Where("Exercise()");
    uint32_t freeBegin = 0;
    KxErrorT rc = GetEepromFreeBegin(freeBegin);
    if (rc)
        LogModNS::LogError(where.c_str(), "GetEepromFreeBegin()", rc);
    else
        LogModNS::LogInfo(where.c_str(), "EepromFreeBegin", freeBegin);
    std::vector<unsigned char> buffer(6144);
    if ((rc = Read(0, buffer.data(), 6144, nullptr))) {
        LogModNS::LogError(where.c_str(), "Read()", rc);
    } else {
        std::ostringstream text;
        text << "Read EEPROM:\n";
        DumpMemory(text, 0, buffer.data(), 64, false);
        LogModNS::LogInfo(where.c_str(), text.str().c_str());
    }
    if ((rc = Verify(0, buffer.data(), 6144, nullptr)))
        LogModNS::LogError(where.c_str(), "Verify()", rc);
    else
        LogModNS::LogInfo(where.c_str(), "Verification worked");
    auto image = std::unique_ptr<Fx2EepromImageC>(new (std::nothrow) Fx2EepromImageC(*this));
    if (!image || image->Error()) {
        LogModNS::LogError(where.c_str(), "Unable to make Fx2EepromImage",
                           image ? image->Error() : KxErrors::e_MemoryAllocationFailed);
        return;
    }
    IntelHexMemoryImageC hex(*image);
    if (hex.LastError()) {
        LogModNS::LogError(where.c_str(), "IntelHexMemoryImage(Fx2EepromImage)", hex.LastError());
    } else {
        std::ostringstream text;
        text << "Memory map made from EEPROM:\n";
        hex.MemoryMap(text);
        LogModNS::LogInfo(where.c_str(), text.str().c_str());
    }
}

// The whole kImageSize is requested, so a shorter EEPROM area ends in m_Error through the area
// check. m_pEnd stays just behind the 8-byte header unless Recognise finds a complete chain of
// records.
Fx2EepromImageC::Fx2EepromImageC(BrakkaEepromC& eeprom)
    : m_pEnd(m_Image + 8), m_pLimit(m_Image + kImageSize) {
    std::memset(m_Image, 0xFF, sizeof m_Image);
    m_Error = eeprom.Read(0, m_Image, kImageSize, nullptr);
    if (m_Error) return;
    Recognise();
}

void Fx2EepromImageC::Recognise() {
    static const char* const where = "Fx2EepromImageC::Fx2EepromImageC(BrakkaEepromC)";
    // A C0 image consists of the 8-byte header alone, so m_pEnd is already right.
    if (m_Image[0] == 0xC0) return;
    if (m_Image[0] != 0xC2) {
        std::ostringstream text;
        text << std::hex << unsigned(m_Image[0]);
        LogModNS::LogError(where, "Unexpected byte code", text.str());
        m_Error = kFormat;
        return;
    }
    unsigned char* p = m_Image + 8;
    for (;;) {
        // Four header bytes and the first data byte must be present, because p[4] is read below to
        // recognise the last record.
        if (m_pLimit - p < 5) {
            LogModNS::LogError(where, "Record overflows EEPROM");
            m_Error = kFormat;
            return;
        }
        // Length and address are stored high byte first. The mask keeps the 10 length bits and
        // drops the 0x80 mark that AddRecord puts on the last record: 80 01 gives 1, 03 FF gives
        // 1023.
        const unsigned length = ((p[0] << 8) | p[1]) & 0x3FF;
        const unsigned address = (p[2] << 8) | p[3];
        const bool last = length == 1 && address == kCpucs && p[4] == 0;
        // Mend: a record whose data runs past the image is refused like one
        // whose header does; stepping over it would read past the image.
        if (static_cast<long>(length) + 4 > m_pLimit - p) {
            LogModNS::LogError(where, "Record overflows EEPROM");
            m_Error = kFormat;
            return;
        }
        p += 4 + length;
        if (last) break;
    }
    m_pEnd = p;
}

Fx2EepromImageC::Fx2EepromImageC(const IntelHexMemoryImageC& image, unsigned short vendorId,
                                 unsigned short productId, unsigned short deviceId,
                                 unsigned char config, bool runRecord)
    : m_pEnd(m_Image + 8), m_pLimit(m_Image + kImageSize) {
    static const char* const where = "Fx2EepromImageC::Fx2EepromImageC(IntelHexMemoryImageC)";
    std::memset(m_Image, 0xFF, sizeof m_Image);
    // Mend: the two 64 KB maps are taken from the heap, not the call's
    // stack; when they cannot be had the image is refused with 2001.
    std::vector<unsigned char> memory, defined;
    try {
        memory.assign(kImageSize, 0);
        defined.assign(kImageSize, 0);
    } catch (const std::bad_alloc&) {
        LogModNS::LogError(where, "No memory for the maps", 2 * kImageSize);
        m_Error = KxErrors::e_MemoryAllocationFailed;
        return;
    }
    KxErrorT rc = image.MakeMap(memory.data(), defined.data());
    if (rc) {
        LogModNS::LogError(where, "MakeMap()", rc);
        m_Error = rc;
        return;
    }
    // The single 0 byte at kCpucs becomes the closing record, the one at which Recognise ends its
    // walk. It must enter the maps before the scan below and the packing.
    if (runRecord) {
        memory[kCpucs] = 0;
        defined[kCpucs] = 1;
    }
    // The scan starts one byte below kCpucs, so both neighbours of that register must be
    // undefined. A defined kCpucs therefore forms a one-byte run of its own and, as the highest
    // address, the last record.
    for (unsigned a = kCpucs - 1; a < kImageSize; ++a) {
        if (a != kCpucs && defined[a]) {
            LogModNS::LogError(where, "Byte defined beyond CPUCS_REG_FX2");
            m_Error = kFormat;
            return;
        }
    }
    m_Image[0] = 0xC2;
    // The three identifiers are stored low byte first, unlike the record headers: 0x1234 becomes
    // 34 12.
    m_Image[1] = static_cast<unsigned char>(vendorId);
    m_Image[2] = static_cast<unsigned char>(vendorId >> 8);
    m_Image[3] = static_cast<unsigned char>(productId);
    m_Image[4] = static_cast<unsigned char>(productId >> 8);
    m_Image[5] = static_cast<unsigned char>(deviceId);
    m_Image[6] = static_cast<unsigned char>(deviceId >> 8);
    m_Image[7] = config;
    unsigned a = 0;
    while (a < kImageSize) {
        if (!defined[a]) {
            ++a;
            continue;
        }
        const unsigned start = a;
        // Runs are cut at 1023 bytes, the most that 10 length bits can express. With 2500 bytes
        // defined from 0, the records are 1023 bytes at 0, 1023 at 1023 and 454 at 2046.
        while (a < kImageSize && defined[a] && a - start < 1023)
            ++a;
        const unsigned length = a - start;
        if (start == kCpucs && (length != 1 || memory[start] > 1)) {
            LogModNS::LogError(where, "Bad last record");
            m_Error = kFormat;
            return;
        }
        rc = AddRecord(static_cast<unsigned short>(length), static_cast<unsigned short>(start),
                       memory.data() + start);
        if (rc) {
            m_Error = rc;
            return;
        }
    }
}

// Appends one record at m_pEnd. All checks come before the first byte is stored, so a refused
// record leaves the image and m_pEnd as they were.
KxErrorT Fx2EepromImageC::AddRecord(unsigned short length, unsigned short address,
                                    const unsigned char* data) {
    static const char* const where = "Fx2EepromImageC::AddRecord()";
    const bool last = address == kCpucs && length == 1 && data[0] == 0;
    // Signed arithmetic lets a shortage show as a negative number: with 10 bytes left, a length of
    // 7 needs 11 and gives -1.
    const long room = static_cast<long>(m_pLimit - m_pEnd) - 4 - length;
    if (room < 0) {
        LogModNS::LogError(where, "Memory overflows", room);
        return KxErrors::e_MemoryAllocationFailed;
    }
    if (length > 1023) {
        std::ostringstream text;
        text << std::hex << length;
        LogModNS::LogError(where, "Length too great", text.str());
        return KxErrors::e_MemoryAllocationFailed;
    }
    // Ordinary records must start at or below 0x3FFF; the closing record is exempt because it
    // addresses a register.
    if (address > 0x3FFF && !last) {
        std::ostringstream text;
        text << std::hex << address;
        LogModNS::LogError(where, "Address too great", text.str());
        return KxErrors::e_MemoryAllocationFailed;
    }
    m_pEnd[0] = last ? 0x80 : static_cast<unsigned char>((length >> 8) & 3);
    m_pEnd[1] = static_cast<unsigned char>(length);
    m_pEnd[2] = static_cast<unsigned char>(address >> 8);
    m_pEnd[3] = static_cast<unsigned char>(address);
    std::memcpy(m_pEnd + 4, data, length);
    m_pEnd += 4 + length;
    return KxErrors::e_NoError;
}
