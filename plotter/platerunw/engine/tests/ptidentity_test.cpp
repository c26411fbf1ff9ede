// Identity, state and waiting against the simulated engine.
#include "ptengine_fixture.h"

#include "KxErrors.h"

using namespace ptenginetest;

namespace {

// Text of a numeric result code, for building the messages a test expects.
std::string err(uint32_t code) {
    return KxErrToStr(static_cast<KxErrors::KxErrorT>(code));
}

TEST_F(EngineTest, IsPlotterChecksTheIdentityAndTheSoftware) {
    // Type 31 needs modifier 66, whatever the product. Type 10 with modifier 0 is judged by the
    // product name, without regard to case, while modifier 7 passes even with another name. 127 is
    // 0x60 + 31 and 42 is 0x20 + 10: both would pass if only the low five bits were compared.
    struct Case {
        std::vector<std::string> knobs;
        uint32_t result;
        const char* second; // the class-1 message's second text, or null for none
    } cases[] = {
        {{"device_type=31", "type_modifier=66", "product=ANYTHING"}, 0, nullptr},
        {{"device_type=31", "type_modifier=65"}, 20, "Device is not a plotter"},
        {{"device_type=10", "type_modifier=0"}, 0, nullptr},
        {{"device_type=10", "type_modifier=0", "product=vandrel x"}, 0, nullptr},
        {{"device_type=10", "type_modifier=0", "product=OTHER"}, 20, "Device is not a plotter"},
        {{"device_type=10", "type_modifier=7", "product=OTHER"}, 0, nullptr},
        {{"device_type=5"}, 20, "Device is not a plotter"},
        // Byte 0 is compared whole: a qualifier beside the type is no engine.
        {{"device_type=127", "type_modifier=66"}, 20, "Device is not a plotter"},
        {{"device_type=42", "type_modifier=0"}, 20, "Device is not a plotter"},
        {{"version=8."}, 20, "Engine Software too old"},
        {{"version=8.5"}, 0, nullptr},
        {{"version=9.0"}, 0, nullptr},
        {{"version=10.2"}, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.knobs.front() + (c.knobs.size() > 1 ? " " + c.knobs[1] : ""));
        start(c.knobs);
        // The versions are compared as numbers: 10.2 has to pass, though as text it would sort
        // before 8.5.
        EXPECT_EQ(isPlotter(PtRunParams{}, "VANDREL ", 8), c.result);
        const auto got = messages();
        if (c.second) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], "1;20;21;0;" + err(20) + ";" + c.second);
        } else {
            EXPECT_TRUE(got.empty());
        }
        // The next case starts its own engine with other knobs, so the layer is closed and this
        // engine stopped first.
        ptScsiClose();
        engine_.stop();
    }
}

TEST_F(EngineTest, WaitShowsCoverOpenAtEveryPauseThenClears) {
    // Three open-cover readings give three messages, so the text is repeated at each pause and not
    // just when the state changes. The blank text at the end clears the parent's display.
    start({"states=129,129,129,0"});
    EXPECT_EQ(waitForPlotter(PtRunParams{}, 0x27), 0u);
    const std::vector<std::string> want = {"0;20;21;0;Cover Open;", "0;20;21;0;Cover Open;",
                                           "0;20;21;0;Cover Open;", "0;20;21;0; ;"};
    EXPECT_EQ(messages(), want);
}

TEST_F(EngineTest, WaitReportsJamsAndWaitsThemOut) {
    // The states 3, 10 and 255 give the three texts in this order, and the wait goes on through
    // them until the state is 0.
    start({"states=3,10,255,0"});
    EXPECT_EQ(waitForPlotter(PtRunParams{}, 0x02), 0u);
    const std::vector<std::string> want = {"0;20;21;0;MediaJam;", "0;20;21;0;VacuumFail;",
                                           "0;20;21;0;LoaderJam;", "0;20;21;0; ;"};
    EXPECT_EQ(messages(), want);
    // A jam never asks the loader for a plate.
    for (const auto& data : sent(0x55))
        EXPECT_FALSE(data.size() > 16 && data[16] == 0x37) << pttest::hex(data);
}

TEST_F(EngineTest, KillBeforeTheWaitGivesAbortedAndOnlyTheBlank) {
    start({"states=129"});
    // The event is set before the call, so the open cover is not reported although the state is
    // 129. The blank is still sent, and the result is 2014.
    PtGlobalKill().set();
    EXPECT_EQ(waitForPlotter(PtRunParams{}, 0x27), 2014u);
    EXPECT_EQ(messages(), std::vector<std::string>{"0;20;21;0; ;"});
    PtGlobalKill().reset();
}

TEST_F(EngineTest, KillDuringTheWaitEndsItAtThePause) {
    // The last state listed goes on being reported, so without the kill this wait would not end.
    start({"states=129"});
    PtSetEnginePauses(20, 5);
    std::thread killer([] {
        plat::sleep_ms(100);
        PtGlobalKill().set();
    });
    EXPECT_EQ(waitForPlotter(PtRunParams{}, 0x27), 2014u);
    killer.join();
    const auto got = messages();
    // The number of repeats depends on timing. At least one cover message and the closing blank
    // must be there.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back(), "0;20;21;0; ;");
    EXPECT_EQ(got.front(), "0;20;21;0;Cover Open;");
    PtGlobalKill().reset();
}

TEST_F(EngineTest, WaitingForPlateWithAReadyLoaderAsksForTheLoad) {
    start({"states=4"});
    PtRunParams run;
    // The run's short text travels as the last field of the waiting message.
    run.short_text = "job 7";
    EXPECT_EQ(waitForPlotter(run, 0x02), 0u);
    const auto got = messages();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "0;20;21;0;Waiting for Plate;job 7");
    EXPECT_EQ(got.back(), "0;20;21;0; ;");
    // Other pages may be sent with 0x55 as well, so the whole list is searched. The request is the
    // 20-byte one with page 0x37 at byte 16; its last byte is 1 for a load, where the unload test
    // below looks for 2.
    bool load = false;
    for (const auto& data : sent(0x55))
        if (data.size() == 20 && data[16] == 0x37 && data[17] == 19 && data[18] == 0 &&
            data[19] == 1)
            load = true;
    EXPECT_TRUE(load);
    EXPECT_TRUE(log_.has("waitForPlotter INFO: NO plate on platen requesting load"));
}

TEST_F(EngineTest, EngineErrorStateGivesTargetErrorWithTheEngineText) {
    start({"states=130", "error_code=4711", "error_text=Lamp failure"});
    const uint32_t rc = waitForPlotter(PtRunParams{}, 0x01);
    EXPECT_EQ(rc, 2024u);
    // The result is the general code 2024, while the engine's own number is kept aside for the
    // later report.
    EXPECT_EQ(ptGetEngineError(), 4711u);
    // The wait's own line names no error: the caller reports it.
    EXPECT_TRUE(log_.has("Failed to get plotter state\r\n")) << log_.lines();
    EXPECT_TRUE(messages().empty());
    // ReportEngineError hands back the code it was given and adds the engine's number and text as
    // the second text of a class-1 message.
    EXPECT_EQ(ReportEngineError(rc, ""), 2024u);
    EXPECT_EQ(messages(),
              std::vector<std::string>{"1;2024;21;0;" + err(2024) + ";4711 Lamp failure"});
}

TEST_F(EngineTest, EngineErrorTextFitsTheBuffer) {
    start({"error_code=9", "error_text=" + std::string(300, 'x')});
    // Twelve bytes hold "9 ", nine characters of the text and the terminator.
    char small[12];
    EXPECT_STREQ(PlotterErrorToString(small, sizeof small, 9), "9 xxxxxxxxx");
    // A buffer this small gets an empty string, not a cut one. The old content shows that the
    // terminator was really written.
    char tiny[5] = "abcd";
    EXPECT_STREQ(PlotterErrorToString(tiny, sizeof tiny, 9), "");
}

TEST_F(EngineTest, NoScsiRunWaitsForNothing) {
    start({"states=129"});
    PtRunParams run;
    // The engine would report an open cover without end, so a result of 0 with no message shows
    // that the wait was passed over.
    run.flags = kPtRunNoScsi;
    EXPECT_EQ(waitForPlotter(run, 0x27), 0u);
    EXPECT_TRUE(messages().empty());
}

TEST_F(EngineTest, UnitsAndLargestExposeArea) {
    start({"area_fast=55880", "area_slow=76200"});
    uint8_t unit = 9;
    uint16_t divisor = 0;
    ASSERT_EQ(ReadPlotterUnits(&unit, &divisor), 0u);
    EXPECT_EQ(unit, 1);
    EXPECT_EQ(divisor, 100);
    // Values other than the engine's 1 and 100 are set first; otherwise the check at the end could
    // not tell a restored setting from the starting one.
    ASSERT_EQ(WritePlotterUnits(0, 1000), 0u);
    uint32_t fast = 0, slow = 0;
    // The area is converted to the divisor asked for: 55880 at 100 becomes 55880 * 10 / 100 = 5588
    // at 10.
    ASSERT_EQ(ReadMaxExposeArea(&fast, &slow, 10), 0u);
    EXPECT_EQ(fast, 5588u);
    EXPECT_EQ(slow, 7620u);
    // The unit and divisor are put back.
    ASSERT_EQ(ReadPlotterUnits(&unit, &divisor), 0u);
    EXPECT_EQ(unit, 0);
    EXPECT_EQ(divisor, 1000);
}

TEST_F(EngineTest, UnitsWithDivisorZeroFail) {
    start({"zero_divisors=16"});
    uint8_t unit = 0;
    uint16_t divisor = 0;
    EXPECT_EQ(ReadPlotterUnits(&unit, &divisor), 20u);
    EXPECT_TRUE(log_.has("Illegal divisor value 0"));
    uint32_t fast = 0, slow = 0;
    // The area depends on the same divisor, so it fails with the same 20 instead of dividing by
    // zero.
    EXPECT_EQ(ReadMaxExposeArea(&fast, &slow, 100), 20u);
}

TEST_F(EngineTest, AutoloaderPresenceDecidesIsVandrel) {
    start({"autoloader=0"});
    EXPECT_FALSE(IsVandrel());
    ptScsiClose();
    engine_.stop();
    start({"autoloader=1"});
    EXPECT_TRUE(IsVandrel());
}

TEST_F(EngineTest, EngineIdTextIsBoundedByPageAndBuffer) {
    start({"engine_id=Press Hall 2"});
    char text[65];
    // Length goes in as the size of the buffer and comes back as the number of characters, without
    // the terminator. Six bytes thus give "Press" and 5, and the cut is no error.
    uint32_t length = sizeof text;
    ASSERT_EQ(GetEngineIdText(text, &length), 0u);
    EXPECT_STREQ(text, "Press Hall 2");
    EXPECT_EQ(length, 12u);
    char small[6];
    length = sizeof small;
    ASSERT_EQ(GetEngineIdText(small, &length), 0u);
    EXPECT_STREQ(small, "Press");
    EXPECT_EQ(length, 5u);
}

TEST_F(EngineTest, EngineIdCountBeyondThePageIsBounded) {
    start({"engine_id=" + std::string(64, 'k'), "lie_identity_count=1"});
    char text[256];
    // Filling the buffer first makes a missing terminator visible: the comparison below would run
    // on into the z's.
    std::memset(text, 'z', sizeof text);
    uint32_t length = sizeof text;
    ASSERT_EQ(GetEngineIdText(text, &length), 0u);
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(std::string(text), std::string(64, 'k'));
}

} // namespace

namespace {

TEST_F(EngineTest, OldPlateOnThePlatenIsUnloaded) {
    start({"states=128,128,0"});
    EXPECT_EQ(waitForPlotter(PtRunParams{}, 0x02), 0u);
    const auto got = messages();
    // The state is listed twice, yet the text is expected once, unlike the cover message that
    // comes back at each pause.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "0;20;21;0;Remove old Plate;");
    EXPECT_EQ(got[1], "0;20;21;0; ;");
    bool unload = false;
    for (const auto& data : sent(0x55))
        if (data.size() == 20 && data[16] == 0x37 && data[19] == 2) unload = true;
    EXPECT_TRUE(unload);
    EXPECT_TRUE(log_.has("waitForPlotter INFO: Unexpected plate on platen requesting unload"));
}

TEST_F(EngineTest, FailedInquiryReturnsItsErrorWithoutAMessage) {
    start();
    // With the engine gone the INQUIRY fails.
    engine_.stop();
    EXPECT_NE(isPlotter(PtRunParams{}, "VANDREL ", 8), 0u);
    EXPECT_TRUE(messages().empty());
}

} // namespace
