// Settings kept in the engine: configuration page 0x3B (clock and time
// zone, saved settings, debug level, laser on-time, health check) and the
// identity page 0x3A.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/notify.h"
#include "ptengine.h"
#include "ptengine_private.h"
#include "ptscsi.h"
#include "pttexts.h"

using ptengine::be16;
using ptengine::be32;
using ptengine::logl;
using ptengine::put16;
using ptengine::put32;

namespace {

// Builds, sends and reads the engine's two settings pages. ApplyPlotterConfig is the way out: the
// flags of an EngineConfig choose the pages, and for a chosen page a parameter block is allocated,
// filled, sent with ptModeSelect and freed. GetPlotterConfig is the way in: it reads through
// ptengine::sense_page into the same structure and passes the values on as parent messages. The
// one flags word holds both the request and the saved-settings bits that come back, so a reader
// may change only the bits it owns. A result of 0 means success.
constexpr uint32_t kConfig1Bytes = 115; // 16 header bytes and the 99-byte page
constexpr uint32_t kConfig2Bytes = 87;  // 16 header bytes and the 71-byte page
constexpr uint32_t kMaxIdentity = 64;

// Fills 8 bytes, with the weekday between month and day. put_clock has no weekday and fills 7, so
// the two layouts cannot stand in for each other.
void put_stamp(uint8_t* at, const PtTimeStamp& t) {
    put16(at, t.year);
    at[2] = static_cast<uint8_t>(t.month);
    at[3] = static_cast<uint8_t>(t.day_of_week);
    at[4] = static_cast<uint8_t>(t.day);
    at[5] = static_cast<uint8_t>(t.hour);
    at[6] = static_cast<uint8_t>(t.minute);
    at[7] = static_cast<uint8_t>(t.second);
}

// Year, month, day, hour, minute, second (the engine's clock layout).
void put_clock(uint8_t* at, const std::tm& t) {
    // std::tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 goes out as
    // year 2024, month 1.
    put16(at, static_cast<uint32_t>(t.tm_year + 1900));
    at[2] = static_cast<uint8_t>(t.tm_mon + 1);
    at[3] = static_cast<uint8_t>(t.tm_mday);
    at[4] = static_cast<uint8_t>(t.tm_hour);
    at[5] = static_cast<uint8_t>(t.tm_min);
    at[6] = static_cast<uint8_t>(t.tm_sec);
}

void log_clock(const char* what, const std::tm& t) {
    logl(1, "SetPlotterConfig1 %sTime: %02d:%02d:%02d", what, t.tm_hour, t.tm_min, t.tm_sec);
    logl(1, "SetPlotterConfig1 %sDate: %02d/%02d/%04d", what, t.tm_mday, t.tm_mon + 1,
         t.tm_year + 1900);
}

// Moves std::tm to the ranges of PtTimeStamp: full year, month 1 to 12. The weekday keeps its
// count from 0 for Sunday.
PtTimeStamp stamp_of(const std::tm& t) {
    PtTimeStamp s;
    s.year = static_cast<uint16_t>(t.tm_year + 1900);
    s.month = static_cast<uint16_t>(t.tm_mon + 1);
    s.day_of_week = static_cast<uint16_t>(t.tm_wday);
    s.day = static_cast<uint16_t>(t.tm_mday);
    s.hour = static_cast<uint16_t>(t.tm_hour);
    s.minute = static_cast<uint16_t>(t.tm_min);
    s.second = static_cast<uint16_t>(t.tm_sec);
    return s;
}

// The first instant after `from` (within `to`) whose daylight flag differs
// from `from`'s; `from` when none.
time_t next_change(time_t from, time_t to) {
    std::tm a{};
    localtime_r(&from, &a);
    // A negative tm_isdst means that the state is unknown; it counts as standard time here and in
    // the comparisons below.
    const int flag = a.tm_isdst > 0;
    time_t lo = from, hi = from;
    // Steps of a day find the day; halving finds the second.
    for (time_t t = from + 86400; t <= to; t += 86400) {
        std::tm b{};
        localtime_r(&t, &b);
        if ((b.tm_isdst > 0) != flag) {
            lo = t - 86400;
            hi = t;
            break;
        }
    }
    // A hit sets hi at least 86400 seconds past `from`, so hi still equal to `from` means that no
    // step saw another flag.
    if (hi == from) return from;
    // The flag at lo is still the one of `from` and the flag at hi is the other one. Halving keeps
    // this true until they are one second apart, which leaves hi as the first second of the new
    // state. A day takes about 17 rounds.
    while (hi - lo > 1) {
        const time_t mid = lo + (hi - lo) / 2;
        std::tm m{};
        localtime_r(&mid, &m);
        if ((m.tm_isdst > 0) != flag)
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

uint32_t report_config_error(uint32_t rc) {
    const std::string text = PtText(26, "Failed to get plotter config", "ID_PLATERUN_CONFIG_FAIL");
    return ReportEngineError(rc, text.c_str());
}

} // namespace

// Derives the zone from the C library's local time alone: it walks through the current year from
// one daylight change to the next, notes the UTC offset on both sides, then turns the offsets into
// minutes and the changes into local wall-clock times.
PtTimeZone PtHostTimeZone() {
    // localtime_r need not read the TZ setting itself, so it is loaded before the first
    // conversion.
    tzset();
    PtTimeZone zone;
    const time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::tm start{};
    start.tm_year = local.tm_year;
    start.tm_mon = 0;
    start.tm_mday = 1;
    // With -1 mktime finds out by itself whether daylight time holds on 1 January, as it does in
    // southern zones.
    start.tm_isdst = -1;
    const time_t year_start = std::mktime(&start);
    std::tm end = start;
    end.tm_year += 1;
    // The copy carries the flag that mktime filled in for this year; it is set back to unknown so
    // that next year's is worked out anew.
    end.tm_isdst = -1;
    const time_t year_end = std::mktime(&end);
    // Offsets (seconds east of UTC) of standard and daylight time this year.
    long standard = 0, daylight = 0;
    bool have_standard = false, have_daylight = false;
    time_t changes[2] = {0, 0};
    int found = 0;
    // A pass notes the offset in force at t and then jumps to the next change. With two changes
    // the passes start at 1 January and at the first change, which shows one standard and one
    // daylight stretch, in either order. A zone without changes leaves on the first pass.
    for (time_t t = year_start; found < 2;) {
        std::tm x{};
        localtime_r(&t, &x);
        if (x.tm_isdst > 0) {
            daylight = x.tm_gmtoff;
            have_daylight = true;
        } else {
            standard = x.tm_gmtoff;
            have_standard = true;
        }
        const time_t next = next_change(t, year_end);
        if (next == t) break;
        changes[found++] = next;
        t = next;
    }
    // Daylight time through the whole year leaves no standard offset to find; the current offset
    // then serves as the bias.
    if (!have_standard) standard = local.tm_gmtoff;
    // The bias is in minutes and has the opposite sign of tm_gmtoff: 3600 seconds east gives -60,
    // and 18000 seconds west gives 300.
    zone.bias = static_cast<int32_t>(-standard / 60);
    zone.standard_bias = 0;
    if (have_daylight && found > 0) {
        // Relative to the standard bias: offsets of 7200 and 3600 seconds give -60. Without a
        // change in the year this value and both dates stay as PtTimeZone sets them up.
        zone.daylight_bias = static_cast<int32_t>(-(daylight - standard) / 60);
        for (int i = 0; i < found; ++i) {
            // The local time (before the change) at which each change happens.
            const time_t before = changes[i] - 1;
            std::tm b{};
            localtime_r(&before, &b);
            const time_t at = changes[i];
            std::tm a{};
            localtime_r(&at, &a);
            PtTimeStamp s = stamp_of(b);
            // The date wants the old wall clock at the moment of change, but localtime_r already
            // gives the new clock there. So one second is added to the time just before: 01:59:59
            // becomes 02:00:00, even where the new clock shows 03:00:00.
            s.second = static_cast<uint16_t>(b.tm_sec + 1 == 60 ? 0 : b.tm_sec + 1);
            if (b.tm_sec == 59) {
                s.minute = static_cast<uint16_t>((b.tm_min + 1) % 60);
                if (b.tm_min == 59) s.hour = static_cast<uint16_t>(b.tm_hour + 1);
            }
            // The state after the change decides: a change into daylight time gives daylight_date,
            // one out of it standard_date.
            if (a.tm_isdst > 0)
                zone.daylight_date = s;
            else
                zone.standard_date = s;
        }
    }
    return zone;
}

void ShowTzInfo(const PtTimeZone& z) {
    logl(1, "TimeZone Bias %d StandardBias %d DaylightBias %d", z.bias, z.standard_bias,
         z.daylight_bias);
    logl(1, "TimeZone StandardDate %04u/%02u/%02u (%u) %02u:%02u:%02u", z.standard_date.year,
         z.standard_date.month, z.standard_date.day, z.standard_date.day_of_week,
         z.standard_date.hour, z.standard_date.minute, z.standard_date.second);
    logl(1, "TimeZone DaylightDate %04u/%02u/%02u (%u) %02u:%02u:%02u", z.daylight_date.year,
         z.daylight_date.month, z.daylight_date.day, z.daylight_date.day_of_week,
         z.daylight_date.hour, z.daylight_date.minute, z.daylight_date.second);
}

// Sends only the groups whose flags are set. A group sets its own bit in byte 2 next to its
// values, so a new group needs both; fields of groups not asked for stay as AllocParameterBlock
// left them. Past the allocation there is no early return, so the block is freed whether or not
// the send succeeds.
uint32_t SetPlotterConfig1(const EngineConfig& c) {
    AlignedBuffer block;
    uint8_t* p = nullptr;
    if (const uint32_t rc = AllocParameterBlock(kConfig1Bytes, &block, &p)) return rc;
    p[0] = 0x3B;
    // The count leaves out bytes 0 and 1, so 96 covers bytes 2 to 97.
    p[1] = 96;
    if (c.flags & kPtCfgTime) {
        const std::string text = PtText(
            27, "This action will cause your Vandrel engine to shut down", "ID_PLATERUN_SHUTDOWN");
        plat::message_box(text, "PLATERUN",
                          plat::kMbOk | plat::kMbIconWarning | plat::kMbTaskModal);
        // Read after the operator has closed the box, so the wait does not make the time stale.
        // One reading serves both clocks, which keeps UTC and local time at the same instant.
        const time_t now = std::time(nullptr);
        std::tm utc{}, local{};
        gmtime_r(&now, &utc);
        localtime_r(&now, &local);
        log_clock("System", utc);
        p[2] |= 0x80;
        put_clock(p + 4, utc);
        log_clock("Local", local);
        put_clock(p + 12, local);
        const PtTimeZone zone = PtHostTimeZone();
        ShowTzInfo(zone);
        // Biases can be negative; the cast keeps the two's complement bits, so -60 goes out as
        // FFFFFFC4.
        put32(p + 20, static_cast<uint32_t>(zone.bias));
        put32(p + 24, static_cast<uint32_t>(zone.standard_bias));
        put_stamp(p + 28, zone.standard_date);
        put32(p + 36, static_cast<uint32_t>(zone.daylight_bias));
        put_stamp(p + 40, zone.daylight_date);
    }
    if (c.flags & kPtCfgSaved) {
        p[2] |= 0x40;
        p[59] = static_cast<uint8_t>(((c.flags & kPtCfgSaved1) ? 0x01 : 0) |
                                     ((c.flags & kPtCfgSaved2) ? 0x02 : 0) |
                                     ((c.flags & kPtCfgSaved3) ? 0x04 : 0));
        put16(p + 60, c.saved1);
        for (int i = 0; i < 7; ++i) {
            // Four bytes a pair: the seven pairs fill bytes 64 to 91 and end before the health
            // values at 94.
            put16(p + 64 + 4 * i, c.pairs[i][0]);
            put16(p + 66 + 4 * i, c.pairs[i][1]);
        }
    }
    if (c.flags & kPtCfgDebug) {
        p[2] |= 0x20;
        p[3] = c.debug_level;
    }
    if (c.flags & kPtCfgLaserOnTime) {
        p[2] |= 0x10;
        put32(p + 54, c.laser_on_time);
    }
    if (c.flags & kPtCfgHealth) {
        p[2] |= 0x08;
        put16(p + 94, c.health1);
        put16(p + 96, c.health2);
        p[98] = c.health_flags;
    }
    const uint32_t rc = ptModeSelect(block.data, kConfig1Bytes);
    FreeBuffer(&block);
    return rc;
}

// Fills the structure only after the checks have passed, so a failed read leaves it as it was. The
// offsets mirror SetPlotterConfig1; on_time and saved2 are read here but not sent there.
uint32_t ReadPlotterConfig1(EngineConfig* c) {
    if (!c) return 20;
    uint8_t data[255];
    uint32_t at = 0, length = 0, received = 0;
    if (const uint32_t rc = ptengine::sense_page(0x3B, data, sizeof data, &at, &length, &received))
        return rc;
    // Mends a read past the engine's answer: a page shorter than its
    // length byte counts (bytes 0 to 97) would report bytes the engine never
    // sent. It fails like a failed read. The health flags at byte 98 lie one
    // past the counted page: they are taken when they came and are 0 when
    // the answer ends where the page does.
    if (received < at + 98) {
        logl(0, "ReadPlotterConfig1 ERROR: page of %u bytes is too short", received - at);
        return 20;
    }
    const uint8_t* p = data + at;
    c->debug_level = p[3];
    c->on_time = be32(p + 50);
    c->laser_on_time = be32(p + 54);
    // Only the three saved bits are replaced. The page and action bits must survive, because
    // GetPlotterConfig tests them again after this call.
    c->flags &= ~(kPtCfgSaved1 | kPtCfgSaved2 | kPtCfgSaved3);
    if (p[59] & 0x01) c->flags |= kPtCfgSaved1;
    if (p[59] & 0x02) c->flags |= kPtCfgSaved2;
    if (p[59] & 0x04) c->flags |= kPtCfgSaved3;
    c->saved1 = be16(p + 60);
    c->saved2 = be16(p + 62);
    for (int i = 0; i < 7; ++i) {
        c->pairs[i][0] = be16(p + 64 + 4 * i);
        c->pairs[i][1] = be16(p + 66 + 4 * i);
    }
    c->health1 = be16(p + 94);
    c->health2 = be16(p + 96);
    c->health_flags = received > at + 98 ? p[98] : 0;
    return 0;
}

// Checks the identity before it allocates, so the refusal with 2035 has nothing to free. The
// character test covers the whole text, including what lies past the 64 characters that are sent.
// Without the identity flag the page still goes out, with its bit clear.
uint32_t WritePlotterConfig2(const EngineConfig& c) {
    char text[kMaxIdentity + 1] = "";
    uint32_t n = 0;
    uint8_t length = 0;
    if (c.flags & kPtCfgIdentity) {
        // The bound lets an identity that fills its array without a NUL end at the array's edge.
        const size_t whole = strnlen(c.identity, sizeof c.identity);
        for (size_t i = 0; i < whole; ++i)
            if (static_cast<unsigned char>(c.identity[i]) >= 128) return 2035;
        // At most the first 64 characters go out; byte 4 carries the
        // text's whole length.
        n = static_cast<uint32_t>(std::min<size_t>(whole, kMaxIdentity));
        std::memcpy(text, c.identity, n);
        length = static_cast<uint8_t>(whole);
    }
    AlignedBuffer block;
    uint8_t* p = nullptr;
    if (const uint32_t rc = AllocParameterBlock(kConfig2Bytes, &block, &p)) return rc;
    p[0] = 0x3A;
    p[1] = 68;
    if (c.flags & kPtCfgIdentity) {
        p[2] |= 0x01;
        p[4] = length;
        std::memcpy(p + 5, text, n);
    }
    const uint32_t rc = ptModeSelect(block.data, kConfig2Bytes);
    FreeBuffer(&block);
    return rc;
}

// The configuration page goes first, and its failure keeps the identity page from being sent. With
// neither page flag set nothing is sent and the result is 0.
uint32_t ApplyPlotterConfig(const EngineConfig& c) {
    if (c.flags & kPtCfgPage1)
        if (const uint32_t rc = SetPlotterConfig1(c)) return rc;
    if (c.flags & kPtCfgPage2) return WritePlotterConfig2(c);
    return 0;
}

// On entry *length is the buffer size with room for the NUL, on return the number of characters
// without it. A size of 0 is refused, which also keeps the *length - 1 below from wrapping. Once
// the arguments are accepted, a failure leaves an empty text and a length of 0.
uint32_t GetEngineIdText(char* buffer, uint32_t* length) {
    if (!buffer || !length || *length == 0) return 20;
    uint8_t data[255];
    uint32_t at = 0, page_length = 0;
    buffer[0] = '\0';
    if (const uint32_t rc = ptengine::sense_page(0x3A, data, sizeof data, &at, &page_length)) {
        *length = 0;
        return rc;
    }
    // Mends a read past the page: one cut short before its count is refused.
    if (page_length < 5) {
        *length = 0;
        logl(0, "GetEngineIdText ERROR: page of %u bytes is too short", page_length);
        return 20;
    }
    // The count is the engine's: bounded by the page received, the identity's
    // 64 characters and the caller's buffer.
    uint32_t count = data[at + 4];
    // The check above keeps this subtraction from wrapping. A count of 200 in a 71-byte page falls
    // to 66 here, to 64 by the identity limit, and stays 64 for a 65-byte buffer.
    count = std::min<uint32_t>(count, page_length - 5);
    count = std::min<uint32_t>(count, kMaxIdentity);
    count = std::min<uint32_t>(count, *length - 1);
    uint32_t n = 0;
    // A NUL inside the counted bytes ends the text early, and *length then tells the shorter
    // length.
    while (n < count && data[at + 5 + n]) {
        buffer[n] = static_cast<char>(data[at + 5 + n]);
        ++n;
    }
    buffer[n] = '\0';
    *length = n;
    return 0;
}

// Offers 65 bytes of c->identity, so that array must be at least this large.
uint32_t ReadEngineId(EngineConfig* c) {
    if (!c) return 20;
    uint32_t length = kMaxIdentity + 1;
    return GetEngineIdText(c->identity, &length);
}

// Letters first, then numbers. With only kPtCfgSaved1 set, saved1 3 and saved2 0, the short form
// is "s 3 0". "x" stands when neither of the first two flags is set, and the extended form can
// still add "d" to it, giving "xd". The extended form ends with the seven pairs.
std::string PtSavedSettingsText(const EngineConfig& c, bool extended) {
    std::string text;
    if (c.flags & kPtCfgSaved2) text += "l";
    if (c.flags & kPtCfgSaved1) text += "s";
    if (!(c.flags & (kPtCfgSaved1 | kPtCfgSaved2))) text = "x";
    if (extended && (c.flags & kPtCfgSaved3)) text += "d";
    // Two ints of the greatest width with their blanks and the NUL take 25 bytes, so the text is
    // not cut.
    char numbers[32];
    std::snprintf(numbers, sizeof numbers, " %d %d", c.saved1, c.saved2);
    text += numbers;
    if (extended)
        for (const auto& pair : c.pairs) {
            std::snprintf(numbers, sizeof numbers, " %d %d", pair[0], pair[1]);
            text += numbers;
        }
    return text;
}

// The flags of c choose the pages and those of run choose what is reported. A result of 1 means
// that there was nothing to do: no SCSI wanted, or a page chosen without an action. With both
// pages chosen, page 1 is reported before page 2 is looked at.
uint32_t GetPlotterConfig(const PtRunParams& run, EngineConfig* c) {
    if (!c) return 20;
    if (run.flags & kPtRunNoScsi) return 1;
    if (c->flags & kPtCfgPage1) {
        const uint32_t wanted =
            kPtRunGetSave | kPtRunGetSaveEx | kPtRunGetOnTimes | kPtRunGetHealthCheck;
        if (!(run.flags & wanted)) {
            logl(0, "GetPlotterConfig WARNING: called with no action");
            return 1;
        }
        if (const uint32_t rc = ReadPlotterConfig1(c)) return report_config_error(rc);
        char text[255];
        // One message at most leaves this page: saved settings win over the health check, and that
        // wins over the on-times.
        if (run.flags & (kPtRunGetSave | kPtRunGetSaveEx)) {
            const std::string s = PtSavedSettingsText(*c, (run.flags & kPtRunGetSaveEx) != 0);
            ptSendParentMessage(0, 29, 0, s.c_str(), "");
        } else if (run.flags & kPtRunGetHealthCheck) {
            std::snprintf(text, sizeof text, "%c %ld %ld", (c->health_flags & 0x02) ? 'r' : 'c',
                          static_cast<long>(c->health1), static_cast<long>(c->health2));
            ptSendParentMessage(0, 88, 5000, text, "");
        } else {
            std::snprintf(text, sizeof text, "%ld %ld", static_cast<long>(c->on_time),
                          static_cast<long>(c->laser_on_time));
            ptSendParentMessage(0, 87, 5000, text, "");
        }
    }
    if (!(c->flags & kPtCfgPage2)) return 0;
    if (c->flags & kPtCfgIdentity) {
        if (const uint32_t rc = ReadEngineId(c)) return report_config_error(rc);
        ptSendParentMessage(0, 90, 5000, c->identity, "");
        return 0;
    }
    logl(0, "GetPlotterConfig WARNING: called with no action");
    return 1;
}
