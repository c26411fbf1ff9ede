// Expanders of run-length band data: the single-sample expander for one
// channel or non-interleaved channels, and the multi-channel expander for
// pixel-interleaved colour pages (output separated into channel planes).
//
// The records of a line may continue from one block into the next; the
// expanders therefore gather the record words of all blocks of a line first
// and then execute them in order. Blocks come from a source: a band in
// memory, or the file read in pieces through a read buffer.
#include "pgbrdwr/rle.h"

#include "pgbkit/report.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace pgbrdwr {

bool (*rle_allocation_allowed)(RleAllocation what, size_t bytes) = nullptr;

namespace {

uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void store32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

// Where the blocks of the line just gathered lie: for each block, the index
// of its first record word and its offset in the band's data.
struct LineBlocks {
    std::vector<size_t> first_word;
    std::vector<int64_t> start;
};

// Gathers the record words of the next line's blocks.
bool gather_line(RleSource& source, std::vector<uint32_t>& words, LineBlocks& blocks) {
    words.clear();
    blocks.first_word.clear();
    blocks.start.clear();
    for (;;) {
        const uint8_t* head = source.peek(8);
        if (!head) {
            if (!source.failed()) PGB_ASSERT_LINE("Bad RLE block length");
            return false;
        }
        uint32_t continuation = load32(head);
        uint32_t header = load32(head + 4);
        uint32_t length = header >> 16;
        if ((header & 0xFF) != kRleBlockType) {
            PGB_ASSERT_LINE("Bad RLE block header");
            return false;
        }
        if (length < 4 || length % 4 != 0 ||
            static_cast<int64_t>(length) + 4 > source.size() - source.offset()) {
            PGB_ASSERT_LINE("Bad RLE block length");
            return false;
        }
        // The whole block, moved to the front of a read buffer when it
        // straddles the end of the piece read last.
        const uint8_t* block = source.peek(4 + static_cast<size_t>(length));
        if (!block) {
            if (!source.failed()) PGB_ASSERT_LINE("Bad RLE block length");
            return false;
        }
        blocks.first_word.push_back(words.size());
        blocks.start.push_back(source.offset());
        for (size_t at = 8; at < 4 + static_cast<size_t>(length); at += 4)
            words.push_back(load32(block + at));
        source.advance(4 + static_cast<size_t>(length));
        if (continuation == 0) return true;
    }
}

// The store slots of one band. A slot remembers where its STORE's runs lie
// in the band (the block and the first run word) and keeps the runs in
// memory when it can; when memory runs short the runs of the other slots
// are let go, and a repeat of such a slot reads them again from the band,
// skipping the block headers on the way.
class StoreSlots {
public:
    // `keep_runs` false: no runs are kept, every repeat reads them again
    // (the multi-channel expander's slots hold only the STORE's place).
    StoreSlots(RleSource& source, bool keep_runs)
        : source_(source), slots_(kRleStoreSlots), keep_runs_(keep_runs) {}

    // Remembers the `n` run words from words[first] on (of the line whose
    // blocks are `blocks`) in `slot`; false when memory cannot be had.
    bool store(uint32_t slot, uint32_t count, const std::vector<uint32_t>& words, size_t first,
               size_t n, const LineBlocks& blocks) {
        Slot& s = slots_[slot];
        s.used = true;
        s.kept = false;
        s.count = count;
        s.block = -1;
        s.at = -1;
        if (first < words.size()) {
            size_t b = blocks.first_word.size() - 1;
            while (b > 0 && blocks.first_word[b] > first)
                --b;
            s.block = blocks.start[b];
            s.at = s.block + 8 + 4 * static_cast<int64_t>(first - blocks.first_word[b]);
        }
        if (!keep_runs_) return true;
        if (keep(s, words, first, n)) return true;
        for (Slot& other : slots_) {
            if (&other == &s || !other.kept) continue;
            std::vector<uint32_t>().swap(other.words);
            other.kept = false;
        }
        if (keep(s, words, first, n)) return true;
        pgbkit::message("COULD NOT ALLOCATE MEMORY\n");
        return false;
    }

    bool used(uint32_t slot) const { return slots_[slot].used; }
    uint32_t count(uint32_t slot) const { return slots_[slot].count; }

    // The run words of `slot` (at most `max_words`, ending with the line of
    // its STORE): the kept ones, or those read again into `scratch`. Null
    // when they cannot be read again.
    const std::vector<uint32_t>* runs(uint32_t slot, size_t max_words,
                                      std::vector<uint32_t>& scratch) {
        const Slot& s = slots_[slot];
        if (s.kept) return &s.words;
        scratch.clear();
        if (s.at < 0 || max_words == 0) return &scratch;
        return reread(s.block, s.at, max_words, scratch) ? &scratch : nullptr;
    }

private:
    struct Slot {
        bool used = false;
        bool kept = false;
        uint32_t count = 0;
        int64_t block = -1; // the block holding the first run word
        int64_t at = -1;    // the first run word
        std::vector<uint32_t> words;
    };

    static bool keep(Slot& s, const std::vector<uint32_t>& words, size_t first, size_t n) {
        s.words.clear();
        if (rle_allocation_allowed &&
            !rle_allocation_allowed(RleAllocation::StoreSlot, n * sizeof(uint32_t)))
            return false;
        try {
            s.words.assign(words.begin() + static_cast<std::ptrdiff_t>(first),
                           words.begin() + static_cast<std::ptrdiff_t>(first + n));
        } catch (const std::bad_alloc&) {
            return false;
        }
        s.kept = true;
        return true;
    }

    bool reread(int64_t block, int64_t at, size_t max_words, std::vector<uint32_t>& out) {
        std::vector<uint8_t> bytes;
        for (;;) {
            uint8_t head[8];
            if (block < 0 || source_.size() - block < 8 || !source_.read_at(block, head, 8))
                return false;
            uint32_t continuation = load32(head);
            uint32_t header = load32(head + 4);
            int64_t length = header >> 16;
            if ((header & 0xFF) != kRleBlockType || length < 4 || length % 4 != 0 ||
                length + 4 > source_.size() - block)
                return false;
            const int64_t end = block + 4 + length;
            if (at < block + 8 || at > end) return false;
            size_t n = std::min(static_cast<size_t>((end - at) / 4), max_words - out.size());
            bytes.resize(n * 4);
            if (n > 0 && !source_.read_at(at, bytes.data(), n * 4)) return false;
            for (size_t i = 0; i < n; ++i)
                out.push_back(load32(bytes.data() + 4 * i));
            if (out.size() >= max_words || continuation == 0) return true;
            block = end;
            at = end + 8;
        }
    }

    RleSource& source_;
    std::vector<Slot> slots_;
    bool keep_runs_;
};

// A band held in memory.
class MemorySource final : public RleSource {
public:
    MemorySource(const uint8_t* data, size_t size)
        : RleSource(static_cast<int64_t>(size)), data_(data) {}
    const uint8_t* peek(size_t n) override {
        if (static_cast<int64_t>(n) > size_ - offset_) return nullptr;
        return data_ + offset_;
    }
    bool read_at(int64_t offset, uint8_t* to, size_t n) override {
        if (offset < 0 || offset > size_ || static_cast<int64_t>(n) > size_ - offset) return false;
        std::memcpy(to, data_ + offset, n);
        return true;
    }

private:
    const uint8_t* data_;
};

bool wrong_record() {
    pgbkit::message("Wrong RLE Record header");
    return false;
}

// ---- Single-sample expander --------------------------------------------

class SingleExpander {
public:
    SingleExpander(const RleGeometry& g, RleSource& source) : g_(g), slots_(source, true) {}

    bool line(const std::vector<uint32_t>& words, const LineBlocks& blocks, uint8_t* out);

private:
    void fill(uint8_t* out, int64_t& pos, int64_t length, uint8_t value) const {
        int64_t end = pos + length;
        int64_t line_end = g_.bytes_per_line;
        if (pos < line_end && length > 0) {
            int64_t stop = end < line_end ? end : line_end;
            std::memset(out + pos, value, static_cast<size_t>(stop - pos));
        }
        pos = end;
    }
    void runs(const uint32_t* words, uint32_t count, uint8_t* out, int64_t& pos) const {
        for (uint32_t r = 0; r < count; ++r) {
            uint32_t word = words[r / 2];
            uint32_t length;
            uint8_t value;
            if (r % 2 == 0) {
                length = ((word >> 16) & 0xFF) & g_.mask;
                value = static_cast<uint8_t>(word >> 24);
            } else {
                length = (word & 0xFF) & g_.mask;
                value = static_cast<uint8_t>(word >> 8);
            }
            fill(out, pos, length, value);
        }
    }

    const RleGeometry& g_;
    StoreSlots slots_;
    std::vector<uint32_t> reread_;
};

bool SingleExpander::line(const std::vector<uint32_t>& words, const LineBlocks& blocks,
                          uint8_t* out) {
    int64_t pos = 0;
    size_t k = 0;
    while (k < words.size()) {
        uint32_t w = words[k];
        switch (w & 0x3F) {
        case 0:
            fill(out, pos, w >> 16, static_cast<uint8_t>(w >> 8));
            ++k;
            break;
        case 1:
        case 9: {
            bool store = (w & 0x3F) == 9;
            uint32_t count = store ? (w >> 8) & 0xFFFF : w >> 8;
            size_t need = (static_cast<size_t>(count) + 1) / 2;
            ++k;
            if (need > words.size() - k) {
                PGB_ASSERT_LINE("Bad RLE block length");
                return false;
            }
            if (store && !slots_.store(w >> 24, count, words, k, need, blocks)) return false;
            runs(words.data() + k, count, out, pos);
            k += need;
            break;
        }
        case 2:
            pos = w >> 8;
            ++k;
            break;
        case 3:
        case 5:
        case 6:
            ++k;
            break;
        case 8: {
            const uint32_t slot = w >> 24;
            if (!slots_.used(slot)) return false; // nothing stored there to replay
            const uint32_t count = slots_.count(slot);
            const size_t need = (static_cast<size_t>(count) + 1) / 2;
            const std::vector<uint32_t>* stored = slots_.runs(slot, need, reread_);
            if (!stored || stored->size() < need) return false; // cannot be read again
            runs(stored->data(), count, out, pos);
            ++k;
            break;
        }
        case 13:
            k += ((w >> 8) & 0xF) + 1;
            break;
        default:
            return wrong_record();
        }
    }
    return true;
}

// ---- Multi-channel expander ---------------------------------------------

// Reads 10-bit fields packed three to a word (bits 20-29, 10-19, 0-9).
class FieldReader {
public:
    FieldReader(const uint32_t* words, size_t count) : words_(words), count_(count) {}

    bool at_word_start() const { return field_ == 0; }
    bool has_word() const { return word_ < count_; }
    uint32_t prefix() const { return words_[word_] >> 30; }
    bool next(uint32_t& value) {
        if (word_ >= count_) return false;
        value = (words_[word_] >> (20 - 10 * field_)) & 0x3FF;
        if (++field_ == 3) {
            field_ = 0;
            ++word_;
        }
        return true;
    }
    // Words consumed, counting a partly used word.
    size_t used() const { return word_ + (field_ != 0 ? 1 : 0); }

private:
    const uint32_t* words_;
    size_t count_;
    size_t word_ = 0;
    int field_ = 0;
};

class MultiExpander {
public:
    MultiExpander(const RleGeometry& g, RleSource& source) : g_(g), slots_(source, false) {
        is_max_.assign(static_cast<size_t>(g.channels > 0 ? g.channels : 0), false);
        selected_flag_.assign(is_max_.size(), false);
    }

    bool line(const std::vector<uint32_t>& words, const LineBlocks& blocks, uint8_t* band,
              int32_t line_index);

private:
    void select(const std::vector<uint32_t>& channels, bool keep) {
        selected_ = channels;
        keep_unselected_ = keep;
        std::fill(is_max_.begin(), is_max_.end(), false);
        std::fill(selected_flag_.begin(), selected_flag_.end(), false);
        for (uint32_t c : selected_)
            if (c < selected_flag_.size()) selected_flag_[c] = true;
    }
    void span(int64_t pos, int64_t length, const std::vector<uint32_t>& values);
    // Runs of a runs or STORE record; `consumed` receives the words used.
    bool runs(const uint32_t* words, size_t available, uint32_t count, int64_t& pos,
              size_t& consumed);
    // The records of line(): each takes its words from words[k] on and moves
    // k past them (repeat_record leaves k to its caller).
    bool single_run(const std::vector<uint32_t>& words, size_t& k, int64_t& pos);
    bool runs_record(const std::vector<uint32_t>& words, size_t& k, int64_t& pos);
    bool repeat_record(uint32_t w, int64_t& pos);
    bool long_selection(const std::vector<uint32_t>& words, size_t& k);

    const RleGeometry& g_;
    uint8_t* band_ = nullptr;
    int32_t line_ = 0;
    std::vector<uint32_t> selected_;
    std::vector<bool> selected_flag_;
    std::vector<bool> is_max_;
    bool keep_unselected_ = false;
    const LineBlocks* blocks_ = nullptr;
    StoreSlots slots_;
    std::vector<uint32_t> reread_;
};

void MultiExpander::span(int64_t pos, int64_t length, const std::vector<uint32_t>& values) {
    int64_t line_end = g_.bytes_per_line;
    if (length <= 0 || pos >= line_end) return;
    int64_t stop = pos + length < line_end ? pos + length : line_end;
    size_t plane = static_cast<size_t>(g_.lines) * static_cast<size_t>(g_.bytes_per_line);
    auto row = [&](uint32_t channel) {
        return band_ + channel * plane + static_cast<size_t>(line_) * g_.bytes_per_line;
    };
    for (size_t i = 0; i < selected_.size() && i < values.size(); ++i) {
        uint32_t channel = selected_[i];
        // Mend: a channel past the band's channels (not only the one equal
        // to their count) is skipped; it would be written past the band.
        if (channel >= static_cast<uint32_t>(g_.channels)) continue;
        uint8_t value = static_cast<uint8_t>(values[i]);
        uint8_t* p = row(channel);
        if (is_max_[channel]) {
            for (int64_t x = pos; x < stop; ++x)
                p[x] = std::max(p[x], value);
        } else {
            std::memset(p + pos, value, static_cast<size_t>(stop - pos));
        }
    }
    if (!keep_unselected_) {
        for (int32_t channel = 0; channel < g_.channels; ++channel) {
            if (!selected_flag_[static_cast<size_t>(channel)])
                std::memset(row(static_cast<uint32_t>(channel)) + pos, 0,
                            static_cast<size_t>(stop - pos));
        }
    }
}

bool MultiExpander::runs(const uint32_t* words, size_t available, uint32_t count, int64_t& pos,
                         size_t& consumed) {
    size_t selected = selected_.size();
    std::vector<uint32_t> values(selected);
    if (selected == 0) {
        pgbkit::message("expecting at least 1 colorant remaining");
        return false;
    }
    if (selected == 1) {
        size_t need = (static_cast<size_t>(count) + 1) / 2;
        if (need > available) {
            PGB_ASSERT_LINE("Bad RLE block length");
            return false;
        }
        for (uint32_t r = 0; r < count; ++r) {
            uint32_t word = words[r / 2];
            uint32_t half = r % 2 == 0 ? word >> 16 : word & 0xFFFF;
            values[0] = ((half >> 6) & 0x3FF) >> 2;
            uint32_t length = half & 0x3F;
            span(pos, length, values);
            pos += length;
        }
        consumed = need;
        return true;
    }
    FieldReader reader(words, available);
    int64_t previous = 0;
    for (uint32_t r = 0; r < count; ++r) {
        int64_t length;
        uint32_t field = 0;
        if (reader.at_word_start()) {
            // Mend: the line's words are all gathered, so running out here
            // is bad data; ending the record quietly would give a partly
            // expanded line with success.
            if (!reader.has_word()) {
                PGB_ASSERT_LINE("Bad RLE block length");
                return false;
            }
            uint32_t prefix = reader.prefix();
            if (prefix == 2) {
                reader.next(field);
                length = field;
            } else if (prefix == 0) {
                length = previous;
            } else if (prefix == 1) {
                length = previous + 1;
            } else {
                length = previous - 1;
            }
        } else {
            reader.next(field);
            length = field;
        }
        for (size_t c = 0; c < selected; ++c) {
            if (!reader.next(field)) {
                PGB_ASSERT_LINE("Bad RLE block length");
                return false;
            }
            values[c] = field >> 2;
        }
        if (length > 0) span(pos, length, values);
        pos += length > 0 ? length : 0;
        previous = length;
    }
    if (reader.used() == 0 && count > 0) {
        PGB_ASSERT_LINE("Bad RLE block length");
        return false;
    }
    consumed = reader.used();
    return true;
}

// Record 0: one run of every selected channel.
bool MultiExpander::single_run(const std::vector<uint32_t>& words, size_t& k, int64_t& pos) {
    const uint32_t w = words[k];
    size_t others = selected_.empty() ? 0 : selected_.size() - 1;
    size_t need = (others + 2) / 3;
    if (need > words.size() - k - 1) {
        PGB_ASSERT_LINE("Bad RLE block length");
        return false;
    }
    std::vector<uint32_t> values;
    values.push_back((w >> 8) & 0xFF);
    FieldReader reader(words.data() + k + 1, need);
    for (size_t c = 0; c < others; ++c) {
        uint32_t field = 0;
        reader.next(field);
        values.push_back(field >> 2);
    }
    int64_t length = w >> 16;
    span(pos, length, values);
    pos += length;
    k += 1 + need;
    return true;
}

// Records 1 and 9: runs, kept in a slot by 9 (STORE) for later repeats.
bool MultiExpander::runs_record(const std::vector<uint32_t>& words, size_t& k, int64_t& pos) {
    const uint32_t w = words[k];
    bool store = (w & 0x3F) == 9;
    uint32_t count = (w >> 8) & 0xFFFF;
    size_t consumed = 0;
    ++k;
    if (!runs(words.data() + k, words.size() - k, count, pos, consumed)) return false;
    if (store && !slots_.store(w >> 24, count, words, k, consumed, *blocks_)) return false;
    k += consumed;
    return true;
}

// Record 8: the runs of a slot stored earlier in this band, again.
bool MultiExpander::repeat_record(uint32_t w, int64_t& pos) {
    const uint32_t slot = w >> 24;
    if (!slots_.used(slot)) {
        pgbkit::message("RUN_REPEAT_COPY refers to STORE from another band");
        return false;
    }
    // Read again, the runs are the rest of the STORE's line: as many as the
    // current selection takes.
    const std::vector<uint32_t>* stored = slots_.runs(slot, SIZE_MAX, reread_);
    if (!stored) return false;
    size_t consumed = 0;
    return runs(stored->data(), stored->size(), slots_.count(slot), pos, consumed);
}

// Record 12: a selection of up to 1023 channels, the first in the record
// word, the others in the words after it.
bool MultiExpander::long_selection(const std::vector<uint32_t>& words, size_t& k) {
    const uint32_t w = words[k];
    uint32_t count = (w >> 20) & 0x3FF;
    size_t need = count > 1 ? (count - 1 + 2) / 3 : 0;
    if (need > words.size() - k - 1) {
        PGB_ASSERT_LINE("Bad RLE block length");
        return false;
    }
    std::vector<uint32_t> channels;
    if (count > 0) channels.push_back((w >> 10) & 0x3FF);
    FieldReader reader(words.data() + k + 1, need);
    for (uint32_t i = 1; i < count; ++i) {
        uint32_t field = 0;
        reader.next(field);
        channels.push_back(field);
    }
    select(channels, (w & 0x80) != 0);
    k += 1 + need;
    return true;
}

bool MultiExpander::line(const std::vector<uint32_t>& words, const LineBlocks& blocks,
                         uint8_t* band, int32_t line_index) {
    blocks_ = &blocks;
    band_ = band;
    line_ = line_index;
    select({0, 1, 2, 3}, false);
    int64_t pos = 0;
    size_t k = 0;
    while (k < words.size()) {
        uint32_t w = words[k];
        switch (w & 0x3F) {
        case 0:
            if (!single_run(words, k, pos)) return false;
            break;
        case 1:
        case 9:
            if (!runs_record(words, k, pos)) return false;
            break;
        case 2:
            pos = w >> 8;
            ++k;
            break;
        case 3:
        case 5:
        case 6:
            ++k;
            break;
        case 8:
            if (!repeat_record(w, pos)) return false;
            ++k;
            break;
        case 11: {
            uint32_t count = w >> 29;
            std::vector<uint32_t> channels;
            for (uint32_t i = 0; i < count; ++i)
                channels.push_back((w >> (26 - 3 * i)) & 7);
            select(channels, (w & 0x80) != 0);
            ++k;
            break;
        }
        case 12:
            if (!long_selection(words, k)) return false;
            break;
        case 13:
            k += (w & 0x80) ? 1 : ((w >> 8) & 0xF) + 1;
            break;
        case 14: {
            uint32_t count = w >> 29;
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t channel = (w >> (26 - 3 * i)) & 7;
                if (channel < is_max_.size() && selected_flag_[channel]) is_max_[channel] = true;
            }
            ++k;
            break;
        }
        default:
            return wrong_record();
        }
    }
    return true;
}

// Words of the run data of a multi-channel runs or STORE record of `count`
// runs over `selected` channels, packed as MultiExpander::runs reads them;
// false when they do not fit the words available.
bool multi_run_words(const uint32_t* words, size_t available, uint32_t count, size_t selected,
                     size_t& consumed) {
    if (selected == 0) return false;
    if (selected == 1) {
        consumed = (static_cast<size_t>(count) + 1) / 2;
        return consumed <= available;
    }
    FieldReader reader(words, available);
    uint32_t field = 0;
    for (uint32_t r = 0; r < count; ++r) {
        if (reader.at_word_start()) {
            if (!reader.has_word()) return false;
            if (reader.prefix() == 2) reader.next(field);
        } else {
            reader.next(field);
        }
        for (size_t c = 0; c < selected; ++c)
            if (!reader.next(field)) return false;
    }
    consumed = reader.used();
    return true;
}

// Words taken by the record at words[k], and the selection it leaves
// (multi-channel only); 0 for a record that cannot be walked.
size_t record_words(const uint32_t* words, size_t count, size_t k, bool multi_channel,
                    size_t& selected) {
    const uint32_t w = words[k];
    const size_t rest = count - k - 1;
    size_t need = 0;
    switch (w & 0x3F) {
    case 0:
        if (multi_channel) need = (selected > 1 ? selected - 1 + 2 : 0) / 3;
        break;
    case 1:
    case 9:
        if (multi_channel) {
            if (!multi_run_words(words + k + 1, rest, (w >> 8) & 0xFFFF, selected, need)) return 0;
        } else {
            uint32_t runs = (w & 0x3F) == 9 ? (w >> 8) & 0xFFFF : w >> 8;
            need = (static_cast<size_t>(runs) + 1) / 2;
        }
        break;
    case 2:
    case 3:
    case 5:
    case 6:
    case 8:
        break;
    case 11:
    case 14:
        if (!multi_channel) return 0;
        if ((w & 0x3F) == 11) selected = w >> 29;
        break;
    case 12: {
        if (!multi_channel) return 0;
        uint32_t channels = (w >> 20) & 0x3FF;
        need = channels > 1 ? (channels - 1 + 2) / 3 : 0;
        selected = channels;
        break;
    }
    case 13:
        need = multi_channel && (w & 0x80) ? 0 : (w >> 8) & 0xF;
        break;
    default:
        return 0;
    }
    return need > rest ? 0 : 1 + need;
}

} // namespace

int64_t rle_last_record(const uint32_t* words, size_t count, bool multi_channel) {
    size_t selected = 4; // every line starts with channels 0 to 3 selected
    int64_t last = -1;
    for (size_t k = 0; k < count;) {
        size_t taken = record_words(words, count, k, multi_channel, selected);
        if (taken == 0) return -1;
        last = static_cast<int64_t>(k);
        k += taken;
    }
    return last;
}

int rle_expand_band(const uint8_t* data, size_t size, const RleGeometry& g, uint8_t* out,
                    size_t out_size) {
    if (!data && size > 0) return -1;
    MemorySource source(data, size);
    return rle_expand_source(source, g, out, out_size);
}

int rle_expand_source(RleSource& source, const RleGeometry& g, uint8_t* out, size_t out_size) {
    if (g.bytes_per_line <= 0 || g.lines < 0 || g.channels <= 0) return -1;
    size_t line_bytes = static_cast<size_t>(g.bytes_per_line);
    size_t planes = g.multi_channel ? static_cast<size_t>(g.channels) : 1;
    size_t band_bytes = line_bytes * static_cast<size_t>(g.lines) * planes;
    if (band_bytes > out_size) return -1;
    std::memset(out, 0, band_bytes);
    std::vector<uint32_t> words;
    LineBlocks blocks;
    try {
        if (g.multi_channel) {
            MultiExpander expander(g, source);
            for (int32_t line = 0; line < g.lines; ++line) {
                if (!gather_line(source, words, blocks) || !expander.line(words, blocks, out, line))
                    return -1;
            }
        } else {
            SingleExpander expander(g, source);
            for (int32_t line = 0; line < g.lines; ++line) {
                if (!gather_line(source, words, blocks) ||
                    !expander.line(words, blocks, out + static_cast<size_t>(line) * line_bytes))
                    return -1;
            }
        }
    } catch (const std::bad_alloc&) {
        pgbkit::message("COULD NOT ALLOCATE MEMORY\n");
        return -1;
    }
    return 0;
}

int64_t rle_handout(const uint8_t* data, size_t size, size_t* offset, uint8_t* out,
                    int32_t* room_words, int32_t* state) {
    constexpr size_t kSlotBytes = kRleSlotWords * 4;
    int64_t handed = 0;
    uint8_t* slot = out;
    *state = kHandoutMore;
    if (size == 0) {
        if (*offset != 0) {
            *state = kHandoutComplete;
            return 0;
        }
        if (*room_words < kRleSlotWords) return 0;
        store32(out, 0);
        store32(out + 4, kRleBlockType | (0xFFu << 8) | (8u << 16));
        store32(out + 8, 5);
        *offset = 1;
        *room_words -= kRleSlotWords;
        *state = kHandoutComplete;
        return 12;
    }
    while (*room_words >= kRleSlotWords) {
        if (*offset >= size) {
            *state = kHandoutComplete;
            break;
        }
        if (size - *offset < 8) {
            PGB_ASSERT_LINE("Bad RLE block length");
            *state = kHandoutError;
            return handed;
        }
        uint32_t header = load32(data + *offset + 4);
        uint32_t length = header >> 16;
        if ((header & 0xFF) != kRleBlockType) {
            PGB_ASSERT_LINE("Bad RLE block header");
            *state = kHandoutError;
            return handed;
        }
        // Mend: besides a length the band does not hold, a block longer than
        // one slot is refused: copying it would run past the slot.
        if (length < 4 || length % 4 != 0 || length + 4 > size - *offset ||
            length + 4 > kSlotBytes) {
            PGB_ASSERT_LINE("Bad RLE block length");
            *state = kHandoutError;
            return handed;
        }
        std::memcpy(slot, data + *offset, length + 4);
        *offset += length + 4;
        // Every block but the band's last leads on to the next slot, also
        // the last one of a call that the room cut short.
        store32(slot, *offset >= size ? 0u : static_cast<uint32_t>(kSlotBytes));
        slot[5] = 0xFF;
        slot += kSlotBytes;
        handed += length + 4;
        *room_words -= kRleSlotWords;
    }
    if (*offset >= size) *state = kHandoutComplete;
    return handed;
}

} // namespace pgbrdwr
