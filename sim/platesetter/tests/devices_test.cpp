// The board's optics and video output driven in-process with a hand-moved
// clock: spinner, laser, set-up pages, and the video page with its capture.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "platesetter/board.h"
#include "wire_client.h"

using namespace psim;

namespace {

constexpr uint64_t ms = kNsPerMs;

// The answer is resized to four bytes, so a short one is filled with zeros and the tests can index
// bytes 0 to 3. The check here doesn't stop the test: after a failed read it goes on with whatever
// bytes came back.
std::vector<uint8_t> read_page(Board& b, uint8_t page) {
    ControlAnswer a = b.chip().control({0xC0, 0xB0, page, 0, 4}, nullptr, 0);
    EXPECT_EQ(a.kind, ControlAnswer::Kind::Data) << int(page);
    a.data.resize(4);
    return a.data;
}
// The length sent is fixed at four, so the vector must hold at least four bytes or the read runs
// past its end.
void write_page(Board& b, uint8_t page, std::vector<uint8_t> bytes) {
    ControlAnswer a = b.chip().control({0x40, 0xB0, page, 0, 4}, bytes.data(), 4);
    EXPECT_EQ(a.kind, ControlAnswer::Kind::Data) << int(page);
}
// The board answers an accepted knob with an empty string, and a refusal prints its text. The
// assertion returns from this helper only; the calling test goes on.
void knob(Board& b, const char* name, int64_t value) {
    ASSERT_EQ(b.set_knob(name, value), "") << name;
}
std::string get(const Board& b, const char* name) {
    std::string value;
    EXPECT_TRUE(b.get(name, value)) << name;
    return value;
}

// Bits of the spinner's status byte.
constexpr uint8_t kOutOfRange = 0x04, kOverSpeed = 0x10, kLocked = 0x20, kStartStop = 0x40,
                  kStopped = 0x80;

// Builds the four bytes of page 36. In byte 1, 0x80 is Run and 0x40 says that the last two bytes
// hold a scaling factor. For 600 rps the factor is 3.2e9 / 75000 = 42666.67, rounded to 42667. It
// must fit sixteen bits, so speeds below about 391 rps can't be asked for this way; 200 is the
// exception, being Run without a factor.
std::vector<uint8_t> spinner_command(double rps) {
    if (rps == 0) return {0, 0, 0x6B, 0x00};
    if (rps == 200) return {0, 0x80, 0x6B, 0x00};
    auto sf = static_cast<uint32_t>(3.2e9 / (125.0 * rps) + 0.5);
    return {0, 0xC0, static_cast<uint8_t>(sf >> 8), static_cast<uint8_t>(sf)};
}

// Each test gets its own board, moved 200 ms past power-up. Simulated time then passes through
// advance_sim, so two reads with no advance between them see the same instant.
struct ReadyBoard : ::testing::Test {
    void SetUp() override { b.advance_sim(200 * ms); }
    Board b;
};

using Spinner_ = ReadyBoard;

// Follows one spinner through start, change of speed, stop and idle speed. The start/stop bit is
// expected while it leaves or returns to standstill, the lock bit once the speed is reached, and
// neither during a change from one speed to another.
TEST_F(Spinner_, LocksAfterTheSpinUpTimeAndDropsTheLockOnEveryChange) {
    knob(b, "fast_spinner", 1); // 700 rps is above the standard spinner's limit
    knob(b, "spinner_spinup_ms", 500);
    EXPECT_EQ(read_page(b, 36)[0] & ~0x08, kStopped);
    write_page(b, 36, spinner_command(600));
    EXPECT_EQ(read_page(b, 36)[0] & (kLocked | kStartStop | kStopped), kStartStop);
    // 499 ms and then 1 ms more pin the lock to exactly the 500 ms set by the knob; a lock that
    // comes early or late fails one of the two checks.
    b.advance_sim(499 * ms);
    EXPECT_EQ(read_page(b, 36)[0] & kLocked, 0);
    b.advance_sim(1 * ms);
    EXPECT_EQ(read_page(b, 36)[0] & (kLocked | kStartStop | kStopped), kLocked);
    // The rounded factor 42667 gives 599.995 rps rather than 600, hence the tolerance.
    EXPECT_NEAR(b.spinner().rps(), 600.0, 0.01);
    auto page = read_page(b, 36);
    EXPECT_EQ(page[1], 0xC0);
    EXPECT_EQ(get_be16(page.data() + 2), 42667);

    // A change of speed drops the lock for at least 30 ms, however quick the
    // servo; it is no start or stop.
    knob(b, "spinner_spinup_ms", 0);
    write_page(b, 36, spinner_command(700));
    EXPECT_EQ(read_page(b, 36)[0] & (kLocked | kStartStop), 0);
    b.advance_sim(29 * ms);
    EXPECT_EQ(read_page(b, 36)[0] & kLocked, 0);
    b.advance_sim(1 * ms);
    EXPECT_EQ(read_page(b, 36)[0] & kLocked, kLocked);
    // The same command again is no change.
    write_page(b, 36, spinner_command(700));
    EXPECT_EQ(read_page(b, 36)[0] & kLocked, kLocked);

    // Even with a spin-up time of 0 the stop takes 30 ms, and during it the spinner reports
    // neither locked nor stopped.
    write_page(b, 36, spinner_command(0));
    EXPECT_EQ(read_page(b, 36)[0] & (kLocked | kStartStop | kStopped), kStartStop);
    b.advance_sim(30 * ms);
    EXPECT_EQ(read_page(b, 36)[0] & (kLocked | kStartStop | kStopped), kStopped);
    EXPECT_EQ(b.spinner().rps(), 0.0);

    // Run without the scaling factor is the slow idle speed.
    write_page(b, 36, spinner_command(200));
    b.advance_sim(30 * ms);
    EXPECT_NEAR(b.spinner().rps(), 200.0, 1e-9);
}

// Each fault is set up, seen in the status byte and cleared before the next one, because a latched
// bit left behind would show in the later checks.
TEST_F(Spinner_, FaultsLatchUntilAStopAndStallsStopIt) {
    knob(b, "spinner_spinup_ms", 0);
    write_page(b, 36, spinner_command(600));
    b.advance_sim(30 * ms);

    // A scale factor out of range is refused and latched; the speed stays.
    write_page(b, 36, {0, 0xC0, 0x03, 0xE8});
    // 0x03E8 is 1000, which would mean 25600 rps. The lock bit must still be set beside the fault,
    // which shows that the refused command did not disturb the running speed.
    EXPECT_EQ(read_page(b, 36)[0] & (kOutOfRange | kLocked), kOutOfRange | kLocked);
    write_page(b, 36, spinner_command(0));
    EXPECT_EQ(read_page(b, 36)[0] & kOutOfRange, 0);

    // Without the fast spinner 934 rps is over speed.
    knob(b, "fast_spinner", 0);
    EXPECT_EQ(read_page(b, 36)[0] & 0x08, 0);
    // A factor of 27392 asks for 3.2e9 / (125 * 27392) = 934.6 rps, a value within the factor's
    // range but above what the standard spinner may run.
    write_page(b, 36, {0, 0xC0, 0x6B, 0x00}); // 27392
    EXPECT_EQ(read_page(b, 36)[0] & kOverSpeed, kOverSpeed);
    write_page(b, 36, spinner_command(0));
    EXPECT_EQ(read_page(b, 36)[0] & kOverSpeed, 0);

    // The over-speed knob: 1 latches (a stop clears it), 2 sticks.
    write_page(b, 36, spinner_command(600));
    b.advance_sim(30 * ms);
    knob(b, "spinner_overspeed", 1);
    EXPECT_EQ(read_page(b, 36)[0] & kOverSpeed, kOverSpeed);
    write_page(b, 36, spinner_command(0));
    EXPECT_EQ(read_page(b, 36)[0] & kOverSpeed, 0);
    knob(b, "spinner_overspeed", 2);
    // The same stop that cleared the latched fault above must leave this one set.
    write_page(b, 36, spinner_command(0));
    EXPECT_EQ(read_page(b, 36)[0] & kOverSpeed, kOverSpeed);
    knob(b, "spinner_overspeed", 0);

    // A stall: stopped while Run stays set.
    write_page(b, 36, spinner_command(600));
    b.advance_sim(30 * ms);
    knob(b, "spinner_stall", 1);
    auto page = read_page(b, 36);
    EXPECT_EQ(page[0] & (kStopped | kLocked), kStopped);
    // Page 36 still echoes Run while the status says stopped. That pair is what tells a stall from
    // a commanded stop, where Run is clear.
    EXPECT_EQ(page[1] & 0x80, 0x80);
    EXPECT_EQ(b.spinner().rps(), 0.0);
    // The time passed here shows that a stalled spinner does not start again by itself although
    // Run is still set.
    b.advance_sim(100 * ms);
    EXPECT_EQ(read_page(b, 36)[0] & kStopped, kStopped);
}

using Laser_ = ReadyBoard;

// The laser's state sits in the top two bits of byte 0 of page 37, and the power is a ten-bit
// number in the low two bits of byte 2 and the whole of byte 3.
TEST_F(Laser_, WarmsUpToOperatingAndEchoesThePower) {
    knob(b, "laser_warmup_ms", 300);
    // A powered laser stands by (cooling, no power) until it is given one.
    EXPECT_EQ(read_page(b, 37), (std::vector<uint8_t>{Laser::Cooling << 6, 0, 0, 0}));
    write_page(b, 37, {0, 0, 0x02, 0x00}); // 512 of 1023: 50 %
    auto page = read_page(b, 37);
    EXPECT_EQ(page[0] >> 6, Laser::Cooling);
    EXPECT_EQ(page[2], 0x02);
    EXPECT_EQ(page[3], 0x00);
    // As with the spinner, 299 ms and 1 ms bracket the warm-up time. It runs from the power
    // command, since the laser stood by without power until then.
    b.advance_sim(299 * ms);
    EXPECT_EQ(read_page(b, 37)[0] >> 6, Laser::Cooling);
    b.advance_sim(1 * ms);
    page = read_page(b, 37);
    EXPECT_EQ(page[0], Laser::Operating << 6);
    EXPECT_EQ(page[1], 127); // diode current follows the power
    // An operating laser takes a new power at once: all ten bits come back.
    write_page(b, 37, {0, 0, 0x03, 0xFF});
    page = read_page(b, 37);
    EXPECT_EQ(page[0] >> 6, Laser::Operating);
    EXPECT_EQ((page[2] & 3) << 8 | page[3], 1023);

    knob(b, "laser_over_temperature", 1);
    // Over temperature is a flag beside the state: the laser is still reported as operating.
    EXPECT_EQ(read_page(b, 37)[0], Laser::Operating << 6 | 0x10);
    knob(b, "laser_over_temperature", 0);

    struct Case {
        uint8_t flags;
        Laser::State state;
    };
    // The flags share byte 2 with the top bits of the power, which is zero here. Calibrating has
    // to come last, because the step after the loop waits for that calibration to end.
    for (Case c : {Case{0x80, Laser::ShutDown}, Case{0x40, Laser::Cooling},
                   Case{0x08, Laser::Calibrating}}) {
        write_page(b, 37, {0, 0, c.flags, 0});
        EXPECT_EQ(read_page(b, 37)[0] >> 6, c.state) << int(c.flags);
    }
    b.advance_sim(1000 * ms); // calibration ends in operation
    EXPECT_EQ(read_page(b, 37)[0] >> 6, Laser::Operating);
    // The shut-down fault takes an operating laser down.
    knob(b, "laser_shut_down", 1);
    EXPECT_EQ(read_page(b, 37)[0] >> 6, Laser::ShutDown);
}

// The geometry of a small page: registers 0..7.
struct Geometry {
    // These count spinner revolutions, one per line: 5 + 3 + 20 + 4 = 32 for the whole page, about
    // 53 ms at 600 rps. The pre-image lines pass without being put out, so the capture is 27 lines
    // high.
    uint32_t pre = 5, top = 3, lines = 20, bottom = 4;
    // These count bytes along a line. Each image line takes 7 bytes from the FIFO, but strip drops
    // the last one, so a row in the capture is 2 + 7 - 1 + 3 = 11 bytes, or 88 pixels.
    uint32_t left = 2, pixels = 7, right = 3, strip = 1;
};

// Fixture for whole pages. A test usually writes the registers with program(), sends image data
// with stream(), arms through page 129 and moves the clock until the page is over, then reads the
// PBM and the text record beside it. The spinner is already locked at 600 rps, because lines come
// out at its rate.
class VideoPage : public ReadyBoard {
protected:
    void SetUp() override {
        ReadyBoard::SetUp();
        knob(b, "spinner_spinup_ms", 0);
        write_page(b, 36, spinner_command(600));
        // 30 ms is the shortest time to a lock, which is what remains with the spin-up time set to
        // 0.
        b.advance_sim(30 * ms);
        path = folder.file("plate.pbm");
        b.video().set_capture(path);
    }

    // One write to page 58 carries the register's number and a 24-bit value, high byte first. That
    // is wider than the registers, so a test can write a value that doesn't fit.
    void set_register(uint8_t id, uint32_t value) {
        write_page(b, 58,
                   {id, static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                    static_cast<uint8_t>(value)});
    }
    // The array follows the register numbers 0 to 7. The first write to page 57 resets the video,
    // which ends a page still running and clears the end and underrun flags of the last one; the
    // second sets the mode with the reset bit released. With mode 2 byte 2 is 0x50 and then 0xC0.
    void program(const Geometry& g, uint8_t mode, uint8_t video_bits) {
        const uint32_t values[] = {g.pre,  g.top,    g.lines, g.bottom,
                                   g.left, g.pixels, g.right, g.strip};
        set_register(8, 0);
        for (uint8_t id = 0; id < 8; ++id)
            set_register(id, values[id]);
        write_page(b, 57, {0, 0, static_cast<uint8_t>(0x10 | mode << 5), 0}); // reset
        write_page(b, 57, {0, 0, static_cast<uint8_t>(0x80 | mode << 5), video_bits});
    }
    // Because 37 is odd, the values repeat only after 256 bytes. The 140 bytes of the default page
    // therefore all differ, and a lost, doubled or shifted byte shows in the comparison.
    std::vector<uint8_t> raster(const Geometry& g) {
        std::vector<uint8_t> data(g.lines * g.pixels);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 37 + 11);
        return data;
    }
    // The 5 ms let the transfer reach the FIFO. They also count as page time if a page is already
    // running, so the tests that use this arm afterwards.
    void stream(const std::vector<uint8_t>& data) {
        (void)b.chip().submit_out(data);
        b.advance_sim(5 * ms);
    }
    // Splits each line at its first equals sign, so a value may contain more of them. If the
    // record doesn't exist the map is empty, and looking up a key then gives an empty string,
    // which fails the comparison.
    std::map<std::string, std::string> record() {
        std::map<std::string, std::string> out;
        std::ifstream in(path + ".txt");
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return out;
    }
    // The PBM's width, height and rows.
    bool pbm(unsigned& width, unsigned& height, std::vector<uint8_t>& bits) {
        std::ifstream in(path, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        char magic[3] = {};
        int used = 0;
        // %n stores how many characters the header took but isn't counted in the result, so a full
        // match returns 3. A single whitespace byte follows the height, and the rows start right
        // after it.
        if (std::sscanf(all.c_str(), "%2s %u %u%n", magic, &width, &height, &used) != 3)
            return false;
        if (std::string(magic) != "P4") return false;
        bits.assign(all.begin() + used + 1, all.end());
        // Rows are padded to whole bytes, so the size must match exactly: 11 * 27 = 297 bytes for
        // the default geometry. A truncated capture fails here.
        return bits.size() == static_cast<size_t>((width + 7) / 8) * height;
    }
    uint8_t status() { return read_page(b, 57)[0]; }

    wire::TempFolder folder;
    std::string path;
};

// Bit 0 becomes bit 7 and so on: 0x0B turns into 0xD0.
uint8_t reverse_bits(uint8_t v) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (v & (1 << i)) r |= static_cast<uint8_t>(0x80 >> i);
    return r;
}

// Runs three pages on one board and builds the expected bitmap independently from the raster. In
// the video bits, 0x10 sets the margins to ones, 0x20 inverts the image and 0x40 reverses the bits
// in each byte.
TEST_F(VideoPage, CapturesTheLinesWithTheirMarginsBitForBit) {
    struct Case {
        const char* what;
        uint8_t video_bits;
    };
    Geometry g;
    int page = 0;
    for (Case c :
         {Case{"plain", 0}, Case{"margin colour", 0x10}, Case{"inverted, bits reversed", 0x60}}) {
        SCOPED_TRACE(c.what);
        program(g, 2, c.video_bits);
        std::vector<uint8_t> data = raster(g);
        stream(data);
        EXPECT_EQ(b.fifo().fill(), data.size());
        EXPECT_EQ(status() & 0x0E, 0); // nothing armed: no pipeline, not running

        write_page(b, 129, {0x01, 0, 0, 0});
        EXPECT_EQ(read_page(b, 129)[0], 0x01);
        uint8_t armed = status();
        EXPECT_EQ(armed & 0x0E, 0x0A); // PipelineFilled, PageOutputRunning
        EXPECT_EQ(read_page(b, 57)[3] & 0x80, 0x80);
        // A second arm while the page runs is refused.
        write_page(b, 129, {0x01, 0, 0, 0});
        EXPECT_EQ(read_page(b, 129)[1], 0x04);

        const uint32_t total = g.pre + g.top + g.lines + g.bottom; // revolutions
        // Two revolutions more than the page's 32, so 34 / 600 s = 56.7 ms, enough for the last
        // line to be finished.
        b.advance_sim(static_cast<uint64_t>((total + 2) * 1000.0 / 600.0 * ms));
        ASSERT_EQ(get(b, "video.phase"), "idle");
        EXPECT_EQ(status(), 0x80 | 0x04); // FIFO_Empty, PageEnded
        EXPECT_EQ(read_page(b, 129)[0], 0x00);
        // The counter leaves out the pre-image lines.
        EXPECT_EQ(b.video().reg(Video::kLinesOutput), g.top + g.lines + g.bottom);
        ++page;

        unsigned width = 0, height = 0;
        std::vector<uint8_t> bits;
        ASSERT_TRUE(pbm(width, height, bits));
        const uint32_t row = g.left + g.pixels - g.strip + g.right;
        EXPECT_EQ(width, row * 8);
        ASSERT_EQ(height, g.top + g.lines + g.bottom);
        const uint8_t margin = (c.video_bits & 0x10) ? 0xFF : 0x00;
        std::vector<uint8_t> expected;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < row; ++x) {
                // The margins keep their own colour whatever happens to the image: in the third
                // case they stay 0 while the image is inverted.
                uint8_t v = margin;
                bool image = y >= g.top && y < g.top + g.lines && x >= g.left &&
                             x < g.left + g.pixels - g.strip;
                if (image) {
                    // The step from line to line is the full pixel count, including the stripped
                    // byte, because that byte was streamed too.
                    v = data[(y - g.top) * g.pixels + (x - g.left)];
                    if (c.video_bits & 0x20) v = static_cast<uint8_t>(~v);
                    // Inverting and reversing give the same byte in either order, so this check
                    // doesn't depend on which the board does first.
                    if (c.video_bits & 0x40) v = reverse_bits(v);
                }
                expected.push_back(v);
            }
        }
        EXPECT_EQ(bits, expected);

        auto r = record();
        EXPECT_EQ(r["end"], "ended");
        EXPECT_EQ(r["mode"], "video");
        EXPECT_EQ(r["page"], std::to_string(page));
        EXPECT_EQ(r["height_lines"], std::to_string(height));
        EXPECT_EQ(r["top_margin_lines"], "3");
        EXPECT_EQ(r["image_lines"], "20");
        EXPECT_EQ(r["bottom_margin_lines"], "4");
        EXPECT_EQ(r["pre_image_lines"], "5");
        EXPECT_EQ(r["underrun_lines"], "0");
        // No partial capture may be left once the page has ended.
        EXPECT_FALSE(std::ifstream(path + ".part").good());
    }
}

// With keep_captures set, each page's capture and record are also kept under
// the page's number; the plain files hold the last page.
TEST_F(VideoPage, KeptCapturesHoldEachPageUnderItsNumber) {
    knob(b, "keep_captures", 1);
    Geometry g;
    std::vector<std::string> pages;
    for (int n = 1; n <= 2; ++n) {
        // The two pages have to differ, or the comparison further down couldn't tell a kept file
        // from a copy of the other page.
        program(g, 2, n == 2 ? 0x20 : 0); // the second page inverted
        stream(raster(g));
        write_page(b, 129, {0x01, 0, 0, 0});
        const uint32_t total = g.pre + g.top + g.lines + g.bottom;
        b.advance_sim(static_cast<uint64_t>((total + 2) * 1000.0 / 600.0 * ms));
        ASSERT_EQ(get(b, "video.phase"), "idle");
        // The plain file has to be read inside the loop, since the next page replaces it.
        std::ifstream in(path, std::ios::binary);
        pages.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
    }
    ASSERT_NE(pages[0], pages[1]);
    const std::string base = path.substr(0, path.size() - 4); // without ".pbm"
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        const std::string kept = base + "-" + std::to_string(n) + ".pbm";
        std::ifstream in(kept, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>{}};
        EXPECT_EQ(bytes, pages[std::size_t(n - 1)]);
        std::ifstream rec(kept + ".txt");
        std::string first;
        std::getline(rec, first);
        EXPECT_EQ(first, "page=" + std::to_string(n));
    }
}

// The streamed data is gone before the page is armed, yet the page must end without an underrun
// and leave a record, just no PBM.
TEST_F(VideoPage, BlackHolePageRunsTheSameWithoutCapture) {
    Geometry g;
    program(g, 3, 0);
    stream(raster(g));
    b.advance_sim(5 * ms);
    EXPECT_EQ(b.fifo().fill(), 0u); // the black hole took it
    write_page(b, 129, {0x01, 0, 0, 0});
    b.advance_sim(200 * ms);
    EXPECT_EQ(status() & 0x1E, 0x04); // PageEnded, no underrun
    EXPECT_EQ(b.video().reg(Video::kLinesOutput), g.top + g.lines + g.bottom);
    EXPECT_FALSE(std::ifstream(path).good());
    auto r = record();
    EXPECT_EQ(r["mode"], "black_hole");
    EXPECT_EQ(r["end"], "ended");
}

TEST_F(VideoPage, LinesComeAtTheSpinnerRateAfterThePreImageLines) {
    Geometry g;
    g.pre = 60; // 100 ms at 600 rps
    program(g, 2, 0);
    stream(raster(g));
    write_page(b, 129, {0x01, 0, 0, 0});
    // At 600 rps 99 ms are 59.4 revolutions, still short of the 60 pre-image lines.
    b.advance_sim(99 * ms);
    EXPECT_EQ(get(b, "video.phase"), "pre_image");
    EXPECT_EQ(b.video().reg(Video::kLinesOutput), 0u);
    b.advance_sim(10 * ms); // 6 more revolutions: 3 top margin lines, 2 image lines
    EXPECT_EQ(b.video().reg(Video::kLinesOutput), 5u);
    EXPECT_EQ(b.fifo().fill(), (g.lines - 2) * g.pixels);
    // A stopped spinner puts out no lines.
    write_page(b, 36, spinner_command(0));
    // Lets the spinner come to a stand first, as lines may still come out while it slows down; the
    // count is taken after that.
    b.advance_sim(100 * ms);
    uint32_t lines = b.video().reg(Video::kLinesOutput);
    b.advance_sim(500 * ms);
    EXPECT_EQ(b.video().reg(Video::kLinesOutput), lines);
}

// Three pages on one board: one forced underrun, one starved of data and one that hangs. Each
// program() call resets what the page before left in the status.
TEST_F(VideoPage, UnderrunNeverEndingPageAndAbandon) {
    Geometry g;
    // The FIFO runs dry at the fifth image line.
    knob(b, "video_underrun", 5);
    program(g, 2, 0);
    stream(raster(g));
    write_page(b, 129, {0x01, 0, 0, 0});
    b.advance_sim(200 * ms);
    EXPECT_EQ(status() & 0x14, 0x14); // FIFO_EmptyDuringPage, PageEnded
    // One dry line is counted once, and the lines after it find their data again.
    EXPECT_EQ(record()["underrun_lines"], "1");
    knob(b, "video_underrun", 0);

    // Too little data: every line without its bytes is an underrun.
    program(g, 2, 0);
    EXPECT_EQ(status() & 0x14, 0); // a FIFO reset clears both
    // Five lines' worth of bytes for a page of twenty, which leaves fifteen underruns.
    stream(std::vector<uint8_t>(g.pixels * 5, 1));
    write_page(b, 129, {0x01, 0, 0, 0});
    b.advance_sim(200 * ms);
    EXPECT_EQ(status() & 0x14, 0x14);
    EXPECT_EQ(record()["underrun_lines"], std::to_string(g.lines - 5));

    // A page that never reports its end keeps running until it is reset.
    knob(b, "video_never_ends", 1);
    program(g, 2, 0);
    stream(raster(g));
    write_page(b, 129, {0x01, 0, 0, 0});
    // Far longer than the 53 ms the page needs, so the running bit still being set can't be a page
    // that is merely slow.
    b.advance_sim(1000 * ms);
    EXPECT_EQ(status() & 0x0C, 0x08);
    write_page(b, 57, {0, 0, 0x10, 0});
    EXPECT_EQ(status() & 0x0C, 0);
    EXPECT_EQ(get(b, "video.phase"), "idle");
    EXPECT_EQ(record()["end"], "abandoned");
    // The capture of an abandoned page holds the lines put out.
    unsigned width = 0, height = 0;
    std::vector<uint8_t> bits;
    ASSERT_TRUE(pbm(width, height, bits));
    // The page hung after its last line, so the abandoned capture has its full height.
    EXPECT_EQ(height, g.top + g.lines + g.bottom);
}

// Bit 0 of byte 0 arms and the scale factor starts at bit 1, so 0x05 is factor 2 and 0x03 is
// factor 1. A refusal shows in byte 1, which is zero for the arm that is accepted.
TEST_F(VideoPage, ArmRefusesReservedScaleFactors) {
    write_page(b, 129, {0x05, 0, 0, 0}); // scale factor 2
    EXPECT_EQ(read_page(b, 129)[1], 0x08);
    EXPECT_EQ(get(b, "video.phase"), "idle");
    write_page(b, 129, {0x03, 0, 0, 0}); // scale factor 1
    EXPECT_EQ(read_page(b, 129), (std::vector<uint8_t>{0x03, 0, 0, 0}));
}

// Pages the drum cannot take are refused at arming and recorded with their
// fault, never captured: a register written beyond its width (the register
// keeps its low bits, as the logic does), and a line longer than the drum's
// imageable arc. The next good page is captured as usual.
TEST_F(VideoPage, APageTheDrumCannotTakeIsRecordedAsRefusedNotCaptured) {
    struct Case {
        const char* what;
        uint8_t reg;
        uint32_t value;
        const char* fault;
    };
    // The written values are 8199, 16000 and 131092; cut to their registers' widths, the first and
    // third become the harmless 7 and 20, so the fault must come from the value written. The left
    // margin of 7810 fits its register, but 7810 + 7 - 1 + 3 = 7819 bytes is too long for the
    // drum.
    const Case cases[] = {
        {"pixel count above 13 bits", 5, 0x2000 + 7, "register PixelCountBytes written with 8199"},
        {"left margin above 13 bits", 4, 0x3E80, "register LeftMarginBytes written with 16000"},
        {"lines above 17 bits", 2, 0x20000 + 20, "register LinesToImage written with 131092"},
        {"a line longer than the drum", 4, 7810,
         "a line of 7819 bytes is longer than the drum's 7815"},
    };
    Geometry g;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from a good page each time leaves just one register wrong and repairs the one
        // from the case before.
        program(g, 2, 0);
        set_register(c.reg, c.value);
        stream(raster(g));
        write_page(b, 129, {0x01, 0, 0, 0});
        EXPECT_EQ(read_page(b, 129)[1] & 0x10, 0x10);
        EXPECT_EQ(read_page(b, 129)[0] & 0x01, 0);
        EXPECT_EQ(get(b, "video.phase"), "idle");
        b.advance_sim(100 * ms);
        EXPECT_EQ(b.video().reg(Video::kLinesOutput), 0u);
        // This holds because no page has been captured yet in this test; the good page has to stay
        // after the loop.
        EXPECT_FALSE(std::ifstream(path).good());
        auto r = record();
        EXPECT_EQ(r["end"], "refused");
        EXPECT_EQ(r["captured"], "0");
        // Compares the beginning of the text, so the record may say more after it.
        EXPECT_EQ(r["fault"].rfind(c.fault, 0), 0u) << r["fault"];
        EXPECT_EQ(get(b, "video.fault"), r["fault"]);
    }
    program(g, 2, 0);
    stream(raster(g));
    write_page(b, 129, {0x01, 0, 0, 0});
    EXPECT_EQ(read_page(b, 129)[1], 0);
    b.advance_sim(200 * ms);
    EXPECT_EQ(record()["end"], "ended");
    EXPECT_TRUE(std::ifstream(path).good());
}

TEST_F(VideoPage, AFullPlateStreamsThroughTheCapture) {
    // A plate as wide as the main job exposes (its full height is 14030
    // lines, some 35 MB), streamed in blocks while the page runs.
    Geometry g;
    g.pre = 0;
    g.top = 10;
    g.bottom = 10;
    g.lines = 3030;
    g.left = 4;
    g.right = 4;
    g.pixels = 2480;
    g.strip = 0;
    // Each block is 400 lines of 2480 bytes, 992000 bytes in all, and must arrive before the page
    // needs it.
    knob(b, "usb_rate", 1000000000);
    program(g, 2, 0);
    std::vector<uint8_t> line(g.pixels);
    std::vector<uint8_t> block;
    // Armed before any data is sent: with no pre-image lines, the ten top margin lines give about
    // 17 ms until the first image line needs its bytes.
    write_page(b, 129, {0x01, 0, 0, 0});
    for (uint32_t y = 0; y < g.lines; y += 400) {
        block.clear();
        for (uint32_t k = y; k < std::min(g.lines, y + 400); ++k) {
            // Every byte of a line holds the low eight bits of its line number, so a single byte
            // tells which line it came from.
            std::fill(line.begin(), line.end(), static_cast<uint8_t>(k));
            block.insert(block.end(), line.begin(), line.end());
        }
        (void)b.chip().submit_out(block);
        // 200 ms put out 120 lines while 400 are sent, so the data stays ahead of the spinner.
        // After the last block about 2100 lines remain, some 3.5 s, well within the wait below.
        b.advance_sim(200 * ms);
    }
    b.advance_sim(10000 * ms);
    ASSERT_EQ(get(b, "video.phase"), "idle");
    EXPECT_EQ(status() & 0x14, 0x04);
    unsigned width = 0, height = 0;
    std::vector<uint8_t> bits;
    ASSERT_TRUE(pbm(width, height, bits));
    EXPECT_EQ(width, (4 + 2480 + 4) * 8u);
    EXPECT_EQ(height, 3050u);
    const size_t row = 4 + 2480 + 4;
    EXPECT_EQ(bits[(10 + 1234) * row + 4 + 100], static_cast<uint8_t>(1234));
    EXPECT_EQ(bits[(10 + 3029) * row + 4 + 2479], static_cast<uint8_t>(3029));
    EXPECT_EQ(record()["underrun_lines"], "0");
}

// Brings the spinner, laser, video and interpreter into activity first, so that the values after
// the reset can't simply be the ones they had at the start.
TEST_F(VideoPage, ALogicResetReturnsTheLogicsDevicesToTheirPowerUpState) {
    write_page(b, 37, {0, 0, 0x02, 0x00});
    b.advance_sim(3000 * ms); // laser operating
    Geometry g;
    program(g, 2, 0);
    write_page(b, 129, {0x01, 0, 0, 0});
    std::vector<uint8_t> program_page(64, 0);
    program_page[2] = 31; // a timed wait of 100 s
    program_page[3] = 100;
    ASSERT_EQ(b.chip().control({0x40, 0xB0, 132, 0, 64}, program_page.data(), 64).kind,
              ControlAnswer::Kind::Data);
    // Long enough for the interpreter to start, but short of the page's 53 ms: the page must still
    // be running for its record to end with "reset".
    b.advance_sim(50 * ms);
    ASSERT_EQ(get(b, "interpreter.result"), "1");

    write_page(b, 128, {0, 0, 0x01, 0});
    // The reset bit is set by the write before and released here; the checks follow 300 ms later.
    write_page(b, 128, {0, 0, 0x00, 0});
    b.advance_sim(300 * ms);
    EXPECT_EQ(read_page(b, 36)[0] & (kStopped | kLocked), kStopped);
    EXPECT_EQ(read_page(b, 37), (std::vector<uint8_t>{Laser::Cooling << 6, 0, 0, 0}));
    EXPECT_EQ(get(b, "video.phase"), "idle");
    EXPECT_EQ(record()["end"], "reset");
    EXPECT_EQ(b.video().reg(Video::kLinesToImage), 0u);
    EXPECT_EQ(get(b, "interpreter.result"), "0");
    EXPECT_EQ(get(b, "interpreter.pc"), "0");
}

} // namespace
