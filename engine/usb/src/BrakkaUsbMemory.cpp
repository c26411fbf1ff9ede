// The chip's RAM and boot EEPROM: vendor requests 0xA0 and 0xA2, the 8051
// reset, the serial-number patch and the firmware downloads.
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "BrakkaEeprom.h"
#include "BrakkaUsb.h"
#include "EngineLocks.h"
#include "KxTime.h"
#include "LogMod.h"
#include "UsbDescriptor.h"

using namespace BrakkaUsbStuff;
using GenericUsbStuff::DirectionT;
using KxErrors::KxErrorT;

namespace {

// Wait limit passed for the transport mutex. The lock can still come back refused, so each user
// tests IsGood() before touching the chip.
constexpr unsigned long kInfinite = 0xFFFFFFFFul;
// One past the highest 16-bit address. The value itself does not fit an unsigned short, so the
// walks below count in unsigned and narrow only when they call WriteMemory.
constexpr unsigned kMem = 65536;
// The FX2's CPU control register. Its bit 0 holds the 8051 in reset while set.
constexpr unsigned short kCpucs = 0xE600;

// Two parallel arrays indexed by chip address: memory[a] is part of the program only where
// defined[a] is nonzero. Both start zeroed, so an address nobody fills counts as undefined, not as
// a program byte of 0.
struct MapsT {
    std::vector<unsigned char> memory;
    std::vector<unsigned char> defined;
    // Turns a failed allocation into false, so callers can return an error code. The maps may be
    // used only after it returned true.
    bool Make() {
        try {
            memory.assign(kMem, 0);
            defined.assign(kMem, 0);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
};

std::string HexText(unsigned address, const unsigned char* data, unsigned length) {
    std::ostringstream os;
    DumpMemory(os, address, data, length, false);
    return os.str();
}

} // namespace

// Moves one block between the caller and the chip in a single vendor control transfer. The read,
// write and verify methods all end up here, so the size, wrap and type checks live in this one
// place.
KxErrorT BrakkaUsbC::MemoryOperation(DirectionT direction, unsigned short address,
                                     unsigned char* data, unsigned short length, MemoryTypeT type) {
    static const char* const where = "BrakkaUsbC::MemoryOperation()";
    // Held from building the transfer until the reply is copied out. The download methods already
    // own this mutex when they get here, so it has to let the same thread enter again.
    KX_CRITICAL_SECTION(lock, GetTransportMutex(), kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    // The cast wraps the last address to 16 bits, which exposes a block running past 0xFFFF. At
    // 0xFFF0 a length of 0x10 ends at 0xFFFF and passes, while 0x20 ends at 0x000F, below the
    // start, and is refused. A zero length passes only at address 0.
    if (length > 4096 || static_cast<unsigned short>(address + length - 1) < address)
        return KxErrors::e_Memory_BadSize;
    uint8_t request;
    if (type == EEPROM)
        request = VR_EEPROM;
    else if (type == RAM)
        request = VR_ANCHOR_LOAD_INTERNAL;
    else {
        LogModNS::LogError(where, "Bad memory type", static_cast<int>(type));
        return KxErrors::e_Memory_BadType;
    }
    // The data follows the 38-byte transfer header in the same block. The allocation,
    // BufferOffset, the block pointer and the size given to DoDeviceIoControl() must all agree on
    // that 38.
    SINGLE_TRANSFER* t = Allocate(38u + length);
    // USB request type: vendor request to the device, with the top bit giving the direction, 0xC0
    // towards the host and 0x40 towards the chip.
    t->bmRequestType = direction == GenericUsbStuff::In ? 0xC0 : 0x40;
    t->bRequest = request;
    t->wValue = address;
    t->wLength = length;
    t->TimeOut = 10000;
    t->BufferOffset = 38;
    t->BufferLength = length;
    // Reads fill the block with 0xCD first, so bytes the transfer leaves alone hold a fixed
    // pattern. Writes copy the caller's data in, and skip the copy for a zero length because data
    // may then be null.
    uint8_t* block = reinterpret_cast<uint8_t*>(t) + 38;
    if (direction == GenericUsbStuff::In)
        std::memset(block, 0xCD, length);
    else if (length)
        std::memcpy(block, data, length);
    KxErrorT rc = DoDeviceIoControl(t, 38u + length);
    if (rc) {
        LogModNS::LogError(where, "DoDeviceIoControl() failed", rc);
        return rc;
    }
    // Reached only after a successful transfer, so a failed read leaves the caller's buffer as it
    // was.
    if (direction == GenericUsbStuff::In && length) std::memcpy(data, block, length);
    return KxErrors::e_NoError;
}

// A null buffer is accepted only together with a zero length; the range and type checks are left
// to MemoryOperation().
KxErrorT BrakkaUsbC::ReadMemory(unsigned short address, unsigned char* data, unsigned short length,
                                MemoryTypeT type) {
    if (!data && length) return KxErrors::e_Memory_BadAddress;
    KxErrorT rc = MemoryOperation(GenericUsbStuff::In, address, data, length, type);
    if (rc) LogModNS::LogError("BrakkaUsbC::ReadMemory()", "MemoryOperation(In,,,)", rc);
    return rc;
}

KxErrorT BrakkaUsbC::WriteMemory(unsigned short address, const unsigned char* data,
                                 unsigned short length, MemoryTypeT type) {
    if (!data && length) return KxErrors::e_Memory_BadAddress;
    // Casting const away is sound because the Out direction only copies from data.
    KxErrorT rc = MemoryOperation(GenericUsbStuff::Out, address, const_cast<unsigned char*>(data),
                                  length, type);
    if (rc) LogModNS::LogError("BrakkaUsbC::WriteMemory()", "MemoryOperation(Out,,,)", rc);
    return rc;
}

// Reads the range back and compares it with the supplied bytes. A mismatch has its own error code,
// so callers can tell it from a failed transfer, and both dumps go to the log.
KxErrorT BrakkaUsbC::VerifyMemory(unsigned short address, const unsigned char* data,
                                  unsigned short length, MemoryTypeT type) {
    static const char* const where = "BrakkaUsbC::VerifyMemory()";
    if (!data && length) return KxErrors::e_Memory_BadAddress;
    // MemoryOperation refuses more than 4096 bytes before it writes here.
    unsigned char read[4096];
    KxErrorT rc = MemoryOperation(GenericUsbStuff::In, address, read, length, type);
    if (rc) {
        LogModNS::LogError(where, "MemoryOperation(In,,,)", rc);
        return rc;
    }
    // The length test comes first so that memcmp() is not handed the null data allowed for a zero
    // length.
    if (length == 0 || std::memcmp(read, data, length) == 0) return KxErrors::e_NoError;
    const std::string text = "Verify failed, Data read:\n" + HexText(address, read, length) +
                             "\nData supplied:\n" + HexText(address, data, length);
    LogModNS::LogWarning(where, text.c_str());
    return KxErrors::e_Memory_VerificationFailed;
}

// Stops or starts the 8051 by writing one byte to its control register with the RAM load request:
// 1 holds it in reset, 0 lets it run. It builds its own transfer, with a timeout of 1000 where
// MemoryOperation() uses 10000.
KxErrorT BrakkaUsbC::Reset8051(bool hold) {
    static const char* const where = "BrakkaUsbC::Reset8051())";
    KX_CRITICAL_SECTION(lock, GetTransportMutex(), kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    if (KxIsValidLevel(6))
        LogModNS::LogInfo(where, "About to issue reset", hold ? "true" : "false");
    // The 38-byte header plus the single data byte.
    SINGLE_TRANSFER* t = Allocate(39);
    t->bmRequestType = 0x40;
    t->bRequest = VR_ANCHOR_LOAD_INTERNAL;
    t->wValue = kCpucs;
    t->wLength = 1;
    t->TimeOut = 1000;
    t->BufferOffset = 38;
    t->BufferLength = 1;
    reinterpret_cast<uint8_t*>(t)[38] = hold ? 1 : 0;
    KxErrorT rc = DoDeviceIoControl(t, 39);
    if (rc) LogModNS::LogError(where, "DoDeviceIoControl()", rc);
    return rc;
}

// Replaces the serial number text inside the memory map, before anything goes to the chip. It
// walks the descriptors that start at 0x0100 until it meets the string the device descriptor
// names. The serial must supply ten 16-bit characters; no terminator is looked for.
KxErrorT BrakkaUsbC::PatchSerialNumber(unsigned char* memory, const unsigned char* defined,
                                       const unsigned short* serial) {
    static const char* const where = "BrakkaUsbC::PatchSerialNumber()";
    constexpr unsigned kDevice = 0x0100;
    // True when the whole range lies inside the map and belongs to the program. The bound is
    // tested before the index is used.
    auto allDefined = [&](unsigned start, unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            if (start + i >= kMem || !defined[start + i]) {
                LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
                return false;
            }
        return true;
    };
    // A USB device descriptor is 18 bytes long and of type 1. All 18 bytes must come from the
    // program, since the EEPROM download later takes the ids from them too.
    if (memory[kDevice] != 18 || memory[kDevice + 1] != 1 || !allDefined(kDevice, 18)) {
        LogModNS::LogError(where, "Bad descriptor", HexText(kDevice, memory + kDevice, 18));
        return KxErrors::e_BadDescriptor;
    }
    // Offset 16 of the device descriptor holds the index of the serial number string.
    const unsigned serialIndex = memory[kDevice + 16];
    unsigned p = kDevice;
    // Counts the string descriptors already passed. USB numbers strings from 0, the language
    // table, so the count equals the index of the next one: with serialIndex 3 the walk passes
    // strings 0, 1 and 2 and stops at the fourth.
    unsigned strings = 0;
    // Each step moves on by at least two bytes, and every descriptor is
    // checked to lie within the 64 KB map before it is read. Mend: a
    // descriptor running past the map is refused (20528); walked as it stood,
    // it was read past the end of the map.
    for (;;) {
        // The length and type bytes must both be inside the map before either is read.
        if (p + 2 > kMem) {
            LogModNS::LogError(where, "Descriptor runs past the memory map", p);
            return KxErrors::e_BadDescriptor;
        }
        const unsigned length = memory[p];
        // A zero length would leave p where it is and the loop would not end.
        if (length == 0) {
            LogModNS::LogError(where, "Zero length descriptor");
            return KxErrors::e_NoSerialNumberStringDescriptor;
        }
        if (p + length > kMem) {
            LogModNS::LogError(where, "Descriptor runs past the memory map", p);
            return KxErrors::e_BadDescriptor;
        }
        KxErrorT rc =
            UsbDescriptorC::CheckDescriptorBuffer(memory + p, static_cast<unsigned short>(length));
        if (rc) {
            LogModNS::LogError(where, "Bad descriptor", rc);
            return rc;
        }
        // The index is compared before counting, so p still points at the wanted string when the
        // loop breaks.
        if (memory[p + 1] == GenericUsbStuff::String) {
            if (strings == serialIndex) break;
            ++strings;
        }
        p += length;
        // Asks for 18 defined bytes from the next start, whatever that descriptor's own length is.
        // This also ends the walk with an error when it leaves the program without having met the
        // serial string.
        if (!allDefined(p, 18)) {
            LogModNS::LogError(where, "Descriptor not defined");
            return KxErrors::e_BadDescriptor;
        }
    }
    // Two header bytes plus ten 16-bit characters make 22. Only an exact fit is patched, so the
    // descriptors behind it keep their addresses.
    if (memory[p] != 22) {
        LogModNS::LogError(where, "Serial number string descriptor is the wrong size");
        return KxErrors::e_DescriptorStringSizeError;
    }
    LogModNS::LogInfo(where, "Old descriptor", HexText(p, memory + p, 22));
    // Starts behind the length and type bytes, which stay as they are.
    std::memcpy(memory + p + 2, serial, 20);
    LogModNS::LogInfo(where, "New descriptor", HexText(p, memory + p, 22));
    return KxErrors::e_NoError;
}

// Loads the mapped program with the 8051 held in reset, then releases it to run the new code. The
// lock spans the whole sequence, so no other holder of the transport mutex gets in between the
// pieces.
KxErrorT BrakkaUsbC::WriteProgramToRam(const unsigned char* memory, const unsigned char* defined) {
    static const char* const where = "BrakkaUsbC::WriteProgramToRam(Memory,Defined))";
    KX_CRITICAL_SECTION(lock, GetTransportMutex(), kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    KxErrorT rc = Reset8051(true);
    if (rc) {
        LogModNS::LogError(where, "Reset8051(true) failed", rc);
        return rc;
    }
    unsigned written = 0;
    unsigned a = 0;
    // Sends each run of defined bytes in pieces of at most 4096, the limit of MemoryOperation(),
    // and skips the gaps. A run from 0x0000 to 0x17FF goes out as 4096 bytes at 0x0000 and 2048 at
    // 0x1000.
    while (a < kMem) {
        if (!defined[a]) {
            ++a;
            continue;
        }
        const unsigned start = a;
        while (a < kMem && defined[a] && a - start < 4096)
            ++a;
        const unsigned length = a - start;
        if (KxIsValidLevel(6))
            LogModNS::LogInfo(where, ("Write:\n" + HexText(start, memory + start, length)).c_str());
        rc = WriteMemory(static_cast<unsigned short>(start), memory + start,
                         static_cast<unsigned short>(length), RAM);
        // Returns without releasing the reset, so a partly written program is not started.
        if (rc) {
            LogModNS::LogError(where, "WriteMemory()", rc);
            return rc;
        }
        written += length;
    }
    if (KxIsValidLevel(6)) LogModNS::LogInfo(where, "BytesWritten", written);
    rc = Reset8051(false);
    if (rc) {
        LogModNS::LogError(where, "Reset8051(false) failed", rc);
        return rc;
    }
    return KxErrors::e_NoError;
}

// Expands the image into maps, patches the serial number there and hands the maps to the overload
// above. The chip is not touched until both preparations have succeeded.
KxErrorT BrakkaUsbC::WriteProgramToRam(const IntelHexMemoryImageC& image,
                                       const unsigned short* serial) {
    static const char* const where = "BrakkaUsbC::WriteProgramToRam(IntelHexMemoryImage))";
    // Mend: the two 64 KB maps are taken from the heap, not the call's
    // stack; when they cannot be had the download is refused with 2001
    // instead of ending the program.
    MapsT maps;
    if (!maps.Make()) {
        LogModNS::LogError(where, "No memory for the maps", 2 * kMem);
        return KxErrors::e_MemoryAllocationFailed;
    }
    KxErrorT rc = image.MakeMap(maps.memory.data(), maps.defined.data());
    if (rc) {
        LogModNS::LogError(where, "MakeMap()", rc);
        return rc;
    }
    if ((rc = PatchSerialNumber(maps.memory.data(), maps.defined.data(), serial))) {
        LogModNS::LogError(where, "PatchSerialNumber()", rc);
        return rc;
    }
    return WriteProgramToRam(maps.memory.data(), maps.defined.data());
}

// Writes the boot EEPROM in one of two forms, chosen by the first program byte: a bare 8-byte
// header, or a full boot image laid out from the patched program.
KxErrorT BrakkaUsbC::WriteProgramToEeprom(const IntelHexMemoryImageC& image,
                                          const unsigned short* serial) {
    static const char* const where = "BrakkaUsbC::WriteProgramToEeprom())";
    // Mend: the two 64 KB maps are taken from the heap, not the call's
    // stack; when they cannot be had the download is refused with 2001
    // instead of ending the program.
    MapsT maps;
    if (!maps.Make()) {
        LogModNS::LogError(where, "No memory for the maps", 2 * kMem);
        return KxErrors::e_MemoryAllocationFailed;
    }
    KxErrorT rc = image.MakeMap(maps.memory.data(), maps.defined.data());
    if (rc) {
        LogModNS::LogError(where, "MakeMap()", rc);
        return rc;
    }
    KX_CRITICAL_SECTION(lock, GetTransportMutex(), kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    const RealSecondsC start;
    unsigned written = 0;
    // An FX2 boot EEPROM starting with 0xC0 carries only ids and a configuration byte, no code.
    // Those 8 bytes are written as they stand, and the serial argument is not used.
    if (maps.defined[0] && maps.memory[0] == 0xC0) {
        if ((rc = WriteMemory(0, maps.memory.data(), 8, EEPROM))) {
            LogModNS::LogError(where, "WriteMemory()", rc);
            return rc;
        }
        written = 8;
    } else {
        if ((rc = PatchSerialNumber(maps.memory.data(), maps.defined.data(), serial))) {
            LogModNS::LogError(where, "PatchSerialNumber()", rc);
            return rc;
        }
        // The caller's image is const and still has the old serial number, so a new one is made
        // from the patched maps.
        IntelHexMemoryImageC patched(maps.memory.data(), maps.defined.data());
        // Mend: a map image that could not be made would give a boot image
        // without code; it is refused.
        if (patched.LastError()) {
            LogModNS::LogError(where, "IntelHexMemoryImageC(Memory,Defined)", patched.LastError());
            return patched.LastError();
        }
        // The identity of the boot header is the program's own device
        // descriptor (checked by the patch above).
        const unsigned char* device = maps.memory.data() + 0x100;
        // USB descriptors store 16-bit values low byte first: 0x34 at offset 8 and 0x12 at offset
        // 9 give 0x1234.
        const auto vendor = static_cast<unsigned short>(device[8] | (device[9] << 8));
        const auto product = static_cast<unsigned short>(device[10] | (device[11] << 8));
        const auto release = static_cast<unsigned short>(device[12] | (device[13] << 8));
        std::unique_ptr<Fx2EepromImageC> layout(
            new (std::nothrow) Fx2EepromImageC(patched, vendor, product, release, 1, true));
        if (!layout) {
            LogModNS::LogError(where, "Fx2EepromImageC::Fx2EepromImageC()",
                               KxErrors::e_MemoryAllocationFailed);
            return KxErrors::e_MemoryAllocationFailed;
        }
        // Checked before the first write, so a layout error leaves the EEPROM unchanged.
        if (layout->Error()) {
            LogModNS::LogError(where, "Fx2EepromImageC::Fx2EepromImageC()", layout->Error());
            return layout->Error();
        }
        const unsigned used = layout->UsedBytes();
        // Pieces stay within the limit of MemoryOperation(). With 10000 used bytes they are 4096
        // at 0, 4096 at 4096 and 1808 at 8192. A failure part way leaves the earlier pieces
        // written.
        for (unsigned at = 0; at < used; at += 4096) {
            const unsigned piece = used - at < 4096 ? used - at : 4096;
            if ((rc = WriteMemory(static_cast<unsigned short>(at), layout->Image() + at,
                                  static_cast<unsigned short>(piece), EEPROM))) {
                LogModNS::LogError(where, "WriteMemory()", rc);
                return rc;
            }
            written += piece;
        }
    }
    if (written) {
        std::ostringstream text;
        text << "Wrote " << written << " bytes in " << start.Ago() << " seconds";
        LogModNS::LogInfo(where, text.str().c_str());
    }
    return KxErrors::e_NoError;
}

// Loads the file and passes it to the download for the chosen memory. A file that fails to load is
// reported before any request is sent.
KxErrorT BrakkaUsbC::WriteIntelHexFileToMemory(const char* path, const unsigned short* serial,
                                               MemoryTypeT type) {
    static const char* const where = "BrakkaUsbC::WriteIntelHexFileToMemory())";
    IntelHexMemoryImageC image(path);
    if (image.LastError()) {
        std::ostringstream text;
        // Streaming a null char pointer is undefined, hence the substitute text.
        text << "IntelHexMemoryImageC(" << (path ? path : "(null)") << "): ";
        LogModNS::LogError(where, text.str().c_str(), image.LastError());
        return image.LastError();
    }
    KxErrorT rc;
    if (type == EEPROM)
        rc = WriteProgramToEeprom(image, serial);
    else if (type == RAM)
        rc = WriteProgramToRam(image, serial);
    else {
        LogModNS::LogError(where, "Bad memory type", static_cast<int>(type));
        return KxErrors::e_Memory_BadType;
    }
    // Adds the path and target to the log; the error code is returned unchanged.
    if (rc) {
        std::ostringstream text;
        text << "Failed to write " << (path ? path : "(null)") << " to " << type << ": ";
        LogModNS::LogError(where, text.str().c_str(), rc);
    }
    return rc;
}
