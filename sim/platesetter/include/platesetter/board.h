#pragma once
// The simulated controller board: one object per device, one clock, one page
// registry. The server (or a test, in-process) drives it from one thread:
// endpoint-0 requests, bulk transfers, time, knobs and state queries.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platesetter/board_logic.h"
#include "platesetter/carriage.h"
#include "platesetter/clock.h"
#include "platesetter/eeprom.h"
#include "platesetter/fifo.h"
#include "platesetter/interpreter.h"
#include "platesetter/laser.h"
#include "platesetter/operator.h"
#include "platesetter/pages.h"
#include "platesetter/spinner.h"
#include "platesetter/stored_pages.h"
#include "platesetter/usb_chip.h"
#include "platesetter/video.h"

namespace psim {

class Board {
public:
    explicit Board(double speed = 1.0);

    // Opens the EEPROM file (see Eeprom::open_file) and powers the chip up
    // again so that it boots from it.
    bool open_eeprom(const std::string& path, std::string& error);

    SimClock& clock() { return clock_; }
    UsbChip& chip() { return chip_; }
    Eeprom& eeprom() { return eeprom_; }
    Fifo& fifo() { return fifo_; }
    BoardLogic& logic() { return logic_; }
    Spinner& spinner() { return spinner_; }
    Laser& laser() { return laser_; }
    Video& video() { return video_; }
    Carriage& carriage() { return carriage_; }
    Interpreter& interpreter() { return interpreter_; }
    Operator& operator_script() { return operator_; }
    const PageRegistry& pages() const { return pages_; }

    // Moves time on by a stretch of real time (scaled by the clock's speed)
    // or of simulated time.
    void advance_real(uint64_t real_ns);
    void advance_sim(uint64_t sim_ns);
    bool busy() const;

    // Knobs and state of the control channel: "" on success, else the error.
    std::string set_knob(std::string_view name, int64_t value);
    std::string set_speed(double speed);
    // False with the error in `value` when the name is unknown.
    bool get(std::string_view name, std::string& value) const;
    std::vector<std::string> knob_names() const;
    // Knob `held`: the board is in use elsewhere, new connections are
    // refused at their HELLO.
    bool refuses_new_connections() const { return held_; }

private:
    void step(uint64_t sim_ns);

    SimClock clock_;
    PageRegistry pages_;
    Eeprom eeprom_;
    Fifo fifo_;
    BoardLogic logic_;
    StoredPages stored_;
    Spinner spinner_;
    Laser laser_;
    Video video_;
    Carriage carriage_;
    Interpreter interpreter_;
    Operator operator_;
    UsbChip chip_;
    int64_t drum_radius_um_ = 270000;
    int64_t eeprom_writes_ = 1;
    std::vector<Device*> devices_;
    double carry_ns_ = 0;
    bool held_ = false;
};

} // namespace psim
