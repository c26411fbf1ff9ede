#pragma once
// The board FIFO between the chip and the video output, with the video
// command-and-status page (57) that controls and reports it.
//
// Page 57 as the board lays it out: byte 0 status (bit 0 RemainderCountValid,
// 1 PipelineFilled, 2 PageEnded, 3 PageOutputRunning, 4 FIFO_EmptyDuringPage,
// 5 FIFO_MoreThanHalfFull, 6 FIFO_Full, 7 FIFO_Empty), byte 1 RemainderCount;
// byte 2 control (bits 1-2 the chip endpoint wired to the FIFO: 0 = EP2,
// 2 = EP6; bit 3 ForceShortFifoMode; bit 4 ResetFifo; bits 5-6 the mode;
// bit 7 RunFifo), byte 3 video control (bit 2 HalveClock, 3 LaserIdleOn,
// 4 MarginColour, 5 InvertVideo, 6 InvertBitOrder, 7 RunPage). Bytes 0-1 are
// read only; bytes 2-3 hold what the host wrote.
//
// Modes: 0 fill from USB, 1 empty into USB (to the chip's IN endpoint),
// 2 fill from USB and empty into the video output, 3 fill from USB and empty
// into a black hole. Data moves only while RunFifo is set and ResetFifo is
// clear, and only through the endpoint the control byte names. While
// ResetFifo is set the FIFO stays empty.
#include <cstdint>
#include <vector>

#include "platesetter/device.h"

namespace psim {

class Fifo : public Device {
public:
    static constexpr uint32_t kDefaultSize = 2u << 20;
    static constexpr uint32_t kMaxSize = 64u << 20;

    Fifo();

    const char* name() const override { return "fifo"; }
    void register_pages(PageRegistry& pages) override;
    void advance(uint64_t now_ns, uint64_t step_ns) override;
    bool set_knob(std::string_view name, int64_t value, std::string& error) override;
    bool get(std::string_view name, std::string& value) const override;

    uint32_t capacity() const { return capacity_; }
    uint32_t fill() const { return count_; }
    // Room for data from the chip; with the never-fills fault there is always
    // room (what does not fit is lost).
    uint32_t room() const;
    // Takes up to n bytes (at most room()); returns how many it took.
    uint32_t push(const uint8_t* data, uint32_t n);
    uint32_t pop(uint8_t* out, uint32_t n);
    void clear();

    uint8_t mode() const { return (control_ >> 5) & 3; }
    bool running() const { return (control_ & 0x80) && !(control_ & 0x10); }
    bool fills_from_usb() const { return running() && mode() != 1 && endpoint_code() == 0; }
    bool empties_into_usb() const { return running() && mode() == 1 && endpoint_code() == 2; }
    bool force_short() const { return control_ & 0x08; }
    uint8_t video_control() const { return video_; }

    void read_page(uint8_t* out) const;
    void write_page(const uint8_t* in);

private:
    uint8_t endpoint_code() const { return (control_ >> 1) & 3; }
    void resize(uint32_t capacity);

    std::vector<uint8_t> ring_;
    uint32_t capacity_ = kDefaultSize;
    uint32_t head_ = 0;
    uint32_t count_ = 0;
    uint8_t control_ = 0;
    uint8_t video_ = 0;
    bool never_fills_ = false;
    uint64_t total_in_ = 0;
    uint64_t total_out_ = 0;
    uint64_t lost_ = 0;
};

} // namespace psim
