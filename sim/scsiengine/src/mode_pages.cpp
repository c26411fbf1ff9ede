// Mode pages: what MODE SENSE reports and what MODE SELECT changes.
#include <algorithm>

#include "engine_private.h"

namespace scsisim {

// Each call takes one queued state, if there is one, and makes it current; once the queue is empty
// the last state keeps being reported. Reading this page therefore changes the engine.
std::vector<uint8_t> Engine::state_page() {
    if (!knobs_.states.empty()) {
        state_ = knobs_.states.front();
        knobs_.states.pop_front();
    }
    std::vector<uint8_t> p(16, 0);
    p[0] = 0x27;
    p[1] = 14;
    uint8_t flags = state_.flags;
    if (knobs_.health_due) flags |= 0x01;
    uint32_t position = 0;
    if (capture_ && capture_->bytes_per_line && capture_->y_resolution) {
        // Set while a capture has some of its data but not yet the amount start_capture expects.
        if (capture_->received > 0 && capture_->received < capture_->expected) flags |= 0x20;
        // The integer division drops a partly received line: 1050 bytes at 100 per line count as
        // 10 lines. At a y_resolution of 254 that makes 1.0 before to_units. The result is capped
        // because the field has three bytes.
        double lines = static_cast<double>(capture_->received / capture_->bytes_per_line);
        position = std::min<uint32_t>(to_units(lines * 25.4 / capture_->y_resolution), 0xFFFFFF);
    }
    p[2] = flags;
    put24(&p[3], position);
    // A value set in the state wins. Without one, code 130 reports the knob's error code, the same
    // number for which read_buffer returns the knob's text.
    put32(&p[6], state_.value_b.value_or(state_.code == 130 ? knobs_.error_code : 0));
    p[10] = state_.code;
    return p;
}

// Builds one page as MODE SENSE returns it, with byte 1 holding the page size less two. An unknown
// code gives an empty vector, which mode_sense turns into an error.
std::vector<uint8_t> Engine::mode_page(uint8_t code) {
    std::vector<uint8_t> p;
    switch (code) {
    case 0x03:
        p.assign(12, 0);
        p[0] = 0x03;
        p[1] = 10;
        p[2] = unit_;
        // apply_page refuses a zero divisor, so the knob is what lets a host be shown one;
        // divisor_ itself stays unchanged.
        put16(&p[4], knobs_.zero_divisors & kZeroUnits ? 0 : divisor_);
        break;
    case 0x20:
        p = expose_page_;
        break;
    case 0x27:
        p = state_page();
        break;
    case 0x37:
        p.assign(21, 0);
        p[0] = 0x37;
        p[1] = 19;
        put32(&p[4], knobs_.autoloader ? 0 : 1);
        put16(&p[10], knobs_.loader_status);
        put32(&p[12], knobs_.loader_word);
        p[16] = knobs_.cassette;
        break;
    case 0x3A: {
        p.assign(70, 0);
        p[0] = 0x3A;
        p[1] = 68;
        p[2] = engine_id_present_ ? 0x01 : 0x00;
        // At most 64 characters go in from byte 5, ending at byte 68 of 70, so a zero byte follows
        // even the longest text. The knob makes the count claim 200, more than the page holds.
        size_t n = std::min<size_t>(engine_id_.size(), 64);
        p[4] = knobs_.lie_identity_count ? 200 : static_cast<uint8_t>(n);
        std::copy_n(engine_id_.begin(), n, p.begin() + 5);
        break;
    }
    case 0x3B:
        // The knob values go into a copy, so config_page_ keeps what MODE SELECT stored. Byte 2 is
        // cleared in the reply because in a select it is the mask of groups to change.
        p = config_page_;
        put32(&p[50], knobs_.on_time);
        p[62] = static_cast<uint8_t>(knobs_.saved_value2 >> 8);
        p[63] = static_cast<uint8_t>(knobs_.saved_value2);
        p[2] = 0;
        // Without byte 98 (the health flags), which lies past the length.
        if (knobs_.config_exact) p.resize(98);
        break;
    case 0x3C: {
        p.assign(78, 0);
        p[0] = 0x3C;
        p[1] = 76;
        const std::string& set = store_.current_set();
        p[6] = set.empty() ? 0 : 1;
        p[9] = kKindSet;
        std::copy_n(set.begin(), std::min<size_t>(set.size(), 64), p.begin() + 11);
        break;
    }
    case 0x3E:
        p.assign(16, 0);
        p[0] = 0x3E;
        p[1] = 14;
        p[6] = store_.status();
        break;
    default:
        break;
    }
    return p;
}

// Puts together an 8-byte header, an 8-byte block descriptor unless the host declined it, and the
// page or pages asked for.
void Engine::mode_sense(Command& c) {
    bool no_descriptor = c.cdb[1] & 0x08;
    uint8_t code = c.cdb[2] & 0x3F;
    uint16_t allocation = be16(c.cdb + 7);
    std::vector<uint8_t> pages;
    if (code == 0x3F) {
        // Page 0x27 is among these, so asking for the full set uses up a queued state too.
        for (uint8_t each : {0x03, 0x20, 0x27, 0x37, 0x3A, 0x3B, 0x3C, 0x3E}) {
            auto p = mode_page(each);
            pages.insert(pages.end(), p.begin(), p.end());
        }
    } else {
        pages = mode_page(code);
        if (pages.empty()) return c.illegal(kAscInvalidCdbField);
    }
    std::vector<uint8_t> d(no_descriptor ? 8 : 16, 0);
    if (!no_descriptor) {
        // The knob claims a 600-byte descriptor although 8 bytes follow.
        put16(&d[6], knobs_.lie_block_descriptor ? 600 : 8);
        put24(&d[13], block_length_);
    }
    d.insert(d.end(), pages.begin(), pages.end());
    // The length leaves out its own two bytes and ignores the allocation: a descriptor with page
    // 0x03 makes 16 + 12 = 28 bytes and reports 26.
    put16(&d[0], static_cast<uint32_t>(d.size() - 2));
    c.data(std::move(d), allocation);
}

// Checks the list's layout and page codes before changing anything, then sets the block length,
// then applies the pages in order. When apply_page refuses a page the rest are skipped, but the
// block length and earlier pages stay in force.
void Engine::mode_select(Command& c) {
    uint16_t length = be16(c.cdb + 7);
    // An empty list is valid and changes nothing.
    if (length == 0) return;
    if (!c.have_out(length)) return;
    const uint8_t* d = c.out.data();
    if (length < 8) return c.illegal(kAscParameterLength);
    uint16_t descriptor = be16(d + 6);
    if (descriptor != 0 && descriptor != 8) return c.illegal(kAscInvalidParameter);
    if (8u + descriptor > length) return c.illegal(kAscParameterLength);

    // Split the pages first. The loader, calibration and file-store pages
    // carry a length byte that counts the whole list (in one byte), so they
    // take the rest of it; so does a page whose length byte runs past the
    // list or leaves less than a page head behind it.
    struct Span {
        uint8_t code;
        size_t at;
        size_t size;
    };
    std::vector<Span> spans;
    size_t at = 8u + descriptor;
    // A span covers at least two bytes and no more than the rest, so the loop moves on and the
    // subtraction cannot wrap.
    while (length - at >= 2) {
        uint8_t code = d[at] & 0x3F;
        size_t claimed = 2u + d[at + 1];
        size_t rest = length - at;
        bool counts_list = code == 0x37 || code == 0x3C || code == 0x3E;
        // With a length byte of 10 the page claims 12 bytes. If 20 are left, it takes 12 and
        // leaves 8 for the next page; if 13 are left, the single byte over could not start a page,
        // so it takes all 13.
        size_t size = counts_list || claimed >= rest || rest - claimed < 2 ? rest : claimed;
        spans.push_back({code, at, size});
        at += size;
    }
    // Page 0x27 can be sensed but not selected, so it is refused here.
    for (const auto& s : spans)
        if (s.code != 0x03 && s.code != 0x20 && s.code != 0x37 && s.code != 0x3A &&
            s.code != 0x3B && s.code != 0x3C && s.code != 0x3E)
            return c.illegal(kAscInvalidParameter);
    if (descriptor == 8) {
        uint32_t block = be24(d + 13);
        if (block > kMaxBlockLength) return c.illegal(kAscInvalidParameter);
        // Zero is stored as 1 because read10 divides by the block length.
        block_length_ = block ? block : 1;
    }
    for (const auto& s : spans)
        if (!apply_page(c, s.code, d + s.at, s.size)) return;
}

// Applies one page, with p at its code byte and size counting the head. On false the error is
// already recorded in the command, so the caller just stops.
bool Engine::apply_page(Command& c, uint8_t code, const uint8_t* p, size_t size) {
    auto too_short = [&](size_t need) {
        if (size >= need) return false;
        c.illegal(kAscParameterLength);
        return true;
    };
    switch (code) {
    case 0x03: {
        if (too_short(6)) return false;
        uint16_t divisor = be16(p + 4);
        if (divisor == 0) {
            c.illegal(kAscInvalidParameter);
            return false;
        }
        unit_ = p[2];
        divisor_ = divisor;
        return true;
    }
    case 0x20:
        if (too_short(54)) return false;
        // Stored before start_capture, which reads the geometry from expose_page_. Selecting this
        // page begins a new capture even if the last one is unfinished.
        expose_page_.assign(p, p + 54);
        start_capture();
        return true;
    case 0x37: {
        if (too_short(4)) return false;
        uint16_t command = be16(p + 2);
        if (!knobs_.autoloader || command < 1 || command > 4) {
            c.illegal(kAscInvalidParameter);
            return false;
        }
        // Commands 1 and 2 each clear one particular state code and succeed without effect in
        // other states. Commands 3 and 4 clear and set the same two bits of loader_status.
        if (command == 1) {
            if (state_.code == 4) state_.code = 0;
        } else if (command == 2) {
            if (state_.code == 128) state_.code = 0;
        } else if (command == 3) {
            knobs_.loader_status &= static_cast<uint16_t>(~0x3000);
        } else {
            knobs_.loader_status |= 0x3000;
        }
        return true;
    }
    case 0x3A: {
        if (too_short(5)) return false;
        if (p[2] & 0x01) {
            // Bounded by the count sent, the 64-character field and the bytes really there: a
            // count of 200 in a 25-byte page gives 20. The text then ends at the first zero byte,
            // if one comes sooner.
            size_t n = std::min<size_t>({p[4], 64, size - 5});
            size_t len = 0;
            while (len < n && p[5 + len])
                ++len;
            engine_id_.assign(reinterpret_cast<const char*>(p + 5), len);
            engine_id_present_ = true;
        } else {
            engine_id_.clear();
            engine_id_present_ = false;
        }
        return true;
    }
    case 0x3B: {
        // The last group ends at byte 98, so 99 bytes are required whichever groups are chosen.
        if (too_short(99)) return false;
        uint8_t groups = p[2];
        // Copies bytes from through to, both included, to the same offsets in config_page_. Groups
        // whose mask bit is clear keep their old values.
        auto take = [&](size_t from, size_t to) {
            std::copy(p + from, p + to + 1, config_page_.begin() + static_cast<ptrdiff_t>(from));
        };
        if (groups & 0x80) take(4, 47);
        if (groups & 0x40) {
            take(59, 61);
            take(64, 91);
        }
        if (groups & 0x20) take(3, 3);
        if (groups & 0x10) take(54, 57);
        if (groups & 0x08) take(94, 98);
        return true;
    }
    case 0x3C:
        if (store_.load_calibration(p, size) != kFsOk) {
            c.illegal(kAscInvalidParameter, 0x02);
            return false;
        }
        return true;
    case 0x3E:
        if (store_.command(p, size, knobs_.bad_names) != kFsOk) {
            c.illegal(kAscInvalidParameter, 0x02);
            return false;
        }
        return true;
    default:
        c.illegal(kAscInvalidParameter);
        return false;
    }
}

} // namespace scsisim
