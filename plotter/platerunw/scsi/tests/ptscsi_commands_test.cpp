// The SCSI command layer's commands as the port sees them, the composites,
// the two-step reads and the sense decoding, on a scripted port.
#include <gtest/gtest.h>

#include <numeric>

#include "platform/clock.h"
#include "ptscsi_fixture.h"

using namespace pttest;

namespace {

// The two limits differ so that a recorded command shows which one it was given: the diagnostic
// commands must carry 7000, the other commands checked for it 5000.
constexpr uint32_t kCommandMs = 5000;
constexpr uint32_t kDiagnosticMs = 7000;

// Each row makes one call and checks the whole command the port recorded for it: CDB bytes, data
// direction, length, timeout and target. Numbers go into the CDB high byte first, so 300 blocks
// appear as 00 01 2C and offset 4711 as 00 12 67.
TEST_F(PtScsiTest, EachOperationSendsItsCdb) {
    // Many tests count recorded commands straight after open(), so the fixture's open() has to
    // leave the record empty.
    open();
    std::vector<uint8_t> buffer(300 * 512, 0x11);
    std::vector<uint8_t> select(70, 0x22);
    // Starts at a value no good command gives, so the check after the loop shows that
    // ptTestUnitReady really stored 0.
    uint8_t status = 0xFF;
    uint8_t page[256];
    struct Case {
        const char* what;
        std::function<uint32_t()> call;
        std::string cdb;
        plat::ScsiDirection direction;
        uint32_t length;
        uint32_t timeout;
        std::string out; // data sent, when it matters
    };
    // The block size row has to stay last. It switches the layer to 4096-byte blocks, while the
    // write and read rows count on 512: 300 blocks of 4096 bytes would run far past the end of
    // buffer.
    const Case cases[] = {
        {"write", [&] { return ptScsiWrite(buffer.data(), 0, 1, 300); },
         "2A 00 00 00 00 01 00 01 2C 00", plat::ScsiDirection::out, 300 * 512, kCommandMs, ""},
        {"read", [&] { return ptScsiRead(buffer.data(), 0x90, 0x1234, 2); },
         "28 00 90 00 12 34 00 00 02 00", plat::ScsiDirection::in, 1024, kCommandMs, ""},
        {"mode select", [&] { return ptModeSelect(select.data(), 70); },
         "55 10 00 00 00 00 00 00 46 00", plat::ScsiDirection::out, 70, kCommandMs, ""},
        {"mode sense", [&] { return ptModeSense(0x27, page, 256); },
         "5A 00 27 00 00 00 00 01 00 00", plat::ScsiDirection::in, 256, kCommandMs, ""},
        {"send diagnostic", [&] { return ptSendDiagnostic(133, 5, false); }, "1D 10 00 00 02 00",
         plat::ScsiDirection::out, 2, kDiagnosticMs, "85 05"},
        {"self-test", [&] { return ptSendDiagnostic(1, 2, true); }, "1D 14 00 00 00 00",
         plat::ScsiDirection::none, 0, kDiagnosticMs, ""},
        {"read buffer", [&] { return ptReadBuffer(page, 1, 0, 4711, 4); },
         "3C 01 00 00 12 67 00 00 04 00", plat::ScsiDirection::in, 4, kCommandMs, ""},
        {"write buffer mark", [&] { return ptWriteBufferMark(1048576); },
         "3B 01 00 10 00 00 00 00 00 00", plat::ScsiDirection::out, 0, kCommandMs, ""},
        {"test unit ready", [&] { return ptTestUnitReady(&status); }, "00 00 00 00 00 00",
         plat::ScsiDirection::none, 0, kCommandMs, ""},
        {"reserve", [] { return ptScsiReserve(); }, "16 00 00 00 00 00", plat::ScsiDirection::none,
         0, kCommandMs, ""},
        {"release", [] { return ptScsiRelease(); }, "17 00 00 00 00 00", plat::ScsiDirection::none,
         0, kCommandMs, ""},
        {"block size", [] { return ptScsiSetBlockSize(4096); }, "55 10 00 00 00 00 00 00 10 00",
         plat::ScsiDirection::out, 16, kCommandMs,
         "00 00 00 00 00 00 00 08 00 00 00 00 00 00 10 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Dropping the previous row's commands lets the size check prove that this call sent
        // exactly one.
        script_->clear();
        ASSERT_EQ(c.call(), 0u);
        const auto calls = script_->commands();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(hex(calls[0].cdb), c.cdb);
        EXPECT_EQ(calls[0].direction, c.direction);
        EXPECT_EQ(calls[0].length, c.length);
        EXPECT_EQ(calls[0].timeout_ms, c.timeout);
        EXPECT_EQ(calls[0].target, 6);
        // Rows with an empty string make no claim about the data; the block size row, for one,
        // pins an 8-byte header followed by a descriptor that ends in 00 10 00, which is 4096.
        if (!c.out.empty()) {
            EXPECT_EQ(hex(calls[0].out), c.out);
        }
    }
    EXPECT_EQ(status, 0);
}

TEST_F(PtScsiTest, SendSplitsAtTheTransferLimit) {
    // 17 pages of 4 KiB give a limit of 64 KiB: 128 blocks of 512 bytes.
    open();
    // The starting values are wrong on purpose, so both results must have been stored by the call.
    uint32_t mask = 1, limit = 0;
    ASSERT_EQ(ptScsiGetAlignment(&mask, &limit), 0u);
    ASSERT_EQ(limit, 65536u);
    EXPECT_EQ(mask, 0u);
    std::vector<uint8_t> buffer(320 * 512);
    std::iota(buffer.begin(), buffer.end(), uint8_t{0});
    ASSERT_EQ(ptScsiSend(buffer.data(), 0, 1, 320), 0u);
    const auto calls = script_->commands();
    ASSERT_EQ(calls.size(), 3u);
    // 320 blocks go as 128, 128 and 64, or 0x80, 0x80 and 0x40 in the length bytes. The block
    // address stays 1 in all three: it does not move on with the data, and the pieces belong
    // together by their order alone.
    EXPECT_EQ(hex(calls[0].cdb), "2A 00 00 00 00 01 00 00 80 00");
    EXPECT_EQ(hex(calls[1].cdb), "2A 00 00 00 00 01 00 00 80 00");
    EXPECT_EQ(hex(calls[2].cdb), "2A 00 00 00 00 01 00 00 40 00");
    // Joined in the order sent, the three pieces must give back every byte of the buffer, with no
    // gap or overlap at a boundary.
    std::vector<uint8_t> sent;
    for (const auto& c : calls)
        sent.insert(sent.end(), c.out.begin(), c.out.end());
    EXPECT_EQ(sent, buffer);

    // Receive gathers the pieces into the buffer in order.
    script_->clear();
    int piece = 0;
    // Fills each answer with the number of its piece, so a byte in the caller's buffer tells which
    // command delivered it.
    script_->handler = [&](const Recorded& r) {
        Answer a;
        a.data.assign(r.length, static_cast<uint8_t>(++piece));
        return a;
    };
    std::vector<uint8_t> in(300 * 512);
    ASSERT_EQ(ptScsiReceive(in.data(), 4, 0, 300), 0u);
    ASSERT_EQ(script_->commands().size(), 3u);
    // 300 blocks arrive as 128, 128 and 44, so block 0 comes from piece 1, block 128 opens piece 2
    // and block 299 lies in piece 3.
    EXPECT_EQ(in[0], 1);
    EXPECT_EQ(in[128 * 512], 2);
    EXPECT_EQ(in[299 * 512], 3);
}

TEST_F(PtScsiTest, FailedSendAddsUnsentBlocksToTheResidue) {
    open();
    std::vector<uint8_t> buffer(320 * 512);
    // The 320 blocks split into 128, 128 and 64 and the second piece fails. The residue is what
    // that piece left over plus the 64 blocks never tried: 74 when the sense data reports 10 left,
    // 192 when there is no sense data to go by.
    struct Case {
        const char* what;
        Answer second;
        uint32_t result;
        uint32_t residue;
    } cases[] = {
        // The engine left 10 blocks of the second piece; the third never went.
        {"sense residue", check(sense(0x09, 10, 7, 0x81, 0x00)), 2024, 10 + 64},
        // The second piece never completed: it and the third are unsent.
        {"no completion", port_fails(plat::kErrSemTimeout), 2021, 128 + 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int n = 0;
        // Only the second command fails. The counter lives inside the loop so that each row begins
        // again at its first piece.
        script_->handler = [&](const Recorded&) { return ++n == 2 ? c.second : Answer{}; };
        script_->clear();
        EXPECT_EQ(ptScsiSend(buffer.data(), 0, 1, 320), c.result);
        EXPECT_EQ(ptGetScsiResidue(), c.residue);
        // Two commands and no third: a failed piece ends the send at once.
        EXPECT_EQ(script_->commands().size(), 2u);
    }
}

TEST_F(PtScsiTest, BufferTransfersGoInPieces) {
    open();
    // 163840 bytes, which is two full transfers of 65536 and one of 32768.
    std::vector<uint8_t> data(65536 * 2 + 32768);
    std::iota(data.begin(), data.end(), uint8_t{3});
    ASSERT_EQ(ptWriteBuffer(data.data(), 1, 1, 16, static_cast<uint32_t>(data.size())), 0u);
    auto calls = script_->commands();
    ASSERT_EQ(calls.size(), 3u);
    // Here the offset does move on, unlike the address of a block write. From 16 it goes 00 00 10,
    // 01 00 10, 02 00 10, and the lengths are 01 00 00 twice and then 00 80 00.
    EXPECT_EQ(hex(calls[0].cdb), "3B 01 01 00 00 10 01 00 00 00");
    EXPECT_EQ(hex(calls[1].cdb), "3B 01 01 01 00 10 01 00 00 00");
    EXPECT_EQ(hex(calls[2].cdb), "3B 01 01 02 00 10 00 80 00 00");
    std::vector<uint8_t> sent;
    for (const auto& c : calls)
        sent.insert(sent.end(), c.out.begin(), c.out.end());
    EXPECT_EQ(sent, data);

    // Mode bits above the two are dropped; offsets past 24 bits are refused.
    script_->clear();
    uint8_t four[4];
    // 0xFD has its low two bits equal to 1, so the CDB carries mode 1.
    EXPECT_EQ(ptReadBuffer(four, 0xFD, 0, 0, 4), 0u);
    EXPECT_EQ(script_->commands()[0].cdb[1], 0x01);
    script_->clear();
    EXPECT_EQ(ptReadBuffer(four, 1, 0, 0x1000000, 4), 2021u);
    // The start still fits in 24 bits, but 0xFFFFFE + 4 is 0x1000002. The end of the range is
    // checked as well as its start.
    EXPECT_EQ(ptReadBuffer(four, 1, 0, 0xFFFFFE, 4), 2021u);
    EXPECT_EQ(ptWriteBufferMark(0x1000000), 2021u);
    EXPECT_TRUE(script_->commands().empty());
}

TEST(PtScsiSense, DecodingTable) {
    // The key byte must be exactly 0x09 for the vendor results: ASC 0x81 then gives 2024 or 2023
    // by its qualifier. The engine code is taken for that key even with another ASC, but not for
    // 0x29 or when the data stops before the ASC bytes. The residue is taken whatever the result,
    // as long as the information bytes are there.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t result;
        uint32_t residue;
        uint32_t engine; // the engine code afterwards (starts at 99)
    } cases[] = {
        {"vendor, target error", sense(0x09, 5, 0x1234, 0x81, 0x00), 2024, 5, 0x1234},
        {"vendor, host too slow", sense(0x09, 0, 77, 0x81, 0x01), 2023, 0, 77},
        {"vendor, other ASC", sense(0x09, 3, 78, 0x29, 0x00), 2021, 3, 78},
        {"vendor key with a flag bit", sense(0x29, 4, 79, 0x81, 0x00), 2021, 4, 99},
        {"illegal request", sense(0x05, 0, 80, 0x24, 0x00), 2021, 0, 99},
        {"no ASC bytes", sense(0x09, 6, 81, 0x81, 0x00, 12), 2021, 6, 99},
        {"no information bytes", sense(0x09, 6, 81, 0x81, 0x00, 6), 2021, 0, 99},
        {"nothing", {}, 2021, 0, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The odd starting values tell "stored" from "left alone": the residue is always
        // overwritten, with 0 if need be, while the engine code keeps 99 when the sense data gives
        // none.
        uint32_t residue = 12345, engine = 99;
        // In the last row the length is 0 and the vector's pointer may be null, so the length has
        // to be tested before a byte is read.
        EXPECT_EQ(
            ptDecodeSense(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &residue, &engine),
            c.result);
        EXPECT_EQ(residue, c.residue);
        EXPECT_EQ(engine, c.engine);
    }
}

TEST_F(PtScsiTest, CommandStatusesGiveTheSenseResult) {
    open();
    // Sense data decides the result only after a check condition that brought some. A check
    // condition without it, another status or a failing port all end as 2021.
    struct Case {
        const char* what;
        Answer answer;
        uint32_t result;
    } cases[] = {
        {"good", {}, 0},
        {"target error", check(sense(0x09, 0, 4711, 0x81, 0x00)), 2024},
        {"host too slow", check(sense(0x09, 0, 4712, 0x81, 0x01)), 2023},
        {"flagged key", check(sense(0x29, 0, 1, 0x81, 0x00)), 2021},
        {"check condition without sense", check({}), 2021},
        {"reservation conflict", check({}, 0x18), 2021},
        {"port failure", port_fails(plat::kErrGenFailure), 2021},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script_->handler = [&](const Recorded&) { return c.answer; };
        EXPECT_EQ(ptScsiReserve(), c.result);
    }
    // The order of the rows matters: the second vendor error stored 4712, and the four failures
    // after it must not overwrite it.
    EXPECT_EQ(ptGetEngineError(), 4712u); // the flagged key left it alone
    // 0x16 is the opcode ptScsiReserve sends, so the log line names the command that failed.
    EXPECT_TRUE(log_.has("Send Command 0x16 DeviceIoControl"));
}

TEST_F(PtScsiTest, TestUnitReadyStatusOnlyFromACompletedCommand) {
    open();
    // A completed command hands its SCSI status through, even when the result is an error. If
    // nothing completed there is no status to report and 0xFF is stored, which differs from the
    // 0x55 set before the call.
    struct Case {
        const char* what;
        Answer answer;
        uint32_t result;
        uint8_t status;
    } cases[] = {
        {"ready", {}, 0, 0x00},
        {"not ready", check(sense(0x02, 0, 0, 0x04, 0x01)), 2021, 0x02},
        {"busy", check({}, 0x08), 2021, 0x08},
        {"never completed", port_fails(plat::kErrSemTimeout), 2021, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script_->handler = [&](const Recorded&) { return c.answer; };
        uint8_t status = 0x55;
        EXPECT_EQ(ptTestUnitReady(&status), c.result);
        EXPECT_EQ(status, c.status);
    }
}

TEST_F(PtScsiTest, SenseBytesAreLoggedAtLevelTwo) {
    open();
    kxsup::KxDBSetLevel(2);
    // Eight bytes reach the key and the additional length but not the ASC bytes at 12 and 13, so
    // the result is the plain 2021 although the key is 0x09.
    script_->handler = [](const Recorded&) { return check(sense(0x09, 0, 1, 0x81, 0x00, 8)); };
    EXPECT_EQ(ptScsiRelease(), 2021u);
    // Only the eight bytes returned are shown.
    EXPECT_TRUE(log_.has("Sense Data is: 0x70 0x00 0x09 0x00 0x00 0x00 0x00 0x0a \r\n"));
}

TEST_F(PtScsiTest, InquiryReadsHeaderThenWholeAnswer) {
    open();
    // The first command fetches just enough to see the length byte: 5 bytes for standard data, 4
    // for a page. The second asks for the claim plus that header, 31 + 5 = 36 or 12 + 4 = 16, and
    // stops at 255 because the allocation length is one byte (255 + 5 would be 260). The caller
    // gets the smaller of that and its own size.
    struct Case {
        const char* what;
        bool vpd;
        uint8_t claimed; // additional / page length byte
        uint32_t caller;
        uint8_t second_alloc;
        uint32_t copied;
    } cases[] = {
        {"standard", false, 31, 512, 36, 36},
        {"standard, caller smaller", false, 31, 10, 36, 10},
        {"standard, longest claim", false, 255, 512, 255, 255},
        {"page", true, 12, 255, 16, 16},
        {"page, longest claim", true, 255, 255, 255, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script_->clear();
        script_->handler = [&](const Recorded& r) {
            Answer a;
            a.data.assign(300, 0);
            std::iota(a.data.begin(), a.data.end(), uint8_t{0});
            a.data[c.vpd ? 3 : 4] = c.claimed;
            // The port returns only as much as was asked, so the first answer ends right at the
            // length byte or just after it is set.
            a.data.resize(r.length);
            return a;
        };
        // The 0xEE fill makes a write past the reported length visible in the byte that follows
        // it.
        std::vector<uint8_t> buffer(512, 0xEE);
        uint32_t length = c.caller;
        const uint32_t rc = c.vpd ? ptScsiInquiryPage(0xE0, buffer.data(), &length)
                                  : ptScsiInquiry(buffer.data(), &length);
        ASSERT_EQ(rc, 0u);
        EXPECT_EQ(length, c.copied);
        EXPECT_EQ(buffer[c.copied], 0xEE); // nothing past the copy
        const auto calls = script_->commands();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(hex(calls[0].cdb), c.vpd ? "12 01 E0 00 04 00" : "12 00 00 00 05 00");
        EXPECT_EQ(calls[1].cdb[4], c.second_alloc);
        EXPECT_EQ(calls[1].length, c.second_alloc);
    }
    // An answer shorter than its header is an error, not a length.
    script_->handler = [](const Recorded&) {
        Answer a;
        // Three bytes do not reach the length at index 4, so using it would mean reading something
        // the device never sent.
        a.data = {0, 0, 0};
        return a;
    };
    uint8_t buffer[64];
    uint32_t length = sizeof(buffer);
    EXPECT_EQ(ptScsiInquiry(buffer, &length), 2021u);
}

TEST_F(PtScsiTest, ReceiveDiagnosticIsBoundedByAreaAndCaller) {
    open();
    // The page length sits in bytes 2 and 3 and leaves out the 4-byte header: 60 gives a fetch of
    // 64. A claim of 1000 is cut to the 512-byte area. 0xFFFF + 4 must be added in more than 16
    // bits, or it would wrap to 3 instead of being cut to 512.
    struct Case {
        const char* what;
        uint16_t page_length;
        uint32_t caller;
        uint32_t fetched;
        uint32_t copied;
        bool logged;
    } cases[] = {
        {"fits", 60, 512, 64, 64, false},
        {"caller smaller", 60, 20, 64, 20, true},
        {"claim past the area", 1000, 512, 512, 512, true},
        {"claim past both", 0xFFFF, 100, 512, 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only script_ is cleared here, not log_, so the one row that expects no warning has to
        // come first.
        script_->clear();
        script_->handler = [&](const Recorded& r) {
            Answer a;
            a.data.assign(r.length, 0x5C);
            a.data[2] = static_cast<uint8_t>(c.page_length >> 8);
            a.data[3] = static_cast<uint8_t>(c.page_length);
            return a;
        };
        // Sixteen spare bytes keep the check of the byte after the copy inside the vector, even
        // when the copy fills all the caller asked for.
        std::vector<uint8_t> buffer(c.caller + 16, 0xEE);
        uint32_t length = c.caller;
        ASSERT_EQ(ptReceiveDiagnostic(buffer.data(), &length), 0u);
        EXPECT_EQ(length, c.copied);
        EXPECT_EQ(buffer[c.copied], 0xEE);
        const auto calls = script_->commands();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(hex(calls[0].cdb), "1C 00 00 00 04 00");
        EXPECT_EQ(calls[1].length, c.fetched);
        EXPECT_EQ(calls[1].timeout_ms, kDiagnosticMs);
        EXPECT_EQ(log_.has("ptReceiveDiagnostic WARNING"), c.logged);
    }
}

TEST_F(PtScsiTest, ModeDataAboveTheAreaIsRefusedUnsent) {
    open();
    // One byte more than the 512-byte area holds. Both directions refuse it before a command goes
    // out, and the last line shows that 512 itself still passes.
    std::vector<uint8_t> data(513);
    EXPECT_EQ(ptModeSelect(data.data(), 513), 2021u);
    EXPECT_EQ(ptModeSense(0x3E, data.data(), 513), 2021u);
    EXPECT_TRUE(script_->commands().empty());
    EXPECT_TRUE(log_.has("scsi buffer size too small\r\n"));
    EXPECT_EQ(ptModeSelect(data.data(), 512), 0u);
}

TEST_F(PtScsiTest, BlockSizeComesFromTheBlockDescriptor) {
    open();
    // The size is read from bytes 13 to 15 of the reply, the end of the descriptor behind the
    // 8-byte header: 00 08 00 is 2048. The two failing rows rely on the row before them, since an
    // unusable reply still hands the caller the last good size.
    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
        uint32_t result;
        uint32_t size;
    } cases[] = {
        {"one", {0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 1},
        {"2048", {0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 8, 0}, 0, 2048},
        {"zero keeps the last", {0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}, 2021, 2048},
        {"short answer", {0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 9}, 2021, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script_->clear();
        script_->handler = [&](const Recorded&) {
            Answer a;
            a.data = c.reply;
            return a;
        };
        uint32_t size = 0;
        EXPECT_EQ(ptScsiGetBlockSize(&size), c.result);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(hex(script_->commands()[0].cdb), "5A 00 03 00 00 00 00 01 00 00");
    }
    // Setting 0 leaves a block size of 1.
    script_->handler = {};
    ASSERT_EQ(ptScsiSetBlockSize(0), 0u);
    script_->clear();
    uint8_t byte = 7;
    ASSERT_EQ(ptScsiWrite(&byte, 0x90, 4, 1), 0u);
    // One block is one byte now, so the length shows that the earlier 2048 is no longer used.
    EXPECT_EQ(script_->commands()[0].length, 1u);
}

TEST_F(PtScsiTest, TransferLimitBelowOneBlockSendsNothing) {
    // Has to be set before open(), which is when the layer takes the adapter's limits.
    script_->caps.max_physical_pages = 1; // (pages - 1) x page size = 0
    open();
    uint32_t mask = 0, limit = 1;
    ASSERT_EQ(ptScsiGetAlignment(&mask, &limit), 0u);
    EXPECT_EQ(limit, 0u);
    std::vector<uint8_t> buffer(4 * 512);
    // With a limit of 0 no piece could carry a block and splitting would never get anywhere, so
    // the calls fail before the first command.
    EXPECT_EQ(ptScsiSend(buffer.data(), 0, 1, 4), 2021u);
    EXPECT_EQ(ptScsiReceive(buffer.data(), 0, 1, 4), 2021u);
    EXPECT_EQ(ptWriteBuffer(buffer.data(), 1, 1, 0, 16), 2021u);
    EXPECT_TRUE(script_->commands().empty());
    // A zero-length buffer command still goes.
    EXPECT_EQ(ptWriteBufferMark(5), 0u);
    EXPECT_EQ(script_->commands().size(), 1u);
}

TEST_F(PtScsiTest, OversizedBlockCountsAreRefused) {
    open();
    uint8_t b = 0;
    // 0x1000000 is the first count that does not fit the three length bytes of the CDB. The
    // one-byte buffer is enough only because the call is refused before any data is touched.
    EXPECT_EQ(ptScsiWrite(&b, 0, 1, 0x1000000), 2021u);
    EXPECT_EQ(ptScsiWrite(nullptr, 0, 1, 1), 2021u);
    EXPECT_TRUE(script_->commands().empty());
}

TEST_F(PtScsiTest, WaitReadyGivesUpAfterTenTries) {
    open();
    int tries = 0;
    script_->handler = [&](const Recorded&) {
        ++tries;
        return check(sense(0x02, 0, 0, 0x04, 0x01));
    };
    EXPECT_EQ(ptScsiWaitReady(), 2021u);
    EXPECT_EQ(tries, 10);
    EXPECT_TRUE(log_.has("ptScsiError - NO CODE!!\r\n"));

    // Ready on the fourth try.
    tries = 0;
    script_->handler = [&](const Recorded&) {
        // A port failure is retried just like a not-ready answer: three of them are followed by
        // success on the fourth try.
        return ++tries < 4 ? port_fails(plat::kErrGenFailure) : Answer{};
    };
    EXPECT_EQ(ptScsiWaitReady(), 0u);
    EXPECT_EQ(tries, 4);
}

TEST_F(PtScsiTest, CommandsWithoutAConnectionFail) {
    uint8_t status = 0;
    uint8_t buf[16];
    uint32_t length = sizeof(buf);
    EXPECT_EQ(ptTestUnitReady(&status), 2021u);
    EXPECT_EQ(ptScsiInquiry(buf, &length), 2021u);
    EXPECT_EQ(ptScsiSend(buf, 0, 1, 1), 2021u);
    EXPECT_EQ(ptReadBuffer(buf, 1, 0, 0, 4), 2021u);
    // Closing without a connection succeeds, so cleanup code may call it whatever happened before.
    EXPECT_EQ(ptScsiClose(), 0u);
}

TEST_F(PtScsiTest, AlignmentIsWhatTheAdapterGaveAndZeroWhenClosed) {
    // Before the open, while open and after the close: never a failure.
    uint32_t mask = 9, limit = 9;
    EXPECT_EQ(ptScsiGetAlignment(&mask, &limit), 0u);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(limit, 0u);
    EXPECT_EQ(ptScsiGetAlignment(nullptr, nullptr), 0u);
    EXPECT_FALSE(log_.has("ptScsiGetAlignment"));

    script_->caps.alignment_mask = 3;
    open();
    ASSERT_EQ(ptScsiGetAlignment(&mask, &limit), 0u);
    EXPECT_EQ(mask, 3u);
    EXPECT_EQ(limit, 65536u);

    ASSERT_EQ(ptScsiClose(), 0u);
    // Set again because the open overwrote them; the zeros after the close must come from this
    // call.
    mask = 9;
    limit = 9;
    EXPECT_EQ(ptScsiGetAlignment(&mask, &limit), 0u);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(limit, 0u);
}

TEST(PtScsiTime, NanoSecondsSince1601) {
    // The file time counts steps of 100 ns, hence the factor. More than 400 years in nanoseconds
    // is over 1.2e19, above the signed 64-bit limit of about 9.2e18, so these values have to stay
    // unsigned.
    const uint64_t before = plat::file_time_now() * 100;
    uint64_t now = 0;
    GetNanoSeconds(&now);
    const uint64_t after = plat::file_time_now() * 100;
    EXPECT_GE(now + 1000000000ull, before); // one second of leeway for the clock's grain
    EXPECT_LE(now, after + 1000000000ull);
}

} // namespace
