/*
 * Puts out a plate page line by line as the spinner turns. The host fills registers_ through the
 * registered pages, and arm() checks them and freezes a copy in page_. advance() turns spinner
 * revolutions into calls of line(), which walks the phases from pre-image to bottom margin, and
 * put_line() takes the image bytes from the FIFO. If a capture path is set, the rows also go to a
 * bitmap, and finish() closes it with a text record beside it.
 */
#include "platesetter/video.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platesetter/fifo.h"
#include "platesetter/pages.h"
#include "platesetter/spinner.h"

namespace psim {

namespace {

constexpr uint8_t kMarginColour = 0x10;
constexpr uint8_t kInvertVideo = 0x20;
constexpr uint8_t kInvertBitOrder = 0x40;

// Indexed by register number, in the same order as kRegisterNames. Entry 0 keeps 18 bits, so
// PreImageLines can hold at most 262143.
constexpr std::array<uint32_t, 9> kRegisterMask{0x3FFFF, 0x3FFFF, 0x1FFFF, 0x3FFFF, 0x1FFF,
                                                0x1FFF,  0x1FFF,  0x3FF,   0xFFFFFF};

constexpr const char* kRegisterNames[9] = {
    "PreImageLines",   "TopMarginLines",   "LinesToImage", "BottomMarginLines", "LeftMarginBytes",
    "PixelCountBytes", "RightMarginBytes", "StripBytes",   "LinesOutput"};

// Reverses the bit order by swapping nibbles, then pairs, then neighbours: 0x01 becomes 0x10, 0x40
// and finally 0x80.
uint8_t reversed(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

} // namespace

Video::Video(Fifo& fifo, const Spinner& spinner) : fifo_(fifo), spinner_(spinner) {}

Video::~Video() {
    if (recording_) close_capture("board ended");
}

// Starts a page, or returns false with the reason as a bit in arm_errors_. A refusal for a running
// page or a bad scale leaves no record; one for the geometry counts as a page and goes through
// refuse_page().
bool Video::arm(uint8_t scale) {
    arm_errors_ = 0;
    if (phase_ != Phase::Idle) {
        arm_errors_ |= 0x04; // RunPageAlreadySet
        return false;
    }
    if (scale > 1) {
        arm_errors_ |= 0x08; // BadScaleFactor
        return false;
    }
    // A page the drum cannot take is never put out.
    const uint64_t line = uint64_t{registers_[kLeftMarginBytes]} + registers_[kRightMarginBytes] +
                          (registers_[kPixelCountBytes] > registers_[kStripBytes]
                               ? registers_[kPixelCountBytes] - registers_[kStripBytes]
                               : 0);
    // A register written with too large a value outranks the length check, since the line length
    // above was computed from the cut value.
    std::string why = geometry_fault_;
    if (why.empty() && drum_line_bytes_ > 0 && line > static_cast<uint64_t>(drum_line_bytes_))
        why = "a line of " + std::to_string(line) + " bytes is longer than the drum's " +
              std::to_string(drum_line_bytes_);
    if (!why.empty()) {
        arm_errors_ |= 0x10; // the page does not fit the drum
        // The fault refuses one page only; the next attempt is judged by the registers as they
        // stand.
        geometry_fault_.clear();
        refuse_page(why);
        return false;
    }
    arm_byte_ = static_cast<uint8_t>(1 | scale << 1);
    // The page runs from this copy, so register writes during the page take effect with the next
    // one. LinesOutput is the exception and counts in registers_.
    page_ = registers_;
    registers_[kLinesOutput] = 0;
    page_ended_ = false;
    empty_during_page_ = false;
    image_lines_done_ = 0;
    underrun_lines_ = 0;
    phase_turns_ = 0;
    // Fixed for the whole page here; open_capture() below needs it, and page_, already set.
    black_hole_ = fifo_.mode() == 3;
    phase_ = Phase::PreImage;
    left_ = page_[kPreImageLines];
    ++pages_;
    open_capture();
    return true;
}

// One revolution is one line: at 500 turns per second, a 10 ms step puts out 5 lines, and a
// fraction stays in phase_turns_ for the next step. Nothing moves unless the FIFO runs in mode 2
// or 3.
void Video::advance(uint64_t, uint64_t step_ns) {
    if (phase_ == Phase::Idle || phase_ == Phase::Hanging) return;
    uint8_t mode = fifo_.mode();
    if (!fifo_.running() || (mode != 2 && mode != 3)) return;
    phase_turns_ += spinner_.rps() * static_cast<double>(step_ns) * 1e-9;
    // The phase is tested again each time because line() may end the page or leave it hanging
    // midway.
    while (phase_turns_ >= 1.0 && phase_ != Phase::Idle && phase_ != Phase::Hanging) {
        phase_turns_ -= 1.0;
        line();
    }
}

// Puts out one line of the current phase. Pre-image lines only pass the time: they use a
// revolution but never reach put_line().
void Video::line() {
    // Move past phases that have no lines left.
    while (left_ == 0) {
        switch (phase_) {
        case Phase::PreImage:
            phase_ = Phase::TopMargin;
            left_ = page_[kTopMarginLines];
            break;
        case Phase::TopMargin:
            phase_ = Phase::Image;
            left_ = page_[kLinesToImage];
            break;
        case Phase::Image:
            phase_ = Phase::BottomMargin;
            left_ = page_[kBottomMarginLines];
            break;
        case Phase::BottomMargin:
            // A hanging page is not Idle, so arm() keeps refusing until a FIFO or logic reset ends
            // it.
            if (never_ends_) {
                phase_ = Phase::Hanging;
            } else {
                page_ended_ = true;
                finish("ended");
            }
            return;
        default:
            return;
        }
    }
    --left_;
    if (phase_ == Phase::Image)
        put_line(true);
    else if (phase_ != Phase::PreImage)
        put_line(false);
    // The page ends with its last line.
    if (left_ == 0 && phase_ != Phase::PreImage) {
        bool more =
            (phase_ == Phase::TopMargin && page_[kLinesToImage] + page_[kBottomMarginLines] > 0) ||
            (phase_ == Phase::Image && page_[kBottomMarginLines] > 0);
        // No later phase has lines left, so the page ends within this same revolution. In
        // BottomMargin with left_ at 0, the nested call goes straight to the ending case above.
        // With 3 image lines and no bottom margin, the third image line also finishes the page.
        if (!more) {
            phase_ = Phase::BottomMargin;
            line();
        }
    }
}

void Video::put_line(bool image) {
    const uint32_t left = page_[kLeftMarginBytes], right = page_[kRightMarginBytes];
    const uint32_t pixels = page_[kPixelCountBytes];
    // The strip bytes come off the end of the line: with 1000 pixel bytes and 8 to strip, the
    // first 992 are kept, yet all 1000 leave the FIFO.
    const uint32_t kept = pixels > page_[kStripBytes] ? pixels - page_[kStripBytes] : 0;
    const uint8_t control = fifo_.video_control();
    const uint8_t margin = (control & kMarginColour) ? 0xFF : 0x00;
    const bool capturing = capture_ != nullptr;
    // The whole row starts in the margin colour; an image line then overwrites its middle part.
    if (capturing) row_.assign(left + kept + right, margin);
    if (image) {
        ++image_lines_done_;
        // The line counter was raised just before, so underrun_at_ counts image lines from 1 and 0
        // turns it off.
        bool dry = underrun_at_ > 0 && image_lines_done_ == static_cast<uint64_t>(underrun_at_);
        if (!black_hole_) {
            // A line is taken whole or not at all. On an underrun the bytes present stay in the
            // FIFO, and the captured image part becomes zeros whatever the margin and inversion
            // bits say.
            if (dry || fifo_.fill() < pixels || fifo_.mode() != 2) {
                empty_during_page_ = true;
                ++underrun_lines_;
                if (capturing) std::fill(row_.begin() + left, row_.begin() + left + kept, 0);
            } else if (capturing) {
                // The FIFO data needs its own buffer because it can be longer than the part of the
                // row that is kept.
                data_.resize(pixels);
                fifo_.pop(data_.data(), pixels);
                uint8_t* out = row_.data() + left;
                for (uint32_t i = 0; i < kept; ++i) {
                    uint8_t b = data_[i];
                    if (control & kInvertVideo) b = static_cast<uint8_t>(~b);
                    if (control & kInvertBitOrder) b = reversed(b);
                    out[i] = b;
                }
            } else {
                // The data must leave the FIFO without a capture too, or the host's stream would
                // stand still.
                fifo_.pop(nullptr, pixels);
            }
        }
    }
    // The count covers margin and image lines and wraps at 24 bits, the width of its register.
    registers_[kLinesOutput] = (registers_[kLinesOutput] + 1) & 0xFFFFFF;
    if (capturing) {
        if (std::fwrite(row_.data(), 1, row_.size(), capture_) != row_.size()) {
            // A full disk: the page goes on; its record tells.
            std::fclose(capture_);
            // The null pointer stops further capturing, while recording_ stays true so that
            // close_capture() still writes the record, with captured=0.
            capture_ = nullptr;
            std::remove(capture_temp_.c_str());
        } else {
            ++capture_rows_;
        }
    }
}

// Ends the page under the given word, which goes into the record. Bit 0 of arm_byte_ is cleared,
// but the scale bits stay and are read by close_capture().
void Video::finish(const char* how) {
    phase_ = Phase::Idle;
    arm_byte_ &= static_cast<uint8_t>(~1);
    last_end_ = how;
    if (recording_) close_capture(how);
}

void Video::open_capture() {
    // Stays true even if the image file cannot be opened, so the page still gets its record.
    recording_ = !capture_path_.empty();
    if (!recording_) return;
    const std::string record = capture_path_ + ".txt";
    // Removed at the start, so an old record cannot pass for this page's while it runs.
    std::remove(record.c_str());
    capture_rows_ = 0;
    // Must match the row length put_line() writes, or the rows would not fit the header.
    capture_width_bytes_ =
        page_[kLeftMarginBytes] + page_[kRightMarginBytes] +
        (page_[kPixelCountBytes] > page_[kStripBytes] ? page_[kPixelCountBytes] - page_[kStripBytes]
                                                      : 0);
    // A black-hole page has no image data: it gets a record but no bitmap, and an earlier bitmap
    // is deleted.
    if (black_hole_) {
        std::remove(capture_path_.c_str());
        return;
    }
    capture_temp_ = capture_path_ + ".part";
    capture_ = std::fopen(capture_temp_.c_str(), "wb");
    if (!capture_) {
        std::fprintf(stderr, "platesetter: cannot write the capture %s\n", capture_temp_.c_str());
        return;
    }
    // The buffer has to be set before the first output to the stream.
    std::setvbuf(capture_, nullptr, _IOFBF, 1 << 20);
    // The height is written again, in the same width, once it is known.
    capture_header_ = std::fprintf(capture_, "P4\n%u %10u\n", capture_width_bytes_ * 8, 0u);
}

void Video::close_capture(const char* how) {
    recording_ = false;
    bool good = capture_ != nullptr;
    if (capture_) {
        // The height is padded to ten digits, enough for any 32-bit count, so the new header
        // covers the old one exactly. A different length would mean damaged rows and counts as a
        // failure.
        good = std::fseek(capture_, 0, SEEK_SET) == 0 &&
               std::fprintf(capture_, "P4\n%u %10u\n", capture_width_bytes_ * 8, capture_rows_) ==
                   capture_header_;
        // fclose() stands first so that the file is closed even when good is already false.
        good = std::fclose(capture_) == 0 && good;
        capture_ = nullptr;
        // Renamed only once complete and closed, so the final name never holds a half-written
        // image.
        if (good) good = std::rename(capture_temp_.c_str(), capture_path_.c_str()) == 0;
        if (!good) {
            std::remove(capture_temp_.c_str());
            std::fprintf(stderr, "platesetter: the capture %s was not written\n",
                         capture_path_.c_str());
        }
    }
    if (capture_path_.empty()) return;
    const std::string record = capture_path_ + ".txt";
    const std::string temp = record + ".part";
    std::FILE* f = std::fopen(temp.c_str(), "w");
    if (!f) return;
    // The order follows register numbers 0 to 7, and the values come from the frozen page_, not
    // from registers_.
    static const char* const names[] = {
        "pre_image_lines",   "top_margin_lines",  "image_lines",        "bottom_margin_lines",
        "left_margin_bytes", "pixel_count_bytes", "right_margin_bytes", "strip_bytes"};
    std::fprintf(f, "page=%u\nend=%s\nmode=%s\ncaptured=%d\n", pages_, how,
                 black_hole_ ? "black_hole" : "video", good ? 1 : 0);
    std::fprintf(f, "width_pixels=%u\nheight_lines=%u\n", capture_width_bytes_ * 8, capture_rows_);
    for (int i = 0; i < 8; ++i)
        std::fprintf(f, "%s=%u\n", names[i], page_[i]);
    const uint8_t control = fifo_.video_control();
    std::fprintf(f,
                 "lines_output=%u\nimage_lines_output=%u\nunderrun_lines=%u\nmargin_colour=%d\n"
                 "invert_video=%d\ninvert_bit_order=%d\narm_scale=%u\nstart_sector=%u\n"
                 "offset_counter=%u\n",
                 registers_[kLinesOutput], image_lines_done_, underrun_lines_,
                 (control & kMarginColour) ? 1 : 0, (control & kInvertVideo) ? 1 : 0,
                 (control & kInvertBitOrder) ? 1 : 0, (arm_byte_ >> 1) & 3u, start_sector_,
                 offset_counter_);
    // The record appears by a rename too, after the image is in place: a reader who sees it finds
    // both finished.
    bool ok = std::fclose(f) == 0;
    if (!ok || std::rename(temp.c_str(), record.c_str()) != 0) std::remove(temp.c_str());
    keep_page_capture();
}

// Counts the refused page and records the reason. The previous image is deleted so that it cannot
// be taken for this page's.
void Video::refuse_page(const std::string& why) {
    ++pages_;
    last_fault_ = why;
    last_end_ = "refused";
    std::fprintf(stderr, "platesetter: page refused: %s\n", why.c_str());
    if (capture_path_.empty()) return;
    std::remove(capture_path_.c_str());
    const std::string record = capture_path_ + ".txt";
    const std::string temp = record + ".part";
    std::FILE* f = std::fopen(temp.c_str(), "w");
    if (!f) return;
    std::fprintf(f, "page=%u\nend=refused\nfault=%s\ncaptured=0\n", pages_, why.c_str());
    bool ok = std::fclose(f) == 0;
    if (!ok || std::rename(temp.c_str(), record.c_str()) != 0) std::remove(temp.c_str());
    keep_page_capture();
}

std::string Video::numbered_capture(uint32_t page) const {
    const std::size_t slash = capture_path_.rfind('/');
    // A dot in a directory name is not an extension: "out.d/plate" has its dot before the last
    // slash, so the number goes at the end, as "out.d/plate-3".
    std::size_t dot = capture_path_.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        dot = capture_path_.size();
    return capture_path_.substr(0, dot) + "-" + std::to_string(page) + capture_path_.substr(dot);
}

void Video::keep_page_capture() {
    if (!keep_captures_ || capture_path_.empty()) return;
    // The page's files under its number (FILE "plate.pbm": "plate-3.pbm" and
    // "plate-3.pbm.txt"), copied so that the next page cannot touch them.
    const std::string numbered = numbered_capture(pages_);
    std::error_code error;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{capture_path_, numbered},
                                   {capture_path_ + ".txt", numbered + ".txt"}}) {
        // An old copy is removed first because copy_file() fails on an existing target. It also
        // means that a page without an image leaves none under its number. Errors go into the code
        // and are ignored, so nothing is thrown.
        std::filesystem::remove(to, error);
        if (std::filesystem::exists(from, error)) std::filesystem::copy_file(from, to, error);
    }
}

void Video::logic_reset() {
    geometry_fault_.clear();
    // Must come before the registers are cleared, because the record takes the line count, start
    // sector and offset counter from them.
    if (phase_ != Phase::Idle) finish("reset");
    registers_ = {};
    selected_ = 0;
    start_sector_ = 0;
    offset_counter_ = 0;
    arm_byte_ = 0;
    arm_errors_ = 0;
    page_ended_ = false;
    empty_during_page_ = false;
}

// The FIFO fills the page first and the video bits are ORed on top, so the order cannot be
// swapped. A hanging page still reports as running.
void Video::read_status(uint8_t* out) const {
    fifo_.read_page(out);
    const bool page = phase_ != Phase::Idle;
    if (page && phase_ != Phase::Hanging && !black_hole_ &&
        (phase_ == Phase::PreImage || phase_ == Phase::TopMargin || phase_ == Phase::Image) &&
        page_[kPixelCountBytes] > 0 && fifo_.fill() >= page_[kPixelCountBytes])
        out[0] |= 0x02; // PipelineFilled: the next image line is at hand
    if (page_ended_) out[0] |= 0x04;
    if (page) out[0] |= 0x08;
    if (empty_during_page_) out[0] |= 0x10;
    if (page) out[3] |= 0x80;
}

void Video::write_status(const uint8_t* in) {
    fifo_.write_page(in);
    // Resetting the FIFO takes the data away from a running page, so the page ends as abandoned,
    // without setting the page-ended bit.
    if (in[2] & 0x10) { // ResetFifo
        if (phase_ != Phase::Idle) finish("abandoned");
        page_ended_ = false;
        empty_during_page_ = false;
    }
}

void Video::register_pages(PageRegistry& pages) {
    PageHandler line_start;
    line_start.read = [this](uint8_t* out) {
        out[0] = start_sector_;
        out[1] = 0;
        put_be16(out + 2, offset_counter_);
    };
    line_start.write = [this](const uint8_t* in) {
        start_sector_ = in[0] & 0x7F;
        // An 11-bit value, high bits first: the bytes 0D 20 give 0x520, as only the low three bits
        // of the first count.
        offset_counter_ = static_cast<uint16_t>((in[2] & 7) << 8 | in[3]);
        return true;
    };
    pages.add(kPageLineStartSetUp, std::move(line_start));

    PageHandler status;
    status.read = [this](uint8_t* out) { read_status(out); };
    status.write = [this](const uint8_t* in) {
        write_status(in);
        return true;
    };
    pages.add(kPageVideoCommandAndStatus, std::move(status));

    PageHandler format;
    format.read = [this](uint8_t* out) {
        out[0] = selected_;
        // The 4-bit selector can name more registers than there are; those read as 0, and writes
        // to them only move the selector.
        uint32_t v = selected_ < registers_.size() ? registers_[selected_] : 0;
        out[1] = static_cast<uint8_t>(v >> 16);
        put_be16(out + 2, static_cast<uint16_t>(v));
    };
    format.write = [this](const uint8_t* in) {
        selected_ = in[0] & 0x0F;
        // Bit 7 selects without writing: 0x82 makes the next read return register 2 and leaves its
        // value alone.
        if (!(in[0] & 0x80) && selected_ < registers_.size()) {
            ++format_writes_;
            const uint32_t value = static_cast<uint32_t>(in[1]) << 16 | get_be16(in + 2);
            // The register keeps its low bits, as the logic's does; the page
            // that would use the cut value is refused.
            if (value & ~kRegisterMask[selected_])
                geometry_fault_ = std::string("register ") + kRegisterNames[selected_] +
                                  " written with " + std::to_string(value) + ", above its " +
                                  std::to_string(kRegisterMask[selected_]);
            // 0x40001 written to register 0 is stored as 1 and sets the fault. A later good write
            // does not clear it; that takes the arm() that reports it, or a logic reset.
            registers_[selected_] = value & kRegisterMask[selected_];
        }
        return true;
    };
    pages.add(kPageVideoPageFormat, std::move(format));

    PageHandler arming;
    arming.read = [this](uint8_t* out) {
        out[0] = arm_byte_;
        out[1] = arm_errors_;
        out[2] = out[3] = 0;
    };
    arming.write = [this](const uint8_t* in) {
        // Bit 0 arms and bits 1 and 2 carry the scale. After a refusal the armed bit stays as it
        // was, but the scale asked for can be read back: 0x05 written while idle reads as 0x04.
        if (in[0] & 1) {
            if (!arm(static_cast<uint8_t>((in[0] >> 1) & 3)))
                arm_byte_ = static_cast<uint8_t>((arm_byte_ & 1) | (in[0] & 6));
        } else if (phase_ == Phase::PreImage) {
            // Disarmed before its first line was put out.
            finish("disarmed");
        } else {
            // Past the pre-image phase, a write without bit 0 only clears the errors; a running
            // page goes on.
            arm_errors_ = 0;
        }
        return true;
    };
    pages.add(kPageArmVideo, std::move(arming));
}

// As in UsbChip::set_knob(), true means the name is known; a value out of range sets error and
// keeps the old setting.
bool Video::set_knob(std::string_view name, int64_t value, std::string& error) {
    if (name == "video_underrun") {
        if (value < 0 || value > 0xFFFFFF)
            error = "video_underrun is the image line (from 1) at which the FIFO runs dry, 0 none";
        else
            underrun_at_ = value;
        return true;
    }
    if (name == "video_never_ends") {
        // Looked at when the page reaches its end, so it also affects a page already running.
        never_ends_ = value != 0;
        return true;
    }
    if (name == "keep_captures") {
        keep_captures_ = value != 0;
        return true;
    }
    if (name == "drum_line_bytes") {
        if (value < 0 || value > 0xFFFFFF)
            error = "drum_line_bytes is the most bytes a line may put on the drum, 0 no limit";
        else
            drum_line_bytes_ = value;
        return true;
    }
    return false;
}

bool Video::get(std::string_view name, std::string& value) const {
    // Indexed by the value of phase_, so the names must follow the order of the Phase enumerators.
    static const char* const phases[] = {"idle",  "pre_image",     "top_margin",
                                         "image", "bottom_margin", "hanging"};
    if (name == "video.phase") {
        value = phases[static_cast<int>(phase_)];
    } else if (name == "video.lines_output") {
        value = std::to_string(registers_[kLinesOutput]);
    } else if (name == "video.image_lines") {
        value = std::to_string(image_lines_done_);
    } else if (name == "video.underrun_lines") {
        value = std::to_string(underrun_lines_);
    } else if (name == "video.pages") {
        value = std::to_string(pages_);
    } else if (name == "video.last_end") {
        value = last_end_;
    } else if (name == "video.capture") {
        value = capture_path_;
    } else if (name == "video.fault") {
        value = last_fault_;
    } else if (name == "video.format_writes") {
        value = std::to_string(format_writes_);
    } else if (name.substr(0, 15) == "video.register.") {
        std::string digits(name.substr(15));
        // One digit from 0 to 8 matches the nine registers, which keeps the index below in range.
        if (digits.empty() || digits.size() > 1 || digits[0] < '0' || digits[0] > '8') return false;
        value = std::to_string(registers_[static_cast<size_t>(digits[0] - '0')]);
    } else {
        return false;
    }
    return true;
}

} // namespace psim
