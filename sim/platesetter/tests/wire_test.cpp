// The board as a separate process, driven over its socket with frames built
// by hand, and over its control channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "wire_client.h"

using namespace wire;

namespace {

// Byte k of a test stream: the byte k has at position k mod 4 of a
// big-endian 32-bit word, so any block can be checked by its position.
uint8_t pattern_byte(uint32_t k) {
    // The shift counts down as k rises within a word: k % 4 of 0 shifts by 24, 3 by 0. Positions
    // 0x100 to 0x103 therefore give 00 00 01 03, which the RAM test compares with a dump.
    return static_cast<uint8_t>(k >> (8 * (3 - k % 4)));
}
// start is a position in the stream, not a seed, so blocks made in separate calls join without a
// seam: pattern(0, n) followed by pattern(n, n) equals pattern(0, 2 * n). Tests use this to check
// data that crosses the wire in several transfers.
std::vector<uint8_t> pattern(uint32_t start, uint32_t n) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = pattern_byte(start + i);
    return v;
}
// Reads p[at] and p[at + 1] without a bounds check, so the caller has to know the payload is long
// enough.
uint16_t be16(const std::vector<uint8_t>& p, size_t at) {
    return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}
uint32_t be32(const std::vector<uint8_t>& p, size_t at) {
    return static_cast<uint32_t>(be16(p, at)) << 16 | be16(p, at + 2);
}

// FIFO control byte (page 57, byte 2): RunFifo, mode and the endpoint wired
// to the FIFO (EP6 for emptying into USB, else EP2).
uint8_t fifo_control(uint8_t mode, bool run = true) {
    // The mode sits in bits 5 and 6, so it has to stay within 0 to 3 or it would run into the run
    // bit. With run set, mode 0 gives 0x80, mode 1 gives 0xA4 (0x80, 0x20 and 2 << 1 for EP6) and
    // mode 3 gives 0xE0.
    return static_cast<uint8_t>((run ? 0x80 : 0) | mode << 5 | (mode == 1 ? 2 << 1 : 0));
}

// Each test gets a fresh fixture, so it has its own folder, socket, EEPROM file and board process,
// and nothing a test sets on the board reaches the next one. client_ speaks the USB-like frame
// protocol, while control_ sets knobs and looks inside the board without going through its USB
// side.
class WireTest : public ::testing::Test {
protected:
    void SetUp() override { start_board(); }

    // The ASSERT macros return from this helper, not from its caller. When it runs from SetUp a
    // failure still keeps the test body from running, but a test that calls it again carries on
    // after a failure. The speed of 20 makes board time run 20 times as fast as the wall clock, so
    // a 50 ms sleep is 1 s on the board.
    void start_board(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--socket", socket_, "--eeprom", eeprom_, "--speed", "20"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(board_.start(args));
        client_ = std::make_unique<Client>(socket_);
        ASSERT_TRUE(client_->connected());
        // The board closes a connection whose first request comes before the hello, so this has to
        // precede every other use of client_.
        ASSERT_EQ(client_->hello(), kOk);
        control_ = std::make_unique<Control>(socket_ + ".ctl");
    }
    // Stops the process and starts another on the same socket and EEPROM paths. What the new board
    // still knows can only have come from the EEPROM file; RAM and page contents start over. Both
    // connections are dropped first, since they belong to the old process.
    void restart_board() {
        client_.reset();
        control_.reset();
        ASSERT_EQ(board_.stop(), 0);
        start_board();
    }

    // Polls bit 2 of byte 2 of page 128, the ready bit, up to 500 times with 5 ms between, so
    // about 2.5 s plus the time of the reads. Page 128 can be polled because it is answered while
    // the board is not ready; pages of the board logic, such as 33 or 57, stay silent until then.
    void wait_ready() {
        for (int i = 0; i < 500; ++i) {
            auto f = client_->read_page(128);
            ASSERT_TRUE(f && f->value == kOk && f->payload.size() == 4);
            if (f->payload[2] & 0x04) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FAIL() << "the board never became ready";
    }

    // True when a request stays unanswered: it is still pending when
    // cancelled, and the cancel is answered with CANCELLED first.
    bool unanswered(uint32_t tag) {
        // Any frame that arrives within 100 ms counts as an answer, whatever its tag, so no other
        // request of client_ may be outstanding here. On success both the cancelled request's
        // frame and the cancel's own frame have been read, and the connection is ready for the
        // next request.
        if (client_->receive(100)) return false;
        uint32_t cancel = client_->new_tag();
        client_->send_frame(kCancel, 0, cancel, tag);
        auto first = client_->receive();
        auto second = client_->receive();
        return first && first->tag == tag && first->value == kCancelled && second &&
               second->tag == cancel && second->value == kOk;
    }

    void set_fifo(uint8_t control) {
        auto f = client_->write_page(57, {0, 0, control, 0});
        ASSERT_TRUE(f && f->value == kOk);
    }
    // Sets bit 4 of the control byte and clears it again. The second write also leaves RunFifo off
    // and the mode 0, so a test has to call set_fifo once more before data moves.
    void reset_fifo() {
        set_fifo(0x10);
        set_fifo(0);
    }
    // Gives an empty vector when no frame comes. Byte 0 holds the flags the tests look at: 0x80
    // empty, 0x40 full, 0x20 more than half full.
    std::vector<uint8_t> page57() {
        auto f = client_->read_page(57);
        return f ? f->payload : std::vector<uint8_t>{};
    }

    // Takes the next frame on the connection as the answer without comparing tags, so it must not
    // be used while another request of client_ is pending. The payload of a write's answer is not
    // data but the count of bytes moved, read with get32. A timeout gives a default Frame.
    Frame bulk_out(const std::vector<uint8_t>& data, int wait_ms = 5000) {
        uint32_t tag = client_->new_tag();
        client_->send_frame(kBulkOut, 0x02, tag, 0, data);
        auto f = client_->receive(wait_ms);
        return f ? *f : Frame{};
    }
    // The last field of the request carries the number of bytes wanted, and the answer's payload
    // is the data itself. As in bulk_out, the next frame is taken as the answer.
    Frame bulk_in(uint32_t wanted, int wait_ms = 5000) {
        uint32_t tag = client_->new_tag();
        client_->send_frame(kBulkIn, 0x86, tag, wanted);
        auto f = client_->receive(wait_ms);
        return f ? *f : Frame{};
    }

    // The order of these members matters: socket_ and eeprom_ are built from folder_, which
    // therefore has to come first. Destruction runs the other way, so the connections close first,
    // then the board object goes, and the folder goes last.
    TempFolder folder_;
    std::string socket_ = folder_.file("board.sock");
    std::string eeprom_ = folder_.file("eeprom.bin");
    BoardProcess board_;
    std::unique_ptr<Client> client_;
    std::unique_ptr<Control> control_;
};

TEST_F(WireTest, HelloIsRequiredFirstAndVersionChecked) {
    Client other(socket_);
    // A refused version stalls but leaves the connection open, so the same client can say hello
    // again with version 1.
    EXPECT_EQ(other.hello(2), kStall);
    EXPECT_EQ(other.hello(1), kOk);

    Client rude(socket_);
    rude.send_control(0x80, 8, 0, 0, 1);
    EXPECT_FALSE(rude.receive(2000));
    EXPECT_TRUE(rude.closed());
}

TEST_F(WireTest, DescriptorsDescribeOneInterfaceWithTwoBulkEndpoints) {
    // Descriptor requests carry the type in the high byte of wValue and the index in the low byte.
    // Device descriptor indexes 0 and 1 are both answered, while index 2 stalls further down.
    for (uint16_t index : {0, 1}) {
        auto d = client_->control(0x80, 6, static_cast<uint16_t>(0x0100 | index), 0, 256);
        ASSERT_TRUE(d && d->value == kOk);
        ASSERT_EQ(d->payload.size(), 18u);
        EXPECT_EQ(d->payload[0], 18);
        EXPECT_EQ(d->payload[1], 1);
        EXPECT_EQ(d->payload[16], 3); // iSerialNumber
        EXPECT_EQ(d->payload[17], 1); // one configuration
    }
    // Type 6 is the device qualifier, which tells what the device would be at its other speed. It
    // is 10 bytes long, and its byte 8 is the number of configurations.
    auto q = client_->control(0x80, 6, 0x0601, 0, 256);
    ASSERT_TRUE(q && q->value == kOk);
    ASSERT_EQ(q->payload.size(), 10u);
    EXPECT_EQ(q->payload[1], 6);
    EXPECT_EQ(q->payload[8], 1);

    struct Case {
        uint8_t type;
        uint16_t packet;
    };
    // Type 2 is the configuration at the current speed and type 7 the one at the other speed.
    // Their bulk packets are 512 bytes at high speed and 64 at full speed; the rest checked here
    // is the same for both.
    for (Case c : {Case{2, 512}, Case{7, 64}}) {
        auto f = client_->control(0x80, 6, static_cast<uint16_t>(c.type << 8 | 1), 0, 256);
        ASSERT_TRUE(f && f->value == kOk);
        const auto& p = f->payload;
        // 9 bytes of configuration, 9 of interface and two endpoints of 7 make 32. The total
        // length in bytes 2 and 3 is little-endian, unlike the vendor pages, which are big-endian.
        ASSERT_EQ(p.size(), 32u);
        EXPECT_EQ(p[1], c.type);
        EXPECT_EQ(p[2] | p[3] << 8, 32);
        EXPECT_EQ(p[4], 1);  // one interface
        EXPECT_EQ(p[10], 4); // interface descriptor
        EXPECT_EQ(p[13], 2); // two endpoints
        // Walk the endpoints by their own lengths, within what came.
        std::vector<uint8_t> addresses;
        // Offset 18 is just past the configuration and interface descriptors. The walk visits 18
        // and 25 and ends at 32. The ASSERT on the length also keeps a zero length byte from
        // looping here for good.
        for (size_t at = 18; at + 7 <= p.size(); at += p[at]) {
            ASSERT_EQ(p[at], 7);
            EXPECT_EQ(p[at + 1], 5);
            EXPECT_EQ(p[at + 3], 2); // bulk
            EXPECT_EQ(p[at + 4] | p[at + 5] << 8, c.packet);
            addresses.push_back(p[at + 2]);
        }
        EXPECT_EQ(addresses, (std::vector<uint8_t>{0x02, 0x86}));
    }

    auto languages = client_->control(0x80, 6, 0x0300, 0, 256);
    ASSERT_TRUE(languages);
    EXPECT_EQ(languages->payload, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    auto serial = client_->control(0x80, 6, 0x0303, 0x0409, 256);
    ASSERT_TRUE(serial);
    // A string descriptor has a header of 2 bytes followed by UTF-16 units of 2 bytes each, so the
    // 10 units of the serial number make 22.
    EXPECT_EQ(serial->payload.size(), 22u);
    EXPECT_EQ(serial->payload[0], 22);
    // String index 4, the one after the serial number, is answered with a bare header, an empty
    // string, where unknown descriptors of other types stall.
    auto end = client_->control(0x80, 6, 0x0304, 0x0409, 256);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->payload, (std::vector<uint8_t>{2, 3}));

    // A short wLength gets the start only; unknown descriptors stall.
    auto head = client_->control(0x80, 6, 0x0201, 0, 9);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->payload.size(), 9u);
    EXPECT_EQ(client_->control(0x80, 6, 0x0102, 0, 18)->value, kStall);
    EXPECT_EQ(client_->control(0x80, 6, 0x0801, 0, 18)->value, kStall);
}

TEST_F(WireTest, GetAndSetConfiguration) {
    // The board comes up already configured: this reads 1 before any SET_CONFIGURATION has been
    // sent. Value 0 is accepted too and reads back as 0, while 5 stalls.
    EXPECT_EQ(client_->control(0x80, 8, 0, 0, 1)->payload, std::vector<uint8_t>{1});
    EXPECT_EQ(client_->control(0x00, 9, 0, 0, 0)->value, kOk);
    EXPECT_EQ(client_->control(0x80, 8, 0, 0, 1)->payload, std::vector<uint8_t>{0});
    EXPECT_EQ(client_->control(0x00, 9, 5, 0, 0)->value, kStall);
    EXPECT_EQ(client_->control(0x00, 9, 1, 0, 0)->value, kOk);
    EXPECT_EQ(control_->get("config"), "1");
}

TEST_F(WireTest, ChipStatusPageIsBigEndianAndLive) {
    auto first = client_->read_page(131, 64);
    ASSERT_TRUE(first && first->value == kOk);
    const auto& p = first->payload;
    ASSERT_EQ(p.size(), 64u);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(p[i] >= '0' && p[i] <= '9');
    EXPECT_EQ(p[11], 1);                              // chip revision
    EXPECT_EQ(be16(p, 13), 1);                        // erased EEPROM: not C0 or C2
    EXPECT_EQ(static_cast<int16_t>(be16(p, 37)), 50); // 25 degrees
    // The knob takes the page's own unit, half degrees, so -7 appears on the page as -7 and stands
    // for -3.5 degrees. It travels over the control channel, so it does not become the last setup
    // packet that the page reports.
    ASSERT_EQ(control_->ask("knob temperature -7"), "ok");
    // At speed 20 this is 400 ms of board time, or 6400 ticks of 62500 ns, so the tick count is
    // sure to have moved on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto second = client_->read_page(131, 64);
    ASSERT_TRUE(second);
    EXPECT_GT(be32(second->payload, 33), be32(p, 33)); // ticks since IPL
    EXPECT_EQ(static_cast<int16_t>(be16(second->payload, 37)), -7);
    // The setup packet of the request before: the first page read.
    std::vector<uint8_t> setup(second->payload.begin() + 51, second->payload.begin() + 59);
    // The fields are little-endian: request type 0xC0, request 0xB0, wValue 131, wIndex 0, wLength
    // 64. Another USB request from client_ between the two page reads would show up here instead.
    EXPECT_EQ(setup, (std::vector<uint8_t>{0xC0, 0xB0, 131, 0, 0, 0, 64, 0}));
}

TEST_F(WireTest, PagesReadBackWhatWasWritten) {
    wait_ready();
    // Table of writable pages: written and read again (set-up pages keep
    // only their fields).
    struct Case {
        uint8_t page;
        std::vector<uint8_t> written, read;
    };
    // Writing all ones reads back as the mask of the bits a page keeps: page 38 keeps 7F 1F 0F 07.
    // On page 32 the byte 0x34 is lost whole and 0x56 comes back as 0x46, without bit 4, while
    // page 35 keeps every bit.
    for (const Case& c : std::vector<Case>{
             {32, {32, 0x12, 0x34, 0x56}, {32, 0x12, 0x00, 0x46}},
             {35, {35, 0x12, 0x34, 0x56}, {35, 0x12, 0x34, 0x56}},
             {38, {0xFF, 0xFF, 0xFF, 0xFF}, {0x7F, 0x1F, 0x0F, 0x07}},
             {56, {0xFF, 0xFF, 0xFF, 0xFF}, {0x7F, 0x00, 0x07, 0xFF}},
         }) {
        ASSERT_EQ(client_->write_page(c.page, c.written)->value, kOk) << int(c.page);
        EXPECT_EQ(client_->read_page(c.page)->payload, c.read) << int(c.page);
    }
    std::vector<uint8_t> program(64, 0);
    program[2] = 21;
    ASSERT_EQ(client_->write_page(132, program)->value, kOk);
    auto back = client_->read_page(132, 64)->payload;
    ASSERT_EQ(back.size(), 64u);
    // The first two bytes of page 132 are left out of the comparison; the other 62 have to come
    // back as written.
    EXPECT_TRUE(std::equal(back.begin() + 2, back.end(), program.begin() + 2));

    // The video format page selects a register, writes it, reads it back.
    ASSERT_EQ(client_->write_page(58, {7, 0x00, 0x01, 0x23})->value, kOk);
    // Bit 7 of byte 0 selects a register for reading without writing it. Both selecting writes
    // carry zero data, yet register 7 still reads 0x000123 afterwards. Going by way of register 0
    // shows that the read follows the selection and not the last value written.
    ASSERT_EQ(client_->write_page(58, {0x80 | 0, 0, 0, 0})->value, kOk);
    EXPECT_EQ(client_->read_page(58)->payload, (std::vector<uint8_t>{0, 0, 0, 0}));
    ASSERT_EQ(client_->write_page(58, {0x80 | 7, 0, 0, 0})->value, kOk);
    EXPECT_EQ(client_->read_page(58)->payload, (std::vector<uint8_t>{7, 0x00, 0x01, 0x23}));

    // Unknown pages and wrong lengths stall.
    EXPECT_EQ(client_->read_page(40)->value, kStall);
    EXPECT_EQ(client_->read_page(131, 4)->value, kStall);
    EXPECT_EQ(client_->read_page(57, 64)->value, kStall);
}

TEST_F(WireTest, HardwareResetClearsResetFlagAndReadinessReturns) {
    wait_ready();
    // Sets the flag in byte 3 so that its clearing can be seen. The reset below has to bring it to
    // 0, and it has to stay 0 once the reset is released.
    ASSERT_EQ(client_->write_page(59, {0, 0, 0, 0x80})->value, kOk);
    EXPECT_EQ(client_->read_page(59)->payload[3], 0x80);

    ASSERT_EQ(client_->write_page(128, {0, 0, 0x01, 0})->value, kOk);
    auto held = client_->read_page(128)->payload;
    EXPECT_EQ(held[2] & 0x07, 0x03); // ForceHardwareReset, SenseReset, not ready
    EXPECT_EQ(client_->read_page(59)->payload[3], 0);
    // Pages of the board logic are not answered while it is not ready;
    // chip-local pages are.
    EXPECT_TRUE(unanswered(client_->send_control(0xC0, 0xB0, 33, 0, 4)));
    EXPECT_TRUE(unanswered(client_->send_control(0x40, 0xB0, 36, 0, 4, {0, 0x80, 0, 0})));
    EXPECT_EQ(client_->read_page(131, 64)->value, kOk);

    // Clearing the force bit releases the reset, but readiness comes back only after some board
    // time, so page 33 may not be read before wait_ready has returned.
    ASSERT_EQ(client_->write_page(128, {0, 0, 0, 0})->value, kOk);
    wait_ready();
    EXPECT_EQ(client_->read_page(59)->payload[3], 0);
    EXPECT_EQ(client_->read_page(33)->value, kOk);
}

TEST_F(WireTest, RamDownloadWithCpucsHeldAndReleased) {
    // Writes one byte to CPUCS at 0xE600 with the RAM request 0xA0: 1 holds the processor, 0 lets
    // it run. This request is served while the firmware is held, which is what makes a download
    // possible.
    auto cpucs = [&](uint8_t v) { return client_->control(0x40, 0xA0, 0xE600, 0, 1, {v}); };
    ASSERT_EQ(cpucs(1)->value, kOk);
    EXPECT_EQ(control_->get("held"), "1");
    // The firmware does not run: no page is answered, even a chip-local one.
    EXPECT_TRUE(unanswered(client_->send_control(0xC0, 0xB0, 131, 0, 64)));

    // 5000 bytes go in two requests, 4096 at address 0 and 904 at 0x1000, because a RAM request
    // for more than 4096 bytes stalls, as checked at the end of the test.
    auto program = pattern(0x100, 5000);
    std::vector<uint8_t> first(program.begin(), program.begin() + 4096);
    std::vector<uint8_t> rest(program.begin() + 4096, program.end());
    ASSERT_EQ(client_->control(0x40, 0xA0, 0x0000, 0, 4096, first)->value, kOk);
    ASSERT_EQ(client_->control(0x40, 0xA0, 0x1000, 0, 904, rest)->value, kOk);
    EXPECT_EQ(client_->control(0xC0, 0xA0, 0xE600, 0, 1)->payload, std::vector<uint8_t>{1});
    // Taken before the release, with the second reading taken after the page has been answered, so
    // the span between them covers the whole run of the new firmware. Swapping either pair would
    // make the bound below unreliable.
    std::string released_at = control_->get("clock.ns");
    ASSERT_EQ(cpucs(0)->value, kOk);
    EXPECT_EQ(control_->get("held"), "0");
    // The first start was at power-up, the second is the release just made.
    EXPECT_EQ(control_->get("ipl_count"), "2");

    auto back1 = client_->control(0xC0, 0xA0, 0x0000, 0, 4096);
    auto back2 = client_->control(0xC0, 0xA0, 0x1000, 0, 904);
    ASSERT_TRUE(back1 && back2);
    std::vector<uint8_t> back = back1->payload;
    back.insert(back.end(), back2->payload.begin(), back2->payload.end());
    EXPECT_EQ(back, program);
    EXPECT_EQ(control_->ask("dump ram 0 4"), "ok 00000103");

    // The firmware started again: its ticks count from the new start.
    auto after = client_->read_page(131, 64)->payload;
    uint64_t since = std::stoull(control_->get("clock.ns")) - std::stoull(released_at);
    // A tick is 62500 ns, so a span of 1 s allows at most 16000 ticks. A count still running from
    // power-up could exceed the bound.
    EXPECT_LE(be32(after, 33), since / 62500);
    EXPECT_EQ(client_->control(0xC0, 0xA0, 0, 0, 4097)->value, kStall);
    EXPECT_EQ(client_->control(0xC0, 0xA0, 0xFFFF, 0, 2)->value, kStall);
}

TEST_F(WireTest, EepromIsWrittenReadBackAndKeptBetweenRuns) {
    // A boot image with one code record of 16 bytes at 0x0010 and the record
    // that releases CPUCS.
    std::vector<uint8_t> image{0xC2, 0x44, 0x5A, 0x01, 0x03, 0x00, 0x01, 0x01};
    // A record starts with its length and its address, both big-endian: 0x0010 bytes to go to
    // 0x0010. With 8 bytes of header, 4 + 16 for this record and 5 for the last one, the image is
    // 33 bytes long.
    image.insert(image.end(), {0x00, 16, 0x00, 0x10});
    auto code = pattern(7, 16);
    image.insert(image.end(), code.begin(), code.end());
    // The top bit of the length marks the last record. It writes the single byte 0 to 0xE600, the
    // same release of CPUCS that a host makes after a download.
    image.insert(image.end(), {0x80, 0x01, 0xE6, 0x00, 0x00});
    ASSERT_EQ(client_->control(0x40, 0xA2, 0, 0, static_cast<uint16_t>(image.size()), image)->value,
              kOk);
    EXPECT_EQ(client_->control(0xC0, 0xA2, 0, 0, static_cast<uint16_t>(image.size()))->payload,
              image);
    // Bytes 13 and 14 of the page tell where free space begins. For this image that is 33, the
    // first byte after the last record.
    EXPECT_EQ(be16(client_->read_page(131, 64)->payload, 13), image.size());

    restart_board();
    std::ifstream file(eeprom_, std::ios::binary);
    std::vector<uint8_t> kept((std::istreambuf_iterator<char>(file)), {});
    ASSERT_EQ(kept.size(), 65536u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), kept.begin()));
    // The byte just after the image is still in the erased state, so the write went no further
    // than its own length.
    EXPECT_EQ(kept[image.size()], 0xFF);
    // The chip's loader took the code record into RAM at power-up.
    auto ram = client_->control(0xC0, 0xA0, 0x0010, 0, 16);
    EXPECT_EQ(ram->payload, code);

    // An identity-only image leaves the free space from byte 8.
    ASSERT_EQ(client_->control(0x40, 0xA2, 0, 0, 1, {0xC0})->value, kOk);
    // Only byte 0 was rewritten and the old records still follow it, yet the free space now starts
    // at 8: the identity byte decides whether records are looked for.
    EXPECT_EQ(be16(client_->read_page(131, 64)->payload, 13), 8);
    EXPECT_EQ(client_->control(0x40, 0xA2, 0xFFFF, 0, 2, {1, 2})->value, kStall);
}

// EEPROM knobs given at start write into the EEPROM file the board opens,
// whether the file is new or kept from an earlier run.
TEST_F(WireTest, EepromKnobsAtStartWriteIntoTheEepromFile) {
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        client_.reset();
        control_.reset();
        ASSERT_EQ(board_.stop(), 0);
        // Run 0 removes the file, so the board has to make a new one; run 1 finds the file run 0
        // left. The removal comes after the stop, when no board has the file in use.
        if (run == 0) std::remove(eeprom_.c_str());
        // 640000 um in units of 20 um is 32000, or 0x7D00, so the dump shows 00 and then 7d.
        start_board({"--knob", "switch_separation_um=640000", "--knob", "eeprom_image=2"});
        // The switch distance (20 um units, low byte first) and the learned flag.
        EXPECT_EQ(control_->ask("dump eeprom 65312 2"), "ok 007d");
        EXPECT_EQ(control_->ask("dump eeprom 65534 1"), "ok 01");
    }
}

// A serial number given as UTF-16 units reaches the string descriptor as
// it stands, lone surrogates included.
TEST_F(WireTest, SerialNumberAsUtf16Units) {
    client_.reset();
    control_.reset();
    ASSERT_EQ(board_.stop(), 0);
    start_board({"--serial-units", "5A,44,e9,20AC,D83D,DE00,DC00,30,30,D800"});
    auto serial = client_->control(0x80, 6, 0x0303, 0x0409, 256);
    ASSERT_TRUE(serial);
    // Each unit goes out low byte first, so 20AC becomes AC 20. The pair D83D DE00 and the lone
    // DC00 and D800 pass through as plain units, without being joined or replaced.
    EXPECT_EQ(serial->payload, (std::vector<uint8_t>{22,   3,    0x5A, 0,    0x44, 0,    0xE9, 0,
                                                     0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xDC,
                                                     0x30, 0,    0x30, 0,    0x00, 0xD8}));
    EXPECT_EQ(control_->get("serial"), "ZD\\u00E9\\u20AC\\uD83D\\uDE00\\uDC0000\\uD800");
    // Anything but ten 16-bit units is refused at the start.
    for (const char* bad : {"5A,44", "5A,44,45,46,47,48,49,4A,4B,10000",
                            "5A,44,45,46,47,48,49,4A,,4B", "5A,44,45,46,47,48,49,4A,4B,4X"}) {
        // The four cases are too few units, a unit that needs more than 16 bits, an empty unit and
        // a bad hex digit. Launching the process still succeeds; the refusal shows in its exit
        // status 2. It has a socket of its own because the fixture's board is still running.
        BoardProcess other;
        ASSERT_TRUE(other.start({"--socket", folder_.file("other.sock"), "--serial-units", bad}));
        EXPECT_EQ(other.wait_exit(), 2) << bad;
    }
}

TEST_F(WireTest, FifoFillsFromUsbAndEmptiesIntoUsb) {
    wait_ready();
    reset_fifo();
    auto p = page57();
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0], 0x80); // empty only
    EXPECT_EQ(control_->get("fifo.size"), std::to_string(2 << 20));

    // 3 MiB through a 2 MiB FIFO: fill until a write stays pending, empty,
    // let the pending write finish, empty the rest; check every byte.
    set_fifo(fifo_control(0));
    const uint32_t mib = 1 << 20;
    EXPECT_EQ(get32(bulk_out(pattern(0, mib)).payload.data()), mib);
    EXPECT_EQ(get32(bulk_out(pattern(mib, mib)).payload.data()), mib);
    // 0x40 is full and 0x20 more than half full; the empty bit 0x80 has gone. A third write now
    // has no room and must wait.
    EXPECT_EQ(page57()[0], 0x60); // full and more than half full
    uint32_t pending = client_->new_tag();
    client_->send_frame(kBulkOut, 0x02, pending, 0, pattern(2 * mib, mib));
    EXPECT_FALSE(client_->receive(100));

    // Turning the FIFO round does not end the pending write. It waits while 1 MiB is read, and
    // goes on once the FIFO is set to fill again with that much room free.
    set_fifo(fifo_control(1));
    Frame first = bulk_in(mib);
    ASSERT_EQ(first.value, kOk);
    EXPECT_EQ(first.payload, pattern(0, mib));
    set_fifo(fifo_control(0));
    auto done = client_->receive();
    ASSERT_TRUE(done && done->tag == pending && done->value == kOk);
    EXPECT_EQ(get32(done->payload.data()), mib);
    set_fifo(fifo_control(1));
    // The third MiB was written after the first had been read out, so these two reads also check
    // that order is kept when the FIFO's space is used again.
    Frame second = bulk_in(mib);
    Frame third = bulk_in(mib);
    EXPECT_EQ(second.payload, pattern(mib, mib));
    EXPECT_EQ(third.payload, pattern(2 * mib, mib));
    EXPECT_EQ(page57()[0], 0x80);
}

// Sizing the FIFO from its flags: written block by block it reports full
// exactly at its size, and read back block by block it reports empty exactly
// there too. (A host that reads the flags while a block still runs sees them
// at the same marks only while the block takes longer on the bus than the
// page read: `usb_rate` sets that margin.)
TEST_F(WireTest, FlagsMarkTheFifoSizeBothWays) {
    wait_ready();
    reset_fifo();
    set_fifo(fifo_control(0));
    const uint32_t block = 1 << 19;
    uint32_t written = 0;
    while (!(page57()[0] & 0x40)) {
        // The bound of 8 blocks, 4 MiB, ends the loop if the flag is not raised. The expected run
        // is 4 blocks of 512 KiB.
        ASSERT_LT(written, 8 * block);
        Frame f = bulk_out(pattern(written, block));
        ASSERT_EQ(f.value, kOk);
        written += get32(f.payload.data());
    }
    EXPECT_EQ(written, 2u << 20);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(client_->write_page(130, {0, 0x82, 0, 0})->value, kOk);

    set_fifo(fifo_control(1));
    uint32_t read = 0;
    while (!(page57()[0] & 0x80)) {
        ASSERT_LT(read, 8 * block);
        Frame f = bulk_in(block);
        ASSERT_EQ(f.value, kOk);
        EXPECT_EQ(f.payload, pattern(read, block));
        read += static_cast<uint32_t>(f.payload.size());
    }
    EXPECT_EQ(read, written);
}

TEST_F(WireTest, PartialPacketWaitsForFlushAndBlackHoleSwallows) {
    wait_ready();
    reset_fifo();
    set_fifo(fifo_control(0));
    // 700 bytes are one full packet of 512 and 188 over. The read below asks for 1024, so neither
    // a full count nor a short packet ends it until the flush.
    ASSERT_EQ(bulk_out(pattern(0, 700)).value, kOk);
    set_fifo(fifo_control(1));
    uint32_t tag = client_->new_tag();
    client_->send_frame(kBulkIn, 0x86, tag, 1024);
    // 512 bytes go as a full packet; the rest waits in the FIFO.
    EXPECT_FALSE(client_->receive(100));
    // The flush names endpoint 6 in byte 1 and sends the 188 bytes left over as a short packet. A
    // short packet ends a bulk transfer, so the read finishes with 700 bytes instead of 1024.
    ASSERT_EQ(client_->write_page(130, {1, 6, 0, 0})->value, kOk);
    auto f = client_->receive();
    ASSERT_TRUE(f && f->tag == tag && f->value == kOk);
    EXPECT_EQ(f->payload, pattern(0, 700));

    // ForceShortFifoMode ends a read with whatever the FIFO holds.
    set_fifo(fifo_control(0));
    ASSERT_EQ(bulk_out(pattern(0, 100)).value, kOk);
    set_fifo(fifo_control(1) | 0x08);
    EXPECT_EQ(bulk_in(4096).payload.size(), 100u);

    reset_fifo();
    set_fifo(fifo_control(3));
    // 3 MiB is more than the 2 MiB FIFO could take without being emptied, so three finished writes
    // show that mode 3 stores nothing.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(bulk_out(pattern(0, 1 << 20)).value, kOk);
    EXPECT_EQ(page57()[0] & 0x80, 0x80);
    EXPECT_EQ(control_->get("fifo.fill"), "0");
}

TEST_F(WireTest, PendingBulkTransfersAreCancelledAbortedAndReset) {
    wait_ready();
    reset_fifo();
    set_fifo(fifo_control(1)); // not filling: a write stays pending
    uint32_t out = client_->new_tag();
    client_->send_frame(kBulkOut, 0x02, out, 0, pattern(0, 1 << 20));
    // Waits up to 1 s until the chip's endpoint buffers have taken 2048 bytes, four packets of
    // 512. Cancelling earlier could report a smaller count and make the check below depend on
    // timing.
    for (int i = 0; i < 200 && control_->get("ep2.bytes") != "2048"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint32_t cancel = client_->new_tag();
    client_->send_frame(kCancel, 0, cancel, out);
    auto cancelled = client_->receive();
    auto confirmed = client_->receive();
    ASSERT_TRUE(cancelled && confirmed);
    EXPECT_EQ(cancelled->tag, out);
    EXPECT_EQ(cancelled->value, kCancelled);
    EXPECT_EQ(get32(cancelled->payload.data()), 2048u); // what the chip's buffers took
    EXPECT_EQ(confirmed->value, kOk);
    // The tag was finished by the first cancel, so a second one finds no request and is answered
    // once, with kNotFound.
    client_->send_frame(kCancel, 0, client_->new_tag(), out);
    EXPECT_EQ(client_->receive()->value, kNotFound);

    uint32_t in = client_->new_tag();
    client_->send_frame(kBulkIn, 0x86, in, 4096);
    EXPECT_FALSE(client_->receive(50));
    uint32_t abort = client_->new_tag();
    // Abort names an endpoint address where cancel names a tag. The requests it ends carry
    // kAborted, not kCancelled, and their answers come before its own.
    client_->send_frame(kAbortEndpoint, 0x86, abort, 0);
    auto aborted = client_->receive();
    ASSERT_TRUE(aborted);
    EXPECT_EQ(aborted->tag, in);
    EXPECT_EQ(aborted->value, kAborted);
    EXPECT_EQ(client_->receive()->tag, abort);

    set_fifo(fifo_control(1));
    uint32_t out2 = client_->new_tag();
    client_->send_frame(kBulkOut, 0x02, out2, 0, pattern(0, 1 << 20));
    // A port reset also ends the pending write with kAborted, and its own answer comes second, so
    // two frames have to be read here.
    client_->send_frame(kResetPort, 0, client_->new_tag(), 0);
    auto reset = client_->receive();
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->tag, out2);
    EXPECT_EQ(reset->value, kAborted);
    EXPECT_EQ(client_->receive()->value, kOk);
    EXPECT_EQ(control_->get("pending.out"), "0");
}

TEST_F(WireTest, FaultNeverReady) {
    ASSERT_EQ(control_->ask("knob never_ready 1"), "ok");
    EXPECT_EQ(client_->read_page(128)->payload[2] & 0x04, 0);
    // Asserting and releasing the hardware reset normally brings readiness back; with the knob set
    // it must not, even after the time given below. Clearing the knob is then enough, without
    // another reset.
    ASSERT_EQ(client_->write_page(128, {0, 0, 1, 0})->value, kOk);
    ASSERT_EQ(client_->write_page(128, {0, 0, 0, 0})->value, kOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // 1 s simulated
    EXPECT_EQ(client_->read_page(128)->payload[2] & 0x04, 0);
    EXPECT_TRUE(unanswered(client_->send_control(0xC0, 0xB0, 57, 0, 4)));
    ASSERT_EQ(control_->ask("knob never_ready 0"), "ok");
    wait_ready();
}

TEST_F(WireTest, FaultShortEndpointZeroAnswer) {
    wait_ready();
    struct Case {
        const char* bytes;
        const char* page;
        size_t status_page_size;
        size_t fifo_page_size;
    };
    // short_ep0 is the number of bytes answered, with -1 for no fault, and short_ep0_page limits
    // the fault to one page, with -1 for every page. In the third case page 57 comes back empty
    // while page 131 keeps its 64 bytes. The status stays kOk throughout, so a host can notice the
    // fault only by the length.
    for (Case c : {Case{"0", "-1", 0, 0}, Case{"2", "-1", 2, 2}, Case{"0", "57", 64, 0},
                   Case{"-1", "-1", 64, 4}}) {
        ASSERT_EQ(control_->ask(std::string("knob short_ep0 ") + c.bytes), "ok");
        ASSERT_EQ(control_->ask(std::string("knob short_ep0_page ") + c.page), "ok");
        auto status = client_->read_page(131, 64);
        auto fifo = client_->read_page(57);
        ASSERT_TRUE(status && fifo);
        EXPECT_EQ(status->value, kOk);
        EXPECT_EQ(status->payload.size(), c.status_page_size) << c.bytes << " " << c.page;
        EXPECT_EQ(fifo->payload.size(), c.fifo_page_size) << c.bytes << " " << c.page;
    }
}

TEST_F(WireTest, FaultProtocolError) {
    wait_ready();
    EXPECT_EQ(client_->read_page(39)->payload[0] & 0x80, 0);
    ASSERT_EQ(control_->ask("knob protocol_error 1"), "ok");
    auto page = client_->read_page(39)->payload;
    EXPECT_EQ(page[0] & 0x80, 0x80);
    // The page read back has bit 7 set, and writing that 1 clears the flag. With the knob at 2 the
    // same write is accepted but the flag stays up.
    ASSERT_EQ(client_->write_page(39, page)->value, kOk);
    EXPECT_EQ(client_->read_page(39)->payload[0] & 0x80, 0);

    ASSERT_EQ(control_->ask("knob protocol_error 2"), "ok");
    ASSERT_EQ(client_->write_page(39, {0x80, 0, 0, 0})->value, kOk);
    EXPECT_EQ(client_->read_page(39)->payload[0] & 0x80, 0x80);
}

TEST_F(WireTest, FaultEepromVerifyMismatch) {
    auto data = pattern(0, 64);
    ASSERT_EQ(client_->control(0x40, 0xA2, 0x2000, 0, 64, data)->value, kOk);
    ASSERT_EQ(control_->ask("knob eeprom_verify_mismatch 1"), "ok");
    auto back = client_->control(0xC0, 0xA2, 0x2000, 0, 64)->payload;
    auto again = client_->control(0xC0, 0xA2, 0x2000, 0, 64)->payload;
    ASSERT_EQ(back.size(), 64u);
    ASSERT_EQ(again.size(), 64u);
    // The fault spoils just the last byte of the read, and differently each time, so the two reads
    // agree neither with each other nor with the data. The stored byte at 8255, which is 0x2000 +
    // 63, is still 0x3f.
    EXPECT_TRUE(std::equal(data.begin(), data.end() - 1, back.begin()));
    EXPECT_NE(back.back(), data.back());
    EXPECT_NE(again, back);
    EXPECT_NE(again, data);
    // The chip itself holds what was written.
    EXPECT_EQ(control_->ask("dump eeprom 8255 1"), "ok 3f");
}

TEST_F(WireTest, FaultFifoNeverFills) {
    wait_ready();
    ASSERT_EQ(control_->ask("knob fifo_size 65536"), "ok");
    ASSERT_EQ(control_->ask("knob fifo_never_fills 1"), "ok");
    reset_fifo();
    set_fifo(fifo_control(0));
    // The first 64 KiB fit the shrunken FIFO and the next three blocks have nowhere to go. Instead
    // of staying pending they finish with kOk and are counted as lost, 3 * 65536 bytes, with the
    // full flag down.
    for (int i = 0; i < 4; ++i) {
        Frame f = bulk_out(pattern(0, 65536));
        ASSERT_EQ(f.value, kOk);
        EXPECT_EQ(page57()[0] & 0x40, 0);
    }
    EXPECT_EQ(control_->get("fifo.lost"), std::to_string(3 * 65536));
}

// Bulk transfers that end well having moved nothing, per endpoint: bit 0
// the writes, bit 1 the reads; the other endpoint goes on as before.
TEST_F(WireTest, FaultEmptyBulk) {
    wait_ready();
    reset_fifo();
    set_fifo(fifo_control(0));
    ASSERT_EQ(control_->ask("knob empty_bulk 2"), "ok");
    Frame wrote = bulk_out(pattern(0, 4096));
    ASSERT_EQ(wrote.value, kOk);
    EXPECT_EQ(get32(wrote.payload.data()), 4096u);
    set_fifo(fifo_control(1));
    Frame read = bulk_in(512);
    EXPECT_EQ(read.value, kOk);
    EXPECT_TRUE(read.payload.empty());

    ASSERT_EQ(control_->ask("knob empty_bulk 1"), "ok");
    // The empty read before took nothing out, so this one still gets the stream from position 0.
    read = bulk_in(512);
    EXPECT_EQ(read.value, kOk);
    EXPECT_EQ(read.payload, pattern(0, 512));
    // The FIFO is set to empty here, where a write would otherwise stay pending. With bit 0 of the
    // knob set it ends at once with a count of 0 and leaves nothing queued.
    wrote = bulk_out(pattern(0, 4096));
    ASSERT_EQ(wrote.value, kOk);
    EXPECT_EQ(get32(wrote.payload.data()), 0u);
    EXPECT_EQ(control_->get("pending.out"), "0");

    EXPECT_EQ(control_->ask("knob empty_bulk 4").rfind("error", 0), 0u);
}

TEST_F(WireTest, SeveralConnectionsReachOneBoard) {
    wait_ready();
    Client other(socket_);
    ASSERT_EQ(other.hello(), kOk);
    ASSERT_EQ(client_->write_page(35, {1, 2, 3, 4})->value, kOk);
    EXPECT_EQ(other.read_page(35)->payload, (std::vector<uint8_t>{1, 2, 3, 4}));

    reset_fifo();
    // The FIFO is empty, so the read stays pending even though short mode is on; there has to be
    // some data before it can end short.
    set_fifo(fifo_control(0x01) | 0x08);
    uint32_t read = client_->new_tag();
    client_->send_frame(kBulkIn, 0x86, read, 1000);
    EXPECT_FALSE(client_->receive(50));
    // FIFO state belongs to the board, not to a connection: the second client turns the FIFO to
    // filling while the first client's read is waiting, and that read survives both changes of
    // direction.
    ASSERT_EQ(other.write_page(57, {0, 0, fifo_control(0), 0})->value, kOk);
    other.send_frame(kBulkOut, 0x02, 77, 0, pattern(5, 1000));
    auto wrote = other.receive();
    ASSERT_TRUE(wrote && wrote->tag == 77 && wrote->value == kOk);
    // The cast is needed because | yields an int, which may not be narrowed inside braces. 1000
    // bytes are 512 and 488, and short mode lets the last 488 go without a flush.
    ASSERT_EQ(other.write_page(57, {0, 0, static_cast<uint8_t>(fifo_control(1) | 0x08), 0})->value,
              kOk);
    auto got = client_->receive();
    ASSERT_TRUE(got && got->tag == read);
    EXPECT_EQ(got->payload, pattern(5, 1000));
}

TEST_F(WireTest, OversizedFrameClosesOnlyThatConnection) {
    Client bad(socket_);
    ASSERT_EQ(bad.hello(), kOk);
    // The length given is one byte over 1 MiB, with no data behind it. Exactly 1 MiB is accepted,
    // as the FIFO tests show, so the frame has to be refused on its header alone.
    bad.send_frame(kBulkOut, 0x02, 1, 0, {}, (1u << 20) + 1);
    EXPECT_FALSE(bad.receive(2000));
    EXPECT_TRUE(bad.closed());
    EXPECT_EQ(client_->read_page(131, 64)->value, kOk);
}

TEST_F(WireTest, QuitAnswersPendingRequestsWithGone) {
    wait_ready();
    reset_fifo();
    uint32_t in = client_->new_tag();
    client_->send_frame(kBulkIn, 0x86, in, 512);
    // Answered although a bulk read is pending, so the two kinds of request do not wait for each
    // other.
    uint32_t control = client_->send_control(0xC0, 0xB0, 131, 0, 64);
    EXPECT_TRUE(client_->receive()); // answered at once
    (void)control;
    ASSERT_EQ(control_->ask("knob never_ready 1"), "ok");
    uint32_t silent = client_->send_control(0xC0, 0xB0, 33, 0, 4);
    EXPECT_FALSE(client_->receive(50));
    EXPECT_EQ(control_->ask("quit"), "ok");
    std::vector<uint32_t> gone;
    for (int i = 0; i < 2; ++i) {
        auto f = client_->receive();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->value, kGone);
        gone.push_back(f->tag);
    }
    // The two answers may come in either order, so the tags are sorted first. The expected list
    // relies on new_tag giving rising values, as in was taken before silent.
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<uint32_t>{in, silent}));
    EXPECT_EQ(board_.wait_exit(), 0);
}

TEST_F(WireTest, ControlChannelRefusesWhatItDoesNotKnow) {
    EXPECT_EQ(control_->ask("ping"), "ok");
    EXPECT_EQ(control_->ask("knob no_such_knob 1").rfind("error", 0), 0u);
    EXPECT_EQ(control_->ask("knob fifo_size 12").rfind("error", 0), 0u);
    EXPECT_EQ(control_->ask("knob speed 0").rfind("error", 0), 0u);
    EXPECT_EQ(control_->ask("get nothing").rfind("error", 0), 0u);
    EXPECT_EQ(control_->ask("dump ram 65535 2").rfind("error", 0), 0u);
    EXPECT_EQ(control_->ask("fly").rfind("error", 0), 0u);
    // The 4 bytes of the page come as 8 hex digits.
    EXPECT_EQ(control_->get("page.128").size(), 8u);
}

} // namespace

// This and the tests below stand outside the unnamed namespace, but they can still name WireTest
// and the helpers because they are in the same file.
TEST_F(WireTest, PageStreamedOverTheWireIsCapturedWhereTheControlChannelSays) {
    wait_ready();
    const std::string capture = folder_.file("page.pbm");
    ASSERT_EQ(control_->ask("capture " + capture), "ok");
    EXPECT_EQ(control_->get("video.capture"), capture);
    EXPECT_EQ(control_->ask("trace " + folder_.file("trace.txt")), "ok");
    EXPECT_EQ(control_->ask("operator pins=7,wait=1,cover=1"), "ok");
    EXPECT_EQ(control_->ask("operator pins=99").substr(0, 6), "error ");
    EXPECT_EQ(control_->ask("trace " + folder_.file("missing/trace.txt")).substr(0, 6), "error ");
    ASSERT_EQ(control_->ask("knob spinner_spinup_ms 0"), "ok");
    // 600 revolutions a second: scale factor 42667.
    ASSERT_EQ(client_->write_page(36, {0, 0xC0, 0xA6, 0x6B})->value, kOk);
    // Pre-image 2, top 1, 64 image lines, bottom 1; margins 1 byte; 512 bytes a line.
    const uint32_t geometry[] = {2, 1, 64, 1, 1, 512, 1, 0};
    // Writes registers 0 to 7 through page 58 with bit 7 of the first byte clear. The value goes
    // big-endian into the last two bytes, so 512 is sent as 2, 0.
    for (uint8_t id = 0; id < 8; ++id)
        ASSERT_EQ(client_
                      ->write_page(58, {id, 0, static_cast<uint8_t>(geometry[id] >> 8),
                                        static_cast<uint8_t>(geometry[id])})
                      ->value,
                  kOk);
    reset_fifo();
    set_fifo(0x80 | 2 << 5);
    std::vector<uint8_t> data(64 * 512);
    // Every byte of a line holds the line's number, so a shifted line in the capture shows by its
    // value. The 32 KiB fit the FIFO, so the write finishes before the page is started through
    // page 129.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i / 512);
    EXPECT_EQ(bulk_out(data).value, kOk);
    ASSERT_EQ(client_->write_page(129, {0x01, 0, 0, 0})->value, kOk);
    bool ended = false;
    // Waits for bit 2 of the flags byte, up to 5 s. The capture is read only after that.
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = page57()[0] & 0x04;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ended);
    std::ifstream in(capture, std::ios::binary);
    std::string pbm((std::istreambuf_iterator<char>(in)), {});
    const std::string header = "P4\n4112         66\n";
    ASSERT_EQ(pbm.size(), header.size() + 66 * 514);
    EXPECT_EQ(pbm.substr(0, header.size()), header);
    // Line 1 of the image, its first pixel byte after the left margin.
    EXPECT_EQ(static_cast<uint8_t>(pbm[header.size() + 2 * 514 + 1]), 1);
    std::ifstream record(capture + ".txt");
    std::string text((std::istreambuf_iterator<char>(record)), {});
    EXPECT_NE(text.find("end=ended\n"), std::string::npos);
    EXPECT_NE(text.find("image_lines_output=64\n"), std::string::npos);
}

TEST_F(WireTest, HeldBoardRefusesNewConnectionsAndKeepsOpenOnes) {
    wait_ready();
    ASSERT_EQ(control_->ask("knob held 1"), "ok");
    Client refused(socket_);
    EXPECT_EQ(refused.hello(), 7u); // BUSY
    // The open connection goes on.
    auto f = client_->read_page(131, 64);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->value, kOk);
    // The refused client is not tried again; a new connection shows that the board accepts callers
    // once more. Unlike holding CPUCS, this knob leaves the firmware running, as the page read
    // above was answered.
    ASSERT_EQ(control_->ask("knob held 0"), "ok");
    Client welcome(socket_);
    EXPECT_EQ(welcome.hello(), kOk);
}

TEST_F(WireTest, BallScrewVersionAndSilentPage) {
    wait_ready();
    ASSERT_EQ(client_->read_page(33)->payload[2], 2);
    ASSERT_EQ(control_->ask("knob ballscrew_version 0x17"), "ok");
    EXPECT_EQ(client_->read_page(33)->payload[2], 0x17);

    // Page 37 answers for 1 s of board time after its first request, then
    // no more; other pages go on.
    ASSERT_EQ(control_->ask("knob silent_after_ms 1000"), "ok");
    ASSERT_EQ(control_->ask("knob silent_page 37"), "ok");
    // This first request starts the 1 s of board time, so the page has to be read once before the
    // sleep.
    EXPECT_EQ(client_->read_page(37)->value, kOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // 4 s simulated
    EXPECT_TRUE(unanswered(client_->send_control(0xC0, 0xB0, 37, 0, 4)));
    EXPECT_EQ(client_->read_page(36)->value, kOk);
    ASSERT_EQ(control_->ask("knob silent_page -1"), "ok");
    EXPECT_EQ(client_->read_page(37)->value, kOk);
}
