#include "ostrel/WideStringBuffer.h"

#include <algorithm>
#include <new>

namespace ostrel {

WideStringBuffer::WideStringBuffer() {
    (void)Reserve(0);
}

bool WideStringBuffer::Reserve(std::size_t characters) {
    // Mends a wrap: past this bound the capacity (or its size in bytes) would
    // overflow into a small buffer that was reported as the room asked for.
    if (characters >= kMaxCharacters) return false;
    const std::size_t capacity = (characters / kStep + 1) * kStep;
    if (capacity == capacity_) return true;
    std::unique_ptr<char16_t[]> fresh(new (std::nothrow) char16_t[capacity]);
    if (!fresh) return false;
    const std::size_t keep = std::min(length_, capacity - 1);
    if (data_) std::copy_n(data_.get(), keep, fresh.get());
    fresh[keep] = 0;
    data_ = std::move(fresh);
    capacity_ = capacity;
    length_ = keep;
    return true;
}

void WideStringBuffer::Assign(std::u16string_view text) {
    if (!Reserve(text.size() + 1)) return;
    std::copy(text.begin(), text.end(), data_.get());
    length_ = text.size();
    data_[length_] = 0;
}

void WideStringBuffer::Append(std::u16string_view text) {
    if (!Reserve(length_ + text.size() + 1)) return;
    std::copy(text.begin(), text.end(), data_.get() + length_);
    length_ += text.size();
    data_[length_] = 0;
}

void WideStringBuffer::Append(char16_t c) {
    if (!Reserve(length_ + 2)) return;
    data_[length_++] = c;
    data_[length_] = 0;
}

} // namespace ostrel
