// The board model driven in-process with a hand-moved clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platesetter/board.h"
#include "platesetter/calibration_image.h"
#include "wire_client.h"

using namespace psim;

namespace {

// The board clock counts nanoseconds, so durations below are written as a count times ms.
constexpr uint64_t ms = kNsPerMs;

// 0xC0 is a device-to-host vendor request; the page number travels in the value field and size in
// the length field. Callers look at the answer's kind first, since a page may get no answer at
// all.
ControlAnswer read_page(Board& b, uint8_t page, uint16_t size = 4) {
    return b.chip().control({0xC0, 0xB0, page, 0, size}, nullptr, 0);
}
// 0x40 is the host-to-device direction of the same request. The length field is taken from the
// vector, so it agrees with the data that follows.
ControlAnswer write_page(Board& b, uint8_t page, std::vector<uint8_t> bytes) {
    return b.chip().control({0x40, 0xB0, page, 0, static_cast<uint16_t>(bytes.size())},
                            bytes.data(), static_cast<uint32_t>(bytes.size()));
}

Eeprom::Image erased() {
    Eeprom::Image image;
    image.fill(0xFF);
    return image;
}

TEST(EepromFreeBegin, FollowsTheBootImageRecords) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint16_t expected;
    };
    // Eight header bytes starting with 0xC2 put the first record at offset 8. A record is a
    // big-endian length, a big-endian load address and then the data, so it takes 4 bytes plus its
    // length.
    std::vector<uint8_t> header{0xC2, 0, 0, 0, 0, 0, 0, 1};
    auto with = [&](std::vector<uint8_t> records) {
        std::vector<uint8_t> v = header;
        v.insert(v.end(), records.begin(), records.end());
        return v;
    };
    // The top bit of 0x80 marks the last record. It has length 1 and address 0xE600, 5 bytes in
    // all, which gives 8 + 5 = 13 below.
    const std::vector<uint8_t> last{0x80, 0x01, 0xE6, 0x00, 0x00};
    std::vector<uint8_t> two =
        with({0x00, 2, 0x00, 0x00, 0xAA, 0xBB, 0x80, 0x01, 0xE6, 0x00, 0x00});
    // The free area begins right after the last record: 8 header bytes, 4 + 2 for the code record
    // and 4 + 1 for the last one give 19. In the RAM case a length of 0x3FF at 0xFF00 would end at
    // 66303, beyond 65536.
    std::vector<Case> cases{
        {"erased", {}, kFreeNotC0orC2},
        {"identity only", {0xC0}, 8},
        {"code and last record", two, 8 + 6 + 5},
        {"only the last record", with(last), 13},
        {"zero length record", with({0x00, 0x00, 0x00, 0x00}), kFreeCorrupt},
        {"stray flag bits", with({0x10, 0x01, 0x00, 0x00, 0x00}), kFreeCorrupt},
        {"record past the end of RAM", with({0x03, 0xFF, 0xFF, 0x00}), kFreeCorrupt},
    };
    for (const Case& c : cases) {
        // Bytes behind the case's own stay 0xFF, so the empty case starts with neither 0xC0 nor
        // 0xC2.
        Eeprom::Image image = erased();
        std::copy(c.bytes.begin(), c.bytes.end(), image.begin());
        EXPECT_EQ(Eeprom::free_begin_of(image), c.expected) << c.what;
    }
    // Records that never reach the last one run off the end of the EEPROM.
    Eeprom::Image endless = erased();
    endless[0] = 0xC2;
    // Length 0x03FC is 1020, so records sit 1024 bytes apart from offset 8. The 64th starts at
    // 64520 and would end at 65544, past the 65536 bytes. Address 0 keeps the load range inside
    // RAM, so running off the EEPROM is the one thing wrong.
    for (size_t at = 8; at + 4 <= endless.size(); at += 4 + 1020) {
        endless[at] = 0x03;
        endless[at + 1] = 0xFC;
        endless[at + 2] = 0x00;
        endless[at + 3] = 0x00;
    }
    EXPECT_EQ(Eeprom::free_begin_of(endless), kFreeOverflow);
}

TEST(EepromFile, CreatedErasedKeptAndSizeChecked) {
    wire::TempFolder folder;
    std::string path = folder.file("eeprom.bin");
    std::string error;
    {
        // The block ends this object's life before the file is read back from disk.
        Eeprom e;
        ASSERT_TRUE(e.open_file(path, error)) << error;
        uint8_t data[3] = {1, 2, 3};
        // Three bytes at 65533 end exactly on the last byte, 65535. One address higher the write
        // would cross the end and is refused.
        ASSERT_TRUE(e.write(65533, data, 3));
        EXPECT_FALSE(e.write(65534, data, 3));
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bytes.size(), 65536u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[65535], 3);
    Eeprom again;
    ASSERT_TRUE(again.open_file(path, error));
    EXPECT_EQ(again.contents()[65534], 2);

    // The temporary stream closes at the end of the statement, so the three bytes are on file
    // before open_file looks at the size.
    std::ofstream(folder.file("short.bin"), std::ios::binary) << "abc";
    Eeprom bad;
    EXPECT_FALSE(bad.open_file(folder.file("short.bin"), error));
    EXPECT_NE(error.find("65536"), std::string::npos);
}

TEST(BoardModel, ReadyComesAfterTheDelayOfSimulatedTime) {
    Board b(20.0);
    EXPECT_FALSE(b.logic().ready());
    // Before the board is ready page 33 gets no answer, while page 131 already returns data.
    EXPECT_EQ(read_page(b, 33).kind, ControlAnswer::Kind::None);
    EXPECT_EQ(read_page(b, 131, 64).kind, ControlAnswer::Kind::Data);
    b.advance_sim(199 * ms);
    EXPECT_FALSE(b.logic().ready());
    // A millisecond divided by 20 is 50000 ns of real time; the extra nanosecond carries the
    // simulated clock just past 200 ms.
    b.advance_real(1 * ms / 20 + 1); // 1 ms simulated at speed 20
    EXPECT_TRUE(b.logic().ready());
    EXPECT_EQ(read_page(b, 33).kind, ControlAnswer::Kind::Data);

    // Held in reset it stays not ready, however long.
    ASSERT_EQ(write_page(b, 128, {0, 0, 1, 0}).kind, ControlAnswer::Kind::Data);
    b.advance_sim(5000 * ms);
    EXPECT_EQ(b.logic().state(), BoardLogic::State::InReset);
    // Clearing the third byte lets go of the reset. The delay then starts afresh: the 5000 ms
    // spent in reset do not count, and a full 200 ms is needed again.
    ASSERT_EQ(write_page(b, 128, {0, 0, 0, 0}).kind, ControlAnswer::Kind::Data);
    b.advance_sim(200 * ms);
    EXPECT_TRUE(b.logic().ready());
}

TEST(BoardModel, BulkDataMovesAtTheBusRate) {
    Board b;
    b.advance_sim(200 * ms);
    // The rate is in bytes per second, so 50 ms should move about 50000 of the 100000 bytes.
    ASSERT_EQ(b.set_knob("usb_rate", 1000000), "");
    ASSERT_EQ(write_page(b, 57, {0, 0, 0x80, 0}).kind, ControlAnswer::Kind::Data);
    uint64_t id = b.chip().submit_out(std::vector<uint8_t>(100000, 7));
    b.advance_sim(50 * ms);
    // Half the data is already in the FIFO, but a transfer is reported complete only when all of
    // it has been taken.
    EXPECT_TRUE(b.chip().take_completed().empty());
    // The tolerance is 2048 bytes plus a tenth of the expected fill.
    EXPECT_NEAR(b.fifo().fill(), 50000, 2048 + 5000);
    // This brings the total to 110 ms, past the 100 ms the whole transfer needs.
    b.advance_sim(60 * ms);
    auto done = b.chip().take_completed();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].id, id);
    EXPECT_EQ(done[0].taken, 100000u);
    EXPECT_EQ(b.fifo().fill(), 100000u);
}

TEST(BoardModel, BusRateCountsRealTimeWhateverTheClockSpeed) {
    Board b(10.0);
    b.advance_sim(200 * ms);
    ASSERT_EQ(b.set_knob("usb_rate", 1000000), "");
    ASSERT_EQ(write_page(b, 57, {0, 0, 0x80, 0}).kind, ControlAnswer::Kind::Data);
    (void)b.chip().submit_out(std::vector<uint8_t>(100000, 7));
    b.advance_sim(100 * ms); // 10 ms of real time
    // At speed 10 the 100 simulated ms are 10 real ms, and 1000000 bytes per second then gives
    // 10000 bytes. Counting simulated time would give the full 100000.
    EXPECT_NEAR(b.fifo().fill(), 10000, 2048 + 1000);
}

TEST(BoardModel, FifoFlagsFollowTheFill) {
    Fifo f;
    ASSERT_TRUE([&] {
        std::string error;
        return f.set_knob("fifo_size", 8192, error) && error.empty();
    }());
    std::vector<uint8_t> data(8192, 1);
    uint8_t page[4];
    struct Case {
        uint32_t fill;
        uint8_t status;
    };
    // The status bits follow the fill: 0x80 when empty, 0x20 above half and 0x40 in addition when
    // full. Exactly half, 4096 of 8192, sets none of them; one byte more sets 0x20.
    for (Case c : {Case{0, 0x80}, Case{4096, 0x00}, Case{4097, 0x20}, Case{8192, 0x60}}) {
        f.clear();
        EXPECT_EQ(f.push(data.data(), c.fill), c.fill);
        f.read_page(page);
        EXPECT_EQ(page[0], c.status) << c.fill;
    }
    // The last case left the FIFO full, so push takes nothing and returns 0.
    EXPECT_EQ(f.push(data.data(), 1), 0u);
    std::string error;
    // With this knob on, the full FIFO still accepts all 100 bytes, and the full bit disappears
    // while the above-half bit stays.
    f.set_knob("fifo_never_fills", 1, error);
    EXPECT_EQ(f.push(data.data(), 100), 100u);
    f.read_page(page);
    EXPECT_EQ(page[0], 0x20);
}

TEST(BoardModel, HeldCpuAnswersNoPageAndReleaseRestartsIt) {
    Board b;
    // Time runs before the hold so that the tick count read at the end can tell a restart from a
    // CPU that simply carried on.
    b.advance_sim(300 * ms);
    uint8_t hold = 1, run = 0;
    // Request 0xA0 writes chip memory, and bit 0 of 0xE600 holds the CPU in reset. The chip
    // answers this request itself, which is why the release below works while no page does.
    ASSERT_EQ(b.chip().control({0x40, 0xA0, 0xE600, 0, 1}, &hold, 1).kind,
              ControlAnswer::Kind::Data);
    EXPECT_EQ(read_page(b, 131, 64).kind, ControlAnswer::Kind::None);
    EXPECT_EQ(read_page(b, 128).kind, ControlAnswer::Kind::None);
    b.advance_sim(10 * ms);
    ASSERT_EQ(b.chip().control({0x40, 0xA0, 0xE600, 0, 1}, &run, 1).kind,
              ControlAnswer::Kind::Data);
    std::string ipl;
    ASSERT_TRUE(b.get("ipl_count", ipl));
    // One start when the board was made and one on release.
    EXPECT_EQ(ipl, "2");
    auto status = read_page(b, 131, 64);
    ASSERT_EQ(status.data.size(), 64u);
    EXPECT_EQ(get_be32(status.data.data() + 33), 0u); // ticks since the new start
}

TEST(BoardModel, LaterDeviceTakesOverAPage) {
    PageRegistry registry;
    PageHandler first, second;
    first.read = [](uint8_t* out) { out[0] = 1; };
    second.read = [](uint8_t* out) { out[0] = 2; };
    registry.add(36, first);
    registry.add(36, second);
    uint8_t page[4] = {};
    // The second handler replaces the first under the same number, so ids lists 36 once.
    registry.find(36)->read(page);
    EXPECT_EQ(page[0], 2);
    EXPECT_EQ(registry.ids(), std::vector<uint8_t>{36});
}

TEST(BoardModel, EepromImagesOfAnErasedAndACalibratedEngine) {
    Board b;
    // Both lengths are given in micrometres and checked in the image in other units: 265500 comes
    // back as 265.5 and 651000 as 32550 steps of 20.
    ASSERT_EQ(b.set_knob("switch_separation_um", 651000), "");
    ASSERT_EQ(b.set_knob("drum_radius_um", 265500), "");
    ASSERT_EQ(b.set_knob("eeprom_image", 2), "");
    // This is a reference to the live contents, so the checks after later knob changes see the new
    // bytes without fetching again.
    const auto& e = b.eeprom().contents();
    // Image fields are little-endian and may sit at odd offsets, so they are put together from
    // bytes; f64 copies the bits with memcpy for the same reason.
    auto u16 = [&](uint32_t a) { return static_cast<uint32_t>(e[a] | e[a + 1] << 8); };
    auto u32 = [&](uint32_t a) { return u16(a) | u16(a + 2) << 16; };
    auto f64 = [&](uint32_t a) {
        uint64_t bits = static_cast<uint64_t>(u32(a)) | static_cast<uint64_t>(u32(a + 4)) << 32;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    };
    const uint32_t image = 0xFCA0;
    EXPECT_TRUE(std::equal(kEngineGuid.begin(), kEngineGuid.end(), e.begin() + image));
    EXPECT_EQ(u32(image + 16), 2u); // class version
    EXPECT_EQ(u32(image + 20), 1u); // engine
    EXPECT_EQ(u32(image + 24), 8u); // sub-class version
    EXPECT_EQ(f64(image + 41), 265.5);
    EXPECT_EQ(f64(image + 49), 688.0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data() + image + 89)), "Zt");
    EXPECT_EQ(u16(image + 161), 20u);
    EXPECT_EQ(u16(image + 171), 0xFFFEu);
    EXPECT_EQ(u16(image + 181), 3u);
    EXPECT_EQ(f64(image + 188), 10.0);
    EXPECT_EQ(f64(image + 205), 12.0);
    EXPECT_EQ(e[image + 221], 1);
    EXPECT_EQ(u16(0xFF20), 32550u); // 651 mm in 20 um
    EXPECT_TRUE(std::equal(kEngineGuid.begin(), kEngineGuid.end(), e.begin() + 0xFFEE));
    EXPECT_EQ(e[0xFFFE], 0x01); // limits learned
    // Both register bars marked calibrated, their other flags kept.
    EXPECT_EQ(e[image + 204], 0);
    ASSERT_EQ(b.set_knob("register_bars_calibrated", 1), "");
    // Bit 0x02 is added to each flag byte: 0x00 becomes 0x02 and 0x01 becomes 0x03. The double
    // right behind the first flag byte must not change.
    EXPECT_EQ(e[image + 204], 0x02);
    EXPECT_EQ(e[image + 221], 0x03);
    EXPECT_EQ(f64(image + 205), 12.0);

    ASSERT_EQ(b.set_knob("eeprom_image", 1), "");
    EXPECT_TRUE(std::all_of(e.begin(), e.end(), [](uint8_t v) { return v == 0xFF; }));
    EXPECT_NE(b.set_knob("eeprom_image", 4), "");

    // The write count is the knob's; image 3 zeroes the 41-byte header only.
    ASSERT_EQ(b.set_knob("eeprom_writes", 99991), "");
    // Image 1 erased everything, so image 2 is written again before image 3 is tried on top of it.
    ASSERT_EQ(b.set_knob("eeprom_image", 2), "");
    // The count fills bytes 37 to 40, the end of the 41-byte header, so image 3 clears it too. The
    // field at 41 is the first to survive.
    EXPECT_EQ(u32(image + 37), 99991u);
    ASSERT_EQ(b.set_knob("eeprom_image", 3), "");
    EXPECT_TRUE(
        std::all_of(e.begin() + image, e.begin() + image + 41, [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(f64(image + 41), 265.5);
    EXPECT_TRUE(std::equal(kEngineGuid.begin(), kEngineGuid.end(), e.begin() + 0xFFEE));
    EXPECT_NE(b.set_knob("eeprom_writes", -1), "");
}

TEST(BoardModel, OperatorScriptsMoveTheInputsOnTheBoardClock) {
    Board b;
    b.advance_sim(200 * ms);
    ASSERT_EQ(b.set_knob("operator_step_ms", 100), "");
    // The knob answers in decimal text. Bit 0x80 is the closed cover, 0x40 the switch, and the low
    // six bits are the pins.
    auto inputs = [&] {
        std::string v;
        EXPECT_TRUE(b.get("io.inputs", v));
        return std::stoi(v);
    };
    std::string error;
    ASSERT_TRUE(b.operator_script().start("load", error)) << error;
    // The checks fall between the 100 ms steps, here at 1, 151, 451, 551, 651 and 751 ms, so none
    // lands on the moment an input changes.
    b.advance_sim(1 * ms);
    EXPECT_EQ(inputs(), 0x00); // cover opened
    b.advance_sim(150 * ms);
    EXPECT_EQ(inputs(), 0x40); // the switch held down
    b.advance_sim(300 * ms);
    EXPECT_EQ(inputs(), 0x40); // a press lasts 400 ms
    b.advance_sim(100 * ms);
    EXPECT_EQ(inputs(), 0x00);
    b.advance_sim(100 * ms);
    EXPECT_EQ(inputs(), 0x07); // plate against bar 0
    b.advance_sim(100 * ms);
    EXPECT_EQ(inputs(), 0x87); // cover closed
    EXPECT_EQ(read_page(b, 128).data[0], 0x87);

    ASSERT_TRUE(b.operator_script().start("unload", error));
    b.advance_sim(150 * ms);
    EXPECT_EQ(inputs(), 0x07);
    b.advance_sim(100 * ms);
    EXPECT_EQ(inputs(), 0x00);
    b.advance_sim(100 * ms);
    EXPECT_EQ(inputs(), 0x80);

    // 56 is 0x38; with the cover still closed (0x80) and the switch on (0x40) that makes 0xF8. The
    // check at 20 ms comes after the 10 ms wait.
    ASSERT_TRUE(b.operator_script().start("pins=56,wait=10,switch=1", error));
    b.advance_sim(20 * ms);
    EXPECT_EQ(inputs(), 0xF8);
    ASSERT_TRUE(b.operator_script().start("switch=0,press=50", error)) << error;
    b.advance_sim(30 * ms);
    EXPECT_EQ(inputs() & 0x40, 0x40);
    b.advance_sim(40 * ms);
    EXPECT_EQ(inputs() & 0x40, 0x00);
    // Pins go up to 63, because 64 would be the switch's bit. A step without its value, an unknown
    // step, an empty script and a press of zero length are refused as well.
    for (const char* bad :
         {"pins=64", "cover=2", "wait", "jump", "wait=-1", "", "press=0", "press=", "press=x"})
        EXPECT_FALSE(b.operator_script().start(bad, error)) << bad;
}

TEST(BoardModel, EveryListedKnobIsKnown) {
    Board b;
    for (const std::string& name : b.knob_names()) {
        if (name == "speed") continue; // the control channel sets the clock itself
        // The value 1 may be out of range for a knob; such a refusal passes, and just the
        // unknown-name error fails the test.
        std::string error = b.set_knob(name, 1);
        EXPECT_EQ(error.find("unknown knob"), std::string::npos) << name;
    }
}

} // namespace
