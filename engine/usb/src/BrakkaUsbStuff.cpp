/*
 * Turns the fixed-layout records and numeric codes exchanged with a USB device into readable text,
 * and enumerator names back into values. Tables of value and name pairs feed the Map overloads;
 * Unmap runs Map in reverse, and the enum stream operators print the mapped name or a numeric
 * fallback. The page operators pick bit fields out of a record's bytes, scale some to physical
 * units, and hand enum fields and rail bits to shared helpers. The output stream is the state they
 * have in common, so operators that change its number base hold a guard that restores the
 * formatting on return.
 */
#include "BrakkaUsbStuff.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>

#include "GenericUsbStuff.h"

namespace BrakkaUsbStuff {

// One high resolution count is 0.002 / 200 = 0.00001 m, so 100 counts make 1 mm.
const double MetresPerHighResolutionCount = 0.002 / 200;
// A low resolution count spans four high resolution ones, 0.04 mm, so 25 counts make 1 mm.
const double MetresPerLowResolutionCount = 4 * (0.002 / 200);

namespace {

// Scope guard: the constructor copies the stream's format flags and fill character, and the
// destructor puts them back on every way out of the scope, early returns included. Precision and
// width are not saved, so code under the guard must not leave a changed precision behind. It keeps
// a reference, so the stream has to outlive it.
struct SaveFlags {
    explicit SaveFlags(std::ostream& os) : m_os(os), m_flags(os.flags()), m_fill(os.fill()) {}
    ~SaveFlags() {
        m_os.flags(m_flags);
        m_os.fill(m_fill);
    }
    std::ostream& m_os;
    std::ios::fmtflags m_flags;
    char m_fill;
};

// Tables of these pairs are searched by value, not indexed, so the values may have gaps, as
// between 7 and 0x80 in kInstructionResult.
struct NameT {
    int32_t value;
    const char* name;
};

// N is deduced from the array, so a table can grow with no separate count to update. The scan runs
// from the last entry to the first, so if a value were listed twice the later name would win. Null
// reports a value without a name, and the callers depend on it to choose their fallback text.
template <std::size_t N> const char* MapIn(const NameT (&table)[N], int32_t value) {
    // The decrement happens after the comparison, so the body sees N - 1 down to 0 and the
    // unsigned index is not used once it wraps.
    for (std::size_t i = N; i-- > 0;)
        if (table[i].value == value) return table[i].name;
    return nullptr;
}

// Finds the value for a name by asking Map for the name of 0, 1, 2 and so on until one matches
// exactly, case included. On failure the caller's value is left untouched.
template <typename E> bool UnmapIn(const char* name, E& value) {
    // A null name matches nothing; comparing it would read through a null pointer.
    if (!name) return false;
    // The loop has no upper bound of its own: the first value for which Map returns null ends the
    // search.
    for (int32_t v = 0;; ++v) {
        // The cast selects the Map overload for E, and with it the right table, so the table need
        // not be passed in.
        const char* n = Map(static_cast<E>(v));
        if (!n) return false;
        if (std::strcmp(n, name) == 0) {
            value = static_cast<E>(v);
            return true;
        }
    }
}

const NameT kFifoMode[] = {{0, "fm_FillFromUSB"},
                           {1, "fm_EmptyIntoUSB"},
                           {2, "fm_FillFromUSB_EmptyIntoVideo"},
                           {3, "fm_FillFromUSB_EmptyIntoBlackHole"}};
const NameT kVideoRegister[] = {
    {0, "vri_PreImageLines"},     {1, "vri_TopMarginLines"},  {2, "vri_LinesToImage"},
    {3, "vri_BottomMarginLines"}, {4, "vri_LeftMarginBytes"}, {5, "vri_PixelCountBytes"},
    {6, "vri_RightMarginBytes"},  {7, "vri_StripBytes"},      {8, "vri_LinesOutput"}};
const NameT kArmScale[] = {
    {0, "OneStepPerScanLine"}, {1, "TwoStepsPerScanLine"}, {2, "_Reserved2"}, {3, "_Reserved3"}};
const NameT kEepromFree[] = {
    {0, "EFB_NotKnown"}, {1, "EFB_Not_C0_or_C2"}, {2, "EFB_Corrupt"}, {3, "EFB_Overflow"}};
const NameT kLaserState[] = {
    {0, "ls_ShutDown"}, {1, "ls_Cooling"}, {2, "ls_Operating"}, {3, "ls_Calibrating"}};
const NameT kInstructionResult[] = {{0, "cir_NotStarted"},    {1, "cir_Running"},
                                    {2, "cir_Stopped"},       {3, "cir_PCOverflow"},
                                    {4, "cir_IllegalOpCode"}, {5, "cir_ArmFailed"},
                                    {6, "cir_TimedOut"},      {7, "cir_StoppedAsCoversOpen"},
                                    {0x80, "cir_I2CError"}};
// The instruction listing depends on this numbering: it treats codes above WaitForStopped as
// unknown, takes the waits as one contiguous range, and subtracts SetScaleFactor_0 from the code
// to get a number of quarters. New codes must keep those runs intact.
const NameT kOpCodes[] = {{0, "Stop"},
                          {1, "SetDirection_Left"},
                          {2, "SetDirection_Right"},
                          {3, "SetCurrent_0"},
                          {4, "SetCurrent_1"},
                          {5, "SetCurrent_2"},
                          {6, "SetCurrent_3"},
                          {7, "SetCurrent_4"},
                          {8, "SetCurrent_5"},
                          {9, "SetCurrent_6"},
                          {10, "SetCurrent_7"},
                          {11, "SetCruisingCurrent_0"},
                          {12, "SetCruisingCurrent_1"},
                          {13, "SetCruisingCurrent_2"},
                          {14, "SetCruisingCurrent_3"},
                          {15, "SetCruisingCurrent_4"},
                          {16, "SetCruisingCurrent_5"},
                          {17, "SetCruisingCurrent_6"},
                          {18, "SetCruisingCurrent_7"},
                          {19, "SetStrobe_0"},
                          {20, "SetStrobe_1"},
                          {21, "SendCommand"},
                          {22, "GoForDistance"},
                          {23, "Arm_0"},
                          {24, "Arm_1"},
                          {25, "Arm_2"},
                          {26, "Arm_3"},
                          {27, "SetScaleFactor_0"},
                          {28, "SetScaleFactor_1"},
                          {29, "SetScaleFactor_2"},
                          {30, "SetScaleFactor_3"},
                          {31, "WaitForTime"},
                          {32, "WaitForSwitch1"},
                          {33, "WaitForNotSwitch1"},
                          {34, "WaitForSwitch2"},
                          {35, "WaitForNotSwitch2"},
                          {36, "WaitForHiResPositionGreaterThan"},
                          {37, "WaitForHiResPositionLessThan"},
                          {38, "WaitForLoResPositionGreaterThan"},
                          {39, "WaitForLoResPositionLessThan"},
                          {40, "WaitForCruising"},
                          {41, "WaitForStopped"}};
const NameT kCypressCommands[] = {{0xA0, "VR_ANCHOR_LOAD_INTERNAL"}, {0xA2, "VR_EEPROM"}};
const NameT kBoardCommands[] = {{0xB0, "BRAKKA_PARAMS"}, {0xB2, "BRAKKA_EEPROM"}};
// The second four repeat the first four with 4 added: 6 is 4 + 2, the "Was" form of Decelerating.
// Three bits therefore have a name for each possible value.
const NameT kControllerState[] = {
    {0, "Stopped"},    {1, "Accelerating"},    {2, "Decelerating"},    {3, "Cruising"},
    {4, "WasStopped"}, {5, "WasAccelerating"}, {6, "WasDecelerating"}, {7, "WasCruising"}};
const NameT kPageIds[] = {{32, "BallScrewCommand"},
                          {33, "BallScrewStatus"},
                          {34, "BallScrewPosition"},
                          {35, "BallScrewParameters"},
                          {36, "SpinnerCommandAndStatus"},
                          {37, "LaserCommandAndStatus"},
                          {38, "LaserSetUp"},
                          {39, "CarriageBoardStatus"},
                          {56, "LineStartSetUp"},
                          {57, "VideoCommandAndStatus"},
                          {58, "VideoPageFormat"},
                          {59, "UsbBoardCommandAndStatus"},
                          {128, "IoPorts"},
                          {129, "ArmVideo"},
                          {130, "ManageEndPoint"},
                          {131, "CypressStatus"},
                          {132, "CypressInstruction"}};

// A value without a name still prints something traceable, for example "Unknown
// (BrakkaUsbStuff::VideoRegisterIdT)12". The number is forced to decimal whatever base the caller
// had set, and the guard gives that base back.
template <typename E> std::ostream& PrintEnum(std::ostream& os, const E& v, const char* enumName) {
    if (const char* name = Map(v)) return os << name;
    SaveFlags save(os);
    return os << "Unknown (BrakkaUsbStuff::" << enumName << ")" << std::dec
              << static_cast<int32_t>(v);
}

// ", Name" when the flag is set.
void Flag(std::ostream& os, bool on, const char* name) {
    if (on) os << ", " << name;
}

// A rail pair: Hi then Lo names when set, "!!!" when both are.
void Rails(std::ostream& os, uint8_t bits, const char* const (&names)[4], const char* first) {
    // The first separator comes from the caller: ", " when text already precedes the rails, ""
    // when they open a list. After one name has been written it becomes ", ".
    const char* sep = first;
    for (unsigned pair = 0; pair < 4; ++pair) {
        // Each rail owns two neighbouring bits, Lo in the even one and Hi in the odd one. With the
        // carriage names, 0x0D has bits 0, 2 and 3 set and prints "RailLo_12V, RailHi_5V,
        // RailLo_5V!!!".
        const bool lo = (bits >> (2 * pair)) & 1;
        const bool hi = (bits >> (2 * pair + 1)) & 1;
        if (hi) {
            os << sep << "RailHi_" << names[pair];
            sep = ", ";
        }
        if (lo) {
            os << sep << "RailLo_" << names[pair];
            sep = ", ";
        }
        if (hi && lo) os << "!!!";
    }
}

const char* const kCarriageRails[4] = {"12V", "5V", "3p3V", "1p8V"};
const char* const kUsbRails[4] = {"36V", "5V", "3p3V", "1p8V"};

// The value of a two-character group of the build stamp, or -1 when a character is none of
// "0123456789ABCDEF": such a group (an unprogrammed chip's zeros, 0xFF or blanks) gives no
// date, where a stand-in digit value would let the calendar conversion invent one.
int ParseTwoDigits(const uint8_t* p) {
    static const char digits[] = "0123456789ABCDEF";
    int value = 0;
    for (int i = 0; i < 2; ++i) {
        // The byte is unsigned, so it lies in the range toupper accepts even above 0x7F. Lower
        // case a to f count as digits too.
        const char c = static_cast<char>(std::toupper(p[i]));
        // strchr also finds the terminating zero of its string, so without the test for c a zero
        // byte would pass as digit 16.
        const char* at = c ? std::strchr(digits, c) : nullptr;
        if (!at) return -1;
        const int d = static_cast<int>(at - digits);
        // The first character weighs ten even when it is a letter: "31" gives 31, "1A" gives 10 +
        // 10 = 20 and "A5" gives 105. Values too large for a calendar field are caught later, in
        // FormatBuildStamp.
        value = i == 0 ? d * 10 : value + d;
    }
    return value;
}

// The stamp's bytes as they stand, whatever they hold.
std::string RawChars(const uint8_t* p, unsigned n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Writes the bare number at the stream's current precision and adds no unit. The ball screw
// command page passes millimetres per second and prints the unit itself.
void PrintSpeed(std::ostream& os, double speedMetresPerSecond) {
    os << speedMetresPerSecond;
}

// Carriage speed of a step-rate scale factor in metres per second, as the ball screw's
// scale-factor type gives it: 125 / factor, with 65535 standing for stopped. A factor of 0
// gives an infinite speed.
double ScaleFactorSpeed(double factor) {
    // Comparing doubles for equality is exact here, because the factors are whole numbers plus
    // quarters, which a double holds without rounding. 65535.25 is therefore not the stopped
    // value, while a factor of 500 gives 125 / 500 = 0.25 m/s.
    if (factor == 65535.0) return 0.0;
    if (factor == 0.0) return std::numeric_limits<double>::infinity();
    return 125.0 / factor;
}

} // namespace

// Reads ten characters as day, month, year, hour and minute, two each, and writes a 24-character
// line plus terminator: "0503241430" becomes "Tue Mar  5 14:30:00 2024". On false, text has not
// been written, so the caller must not print it.
bool FormatBuildStamp(const uint8_t* stamp, char (&text)[25]) {
    int field[5];
    for (int i = 0; i < 5; ++i) {
        field[i] = ParseTwoDigits(stamp + 2 * i);
        if (field[i] < 0) return false;
    }
    std::tm t{};
    t.tm_mday = field[0];
    // tm counts months from 0, so "03" for March is stored as 2. A month of "00" becomes -1, which
    // the comparison after mktime rejects.
    t.tm_mon = field[1] - 1;
    // tm counts years from 1900 and the stamp's two digits count from 2000, so 24 is stored as
    // 124.
    t.tm_year = 2000 + field[2] - 1900;
    t.tm_hour = field[3];
    t.tm_min = field[4];
    t.tm_sec = 0;
    // Lets mktime work out whether summer time applies. With 0 here, a summer stamp would come
    // back an hour later and fail the comparison below.
    t.tm_isdst = -1;
    // mktime rewrites its argument, so it works on a copy and t keeps the stamp's own fields for
    // the comparison. The copy also gains the weekday, which the stamp does not carry.
    std::tm check = t;
    if (std::mktime(&check) == static_cast<std::time_t>(-1)) return false;
    // The calendar conversion normalises fields out of their range (31 Feb becomes early
    // March, month 13 next January, a skipped local hour the next one); such a stamp is no
    // valid local time, and printing the normalised date would show one the stamp never held.
    if (check.tm_mday != t.tm_mday || check.tm_mon != t.tm_mon || check.tm_year != t.tm_year ||
        check.tm_hour != t.tm_hour || check.tm_min != t.tm_min)
        return false;
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The remainders hold each number to its column width, so the text fills exactly 24 of the 25
    // characters.
    std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d", days[check.tm_wday % 7],
                  months[check.tm_mon % 12], check.tm_mday % 100, check.tm_hour % 100,
                  check.tm_min % 100, check.tm_sec % 100, (check.tm_year + 1900) % 10000);
    return true;
}

// The argument's type picks the table, so a raw integer must be cast to its enum first. The
// returned pointer refers to a string literal: it stays valid for the whole run and must not be
// freed.
const char* Map(const FifoModeT& v) {
    return MapIn(kFifoMode, v);
}
const char* Map(const VideoRegisterIdT& v) {
    return MapIn(kVideoRegister, v);
}
const char* Map(const ArmScaleFactorT& v) {
    return MapIn(kArmScale, v);
}
const char* Map(const EepromFreeBeginT& v) {
    return MapIn(kEepromFree, v);
}
const char* Map(const LaserStateT& v) {
    return MapIn(kLaserState, v);
}
const char* Map(const CypressInstructionResultT& v) {
    return MapIn(kInstructionResult, v);
}
const char* Map(const InterpreterOpCodeT& v) {
    return MapIn(kOpCodes, v);
}
const char* Map(const CypressVendorSpecificCommandT& v) {
    return MapIn(kCypressCommands, v);
}
const char* Map(const BoardVendorSpecificCommandT& v) {
    return MapIn(kBoardCommands, v);
}
const char* Map(const BallScrewControllerStateT& v) {
    return MapIn(kControllerState, v);
}
const char* Map(const BrakkaPageIdT& v) {
    return MapIn(kPageIds, v);
}
bool Unmap(const char* n, FifoModeT& v) {
    return UnmapIn(n, v);
}
bool Unmap(const char* n, VideoRegisterIdT& v) {
    return UnmapIn(n, v);
}
bool Unmap(const char* n, ArmScaleFactorT& v) {
    return UnmapIn(n, v);
}
bool Unmap(const char* n, EepromFreeBeginT& v) {
    return UnmapIn(n, v);
}
bool Unmap(const char* n, LaserStateT& v) {
    return UnmapIn(n, v);
}
bool Unmap(const char* n, CypressInstructionResultT& v) {
    return UnmapIn(n, v);
}
bool Unmap(const char* n, InterpreterOpCodeT& v) {
    return UnmapIn(n, v);
}
bool Unmap(const char* n, CypressVendorSpecificCommandT& v) {
    return UnmapIn(n, v);
}
bool Unmap(const char* n, BoardVendorSpecificCommandT& v) {
    return UnmapIn(n, v);
}

// The fallback keeps the number, so an unlisted page 40 prints as "BrakkaPageIdT(40) unknown".
std::ostream& operator<<(std::ostream& os, const BrakkaPageIdT& id) {
    if (const char* name = Map(id)) return os << name;
    SaveFlags save(os);
    return os << "BrakkaPageIdT(" << std::dec << static_cast<int32_t>(id) << ") unknown";
}
std::ostream& operator<<(std::ostream& os, const BallScrewControllerStateT& v) {
    if (const char* name = Map(v)) return os << name;
    SaveFlags save(os);
    return os << "BallScrewControllerStateT(" << std::dec << static_cast<int32_t>(v) << ")";
}
std::ostream& operator<<(std::ostream& os, const FifoModeT& v) {
    return PrintEnum(os, v, "FifoModeT");
}
std::ostream& operator<<(std::ostream& os, const VideoRegisterIdT& v) {
    return PrintEnum(os, v, "VideoRegisterIdT");
}
std::ostream& operator<<(std::ostream& os, const ArmScaleFactorT& v) {
    return PrintEnum(os, v, "ArmScaleFactorT");
}
std::ostream& operator<<(std::ostream& os, const EepromFreeBeginT& v) {
    return PrintEnum(os, v, "EepromFreeBeginT");
}
std::ostream& operator<<(std::ostream& os, const LaserStateT& v) {
    return PrintEnum(os, v, "LaserStateT");
}
std::ostream& operator<<(std::ostream& os, const CypressInstructionResultT& v) {
    return PrintEnum(os, v, "CypressInstructionResultT");
}
std::ostream& operator<<(std::ostream& os, const InterpreterOpCodeT& v) {
    return PrintEnum(os, v, "InterpreterOpCodeT");
}
std::ostream& operator<<(std::ostream& os, const CypressVendorSpecificCommandT& v) {
    return PrintEnum(os, v, "CypressVendorSpecificCommandT");
}
std::ostream& operator<<(std::ostream& os, const BoardVendorSpecificCommandT& v) {
    return PrintEnum(os, v, "BoardVendorSpecificCommandT");
}

std::ostream& operator<<(std::ostream& os, const BallScrewCommandPageT& p) {
    SaveFlags save(os);
    const unsigned integer = p.U16(0);
    const unsigned fraction = p.b[2] & 3;
    // The two fraction bits count quarters: integer 500 with fraction 2 gives 500.5, a speed of
    // 125 / 500.5 m/s, printed as 249.75 mm/sec.
    const double factor = integer + fraction / 4.0;
    const double speed = ScaleFactorSpeed(factor);
    os << std::dec << "ScaleFactorInteger=" << integer << ", ScaleFactorFraction=" << fraction
       << ", ScaleFactor=" << factor << " (";
    PrintSpeed(os, speed * 1000.0);
    os << " mm/sec)" << (p.Bit(2, 7) ? ", Right" : ", Left") << ", Current=" << (p.b[3] & 7)
       << ", Strobe=" << unsigned(p.Bit(3, 6));
    return os;
}

std::ostream& operator<<(std::ostream& os, const BallScrewStatusPageT& p) {
    SaveFlags save(os);
    // The mask leaves 0 to 7, all of which have names, so the numeric fallback cannot appear here.
    os << std::dec << static_cast<BallScrewControllerStateT>(p.b[0] & 7);
    Flag(os, p.Bit(0, 3), "LocalClock");
    Flag(os, p.Bit(0, 4), "EmergencyStop");
    Flag(os, p.Bit(0, 5), "CarriageSwitch2");
    Flag(os, p.Bit(0, 6), "OverSpeed");
    Flag(os, p.Bit(0, 7), "CarriageSwitch1");
    for (unsigned i = 0; i < 4; ++i)
        if (p.Bit(3, i)) os << ", PushButton" << i;
    Rails(os, p.b[1], kCarriageRails, ", ");
    os << ", Version=" << (p.b[2] & 7);
    return os;
}

std::ostream& operator<<(std::ostream& os, const BallScrewPositionPageT& p) {
    SaveFlags save(os);
    const unsigned high = p.U16(0);
    // This count is signed, unlike the high resolution one: 0xFFFF reads as -1, or -0.04 mm.
    // Without the cast it would print as 65535.
    const int position = static_cast<int16_t>(p.U16(2));
    os << std::dec << "HighResolutionCounter=" << high << " ("
       << high * MetresPerHighResolutionCount * 1000.0 << " mm), Position=" << position << " ("
       << position * MetresPerLowResolutionCount * 1000.0 << " mm)";
    return os;
}

std::ostream& operator<<(std::ostream& os, const BallScrewParametersPageT& p) {
    SaveFlags save(os);
    // The top byte is widened before its shift because a promoted int would have bits pushed into
    // its sign. Bytes 1, 2, 3, 4 give 0x01020304, printed as 16909060.
    const uint32_t wxyz = (uint32_t(p.b[0]) << 24) | (p.b[1] << 16) | (p.b[2] << 8) | p.b[3];
    // The unsigned casts matter: a uint8_t sent to a stream is written as a character, not as a
    // number.
    os << std::dec << "WXYZ=" << wxyz << ", W=" << unsigned(p.b[0]) << ", X=" << unsigned(p.b[1])
       << ", Y=" << unsigned(p.b[2]) << ", Z=" << unsigned(p.b[3]);
    return os;
}

std::ostream& operator<<(std::ostream& os, const SpinnerCommandAndStatusPageT& p) {
    SaveFlags save(os);
    // With the Run bit clear the factor is 0; running without UseScalingFactor gives a fixed
    // 128000, which needs more than 16 bits; otherwise the page's own 16-bit value counts.
    const uint32_t factor = !p.Bit(1, 7) ? 0 : !p.Bit(1, 6) ? 128000u : p.U16(2);
    // A factor of 0 would divide by zero, so it is shown as 0. The fixed 128000 gives 3.2e9 /
    // 16000000 = 200 RPS, and 64000 gives 400.
    const double rps = factor == 0 ? 0.0 : 3.2e9 / (factor * 125.0);
    os << "ScaleFactor=0x" << std::hex << factor << std::dec << " (" << factor << ") (" << rps
       << " RPS)";
    Flag(os, p.Bit(0, 5), "ServoLocked");
    Flag(os, p.Bit(0, 4), "ServoOverSpeed");
    Flag(os, p.Bit(0, 2), "ScaleFactorOutOfRange");
    Flag(os, p.Bit(0, 7), "SpinnerStopped");
    Flag(os, p.Bit(0, 3), "FastSpinnerFitted");
    Flag(os, p.Bit(0, 6), "StartingOrStopping");
    Flag(os, p.Bit(1, 6), "UseScalingFactor");
    Flag(os, p.Bit(1, 7), "Run");
    return os;
}

std::ostream& operator<<(std::ostream& os, const LaserCommandAndStatusPageT& p) {
    SaveFlags save(os);
    // Power has ten bits, 0 to 1023, with the top two in byte 2: 0x02 and 0x10 give 512 + 16 =
    // 528. The other bits of byte 2 are flags, so the mask is needed.
    const unsigned power = ((p.b[2] & 3u) << 8) | p.b[3];
    os << std::dec << "Power=" << power << ", DiodeCurrent=" << unsigned(p.b[1]) << ", "
       << static_cast<LaserStateT>(p.b[0] >> 6);
    Flag(os, p.Bit(0, 3), "InterlockOpen");
    Flag(os, p.Bit(0, 4), "OverTemperature");
    Flag(os, p.Bit(0, 5), "OverRideOn");
    Flag(os, p.Bit(2, 3), "ForceCalibration");
    Flag(os, p.Bit(2, 4), "ForcedLaserOn");
    Flag(os, p.Bit(2, 5), "ForceLaserOutput");
    Flag(os, p.Bit(2, 6), "StandByLaser");
    Flag(os, p.Bit(2, 7), "ShutDownLaser");
    return os;
}

std::ostream& operator<<(std::ostream& os, const LaserSetUpPageT& p) {
    SaveFlags save(os);
    int balance = p.b[2] & 0xF;
    // Four-bit two's complement: 7 stays 7, 8 becomes -8 and 15 becomes -1.
    if (balance >= 8) balance -= 16;
    os << std::dec << "CalibrationPulse=" << (p.b[0] & 0x7F)
       << ", VideoPrecompensation=" << (p.b[1] & 0x1F) << ", PixelBalance=" << balance
       << ", DiodeDischarge=" << (p.b[3] & 7);
    return os;
}

std::ostream& operator<<(std::ostream& os, const CarriageBoardStatusPageT& p) {
    SaveFlags save(os);
    if (p.Bit(0, 7)) os << "ProtocolError, ";
    os << "Rails={";
    // The rails go to a string first, because the m5V pair sits in byte 0 and is appended by hand:
    // whether it needs a leading ", " depends on whether Rails wrote anything.
    std::ostringstream rails;
    Rails(rails, p.b[1], kCarriageRails, "");
    std::string text = rails.str();
    const bool hi = p.Bit(0, 1), lo = p.Bit(0, 0);
    if (hi) text += std::string(text.empty() ? "" : ", ") + "RailHi_m5V";
    if (lo) text += std::string(text.empty() ? "" : ", ") + "RailLo_m5V";
    if (hi && lo) text += "!!!";
    os << text << "}, Version=" << std::dec << (p.b[2] & 7);
    return os;
}

std::ostream& operator<<(std::ostream& os, const LineStartSetUpPageT& p) {
    SaveFlags save(os);
    // The sector has seven bits and the offset eleven, 0 to 2047: bytes 0x05 and 0x20 give 1280 +
    // 32 = 1312.
    os << std::dec << "StartSector=" << (p.b[0] & 0x7F)
       << ", OffsetCounter=" << (((p.b[2] & 7u) << 8) | p.b[3]);
    return os;
}

std::ostream& operator<<(std::ostream& os, const VideoCommandAndStatusPageT& p) {
    SaveFlags save(os);
    // Byte 2 mixes flags with two 2-bit fields, the FIFO mode in bits 5 and 6 and the endpoint in
    // bits 1 and 2. A value of 0x24 gives fm_EmptyIntoUSB and EP6.
    os << "FifoMode=" << static_cast<FifoModeT>((p.b[2] >> 5) & 3)
       << ", RemainderCount=" << std::dec << unsigned(p.b[1]);
    Flag(os, p.Bit(0, 0), "RemainderCountValid");
    Flag(os, p.Bit(0, 1), "PipelineFilled");
    Flag(os, p.Bit(0, 7), "FIFO_Empty");
    Flag(os, p.Bit(0, 6), "FIFO_Full");
    Flag(os, p.Bit(0, 5), "FIFO_MoreThanHalfFull");
    Flag(os, p.Bit(0, 4), "FIFO_EmptyDuringPage");
    Flag(os, p.Bit(0, 3), "PageOutputRunning");
    Flag(os, p.Bit(0, 2), "PageEnded");
    Flag(os, p.Bit(2, 3), "ForceShortFifoMode");
    Flag(os, p.Bit(2, 4), "ResetFifo");
    Flag(os, p.Bit(2, 7), "RunFifo");
    Flag(os, p.Bit(3, 2), "HalveClock");
    Flag(os, p.Bit(3, 3), "LaserIdleOn");
    Flag(os, p.Bit(3, 4), "MarginColour");
    Flag(os, p.Bit(3, 5), "InvertVideo");
    Flag(os, p.Bit(3, 6), "InvertBitOrder");
    Flag(os, p.Bit(3, 7), "RunPage");
    static const char* const endpoints[] = {", EP2", ", EP4!!!", ", EP6", ", EP8!!!"};
    // The mask limits the index to 0 to 3, matching the four entries.
    os << endpoints[(p.b[2] >> 1) & 3];
    return os;
}

std::ostream& operator<<(std::ostream& os, const VideoPageFormatPageT& p) {
    SaveFlags save(os);
    // The value is 24 bits wide, byte 1 above the 16-bit word. The register number has four bits
    // but names exist for 0 to 8, so 9 to 15 print through the numeric fallback.
    const uint32_t value = (uint32_t(p.b[1]) << 16) | p.U16(2);
    os << (p.Bit(0, 7) ? "DoNotWrite, " : "DoWrite, ")
       << static_cast<VideoRegisterIdT>(p.b[0] & 0xF) << "=0x" << std::hex << value;
    return os;
}

std::ostream& operator<<(std::ostream& os, const UsbBoardCommandAndStatusPageT& p) {
    SaveFlags save(os);
    os << "DIL=";
    // Switch 3 comes first; a set switch shows its own digit and a clear one a dash, so 0x05
    // prints "-2-0".
    for (int i = 3; i >= 0; --i)
        os << (p.Bit(0, i) ? static_cast<char>('0' + i) : '-');
    os << ", Version=" << std::dec << (p.b[2] & 7);
    Flag(os, p.Bit(3, 7), "ResetFlag");
    Rails(os, p.b[1], kUsbRails, ", ");
    return os;
}

// Lists what is set and prints nothing at all for a page of zeros. It needs no format guard, since
// it sends plain strings to the stream and leaves number formatting to snprintf.
std::ostream& operator<<(std::ostream& os, const IoPortsPageT& p) {
    const char* sep = "";
    // The separator is captured by reference, so it is empty for the first item and ", " from then
    // on, whichever item happens to be first.
    auto item = [&](const char* text) {
        os << sep << text;
        sep = ", ";
    };
    for (unsigned bar = 0; bar < 2; ++bar) {
        // Each bar uses three bits, bar 0 the lowest three and bar 1 the next three. A sensor byte
        // of 0x0A gives M for bar 0 and L for bar 1.
        const unsigned sensors = (p.b[0] >> (3 * bar)) & 7;
        const unsigned indicators = (p.b[1] >> (3 * bar)) & 7;
        if (!sensors && !indicators) continue;
        // The longest text is 33 characters plus the terminator, so 40 leaves some room; check
        // this again if the format grows.
        char text[40];
        std::snprintf(text, sizeof text, "Reg%u{Sensor: %c%c%c, Indicator: %c%c%c}", bar,
                      sensors & 1 ? 'L' : '-', sensors & 2 ? 'M' : '-', sensors & 4 ? 'R' : '-',
                      indicators & 1 ? 'L' : '-', indicators & 2 ? 'M' : '-',
                      indicators & 4 ? 'R' : '-');
        item(text);
    }
    if (p.Bit(0, 6)) item("VacuumDisableSwitch");
    if (p.Bit(0, 7)) item("CoverClosed");
    if (p.Bit(1, 6)) item("UserLamp1");
    if (p.Bit(1, 7)) item("UserLamp2");
    if (p.Bit(2, 0)) item("ForceHardwareReset");
    if (p.Bit(2, 1)) item("SenseReset");
    if (p.Bit(2, 2)) item("BrakkaReady");
    if (p.Bit(2, 5)) item("SpareSwitch");
    if (p.Bit(2, 6)) item("UserLamp3");
    if (p.Bit(2, 7)) item("VacuumPumpOn");
    return os;
}

std::ostream& operator<<(std::ostream& os, const ArmVideoPageT& p) {
    SaveFlags save(os);
    os << "{";
    const char* sep = "";
    if (p.Bit(0, 0)) {
        os << "Arm";
        sep = ", ";
    }
    // Bit 0 is the arm flag and bits 1 and 2 the scale factor, so 0x03 prints "{Arm,
    // TwoStepsPerScanLine".
    os << sep << static_cast<ArmScaleFactorT>((p.b[0] >> 1) & 3);
    static const char* const flags[] = {"I2CReadError",   "I2CWriteError",  "RunPageAlreadySet",
                                        "BadScaleFactor", "PositionTooBig", "NotPreImageLines"};
    for (unsigned i = 0; i < 6; ++i)
        Flag(os, p.Bit(1, i), flags[i]);
    if (p.U16(2)) os << ", ErrorInfo=" << std::hex << p.U16(2);
    os << "}";
    return os;
}

std::ostream& operator<<(std::ostream& os, const CypressStatusPageT& p) {
    SaveFlags save(os);
    char date[25];
    // When the ten stamp bytes hold no valid local time, they are shown raw instead, time
    // characters first and then the date.
    if (FormatBuildStamp(p.b, date))
        os << "Build: " << date;
    else
        os << "Built at " << RawChars(p.b + 6, 4) << " on " << RawChars(p.b, 6);
    // The low half of byte 10 is printed before the point and the high half after it, so 0x21
    // reads as version 1.2.
    os << std::dec << ", CypressFirmwareVersion=" << (p.b[10] & 0xF) << "." << (p.b[10] >> 4)
       << ", CypressChipRevision=" << unsigned(p.b[11]) << ", EepromId=" << (p.b[12] & 3)
       << ", EepromFreeBegin=";
    // 0 to 3 are codes with their own texts; from 4 up the number itself is shown in hex.
    const unsigned freeBegin = p.U16(13);
    switch (freeBegin) {
    case 0:
        os << "NotKnown";
        break;
    case 1:
        os << "Not_C0_or_C2";
        break;
    case 2:
        os << "EEPROM Corrupt";
        break;
    case 3:
        os << "Overflow";
        break;
    default:
        os << "0x" << std::hex << freeBegin << std::dec;
        break;
    }
    const uint32_t ticks = p.U32(33);
    // A tick is 62.5 microseconds, so 16000 ticks make one second. The elapsed time is rounded to
    // whole seconds and taken from the host's clock at the moment of printing, so printing the
    // same record later shows a later time.
    const std::time_t ipl =
        std::time(nullptr) - static_cast<std::time_t>(std::llround(ticks * 62.5e-6));
    std::tm local{};
    localtime_r(&ipl, &local);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    // Raw units are half degrees, signed: 50 gives 25 and 0xFFFF gives -0.5. A reading below
    // absolute zero cannot be a temperature and becomes NaN.
    auto celsius = [](uint16_t raw) {
        const double c = static_cast<int16_t>(raw) * 0.5;
        return c < -273.15 ? std::numeric_limits<double>::quiet_NaN() : c;
    };
    os << ", IPL=" << when << ", Temperature at IPL: " << celsius(p.U16(15))
       << ", now: " << celsius(p.U16(37)) << ", UsbErrorCount=" << unsigned(p.b[32])
       << ", Ticks=" << ticks << ", Count=" << unsigned(p.b[59]) << ", Debug0=" << std::hex
       << p.U16(60) << ", Debug1=" << p.U16(62) << std::dec;
    // These eight bytes hold a USB setup packet; when all of them are zero the whole section is
    // left out.
    bool setup = false;
    for (unsigned i = 51; i < 59; ++i)
        setup = setup || p.b[i];
    if (setup) {
        // USB sends the words of a setup packet low byte first, so bytes 0x00, 0x01 give 256. The
        // program operands in the instruction page are the other way round.
        const unsigned value = p.b[53] | (p.b[54] << 8);
        const unsigned index = p.b[55] | (p.b[56] << 8);
        const unsigned length = p.b[57] | (p.b[58] << 8);
        os << "\nSetupData: " << GenericUsbStuff::bmRequestTypeC(p.b[51]) << ", "
           << static_cast<GenericUsbStuff::GenericRequestT>(p.b[52]) << ", Value=" << value
           << ", Index=" << index << ", Length=" << length << "\n";
        DumpMemory(os, 0, p.b + 51, 8, false);
    }
    return os;
}

// Byte 0 is the program counter, byte 1 the result, and the remaining 62 bytes a program, which is
// dumped raw and then listed one instruction per line. Instructions differ in length, so each
// branch must advance pos by exactly its own size or the following lines would decode operands as
// op codes.
std::ostream& operator<<(std::ostream& os, const CypressInstructionPageT& p) {
    SaveFlags save(os);
    os << std::dec << "PC=" << unsigned(p.b[0])
       << " Result=" << static_cast<CypressInstructionResultT>(p.b[1]) << "\n";
    const uint8_t* program = p.b + 2;
    DumpMemory(os, 0, program, 62, false);
    unsigned pos = 0;
    while (pos < 62) {
        const unsigned op = program[pos];
        os << std::hex << std::setw(2) << std::setfill(' ') << pos << std::dec << ": ";
        // Operands that would run past the 62 program bytes are not read: the last instruction
        // may be cut short, and reading on would go beyond the record.
        auto u16 = [&](unsigned at) -> int {
            // Operands are high byte first. A real one lies in 0 to 65535, so -1 is free to mean
            // cut short, and the branches below print 0 for it.
            return at + 1 < 62 ? (program[at] << 8) | program[at + 1] : -1;
        };
        auto timeout = [&](unsigned at) {
            if (at < 62) os << " t/o=" << unsigned(program[at]);
        };
        // The length of an unknown instruction cannot be told, so the start of the next one is
        // lost and the listing ends here.
        if (op > WaitForStopped) {
            os << "Unknown op code:" << op;
            break;
        }
        os << static_cast<InterpreterOpCodeT>(op);
        if (op == GoForDistance) {
            const int d = u16(pos + 1);
            // The distance is signed. Bytes 22, 0xFF, 0x9C, 10 list as "GoForDistance -100
            // (-0.004) t/o=10", with metres in the brackets.
            const int distance = d < 0 ? 0 : static_cast<int16_t>(d);
            os << " " << distance << " (" << distance * MetresPerLowResolutionCount << ")";
            timeout(pos + 3);
            pos += 4;
        } else if (op >= SetScaleFactor_0 && op <= SetScaleFactor_3) {
            const int v = u16(pos + 1);
            // The op code itself carries the quarters: SetScaleFactor_2 with operand 500 means
            // 500.5, the same value the command page builds from its fraction bits.
            const double factor = (v < 0 ? 0 : v) + (op - SetScaleFactor_0) / 4.0;
            os << " " << (v < 0 ? 0 : v) << " (ScaleFactor=" << factor << ", "
               << ScaleFactorSpeed(factor) << " m/sec)";
            pos += 3;
        } else if (op >= WaitForTime && op <= WaitForStopped) {
            // A wait is the op code and a final byte shown as t/o, two bytes in all. The four
            // position waits put a 16-bit position between them and take four, which is why at
            // moves on before the last byte is read.
            unsigned at = pos + 1;
            if (op == WaitForHiResPositionGreaterThan || op == WaitForHiResPositionLessThan) {
                const int v = u16(at);
                os << " " << (v < 0 ? 0 : v) << " ("
                   << (v < 0 ? 0 : v) * MetresPerHighResolutionCount << ")";
                at += 2;
            } else if (op == WaitForLoResPositionGreaterThan ||
                       op == WaitForLoResPositionLessThan) {
                const int v = u16(at);
                // Low resolution positions are signed and high resolution ones are not, as in the
                // position page.
                const int s = v < 0 ? 0 : static_cast<int16_t>(v);
                os << " " << s << " (" << s * MetresPerLowResolutionCount << ")";
                at += 2;
            }
            timeout(at);
            pos = at + 1;
        } else {
            ++pos;
        }
        os << "\n";
        // Tested after the line is written, so Stop itself is listed and the bytes behind it are
        // not decoded. Without a Stop, the loop ends once pos reaches 62 or passes it.
        if (op == Stop) break;
    }
    return os;
}

} // namespace BrakkaUsbStuff
