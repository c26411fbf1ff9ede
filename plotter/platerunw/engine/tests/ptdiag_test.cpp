// Diagnostics and reports against the simulated engine.
#include "ptengine_fixture.h"

#include <thread>

#include "KxErrors.h"

using namespace ptenginetest;

namespace {

// Head of a class-1 message for error 20, up to its second text. The error's wording comes from
// KxErrToStr, so the expectations follow it if that text changes.
const std::string kZero = std::string("1;20;21;0;") + KxErrToStr(KxErrors::KxErrorT(20)) + ";";

class DiagTest : public EngineTest {
protected:
    // Gives the data of the 0x1D commands in the current run's record, in sending order, as spaced
    // hex. The list grows over the run, so a test that shares one engine between cases has to
    // compare sizes before and after a call.
    std::vector<std::string> diagnostics() const {
        std::vector<std::string> out;
        for (const auto& data : sent(0x1D))
            out.push_back(pttest::hex(data));
        return out;
    }
};

TEST_F(DiagTest, PagesWithoutResultsAreSentOnce) {
    struct Case {
        int action;
        int number;
        const char* page;
    } cases[] = {
        {1, 4, "85 04"}, {1, 1, "84 02"},  {1, 2, "84 00"},
        {1, 6, "85 04"}, {17, 0, "83 03"}, {18, 0, "83 01"},
    };
    start();
    for (const Case& c : cases) {
        // One engine serves all the cases, so the count taken here shows that the call added
        // exactly one page.
        const size_t before = diagnostics().size();
        EXPECT_EQ(DoDiagnostics(c.action, c.number, 1), 0u);
        const auto all = diagnostics();
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back(), c.page) << c.action << "/" << c.number;
    }
    // No result was fetched: 0x1C is RECEIVE DIAGNOSTIC RESULTS, and these actions only send.
    EXPECT_TRUE(cdbs(0x1C).empty());
    EXPECT_TRUE(messages().empty());
    // Action numbers without a diagnostic behind them are refused with 20.
    for (int action : {0, 2, 16, 25})
        EXPECT_EQ(DoDiagnostics(action, 0, 1), 20u) << action;
}

TEST_F(DiagTest, ScannerReadsTheCountAndSetsTheRepeatBit) {
    start({"diag=128 10 1 2 3 4 5"});
    CalibrateRequest r;
    r.action = 13;
    r.number = 3;
    EXPECT_EQ(DoCalibrateAction(r), 0u);
    // A number of 3 gives three sends. The first carries 00 in its second byte and the two repeats
    // carry 01.
    EXPECT_EQ(diagnostics(), (std::vector<std::string>{"80 00", "80 01", "80 01"}));
    // The page's first value, 10, is printed after the five that follow it.
    const std::string line = "0;81;21;0;1 2 3 4 5 10 2.000000;";
    const std::string busy = "0;20;21;0;Plotter Busy;";
    // The busy text stands before the first result and again after the last. It belongs to
    // DoCalibrateAction: the next test calls DoDiagnostics directly and gets result lines alone.
    EXPECT_EQ(messages(), (std::vector<std::string>{busy, line, line, line, busy}));
}

TEST_F(DiagTest, EndlessScannerEndsAtTheKillEvent) {
    start({"diag=128 10 1 2 3 4 0"});
    PtSetEnginePauses(5, 20);
    // With a number of 0 the scan runs until the kill event is set, so that has to come from
    // another thread while DoDiagnostics blocks this one. The kill counts as a normal end, hence
    // the result 0.
    std::thread killer([] {
        plat::sleep_ms(200);
        PtGlobalKill().set();
    });
    EXPECT_EQ(DoDiagnostics(13, 0, 1), 0u);
    killer.join();
    const auto got = messages();
    // How many rounds fit into the 200 ms depends on the machine, so only a minimum is fixed. The
    // content of every line and one send per line are checked instead.
    ASSERT_GE(got.size(), 1u);
    for (const auto& m : got)
        EXPECT_EQ(m, "0;81;21;0;1 2 3 4 0 10 0.000000;");
    EXPECT_EQ(diagnostics().size(), got.size());
    PtGlobalKill().reset();
}

TEST_F(DiagTest, ResultPagesAreReported) {
    // The first value of a result page is its divisor. For page 127 with 4 8 -4 2 1 0 that gives
    // 8/4 = 2.00, -4/4 = -1.00, 2/4 = 0.50, 1/4 = 0.25 and 0.00. On page 129 the 10 becomes 2.5
    // and the -6 becomes -1.5, and the later pair is printed first. An empty message means that
    // none may arrive.
    struct Case {
        std::vector<std::string> knobs;
        int action;
        uint32_t result;
        std::string message;
    } cases[] = {
        {{"diag=127 4 8 -4 2 1 0"}, 24, 0, "0;91;21;0;2.00 -1.00 0.50 0.25 0.00;"},
        {{"zero_divisors=1"}, 24, 20, kZero + "DoDiagnostics Zero Divisor"},
        {{"diag=129 4 0 0 0 0 0 0 0 0 0 0 10 9 0 0 -6 13"},
         14,
         0,
         "0;82;21;0;-1.500000 3 2.500000 2 ;"},
        {{"zero_divisors=2"}, 14, 20, kZero + "DoDiagnostics Zero Divisor"},
        // A page cut short is no zero divisor, whatever its first field reads.
        {{"diag=128 0", "diag_cut=20"}, 13, 20, ""},
        {{"zero_divisors=1", "diag_cut=20"}, 24, 20, ""},
        {{}, 15, 0, kZero + "DoDiagnostics NO CODE for MeasureStiction"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Knobs are handed over when the engine starts, so each case needs its own engine; the
        // close and stop at the loop's end make room for the next one.
        start(c.knobs);
        EXPECT_EQ(DoDiagnostics(c.action, 0, 1), c.result);
        if (c.message.empty())
            EXPECT_TRUE(messages().empty());
        else
            EXPECT_EQ(messages(), std::vector<std::string>{c.message});
        ptScsiClose();
        engine_.stop();
    }
}

TEST_F(DiagTest, FiltersAndThermometersOneMessageEach) {
    // Raw values are divided by the page's divisor: 15/10 is 1.5000 and 235/10 is 23.5000.
    // Thermometer numbers are printed as eight hex digits, so 10 reads 0000000A.
    start({"filters=3:15,-2:5", "filter_divisor=10", "thermometers=1:10:235",
           "thermometer_divisor=10"});
    EXPECT_EQ(ListFilters(), 0u);
    EXPECT_EQ(ListThermometers(), 0u);
    EXPECT_EQ(messages(), (std::vector<std::string>{"0;80;21;0;3 1.5000D;", "0;80;21;0;-2 0.5000D;",
                                                    "0;92;21;0;00000001 0000000A 23.5000;"}));
}

TEST_F(DiagTest, EmptyAndOverstatedListsAreBounded) {
    start({"filters="});
    EXPECT_EQ(ListFilters(), 0u);
    EXPECT_TRUE(messages().empty());
    ptScsiClose();
    engine_.stop();
    // The count on the page claims 100 entries while two are present. The lists must stop at the
    // end of the data, still report those two and return 0.
    start({"filters=3:15,4:20", "filter_divisor=10", "thermometers=1:2:30,3:4:50",
           "thermometer_divisor=10", "lie_vpd_count=1"});
    EXPECT_EQ(ListFilters(), 0u);
    EXPECT_EQ(ListThermometers(), 0u);
    EXPECT_EQ(messages(), (std::vector<std::string>{"0;80;21;0;3 1.5000D;", "0;80;21;0;4 2.0000D;",
                                                    "0;92;21;0;00000001 00000002 3.0000;",
                                                    "0;92;21;0;00000003 00000004 5.0000;"}));
    EXPECT_TRUE(log_.has("100 entries named, 2 inside"));
}

TEST_F(DiagTest, PlatenSizeReportsFormatAndArea) {
    start({"area_fast=55880", "area_slow=76200"});
    // The working folder belongs to the whole process. It is put back before the messages are
    // compared, and the checks in between are EXPECTs, so a failing one does not skip the restore.
    const fs::path old = fs::current_path();
    fs::create_directories(dir_ / "cfg");
    fs::current_path(dir_ / "cfg");
    ::setenv("PLOTDATADIR", (dir_ / "cfg").c_str(), 1);
    // The configuration is reset after every change to the file or the environment, so that a
    // report does not work from an earlier reading.
    PtResetConfig();
    // No PLOTTER.CFG: no format matches.
    EXPECT_EQ(ReportPlatenSize(), 0u);
    // A file without formats: the default format.
    std::ofstream(dir_ / "cfg" / "PLOTTER.CFG") << "PLATERUN_TMPDIR w\n";
    PtResetConfig();
    EXPECT_EQ(ReportPlatenSize(), 0u);
    fs::current_path(old);
    ::unsetenv("PLOTDATADIR");
    PtResetConfig();
    // The first pair is the format and the second the engine's area: 55880/100 = 558.8 and
    // 76200/100 = 762. Without a matching format the first pair is zero, and the report still
    // succeeds.
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "0;83;21;0;0.000000 0.000000 558.800000 762.000000\r\n;",
                              "0;83;21;0;558.800000 762.000000 558.800000 762.000000\r\n;"}));
}

// The page formatter alone, on pages shorter than their fields.
TEST(DiagPageTest, ShortPagesAreRefused) {
    uint8_t page[72] = {};
    // A divisor of 2 rules out the zero-divisor refusal, so the length alone decides. Page 127
    // needs 4 + 6 * 4 = 28 bytes and page 129 needs 4 + 17 * 4 = 72.
    page[7] = 2;
    int message = 0;
    std::string text;
    EXPECT_EQ(FormatDiagnosticPage(page, 27, 127, &message, &text), 20u);
    EXPECT_EQ(FormatDiagnosticPage(page, 28, 127, &message, &text), 0u);
    EXPECT_EQ(FormatDiagnosticPage(page, 71, 129, &message, &text), 20u);
    EXPECT_EQ(FormatDiagnosticPage(page, 72, 129, &message, &text), 0u);
    // An unknown page code gives 1, not the 20 of a short page, even when the length would do.
    EXPECT_EQ(FormatDiagnosticPage(page, 72, 130, &message, &text), 1u);
    EXPECT_EQ(FormatEntryPage(
                  page, 11, 0xFE, [](void*, int, const char*) {}, nullptr),
              20u);
}

// A list page: an empty list is answered at once, whatever the page's length
// past its count; a page too short for its count or, with entries, for its
// divisor is refused.
TEST(DiagPageTest, EntryPagesByLengthAndCount) {
    struct Case {
        uint32_t length;
        uint8_t count;
        uint8_t code;
        uint32_t result;
    };
    // The count ends at byte 7, so 8 bytes are enough for an empty list and 7 are not. The divisor
    // ends at byte 11, so a list with an entry needs at least 12.
    const Case cases[] = {
        {8, 0, 0xFE, 0},  {8, 0, 0xFD, 0},  {11, 0, 0xFE, 0},
        {7, 0, 0xFE, 20}, {8, 1, 0xFE, 20}, {11, 1, 0xFD, 20},
    };
    for (const Case& c : cases) {
        uint8_t page[12] = {};
        page[7] = c.count;
        // The buffer holds a usable divisor in every case. With length 11 and count 1 only the
        // length check can refuse the page, as a read past the stated length would find a good
        // value.
        page[11] = 1;
        int emitted = 0;
        EXPECT_EQ(FormatEntryPage(
                      page, c.length, c.code,
                      [](void* n, int, const char*) { ++*static_cast<int*>(n); }, &emitted),
                  c.result)
            << "length " << c.length << " count " << int(c.count);
        EXPECT_EQ(emitted, 0);
    }
}

} // namespace
