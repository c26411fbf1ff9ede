// Calibration requests: the dispatcher of the calibration actions and the
// calibration data files written into the engine.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ptengine.h"
#include "ptengine_private.h"
#include "ptscsi.h"
#include "pttexts.h"

using ptengine::logl;
using ptengine::put16;
using ptengine::put32;

namespace {

// Turns calibration text files into binary blocks for the engine and routes numbered calibration
// actions to the functions that carry them out. A file is read whole, split into lines and parsed
// into a CalibrationData record, whose qualifier then decides the block's layout and travels with
// the send command. Laser-power readings may run over several lines, so a small collector carries
// that state from line to line. The record owns its readings array, which has to be released with
// FreeCalData after failures too. Nothing is sent to the engine until the whole file has parsed.
constexpr size_t kLineLength = 1023;

// Runs of blanks, tabs and line ends act as one separator, so no token is empty and a line of
// blanks gives an empty list.
std::vector<std::string> tokens_of(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() &&
               (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
            ++i;
        const size_t start = i;
        while (i < line.size() &&
               !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
            ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// A number times 256, truncated and kept inside 32 bits.
int32_t fixed256(double number) {
    const double v = number * 256.0;
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}
int32_t fixed256(const std::string& token) {
    return fixed256(std::strtod(token.c_str(), nullptr));
}

// A missing token and one that does not start with a number both give 0, so callers can ask for an
// index without checking the line's length.
int32_t integer(const std::vector<std::string>& t, size_t i) {
    return i < t.size() ? static_cast<int32_t>(std::strtol(t[i].c_str(), nullptr, 10)) : 0;
}

double decimal(const std::vector<std::string>& t, size_t i) {
    return i < t.size() ? std::strtod(t[i].c_str(), nullptr) : 0.0;
}

// The readings of a laser-power statement, collected over lines.
struct Collector {
    // True from a laserpower line until its announced count of readings is in; meanwhile
    // ParseCalData takes lines as readings and does not look for keywords.
    bool active = false;
    // Index of the next free reading, kept at or below the record's count.
    uint32_t filled = 0;
};

// Tokens beyond the count are dropped. With count 3 and two readings held, the line "10 11" stores
// 2560 at index 2, ignores the 11 and ends the statement.
void take_readings(CalibrationData* d, Collector* c, const std::vector<std::string>& t,
                   size_t from) {
    for (size_t i = from; i < t.size() && c->filled < d->count; ++i)
        d->readings[c->filled++] = fixed256(t[i]);
    if (c->filled >= d->count) c->active = false;
}

// One line outside a statement.
uint32_t parse_line(const std::string& line, CalibrationData* d, Collector* c) {
    static const char* const kKeywords[] = {"laserpower", "backlash", "leadscrewscale", "zigzag",
                                            "calset",     "filter",   "powerdetector"};
    int which = -1;
    // The keyword may stand anywhere in the line, and the table's order decides when there are
    // several: "calset filter2" is a calset. Values are still taken by token position, counted
    // from the start of the line.
    for (int k = 0; k < 7 && which < 0; ++k)
        if (line.find(kKeywords[k]) != std::string::npos) which = k;
    if (which < 0) return 0;
    const std::vector<std::string> t = tokens_of(line);
    switch (which) {
    case 0: {
        d->qualifier = kPtQualLaserPower;
        // "laserpower 12.5 3 10 11" gives value1 3200, count 3 and readings 2560 and 2816, and
        // leaves the collector waiting for one more.
        d->value1 = fixed256(t.size() > 1 ? t[1] : "0");
        const long count = t.size() > 2 ? std::strtol(t[2].c_str(), nullptr, 10) : 0;
        // A missing or unreadable count also arrives here as 0.
        if (count == 0) return 2001;
        // Mends a record that would not match its readings: the count goes
        // to the engine in a 16-bit field, so a negative count or one above
        // 65535 would be sent as another number than the readings carried.
        if (count < 0 || count > 65535) {
            logl(0, "GetCalData ERROR: laserpower count %ld does not fit 16 bits", count);
            return 20;
        }
        // Readings of an earlier laserpower line are released first, so on entry the pointer must
        // be null or come from the C allocator. FreeCalData uses free, hence calloc here.
        std::free(d->readings);
        d->readings =
            static_cast<int32_t*>(std::calloc(static_cast<size_t>(count), sizeof(int32_t)));
        if (!d->readings) return 2001;
        // Must be set before take_readings, which uses it as the array's bound.
        d->count = static_cast<uint32_t>(count);
        *c = Collector{true, 0};
        take_readings(d, c, t, 3);
        return 0;
    }
    case 1:
    case 2:
    case 3:
        d->qualifier = which == 1 ? kPtQualBacklash : which == 2 ? kPtQualLeadScrew : kPtQualZigZag;
        // A plain integer here, unlike laserpower, which stores value1 times 256.
        d->value1 = integer(t, 1);
        return 0;
    case 4: {
        // The rest of the line after the first token.
        size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        while (i < line.size() && !(line[i] == ' ' || line[i] == '\t'))
            ++i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        // Taken from the raw line rather than the tokens so that a name may contain blanks:
        // "calset Plate A" gives "Plate A".
        std::string name = line.substr(i);
        const size_t cut = name.find_first_of("\r\n");
        if (cut != std::string::npos) name.resize(cut);
        // Cuts a name that is too long and keeps it terminated. No qualifier is set, so a file
        // with nothing but a calset line is refused at the end of parsing.
        std::snprintf(d->set_name, sizeof d->set_name, "%s", name.c_str());
        return 0;
    }
    case 5:
        d->filter_valid = 1;
        d->filter_index = integer(t, 1);
        d->filter_value = decimal(t, 2);
        // A filter belongs to a laser-power block, so any other qualifier set so far is replaced.
        if (d->qualifier != kPtQualLaserPower) {
            logl(0, "GetCalData WARNING:filter keyword found DataQualifier inferred as LaserPower");
            d->qualifier = kPtQualLaserPower;
        }
        return 0;
    default:
        d->qualifier = kPtQualPowerDetector;
        for (int i = 0; i < 3; ++i)
            d->floats[i] = decimal(t, 1 + static_cast<size_t>(i));
        // Tokens 4 and 5 are read in base 16, with or without a 0x prefix; missing ones become 0.
        for (int i = 0; i < 2; ++i)
            d->hex[i] = 4u + static_cast<size_t>(i) < t.size()
                            ? static_cast<uint32_t>(
                                  std::strtoul(t[4 + static_cast<size_t>(i)].c_str(), nullptr, 16))
                            : 0;
        return 0;
    }
}

} // namespace

// Clearing the pointer makes a second call harmless.
void FreeCalData(CalibrationData* d) {
    if (!d) return;
    std::free(d->readings);
    d->readings = nullptr;
}

// The text needs no terminating zero, since length bounds each access. Parsing stops at the first
// line that fails, and the record may by then hold readings that the caller must free.
uint32_t ParseCalData(const char* text, std::size_t length, CalibrationData* d) {
    if (!d) return 20;
    Collector collector;
    std::size_t at = 0;
    while (text && at < length) {
        // One line of at most 1023 characters (a longer one goes on as the next).
        std::size_t end = at;
        while (end < length && end - at < kLineLength && text[end] != '\n')
            ++end;
        const bool newline = end < length && text[end] == '\n';
        // Not empty, because the loop runs while at least one byte is left; that byte is a
        // character or the newline added below.
        std::string line(text + at, end - at);
        if (newline) line += '\n';
        at = end + (newline ? 1 : 0);
        const auto b0 = static_cast<unsigned char>(line[0]);
        const auto b1 = line.size() > 1 ? static_cast<unsigned char>(line[1]) : 0;
        // These byte pairs are the UTF-16 byte order marks; such text would not match the
        // single-byte keywords.
        if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) {
            logl(0, "GetCalData ERROR:Data is UNICODE format");
            return 20;
        }
        // Comes before the collector test, so remarks and empty lines may stand between the
        // readings of one statement.
        if (line.compare(0, 3, "rem") == 0 || b0 == 0 || b0 == '\n' || b0 == '\r') continue;
        if (collector.active) {
            take_readings(d, &collector, tokens_of(line), 0);
            continue;
        }
        if (const uint32_t rc = parse_line(line, d, &collector)) return rc;
    }
    // Mends a calibration made of readings the file never held: a laserpower
    // statement that ends before its count of readings would leave the
    // missing ones at 0 and load them into the engine as measured powers.
    if (collector.active) {
        logl(0, "GetCalData ERROR: %u of %u laserpower readings found", collector.filled, d->count);
        return 20;
    }
    if (d->qualifier == kPtQualNone) return 20;
    // A filter without readings is accepted with a warning; its block carries a count of 0.
    if (d->qualifier == kPtQualLaserPower && d->filter_valid && d->count == 0)
        logl(0, "GetCalData WARNING: No calibration data was supplied only a filter was specified");
    return 0;
}

// A file that cannot be opened, or a null name, gives 1001 and leaves the record untouched. The
// bytes are read untranslated, as the parser deals with carriage returns itself.
uint32_t GetCalData(const char* file, CalibrationData* d) {
    FILE* f = file ? std::fopen(file, "rb") : nullptr;
    if (!f) return 1001;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    std::fclose(f);
    return ParseCalData(text.data(), text.size(), d);
}

uint32_t BuildCalDataBlock(const CalibrationData& d, std::string* block) {
    if (!block) return 20;
    size_t length = 0;
    switch (d.qualifier) {
    case kPtQualLaserPower:
        if (d.count > 65535) return 20;
        // Readings start at byte 90, four bytes each, so three of them make a block of 102 bytes.
        length = 90 + 4 * static_cast<size_t>(d.count);
        break;
    case kPtQualLeadScrew:
    case kPtQualBacklash:
    case kPtQualZigZag:
        length = 72;
        break;
    case kPtQualPowerDetector:
        length = 92;
        break;
    default:
        return 20;
    }
    // Zero filling supplies the name's terminator, which is not copied, and the bytes that no
    // field writes.
    block->assign(length, '\0');
    auto* b = reinterpret_cast<uint8_t*>(block->data());
    std::memcpy(b, d.set_name, strnlen(d.set_name, sizeof d.set_name - 1));
    if (d.qualifier == kPtQualLaserPower) {
        b[64] = 0x30;
        b[65] = 0x01;
        b[66] = 0x19;
        b[67] = 0x98;
        if (d.filter_valid) b[72] = b[73] = b[74] = b[75] = 1;
        put32(b + 76, static_cast<uint32_t>(d.filter_index));
        // The filter value is scaled here, whereas value1 and the readings were scaled while
        // parsing and must not be multiplied again.
        put32(b + 80, static_cast<uint32_t>(fixed256(d.filter_value)));
        put32(b + 84, static_cast<uint32_t>(d.value1));
        put16(b + 88, d.count);
        // A count without an array leaves the readings' bytes at zero instead of reading through
        // null.
        for (uint32_t i = 0; i < d.count && d.readings; ++i)
            put32(b + 90 + 4 * i, static_cast<uint32_t>(d.readings[i]));
    } else if (d.qualifier == kPtQualPowerDetector) {
        put32(b + 68, 256);
        for (int i = 0; i < 3; ++i)
            put32(b + 72 + 4 * i, static_cast<uint32_t>(fixed256(d.floats[i])));
        put32(b + 84, d.hex[0]);
        put32(b + 88, d.hex[1]);
    } else {
        put32(b + 68, static_cast<uint32_t>(d.value1));
    }
    return 0;
}

// The order matters: the device is reserved, its block size is read, the data is built and sent in
// whole blocks, and the device is released. On success the release's result is returned.
uint32_t WriteCalData(CalibrationData* d) {
    if (!d) return 20;
    if (const uint32_t rc = ptScsiReserve()) return rc;
    uint32_t block_length = 0;
    if (const uint32_t rc = ptScsiGetBlockSize(&block_length)) return rc;
    // Avoids a division by zero when the number of blocks is worked out.
    if (block_length == 0) block_length = 1;
    if (d->qualifier > 5 || d->qualifier == 4 || d->qualifier < 0) {
        logl(0, "Unknown Data Qualifier in WriteCalData");
        return 20;
    }
    std::string data;
    if (const uint32_t rc = BuildCalDataBlock(*d, &data)) {
        logl(0, "WriteCalData ERROR: %u readings do not fit the block's count", d->count);
        return rc;
    }
    AlignedBuffer block;
    if (!AllocateBuffer(block_length, block_length, static_cast<uint32_t>(data.size()), &block))
        return 2001;
    // The buffer can be larger than the data, and the whole of it is sent, so the rest must be
    // zeros and not old memory.
    std::memset(block.data, 0, block.size);
    std::memcpy(block.data, data.data(), data.size());
    if (d->qualifier == kPtQualLaserPower) {
        logl(1, "FilterValid = %ld", static_cast<long>(d->filter_valid));
        logl(1, "FilterIndex = %ld", static_cast<long>(d->filter_index));
        logl(1, "FilterValue = %f", d->filter_value);
        // Dividing by 256 undoes the parser's scaling, so 3200 is logged as 12.50.
        logl(1, "Centre Power: %3.2f", d->value1 / 256.0);
        logl(1, "Nreadings: %d", static_cast<int>(d->count));
        std::string line;
        for (uint32_t i = 0; i < d->count && d->readings; ++i) {
            // Starts a new row before each tenth reading, the first included.
            if (i % 10 == 0) line += "\r\n";
            char r[32];
            std::snprintf(r, sizeof r, " %3.2f", d->readings[i] / 256.0);
            line += r;
        }
        if (d->count) logl(1, "%s", line.c_str());
    }
    const uint32_t blocks = block.size / block_length;
    const uint32_t rc = ptScsiSend(block.data, 0x90, static_cast<uint16_t>(d->qualifier), blocks);
    // Freed before the result is tested, so a failed send does not leak the buffer.
    FreeBuffer(&block);
    if (rc) return rc;
    return ptScsiRelease();
}

uint32_t LoadCalDataFile(const char* file) {
    CalibrationData d;
    uint32_t rc = GetCalData(file, &d);
    if (rc == 0) rc = WriteCalData(&d);
    // Runs after a failure as well, because a parse that breaks off may already have allocated
    // readings.
    FreeCalData(&d);
    return rc;
}

// The busy status is sent before and after the action, whether it succeeds or not, and the
// action's own code is returned.
uint32_t DoCalibrateAction(const CalibrateRequest& r) {
    logl(0, "Calibrating plotter, please wait...");
    auto busy = [] {
        const std::string text =
            PtText(5, "Plotter Busy", "ID_PLATERUN_PLOTTER_BUSY", "DoCalibrateAction");
        ptSendParentStatus(0, 20, 0, text.c_str(), "");
    };
    busy();
    uint32_t rc = 20;
    switch (r.action) {
    case 1:
    case 13:
    case 14:
    case 15:
    case 17:
    case 18:
    case 24:
        // The action number is passed on because DoDiagnostics picks the page from it. For action
        // 1 the number's bits choose: 4 wins over 2, so 6 acts like 4. For action 13 it is the
        // repeat count, and 0 repeats until a kill or an error.
        rc = DoDiagnostics(r.action, r.number, 1);
        break;
    case 2:
        rc = DoLoadCalibration(r.text1);
        break;
    case 3:
        rc = DoLoadCalibration(r.text1);
        // The diagnostic runs once the load has succeeded, and chooses its page from the number
        // just as action 1 does.
        if (rc == 0) rc = DoDiagnostics(r.action, r.number, 1);
        break;
    case 4:
        rc = SendCalNameCommand(r.text1, 240);
        break;
    case 5:
        rc = RenameCalibration(r.text1, r.text2);
        break;
    case 6:
        rc = CopyCalibration(r.text1, r.text2);
        break;
    case 8:
        rc = ListEngineFiles(r.text1, 7, 253);
        break;
    case 9:
        rc = DoCalArchive2(r.text1, r.text2);
        break;
    case 10:
        rc = DoCalRetrieve2(r.text1, r.text2);
        break;
    case 11:
        rc = GetLog(r.text1, r.text2);
        break;
    case 12:
        rc = SendCalNameCommand(r.text1, 9);
        break;
    case 16:
        rc = ReportPlatenSize();
        break;
    case 19:
        rc = ListFilters();
        break;
    case 20:
        // The cast keeps the low eight bits of the number, so 263 would ask for 7.
        rc = ListEngineFiles(r.text1, static_cast<uint8_t>(r.number), 0);
        break;
    case 21:
        rc = LoadCalDataFile(r.text1);
        break;
    case 22:
        rc = SendCalNameCommand(r.text1, 13);
        break;
    case 23:
        rc = ListEngineFiles(r.text1, 7, 250);
        break;
    case 25:
        rc = ListThermometers();
        break;
    default:
        // Numbers without a case, such as 7, end here.
        logl(0, "Invalid calibrate action requested");
        rc = 20;
        break;
    }
    busy();
    return rc;
}
