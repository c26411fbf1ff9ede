/*
 * Gives every page its own record type over raw bytes, so a page can be moved as a block and still
 * be told apart by the compiler. After a read, Swap16 and Swap32 turn the multi-byte fields in
 * place, and only then do U16 and U32 return their true values; before a write the same swaps turn
 * them back. Single bits lie within one byte and need no swap. The enumerations share one
 * overloaded Map, Unmap and stream operator, where the argument's type picks the name table.
 */
#pragma once
// The parameter pages of the controller board: their ids, sizes and record
// types (plain byte arrays as they travel, with the 16- and 32-bit fields in
// host order once a getter has converted them; big-endian on the wire), the
// enumerations of the pages with their name tables, and the text forms in
// which pages are logged.
#include <cstdint>
#include <cstring>
#include <ostream>

namespace BrakkaUsbStuff {

// The ids run in three separate blocks, 32 to 39, 56 to 59 and 128 to 132, so they cannot serve as
// indexes into a dense table.
enum BrakkaPageIdT : int32_t {
    BallScrewCommand = 32,
    BallScrewStatus = 33,
    BallScrewPosition = 34,
    BallScrewParameters = 35,
    SpinnerCommandAndStatus = 36,
    LaserCommandAndStatus = 37,
    LaserSetUp = 38,
    CarriageBoardStatus = 39,
    LineStartSetUp = 56,
    VideoCommandAndStatus = 57,
    VideoPageFormat = 58,
    UsbBoardCommandAndStatus = 59,
    IoPorts = 128,
    ArmVideo = 129,
    ManageEndPoint = 130,
    CypressStatus = 131,
    CypressInstruction = 132,
};

// Each Was state is its plain state plus 4: Cruising is 3 and WasCruising is 7. Keep both halves
// in the same order.
enum BallScrewControllerStateT : int32_t {
    Stopped = 0,
    Accelerating,
    Decelerating,
    Cruising,
    WasStopped,
    WasAccelerating,
    WasDecelerating,
    WasCruising,
};
enum CypressVendorSpecificCommandT : int32_t { VR_ANCHOR_LOAD_INTERNAL = 0xA0, VR_EEPROM = 0xA2 };
enum BoardVendorSpecificCommandT : int32_t { BRAKKA_PARAMS = 0xB0, BRAKKA_EEPROM = 0xB2 };
// Numbered from 0 without gaps up to vri_LinesOutput = 8. Unmap stops at the first value without a
// name, so a gap at 3 would hide 4 to 8; a name inserted in the middle would renumber those after
// it.
enum VideoRegisterIdT : int32_t {
    vri_PreImageLines = 0,
    vri_TopMarginLines,
    vri_LinesToImage,
    vri_BottomMarginLines,
    vri_LeftMarginBytes,
    vri_PixelCountBytes,
    vri_RightMarginBytes,
    vri_StripBytes,
    vri_LinesOutput,
};
enum FifoModeT : int32_t {
    fm_FillFromUSB = 0,
    fm_EmptyIntoUSB = 1,
    fm_FillFromUSB_EmptyIntoVideo = 2,
    fm_FillFromUSB_EmptyIntoBlackHole = 3,
};
// The reserved names fill 2 and 3, so the values cover 0 to 3 unbroken, like the opcodes
// SetScaleFactor_0 to SetScaleFactor_3.
enum ArmScaleFactorT : int32_t {
    OneStepPerScanLine = 0,
    TwoStepsPerScanLine,
    _Reserved2,
    _Reserved3,
};
enum EepromFreeBeginT : int32_t { EFB_NotKnown = 0, EFB_Not_C0_or_C2, EFB_Corrupt, EFB_Overflow };
enum LaserStateT : int32_t { ls_ShutDown = 0, ls_Cooling, ls_Operating, ls_Calibrating };
enum CypressInstructionResultT : int32_t {
    cir_NotStarted = 0,
    cir_Running,
    cir_Stopped,
    cir_PCOverflow,
    cir_IllegalOpCode,
    cir_ArmFailed,
    cir_TimedOut,
    cir_StoppedAsCoversOpen,
    // Stands apart from the run 0 to 7, so a result added after cir_StoppedAsCoversOpen does not
    // renumber it.
    cir_I2CError = 0x80,
};
// Small operands are part of the opcode: each numbered family is consecutive, so an opcode is the
// family's first value plus the setting. SetCurrent_5 is 3 + 5 = 8 and SetCruisingCurrent_5 is 11
// + 5 = 16. Order therefore matters, and a new opcode goes after WaitForStopped (41) to keep the
// others' values.
enum InterpreterOpCodeT : int32_t {
    Stop = 0,
    SetDirection_Left,
    SetDirection_Right,
    SetCurrent_0,
    SetCurrent_1,
    SetCurrent_2,
    SetCurrent_3,
    SetCurrent_4,
    SetCurrent_5,
    SetCurrent_6,
    SetCurrent_7,
    SetCruisingCurrent_0,
    SetCruisingCurrent_1,
    SetCruisingCurrent_2,
    SetCruisingCurrent_3,
    SetCruisingCurrent_4,
    SetCruisingCurrent_5,
    SetCruisingCurrent_6,
    SetCruisingCurrent_7,
    SetStrobe_0,
    SetStrobe_1,
    SendCommand,
    GoForDistance,
    Arm_0,
    Arm_1,
    Arm_2,
    Arm_3,
    SetScaleFactor_0,
    SetScaleFactor_1,
    SetScaleFactor_2,
    SetScaleFactor_3,
    WaitForTime,
    WaitForSwitch1,
    WaitForNotSwitch1,
    WaitForSwitch2,
    WaitForNotSwitch2,
    WaitForHiResPositionGreaterThan,
    WaitForHiResPositionLessThan,
    WaitForLoResPositionGreaterThan,
    WaitForLoResPositionLessThan,
    WaitForCruising,
    WaitForStopped,
};

// Only declared here, so files that include this header cannot use the factors in constant
// expressions.
extern const double MetresPerHighResolutionCount;
extern const double MetresPerLowResolutionCount;

// A page record: its bytes, with helpers for the converted multi-byte
// fields (host order in the record).
template <unsigned N> struct PageBytesT {
    // The only data member, so a record has exactly N bytes, no padding and an alignment of 1. A
    // record declared without an initialiser holds indeterminate bytes.
    uint8_t b[N];
    // Copies instead of casting the pointer, because a field may start at an odd offset. `at` is a
    // byte offset, not a field index, and is not checked: at + 2 must not exceed N.
    uint16_t U16(unsigned at) const {
        uint16_t v;
        std::memcpy(&v, b + at, 2);
        return v;
    }
    void SetU16(unsigned at, uint16_t v) { std::memcpy(b + at, &v, 2); }
    // Needs at + 4 <= N, so in a 4-byte page the only valid offset is 0.
    uint32_t U32(unsigned at) const {
        uint32_t v;
        std::memcpy(&v, b + at, 4);
        return v;
    }
    // Bit 0 is the least significant: with b[1] = 0x05, Bit(1, 2) is true and Bit(1, 1) is false.
    bool Bit(unsigned byte, unsigned bit) const { return (b[byte] >> bit) & 1; }
    // Leaves the other seven bits as they were: 0x05 becomes 0x07 when bit 1 is set, then 0x06
    // when bit 0 is cleared.
    void SetBit(unsigned byte, unsigned bit, bool on) {
        b[byte] = static_cast<uint8_t>(on ? (b[byte] | (1u << bit)) : (b[byte] & ~(1u << bit)));
    }
};

// Separate structs rather than aliases of PageBytesT<4>: aliases would be one type, the printers
// below could not be overloaded, and one page could be passed for another unnoticed.
struct BallScrewCommandPageT : PageBytesT<4> {};
struct BallScrewStatusPageT : PageBytesT<4> {};
struct BallScrewPositionPageT : PageBytesT<4> {};
struct BallScrewParametersPageT : PageBytesT<4> {};
struct SpinnerCommandAndStatusPageT : PageBytesT<4> {};
struct LaserCommandAndStatusPageT : PageBytesT<4> {};
struct LaserSetUpPageT : PageBytesT<4> {};
struct CarriageBoardStatusPageT : PageBytesT<4> {};
struct LineStartSetUpPageT : PageBytesT<4> {};
struct VideoCommandAndStatusPageT : PageBytesT<4> {};
struct VideoPageFormatPageT : PageBytesT<4> {};
struct UsbBoardCommandAndStatusPageT : PageBytesT<4> {};
struct IoPortsPageT : PageBytesT<4> {};
struct ArmVideoPageT : PageBytesT<4> {};
struct ManageEndPointPageT : PageBytesT<4> {};
struct CypressStatusPageT : PageBytesT<64> {};
struct CypressInstructionPageT : PageBytesT<64> {};
// Deriving adds no bytes. A data member added to a record would lengthen it beyond the N bytes of
// its page.
static_assert(sizeof(BallScrewCommandPageT) == 4 && sizeof(IoPortsPageT) == 4);
static_assert(sizeof(CypressStatusPageT) == 64 && sizeof(CypressInstructionPageT) == 64);

// Byte order: swaps the 16-bit field at `at` between wire and host order.
inline void Swap16(uint8_t* b, unsigned at) {
    // Swaps unconditionally, so it yields host order on a little-endian machine. It is its own
    // inverse: a second call on the same field restores the wire order.
    const uint8_t t = b[at];
    b[at] = b[at + 1];
    b[at + 1] = t;
}
// Exchanges the outer pair, then the inner one: 12 34 56 78 becomes 78 56 34 12.
inline void Swap32(uint8_t* b, unsigned at) {
    uint8_t t = b[at];
    b[at] = b[at + 3];
    b[at + 3] = t;
    t = b[at + 1];
    b[at + 1] = b[at + 2];
    b[at + 2] = t;
}

// Name tables: Map walks from the last entry; Unmap tries 0, 1, 2 ... until
// a value without name.
const char* Map(const FifoModeT& value);
// A number held as a plain integer must be cast to its enumeration first: 2 is SetDirection_Right
// as an opcode but cir_Stopped as an instruction result.
const char* Map(const VideoRegisterIdT& value);
const char* Map(const ArmScaleFactorT& value);
const char* Map(const EepromFreeBeginT& value);
const char* Map(const LaserStateT& value);
const char* Map(const CypressInstructionResultT& value);
const char* Map(const InterpreterOpCodeT& value);
const char* Map(const CypressVendorSpecificCommandT& value);
const char* Map(const BoardVendorSpecificCommandT& value);
const char* Map(const BallScrewControllerStateT& value);
const char* Map(const BrakkaPageIdT& value);
// The caller's variable selects the table by its type. Page ids and ball screw states have a Map
// but no Unmap.
bool Unmap(const char* name, FifoModeT& value);
bool Unmap(const char* name, VideoRegisterIdT& value);
bool Unmap(const char* name, ArmScaleFactorT& value);
bool Unmap(const char* name, EepromFreeBeginT& value);
bool Unmap(const char* name, LaserStateT& value);
bool Unmap(const char* name, CypressInstructionResultT& value);
bool Unmap(const char* name, InterpreterOpCodeT& value);
bool Unmap(const char* name, CypressVendorSpecificCommandT& value);
bool Unmap(const char* name, BoardVendorSpecificCommandT& value);

// Without these overloads an unscoped enumeration would convert to an integer and print as a
// number.
std::ostream& operator<<(std::ostream& os, const BrakkaPageIdT& id);
std::ostream& operator<<(std::ostream& os, const BallScrewControllerStateT& v);
std::ostream& operator<<(std::ostream& os, const FifoModeT& v);
std::ostream& operator<<(std::ostream& os, const VideoRegisterIdT& v);
std::ostream& operator<<(std::ostream& os, const ArmScaleFactorT& v);
std::ostream& operator<<(std::ostream& os, const EepromFreeBeginT& v);
std::ostream& operator<<(std::ostream& os, const LaserStateT& v);
std::ostream& operator<<(std::ostream& os, const CypressInstructionResultT& v);
std::ostream& operator<<(std::ostream& os, const InterpreterOpCodeT& v);
std::ostream& operator<<(std::ostream& os, const CypressVendorSpecificCommandT& v);
std::ostream& operator<<(std::ostream& os, const BoardVendorSpecificCommandT& v);

// ManageEndPointPageT has no printer here, so streaming one does not compile.
std::ostream& operator<<(std::ostream& os, const BallScrewCommandPageT& p);
std::ostream& operator<<(std::ostream& os, const BallScrewStatusPageT& p);
std::ostream& operator<<(std::ostream& os, const BallScrewPositionPageT& p);
std::ostream& operator<<(std::ostream& os, const BallScrewParametersPageT& p);
std::ostream& operator<<(std::ostream& os, const SpinnerCommandAndStatusPageT& p);
std::ostream& operator<<(std::ostream& os, const LaserCommandAndStatusPageT& p);
std::ostream& operator<<(std::ostream& os, const LaserSetUpPageT& p);
std::ostream& operator<<(std::ostream& os, const CarriageBoardStatusPageT& p);
std::ostream& operator<<(std::ostream& os, const LineStartSetUpPageT& p);
std::ostream& operator<<(std::ostream& os, const VideoCommandAndStatusPageT& p);
std::ostream& operator<<(std::ostream& os, const VideoPageFormatPageT& p);
std::ostream& operator<<(std::ostream& os, const UsbBoardCommandAndStatusPageT& p);
std::ostream& operator<<(std::ostream& os, const IoPortsPageT& p);
std::ostream& operator<<(std::ostream& os, const ArmVideoPageT& p);
std::ostream& operator<<(std::ostream& os, const CypressStatusPageT& p);
std::ostream& operator<<(std::ostream& os, const CypressInstructionPageT& p);

// The 24-character date text of a chip build stamp (the first ten bytes of
// the chip-status page: day, month, year, hour, minute as digit pairs);
// false when the stamp is no valid date.
bool FormatBuildStamp(const uint8_t* stamp, char (&text)[25]);

} // namespace BrakkaUsbStuff
