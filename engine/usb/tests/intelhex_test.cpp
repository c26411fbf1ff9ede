// Intel-hex images and boot-EEPROM layouts, without a board.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BrakkaEeprom.h"
#include "IntelHexMemoryImage.h"

// The image's records and its private reader and checksum, for the tests.
class IntelHexMemoryImageRecords {
public:
    // Reaching m_Count and the private reader takes friendship with the image class, so renaming
    // this class or moving it into a namespace would cut that access. The count includes the end
    // record: 20 data bytes give 3 records, not 2.
    static unsigned Count(const IntelHexMemoryImageC& image) { return image.m_Count; }
    // This is the image's own array, not a copy; keep indexes below Count and the image alive
    // while using it.
    static const IntelHexMemoryImageC::IntelHexRecordS* Records(const IntelHexMemoryImageC& image) {
        return image.m_pRecords;
    }
    static KxErrors::KxErrorT Read(IntelHexMemoryImageC& image, std::istream& stream) {
        return image.Read(stream);
    }
    static unsigned char CheckSum(const IntelHexMemoryImageC::IntelHexRecordS& record) {
        return IntelHexMemoryImageC::CheckSum(record);
    }
};

namespace {

using Image = IntelHexMemoryImageRecords;

using RecordT = IntelHexMemoryImageC::IntelHexRecordS;
constexpr KxErrors::KxErrorT kFormat = static_cast<KxErrors::KxErrorT>(2015);

// Gives one record as text without a line break, so callers add "\n" themselves. The data is
// copied without a bounds check and must fit the record's Data array; the longest used here is 16
// bytes.
std::string Line(unsigned address, const std::vector<unsigned char>& data, unsigned type = 0) {
    RecordT r{};
    r.Length = static_cast<unsigned char>(data.size());
    r.Address = static_cast<unsigned short>(address);
    r.Type = static_cast<unsigned char>(type);
    for (std::size_t i = 0; i < data.size(); ++i)
        r.Data[i] = data[i];
    // The checksum comes last because it covers the fields set above. For address 0x100 and data
    // 7, 8 the sum is 02+01+00+00+07+08 = 0x12, and its two's complement is 0xEE.
    r.CheckSum = Image::CheckSum(r);
    std::ostringstream os;
    os << r;
    return os.str();
}

// One entry for each 16-bit address. MakeMap puts the byte values in memory and the number of
// definitions in defined, where 0 means that no record covers the address.
struct Maps {
    std::vector<unsigned char> memory = std::vector<unsigned char>(65536);
    std::vector<unsigned char> defined = std::vector<unsigned char>(65536);
};

// The stream dies on return, so the image must have read everything it needs inside its
// constructor.
std::unique_ptr<IntelHexMemoryImageC> FromText(const std::string& text) {
    std::istringstream is(text);
    return std::make_unique<IntelHexMemoryImageC>(is);
}

// A lone end record is a valid file, so an image without bytes is told apart from a failed read by
// LastError being 0.
TEST(IntelHex, EndRecordAloneIsAnEmptyImage) {
    auto image = FromText(":00000001FF\n");
    EXPECT_EQ(image->LastError(), 0);
    unsigned short low = 0, high = 0;
    EXPECT_EQ(image->Limits(low, high), 0u);
    std::ostringstream map;
    image->MemoryMap(map);
    EXPECT_EQ(map.str(), "WARNING: There are no byte definitions\n");
}

TEST(IntelHex, ReadsLowerAndUpperCaseAndSkipsNoise) {
    // The checksum holds whatever the case of the digits: 04+00+10+00+01+A2+B3+C4 = 0x22E, whose
    // low byte 0x2E has the two's complement 0xD2.
    auto image = FromText("garbage :0400100001A2b3C4d2\r\n  :00000001ff");
    ASSERT_EQ(image->LastError(), 0);
    Maps m;
    EXPECT_EQ(image->MakeMap(m.memory.data(), m.defined.data()), 0);
    EXPECT_EQ(m.memory[0x10], 0x01);
    EXPECT_EQ(m.memory[0x13], 0xC4);
    // Four bytes from 0x10 end at 0x13, so 0x14 is the first address that must stay undefined.
    EXPECT_EQ(m.defined[0x14], 0);
}

// One skip to the next ':' reads at most 65536 characters; the record is
// read from where it stopped.
TEST(IntelHex, NoiseBeforeARecordIsSkippedUpTo65536Characters) {
    const std::string end = ":00000001FF\n";
    const struct {
        std::size_t noise;
        // With 65535 noise characters the colon is the 65536th and is still consumed by the skip.
        // With one more, the skip stops just before the colon, which is then read as a hex digit
        // and refused.
        KxErrors::KxErrorT result;
    } cases[] = {{65535, KxErrors::e_NoError}, {65536, kFormat}};
    for (const auto& c : cases) {
        auto image = FromText(std::string(c.noise, 'x') + end);
        EXPECT_EQ(image->LastError(), c.result) << c.noise;
    }
}

TEST(IntelHex, MalformedInputIsRefusedWithFileFormatError) {
    const std::string good = Line(0x20, {1, 2, 3}) + "\n";
    const std::string end = ":00000001FF\n";
    std::string badChecksum = good;
    // The text ends in a newline, so size() - 2 is the last checksum digit. Swapping it for '0',
    // or for '1' if it was '0', makes sure that it changes.
    badChecksum[badChecksum.size() - 2] = badChecksum[badChecksum.size() - 2] == '0' ? '1' : '0';
    // Two cases are built from sound records: the 16-byte one has its length digits "10"
    // overwritten with "11", which is 17, and three bytes from 0xFFFE would put the last at
    // 0x10000.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"no colon at all", "no records here"},
        {"no end record", good},
        {"bad checksum", badChecksum + end},
        {"length 17", Line(0, std::vector<unsigned char>(16, 1)).replace(1, 2, "11") + "\n" + end},
        {"past 64 KB", Line(0xFFFE, {1, 2, 3}) + "\n" + end},
        {"record after the end", good + end + good},
        {"non-hex digit", ":0100000G00\n" + end},
        {"truncated record", ":0400"},
    };
    for (const auto& c : cases) {
        auto image = FromText(c.text);
        EXPECT_EQ(image->LastError(), kFormat) << c.name;
        // Some cases hold a good record before the fault, so a count of 0 shows that a failed read
        // keeps nothing of what it had already parsed.
        EXPECT_EQ(Image::Count(*image), 0u) << c.name;
    }
}

TEST(IntelHex, FailedSecondReadKeepsTheFirstImage) {
    auto image = FromText(Line(0x100, {7, 8}) + "\n:00000001FF\n");
    ASSERT_EQ(image->LastError(), 0);
    const unsigned count = Image::Count(*image);
    // The record itself is sound and only the end record is absent, so the failure comes after
    // there was something to add.
    std::istringstream bad(Line(0x200, {1}) + "\n");
    EXPECT_EQ(Image::Read(*image, bad), kFormat);
    EXPECT_EQ(Image::Count(*image), count);
}

TEST(IntelHex, MergeAcceptsEqualOverlapAndRefusesConflicts) {
    auto image = FromText(Line(0x100, {7, 8}) + "\n:00000001FF\n");
    // The second file defines 0x101 as 8, just as the first does, and adds 9 at 0x102. An overlap
    // is accepted when the bytes agree.
    std::istringstream same(Line(0x101, {8, 9}) + "\n:00000001FF\n");
    EXPECT_EQ(Image::Read(*image, same), 0);
    Maps m;
    EXPECT_EQ(image->MakeMap(m.memory.data(), m.defined.data()), 0);
    EXPECT_EQ(m.memory[0x102], 9);

    std::istringstream conflict(Line(0x100, {6}) + "\n:00000001FF\n");
    EXPECT_EQ(Image::Read(*image, conflict), KxErrors::e_MemoryImage_DuplicateDefinition);
    // A result of 0 shows that the refused record was not added: had the 6 been kept beside the 7,
    // MakeMap would report a duplicate definition.
    EXPECT_EQ(image->MakeMap(m.memory.data(), m.defined.data()), 0);
    EXPECT_EQ(m.memory[0x100], 7);
}

TEST(IntelHex, MakeMapCountsDefinitionsAndReportsDifferences) {
    auto same = FromText(Line(0x100, {5}) + "\n" + Line(0x100, {5}) + "\n:00000001FF\n");
    Maps m;
    EXPECT_EQ(same->MakeMap(m.memory.data(), m.defined.data()), 0);
    // Agreeing definitions are no error, but each is counted, so defined is a counter and not a
    // flag.
    EXPECT_EQ(m.defined[0x100], 2);
    auto differ = FromText(Line(0x100, {5}) + "\n" + Line(0x100, {6}) + "\n:00000001FF\n");
    EXPECT_EQ(differ->MakeMap(m.memory.data(), m.defined.data()),
              KxErrors::e_MemoryImage_DuplicateDefinition);
    // The definition that comes first in the file stands; the later 6 is reported, not stored.
    EXPECT_EQ(m.memory[0x100], 5);
    std::ostringstream map;
    differ->MemoryMap(map);
    // Searching backwards from position 0 can match only at the start, so this asks that the
    // warning be the first thing written.
    EXPECT_EQ(map.str().rfind("WARNING: There are duplicated byte definitions\n", 0), 0u);
}

// In the Intel hex format type 2 carries a segment base. Here no base is applied: the payload
// lands at the record's own address like ordinary data.
TEST(IntelHex, TypeTwoRecordsStayAndCountAsData) {
    auto image = FromText(Line(0x10, {0xAB}, 2) + "\n:00000001FF\n");
    ASSERT_EQ(image->LastError(), 0);
    Maps m;
    image->MakeMap(m.memory.data(), m.defined.data());
    EXPECT_EQ(m.memory[0x10], 0xAB);
}

TEST(IntelHex, SetSplitsRunsIntoSixteenByteRecordsAndWritesBack) {
    Maps m;
    for (unsigned a = 0; a < 20; ++a) {
        // Values run from 1 to 20, so a defined byte never looks like an untouched zero cell, and
        // a shifted byte shows up in the comparison.
        m.memory[a] = static_cast<unsigned char>(a + 1);
        m.defined[a] = 1;
    }
    IntelHexMemoryImageC image(m.memory.data(), m.defined.data());
    ASSERT_EQ(image.LastError(), 0);
    ASSERT_EQ(Image::Count(image), 3u);
    EXPECT_EQ(Image::Records(image)[0].Length, 16);
    EXPECT_EQ(Image::Records(image)[1].Length, 4);
    EXPECT_EQ(Image::Records(image)[2].Type, IntelHexMemoryImageC::IntelEndRecord);

    std::ostringstream hex;
    image.HexFile(hex);
    auto again = FromText(hex.str());
    ASSERT_EQ(again->LastError(), 0);
    Maps back;
    again->MakeMap(back.memory.data(), back.defined.data());
    EXPECT_EQ(back.memory, m.memory);
    EXPECT_EQ(back.defined, m.defined);
    // The end record is 11 characters long and nothing follows it, not even a line break.
    EXPECT_EQ(hex.str().substr(hex.str().size() - 11), ":00000001ff");
}

// The hex file ends with the image's own end record, whose address (a start
// address) and checksum stay as read or given.
TEST(IntelHex, HexFileEndsWithTheImagesOwnEndRecord) {
    auto read = FromText(":0400100001A2B3C4D2\n:00123401B9\n");
    ASSERT_EQ(read->LastError(), 0);
    std::ostringstream hex;
    read->HexFile(hex);
    EXPECT_EQ(hex.str(), ":0400100001a2b3c4d2\n:00123401b9");

    // The end record carries checksum 0x00 where the sum would give 0xFF. It is accepted and
    // written back unchanged, so the output shows whether it was recomputed.
    const RecordT table[] = {{1, 0, 0, {7}, 0xF8}, {0, 0, 1, {0}, 0x00}};
    IntelHexMemoryImageC given(table);
    ASSERT_EQ(given.LastError(), 0);
    std::ostringstream fromTable;
    given.HexFile(fromTable);
    EXPECT_EQ(fromTable.str(), ":0100000007f8\n:0000000100");

    // The cast selects the record-table constructor. A null table yields no records, hence not
    // even an end record in the output.
    IntelHexMemoryImageC empty(static_cast<const RecordT*>(nullptr));
    std::ostringstream none;
    empty.HexFile(none);
    EXPECT_EQ(none.str(), "");
}

TEST(IntelHex, TableWithoutEndRecordIsNotReadPastItsEnd) {
    // Both checksums are right (01+01 = 2 gives 0xFE, 01+01+02 = 4 gives 0xFC), so the lack of an
    // end record within the two entries is the only reason for refusal.
    const RecordT table[2] = {{1, 0, 0, {1}, 0xFE}, {1, 1, 0, {2}, 0xFC}};
    IntelHexMemoryImageC image(table, 2);
    EXPECT_EQ(image.LastError(), kFormat);
    EXPECT_EQ(Image::Count(image), 0u);
}

TEST(IntelHex, ExportedIdentityImagesAreC0HeadersWithSoundChecksums) {
    for (const IntelHexMemoryImageC* image : {&Fx2_C0, &FX2DevBd_C0}) {
        ASSERT_EQ(image->LastError(), 0);
        ASSERT_EQ(Image::Count(*image), 2u);
        const RecordT& r = Image::Records(*image)[0];
        EXPECT_EQ(r.Length, 8);
        EXPECT_EQ(r.Data[0], 0xC0);
        EXPECT_EQ(r.CheckSum, Image::CheckSum(r));
        EXPECT_EQ(Image::Records(*image)[1].Type, IntelHexMemoryImageC::IntelEndRecord);
    }
    // In the FX2 boot header the ids are stored low byte first, so bytes 1 and 3 are the low bytes
    // of the vendor and product ids.
    EXPECT_EQ(Image::Records(Fx2_C0)[0].Data[1], 0xB4);
    EXPECT_EQ(Image::Records(Fx2_C0)[0].Data[3], 0x81);
}

TEST(IntelHex, StructureDeclaresTheRecordTable) {
    // Zeros too carry the prefix: the address, the type and the data byte of the first record.
    auto image = FromText(Line(0x0, {0, 0xAB}) + "\n" + Line(0x10, {1, 2}) + "\n:00000001FF\n");
    std::ostringstream os;
    image->Structure(os, "Program");
    EXPECT_NE(os.str().find("} Program[]={\n\t{0x2, 0x0, 0x0, {0x0, 0xab}, 0x53},\n"
                            "\t{0x2, 0x10, 0x0, {0x1, 0x2}, 0xeb},\n\t{0x0"),
              std::string::npos)
        << os.str();
    // The end record has length 0, yet its data braces still hold a 0 and are not left empty.
    EXPECT_NE(os.str().find("\t{0x0, 0x0, 0x1, {0}, 0xff}\n}; // Program"), std::string::npos);
}

// Boot images.

std::unique_ptr<IntelHexMemoryImageC>
Program(const std::vector<std::pair<unsigned, unsigned>>& runs, unsigned char value = 0x5A) {
    // Each run is a start address and a length. The maps are written without a bounds check, so
    // start + length must not exceed 65536; overlapping runs do no harm, as defined is set to 1
    // and not counted up.
    Maps m;
    for (auto [start, length] : runs)
        for (unsigned a = start; a < start + length; ++a) {
            m.memory[a] = value;
            m.defined[a] = 1;
        }
    return std::make_unique<IntelHexMemoryImageC>(m.memory.data(), m.defined.data());
}

TEST(BootImage, LongRunsBecomeRecordsOf1023BytesAndEndWithTheCpucsRecord) {
    auto program = Program({{0, 2000}});
    auto boot = std::make_unique<Fx2EepromImageC>(*program, 0x1234, 0x5678, 0x0001, 1, true);
    ASSERT_EQ(boot->Error(), 0);
    const unsigned char* e = boot->Image();
    EXPECT_EQ(e[0], 0xC2);
    EXPECT_EQ(e[1], 0x34);
    EXPECT_EQ(e[2], 0x12);
    EXPECT_EQ(e[3], 0x78);
    EXPECT_EQ(e[4], 0x56);
    EXPECT_EQ(e[5], 0x01);
    EXPECT_EQ(e[6], 0x00);
    EXPECT_EQ(e[7], 1);
    // Each record starts with a two-byte length and a two-byte address, high byte first, unlike
    // the ids above. The mask keeps the ten length bits, whose largest value is 1023, so 2000
    // bytes split into 1023 + 977.
    EXPECT_EQ(((e[8] << 8) | e[9]) & 0x3FF, 1023);
    const unsigned second = 8 + 4 + 1023;
    EXPECT_EQ(((e[second] << 8) | e[second + 1]) & 0x3FF, 977);
    EXPECT_EQ((e[second + 2] << 8) | e[second + 3], 1023);
    const unsigned end = boot->UsedBytes();
    // 8 header bytes, 4 + 1023 and 4 + 977 for the two records and 5 for the last one make 2021
    // bytes.
    ASSERT_EQ(end, second + 4 + 977 + 5);
    // The top bit marks the last record. It writes one byte, 0, to CPUCS at 0xE600, which lets the
    // processor out of reset once the code is loaded.
    const unsigned char last[] = {0x80, 0x01, 0xE6, 0x00, 0x00};
    EXPECT_EQ(std::vector<unsigned char>(e + end - 5, e + end),
              std::vector<unsigned char>(last, last + 5));
}

// The two neighbours of 0xE600 give the format error. A CPUCS value of 1 and code at 0x4000, the
// first address past 16 KB, give e_MemoryAllocationFailed, which here refuses the program's
// content. A lone CPUCS value of 0 is accepted without a run record.
TEST(BootImage, RefusesBytesBeyondCpucsAndAddressesTheLoaderCannotReach) {
    const struct {
        const char* name;
        std::vector<std::pair<unsigned, unsigned>> runs;
        unsigned char value;
        bool runRecord;
        KxErrors::KxErrorT expected;
    } cases[] = {
        {"byte at 0xE5FF", {{0xE5FF, 1}}, 1, true, kFormat},
        {"byte at 0xE601", {{0xE601, 1}}, 1, true, kFormat},
        {"CPUCS = 1 without run record",
         {{0xE600, 1}},
         1,
         false,
         KxErrors::e_MemoryAllocationFailed},
        {"code byte at 0x4000", {{0x4000, 1}}, 1, true, KxErrors::e_MemoryAllocationFailed},
        {"CPUCS = 0 alone", {{0xE600, 1}}, 0, false, KxErrors::e_NoError},
    };
    for (const auto& c : cases) {
        auto program = Program(c.runs, c.value);
        auto boot = std::make_unique<Fx2EepromImageC>(*program, 1, 2, 3, 1, c.runRecord);
        EXPECT_EQ(boot->Error(), c.expected) << c.name;
    }
}

} // namespace
