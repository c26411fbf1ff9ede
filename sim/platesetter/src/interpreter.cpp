/*
 * Runs small byte-coded programs that drive the carriage and arm the video. A host writes a
 * 64-byte page: two bytes for program counter and result, then 62 bytes of instructions. Each time
 * step starts a loaded program when its delay is over, checks the cover, then executes
 * instructions until one has to wait or the program ends. Setting instructions only fill in a
 * pending motor command, which reaches the carriage when a send or a distance wait passes it on.
 * The host follows progress by reading the page back.
 */
#include "platesetter/interpreter.h"

#include <cmath>
#include <cstdio>

#include "platesetter/board_logic.h"
#include "platesetter/clock.h"
#include "platesetter/pages.h"
#include "platesetter/video.h"

namespace psim {

namespace {

constexpr int kProgramBytes = 62;

std::string hex(const uint8_t* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", p[i]);
        out += two;
    }
    return out;
}

// Operand bytes after each op code (waits: their t/o included).
int operand_bytes(uint8_t op) {
    if (op == 22) return 3;
    if (op >= 27 && op <= 30) return 2;
    if (op >= 31 && op <= 35) return 1;
    if (op >= 36 && op <= 39) return 3;
    if (op == 40 || op == 41) return 1;
    return 0;
}

} // namespace

Interpreter::Interpreter(Carriage& carriage, Video& video, BoardLogic& logic)
    : carriage_(carriage), video_(video), logic_(logic) {}

// Reads past the program yield 0, so run() can form the operand word before knowing whether the op
// code has one.
uint8_t Interpreter::byte_at(int offset) const {
    return offset >= 0 && offset < kProgramBytes ? page_[2 + offset] : 0;
}

void Interpreter::load(const uint8_t* in) {
    // The first two bytes from the host are ignored, as program counter and result belong to the
    // interpreter. Loading replaces a program still running but does not stop the carriage.
    std::copy(in + 2, in + 64, page_.begin() + 2);
    page_[0] = 0;
    page_[1] = NotStarted;
    loaded_ = true;
    waiting_ = false;
    // Motor settings do not carry over from one program to the next.
    building_ = MotorCommand{};
    start_at_ns_ = now_ns_ + start_delay_ns_;
    ++programs_;
    loaded_at_ns_ = now_ns_;
    last_program_ = hex(page_.data(), page_.size());
    carriage_.note("program " + hex(page_.data() + 2, kProgramBytes));
}

void Interpreter::end(uint8_t result) {
    // The program counter is left at the instruction that ended the program, so the host can see
    // where it stopped.
    page_[1] = result;
    loaded_ = false;
    waiting_ = false;
    char text[48];
    std::snprintf(text, sizeof text, "program end result=0x%02x pc=%u", result, page_[0]);
    carriage_.note(text);
}

void Interpreter::advance(uint64_t now_ns, uint64_t) {
    now_ns_ = now_ns;
    if (!loaded_) return;
    if (page_[1] == NotStarted) {
        // Until it starts, the page keeps reading NotStarted, which is also all the host sees with
        // interpreter_never_starts set.
        if (never_starts_ || now_ns < start_at_ns_) return;
        page_[1] = Running;
        program_start_ns_ = now_ns;
    }
    if (cover_open_after_ms_ >= 0 &&
        now_ns - program_start_ns_ >= static_cast<uint64_t>(cover_open_after_ms_) * kNsPerMs) {
        std::string ignored;
        logic_.set_knob("cover_closed", 0, ignored);
        // The knob works once; it is disarmed so that later programs do not open the cover again.
        cover_open_after_ms_ = -1;
    }
    // Checked before run(), so no instruction executes with the cover open, and a move in progress
    // is halted without a ramp.
    if (!logic_.cover_closed()) {
        carriage_.halt();
        end(CoversOpen);
        return;
    }
    run();
}

void Interpreter::run() {
    // A program cannot jump back, so it executes at most 62 instructions.
    for (int guard = 0; guard <= kProgramBytes && loaded_; ++guard) {
        const int pc = page_[0];
        if (pc >= kProgramBytes) {
            end(PcOverflow);
            return;
        }
        const uint8_t op = byte_at(pc);
        const int size = 1 + operand_bytes(op);
        // An instruction whose operands would run past byte 62 ends the program before it has any
        // effect.
        if (pc + size > kProgramBytes) {
            end(PcOverflow);
            return;
        }
        // Operands are big-endian: 0x09 0xC4 gives 2500.
        const uint16_t word = static_cast<uint16_t>(byte_at(pc + 1) << 8 | byte_at(pc + 2));
        if (op >= 22 && op <= 41 && (op == 22 || op >= 31)) {
            // A wait: its t/o is its last operand byte.
            const uint8_t timeout = byte_at(pc + size - 1);
            // Start time and position are taken only on the first visit. Later steps come back to
            // the same program counter and measure from there.
            if (!waiting_) {
                waiting_ = true;
                wait_start_ns_ = now_ns_;
                wait_from_ = carriage_.position();
                // A distance wait starts the pending move itself if the carriage is at rest; if it
                // is already moving, it only measures.
                if (op == 22 && carriage_.velocity() == 0 &&
                    carriage_.state() == Carriage::Stopped) {
                    if (link_fault_) {
                        logic_.set_link_fault();
                        end(I2cError | 5);
                        return;
                    }
                    carriage_.send(building_);
                }
            }
            bool done = false;
            const uint64_t waited = now_ns_ - wait_start_ns_;
            // The timeout byte counts whole seconds, so the longest wait is 255 s.
            const uint64_t limit = static_cast<uint64_t>(timeout) * 1000 * kNsPerMs;
            switch (op) {
            case 22:
                // Distance counts in either direction from where the wait began. The added
                // nanometre absorbs rounding error.
                done =
                    std::abs(carriage_.position() - wait_from_) + 1e-9 >= word * Carriage::kLoRes;
                break;
            case 31:
                // Here the timeout is the delay itself, so reaching it is success and op 31 never
                // ends with TimedOut.
                done = waited >= limit;
                break;
            case 32:
                done = carriage_.switch1();
                break;
            case 33:
                done = !carriage_.switch1();
                break;
            case 34:
                done = carriage_.switch2();
                break;
            case 35:
                done = !carriage_.switch2();
                break;
            case 36:
                // The comparison is strict, and the counter restarts with each command sent to the
                // carriage.
                done = carriage_.hi_res() > word;
                break;
            case 37:
                done = carriage_.hi_res() < word;
                break;
            case 38:
                // The word is read as signed here, so 0xFFFE means -2 and positions beyond the
                // right switch can be awaited.
                done = carriage_.lo_res() > static_cast<int16_t>(word);
                break;
            case 39:
                done = carriage_.lo_res() < static_cast<int16_t>(word);
                break;
            case 40:
                done = carriage_.state() == Carriage::Cruising;
                break;
            case 41:
                done = carriage_.state() == Carriage::Stopped;
                break;
            default:
                end(IllegalOpCode);
                return;
            }
            if (!done) {
                // The condition is tested first, so a wait met in the same step as its limit still
                // succeeds. A timeout of 0 fails at once unless the condition already holds.
                if (op != 31 && waited >= limit) end(TimedOut);
                return; // wait on
            }
            waiting_ = false;
            page_[0] = static_cast<uint8_t>(pc + size);
            // The next instruction runs in the same time step, so a finished wait costs no extra
            // delay.
            continue;
        }
        if (op == 0) {
            end(StoppedAtEnd);
            return;
        } else if (op == 1 || op == 2) {
            building_.right = op == 2;
        } else if (op >= 3 && op <= 10) {
            // The value is in the op code itself: op 7 sets current 4.
            building_.current = static_cast<uint8_t>(op - 3);
        } else if (op >= 11 && op <= 18) {
            building_.cruising_current = static_cast<uint8_t>(op - 11);
        } else if (op == 19 || op == 20) {
            building_.strobe = op == 20;
        } else if (op == 21) {
            if (link_fault_) {
                logic_.set_link_fault();
                end(I2cError | 5);
                return;
            }
            carriage_.send(building_);
        } else if (op >= 23 && op <= 26) {
            if (!video_.arm(static_cast<uint8_t>(op - 23))) {
                end(ArmFailed);
                return;
            }
            carriage_.note("video armed");
        } else if (op >= 27 && op <= 30) {
            building_.integer = word;
            // The op code adds the quarters to the scale: op 29 with word 2500 gives 2500.5.
            building_.quarters = static_cast<uint8_t>(op - 27);
        } else {
            end(IllegalOpCode);
            return;
        }
        page_[0] = static_cast<uint8_t>(pc + size);
    }
}

// Drops the program without recording a result and without halting the carriage. Knob settings and
// the program count remain.
void Interpreter::logic_reset() {
    page_ = {};
    loaded_ = false;
    waiting_ = false;
}

void Interpreter::register_pages(PageRegistry& pages) {
    PageHandler h;
    h.size = 64;
    h.read = [this](uint8_t* out) { std::copy(page_.begin(), page_.end(), out); };
    h.write = [this](const uint8_t* in) {
        load(in);
        return true;
    };
    pages.add(kPageCypressInstruction, std::move(h));
}

bool Interpreter::set_knob(std::string_view name, int64_t value, std::string& error) {
    if (name == "interpreter_never_starts") {
        never_starts_ = value != 0;
        return true;
    }
    if (name == "interpreter_start_ms") {
        if (value < 0 || value > 900)
            error = "interpreter_start_ms must lie between 0 and 900";
        else
            start_delay_ns_ = static_cast<uint64_t>(value) * kNsPerMs;
        return true;
    }
    if (name == "carriage_link_fault") {
        link_fault_ = value != 0;
        return true;
    }
    if (name == "cover_open_after_ms") {
        // The delay runs from when a program starts, not from when the knob is set.
        if (value < -1 || value > 3600000)
            error = "cover_open_after_ms is -1 (never) or the board time into the next program";
        else
            cover_open_after_ms_ = value;
        return true;
    }
    return false;
}

bool Interpreter::get(std::string_view name, std::string& value) const {
    if (name == "interpreter.pc")
        value = std::to_string(page_[0]);
    else if (name == "interpreter.result")
        value = std::to_string(page_[1]);
    else if (name == "interpreter.programs")
        value = std::to_string(programs_);
    else if (name == "interpreter.last_program")
        value = last_program_;
    else if (name == "interpreter.loaded_ns")
        value = std::to_string(loaded_at_ns_);
    else
        return false;
    return true;
}

} // namespace psim
