// Data through the engine: raster capture, READ(10) and WRITE(10), the
// buffers, and the diagnostic pages.
#include <algorithm>

#include "engine_private.h"

namespace scsisim {

namespace {

// Default diagnostic results: 32-bit fields from page byte 4 on.
std::vector<uint32_t> default_results(uint8_t page) {
    switch (page) {
    case 127: // divisor, five readings
        return {1000, 1000, 2000, 3000, 4000, 5000};
    case 128: // a, four values, b
        return {100, 1, 2, 3, 4, 50};
    case 129: { // divisor, then fields 48, 52, 64, 68
        // Field i lies at byte 4 + 4 * i, so bytes 48, 52, 64 and 68 are entries 11, 12, 15 and
        // 16.
        std::vector<uint32_t> v(17, 0);
        v[0] = 100;
        v[11] = 500;
        v[12] = 600;
        v[15] = 700;
        v[16] = 800;
        return v;
    }
    default: // 130: no fields
        return {0};
    }
}

} // namespace

// Begins a new capture from the stored exposure page, replacing the previous one and its byte
// count. Runs when page 0x20 is selected, or from raster when data arrives with no capture yet.
void Engine::start_capture() {
    capture_ = std::make_unique<Capture>();
    capture_->number = ++capture_count_;
    const uint8_t* p = expose_page_.data();
    uint32_t sy = be32(p + 26), sx = be32(p + 30), ey = be32(p + 34), ex = be32(p + 38);
    // Either end may be the larger, and the values are unsigned, so the smaller is subtracted from
    // the larger.
    uint32_t width = sx > ex ? sx - ex : ex - sx;
    uint32_t lines = sy > ey ? sy - ey : ey - sy;
    // Rounds up to whole bytes: a width of 1001 gives 1008 / 8 = 126. The sum is done in 64 bits
    // so that a width near the 32-bit limit does not wrap.
    capture_->bytes_per_line = static_cast<uint32_t>((uint64_t{width} + 7) / 8);
    capture_->expected = uint64_t{capture_->bytes_per_line} * lines;
    capture_->y_resolution = be32(p + 2);
    // Without a capture path nothing is written, but the counts set above still feed state_page.
    if (options_.capture.empty()) return;
    std::string file = options_.capture + "." + std::to_string(capture_->number);
    capture_->file.open(file, std::ios::binary | std::ios::trunc);
    // The captures share this text file, one line for each, while the raster data goes to a
    // numbered file of its own.
    std::ofstream txt(options_.capture + ".txt", std::ios::app);
    txt << capture_->number << "\tfile=" << file << "\tyres=" << be32(p + 2)
        << "\txres=" << be32(p + 6) << "\texpose=" << be32(p + 10) << ',' << be32(p + 14) << ','
        << be32(p + 18) << ',' << be32(p + 22) << "\tdata=" << sy << ',' << sx << ',' << ey << ','
        << ex << "\tscanrate=" << be32(p + 42) << "\tbits48=" << int(p[48])
        << "\tbits49=" << int(p[49]) << "\tpower=" << be32(p + 50)
        << "\tbytes_per_line=" << capture_->bytes_per_line << "\tlines=" << lines
        << "\tpage=" << hex(p, 54) << '\n';
}

// Counts the bytes even when no file is open, because state_page derives the position from the
// count.
void Engine::raster(Command&, const uint8_t* data, size_t size) {
    if (!capture_) start_capture();
    capture_->received += size;
    if (capture_->file.is_open()) {
        capture_->file.write(reinterpret_cast<const char*>(data),
                             static_cast<std::streamsize>(size));
        // Flushed after each write so the file can be followed while the capture is still running.
        capture_->file.flush();
    }
}

// Reads from one of two queues in the store: kind 4 with id 0 takes replies, kind 0x90 with id 4
// takes the host's outgoing data. Taking data uses it up, so the next read carries on from there.
void Engine::read10(Command& c) {
    uint8_t kind = c.cdb[2];
    uint16_t id = be16(c.cdb + 4);
    uint32_t count = be24(c.cdb + 6);
    uint64_t bytes = uint64_t{count} * block_length_;
    bool replies = kind == 4 && id == 0;
    bool host = kind == 0x90 && id == 4;
    if ((!replies && !host) || bytes > kMaxTransfer) return c.illegal(kAscInvalidCdbField);
    size_t left = replies ? store_.reply_left() : store_.host_out_left();
    if (left >= bytes) {
        c.outcome.reply.data = replies ? store_.take_reply(bytes) : store_.take_host_out(bytes);
        return;
    }
    // Past the end: what is left, padded to whole blocks, and the blocks not
    // moved in the sense data's information field.
    std::vector<uint8_t> d = replies ? store_.take_reply(left) : store_.take_host_out(left);
    // With 512-byte blocks, a count of 10 and 1100 bytes left, this gives 3 blocks, 1536 bytes
    // after padding and 7 blocks reported as not moved. Less is left than was asked for, so blocks
    // cannot exceed count.
    uint32_t blocks = static_cast<uint32_t>((left + block_length_ - 1) / block_length_);
    d.resize(uint64_t{blocks} * block_length_, 0);
    store_.set_status(kFsEndOfData);
    c.check(kBlankCheck, kAscNone, 0x05, count - blocks);
    c.outcome.reply.data = std::move(d);
}

// Sends kind 0 with id 1 to the raster capture. Kind 0x90 goes to the store, with id 4 as host
// data and other ids as calibration blocks.
void Engine::write10(Command& c) {
    uint8_t kind = c.cdb[2];
    uint16_t id = be16(c.cdb + 4);
    uint32_t count = be24(c.cdb + 6);
    uint64_t bytes = uint64_t{count} * block_length_;
    bool raster_data = kind == 0 && id == 1;
    if ((!raster_data && kind != 0x90) || bytes > kMaxTransfer)
        return c.illegal(kAscInvalidCdbField);
    // The data must match the block count exactly; a short or long transfer is refused before
    // anything is stored.
    if (c.out.size() != bytes) return c.illegal(kAscInvalidCdbField);
    // A countdown: 3 lets two well-formed writes through and fails the third, after which it rests
    // at 0, which means off. Writes of zero blocks count too, since they are let go further down.
    if (knobs_.vendor_sense_write && --knobs_.vendor_sense_write == 0) {
        c.check(knobs_.vendor_sense_byte2, 0x81, knobs_.vendor_sense_ascq, count,
                knobs_.error_code);
        c.moved_out = 0;
        return;
    }
    if (bytes == 0) return;
    uint8_t status = kFsOk;
    if (raster_data)
        raster(c, c.out.data(), c.out.size());
    else if (id == 4)
        status = store_.host_in(c.out.data(), c.out.size());
    else
        status = store_.calibration_block(id, c.out.data(), c.out.size());
    if (status != kFsOk) c.illegal(kAscInvalidParameter, 0x02);
}

// Mode 1 has two buffers here: id 0 looks up an error text and id 1 is plain memory shared with
// write_buffer.
void Engine::read_buffer(Command& c) {
    uint8_t mode = c.cdb[1] & 0x1F;
    uint8_t id = c.cdb[2];
    uint32_t offset = be24(c.cdb + 3);
    uint32_t length = be24(c.cdb + 6);
    if (mode != 1 || id > 1) return c.illegal(kAscInvalidCdbField);
    if (id == 0) {
        // The text of the engine error code given as the offset.
        std::string text = offset == knobs_.error_code && !knobs_.error_text.empty()
                               ? knobs_.error_text
                               : "Unknown engine error " + std::to_string(offset);
        std::vector<uint8_t> d(4, 0);
        // The count includes the closing zero but not these four bytes. "Unknown engine error 5"
        // has 22 characters, so the count is 23 and the whole reply 27 bytes.
        put32(d.data(), static_cast<uint32_t>(text.size() + 1));
        d.insert(d.end(), text.begin(), text.end());
        d.push_back(0);
        return c.data(std::move(d), length);
    }
    if (uint64_t{offset} + length > kBuffer1Size) return c.illegal(kAscInvalidCdbField);
    // Brings the buffer to full size on first use, so bytes not yet written read as zero.
    buffer1_.resize(kBuffer1Size, 0);
    c.outcome.reply.data.assign(buffer1_.begin() + offset, buffer1_.begin() + offset + length);
    // Flips the first byte in the reply alone; buffer1_ keeps what was written, so a later read
    // without the knob matches again.
    if (knobs_.flip_read && length) c.outcome.reply.data[0] ^= 0xFF;
}

void Engine::write_buffer(Command& c) {
    uint8_t mode = c.cdb[1] & 0x1F;
    uint8_t id = c.cdb[2];
    uint32_t offset = be24(c.cdb + 3);
    uint32_t length = be24(c.cdb + 6);
    if (mode != 1 || id > 1) return c.illegal(kAscInvalidCdbField);
    if (id == 0) {
        // Buffer 0 takes no data: the offset field is itself the value, kept in mark_.
        if (length != 0) return c.illegal(kAscInvalidCdbField);
        mark_ = offset;
        return;
    }
    if (uint64_t{offset} + length > kBuffer1Size) return c.illegal(kAscInvalidCdbField);
    if (c.out.size() != length) return c.illegal(kAscParameterLength);
    buffer1_.resize(kBuffer1Size, 0);
    std::copy(c.out.begin(), c.out.end(), buffer1_.begin() + offset);
}

void Engine::send_diagnostic(Command& c) {
    bool self_test = c.cdb[1] & 0x04;
    uint16_t length = be16(c.cdb + 3);
    // A self-test request succeeds at once without touching the stored diagnostic result.
    if (self_test || length == 0) return;
    if (length < 2) return c.illegal(kAscParameterLength);
    if (!c.have_out(length)) return;
    uint8_t page = c.out[0];
    uint8_t parameter = c.out[1];
    if (page < 127 || page > 133) return c.illegal(kAscInvalidParameter);
    if (page <= 130) {
        // The diagnostic runs now: its result is chosen here and read back
        // (as often as asked) until the next page is sent.
        last_diag_page_ = page;
        diag_fields_ = default_results(page);
        auto& queue = knobs_.diag_results[page];
        if (!queue.empty()) {
            const auto& scripted = queue.front();
            // Scripted values replace the defaults by position and may run past them. For page
            // 128, a script of 7, 8 gives 7, 8, 2, 3, 4, 50.
            for (size_t i = 0; i < scripted.size(); ++i) {
                if (i >= diag_fields_.size()) diag_fields_.push_back(0);
                diag_fields_[i] = scripted[i];
            }
            // The last scripted result stays queued and serves later sends of the same page.
            // Popping waits until after the loop because scripted refers to the front entry.
            if (queue.size() > 1) queue.pop_front();
        }
    }
    // Clears the condition that state_page reports as flag 0x01.
    if (page == 133 && (parameter == 1 || parameter == 2 || parameter == 5))
        knobs_.health_due = false;
}

// Returns the result chosen by the last page from 127 to 130, as a 4-byte head and 32-bit fields.
// Until such a page has been sent, it lists the supported pages instead.
void Engine::receive_diagnostic(Command& c) {
    uint16_t allocation = be16(c.cdb + 3);
    std::vector<uint8_t> d(4, 0);
    if (last_diag_page_ == 0) {
        // Supported diagnostic pages.
        for (uint8_t p : {0x00, 127, 128, 129, 130, 131, 132, 133})
            d.push_back(p);
    } else {
        uint8_t page = static_cast<uint8_t>(last_diag_page_);
        d[0] = page;
        // Works on a copy, so the knobs that zero the divisor alter this reply and not the stored
        // result.
        std::vector<uint32_t> fields = diag_fields_;
        if ((page == 127 && knobs_.zero_divisors & kZeroPowerDetector) ||
            (page == 129 && knobs_.zero_divisors & kZeroLaser))
            fields[0] = 0;
        for (uint32_t v : fields) {
            uint8_t b[4];
            put32(b, v);
            d.insert(d.end(), b, b + 4);
        }
        // A cut below 4 is ignored, which keeps the head whole for the length written next.
        if (knobs_.diag_cut >= 4 && d.size() > knobs_.diag_cut) d.resize(knobs_.diag_cut);
    }
    // Taken after the cut, so a shortened page still states its real length unless the knob makes
    // it claim 1000.
    put16(&d[2], knobs_.lie_diag_length ? 1000 : static_cast<uint32_t>(d.size() - 4));
    c.data(std::move(d), allocation);
}

} // namespace scsisim
