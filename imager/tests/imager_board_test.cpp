// The whole road in one test program: the imager outputs pages through the
// personality setterdrive and the engine library onto the simulated board
// (fast clock, small pages), with the test as the imager's parent and as the
// operator at the board. The board's capture must equal the page bit for
// bit; engine faults during a job end that job with the engine's code and
// the next job exposes correctly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KxErrors.h"
#include "imager_parent.h"
#include "imager_test_support.h"
#include "platform/clock.h"
#include "platetest/bilevel_tiff.h"
#include "platetest/board_road.h"
#include "sim_board.h"

using namespace imagertest;

namespace {

using platetest::BufferLogTime;
using platetest::CaptureRecordValue;
using platetest::FreePort;

// The image area of the board's capture, as the page's bytes: the
// capture's record must describe exactly this page, margins and all.
bool CapturedImage(const std::string& capture, uint32_t bytesPerLine, uint32_t lines,
                   std::string& image, std::string& why) {
    std::vector<std::string> rows;
    uint64_t captureRowBytes = 0;
    if (!platetest::CapturedImageRows(capture, rows, why, &captureRowBytes)) return false;
    const std::string rec = capture + ".txt";
    auto number = [&](const char* key) -> uint64_t {
        const std::string v = CaptureRecordValue(rec, key);
        return v.empty() || v.find_first_not_of("0123456789") != std::string::npos ? ~uint64_t{0}
                                                                                   : std::stoull(v);
    };
    const uint64_t left = number("left_margin_bytes"), right = number("right_margin_bytes");
    const uint64_t rowBytes = rows.empty() ? 0 : rows.front().size();
    if (rows.size() != lines || rowBytes < bytesPerLine || right == ~uint64_t{0} ||
        left + rowBytes + right != captureRowBytes) {
        why = "the capture's record does not match the page: " + rec;
        return false;
    }
    image.clear();
    for (const std::string& row : rows)
        image.append(row, 0, bytesPerLine);
    return true;
}

constexpr int kLongWait = 120000;

std::function<bool(const Msg&)> FromJob(int jobId, int cls, int code) {
    return
        [=](const Msg& m) { return m.cls == cls && m.code == code && m.sender == kChild + jobId; };
}

class ImagerOnBoard : public ImagerParent {
protected:
    void SetUp() override {
        ImagerParent::SetUp();
        // This machine's engine: its data folder, the calibration of the
        // board's calibrated EEPROM, short register-bar times.
        ASSERT_TRUE(platetest::WriteEngineKeys(tmp_ + "/engine-data", true));

        board_ = std::make_unique<SimBoard>();
        ASSERT_TRUE(board_->Up());
        for (const std::string& knob : platetest::QuickBoardKnobs())
            ASSERT_EQ(board_->Control("knob " + knob).rfind("ok", 0), 0u) << knob;
        capture_ = board_->Dir() + "/plate.pbm";
        ASSERT_EQ(board_->Control("capture " + capture_).rfind("ok", 0), 0u);
        // The new EEPROM image powers the board up again: an imager started
        // before its logic is ready meets a board still in reset, whatever a
        // test then does with the clock.
        ASSERT_TRUE(board_->WaitReady());
    }

    void TearDown() override {
        stopOperator_ = true;
        if (operator_.joinable()) operator_.join();
        ImagerParent::TearDown();
        board_.reset();
    }

    // The resident imager with setterdrive, its status server on a free
    // port, a ring of four 64 KB transfer blocks; and the operator, who lays
    // a plate when the engine asks for one (state 24) and takes it off when
    // asked (25), as the engine reports its states to the imager's parent.
    void StartRoad(const std::string& extraSettings = {}) {
        road_ = true;
        char settings[160];
        std::snprintf(settings, sizeof settings,
                      "statusport %x\ndebuglevel 5\ntransferbuffersize 64\ntransferbuffers 4\n",
                      FreePort());
        Start(Resident(), settings + extraSettings);
        if (HasFatalFailure()) return;
        StartOperator();
        ASSERT_TRUE(inbox_.WaitFor(Is(0, 0), 60000)) << "the imager did not become ready";
    }

    void StartOperator() {
        operator_ = std::thread([this] {
            std::size_t seen = 0;
            int last = -1;
            while (!stopOperator_) {
                const std::vector<Msg> all = inbox_.All();
                for (; seen < all.size(); ++seen) {
                    const Msg& m = all[seen];
                    if (m.cls != 0 || m.code != 205 || m.value == last) continue;
                    last = m.value;
                    for (const std::string& line : platetest::OperatorLines(m.value))
                        board_->Control(line);
                }
                plat::sleep_ms(20);
            }
        });
    }

    // The plate: the image in its window, at least 20 mm each way.
    std::string SmallPlate(const std::string& name, const TiffLayout& layout) {
        const std::string path = tmp_ + "/" + name + ".icf";
        auto mm = [](uint32_t pixels) { return std::max(20.0, pixels * 25.4 / 2540 + 1); };
        Write(path, ControlFile(mm(layout.width), mm(layout.lines),
                                "[VeDAvozur]\r\nIgnoreUnknownLimits=1\r\n"));
        return path;
    }

    void ExpectCaptureEquals(const TiffLayout& layout) {
        EXPECT_EQ(CaptureRecordValue(capture_ + ".txt", "end"), "ended");
        EXPECT_EQ(CaptureRecordValue(capture_ + ".txt", "underrun_lines"), "0");
        std::string image, why;
        ASSERT_TRUE(CapturedImage(capture_, (layout.width + 7) / 8, layout.lines, image, why))
            << why;
        EXPECT_TRUE(image == Raster(layout)) << "the captured plate differs from the page";
    }

    // A page written with libtiff: its path, and its rows as libtiff reads
    // them back.
    std::string OutsidePage(const std::string& name, const platetest::BilevelTiff& page,
                            std::string& rows) {
        const std::string path = tmp_ + "/" + name + ".tif";
        std::vector<uint8_t> decoded;
        if (!platetest::WriteBilevelPage(path, page, decoded, 7)) return {};
        rows.assign(decoded.begin(), decoded.end());
        return path;
    }

    // What the board has done that a refused job must not do.
    struct Motion {
        std::string spinups, moved, formatWrites, pages;
        bool operator==(const Motion&) const = default;
        std::string Text() const {
            return "spin-ups " + spinups + ", carriage travel " + moved + " um, " + formatWrites +
                   " register writes, " + pages + " pages";
        }
    };
    // Waits until the engine's start has parked the carriage (the board's
    // interpreter ran its program to the end and the carriage stands
    // still), so that what the board does from then on is the job's doing.
    void WaitEngineAtRest() {
        auto atRest = [&] {
            return board_->Get("interpreter.programs") != "0" &&
                   board_->Get("interpreter.result") != "1" && board_->Get("carriage.state") == "0";
        };
        for (int i = 0; i < 2400 && !atRest(); ++i)
            plat::sleep_ms(50);
        ASSERT_TRUE(atRest()) << "the carriage never came to rest: at "
                              << board_->Get("carriage.um") << " um, program result "
                              << board_->Get("interpreter.result");
    }

    Motion BoardMotion() {
        return {board_->Get("spinner.spinups"), board_->Get("carriage.moved_um"),
                board_->Get("video.format_writes"), board_->Get("video.pages")};
    }

    // Runs a job to its end: true when it completed (133), false when it
    // failed (its error message in *failed).
    bool RunJob(const std::string& image, const std::string& control, int jobId,
                Msg* failed = nullptr) {
        SendJob(image, control, jobId);
        // A job refused by the raster check fails before it asks for copies.
        EXPECT_TRUE(inbox_.WaitFor(
            [=](const Msg& m) {
                return m.sender == kChild + jobId && ((m.cls == 0 && m.code == 144) || m.cls == 1);
            },
            kLongWait));
        if (inbox_.WaitFor(FromJob(jobId, 0, 144), 0)) AnswerCopyInfo(jobId);
        EXPECT_TRUE(inbox_.WaitFor(
            [=](const Msg& m) {
                return m.sender == kChild + jobId && (m.code == 133 || m.cls == 1);
            },
            kLongWait))
            << "job " << jobId << " never ended";
        const auto all = inbox_.All();
        const auto error = std::find_if(all.begin(), all.end(), [=](const Msg& m) {
            return m.cls == 1 && m.sender == kChild + jobId;
        });
        if (error != all.end()) {
            if (failed) *failed = *error;
            return false;
        }
        return true;
    }

    static TiffLayout Layout(uint32_t width, uint32_t lines) {
        TiffLayout layout;
        layout.width = width;
        layout.lines = lines;
        layout.xdpi = layout.ydpi = 2540;
        return layout;
    }

    // A page written with libtiff (Group 4, its own pattern), and its rows
    // as libtiff reads them back.
    std::string SeededPage(const std::string& name, uint32_t width, uint32_t lines, uint32_t seed,
                           std::string& rows) {
        platetest::BilevelTiff page;
        page.width = width;
        page.height = lines;
        page.dpiX = page.dpiY = 2540;
        const std::string path = tmp_ + "/" + name + ".tif";
        std::vector<uint8_t> decoded;
        if (!platetest::WriteBilevelPage(path, page, decoded, seed)) return {};
        rows.assign(decoded.begin(), decoded.end());
        return path;
    }

    // A Group 4 page written with libtiff whose one strip is cut at half,
    // its byte count with it: its data end at half its rows.
    std::string CutPage(const std::string& name, uint32_t width, uint32_t lines) {
        std::string rows;
        const std::string whole = SeededPage(name + "-whole", width, lines, 7, rows);
        if (whole.empty()) return {};
        TIFF* in = TIFFOpen(whole.c_str(), "r");
        if (!in) return {};
        std::vector<uint8_t> raw(size_t(TIFFRawStripSize(in, 0)));
        const tmsize_t n = TIFFReadRawStrip(in, 0, raw.data(), tmsize_t(raw.size()));
        TIFFClose(in);
        const std::string cut = tmp_ + "/" + name + ".tif";
        TIFF* out = n > 0 ? TIFFOpen(cut.c_str(), "w") : nullptr;
        if (!out) return {};
        TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(out, TIFFTAG_IMAGELENGTH, lines);
        TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, lines);
        TIFFSetField(out, TIFFTAG_XRESOLUTION, 2540.0);
        TIFFSetField(out, TIFFTAG_YRESOLUTION, 2540.0);
        TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        const bool written = TIFFWriteRawStrip(out, 0, raw.data(), n / 2) == n / 2;
        TIFFClose(out);
        return written ? cut : std::string();
    }

    // The kept capture of the board's page `n` (knob keep_captures).
    std::string KeptCapture(uint64_t n) {
        std::string stem = capture_.substr(0, capture_.size() - 4);
        return stem + "-" + std::to_string(n) + ".pbm";
    }

    void ExpectKeptCaptureEquals(uint64_t page, uint32_t width, uint32_t lines,
                                 const std::string& rows) {
        const std::string capture = KeptCapture(page);
        EXPECT_EQ(CaptureRecordValue(capture + ".txt", "end"), "ended") << capture;
        EXPECT_EQ(CaptureRecordValue(capture + ".txt", "underrun_lines"), "0") << capture;
        std::string image, why;
        ASSERT_TRUE(CapturedImage(capture, (width + 7) / 8, lines, image, why)) << why;
        EXPECT_TRUE(image == rows)
            << "plate " << page << " differs from libtiff's decode of its page";
    }

    uint64_t BoardPages() {
        const std::string v = board_->Get("video.pages");
        return v.empty() ? 0 : std::stoull(v);
    }

    // The imager's room answer (193) to the process-job command of job `jobId`.
    bool RoomAfter(int jobId) {
        EXPECT_TRUE(inbox_.WaitFor(FromJob(jobId, 0, 193), kLongWait));
        const auto all = inbox_.All();
        return std::any_of(all.begin(), all.end(), [=](const Msg& m) {
            return m.cls == 0 && m.code == 193 && m.sender == kChild + jobId && m.value == 1;
        });
    }

    std::unique_ptr<SimBoard> board_;
    std::string capture_;
    std::thread operator_;
    std::atomic<bool> stopOperator_{false};
};

TEST_F(ImagerOnBoard, APageReachesThePlateBitForBitWithProgressAndTheThroughputTable) {
    StartRoad();
    if (HasFatalFailure()) return;
    // 150 bytes a line: 436 lines a 64 KB block, the page in three blocks.
    const TiffLayout layout = Layout(1200, 1000);
    SendJob(Page("road", layout), SmallPlate("road", layout), 1);
    AnswerCopyInfo(1);
    ASSERT_TRUE(inbox_.WaitFor(
        [](const Msg& m) { return m.code == 133 || (m.cls == 1 && m.sender == kChild + 1); },
        kLongWait));
    ASSERT_TRUE(inbox_.Has(0, 133)) << "the job failed";
    ExpectCaptureEquals(layout);

    // The parent heard the job's stages and its progress while exposing.
    const auto all = inbox_.All();
    auto heard = [&](int code, const std::string& text) {
        return std::any_of(all.begin(), all.end(), [&](const Msg& m) {
            return m.cls == 0 && m.code == code && m.sender == kChild + 1 && m.text == text;
        });
    };
    EXPECT_TRUE(heard(115, "Connecting..."));
    EXPECT_TRUE(heard(115, "Imaging"));
    EXPECT_TRUE(heard(115, "OK"));
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const Msg& m) {
        return m.cls == 0 && m.code == 132 && m.sender == kChild + 1 && m.value > 0 &&
               m.text == "Imaging ...";
    }));
    EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](const Msg& m) { return m.cls == 1; }));

    // The job log holds the throughput table of the copy.
    const std::string jobLog = Read(FindFile(folder_ + "/Logs", "road.log"));
    EXPECT_NE(jobLog.find("Dumping buffer logs"), std::string::npos) << jobLog;
    EXPECT_NE(jobLog.find("timeStamp\t\tindex\tempty\tf'ing\tfull\te'ing\tstate"),
              std::string::npos);
    EXPECT_NE(jobLog.find("EOF Write"), std::string::npos);
    EXPECT_NE(jobLog.find("All samples analysed."), std::string::npos);
}

// A page whose lines are longer than a transfer block goes in blocks of the
// block's size, its lines split across them, and reaches the plate whole.
TEST_F(ImagerOnBoard, APageWhoseLinesAreLongerThanATransferBlockReachesThePlateWhole) {
    StartRoad("transferbuffersize 1\n");
    if (HasFatalFailure()) return;
    // 1051 bytes a line against blocks of 1024: no block starts a line after
    // the first, and the last holds part of a line, 83 bytes (not a whole
    // number of 32-bit words).
    const TiffLayout layout = Layout(8404, 41);
    SendJob(Page("wide", layout), SmallPlate("wide", layout), 1);
    AnswerCopyInfo(1);
    ASSERT_TRUE(inbox_.WaitFor(
        [](const Msg& m) { return m.code == 133 || (m.cls == 1 && m.sender == kChild + 1); },
        kLongWait));
    ASSERT_TRUE(inbox_.Has(0, 133)) << "the job failed";
    ExpectCaptureEquals(layout);
}

// A page stored uncompressed with its bits least significant first, as
// outside programs write it, reaches the plate as libtiff decodes it.
TEST_F(ImagerOnBoard, AnUncompressedLeastSignificantBitFirstPageReachesThePlateExactly) {
    StartRoad();
    if (HasFatalFailure()) return;
    platetest::BilevelTiff page;
    page.width = 1200;
    page.height = 600;
    page.dpiX = page.dpiY = 2540;
    page.compression = COMPRESSION_NONE;
    page.fillOrder = FILLORDER_LSB2MSB;
    page.rowsPerStrip = 7;
    std::string rows;
    const std::string path = OutsidePage("lsbfirst", page, rows);
    ASSERT_FALSE(path.empty());
    Msg failed{};
    ASSERT_TRUE(RunJob(path, SmallPlate("lsbfirst", Layout(page.width, page.height)), 1, &failed))
        << failed.code << " " << failed.text;
    EXPECT_EQ(CaptureRecordValue(capture_ + ".txt", "end"), "ended");
    std::string image, why;
    ASSERT_TRUE(CapturedImage(capture_, page.width / 8, page.height, image, why)) << why;
    EXPECT_TRUE(image == rows) << "the captured plate differs from libtiff's decode of the page";
}

// Pages the engine cannot expose are refused with their code and a text
// naming why, before the engine moves: the board sees no spin-up, no
// carriage motion and no video register written. The engine stays ready:
// the next job exposes correctly.
TEST_F(ImagerOnBoard, PagesTheEngineCannotExposeAreRefusedBeforeItMoves) {
    StartRoad();
    if (HasFatalFailure()) return;
    struct Case {
        const char* name;
        uint32_t width, lines;
        uint16_t bits;
        int code;
        const char* text;   // in the job's error message
        const char* limit;  // also in the job's error message, where given
        const char* logged; // in the job's log: the limit with both numbers
    };
    // The drum's imageable arc at 2540 dpi is 62,500 pixels (a line of 7814
    // bytes with its margins); the carriage travels 688 mm (68,800 lines).
    // The refusal reaches the parent as the engine's error, with that error's
    // text; the job's log holds the limit with both numbers.
    const Case cases[] = {
        {"wide", 62512 + 8, 8, 1, 130, "Image is wider than system/engine is configured to allow",
         "", "is wider than the bed of"},
        {"long", 64, 70000, 1, KxErrors::e_KxExposer_CarriageTravelTooLong,
         "The total ballscrew travel requested exceeds the maximum", "", "m_MaxTravelMM = 688"},
        {"grey", 64, 16, 8, 2003, "File is not a bitmap.", "", "File is not a bitmap"},
    };
    WaitEngineAtRest();
    if (HasFatalFailure()) return;
    int jobId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++jobId;
        std::string image;
        if (c.bits == 1) {
            platetest::BilevelTiff page;
            page.width = c.width;
            page.height = c.lines;
            page.dpiX = page.dpiY = 2540;
            std::string rows;
            image = OutsidePage(c.name, page, rows);
            ASSERT_FALSE(image.empty());
        } else {
            TiffLayout layout = Layout(c.width, c.lines);
            layout.bitsPerSample = c.bits;
            image = Page(c.name, layout);
        }
        const Motion before = BoardMotion();
        Msg failed{};
        EXPECT_FALSE(RunJob(image, SmallPlate(c.name, Layout(c.width, c.lines)), jobId, &failed));
        EXPECT_EQ(failed.code, c.code) << failed.text << " / " << failed.qualifier;
        EXPECT_NE(failed.text.find(c.text), std::string::npos)
            << failed.text << " / " << failed.qualifier;
        EXPECT_NE(failed.text.find(c.limit), std::string::npos)
            << failed.text << " / " << failed.qualifier;
        const Motion after = BoardMotion();
        EXPECT_TRUE(after == before) << "the board was moved for a refused page: before "
                                     << before.Text() << "; after " << after.Text();
        const std::string jobLog = Read(FindFile(folder_ + "/Logs", std::string(c.name) + ".log"));
        EXPECT_NE(jobLog.find(c.logged), std::string::npos) << c.logged;
    }
    const TiffLayout page = Layout(1000, 400);
    ASSERT_TRUE(RunJob(Page("after", page), SmallPlate("after", page), ++jobId))
        << "the job after the refusals failed";
    ExpectCaptureEquals(page);
}

// A Group 4 page whose data end at half its rows fails its job with the
// premature end (2042) before the engine is asked for anything: the board
// arms no page and has no register written, so the engine can count no
// exposure; the next job exposes correctly.
TEST_F(ImagerOnBoard, APageWhoseDataEndEarlyFailsItsJobAndTheNextJobExposes) {
    StartRoad();
    if (HasFatalFailure()) return;
    platetest::BilevelTiff page;
    page.width = 1200;
    page.height = 1200;
    page.dpiX = page.dpiY = 2540;
    const std::string cut = CutPage("cut", page.width, page.height);
    ASSERT_FALSE(cut.empty());
    WaitEngineAtRest();
    if (HasFatalFailure()) return;
    const Motion before = BoardMotion();
    Msg failed{};
    EXPECT_FALSE(RunJob(cut, SmallPlate("cut", Layout(page.width, page.height)), 1, &failed));
    EXPECT_EQ(failed.code, 2042) << failed.text << " / " << failed.qualifier;
    EXPECT_EQ(failed.value, 2042);
    EXPECT_NE(failed.text.find("The image data end at line"), std::string::npos) << failed.text;
    EXPECT_FALSE(inbox_.WaitFor(FromJob(1, 0, 133), 0));
    const Motion after = BoardMotion();
    EXPECT_TRUE(after == before) << "the board was moved for a page that ends early: before "
                                 << before.Text() << "; after " << after.Text();

    const TiffLayout next = Layout(1000, 400);
    ASSERT_TRUE(RunJob(Page("after", next), SmallPlate("after", next), 2))
        << "the job after the damaged page failed";
    ExpectCaptureEquals(next);

    // The engine's statistics file counts the one good plate of the next job
    // and nothing for the damaged page.
    const std::string stats = tmp_ + "/engine-data/stats/enginestats.txt";
    auto count = [&](const char* name) {
        const std::string text = Read(stats);
        const std::string key = std::string(name) + " = \"";
        const std::size_t at = text.find(key);
        return at == std::string::npos
                   ? std::string()
                   : text.substr(at + key.size(),
                                 text.find('"', at + key.size()) - at - key.size());
    };
    for (int i = 0; i < 600 && count("m_nGoodExposures").empty(); ++i)
        plat::sleep_ms(100);
    for (int i = 0; i < 600 && count("m_nGoodExposures") == "0"; ++i)
        plat::sleep_ms(100);
    EXPECT_EQ(count("m_nGoodExposures"), "1") << Read(stats);
    EXPECT_EQ(count("m_nBadExposures"), "0") << Read(stats);
}

// The one page of a non-resident imager, read once the personality is
// loaded: a page wider than the drum or longer than the carriage travels is
// refused with the limit and both numbers, and no plate is made.
struct TooLargeT {
    const char* name;
    uint32_t width, lines;
    int code;
    const char* text;
};

class ImagerOnBoardTooLarge : public ImagerOnBoard,
                              public ::testing::WithParamInterface<TooLargeT> {};

TEST_P(ImagerOnBoardTooLarge, RefusesThePageTheEngineCannotExpose) {
    const TooLargeT& c = GetParam();
    platetest::BilevelTiff page;
    page.width = c.width;
    page.height = c.lines;
    page.dpiX = page.dpiY = 2540;
    std::string rows;
    const std::string image = OutsidePage(c.name, page, rows);
    ASSERT_FALSE(image.empty());
    road_ = true;
    char settings[160];
    std::snprintf(settings, sizeof settings,
                  "statusport %x\ndebuglevel 5\ntransferbuffersize 64\ntransferbuffers 4\n",
                  FreePort());
    std::vector<std::string> args = Resident();
    for (const std::string& a : {std::string("-fl"), image, std::string("-pr"),
                                 SmallPlate(c.name, Layout(c.width, c.lines))})
        args.push_back(a);
    Start(args, settings);
    if (HasFatalFailure()) return;
    if (inbox_.WaitFor(FromJob(1, 0, 144), kLongWait)) AnswerCopyInfo(1);
    EXPECT_EQ(WaitExit(), 0u);
    ASSERT_TRUE(inbox_.WaitFor([](const Msg& m) { return m.cls == 1; }, 5000))
        << "the page was not refused";
    const auto all = inbox_.All();
    const auto failed =
        std::find_if(all.begin(), all.end(), [](const Msg& m) { return m.cls == 1; });
    EXPECT_EQ(failed->code, c.code) << failed->text << " / " << failed->qualifier;
    EXPECT_NE(failed->text.find(c.text), std::string::npos)
        << failed->text << " / " << failed->qualifier;
    EXPECT_FALSE(inbox_.Has(0, 133));
}

INSTANTIATE_TEST_SUITE_P(
    NonResident, ImagerOnBoardTooLarge,
    ::testing::Values(TooLargeT{"wide", 62512 + 8, 8, 130,
                                "Image is wider than system/engine is configured to allow"},
                      TooLargeT{"long", 64, 70000, KxErrors::e_KxExposer_CarriageTravelTooLong,
                                "The total ballscrew travel requested exceeds the maximum"}),
    [](const ::testing::TestParamInfo<TooLargeT>& info) { return std::string(info.param.name); });

// A page refused while the engine's start, begun when the imager loaded its
// personality, is still running: the non-resident imager that refuses it
// lets the start end and ends the engine (the start reaches ENGINE_READY;
// no error state follows). A page the engine refused asks for no plate to
// be taken off (none was laid) and the engine's states end at ENGINE_READY;
// a page the imager refused before the engine saw it leaves an engine that
// ran its cold start alone, whose end asks for the plate the drum may hold.
// A resident imager started next on the same
// board exposes its page equal to libtiff's decode. The board runs on the real-time clock until the
// imager has reached its refusal: the start then takes seconds (the carriage travels half a metre),
// and the refusal meets it running.
struct RefusedT {
    const char* name;
    const char* text; // in the refusal the imager reports
    bool byEngine;    // refused by the engine's start, not by the imager
};

class ImagerOnBoardRefusedAtStart : public ImagerOnBoard,
                                    public ::testing::WithParamInterface<RefusedT> {};

TEST_P(ImagerOnBoardRefusedAtStart, LeavesTheEngineReadyForTheNextImager) {
    const RefusedT& c = GetParam();
    const std::string name = c.name;
    std::string image;
    uint32_t width = 64, lines = 16;
    if (name == "grey") {
        TiffLayout layout = Layout(width, lines);
        layout.bitsPerSample = 8;
        image = Page(name, layout);
    } else if (name == "cut") {
        width = lines = 1200;
        image = CutPage(name, width, lines);
    } else {
        width = 62512 + 8;
        std::string rows;
        image = SeededPage(name, width, lines, 5, rows);
    }
    ASSERT_FALSE(image.empty());

    ASSERT_EQ(board_->Control("knob speed 1").rfind("ok", 0), 0u);
    road_ = true;
    char settings[160];
    std::snprintf(settings, sizeof settings,
                  "statusport %x\ndebuglevel 5\ntransferbuffersize 64\ntransferbuffers 4\n",
                  FreePort());
    std::vector<std::string> args = Resident();
    for (const std::string& a :
         {std::string("-fl"), image, std::string("-pr"), SmallPlate(name, Layout(width, lines))})
        args.push_back(a);
    Start(args, settings);
    if (HasFatalFailure()) return;
    StartOperator();
    const auto refusal = [&](const Msg& m) { return m.text.find(c.text) != std::string::npos; };
    ASSERT_TRUE(inbox_.WaitFor(
        [&](const Msg& m) { return refusal(m) || (m.cls == 0 && m.code == 144); }, kLongWait));
    if (inbox_.WaitFor(FromJob(1, 0, 144), 0)) AnswerCopyInfo(1);
    // The engine's start goes on once the imager has refused the page, or
    // has come to the engine with it (the engine itself refuses a page wider
    // than the drum).
    ASSERT_TRUE(inbox_.WaitFor(
        [&](const Msg& m) {
            return refusal(m) || (m.sender == kChild + 1 && m.cls == 0 && m.code == 115 &&
                                  m.text == "Connecting...");
        },
        kLongWait));
    ASSERT_EQ(board_->Control("knob speed 10").rfind("ok", 0), 0u);
    const uint32_t exitCode = WaitExit();
    EXPECT_NE(exitCode, 0xDEADu) << "the imager did not end";
    if (exitCode == 0xDEADu) return;
    ASSERT_TRUE(inbox_.WaitFor(refusal, 0)) << "the page was not refused";
    EXPECT_FALSE(inbox_.Has(0, 133));

    // The engine states the first imager passed on: its start ran to the
    // end. The refusal reached the parent as the job's error, not as an
    // error state of the engine. After the engine's own refusal no plate is
    // asked to be taken off and the last state is ENGINE_READY; an engine
    // that ran its cold start alone ends with the plate unload's request.
    const std::vector<Msg> first = inbox_.All();
    auto states = [&](const std::function<bool(const Msg&)>& which) {
        std::string text;
        for (const Msg& m : first)
            if (m.cls == 0 && m.code == 205 && which(m))
                text += std::to_string(m.value) + " " + m.text + " (" + m.qualifier + "); ";
        return text;
    };
    const auto any = [](const Msg&) { return true; };
    EXPECT_TRUE(
        std::any_of(first.begin(), first.end(),
                    [](const Msg& m) { return m.cls == 0 && m.code == 205 && m.value == 0; }))
        << "the engine's start never reached ENGINE_READY: " << states(any);
    const std::string errors = states([](const Msg& m) { return m.text.rfind("ERROR_", 0) == 0; });
    EXPECT_EQ(errors, "") << "the engine was shown in error: " << states(any);
    const std::string unloads = states([](const Msg& m) { return m.value == 25; });
    if (c.byEngine) {
        EXPECT_EQ(unloads, "") << "a plate never laid was asked to be taken off: " << states(any);
    }
    const auto last = std::find_if(first.rbegin(), first.rend(),
                                   [](const Msg& m) { return m.cls == 0 && m.code == 205; });
    ASSERT_NE(last, first.rend());
    EXPECT_EQ(last->value, c.byEngine ? 0 : 25) << "the engine's last state: " << states(any);

    // The next imager on the same board exposes its page.
    const auto ready = [&] {
        return inbox_.CountIf([](const Msg& m) { return m.cls == 0 && m.code == 0; });
    };
    const int readyBefore = ready();
    StartAgain(Resident());
    if (HasFatalFailure()) return;
    ASSERT_TRUE(inbox_.WaitUntil(
        [&](const std::vector<Msg>& all) {
            return std::count_if(all.begin(), all.end(), [](const Msg& m) {
                       return m.cls == 0 && m.code == 0;
                   }) > readyBefore;
        },
        kLongWait))
        << "the next imager did not become ready";
    std::string rows;
    const std::string next = SeededPage("next", 1200, 800, 9, rows);
    ASSERT_FALSE(next.empty());
    Msg failed{};
    ASSERT_TRUE(RunJob(next, SmallPlate("next", Layout(1200, 800)), 2, &failed))
        << "the page after the refused one failed: " << failed.code << " " << failed.text << " / "
        << failed.qualifier;
    EXPECT_EQ(CaptureRecordValue(capture_ + ".txt", "end"), "ended");
    std::string captured, why;
    ASSERT_TRUE(CapturedImage(capture_, 1200 / 8, 800, captured, why)) << why;
    EXPECT_TRUE(captured == rows) << "the next plate differs from libtiff's decode of its page";
    Send(3, 134, 0, "");
    EXPECT_EQ(WaitExit(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    NonResident, ImagerOnBoardRefusedAtStart,
    ::testing::Values(RefusedT{"grey", "File is not a bitmap", false},
                      RefusedT{"cut", "The image data end at line", false},
                      RefusedT{"wide", "Image is wider than system/engine is configured to allow",
                               true}),
    [](const ::testing::TestParamInfo<RefusedT>& info) { return std::string(info.param.name); });

struct FaultT {
    const char* name;
    const char* knob;
    const char* value;
    const char* mendKnob;
    const char* mendValue;
    int expected;         // the engine's error: the job's recorded error
    int alsoExpected = 0; // another device that may hear the same fault first
};

class ImagerOnBoardFault : public ImagerOnBoard, public ::testing::WithParamInterface<FaultT> {};

TEST_P(ImagerOnBoardFault, EndsTheJobWithTheEnginesCodeAndTheNextJobExposes) {
    const FaultT& f = GetParam();
    StartRoad();
    if (HasFatalFailure()) return;
    // The fault strikes once the job is imaging, on the real-time clock so
    // that the long page is still being exposed.
    std::thread injector([&] {
        if (!inbox_.WaitFor(
                [](const Msg& m) {
                    return m.cls == 0 && m.code == 115 && m.sender == kChild + 1 &&
                           m.text == "Imaging";
                },
                kLongWait))
            return;
        board_->Knob("speed", "1");
        board_->Knob(f.knob, f.value);
        // Mended once the job has stored the engine's error (the engine
        // then waits for the operator, as for a cover to be closed).
        (void)inbox_.WaitFor(
            [](const Msg& m) {
                return m.sender == kChild + 1 &&
                       (m.cls == 1 || (m.cls == 0 && m.code == 115 && m.value != 0));
            },
            kLongWait);
        board_->Knob(f.mendKnob, f.mendValue);
        board_->Knob("speed", "10");
    });
    const TiffLayout longPage = Layout(2000, 3000);
    SendJob(Page("faulted", longPage), SmallPlate("faulted", longPage), 1);
    AnswerCopyInfo(1, 2);
    const bool ended = inbox_.WaitFor(
        [](const Msg& m) { return m.sender == kChild + 1 && (m.cls == 1 || m.code == 133); },
        kLongWait);
    injector.join();
    board_->Knob(f.mendKnob, f.mendValue);
    board_->Knob("speed", "10");
    ASSERT_TRUE(ended) << "the faulted job never ended";
    const auto all = inbox_.All();
    const auto failed = std::find_if(
        all.begin(), all.end(), [](const Msg& m) { return m.cls == 1 && m.sender == kChild + 1; });
    ASSERT_NE(failed, all.end()) << "the faulted job completed";
    const auto isExpected = [&](int code) {
        return code == f.expected || (f.alsoExpected != 0 && code == f.alsoExpected);
    };
    EXPECT_TRUE(isExpected(failed->code))
        << failed->code << ": " << failed->text << " / " << failed->qualifier;
    EXPECT_EQ(failed->value, failed->code);
    EXPECT_TRUE(isExpected(failed->value)) << failed->value;
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const Msg& m) { return m.cls == 1 && m.sender == kChild + 1; }),
              1);
    EXPECT_FALSE(inbox_.Has(0, 133));
    EXPECT_FALSE(inbox_.Has(0, 145)) << "a second copy started after the fault";
    const std::string jobLog = Read(FindFile(folder_ + "/Logs", "faulted.log"));
    EXPECT_NE(jobLog.find("////////// BEGIN ERROR DUMP //////////"), std::string::npos);

    // The next job exposes correctly.
    const TiffLayout page = Layout(1000, 400);
    SendJob(Page("after", page), SmallPlate("after", page), 2);
    AnswerCopyInfo(2);
    ASSERT_TRUE(inbox_.WaitFor(
        [](const Msg& m) { return m.sender == kChild + 2 && (m.code == 133 || m.cls == 1); },
        kLongWait));
    ASSERT_TRUE(inbox_.WaitFor(FromJob(2, 0, 133), 0)) << "the job after the fault failed";
    ExpectCaptureEquals(page);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, ImagerOnBoardFault,
    // The ball screw and the laser each poll the cover once a second: either
    // may report the open cover first.
    ::testing::Values(FaultT{"CoverOpened", "cover_open_after_ms", "1000", "cover_closed", "1",
                             KxErrors::e_BallScrew_CoversOpen, KxErrors::e_Laser_CoversOpen},
                      FaultT{"Underrun", "video_underrun", "200", "video_underrun", "0", 149},
                      FaultT{"SpinnerStall", "spinner_stall", "1", "spinner_stall", "0",
                             KxErrors::e_Spinner_Stalled}),
    [](const ::testing::TestParamInfo<FaultT>& info) { return std::string(info.param.name); });

// Three jobs given to a resident imager with two job entries: the second is
// read ahead into the ring places the first one's last blocks free while
// they are exposed, and the third follows once an entry is free. Every plate
// equals libtiff's decode of its page.
TEST_F(ImagerOnBoard, TheNextJobIsReadIntoTheRingWhileTheLastBlocksOfAPlateAreExposed) {
    ASSERT_EQ(board_->Control("knob keep_captures 1").rfind("ok", 0), 0u);
    // Eight places: the last eight blocks of a plate are on their way to the
    // drum when the next job's first block is read.
    StartRoad("maxactivejobs 2\ntransferbuffers 8\n");
    if (HasFatalFailure()) return;
    struct PageT {
        const char* name;
        uint32_t width, lines;
        std::string rows, path;
    };
    // 150 bytes a line: 436 lines a 64 KB block, each page nine to eleven
    // blocks.
    PageT pages[] = {{"first", 1200, 4000, {}, {}},
                     {"second", 1200, 4400, {}, {}},
                     {"third", 1200, 3600, {}, {}}};
    for (uint32_t i = 0; i < 3; ++i) {
        pages[i].path =
            SeededPage(pages[i].name, pages[i].width, pages[i].lines, 11 + i, pages[i].rows);
        ASSERT_FALSE(pages[i].path.empty());
    }
    const uint64_t before = BoardPages();
    // The parent gives jobs while the imager says it has room, as the spool
    // engine does: the first two at once, the third when the first is done.
    SendJob(pages[0].path, SmallPlate("first", Layout(1200, 4000)), 1);
    EXPECT_TRUE(RoomAfter(1)) << "the imager has two entries";
    SendJob(pages[1].path, SmallPlate("second", Layout(1200, 4400)), 2);
    EXPECT_FALSE(RoomAfter(2)) << "both entries are taken";
    AnswerCopyInfo(1);
    AnswerCopyInfo(2);
    ASSERT_TRUE(inbox_.WaitFor(
        [](const Msg& m) { return m.sender == kChild + 1 && (m.code == 133 || m.cls == 1); },
        kLongWait));
    SendJob(pages[2].path, SmallPlate("third", Layout(1200, 3600)), 3);
    AnswerCopyInfo(3);
    for (int job = 1; job <= 3; ++job)
        ASSERT_TRUE(inbox_.WaitFor(
            [=](const Msg& m) { return m.sender == kChild + job && (m.code == 133 || m.cls == 1); },
            kLongWait))
            << "job " << job << " never ended";
    for (int job = 1; job <= 3; ++job) {
        EXPECT_TRUE(inbox_.WaitFor(FromJob(job, 0, 133), 0)) << "job " << job << " failed";
        ExpectKeptCaptureEquals(before + job, pages[job - 1].width, pages[job - 1].lines,
                                pages[job - 1].rows);
    }

    // The second job was read ahead behind the first: its log says so, and
    // its preload buffer log has its first blocks full before the first
    // job's last block was exposed.
    const std::string firstLog = Read(FindFile(folder_ + "/Logs", "first.log"));
    const std::string secondLog = Read(FindFile(folder_ + "/Logs", "second.log"));
    EXPECT_NE(secondLog.find("PlotImage(): Preloading next image."), std::string::npos);
    const long firstEnd = BufferLogTime(firstLog, {"Empty    ", "EOF Write"}, true);
    const long secondRead = BufferLogTime(secondLog, {"Full     "}, false);
    ASSERT_GE(firstEnd, 0) << firstLog;
    ASSERT_GE(secondRead, 0) << secondLog;
    EXPECT_LT(secondRead, firstEnd)
        << "the second job's first block was read after the first plate's last block";
    // The parent heard the second job preloading before the first completed.
    const auto all = inbox_.All();
    const auto preloading = std::find_if(all.begin(), all.end(), [](const Msg& m) {
        return m.sender == kChild + 2 && m.cls == 0 && m.code == 115 && m.text == "Preloading";
    });
    const auto firstDone = std::find_if(all.begin(), all.end(), FromJob(1, 0, 133));
    EXPECT_TRUE(preloading < firstDone);

    Send(3, 134, 0, "");
    EXPECT_EQ(WaitExit(), 0u);
}

// The second job is cancelled while it is read ahead behind the first: its
// reader stops and its places are freed, the first plate completes equal,
// and the third job, read into the freed places, is exposed equal. The
// imager ends cleanly (the sanitizers see no leak and no stray access).
TEST_F(ImagerOnBoard, CancellingTheJobBeingReadAheadLeavesTheOtherPlatesWhole) {
    ASSERT_EQ(board_->Control("knob keep_captures 1").rfind("ok", 0), 0u);
    StartRoad("maxactivejobs 2\n");
    if (HasFatalFailure()) return;
    std::string rows[3], paths[3];
    const uint32_t lines[3] = {2400, 2000, 1600};
    const char* names[3] = {"exposed", "cancelled", "after"};
    for (int i = 0; i < 3; ++i) {
        paths[i] = SeededPage(names[i], 1200, lines[i], 21 + i, rows[i]);
        ASSERT_FALSE(paths[i].empty());
    }
    const uint64_t before = BoardPages();
    // The first plate is exposed at the board's own pace once it images, so
    // that its last blocks are still on the drum when the cancel comes.
    std::thread pacer([&] {
        if (inbox_.WaitFor(
                [](const Msg& m) {
                    return m.sender == kChild + 1 && m.cls == 0 && m.code == 115 &&
                           m.text == "Imaging";
                },
                kLongWait))
            board_->Knob("speed", "1");
    });
    SendJob(paths[0], SmallPlate(names[0], Layout(1200, lines[0])), 1);
    SendJob(paths[1], SmallPlate(names[1], Layout(1200, lines[1])), 2);
    AnswerCopyInfo(1);
    AnswerCopyInfo(2);
    const bool readingAhead = inbox_.WaitFor(
        [](const Msg& m) {
            return m.sender == kChild + 2 && m.cls == 0 && m.code == 115 && m.text == "Preloading";
        },
        kLongWait);
    pacer.join();
    ASSERT_TRUE(readingAhead) << "the second job was never read ahead";
    Send(3, 192, kChild + 2, "");
    ASSERT_TRUE(inbox_.WaitFor(FromJob(2, 0, 192), kLongWait)) << "the cancel was not answered";
    EXPECT_FALSE(inbox_.WaitFor(FromJob(1, 0, 133), 0))
        << "the first plate was done before the cancel: nothing was read ahead any more";
    // The rest runs on the board's real-time clock: a faster clock asks the
    // host for data faster than a loaded machine may give it, and the engine
    // then rightly ends the plate for want of data.
    // The cancelled job's entry takes the third job.
    SendJob(paths[2], SmallPlate(names[2], Layout(1200, lines[2])), 3);
    AnswerCopyInfo(3);
    for (int job : {1, 3})
        ASSERT_TRUE(inbox_.WaitFor(
            [=](const Msg& m) { return m.sender == kChild + job && (m.code == 133 || m.cls == 1); },
            kLongWait))
            << "job " << job << " never ended";
    const auto failure = [&](int job) {
        for (const Msg& m : inbox_.All())
            if (m.sender == kChild + job && m.cls == 1)
                return std::to_string(m.code) + " " + m.text + " / " + m.qualifier;
        return std::string();
    };
    EXPECT_TRUE(inbox_.WaitFor(FromJob(1, 0, 133), 0)) << "the first job failed: " << failure(1);
    EXPECT_TRUE(inbox_.WaitFor(FromJob(3, 0, 133), 0)) << "the third job failed: " << failure(3);
    EXPECT_FALSE(inbox_.WaitFor(FromJob(2, 0, 133), 0)) << "the cancelled job was output";
    EXPECT_FALSE(
        inbox_.WaitFor([](const Msg& m) { return m.sender == kChild + 2 && m.cls == 1; }, 0))
        << "a cancel is no failure";
    EXPECT_EQ(BoardPages(), before + 2) << "two plates, and none for the cancelled job";
    ExpectKeptCaptureEquals(before + 1, 1200, lines[0], rows[0]);
    ExpectKeptCaptureEquals(before + 2, 1200, lines[2], rows[2]);

    // The cancel stopped the second job's reader and freed its places; the
    // third job had a reader of its own (stopped once its data was handed
    // over).
    const std::string cancelledLog = Read(FindFile(folder_ + "/Logs", "cancelled.log"));
    EXPECT_NE(cancelledLog.find("CancelJob(): Clearing preloading job."), std::string::npos);
    EXPECT_NE(cancelledLog.find("StopReaderThread(): Called (Active = Yes)"), std::string::npos);
    EXPECT_NE(cancelledLog.find("ClearLoadedBlocks(): ClearLoadedBlocks: Clearing"),
              std::string::npos);
    const std::string afterLog = Read(FindFile(folder_ + "/Logs", "after.log"));
    EXPECT_NE(afterLog.find("StopReaderThread(): Called (Active = Yes)"), std::string::npos);

    Send(3, 134, 0, "");
    EXPECT_EQ(WaitExit(), 0u);
}

} // namespace
