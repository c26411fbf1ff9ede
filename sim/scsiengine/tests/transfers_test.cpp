// Data through the engine: raster into capture files with the carriage
// following it, and the file store (sets, archives, logs, list replies and
// the host channel in both directions).
#include <sys/stat.h>

#include "engine_fixture.h"

using namespace rawscsi;

namespace {

// Writes big-endian, as page data needs: 1200 becomes 00 00 04 B0. at() throws instead of growing
// the vector, so the page must have its full size first.
void put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        d.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

// Expose details: resolution, expose area and data area (ends as sent).
std::vector<uint8_t> expose_page(uint32_t yres, uint32_t sy, uint32_t sx, uint32_t ey,
                                 uint32_t ex) {
    std::vector<uint8_t> p(54, 0);
    p[0] = 0x20;
    // The page length leaves out the first two bytes, so 54 bytes in all give 52.
    p[1] = 52;
    put32(p, 2, yres);
    put32(p, 6, yres);
    put32(p, 18, 100);
    put32(p, 22, 900);
    put32(p, 26, sy);
    put32(p, 30, sx);
    put32(p, 34, ey);
    put32(p, 38, ex);
    put32(p, 42, 200);
    // The four bits add up to 0xF0, which the capture's text file shows as bits49=240.
    p[49] = 0x10 | 0x20 | 0x40 | 0x80;
    put32(p, 50, 25600);
    return p;
}

struct Record {
    uint8_t kind;
    std::string text;
};

// Reply records: a 5-byte head (kind at byte 3), then a NUL-terminated text.
std::vector<Record> records(const std::vector<uint8_t>& d) {
    std::vector<Record> out;
    size_t at = 0;
    // More than five bytes must remain, a head and at least one byte of text. The subtraction
    // cannot wrap, because `at` moves to one past a NUL found inside the data and so is at most
    // d.size().
    while (d.size() - at > 5) {
        size_t text = at + 5;
        size_t end = text;
        while (end < d.size() && d[end])
            ++end;
        // An empty text ends the walk, which is how the zero padding after the last record is
        // recognised; a text without its NUL is dropped. "SetA" takes 5 + 4 + 1 bytes, so the next
        // record starts at 10.
        if (end == d.size() || end == text) break;
        out.push_back({d[at + 3], std::string(d.begin() + static_cast<std::ptrdiff_t>(text),
                                              d.begin() + static_cast<std::ptrdiff_t>(end))});
        at = end + 1;
    }
    return out;
}

// Names one end of a file-store operation. fs() places the three values at page bytes 6, 7 and 9.
struct Ref {
    uint8_t device, sub, kind;
};
// These kinds name a single file. Listings of sets ask for 0xFD instead, and the set records they
// return carry 0xFE.
constexpr Ref kSet{1, 0, 0xFE};
constexpr Ref kArchive{1, 0, 0xFC};
constexpr Ref kLog{1, 0, 0xFB};
// The host end of a copy has no file name in these tests; its bytes travel through READ and WRITE
// with kind 0x90 and id 4.
constexpr Ref kHost{2, 0xFF, 0};

class TransferTest : public EngineTest {
protected:
    // A file-store command page after the 16 header bytes; byte 1 is the
    // whole parameter length minus 1.
    Reply fs(uint8_t code, Ref ref, const std::string& name,
             const std::vector<uint8_t>& tail = {}) {
        std::vector<uint8_t> page{0x3E, 0, code, 0, 0, 0, ref.device, ref.sub, 0, ref.kind, 0};
        page.insert(page.end(), name.begin(), name.end());
        page.push_back(0);
        page.insert(page.end(), tail.begin(), tail.end());
        // The descriptor in front of the page also sets the block length, so it has to repeat the
        // current one; the default of 512 would undo an earlier block_length(1).
        auto list = parameter_list(page, block_);
        // Index 17 is byte 1 of the page, behind the 16 header bytes. For "SetA" the page has 11 +
        // 4 + 1 bytes and the list 32, so the byte is 31. Longer lists keep just the low eight
        // bits, while the CDB carries the full length.
        list[17] = static_cast<uint8_t>(list.size() - 1);
        return out(cdb_mode_select(static_cast<uint16_t>(list.size())), list);
    }
    Reply copy(Ref from, const std::string& a, Ref to, const std::string& b) {
        // The destination repeats the layout of page bytes 6 to 10 and follows the NUL of the
        // source name; its own name comes next, again with a NUL.
        std::vector<uint8_t> tail{to.device, to.sub, 0, to.kind, 0};
        tail.insert(tail.end(), b.begin(), b.end());
        tail.push_back(0);
        return fs(14, from, a, tail);
    }
    // Result code of the file store, read from its own page. CHECK CONDITION says that something
    // failed and this code says what, so the tests read it straight after the command concerned.
    uint8_t status() { return sense_page(0x3E).at(6); }
    // The list is a header and a descriptor with no page, 16 bytes. A failed ASSERT here leaves
    // this helper but not the test that called it.
    void block_length(uint32_t block) {
        block_ = block;
        ASSERT_EQ(out(cdb_mode_select(16), parameter_list({}, block)).status, 0);
    }
    // Everything on the reply stream, read in reads of `blocks`.
    std::vector<uint8_t> read_replies(uint32_t blocks = 128) {
        Reply r = in(cdb_rw(0x28, 4, 0, blocks), blocks * block_);
        size_t valid = r.data.size();
        if (r.status == 2) {
            EXPECT_EQ(r.sense.at(2), 0x08);
            EXPECT_EQ(status(), 48);
            // The sense information counts blocks that were not moved. With 128 asked for and 127
            // left over, one block of 512 bytes is valid.
            valid = (blocks - be(r.sense, 3, 4)) * block_;
        }
        r.data.resize(std::min(valid, r.data.size()));
        return r.data;
    }
    // The request puts its records on the reply stream and the read takes them off, so the two
    // belong together; an unread listing would still be waiting when the next one is asked for.
    std::vector<Record> list(uint8_t code, uint8_t kind, const std::string& pattern) {
        EXPECT_EQ(fs(code, {1, 0, kind}, pattern).status, 0);
        return records(read_replies());
    }
    static std::vector<std::string> texts(const std::vector<Record>& rs) {
        std::vector<std::string> t;
        for (const auto& r : rs)
            t.push_back(r.text);
        return t;
    }

    // The test's copy of the engine's block length. It has to follow every change, since fs()
    // sends it and read_replies() turns blocks into bytes with it.
    uint32_t block_ = 512;
};

TEST_F(TransferTest, RasterGoesIntoOneCaptureFilePerExposePage) {
    start();
    // 800 pixels a line (start x after end x, as a scan in reverse sends
    // it), 30 lines at 1200 dpi: 100 bytes a line, 3000 bytes.
    ASSERT_EQ(select(expose_page(1200, 0, 800, 30, 0)).status, 0);
    // Six blocks hold 3072 bytes, 72 more than the data area needs. The capture is compared with
    // all of them, so the padding of the last block is kept too.
    std::vector<uint8_t> data(6 * 512);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + 1);
    std::vector<uint8_t> first(data.begin(), data.begin() + 1024);
    std::vector<uint8_t> rest(data.begin() + 1024, data.end());
    auto state = sense_page(0x27);
    EXPECT_EQ(state[2] & 0x20, 0) << "still before any data";
    ASSERT_EQ(out(cdb_rw(0x2A, 0, 1, 2), first).status, 0);
    state = sense_page(0x27);
    EXPECT_EQ(state[2] & 0x20, 0x20) << "moving while data arrives";
    // 1024 bytes hold 10 whole lines of 100. At 1200 dpi that is 10 x 2540 / 1200 = 21.17
    // hundredths of a millimetre, reported as 21.
    EXPECT_EQ(be(state, 3, 3), 21u) << "10 lines at 1200 dpi in 1/100 mm";
    ASSERT_EQ(out(cdb_rw(0x2A, 0, 1, 4), rest).status, 0);
    state = sense_page(0x27);
    EXPECT_EQ(state[2] & 0x20, 0) << "stopped once the data area is complete";
    // All 30 lines give 63.5, reported as 64, so the position is rounded and not cut.
    EXPECT_EQ(be(state, 3, 3), 64u);
    EXPECT_EQ(read_bytes(capture_ + ".1"), data);
    EXPECT_EQ(sense_page(0x20), expose_page(1200, 0, 800, 30, 0)) << "the page is kept";

    // Sending a new expose page makes the next raster go to a second file. 16 pixels give 2 bytes
    // a line, and there is one line, so a single block completes the area.
    ASSERT_EQ(select(expose_page(600, 5, 0, 6, 16)).status, 0);
    ASSERT_EQ(out(cdb_rw(0x2A, 0, 1, 1), std::vector<uint8_t>(512, 0xEE)).status, 0);
    EXPECT_EQ(read_bytes(capture_ + ".2"), std::vector<uint8_t>(512, 0xEE));
    EXPECT_EQ(read_bytes(capture_ + ".1"), data) << "the first capture is left alone";

    // The text file describes the captures with one line per expose page, in the order in which
    // they were sent.
    std::istringstream txt(read_text(capture_ + ".txt"));
    std::string line1, line2;
    ASSERT_TRUE(std::getline(txt, line1));
    ASSERT_TRUE(std::getline(txt, line2));
    EXPECT_EQ(field(line1, "yres"), "1200");
    EXPECT_EQ(field(line1, "data"), "0,800,30,0");
    EXPECT_EQ(field(line1, "bytes_per_line"), "100");
    EXPECT_EQ(field(line1, "lines"), "30");
    EXPECT_EQ(field(line1, "bits49"), "240");
    EXPECT_EQ(field(line1, "power"), "25600");
    EXPECT_EQ(field(line2, "file"), capture_ + ".2");
    EXPECT_EQ(field(line2, "bytes_per_line"), "2");
}

// With no expose page there is no data area to follow: the raster still lands in the first capture
// file, but the carriage bit stays clear.
TEST_F(TransferTest, RasterWithoutDetailsStillCaptured) {
    start();
    ASSERT_EQ(out(cdb_rw(0x2A, 0, 1, 1), std::vector<uint8_t>(512, 7)).status, 0);
    EXPECT_EQ(read_bytes(capture_ + ".1"), std::vector<uint8_t>(512, 7));
    EXPECT_EQ(sense_page(0x27)[2] & 0x20, 0);
}

TEST_F(TransferTest, SetsAreMadeListedRenamedCopiedAndDeleted) {
    start();
    EXPECT_EQ(fs(9, kSet, "SetA").status, 0);
    EXPECT_EQ(fs(9, kSet, "SetB").status, 0);
    EXPECT_EQ(fs(9, kSet, "SetA").status, 2);
    EXPECT_EQ(status(), 31) << "File Exists";

    // A list reply shorter than the read: CHECK CONDITION, the blocks not
    // moved in sense bytes 3-6, status 48.
    EXPECT_EQ(fs(7, {1, 0, 0xFD}, "*").status, 0);
    // Two records of 10 bytes each fit in one padded block, so of the 128 blocks asked for 127 are
    // left over.
    Reply r = in(cdb_rw(0x28, 4, 0, 128), 65536);
    ASSERT_EQ(r.status, 2);
    // Fixed-format sense with the top bit set, which marks the information bytes 3 to 6 as valid.
    EXPECT_EQ(r.sense.at(0), 0xF0);
    EXPECT_EQ(be(r.sense, 3, 4), 127u);
    EXPECT_EQ(r.data.size(), 512u);
    EXPECT_EQ(status(), 48);
    auto rs = records(r.data);
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].kind, 0xFE);
    EXPECT_EQ(rs[0].text, "SetA");
    EXPECT_EQ(rs[1].text, "SetB");

    // A rename puts two bytes, the kind and a zero, before the new name, where a copy puts five.
    EXPECT_EQ(fs(12, kSet, "SetB", {0xFE, 0, 'S', 'e', 't', 'C', 0}).status, 0);
    EXPECT_EQ(copy(kSet, "SetA", kSet, "SetD").status, 0);
    // The lower-case pattern finds "SetA", so matching ignores case; the question mark stands for
    // one character.
    EXPECT_EQ(texts(list(7, 0xFD, "set?")), (std::vector<std::string>{"SetA", "SetC", "SetD"}));
    EXPECT_EQ(texts(list(7, 0xFD, "*D")), (std::vector<std::string>{"SetD"}));
    EXPECT_EQ(fs(13, kSet, "SetD").status, 0);
    EXPECT_EQ(fs(13, kSet, "SetD").status, 2);
    EXPECT_EQ(status(), 30);
    // Both names exist here. The refusal must leave both sets in place, which the last listing
    // confirms.
    EXPECT_EQ(fs(12, kSet, "SetA", {0xFE, 0, 'S', 'e', 't', 'C', 0}).status, 2);
    EXPECT_EQ(status(), 31);
    EXPECT_EQ(copy(kSet, "Nope", kSet, "SetE").status, 2);
    EXPECT_EQ(status(), 30);
    // An empty pattern lists everything, as "*" does.
    EXPECT_EQ(texts(list(7, 0xFD, "")), (std::vector<std::string>{"SetA", "SetC"}));
}

TEST_F(TransferTest, FileStorePageTakesTheWholeListWhateverItsLengthByte) {
    start();
    // Byte 1 counts the whole list in one byte; a page read by it alone
    // would end inside the name.
    for (uint8_t length_byte : {0, 5, 255}) {
        std::string name = "Set" + std::to_string(length_byte);
        std::vector<uint8_t> page{0x3E, length_byte, 9, 0, 0, 0, 1, 0, 0, 0xFE, 0};
        page.insert(page.end(), name.begin(), name.end());
        page.push_back(0);
        auto list = parameter_list(page);
        EXPECT_EQ(out(cdb_mode_select(static_cast<uint16_t>(list.size())), list).status, 0);
    }
    // Names sort as text, not by number, so Set255 comes before Set5.
    EXPECT_EQ(texts(list(7, 0xFD, "*")), (std::vector<std::string>{"Set0", "Set255", "Set5"}));
}

TEST_F(TransferTest, LoadingASetMakesItCurrent) {
    start();
    ASSERT_EQ(fs(9, kSet, "Fine").status, 0);
    auto load = [&](const std::string& name) {
        std::vector<uint8_t> page{0x3C, 0, 0, 0, 0, 0, 1, 0, 0, 0xFE, 0};
        page.insert(page.end(), name.begin(), name.end());
        page.push_back(0);
        auto list = parameter_list(page);
        list[17] = static_cast<uint8_t>(list.size() - 1);
        // 16 bytes of header and descriptor, 11 of page before the name, and the NUL.
        EXPECT_EQ(list.size(), name.size() + 28);
        return out(cdb_mode_select(static_cast<uint16_t>(list.size())), list).status;
    };
    EXPECT_EQ(load("Fine"), 0);
    auto p = sense_page(0x3C);
    // The page returns the name at the same offset as the request, and building the string from a
    // pointer relies on the NUL behind it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p.at(11))), "Fine");
    EXPECT_EQ(load("Missing"), 2);
    EXPECT_EQ(status(), 30);
    // The file-store page has a load of its own under code 240; the calibration test uses it to
    // make a set current.
    EXPECT_EQ(fs(240, kSet, "Fine").status, 0);
    EXPECT_EQ(fs(240, kSet, "Missing").status, 2);
}

TEST_F(TransferTest, UnsafeNamesTouchNoFile) {
    start();
    // Covers a path to the parent, both kinds of slash, the bare parent, an empty name, bytes
    // outside ASCII and a name of 64 characters.
    const std::string names[] = {"../evil",           "a/b", "a\\b", "..", "", "caf\xC3\xA9",
                                 std::string(64, 'n')};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs(9, kSet, name).status, 2);
        EXPECT_EQ(status(), 30);
        // The same names must also be refused as the destination of a copy, where they arrive in
        // the tail of the page and not in its first name field.
        EXPECT_EQ(copy(kHost, "", {1, 0, 0xFC}, name).status, 2);
    }
    struct stat st {};
    EXPECT_NE(stat(folder_.file("evil").c_str(), &st), 0);
    // From a folder inside the store, "../evil" would land here.
    EXPECT_NE(stat((store_ + "/evil").c_str(), &st), 0);
    EXPECT_TRUE(list(7, 0xFD, "*").empty());
    // Three refusals with different codes: an unknown device gives 28, a known device with an
    // unknown kind 29, and an unknown operation 18.
    EXPECT_EQ(fs(9, {3, 0, 0xFE}, "x").status, 2);
    EXPECT_EQ(status(), 28) << "Bad Node";
    EXPECT_EQ(fs(9, {1, 0, 0x12}, "x").status, 2);
    EXPECT_EQ(status(), 29) << "Bad Path Name";
    EXPECT_EQ(fs(99, kSet, "x").status, 2);
    EXPECT_EQ(status(), 18) << "Operation Not Supported";
}

TEST_F(TransferTest, LogFileCopiedToTheHostByteForByte) {
    start();
    std::string log;
    for (int i = 0; i < 300; ++i)
        log += "line " + std::to_string(i) + "\r\n";
    write_text(store_ + "/logs/engine.log", log);
    write_text(store_ + "/logs/old.log", "x");
    auto logs = list(8, 0xFB, "*.log");
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].kind, 0xFB);
    EXPECT_EQ(logs[0].text, "engine.log");

    // With blocks of one byte the transfer count and the leftover count are both in bytes, so a
    // file of any length can be moved without padding.
    block_length(1);
    ASSERT_EQ(copy(kLog, "engine.log", kHost, "").status, 0);
    Reply r = in(cdb_rw(0x28, 0x90, 4, 1 << 20), 1 << 20);
    ASSERT_EQ(r.status, 2);
    // The log has 2890 bytes, so 1048576 - 2890 = 1045686 are reported as not moved.
    EXPECT_EQ(be(r.sense, 3, 4), (1u << 20) - log.size());
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), log);
    EXPECT_EQ(status(), 48);
    // The first read used up the copy. Another one moves nothing and reports the full count as
    // left over.
    Reply after = in(cdb_rw(0x28, 0x90, 4, 1 << 20), 1 << 20);
    EXPECT_EQ(after.status, 2);
    EXPECT_TRUE(after.data.empty());
    EXPECT_EQ(be(after.sense, 3, 4), 1u << 20);

    // A read that ends exactly at the end of the data is GOOD; the next one
    // finds nothing.
    ASSERT_EQ(copy(kLog, "old.log", kHost, "").status, 0);
    // The one byte asked for is the whole file. GOOD therefore does not tell a reader that the end
    // was reached; the following read does.
    EXPECT_EQ(in(cdb_rw(0x28, 0x90, 4, 1), 1).status, 0);
    Reply none = in(cdb_rw(0x28, 0x90, 4, 1), 1);
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(be(none.sense, 3, 4), 1u);
    EXPECT_EQ(copy(kLog, "missing.log", kHost, "").status, 2);
    EXPECT_EQ(status(), 30);
}

TEST_F(TransferTest, HostFileRetrievedIntoAnArchive) {
    start();
    block_length(1);
    std::vector<uint8_t> bytes(70000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i ^ (i >> 8));
    // The copy from the host comes first and names the file that the following host-channel writes
    // fill. Both writes, 65536 and 4464 bytes, go into it in order.
    ASSERT_EQ(copy(kHost, "", kArchive, "cal.arc").status, 0);
    std::vector<uint8_t> a(bytes.begin(), bytes.begin() + 65536),
        b(bytes.begin() + 65536, bytes.end());
    EXPECT_EQ(out(cdb_rw(0x2A, 0x90, 4, 65536), a).status, 0);
    EXPECT_EQ(out(cdb_rw(0x2A, 0x90, 4, static_cast<uint32_t>(b.size())), b).status, 0);
    EXPECT_EQ(read_bytes(store_ + "/archives/cal.arc"), bytes);
    // Copied back out, it is the same file.
    ASSERT_EQ(copy(kArchive, "cal.arc", kHost, "").status, 0);
    Reply r = in(cdb_rw(0x28, 0x90, 4, 1 << 20), 1 << 20);
    EXPECT_EQ(r.data, bytes);
    // Without a copy from the host first, host-channel data has nowhere to go.
    ASSERT_EQ(copy(kArchive, "cal.arc", kHost, "").status, 0);
    EXPECT_EQ(out(cdb_rw(0x2A, 0x90, 4, 3), {1, 2, 3}).status, 2);
    EXPECT_EQ(status(), 17);
}

TEST_F(TransferTest, CalibrationBlocksAndTheFilterText) {
    start();
    ASSERT_EQ(fs(9, kSet, "Plate200").status, 0);
    // A laser-power block with a filter: index 3, value 2.5 x 256.
    std::vector<uint8_t> block(512, 0);
    std::string name = "Plate200";
    std::copy(name.begin(), name.end(), block.begin());
    block[64] = 0x30;
    block[65] = 0x01;
    block[66] = 0x19;
    block[67] = 0x98;
    for (int i = 72; i < 76; ++i)
        block[static_cast<size_t>(i)] = 1;
    put32(block, 76, 3);
    // 640 / 256 = 2.5, which the filter listing prints as "3 2.5000" behind the index.
    put32(block, 80, 640);
    EXPECT_EQ(out(cdb_rw(0x2A, 0x90, 0, 1), block).status, 0);
    auto rs = list(7, 0xFA, "Plate200");
    // The filter listing gives the set's own record first and then one for its filter.
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].kind, 0xFE);
    EXPECT_EQ(rs[1].kind, 0xFA);
    EXPECT_EQ(rs[1].text, "3 2.5000");
    // A block whose name is empty goes to the current set; none: refused.
    std::vector<uint8_t> unnamed(512, 0);
    EXPECT_EQ(out(cdb_rw(0x2A, 0x90, 2, 1), unnamed).status, 2);
    EXPECT_EQ(status(), 30);
    // Once a set is current, the block that was refused above is accepted unchanged.
    ASSERT_EQ(fs(240, kSet, "Plate200").status, 0);
    EXPECT_EQ(out(cdb_rw(0x2A, 0x90, 2, 1), unnamed).status, 0);
}

TEST_F(TransferTest, ArchiveAndRetrieveInsideTheEngine) {
    start();
    ASSERT_EQ(fs(9, kSet, "One").status, 0);
    ASSERT_EQ(fs(9, kSet, "Two").status, 0);
    // This page ends after nine bytes and has no name, since it acts on the whole store. The list
    // is 16 + 9 = 25 bytes, so byte 1 is 24.
    std::vector<uint8_t> page{0x3E, 24, 241, 0, 0, 0, 1, 0, 0};
    auto list_bytes = parameter_list(page);
    ASSERT_EQ(list_bytes.size(), 25u);
    EXPECT_EQ(out(cdb_mode_select(25), list_bytes).status, 0);
    EXPECT_EQ(texts(list(7, 0xFC, "*")), (std::vector<std::string>{"One", "Two"}));
    // Deleting one set first makes its return proof of the retrieve; the other is still there and
    // must not get in the way.
    ASSERT_EQ(fs(13, kSet, "One").status, 0);
    // Byte 2 of the page is the operation code, so the same list now asks for the way back.
    list_bytes[16 + 2] = 242;
    EXPECT_EQ(out(cdb_mode_select(25), list_bytes).status, 0);
    EXPECT_EQ(texts(list(7, 0xFD, "*")), (std::vector<std::string>{"One", "Two"}));
}

TEST_F(TransferTest, FileListingsByRequest) {
    start();
    write_text(store_ + "/logs/a.log", "a");
    ASSERT_EQ(fs(9, kSet, "S").status, 0);
    auto all = list(4, 0, "");
    // Three folders and two files, the log and the set; code 4 returns both sorts together, while
    // 5 and 6 return one each.
    EXPECT_EQ(all.size(), 3u + 2u);
    auto folders = list(5, 0, "*");
    EXPECT_EQ(texts(folders), (std::vector<std::string>{"archives", "logs", "sets"}));
    EXPECT_EQ(folders[0].kind, 1);
    auto files = list(6, 0, "*");
    EXPECT_EQ(texts(files), (std::vector<std::string>{"a.log", "S"}));
    EXPECT_EQ(files[0].kind, 2);
}

// The listing offers names that a client must not use as paths. Copying one still delivers data,
// so a client's own name check is what gets tested, and no such file may appear on disk.
TEST_F(TransferTest, BadNamesKnobOffersUnsafeNamesAndServesThem) {
    start_with({"bad_names=1"});
    auto logs = list(8, 0xFB, "*");
    EXPECT_EQ(texts(logs), (std::vector<std::string>{"../x.log", "a/b"}));
    block_length(1);
    ASSERT_EQ(copy(kLog, "../x.log", kHost, "").status, 0);
    Reply r = in(cdb_rw(0x28, 0x90, 4, 4096), 4096);
    EXPECT_FALSE(r.data.empty());
    struct stat st {};
    EXPECT_NE(stat(folder_.file("x.log").c_str(), &st), 0);
}

} // namespace
