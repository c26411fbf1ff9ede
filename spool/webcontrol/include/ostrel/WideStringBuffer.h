#pragma once
// The growable UTF-16 text of the web control. Its capacity (in characters,
// the terminating zero included) is always a multiple of 255: reserving n
// gives the smallest multiple greater than n. When memory runs out the
// buffer stays as it was and the operation that needed the room does
// nothing.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel {

class WideStringBuffer {
public:
    static constexpr std::size_t kStep = 255;
    // Above this many characters a reservation fails like one without memory.
    static constexpr std::size_t kMaxCharacters = std::size_t{1} << 26;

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
