#pragma once
// The video output: it takes scan lines out of the board FIFO and puts them
// on the plate, one line per spinner revolution, and can capture what it puts
// there into a file.
//
// Pages served here:
//  56 LineStartSetUp: byte 0 bits 0-6 StartSector, byte 2 bits 0-2 and byte
//     3 the 11-bit OffsetCounter; other bits read as 0.
//  57 VideoCommandAndStatus: the FIFO's page (see fifo.h) with the video's
//     status bits added: 1 PipelineFilled, 2 PageEnded, 3 PageOutputRunning,
//     4 FIFO_EmptyDuringPage; byte 3 bit 7 RunPage reads set while a page is
//     armed or output. Writing it with ResetFifo set abandons a page and
//     clears PageEnded and FIFO_EmptyDuringPage.
//  58 VideoPageFormat: the window onto the nine geometry registers (byte 0
//     bits 0-3 the register, bit 7 DoNotWrite; bytes 1-3 the 24-bit value,
//     big-endian). Register 8 (LinesOutput) counts the lines output.
//  129 ArmVideo: byte 0 bit 0 Arm, bits 1-2 the arm scale factor; byte 1
//     errors (bit 2 RunPageAlreadySet, bit 3 BadScaleFactor); bytes 2-3
//     ErrorInfo. Writing Arm arms the page (as the interpreter's Arm
//     instructions do).
//
// A page, once armed, runs while the FIFO empties into the video (mode 2) or
// into the black hole (mode 3) and the spinner turns: on every revolution one
// line period passes. It first lets PreImageLines periods pass, then puts out
// TopMarginLines margin lines, LinesToImage image lines and BottomMarginLines
// margin lines, counting each in LinesOutput; then it sets PageEnded. An
// image line takes PixelCountBytes bytes from the FIFO and drops the last
// StripBytes of them; on the plate it lies between LeftMarginBytes and
// RightMarginBytes of margin. A margin byte is 0xFF when MarginColour is
// set, else 0; InvertVideo inverts the image bytes and InvertBitOrder
// reverses the bits of each. When the FIFO lacks a whole line (or does not
// empty into the video) during an image line, FIFO_EmptyDuringPage is set
// and the line's image part is put out as 0. In black-hole mode the image
// lines take no data.
//
// Capture: with a capture path set, each page that empties into the video
// is written to PATH as a binary PBM (P4; a set bit is a pixel the laser
// writes), one row per line put out, margins included; a record of the page
// (geometry, counts, how it ended) goes to PATH.txt when the page ends or is
// abandoned. Both are written to a temporary file and renamed into place. A
// black-hole page writes only the record.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platesetter/device.h"

namespace psim {

class Fifo;
class Spinner;

class Video : public Device {
public:
    enum Register : uint8_t {
        kPreImageLines = 0,
        kTopMarginLines = 1,
        kLinesToImage = 2,
        kBottomMarginLines = 3,
        kLeftMarginBytes = 4,
        kPixelCountBytes = 5,
        kRightMarginBytes = 6,
        kStripBytes = 7,
        kLinesOutput = 8,
    };
    enum class Phase { Idle, PreImage, TopMargin, Image, BottomMargin, Hanging };

    Video(Fifo& fifo, const Spinner& spinner);
    ~Video() override;

    const char* name() const override { return "video"; }
    void register_pages(PageRegistry& pages) override;
    void advance(uint64_t now_ns, uint64_t step_ns) override;
    bool busy() const override { return phase_ != Phase::Idle; }
    bool set_knob(std::string_view name, int64_t value, std::string& error) override;
    bool get(std::string_view name, std::string& value) const override;
    // Abandons a page; registers, line start and arming start from zero.
    void logic_reset() override;

    // Arms a page with an arm scale factor (0 or 1); false (with the error
    // bits of page 129 set) when a page is already armed or running, the
    // scale factor is reserved, or the page cannot be put on the drum (a
    // register written with more than its width, or a line longer than the
    // drum's imageable arc): such a page is recorded as refused, not captured.
    bool arm(uint8_t scale);
    // Where the next pages are captured; "" captures nothing.
    void set_capture(std::string path) { capture_path_ = std::move(path); }
    const std::string& capture_path() const { return capture_path_; }

    Phase phase() const { return phase_; }
    uint32_t reg(Register r) const { return registers_[r]; }

private:
    void read_status(uint8_t* out) const;
    void write_status(const uint8_t* in);
    void line();
    void put_line(bool image);
    void finish(const char* how);
    void open_capture();
    void close_capture(const char* how);
    void refuse_page(const std::string& why);

    Fifo& fifo_;
    const Spinner& spinner_;
    std::array<uint32_t, 9> registers_{};
    uint8_t selected_ = 0;
    uint8_t start_sector_ = 0;
    uint16_t offset_counter_ = 0;
    uint8_t arm_byte_ = 0;
    uint8_t arm_errors_ = 0;

    Phase phase_ = Phase::Idle;
    std::array<uint32_t, 9> page_{}; // the registers as the page was armed
    uint32_t left_ = 0;              // lines left in the phase
    uint32_t image_lines_done_ = 0;
    uint32_t underrun_lines_ = 0;
    bool black_hole_ = false;
    double phase_turns_ = 0;
    bool page_ended_ = false;
    bool empty_during_page_ = false;

    int64_t underrun_at_ = 0; // fault: the FIFO runs dry at this image line
    bool never_ends_ = false; // fault: the page never reports its end
    // The most bytes a line may put on the drum: the imageable arc of the
    // calibrated drum (radius 270 mm, 132.63 degrees: 625 mm, 62,500 pixels
    // at 2540 dpi), and the three bytes its margins may round up to.
    int64_t drum_line_bytes_ = 7815;
    std::string geometry_fault_; // a register written beyond its width
    std::string last_fault_;
    uint64_t format_writes_ = 0;

    std::string capture_path_;
    bool recording_ = false; // the page's record is due at its end
    std::FILE* capture_ = nullptr;
    std::string capture_temp_;
    uint32_t capture_rows_ = 0;
    uint32_t capture_width_bytes_ = 0;
    int capture_header_ = 0;
    uint32_t pages_ = 0;
    std::string last_end_;
    std::vector<uint8_t> row_;
    std::vector<uint8_t> data_;
    // Keeps each page's capture in numbered files beside the capture file.
    bool keep_captures_ = false;
    std::string numbered_capture(uint32_t page) const;
    void keep_page_capture();
};

} // namespace psim
