#pragma once
// Builds small TIFF files byte by byte, in either byte order, for tests of
// the directory reader: entries are given as (tag, type, count, value field)
// and placed at a chosen directory offset.
#include <cstdint>
#include <string>
#include <vector>

namespace support_test {

class TiffBuilder {
public:
    explicit TiffBuilder(bool big = false) : big_(big) {
        bytes_ = {uint8_t(big ? 'M' : 'I'), uint8_t(big ? 'M' : 'I'), 0, 0, 0, 0, 0, 0};
        put16(2, 42);
    }
    // Grows the file to at least n bytes.
    void size(std::size_t n) {
        if (bytes_.size() < n) bytes_.resize(n, 0);
    }
    void put16(std::size_t at, uint32_t v) {
        size(at + 2);
        bytes_[at + (big_ ? 0 : 1)] = uint8_t(v >> 8);
        bytes_[at + (big_ ? 1 : 0)] = uint8_t(v);
    }
    void put32(std::size_t at, uint32_t v) {
        size(at + 4);
        for (int i = 0; i < 4; ++i)
            bytes_[at + std::size_t(i)] = uint8_t(v >> (big_ ? 24 - 8 * i : 8 * i));
    }
    void bytes(std::size_t at, const std::string& s) {
        size(at + s.size());
        for (std::size_t i = 0; i < s.size(); ++i)
            bytes_[at + i] = uint8_t(s[i]);
    }
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    // A SHORT value goes into the first two bytes of the value field.
    void directory(std::size_t at, const std::vector<Entry>& entries) {
        put32(4, uint32_t(at));
        put16(at, uint32_t(entries.size()));
        std::size_t pos = at + 2;
        for (const Entry& e : entries) {
            put16(pos, e.tag);
            put16(pos + 2, e.type);
            put32(pos + 4, e.count);
            if (e.type == 3 && e.count <= 2)
                put16(pos + 8, e.value), put16(pos + 10, 0);
            else
                put32(pos + 8, e.value);
            pos += 12;
        }
        put32(pos, 0);
    }
    const std::vector<uint8_t>& data() const { return bytes_; }

private:
    bool big_;
    std::vector<uint8_t> bytes_;
};

} // namespace support_test
