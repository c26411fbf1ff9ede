// Engine settings and identity text against the simulated engine.
#include "ptengine_fixture.h"

#include <algorithm>
#include <ctime>

using namespace ptenginetest;

namespace {

class SettingsTest : public EngineTest {
protected:
    void TearDown() override {
        if (had_tz_)
            ::setenv("TZ", old_tz_.c_str(), 1);
        else
            ::unsetenv("TZ");
        tzset();
        EngineTest::TearDown();
    }
    // Switches the process to another time zone. The C library takes up a changed TZ when tzset
    // runs, so the call has to follow setenv; the same holds in TearDown.
    void set_tz(const char* tz) {
        if (const char* old = std::getenv("TZ")) {
            had_tz_ = true;
            // Copied into a string at once, because the pointer from getenv may no longer be valid
            // after setenv.
            old_tz_ = old;
        }
        ::setenv("TZ", tz, 1);
        tzset();
    }
    // Stores saved settings in the engine.
    void store_saved(uint32_t bits, uint16_t value1) {
        EngineConfig c;
        c.flags = kPtCfgPage1 | kPtCfgSaved | bits;
        c.saved1 = value1;
        // Fills the pairs with 1 to 14 in order (i = 0 gives 1 and 2, i = 6 gives 13 and 14), so a
        // swapped or skipped pair shows in the extended text.
        for (int i = 0; i < 7; ++i) {
            c.pairs[i][0] = static_cast<uint16_t>(2 * i + 1);
            c.pairs[i][1] = static_cast<uint16_t>(2 * i + 2);
        }
        ASSERT_EQ(ApplyPlotterConfig(c), 0u);
    }
    // Returns the newest page with this code among the MODE SELECT (0x55) data sent so far. The
    // page starts at byte 16 of the data, and later matches overwrite earlier ones. The result is
    // empty when no such page went out, so callers check the size before they index it.
    std::vector<uint8_t> last_page(uint8_t code) const {
        std::vector<uint8_t> out;
        for (const auto& data : sent(0x55))
            if (data.size() > 16 && data[16] == code) out.assign(data.begin() + 16, data.end());
        return out;
    }
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(SettingsTest, SavedSettingsTextFollowsTheBits) {
    // The letters come from the bits: "l" for kPtCfgSaved2, "s" for kPtCfgSaved1, "x" when neither
    // is set. kPtCfgSaved3 adds "d", but only in the extended report, which also lists the 14 pair
    // values. Of the two numbers, 7 is the stored value 1 and 9 comes from the simulator's
    // setting.
    struct Case {
        uint32_t bits;
        uint32_t run_flags;
        std::string text;
    } cases[] = {
        {kPtCfgSaved2 | kPtCfgSaved1, kPtRunGetSave, "ls 7 9"},
        {0, kPtRunGetSave, "x 7 9"},
        {kPtCfgSaved1, kPtRunGetSave, "s 7 9"},
        {kPtCfgSaved2, kPtRunGetSave, "l 7 9"},
        {kPtCfgSaved3, kPtRunGetSave, "x 7 9"},
        {kPtCfgSaved2 | kPtCfgSaved3, kPtRunGetSaveEx, "ld 7 9 1 2 3 4 5 6 7 8 9 10 11 12 13 14"},
        {kPtCfgSaved3, kPtRunGetSaveEx, "xd 7 9 1 2 3 4 5 6 7 8 9 10 11 12 13 14"},
    };
    start({"saved_value2=9"});
    for (const Case& c : cases) {
        store_saved(c.bits, 7);
        PtRunParams run;
        run.flags = c.run_flags;
        EngineConfig got;
        // The page flag selects what is read; the run flags select the report made from it. Both
        // are needed.
        got.flags = kPtCfgPage1;
        EXPECT_EQ(GetPlotterConfig(run, &got), 0u);
        // Exactly one message is expected per round, so messages() has to hand over just those
        // that arrived since the previous call.
        EXPECT_EQ(messages(), std::vector<std::string>{"0;29;21;0;" + c.text + ";"});
    }
    // The select carries the bits at byte 59 and value 2 as 0.
    const auto page = last_page(0x3B);
    ASSERT_EQ(page.size(), 99u);
    EXPECT_EQ(page[2], 0x40);
    EXPECT_EQ(page[59], 0x04);
    EXPECT_EQ(pttest::hex({page.begin() + 60, page.begin() + 64}), "00 07 00 00");
}

TEST_F(SettingsTest, OnTimesAndHealthCheckReports) {
    start({"on_time=5000"});
    EngineConfig set;
    set.flags = kPtCfgPage1 | kPtCfgLaserOnTime | kPtCfgHealth | kPtCfgDebug;
    set.laser_on_time = 1234;
    set.health_flags = 0x02;
    set.health1 = 30;
    set.health2 = 40;
    set.debug_level = 3;
    ASSERT_EQ(ApplyPlotterConfig(set), 0u);
    const auto page = last_page(0x3B);
    ASSERT_EQ(page.size(), 99u);
    // Byte 2 gathers one bit for each group of settings being written, here 0x38 for three groups.
    // Saved settings alone give 0x40 and the time alone gives 0x80 in the other tests.
    EXPECT_EQ(page[2], 0x10 | 0x08 | 0x20);
    EXPECT_EQ(page[3], 3);
    // 5000 is the simulator's own on time, 1234 the laser on time written above. Health flags 0x02
    // give the letter "r". When both reports are requested, the health check is the one that goes
    // out.
    struct Case {
        uint32_t run_flags;
        std::string message;
    } cases[] = {
        {kPtRunGetOnTimes, "0;87;21;5000;5000 1234;"},
        {kPtRunGetHealthCheck, "0;88;21;5000;r 30 40;"},
        {kPtRunGetHealthCheck | kPtRunGetOnTimes, "0;88;21;5000;r 30 40;"},
    };
    for (const Case& c : cases) {
        PtRunParams run;
        run.flags = c.run_flags;
        EngineConfig got;
        got.flags = kPtCfgPage1;
        EXPECT_EQ(GetPlotterConfig(run, &got), 0u);
        EXPECT_EQ(messages(), std::vector<std::string>{c.message});
    }
}

// An engine whose configuration page ends where its length byte says has
// not sent the health flags (byte 98): every GET report still goes out,
// the health letter from flags 0.
TEST_F(SettingsTest, APageEndingAtItsLengthStillAnswers) {
    struct Case {
        std::vector<std::string> knobs;
        uint32_t run_flags;
        std::string message;
    } cases[] = {
        {{"on_time=5000"}, kPtRunGetHealthCheck, "0;88;21;5000;r 30 40;"},
        {{"on_time=5000", "config_exact=1"}, kPtRunGetHealthCheck, "0;88;21;5000;c 30 40;"},
        {{"on_time=5000", "config_exact=1"}, kPtRunGetOnTimes, "0;87;21;5000;5000 1234;"},
        {{"on_time=5000", "config_exact=1"}, kPtRunGetSave, "0;29;21;0;x 0 0;"},
        {{"on_time=5000", "config_exact=1"},
         kPtRunGetSaveEx,
         "0;29;21;0;x 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Each case needs an engine with its own settings, so the connection is closed first, then
        // the old engine is stopped and a new one started.
        ptScsiClose();
        engine_.stop();
        start(c.knobs);
        EngineConfig set;
        set.flags = kPtCfgPage1 | kPtCfgLaserOnTime | kPtCfgHealth;
        set.laser_on_time = 1234;
        set.health_flags = 0x02;
        set.health1 = 30;
        set.health2 = 40;
        ASSERT_EQ(ApplyPlotterConfig(set), 0u);
        PtRunParams run;
        run.flags = c.run_flags;
        EngineConfig got;
        got.flags = kPtCfgPage1;
        // Preset to a value the engine never holds here, so that the 0 expected for a short page
        // can only come from GetPlotterConfig writing the field.
        got.health_flags = 0xFF;
        EXPECT_EQ(GetPlotterConfig(run, &got), 0u) << log_.lines();
        EXPECT_EQ(messages(), std::vector<std::string>{c.message});
        // Two settings mean that config_exact is on and the page stops before the flags; with one,
        // the flags written above come back.
        EXPECT_EQ(got.health_flags, c.knobs.size() > 1 ? 0 : 0x02);
    }
}

// Three requests are turned down with 1 before any command goes out: no action flag, an action
// together with kPtRunNoScsi, and page 2 without kPtCfgIdentity. The command count is taken after
// start(), since starting may send commands itself.
TEST_F(SettingsTest, GetWithoutActionOrWithoutScsiReadsNothing) {
    start();
    const size_t before = commands().size();
    EngineConfig c;
    c.flags = kPtCfgPage1;
    PtRunParams run;
    EXPECT_EQ(GetPlotterConfig(run, &c), 1u);
    EXPECT_TRUE(log_.has("GetPlotterConfig WARNING: called with no action"));
    run.flags = kPtRunNoScsi | kPtRunGetSave;
    EXPECT_EQ(GetPlotterConfig(run, &c), 1u);
    c.flags = kPtCfgPage2;
    run.flags = kPtRunGetSave;
    EXPECT_EQ(GetPlotterConfig(run, &c), 1u);
    EXPECT_EQ(commands().size(), before);
    EXPECT_TRUE(messages().empty());
}

TEST_F(SettingsTest, SyncTimeWritesUtcAndLocalClock) {
    set_tz("UTC");
    start();
    EngineConfig c;
    c.flags = kPtCfgPage1 | kPtCfgTime;
    ASSERT_EQ(ApplyPlotterConfig(c), 0u);
    const auto page = last_page(0x3B);
    ASSERT_EQ(page.size(), 99u);
    EXPECT_EQ(page[2], 0x80);
    // One reading of the clock, the same in UTC and local time.
    EXPECT_EQ(pttest::hex({page.begin() + 4, page.begin() + 11}),
              pttest::hex({page.begin() + 12, page.begin() + 19}));
    // The year is big-endian, so 2024 would be 07 E8. The host clock is not fixed, which is why
    // only a lower bound is checked.
    const int year = (page[4] << 8) | page[5];
    EXPECT_GE(year, 2020);
    EXPECT_EQ(pttest::hex({page.begin() + 20, page.begin() + 48}),
              pttest::hex(std::vector<uint8_t>(28, 0)));
    EXPECT_TRUE(log_.has("SetPlotterConfig1 SystemTime: "));
    EXPECT_TRUE(log_.has("SetPlotterConfig1 LocalDate: "));
}

TEST(TimeZoneTest, RulesComeFromTheZone) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    const PtTimeZone z = PtHostTimeZone();
    ::setenv("TZ", "UTC", 1);
    tzset();
    const PtTimeZone utc = PtHostTimeZone();
    // Both zones have been read by now, so the old TZ is put back before the checks.
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    tzset();
    EXPECT_EQ(z.bias, -60);
    EXPECT_EQ(z.standard_bias, 0);
    EXPECT_EQ(z.daylight_bias, -60);
    EXPECT_EQ(z.daylight_date.month, 3);
    EXPECT_EQ(z.daylight_date.day_of_week, 0);
    EXPECT_GE(z.daylight_date.day, 25);
    EXPECT_EQ(z.daylight_date.hour, 2);
    EXPECT_EQ(z.standard_date.month, 10);
    EXPECT_EQ(z.standard_date.day_of_week, 0);
    EXPECT_GE(z.standard_date.day, 25);
    EXPECT_EQ(z.standard_date.hour, 3);
    EXPECT_EQ(utc.bias, 0);
    EXPECT_EQ(utc.daylight_bias, 0);
    // Month 0 marks a zone without a change to daylight time.
    EXPECT_EQ(utc.daylight_date.month, 0);
}

TEST_F(SettingsTest, IdentityTextIsWrittenAndReadBack) {
    start();
    // A text longer than 64 characters goes out as its first 64 with the
    // whole length in byte 4.
    struct Case {
        std::string text;
        uint32_t result;
        uint8_t length; // page byte 4 when sent
    } cases[] = {
        {std::string(64, 'i'), 0, 64},
        {std::string(65, 'j'), 0, 65},
        {std::string(254, 'k'), 0, 254},
        {"Hall \xC3\xA9", 2035, 0},
        {"Hall 3", 0, 6},
    };
    // Lives outside the loop because the refused text with a non-ASCII character (2035) sends
    // nothing: the engine must still report the identity from the case before it, 64 times "k".
    std::string stored;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EngineConfig set;
        set.flags = kPtCfgPage2 | kPtCfgIdentity;
        std::snprintf(set.identity, sizeof set.identity, "%s", c.text.c_str());
        const size_t before = sent(0x55).size();
        EXPECT_EQ(ApplyPlotterConfig(set), c.result);
        EXPECT_EQ(sent(0x55).size(), before + (c.result == 0 ? 1 : 0));
        if (c.result == 0) {
            stored = c.text.substr(0, 64);
            const auto page = last_page(0x3A);
            ASSERT_EQ(page.size(), 71u);
            EXPECT_EQ(page[2], 0x01);
            EXPECT_EQ(page[4], c.length);
            EXPECT_EQ(std::string(page.begin() + 5, page.begin() + 5 + stored.size()), stored);
            // The unused part of the page must be zero. For "Hall 3" that is 71 - 5 - 6 = 60
            // bytes, so nothing of the longer text before it remains.
            EXPECT_TRUE(std::all_of(page.begin() + 5 + stored.size(), page.end(),
                                    [](uint8_t b) { return b == 0; }));
        }
        EngineConfig got;
        got.flags = kPtCfgPage2 | kPtCfgIdentity;
        PtRunParams run;
        run.flags = kPtRunGetSave;
        EXPECT_EQ(GetPlotterConfig(run, &got), 0u);
        EXPECT_EQ(messages(), std::vector<std::string>{"0;90;21;5000;" + stored + ";"});
    }
    const auto page = last_page(0x3A);
    ASSERT_EQ(page.size(), 71u);
    EXPECT_EQ(pttest::hex({page.begin(), page.begin() + 5}), "3A 44 01 00 06");
}

} // namespace
