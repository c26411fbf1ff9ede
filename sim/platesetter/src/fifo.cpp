/*
 * Models the video FIFO as a ring buffer with a control and status page. Pushed data is stored at
 * the tail and popped from the head, while running totals count bytes in, out and lost. In mode 3,
 * while running, data is discarded instead of kept. A reset bit in the control byte empties the
 * buffer when written and again on every step for as long as it stays set.
 */
#include "platesetter/fifo.h"

#include <algorithm>
#include <cstring>

#include "platesetter/pages.h"

namespace psim {

Fifo::Fifo() {
    resize(kDefaultSize);
}

// Changing the size discards the contents but keeps the totals.
void Fifo::resize(uint32_t capacity) {
    // The storage itself is taken when data first arrives.
    capacity_ = capacity;
    ring_.clear();
    ring_.shrink_to_fit();
    head_ = count_ = 0;
}

uint32_t Fifo::room() const {
    if (never_fills_) return UINT32_MAX;
    return capacity_ - count_;
}

uint32_t Fifo::push(const uint8_t* data, uint32_t n) {
    if (running() && mode() == 3) {
        // The black hole swallows data as it arrives.
        total_in_ += n;
        total_out_ += n;
        return n;
    }
    // Returns how many bytes were accepted, which may be fewer than offered; the caller keeps the
    // rest.
    n = std::min(n, room());
    if (n == 0) return 0;
    if (ring_.size() != capacity_) ring_.assign(capacity_, 0);
    // With fifo_never_fills, everything is accepted and the excess dropped. At 4000 of 4096 bytes,
    // a push of 200 stores 96, adds 104 to lost_ and returns 200.
    uint32_t keep = std::min(n, capacity_ - count_);
    uint32_t tail = (head_ + count_) % capacity_;
    // The copy splits where the ring wraps: with size 4096 and tail 4050, 100 bytes go as 46 at
    // the end and 54 at the start.
    uint32_t first = std::min(keep, capacity_ - tail);
    std::memcpy(ring_.data() + tail, data, first);
    std::memcpy(ring_.data(), data + first, keep - first);
    count_ += keep;
    lost_ += n - keep;
    total_in_ += n;
    return n;
}

uint32_t Fifo::pop(uint8_t* out, uint32_t n) {
    n = std::min(n, count_);
    if (n == 0) return 0;
    uint32_t first = std::min(n, capacity_ - head_);
    // A null buffer discards the bytes but still counts them as taken out.
    if (out) {
        std::memcpy(out, ring_.data() + head_, first);
        std::memcpy(out + first, ring_.data(), n - first);
    }
    head_ = (head_ + n) % capacity_;
    count_ -= n;
    total_out_ += n;
    return n;
}

void Fifo::clear() {
    head_ = count_ = 0;
}

void Fifo::advance(uint64_t now_ns, uint64_t step_ns) {
    if (control_ & 0x10) clear();
    // The black hole takes whatever arrives.
    if (running() && mode() == 3) pop(nullptr, count_);
}

void Fifo::read_page(uint8_t* out) const {
    uint8_t status = 0;
    if (count_ == 0) status |= 0x80;
    if (!never_fills_ && count_ == capacity_) status |= 0x40;
    // Strictly more than half: at size 4096 the bit appears from 2049 bytes.
    if (count_ > capacity_ / 2) status |= 0x20;
    out[0] = status;
    out[1] = 0;
    out[2] = control_;
    out[3] = video_;
}

void Fifo::write_page(const uint8_t* in) {
    // Only the last two bytes are writable; the status byte is computed on each read.
    control_ = in[2] & 0xFE;
    video_ = in[3] & 0xFC;
    if (control_ & 0x10) clear();
}

void Fifo::register_pages(PageRegistry& pages) {
    PageHandler h;
    h.size = 4;
    h.read = [this](uint8_t* out) { read_page(out); };
    h.write = [this](const uint8_t* in) {
        write_page(in);
        return true;
    };
    pages.add(kPageVideoCommandAndStatus, std::move(h));
}

bool Fifo::set_knob(std::string_view name, int64_t value, std::string& error) {
    if (name == "fifo_never_fills") {
        never_fills_ = value != 0;
        return true;
    }
    if (name == "fifo_size") {
        if (value < 4096 || value > kMaxSize)
            error = "fifo_size must lie between 4096 and " + std::to_string(kMaxSize);
        else
            resize(static_cast<uint32_t>(value));
        return true;
    }
    return false;
}

bool Fifo::get(std::string_view name, std::string& value) const {
    if (name == "fifo.size")
        value = std::to_string(capacity_);
    else if (name == "fifo.fill")
        value = std::to_string(count_);
    else if (name == "fifo.mode")
        value = std::to_string(mode());
    else if (name == "fifo.run")
        value = running() ? "1" : "0";
    else if (name == "fifo.total_in")
        value = std::to_string(total_in_);
    else if (name == "fifo.total_out")
        value = std::to_string(total_out_);
    else if (name == "fifo.lost")
        value = std::to_string(lost_);
    else
        return false;
    return true;
}

} // namespace psim
