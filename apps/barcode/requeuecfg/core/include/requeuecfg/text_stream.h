#pragma once
// TextStream reads and writes a text file one character (0..65535) at a time
// in UTF-8, UTF-16 big- or little-endian, or single bytes. Reading starts in
// the encoding the caller names and switches on byte-order marks and on
// invalid UTF-8 (to single bytes, for the rest of the file); writing in UTF-16
// puts a byte-order mark first. Copies of a TextStream share one open file.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace rqc {

class TextStream {
public:
    enum Encoding : int { kUtf8 = 0, kUtf16Be = 1, kUtf16Le = 2, kSingleByte = 3 };
    enum Mode : int { kClosed = 0, kReading = 1, kWriting = 2 };

    TextStream();

    bool OpenRead(const std::string& path, Encoding encoding);
    bool OpenWrite(const std::string& path, Encoding encoding);
    // False when a write to the file failed or it could not be closed.
    bool Close();

    // The next character, -1 at the end or when not reading.
    int ReadChar();
    // Puts a character back to be read next; returns it, or -1.
    int UnreadChar(int c);
    void WriteChar(int c);
    // Each byte as the character of its unsigned value.
    void WriteString(const std::string& bytes);

    Mode mode() const { return state_->mode; }
    Encoding encoding() const { return state_->encoding; }

private:
    struct State {
        std::FILE* file = nullptr;
        Mode mode = kClosed;
        Encoding encoding = kUtf8;
        std::vector<int> buffer;
        std::size_t pos = 0;
        bool mark_pending = false;
        bool write_failed = false;
        ~State();
    };
    void Refill();
    void PutByte(int b);

    std::shared_ptr<State> state_;
};

} // namespace rqc
