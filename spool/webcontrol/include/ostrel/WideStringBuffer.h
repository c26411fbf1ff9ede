#pragma once
// The growable UTF-16 text of the web control. Its capacity (in characters,
// the terminating zero included) is always a multiple of 255: reserving n
// gives the smallest multiple greater than n. When memory runs out the
// buffer stays as it was and the operation that needed the room does
// nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel {

class WideStringBuffer {
public:
    static constexpr std::size_t kStep = 255;
    // The largest capacity an array of characters can have. A reservation of
    // this many characters or more fails like one without memory.
    static constexpr std::size_t kMaxCharacters =
        std::size_t(PTRDIFF_MAX) / sizeof(char16_t) / kStep * kStep;

    WideStringBuffer();

    // False when the room could not be had.
    bool Reserve(std::size_t characters);
    void Assign(std::u16string_view text);
    void Append(std::u16string_view text);
    void Append(char16_t c);

    const char16_t* c_str() const { return data_.get(); }
    std::u16string_view view() const { return {data_.get(), length_}; }
    std::size_t length() const { return length_; }
    std::size_t capacity() const { return capacity_; }

private:
    std::unique_ptr<char16_t[]> data_;
    std::size_t length_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace ostrel
