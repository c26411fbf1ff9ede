#pragma once
// IntelHexMemoryImageC: a controller program as a list of Intel-hex records
// within a 64 KB address space. Parses and checks Intel-hex text, builds the
// image from a record table, a memory map or a boot image, merges images,
// makes memory maps, and writes the image as Intel-hex lines, as the source
// text of a record table or as a hex dump.
//
// Reading refuses, with 2015 and a clear log line, input without an end
// record, records with a bad checksum, a length above 16, a non-hex digit,
// or data past the end of the 64 KB memory; what the image held stays.
#include <cstdint>
#include <istream>
#include <ostream>

#include "KxErrors.h"

class Fx2EepromImageC;

class IntelHexMemoryImageC {
public:
    enum IntelRecordTypeT : uint8_t {
        IntelDataRecord = 0,
        IntelEndRecord = 1,
        IntelExtendedAddressRecord = 2,
    };
    struct IntelHexRecordS {
        unsigned char Length;
        unsigned short Address;
        unsigned char Type;
        unsigned char Data[16];
        unsigned char CheckSum;
    };

    static constexpr unsigned kMemorySize = 65536;
    static constexpr KxErrors::KxErrorT kFileFormatError = static_cast<KxErrors::KxErrorT>(2015);

    explicit IntelHexMemoryImageC(std::istream& stream);
    explicit IntelHexMemoryImageC(const char* fileName);
    // Copies the records up to and including the table's first end record,
    // never more than `maxRecords` (a table without end record is refused
    // with 2015 once that many records have been looked at).
    explicit IntelHexMemoryImageC(const IntelHexRecordS* table, unsigned maxRecords = 65536);
    explicit IntelHexMemoryImageC(const Fx2EepromImageC& eeprom);
    IntelHexMemoryImageC(const unsigned char* memory, const unsigned char* defined);
    ~IntelHexMemoryImageC();
    IntelHexMemoryImageC(const IntelHexMemoryImageC&) = delete;
    IntelHexMemoryImageC& operator=(const IntelHexMemoryImageC&) = delete;

    KxErrors::KxErrorT LastError() const { return m_LastError; }

    // Fills the two 64 KB maps; 20510 when two records give an address
    // different bytes (the first byte stays).
    KxErrors::KxErrorT MakeMap(unsigned char* memory, unsigned char* defined) const;
    uint32_t Limits(unsigned short& low, unsigned short& high) const;
    void HexFile(std::ostream& os) const;
    void Structure(std::ostream& os, const char* name) const;
    void MemoryMap(std::ostream& os) const;

private:
    friend class IntelHexMemoryImageRecords;

    const IntelHexRecordS* First() const;
    const IntelHexRecordS* Next(const IntelHexRecordS* record) const;
    KxErrors::KxErrorT Set(const unsigned char* memory, const unsigned char* defined);
    void Delete();
    KxErrors::KxErrorT Merge(const IntelHexMemoryImageC& other);
    KxErrors::KxErrorT Merge(const IntelHexRecordS* table);
    // Reads more Intel-hex text into the image (merged with what it holds).
    KxErrors::KxErrorT Read(std::istream& stream);
    static unsigned char CheckSum(const IntelHexRecordS& record);

    IntelHexRecordS* m_pRecords = nullptr;
    unsigned m_Count = 0;
    KxErrors::KxErrorT m_LastError = KxErrors::e_NoError;
};

std::ostream& operator<<(std::ostream& os, const IntelHexMemoryImageC::IntelHexRecordS& record);

// The two identity-only boot records the library exports (an 8-byte C0
// header at address 0 and the end record each).
extern const IntelHexMemoryImageC Fx2_C0;
extern const IntelHexMemoryImageC FX2DevBd_C0;
