// Diagnostic texts: the engine calibration dump, the hexadecimal memory dump
// and the status-bit name lookup.
#include <cctype>
#include <cstring>
#include <iomanip>
#include <string>

#include "Buslink.h"
#include "EngineCalibration.h"
#include "LogMod.h"
#include "MemoryDump.h"
#include "SetterstatusBitVector.h"
#include "ValueTypes.h"

// The stream's fill character chooses the layout: a comma means one line with comma separators,
// anything else one value per line. The flags choose the shutter and ball-screw groups.
void EngineCalibrationC::ToString(std::ostream& out, unsigned int flags) const {
    const std::ios::fmtflags savedFlags = out.flags();
    const char savedFill = out.fill();
    // Must be worked out before the fill is changed to '0' below.
    const bool oneLine = savedFill == ',';
    const char* const separator = oneLine ? "," : "\n";
    out.fill('0');
    out << "EngineCalibrationC {";
    if (oneLine) {
        CalibrationC::FormatToBuffer(out);
        out << ", ";
    } else {
        out << "\n" << static_cast<const CalibrationC&>(*this);
    }
    auto value = [&](const char* name, auto&& write) {
        out << "\t" << name << " = ";
        write();
        out << separator;
    };
    // A value written in the stream's general form with its own precision
    // and width, padded with the fill character (165 with precision 10 and
    // width 14 reads "00000000000165"); precision and format return to what
    // they were.
    auto shaped = [&](double number, std::streamsize precision, std::streamsize width) {
        const std::streamsize savedPrecision = out.precision(precision);
        const std::ios::fmtflags f = out.flags();
        out << std::setw(width) << number;
        out.precision(savedPrecision);
        out.flags(f);
    };
    if (flags & KxControlObjectProviderC::SHUTTER) {
        value("m_NominalDrumRadiusMM", [&] { out << m_NominalDrumRadiusMM; });
        value("m_MaxTravelMM", [&] { out << m_MaxTravelMM; });
        value("m_PlateInClampLengthMM", [&] { out << m_PlateInClampLengthMM; });
        value("m_RHSLimitToImageStartMM", [&] { out << m_RHSLimitToImageStartMM; });
        value("m_DrumStartAngle", [&] { shaped(m_DrumStartAngle, 10, 14); });
        value("m_BrightupAngle", [&] { out << m_BrightupAngle; });
        value("m_Identity", [&] {
            // Stops at the first NUL or after 64 bytes, so a text without a terminator is not read
            // further.
            out.write(m_Identity, static_cast<std::streamsize>(strnlen(m_Identity, 64)));
        });
        value("m_MinLaserPower", [&] { shaped(m_MinLaserPower, 6, 10); });
        value("m_MaxLaserPower100UW", [&] { out << std::dec << m_MaxLaserPower100UW; });
        value("m_SleepTimeHalfMinutes", [&] { out << std::dec << m_SleepTimeHalfMinutes; });
        value("u.m_Word", [&] { out << std::dec << u.m_Word; });
        value("m_LaserPreCompensation", [&] { out << std::dec << m_LaserPreCompensation; });
        value("m_LaserPixelBalance", [&] { out << std::dec << m_LaserPixelBalance; });
        value("m_LaserDiodeDischarge", [&] { out << std::dec << m_LaserDiodeDischarge; });
        value("m_FastImagebleDrumAngleDegrees", [&] { out << m_FastImagebleDrumAngleDegrees; });
    }
    if (flags & KxControlObjectProviderC::BALL_SCREW) {
        value("m_BallScrewGUID", [&] { out << m_BallScrewGUID; });
        // With two significant digits in the default format, 800 is written as "08e+02".
        value("m_BallScrewSwitchDistance", [&] { shaped(m_BallScrewSwitchDistance, 2, 6); });
        value("m_BallScrewGPFlags.m_Byte",
              [&] { out << std::dec << static_cast<unsigned>(m_BallScrewGPFlags.m_Byte); });
    }
    // The register bars are written whatever the flags say.
    for (unsigned bar = 0; bar < 2; ++bar) {
        const std::string prefix = "m_RegisterBars[" + std::to_string(bar) + "].";
        const RegisterBarDataC& data = m_RegisterBars[bar];
        value((prefix + "m_dGripMM").c_str(), [&] { out << data.GetGripMM(); });
        value((prefix + "m_dOffsetMM").c_str(), [&] { out << data.GetOffsetMM(); });
        value((prefix + "m_Flags.m_Byte").c_str(),
              [&] { out << std::dec << static_cast<unsigned>(data.m_Flags.m_Byte); });
    }
    out << "}";
    if (!oneLine) out << "\n";
    out.fill(savedFill);
    out.flags(savedFlags);
}

std::ostream& EngineCalibrationC::FormatToBuffer(std::ostream& out, unsigned int flags) const {
    // The comma is the signal to ToString() for the one-line form. ToString() puts the comma back
    // when it ends, so the caller's own fill is restored here.
    const char savedFill = out.fill(',');
    ToString(out, flags);
    out.fill(savedFill);
    return out;
}

// All flag bits are set, so each group appears; the layout still follows the stream's fill.
std::ostream& operator<<(std::ostream& os, const EngineCalibrationC& cal) {
    cal.ToString(os, ~0u);
    return os;
}

KxLogStreamC& operator<<(KxLogStreamC& log, const EngineCalibrationC& cal) {
    // The text is built only when the log level is active, which spares disabled logs the cost.
    if (log.IsValidDebugLevel()) cal.ToString(log.GetOstream(), ~0u);
    return log;
}

// --- memory dump -------------------------------------------------------------------

namespace {
// The longest line has 8 address digits, hex pairs from column 9 and characters in columns 58 to
// 73: 74 characters and a NUL, which fits.
constexpr int kLineSize = 77;
// Used by DumpMemory() alone. It counts line breaks written, so a long run of equal lines uses up
// very little of it.
constexpr unsigned kMaxLines = 1000;
constexpr char kHex[] = "0123456789ABCDEF";

bool IsPrintable(unsigned char c) {
    return c >= 0x20 && c < 0x7F;
}

// Writes the line break and the pending repeat of a dump.
struct RepeatStateC {
    std::ostream& out;
    // The last line taken, including repeats, so that a single repeat is printed with its own
    // address.
    char held[kLineSize] = {};
    bool haveHeld = false;
    unsigned repeats = 0;
    unsigned lines = 0;

    // One repeat is written out in full; two or more become a count. Four equal lines give the
    // first line and then "(*3)".
    void Pending(bool newline) {
        if (repeats >= 2)
            out << "(*" << std::dec << repeats << ")";
        else if (repeats == 1)
            out << held;
        if (repeats && newline) {
            out << '\n';
            ++lines;
        }
        repeats = 0;
    }
    void Take(const char* line, bool more) {
        // Skips the 8 address digits, which differ from line to line, and compares only the
        // contents.
        if (haveHeld && std::strcmp(line + 8, held + 8) == 0) {
            ++repeats;
        } else {
            Pending(true);
            out << line;
            // The final line gets no break, so the dump does not end in an empty line.
            if (more) {
                out << '\n';
                ++lines;
            }
        }
        std::memcpy(held, line, kLineSize);
        haveHeld = true;
    }
};

// Writes the highest digit first: 0x1A2B becomes "00001A2B". The line must already be filled and
// terminated, because the check after each digit scans the whole string.
bool PutAddress(char* line, unsigned address) {
    for (int digit = 0; digit < 8; ++digit) {
        line[digit] = kHex[(address >> (28 - 4 * digit)) & 0xF];
        if (!CheckOnlyPrintable(line)) return false;
    }
    return true;
}
} // namespace

// Null passes as printable. Tabs and line breaks do not, as only 0x20 to 0x7E is accepted.
bool CheckOnlyPrintable(const char* text) {
    if (!text) return true;
    for (const char* p = text; *p; ++p) {
        if (IsPrintable(static_cast<unsigned char>(*p))) continue;
        // The logged part ends with the offending byte: a bad byte at index 3 logs 4 bytes.
        const BinaryStringC bad(text, static_cast<unsigned>(p - text + 1));
        LogModNS::LogError("::CheckOnlyPrintable()", "unprintable", bad);
        return false;
    }
    return true;
}

// The size includes the terminator: 77 gives 76 spaces and a NUL. A null buffer or a size below 1
// does nothing.
void SpaceFill(char* buffer, int size) {
    if (!buffer || size <= 0) return;
    std::memset(buffer, ' ', static_cast<std::size_t>(size - 1));
    buffer[size - 1] = 0;
    if (!CheckOnlyPrintable(buffer)) LogModNS::LogError("::SpaceFill()", "Can you see the bug?");
}

void DumpMemory(std::ostream& out, unsigned startAddress, const unsigned char* data,
                unsigned length, bool bChars) {
    RepeatStateC state{out};
    unsigned address = startAddress;
    // Null data or a zero length writes no lines; a failed stream or the line limit ends the dump
    // early.
    while (length && data && state.lines < kMaxLines && out.good()) {
        char line[kLineSize];
        SpaceFill(line, kLineSize);
        if (!PutAddress(line, address)) {
            LogModNS::LogInfo("DumpMemory()", "Line", 93);
            break;
        }
        const unsigned n = length < 16 ? length : 16;
        for (unsigned i = 0; i < n; ++i) {
            line[9 + 3 * i] = kHex[data[i] >> 4];
            line[10 + 3 * i] = kHex[data[i] & 0xF];
            if (bChars) line[58 + i] = IsPrintable(data[i]) ? static_cast<char>(data[i]) : '.';
        }
        // With characters the line ends after the last one, and a short line keeps its blanks so
        // the text column stays aligned. Without them the cut falls right after the last hex pair:
        // column 56 for 16 bytes.
        line[bChars ? 58 + n : 9 + 3 * n - 1] = 0;
        address += n;
        data += n;
        length -= n;
        state.Take(line, length != 0);
    }
    // Writes a repeat still waiting when the loop ends; without this, equal lines at the end would
    // vanish.
    state.Pending(false);
    out << std::dec;
}

void DumpMemoryWords(std::ostream& out, unsigned startAddress, const unsigned short* words,
                     unsigned byteCount) {
    RepeatStateC state{out};
    unsigned address = startAddress;
    // An odd last byte is left out: 7 bytes give 3 words.
    unsigned count = byteCount / 2;
    while (count && words && out.good()) {
        char line[kLineSize];
        SpaceFill(line, kLineSize);
        if (!PutAddress(line, address)) break;
        const unsigned n = count < 8 ? count : 8;
        for (unsigned i = 0; i < n; ++i)
            for (int digit = 0; digit < 4; ++digit)
                line[9 + 5 * i + digit] = kHex[(words[i] >> (12 - 4 * digit)) & 0xF];
        line[9 + 5 * n] = 0;
        // Addresses count bytes, so a full line of 8 words advances by 16.
        address += 2 * n;
        words += n;
        count -= n;
        state.Take(line, count != 0);
    }
    state.Pending(false);
    out << std::dec;
}

// Tries the indexes from 0 until StatusBitIndexToString() returns null, so the search relies on
// names without gaps. The match is exact, including case, and *index is written only on success.
bool StatusBitIndexFromString(const char* name, unsigned* index) {
    if (!name) return false;
    for (unsigned i = 0;; ++i) {
        const char* known = StatusBitIndexToString(StatusBitVectorC::StatusBitIndexT(i));
        if (!known) return false;
        if (std::strcmp(known, name) == 0) {
            *index = i;
            return true;
        }
    }
}
