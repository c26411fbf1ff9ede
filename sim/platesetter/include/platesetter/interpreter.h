#pragma once
// The instruction interpreter of the board's firmware: it runs the carriage
// programs the host writes into page 132 (CypressInstruction).
//
// Page 132: byte 0 PC (offset of the instruction being executed, or of the
// one that ended the program), byte 1 Result (0 not started, 1 running, 2
// stopped at Stop, 3 PC overflow, 4 illegal op code, 5 arm failed, 6 a wait
// timed out, 7 stopped as the covers opened, 0x80 + n an I2C fault with
// result n); bytes 2-63 the program. Writing the page loads the program
// (PC and Result start at 0) and starts it after the start delay; a write
// while a program runs replaces it.
//
// Instructions (16-bit operands big-endian, t/o one byte of whole seconds):
// 0 Stop; 1/2 direction left/right; 3-10 current 0-7; 11-18 cruising current
// 0-7; 19/20 strobe 0/1; 21 SendCommand (the command built so far goes to
// the carriage); 22 GoForDistance (16-bit lo-res distance, t/o: sends the
// command when the motor is not already commanded to move, then waits until
// the carriage has travelled the distance); 23-26 Arm_0..3 (arms the video;
// a refusal ends the program with 5); 27-30 scale factor (16-bit integer,
// quarters = op - 27); 31 WaitForTime (t/o: waits that long); 32-35 wait for
// switch 1 made, free, switch 2 made, free; 36/37 wait for the
// high-resolution counter above/below a 16-bit value; 38/39 wait for the
// position counter above/below a signed 16-bit value; 40 wait for cruising;
// 41 wait for stopped. A wait that is not satisfied within its t/o ends the
// program with 6 (t/o 0: it must hold at once). Other op codes end it with
// 4; a PC that runs off the 62 bytes with 3.
//
// While a program runs, an opened cover stops the carriage at once and ends
// the program with 7. A fault of the carriage link (knob) ends it at the
// next SendCommand with 0x85 and sets ProtocolError on page 39.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platesetter/carriage.h"
#include "platesetter/device.h"

namespace psim {

class BoardLogic;
class Video;

class Interpreter : public Device {
public:
    enum Result : uint8_t {
        NotStarted = 0,
        Running = 1,
        StoppedAtEnd = 2,
        PcOverflow = 3,
        IllegalOpCode = 4,
        ArmFailed = 5,
        TimedOut = 6,
        CoversOpen = 7,
        I2cError = 0x80,
    };

    Interpreter(Carriage& carriage, Video& video, BoardLogic& logic);

    const char* name() const override { return "interpreter"; }
    void register_pages(PageRegistry& pages) override;
    void advance(uint64_t now_ns, uint64_t step_ns) override;
    bool busy() const override { return loaded_; }
    bool set_knob(std::string_view name, int64_t value, std::string& error) override;
    bool get(std::string_view name, std::string& value) const override;
    // The program is dropped; the page reads all zero.
    void logic_reset() override;

    uint8_t pc() const { return page_[0]; }
    uint8_t result() const { return page_[1]; }

private:
    void load(const uint8_t* in);
    void run();
    void end(uint8_t result);
    uint8_t byte_at(int offset) const;

    Carriage& carriage_;
    Video& video_;
    BoardLogic& logic_;
    std::array<uint8_t, 64> page_{};
    bool loaded_ = false; // a program waits to start or runs
    uint64_t now_ns_ = 0;
    uint64_t start_at_ns_ = 0;
    uint64_t program_start_ns_ = 0;
    // The wait in progress.
    bool waiting_ = false;
    uint64_t wait_start_ns_ = 0;
    double wait_from_ = 0;
    MotorCommand building_{};

    uint64_t start_delay_ns_ = 10 * 1000000ull;
    bool never_starts_ = false;
    bool link_fault_ = false;
    int64_t cover_open_after_ms_ = -1;
    uint32_t programs_ = 0;
    uint64_t loaded_at_ns_ = 0; // board clock when the last program was loaded
    std::string last_program_;
};

} // namespace psim
