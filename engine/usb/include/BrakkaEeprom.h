#pragma once
// BrakkaEepromC: one area of the controller's 64 KB boot EEPROM, read,
// written and verified through the chip's memory requests in pieces of at
// most 4096 bytes. Fx2EepromImageC: the boot image in the chip's EEPROM
// format (0xC2 header with load records ending in the CPUCS release record,
// or the 8-byte 0xC0 identity header), built from an Intel-hex image or
// read back from the EEPROM.
#include <cstdint>

#include "Buslink.h"
#include "KxErrors.h"
#include "ValueTypes.h"

class BrakkaUsbC;
class IntelHexMemoryImageC;

class BrakkaEepromC : public BasicEepromC {
public:
    enum BulkOperationT : int32_t { BulkRead = 0, BulkWrite = 1, BulkVerify = 2 };

    BrakkaEepromC(BrakkaUsbC& usb, const char* name, const uint32_t& location,
                  const uint32_t& length);
    ~BrakkaEepromC();
    BrakkaEepromC(const BrakkaEepromC&) = delete;
    BrakkaEepromC& operator=(const BrakkaEepromC&) = delete;

    KxErrors::KxErrorT Read(uint32_t offset, unsigned char* buffer, uint32_t length,
                            void* event) override;
    KxErrors::KxErrorT Write(uint32_t offset, const unsigned char* buffer, uint32_t length,
                             void* event) override;
    KxErrors::KxErrorT Verify(uint32_t offset, const unsigned char* buffer, uint32_t length,
                              void* event) override;
    uint32_t GetMaxTotalEepromSizeBytes() override { return 65536; }
    uint32_t EEPromLength() const { return m_Length; }
    void Exercise();

    // Cached first free EEPROM byte after the boot image (reads the chip
    // status page once).
    KxErrors::KxErrorT GetEepromFreeBegin(uint32_t& out);

private:
    KxErrors::KxErrorT CheckReadWriteParams(const char* where, const uint32_t& location,
                                            const uint32_t& length);
    KxErrors::KxErrorT BulkOperation(BulkOperationT op, uint32_t location, unsigned char* buffer,
                                     uint32_t length, void* event);
    KxErrors::KxErrorT AreaOperation(const char* function, const char* failed, BulkOperationT op,
                                     uint32_t offset, unsigned char* buffer, uint32_t length,
                                     void* event);
    std::string Where(const char* function) const;

    MakeFNC m_FN;
    uint32_t m_Location;
    uint32_t m_Length;
    uint32_t m_EepromFreeBegin = 0;
    BrakkaUsbC* m_pUsb;
};

class Fx2EepromImageC {
public:
    static constexpr unsigned kImageSize = 65536;
    static constexpr uint16_t kCpucs = 0xE600;

    // Reads the boot image back (the object's area must cover the EEPROM).
    explicit Fx2EepromImageC(BrakkaEepromC& eeprom);
    // Builds a boot image from a program.
    Fx2EepromImageC(const IntelHexMemoryImageC& image, unsigned short vendorId,
                    unsigned short productId, unsigned short deviceId, unsigned char config,
                    bool runRecord);
    Fx2EepromImageC(const Fx2EepromImageC&) = delete;
    Fx2EepromImageC& operator=(const Fx2EepromImageC&) = delete;

    KxErrors::KxErrorT Error() const { return m_Error; }
    const unsigned char* Image() const { return m_Image; }
    unsigned UsedBytes() const { return static_cast<unsigned>(m_pEnd - m_Image); }

private:
    void Recognise();
    KxErrors::KxErrorT AddRecord(unsigned short length, unsigned short address,
                                 const unsigned char* data);

    unsigned char m_Image[kImageSize];
    KxErrors::KxErrorT m_Error = KxErrors::e_NoError;
    unsigned char* m_pEnd;
    unsigned char* m_pLimit;
};
