/*
 * Turns engine error codes into display states, and display states into text. MapToState sorts a
 * code by exact matches first, then by a flag bit, then by number ranges, and falls back to a
 * general fault. The state it returns can go to IsErrorState, StateName or GetEngineStateMessage,
 * which each decide through a switch of their own. The switches share no table, so a new state has
 * to be entered in each one that should know it. No changeable data is kept between calls, so the
 * functions need no set order.
 */
#include "StatusMonitorCommon.h"

namespace {

using KxErrors::KxErrorT;
using StateT = StatusMonitorCommonC::StateT;

// The device blocks of the engine library's codes, 256 codes each, and the
// state a display shows for a fault of that device.
struct DeviceBlockT {
    // A block runs from this code up to, but not including, first + kBlockSize: 20992 covers 20992
    // to 21247.
    int32_t first;
    StateT state;
};
// The blocks follow one another without gap or overlap from 20736 to 24575, so at most one row can
// match a code and the order of rows does not affect the result. A new row must keep clear of its
// neighbours, or the earlier one wins.
constexpr DeviceBlockT kDeviceBlocks[] = {
    {20736, StatusMonitorCommonC::ERROR_PLATE_CLAMP},     // arm clamp
    {20992, StatusMonitorCommonC::ERROR_BALL_SCREW},      // ball screw
    {21248, StatusMonitorCommonC::ERROR_PLATE_CLAMP},     // clamp
    {21504, StatusMonitorCommonC::ERROR_PLATE_CLAMP},     // cross bar
    {21760, StatusMonitorCommonC::ERROR_LASER},           // laser
    {22016, StatusMonitorCommonC::ERROR_SPINNER},         // offset timer
    {22272, StatusMonitorCommonC::ERROR_PLATE_TRANSPORT}, // pressure roller
    {22528, StatusMonitorCommonC::ERROR_PLATE_TRANSPORT}, // plate supply
    {22784, StatusMonitorCommonC::ERROR_LASER},           // shutter
    {23040, StatusMonitorCommonC::ERROR_SPINNER},         // spinner
    {23296, StatusMonitorCommonC::ERROR_PLATE_TRANSPORT}, // tilt table
    {23552, StatusMonitorCommonC::ERROR_VACUUM},          // vacuum
    {23808, StatusMonitorCommonC::ERROR_VACUUM},          // vacuum sequencer
    {24064, StatusMonitorCommonC::ERROR_CALIBRATION},     // beam power meter
    {24320, StatusMonitorCommonC::ERROR_COMMUNICATION},   // video device
};
constexpr int32_t kBlockSize = 256;
// This code and kEngineNotReady lie below the first device block, so they need tests of their own;
// without them both would end as ERROR_GENERAL.
constexpr int32_t kCoverMonitorSignalled = 20483;
constexpr int32_t kEngineNotReady = 20516;
constexpr int32_t kTransportFirst = 32768; // EEPROM, transport, call-backs, USB
// Exclusive end: 33279 still maps to ERROR_COMMUNICATION, 33280 already to ERROR_GENERAL.
constexpr int32_t kTransportEnd = 33280;
constexpr int32_t kSystemErrorBit = 0x20000000;

} // namespace

// Code 21013, for example, matches no exact test and has the system bit clear; it lies past the
// block 20736 to 20991 and inside the next, so the result is ERROR_BALL_SCREW. Every code except 0
// and 20516 yields a state for which IsErrorState returns 1; keep that when adding rows, since a
// failure would otherwise not show as a fault.
StateT StatusMonitorCommonC::MapToState(KxErrorT error) {
    const int32_t code = static_cast<int32_t>(error);
    if (code == 0) return ENGINE_READY;
    if (code == kEngineNotReady) return ENGINE_NOT_READY;
    if (code == kCoverMonitorSignalled) return ERROR_COVER;
    if (code & kSystemErrorBit) return ERROR_GENERAL;
    for (const DeviceBlockT& block : kDeviceBlocks)
        if (code >= block.first && code < block.first + kBlockSize) return block.state;
    if (code >= kTransportFirst && code < kTransportEnd) return ERROR_COMMUNICATION;
    // A code that nothing above claims, such as 2013 or a negative one, still has to show as a
    // fault.
    return ERROR_GENERAL;
}

// The error states are not one run of numbers, so they are listed instead of compared against a
// range. ENGINE_NOT_READY, STATE_UNKNOWN and PLATE_BAD_REGISTER are not listed and give 0, as does
// a value that names no state.
int StatusMonitorCommonC::IsErrorState(StateT state) {
    switch (state) {
    case ERROR_GENERAL:
    case ERROR_COMMUNICATION:
    case ERROR_LASER:
    case ERROR_SPINNER:
    case ERROR_BALL_SCREW:
    case ERROR_PLATE_CLAMP:
    case ERROR_PLATE_TRANSPORT:
    case ERROR_COVER:
    case ERROR_VACUUM:
    case ERROR_CALIBRATION:
        return 1;
    default:
        return 0;
    }
}

// Returns a string literal, which the caller must not free, or null for a value without a case.
// Callers have to test for null before using the result as text, as
// CKxStatusServer::SetEngineState does.
const char* StatusMonitorCommonC::StateName(StateT state) {
    switch (state) {
    case ENGINE_READY:
        return "ENGINE_READY";
    case ERROR_GENERAL:
        return "ERROR_GENERAL";
    case ERROR_COMMUNICATION:
        return "ERROR_COMMUNICATION";
    case ERROR_LASER:
        return "ERROR_LASER";
    case ERROR_SPINNER:
        return "ERROR_SPINNER";
    case EXPOSING_0:
        return "EXPOSING_0";
    case EXPOSING_25:
        return "EXPOSING_25";
    case EXPOSING_50:
        return "EXPOSING_50";
    case EXPOSING_75:
        return "EXPOSING_75";
    case EXPOSING_100:
        return "EXPOSING_100";
    case ERROR_BALL_SCREW:
        return "ERROR_BALL_SCREW";
    case ERROR_PLATE_CLAMP:
        return "ERROR_PLATE_CLAMP";
    case ERROR_PLATE_TRANSPORT:
        return "ERROR_PLATE_TRANSPORT";
    case ERROR_COVER:
        return "ERROR_COVER";
    case WAITING_CLOSE_COVER:
        return "WAITING_CLOSE_COVER";
    case WAITING_USER_LOAD_PLATE:
        return "WAITING_USER_LOAD_PLATE";
    case WAITING_USER_UNLOAD_PLATE:
        return "WAITING_USER_UNLOAD_PLATE";
    case PLATE_LOADED:
        return "PLATE_LOADED";
    case HEAD_REFERENCING:
        return "HEAD_REFERENCING";
    case LASER_CALIBRATING:
        return "LASER_CALIBRATING";
    case ERROR_VACUUM:
        return "ERROR_VACUUM";
    case PLATE_BAD_REGISTER:
        return "PLATE_BAD_REGISTER";
    case ERROR_CALIBRATION:
        return "ERROR_CALIBRATION";
    case STATE_UNKNOWN:
        return "STATE_UNKNOWN";
    case ENGINE_NOT_READY:
        return "ENGINE_NOT_READY";
    }
    // Reached by a number cast to StateT that matches no case. With no default in the switch, a
    // compiler that warns about unhandled enumerators can point out a state left out here.
    return nullptr;
}

// Writes the text without a line end, so the caller can put it inside a longer line.
void StatusMonitorCommonC::GetEngineStateMessage(std::ostream& out, StateT state) {
    const char* text = nullptr;
    switch (state) {
    case ENGINE_READY:
        text = "Engine ready";
        break;
    case ERROR_GENERAL:
        text = "Engine error";
        break;
    case ERROR_COMMUNICATION:
        text = "Communication error with the engine";
        break;
    case ERROR_LASER:
        text = "Laser error";
        break;
    case ERROR_SPINNER:
        text = "Spinner error";
        break;
    case EXPOSING_0:
        text = "Exposing plate (0%)";
        break;
    case EXPOSING_25:
        text = "Exposing plate (25%)";
        break;
    case EXPOSING_50:
        text = "Exposing plate (50%)";
        break;
    case EXPOSING_75:
        text = "Exposing plate (75%)";
        break;
    case EXPOSING_100:
        text = "Exposing plate (100%)";
        break;
    case ERROR_BALL_SCREW:
        text = "Ball screw error";
        break;
    case ERROR_PLATE_CLAMP:
        text = "Plate clamp error";
        break;
    case ERROR_PLATE_TRANSPORT:
        text = "Plate transport error";
        break;
    case ERROR_COVER:
        text = "Cover error";
        break;
    case WAITING_CLOSE_COVER:
        text = "Waiting for the cover to be closed";
        break;
    case WAITING_USER_LOAD_PLATE:
        text = "Waiting for the operator to load a plate";
        break;
    case WAITING_USER_UNLOAD_PLATE:
        text = "Waiting for the operator to unload the plate";
        break;
    case PLATE_LOADED:
        text = "Plate loaded";
        break;
    case HEAD_REFERENCING:
        text = "Referencing the exposure head";
        break;
    case LASER_CALIBRATING:
        text = "Calibrating the laser";
        break;
    case ERROR_VACUUM:
        text = "Vacuum error";
        break;
    case PLATE_BAD_REGISTER:
        text = "Plate not in register";
        break;
    case ERROR_CALIBRATION:
        text = "Calibration error";
        break;
    case STATE_UNKNOWN:
        text = "Engine state unknown";
        break;
    case ENGINE_NOT_READY:
        text = "Engine not ready";
        break;
    }
    // A null text means that no case matched; the number is written instead, so the output is
    // never empty and the odd value can be traced.
    if (text)
        out << text;
    else
        out << "Unknown engine state " << static_cast<int32_t>(state);
}
