// The band pipeline through MakeLowRes over an in-memory image layer: row and
// column reduction, bands, crops, errors, and what a run leaves behind.
#include <gtest/gtest.h>

#include <numeric>

#include "lowres/LowRes.h"
#include "lowres/LowResUtil.h"
#include "mem_layer.h"
#include "reference.h"

namespace {

using namespace lowrestest;

// Runs each test on a reset layer with the engine's log silenced, and checks at the end that the
// last run left no states and read no line too wide.
class Pipeline : public ::testing::Test {
protected:
    void SetUp() override {
        MemLayer::Get().Reset();
        LRSsetLogger([](const char*) {});
    }
    void TearDown() override {
        // Every run frees what the image layer made, whatever its end.
        EXPECT_EQ(MemLayer::Get().liveStates, 0);
        EXPECT_FALSE(MemLayer::Get().overread);
        LRSsetLogger(nullptr);
    }
    MemLayer& m = MemLayer::Get();
};

// A grey ramp whose value tells the row and column it came from.
MemImage RowColumnImage(int32_t width, int32_t height) {
    // The value is unique only up to 16 columns and 16 rows: row 3, column 2 gives 50, but column
    // 16 of row 0 would equal column 0 of row 1, and row 16 wraps to 0 in a byte.
    return Contone(width, height, "K", kInterleaveNone,
                   [](int32_t x, int32_t y, int32_t) { return y * 16 + x; });
}

// Factor i is the number of input columns that go into output column i, so the factors must add up
// to the input width. For 10 into 4 the two spare columns land in the second and fourth cells
// instead of both at the end.
TEST(Factors, SpreadTheRemainderOverTheColumns) {
    struct Case {
        int32_t out, in;
        std::vector<uint16_t> factors;
    };
    const Case cases[] = {
        {4, 10, {2, 3, 2, 3}}, {3, 3, {1, 1, 1}},       {1, 7, {7}},
        {3, 10, {3, 4, 3}},    {5, 7, {1, 2, 1, 2, 1}},
    };
    for (const Case& c : cases) {
        uint16_t* f = MakeFactor(c.out, c.in);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::vector<uint16_t>(f, f + c.out), c.factors) << c.out << "/" << c.in;
        EXPECT_EQ(std::accumulate(f, f + c.out, 0), c.in);
        MemFree(f);
    }
}

// Set-up of the column reducers over bands that are never read: a cell whose
// 32-bit divisor would wrap (rows x column factor, or a column factor past 16
// bits) is refused with error 4; the largest cell that fits is accepted.
TEST(Reducers, ACellTooLargeForItsDivisorIsRefusedAtSetUp) {
    struct Case {
        const char* what;
        int32_t inWidth, rowFactor;
        int averageColumns, averageRows;
        int result;
        uint32_t lastDivisorPlusOne;
    };
    // The tight limit comes from the divisor for a cell with one row more, which is column factor
    // * (rowFactor + 1). 32768 * 131072 is exactly 2^32 and would wrap to 0, while 65535 * 65537
    // is 2^32 - 1 and just fits. A direction that is not averaged drops out, which leaves 65535 or
    // 2000000001.
    const Case cases[] = {
        {"rows x factor wraps to 0", 32768, 131071, 1, 1, -1, 0},
        {"rows x factor past 32 bits", 65535, 65537, 1, 1, -1, 0},
        {"factor past 16 bits", 65536, 1, 1, 0, -1, 0},
        {"largest cell that fits", 65535, 65536, 1, 1, 0, 4294967295u},
        {"rows not averaged", 65535, 2000000000, 1, 0, 0, 65535},
        {"columns not averaged", 65536, 2000000000, 0, 1, 0, 2000000001},
    };
    for (const Case& c : cases) {
        LRSband in{};
        LRSband mid{};
        in.dataWidth = c.inWidth;
        // A single output column takes the whole input width as its factor, so there is one
        // divisor to check.
        mid.width = 1;
        LRSparams p{};
        p.input = &in;
        p.middle = &mid;
        p.rowFactor = c.rowFactor;
        // Factors are uint16_t, so 65535 is the largest one they can hold. A width of 65536 is
        // refused when columns are averaged, but accepted when they are not, as the divisor then
        // does not use the factor.
        p.columnFactors = MakeFactor(1, c.inWidth);
        ASSERT_NE(p.columnFactors, nullptr);
        // Sets the global error code back to 0, so a 4 found below comes from this call and not
        // from an earlier case.
        LRSsetError(0, "%s", "");
        EXPECT_EQ(SetupColProcessing(&p, c.averageColumns, c.averageRows), c.result) << c.what;
        if (c.result == -1) {
            EXPECT_EQ(ErrorCode, 4) << c.what;
            EXPECT_STREQ(ErrorString, "Reduction too large - not implemented") << c.what;
        } else {
            ASSERT_NE(p.divisorsPlusOne, nullptr) << c.what;
            EXPECT_EQ(p.divisorsPlusOne[0], c.lastDivisorPlusOne) << c.what;
        }
        // A refused set-up may leave either array null, so each is tested before it is freed.
        if (p.divisors) MemFree(p.divisors);
        if (p.divisorsPlusOne) MemFree(p.divisorsPlusOne);
        MemFree(p.columnFactors);
    }
}

TEST_F(Pipeline, DecimatingTenRowsToFourSamplesRowsOneThreeSixAndEight) {
    m.in = RowColumnImage(4, 10);
    m.outWidth = 4;
    m.outHeight = 4;
    const RunResult run = RunEngine({});
    ASSERT_EQ(run.result, 0) << run.text;
    ASSERT_EQ(m.written.size(), 16u);
    // The cells hold 2, 3, 2 and 3 rows and start at rows 0, 2, 5 and 7. Adding half the cell's
    // size, rounded down, gives the sampled rows: 0 + 1, 2 + 1, 5 + 1 and 7 + 1.
    const int32_t rows[] = {1, 3, 6, 8};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(m.written[y * 4 + x], rows[y] * 16 + x);
}

TEST_F(Pipeline, EqualSizesAreCopiedSampleForSampleWhateverTheFlags) {
    for (const bool average : {false, true}) {
        for (const char* spec : {"K", "RGB", "CMYK"}) {
            m.Reset();
            const int32_t seps = static_cast<int32_t>(std::strlen(spec));
            m.in = Contone(7, 5, spec, seps > 1 ? kInterleavePixel : kInterleaveNone,
                           [](int32_t x, int32_t y, int32_t s) { return x * 31 + y * 7 + s * 50; });
            m.cmykOutput = seps == 4;
            m.outWidth = 7;
            m.outHeight = 5;
            RunOptions options;
            options.averageRows = options.averageColumns = average;
            const RunResult run = RunEngine(options);
            ASSERT_EQ(run.result, 0) << run.text;
            // Input and output share one layout here, so the bytes compare directly. Contone has
            // already cut larger values to a byte: x = 6, y = 4, s = 3 gives 364, stored as 108.
            EXPECT_EQ(m.written, m.in.planes[0]) << spec << " average " << average;
        }
    }
}

TEST_F(Pipeline, AveragedCellsDivideByTheirSize) {
    struct Case {
        const char* what;
        int32_t inW, inH, outW, outH;
    };
    // 10 x 10 into one pixel divides by 100; 3 rows into 1 with factor 2
    // elsewhere uses the divisors plus one (5 rows to 2: cells of 2 and 3).
    const Case cases[] = {
        {"10x10", 10, 10, 1, 1}, {"rows 2 and 3", 4, 5, 2, 2}, {"3 rows", 2, 3, 2, 1}};
    for (const Case& c : cases) {
        // The divisors that come up are 100 for the single cell, 2 * 2 = 4 and 2 * 3 = 6 for the
        // uneven rows, and 3 for one column of three rows.
        m.Reset();
        m.in = Contone(c.inW, c.inH, "K", kInterleaveNone,
                       [](int32_t x, int32_t y, int32_t) { return (x * 37 + y * 91) % 256; });
        m.outWidth = c.outW;
        m.outHeight = c.outH;
        RunOptions options;
        options.averageRows = options.averageColumns = true;
        const RunResult run = RunEngine(options);
        ASSERT_EQ(run.result, 0) << run.text;
        Plane in{c.inW, c.inH, m.in.planes[0]};
        EXPECT_EQ(m.written, Reduce(in, c.outW, c.outH, true).v) << c.what;
    }
}

TEST_F(Pipeline, OneRowFromThreeWalksFirstMidAndLast) {
    m.in = Contone(1, 3, "K", kInterleaveNone,
                   [](int32_t, int32_t y, int32_t) { return y == 1 ? 200 : 10; });
    m.outWidth = 1;
    m.outHeight = 1;
    RunOptions options;
    options.averageRows = options.averageColumns = true;
    const RunResult run = RunEngine(options);
    ASSERT_EQ(run.result, 0) << run.text;
    // Only a walk over all three rows gives (10 + 200 + 10) / 3.
    ASSERT_EQ(m.written.size(), 1u);
    // 220 / 3 is 73.3, truncated to 73. Without the last row the mean would be 105, and the middle
    // row alone would give 200.
    EXPECT_EQ(m.written[0], 73);
}

// The cell has 65536 samples, one more than 16 bits can count, and they add up to 32768 * 256 =
// 8388608. A 16-bit sum or divisor anywhere on the way would spoil the mean.
TEST_F(Pipeline, A256By256CellGivesTheTrueMean) {
    m.in = Contone(256, 256, "K", kInterleaveNone,
                   [](int32_t x, int32_t y, int32_t) { return (x + y) % 2 ? 255 : 1; });
    m.outWidth = 1;
    m.outHeight = 1;
    RunOptions options;
    options.averageRows = options.averageColumns = true;
    const RunResult run = RunEngine(options);
    ASSERT_EQ(run.result, 0) << run.text;
    ASSERT_EQ(m.written.size(), 1u);
    EXPECT_EQ(m.written[0], 128); // (255 + 1) / 2
}

TEST_F(Pipeline, BandsOfFourRowsOverTenRowsRead4_4And2) {
    m.in = RowColumnImage(3, 10);
    m.outWidth = 3;
    m.outHeight = 10;
    RunOptions options;
    options.inputBandRows = 4;
    options.outputBandRows = 4;
    const RunResult run = RunEngine(options);
    ASSERT_EQ(run.result, 0) << run.text;
    // The layer records the rows asked for, not those delivered, so the last request must already
    // be cut to the 2 rows that are left.
    EXPECT_EQ(m.rowsRead, (std::vector<int32_t>{4, 4, 2}));
    EXPECT_EQ(m.written, m.in.planes[0]);
}

TEST_F(Pipeline, CropWidthOutsideTheImageKeepsItsWidth) {
    struct Case {
        int32_t cropWidth, expected;
    };
    // On a 10-pixel image a crop width of 0 and one of 20 both leave the full width, and 4 is
    // taken as given. The output width is set to match, so no column reduction takes part.
    for (const Case c : {Case{0, 10}, Case{20, 10}, Case{4, 4}}) {
        m.Reset();
        m.in = RowColumnImage(10, 2);
        m.outWidth = c.expected;
        m.outHeight = 2;
        RunOptions options;
        options.cropWidth = c.cropWidth;
        const RunResult run = RunEngine(options);
        ASSERT_EQ(run.result, 0) << c.cropWidth << ": " << run.text;
        // Equal widths: every row copied.
        ASSERT_EQ(m.written.size(), static_cast<std::size_t>(2 * c.expected));
        // Last sample of the first row, where the ramp's value is just the column: 9 for the full
        // width, 3 for the crop.
        EXPECT_EQ(m.written[c.expected - 1], c.expected - 1);
    }
}

struct ErrorCase {
    const char* what;
    int32_t inW, inH, outW, outH;
    const char* spec;
    bool cmyk;
    int32_t engineCode;
    const char* text;
};

class PipelineErrors : public Pipeline, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(PipelineErrors, LeaveTheRunCodeAndTheEngineText) {
    const ErrorCase& c = GetParam();
    m.in =
        Contone(c.inW, c.inH, c.spec, std::strlen(c.spec) > 1 ? kInterleavePixel : kInterleaveNone,
                [](int32_t, int32_t, int32_t) { return 0; });
    m.cmykOutput = c.cmyk;
    m.outWidth = c.outW;
    m.outHeight = c.outH;
    const RunResult run = RunEngine({});
    EXPECT_EQ(run.result, -1);
    // The caller's record gets the same general code for each of these failures; the specific one
    // stays in the engine's global ErrorCode, checked below.
    EXPECT_EQ(run.error.code, kLRSRunFailed);
    EXPECT_EQ(run.text, c.text);
    EXPECT_EQ(ErrorCode, c.engineCode);
    EXPECT_TRUE(m.written.empty());
}

// The numbers in the scaling texts are output before input: 5/3 is 5 output rows from 3 input
// rows, and (5>3) compares the widths in the same order.
INSTANTIATE_TEST_SUITE_P(
    Start, PipelineErrors,
    ::testing::Values(ErrorCase{"more output rows", 8, 3, 4, 5, "K", false, 4,
                                "LRSstart() - Scaling Factor Error 5/3"},
                      // An input of no rows is a scale that cannot be taken,
                      // with or without output rows.
                      ErrorCase{"input without rows", 8, 0, 4, 4, "K", false, 4,
                                "LRSstart() - Scaling Factor Error 4/0"},
                      ErrorCase{"nothing in or out", 8, 0, 4, 0, "K", false, 4,
                                "LRSstart() - Scaling Factor Error 0/0"},
                      ErrorCase{"narrower input", 3, 8, 5, 4, "K", false, 4,
                                "Lowres wider than hires (5>3) - not implemented"},
                      ErrorCase{"unnamed separations", 8, 8, 4, 4, "....", true, 8,
                                "Unimplemented colour conversion (4->1)"}));

TEST_F(Pipeline, AProgressCallbackThatSaysStopEndsBeforeTheNextRow) {
    m.in = RowColumnImage(4, 8);
    m.outWidth = 4;
    m.outHeight = 4;
    // The callback is a plain function pointer, so its lambda cannot capture and has to count in a
    // static. It is zeroed separately because a repeated test would otherwise go on from the old
    // count.
    static int calls;
    calls = 0;
    RunOptions options;
    options.progress = [](int32_t, int32_t, int32_t outNext, int32_t) -> int32_t {
        ++calls;
        // The third call sees outNext 2 and stops the run, so two rows of 4 samples have been
        // written by then.
        return outNext == 2 ? -1 : 0;
    };
    const RunResult run = RunEngine(options);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.error.code, kLRSRunFailed);
    EXPECT_EQ(run.text, "User Abort");
    EXPECT_EQ(ErrorCode, kLRSUserAbort);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(m.written.size(), 8u); // rows 0 and 1 only
}

TEST_F(Pipeline, FailuresOfTheImageLayerFailTheRunAndFreeItsStates) {
    struct Case {
        const char* what;
        void (*arrange)(MemLayer&);
        int result;
    };
    const Case cases[] = {
        {"header", [](MemLayer& l) { l.failHeader = true; }, -1},
        {"start of the output", [](MemLayer& l) { l.failStartWrite = true; }, -1},
        {"read", [](MemLayer& l) { l.failReadAtLine = 5; }, -1},
        {"write", [](MemLayer& l) { l.writesBeforeFailure = 2; }, -1},
        // The final flush and header failed for every output: no output.
        {"finish", [](MemLayer& l) { l.headerResult = -1; }, -1},
        {"finish, disk full", [](MemLayer& l) { l.headerResult = -2; }, -2},
        // The middle band cannot be built: both states must still go.
        {"output without width", [](MemLayer& l) { l.outWidth = 0; }, -1},
    };
    for (const Case& c : cases) {
        m.Reset();
        m.in = RowColumnImage(6, 8);
        m.outWidth = 3;
        m.outHeight = 4;
        // Runs after the common settings so that a case can override them, as the one that sets
        // outWidth back to 0 does.
        c.arrange(m);
        const RunResult run = RunEngine({});
        EXPECT_EQ(run.result, c.result) << c.what;
        EXPECT_EQ(run.error.code, kLRSRunFailed) << c.what;
        EXPECT_NE(run.error.text, nullptr) << c.what;
        // Checked inside the loop, since the next Reset would set the count to 0 before TearDown
        // could see a state left over.
        EXPECT_EQ(m.liveStates, 0) << c.what;
    }
}

TEST_F(Pipeline, AnEarlierCodeInTheCallersRecordIsKept) {
    m.in = RowColumnImage(3, 3);
    m.outWidth = 4;
    m.outHeight = 3;
    RunOptions options;
    LRSerrorRec record{};
    // RunEngine starts from an empty error record, so this test calls MakeLowRes itself to pass
    // one that already holds a code.
    record.code = 77;
    static char inputName[] = "x";
    uint8_t maps[4][256];
    uint8_t* mapPointers[4] = {maps[0], maps[1], maps[2], maps[3]};
    LRSimage input{};
    input.fileCount = 1;
    input.fileNames[0] = inputName;
    input.maps = mapPointers;
    LRSimage output{};
    output.fileNames[0] = inputName;
    EXPECT_EQ(
        MakeLowRes(&input, &output, 1, 1, 0, 0, nullptr, nullptr, nullptr, UseMemLayer, &record),
        -1);
    // The run has failed, yet the record still holds 77 and not kLRSRunFailed: the first code
    // stored there wins.
    EXPECT_EQ(record.code, 77);
}

} // namespace
