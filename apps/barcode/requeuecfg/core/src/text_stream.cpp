/*
 * Turns a byte file into a stream of 16-bit character values and back, in UTF-8, either UTF-16
 * byte order or single bytes. OpenRead or OpenWrite sets the mode that ReadChar, UnreadChar and
 * WriteChar check before they do anything. Reads go through a small buffer that Refill loads one
 * decoding step at a time, and the encoding can change during a read when the bytes call for it.
 * Write errors are only collected on the way; Close reports them.
 */
#include "requeuecfg/text_stream.h"

namespace rqc {

// A failed close goes unnoticed here; only Close returns a result.
TextStream::State::~State() {
    if (file) std::fclose(file);
}

TextStream::TextStream() : state_(std::make_shared<State>()) {
    state_->buffer.reserve(4);
}

bool TextStream::Close() {
    State& s = *state_;
    bool ok = !s.write_failed;
    // fclose stands first so that it runs even after a failed write. It also flushes, so a full
    // disk may show up only here.
    if (s.file) ok = std::fclose(s.file) == 0 && ok;
    s.file = nullptr;
    s.mode = kClosed;
    s.encoding = kUtf8;
    s.buffer.clear();
    s.pos = 0;
    s.mark_pending = false;
    s.write_failed = false;
    return ok;
}

bool TextStream::OpenRead(const std::string& path, Encoding encoding) {
    Close();
    state_->file = std::fopen(path.c_str(), "rb");
    if (!state_->file) return false;
    state_->mode = kReading;
    state_->encoding = encoding;
    return true;
}

bool TextStream::OpenWrite(const std::string& path, Encoding encoding) {
    Close();
    state_->file = std::fopen(path.c_str(), "wb");
    if (!state_->file) return false;
    state_->mode = kWriting;
    state_->encoding = encoding;
    state_->mark_pending = true;
    return true;
}

// Leaves the buffer empty only at end of file. Bytes that are not valid UTF-8 switch the stream to
// single bytes until it is closed, and those already taken are delivered unchanged: C1 81 would
// decode to 0x41, which is below 0x80, so it comes out as 0xC1 and 0x81.
void TextStream::Refill() {
    State& s = *state_;
    s.buffer.clear();
    s.pos = 0;
    auto next = [&] { return std::fgetc(s.file); };
    auto single = [&](std::initializer_list<int> bytes) {
        s.encoding = kSingleByte;
        for (int b : bytes)
            s.buffer.push_back(b);
    };
    while (s.buffer.empty()) {
        const int b1 = next();
        if (b1 == EOF) return;
        switch (s.encoding) {
        case kUtf8: {
            if (b1 < 0x80) {
                s.buffer.push_back(b1);
                break;
            }
            const int b2 = next();
            if (b2 == EOF) {
                single({b1});
                break;
            }
            if ((b1 & 0xE0) == 0xC0 && (b2 & 0xC0) == 0x80) {
                const int v = ((b1 & 0x1F) << 6) | (b2 & 0x3F);
                if (v < 0x80)
                    single({b1, b2});
                else
                    s.buffer.push_back(v);
                break;
            }
            // A byte order mark counts wherever it turns up while the stream is still in UTF-8,
            // not just at the start.
            if (b1 == 0xFE && b2 == 0xFF) {
                s.encoding = kUtf16Be;
                continue;
            }
            if (b1 == 0xFF && b2 == 0xFE) {
                s.encoding = kUtf16Le;
                continue;
            }
            const int b3 = next();
            if (b3 == EOF) {
                single({b1, b2});
                break;
            }
            if ((b1 & 0xF0) == 0xE0 && (b2 & 0xC0) == 0x80 && (b3 & 0xC0) == 0x80) {
                const int v = ((b1 & 0x0F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F);
                // EF BB BF decodes to 0xFEFF, the UTF-8 form of the mark, and is dropped.
                if (v == 0xFEFF) continue;
                if (v < 0x800)
                    single({b1, b2, b3});
                else
                    s.buffer.push_back(v);
                break;
            }
            single({b1, b2, b3});
            break;
        }
        case kUtf16Be:
        case kUtf16Le: {
            const int b2 = next();
            if (b2 == EOF) {
                s.buffer.push_back(b1);
                break;
            }
            const int unit = s.encoding == kUtf16Be ? b1 * 256 + b2 : b2 * 256 + b1;
            if (unit == 0xFEFF) continue;
            // This is the mark read in the wrong byte order, so the order is swapped from here on.
            if (unit == 0xFFFE) {
                s.encoding = s.encoding == kUtf16Be ? kUtf16Le : kUtf16Be;
                continue;
            }
            s.buffer.push_back(unit);
            break;
        }
        case kSingleByte:
            s.buffer.push_back(b1);
            break;
        }
    }
}

int TextStream::ReadChar() {
    State& s = *state_;
    if (s.mode != kReading) return -1;
    if (s.pos >= s.buffer.size()) Refill();
    if (s.pos >= s.buffer.size()) return -1;
    return s.buffer[s.pos++];
}

int TextStream::UnreadChar(int c) {
    State& s = *state_;
    if (s.mode != kReading || c < 0 || c > 0xFFFF) return -1;
    if (s.pos > 0)
        s.buffer[--s.pos] = c;
    else
        s.buffer.insert(s.buffer.begin(), c);
    return c;
}

void TextStream::PutByte(int b) {
    if (std::fputc(b, state_->file) == EOF) state_->write_failed = true;
}

void TextStream::WriteChar(int c) {
    State& s = *state_;
    if (s.mode != kWriting || c < 0 || c > 0xFFFF) return;
    switch (s.encoding) {
    case kUtf8:
        if (c < 0x80) {
            PutByte(c);
        } else if (c < 0x800) {
            PutByte(0xC0 + (c >> 6));
            PutByte(0x80 + (c & 0x3F));
        } else {
            PutByte(0xE0 + (c >> 12));
            PutByte(0x80 + ((c >> 6) & 0x3F));
            PutByte(0x80 + (c & 0x3F));
        }
        break;
    case kUtf16Be:
        // The mark goes out with the first character, so a file that gets no characters stays
        // empty.
        if (s.mark_pending) {
            PutByte(0xFE);
            PutByte(0xFF);
        }
        PutByte(c >> 8);
        PutByte(c & 0xFF);
        break;
    case kUtf16Le:
        if (s.mark_pending) {
            PutByte(0xFF);
            PutByte(0xFE);
        }
        PutByte(c & 0xFF);
        PutByte(c >> 8);
        break;
    case kSingleByte:
        PutByte(c < 256 ? c : '?');
        break;
    }
    s.mark_pending = false;
}

void TextStream::WriteString(const std::string& bytes) {
    // Without the unsigned cast a byte of 0x80 or more could turn negative, and WriteChar would
    // drop it. Each byte counts as one character, so E9 goes out in UTF-8 as C3 A9.
    for (const char ch : bytes)
        WriteChar(static_cast<unsigned char>(ch));
}

} // namespace rqc
