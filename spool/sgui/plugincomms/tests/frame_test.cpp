// Pipe frames: the bytes a sender builds and what a reader makes of any
// stream of bytes, whole, split, or holding refused frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugincomms/PipeFrame.h"

using namespace plugincomms;

namespace {

// Takes the first f.size bytes, since the array behind them may still hold bytes of an earlier,
// longer frame.
std::vector<uint8_t> bytes_of(const PipeFrame& f) {
    return {f.bytes.begin(), f.bytes.begin() + f.size};
}

// The length is written as given and not checked against the body, which lets the tests build
// frames that PipeBuildFrame would refuse.
std::vector<uint8_t> raw_frame(uint32_t length, const std::string& body) {
    std::vector<uint8_t> out = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16),
                                uint8_t(length >> 24)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Also makes frames for texts longer than kPipeMaxText, which the reader accepts and the builder
// does not.
std::vector<uint8_t> good_frame(const std::string& text) {
    return raw_frame(uint32_t(text.size() + 1), text + std::string(1, '\0'));
}

// Feeds `stream` in pieces of `piece` bytes and collects the texts.
std::vector<std::string> read_all(const std::vector<uint8_t>& stream, std::size_t piece,
                                  PipeFrameReader& reader) {
    std::vector<std::string> texts;
    const PipeFrameReader::Sink sink = [&](const char* text, uint32_t length) {
        // Measuring up to the first zero shows that the text handed to the sink is ended by one,
        // exactly at the given length.
        EXPECT_EQ(std::string(text).size(), length);
        texts.emplace_back(text, length);
    };
    // One reader gets all pieces, so a header or body cut at a piece's end must be carried over to
    // the next call.
    for (std::size_t at = 0; at < stream.size(); at += piece)
        reader.Feed(stream.data() + at, std::min(piece, stream.size() - at), sink);
    return texts;
}

TEST(PipeFrame, BuiltFramesCarryLengthTextAndZero) {
    PipeFrame f;
    ASSERT_TRUE(PipeBuildFrame("3;32;1;0;;", f));
    // Ten characters and the zero make a length of 11, 0x0B.
    const std::vector<uint8_t> expected = {0x0B, 0,   0,   0,   '3', ';', '3', '2',
                                           ';',  '1', ';', '0', ';', ';', 0};
    EXPECT_EQ(bytes_of(f), expected);

    // The same frame is built again on purpose: an empty text still has its zero, so its length is
    // 1 and its size 5.
    ASSERT_TRUE(PipeBuildFrame("", f));
    EXPECT_EQ(bytes_of(f), (std::vector<uint8_t>{1, 0, 0, 0, 0}));

    const std::string longest(kPipeMaxText, 'x');
    ASSERT_TRUE(PipeBuildFrame(longest, f));
    // 2300 characters and the zero give a length of 2301, or 0x08FD, and the four length bytes
    // bring the size to 2305.
    EXPECT_EQ(f.size, 2305u);
    EXPECT_EQ(f.bytes[0], 0xFD); // 2301
    EXPECT_EQ(f.bytes[1], 0x08);
    EXPECT_EQ(f.bytes[2] | f.bytes[3], 0);
    EXPECT_EQ(f.bytes[2304], 0);

    // One character over the limit is refused, and the size drops from 2305 to 0.
    EXPECT_FALSE(PipeBuildFrame(longest + "x", f));
    EXPECT_EQ(f.size, 0u);
    // A text ends at its first zero.
    ASSERT_TRUE(PipeBuildFrame(std::string("ab\0cd", 5), f));
    EXPECT_EQ(bytes_of(f), (std::vector<uint8_t>{3, 0, 0, 0, 'a', 'b', 0}));
}

TEST(PipeFrame, ReaderReturnsEachFrameOnceWhateverThePieces) {
    std::vector<uint8_t> stream;
    // The empty text is a valid frame of length 1 and must reach the sink. The 2303 characters
    // with their zero make 2304, the longest body the reader takes.
    const std::vector<std::string> texts = {"0;42;1;7;line;", "", std::string(2303, 'q'),
                                            "3;205;1;0;;"};
    for (const auto& t : texts) {
        const auto f = good_frame(t);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Pieces of 1 to 3 bytes split every header, 5 shifts the cuts through headers and bodies, and
    // the last size hands over all four frames in one call.
    for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(5),
                              std::size_t(4096), stream.size()}) {
        PipeFrameReader reader;
        EXPECT_EQ(read_all(stream, piece, reader), texts) << "pieces of " << piece;
        EXPECT_EQ(reader.Dropped(), 0u);
        EXPECT_FALSE(reader.Partial());
    }
}

TEST(PipeFrame, PartOfAFrameWaitsForTheRest) {
    const auto f = good_frame("3;32;1;0;;");
    PipeFrameReader reader;
    std::vector<std::string> texts;
    const PipeFrameReader::Sink sink = [&](const char* t, uint32_t n) { texts.emplace_back(t, n); };
    // Six bytes are the whole header and two characters, so the reader stops inside the body.
    reader.Feed(f.data(), 6, sink);
    EXPECT_TRUE(texts.empty());
    EXPECT_TRUE(reader.Partial());
    reader.Feed(f.data() + 6, f.size() - 6, sink);
    EXPECT_EQ(texts, std::vector<std::string>{"3;32;1;0;;"});
}

TEST(PipeFrame, RefusedFramesAreDroppedAndTheNextIsRead) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bad;
    };
    // Each way to refuse a frame: length 0 has no body to pass over, 5000 and 2305 are skipped
    // unread, and the last two are read whole before the missing zero is noticed. 2305 is one byte
    // over the limit, while MESSAGE_SIZE itself passes the length check.
    const std::vector<Case> cases = {
        {"length 0", raw_frame(0, "")},
        {"length 5000", raw_frame(5000, std::string(5000, 'z'))},
        {"length 2305", raw_frame(2305, std::string(2305, 'z'))},
        {"no zero", raw_frame(4, "abcd")},
        {"longest with no zero", raw_frame(MESSAGE_SIZE, std::string(MESSAGE_SIZE, 'z'))},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> stream = c.bad;
        const auto next = good_frame("0;43;2;0;;");
        stream.insert(stream.end(), next.begin(), next.end());
        for (std::size_t piece : {std::size_t(1), std::size_t(7), stream.size()}) {
            PipeFrameReader reader;
            EXPECT_EQ(read_all(stream, piece, reader), std::vector<std::string>{"0;43;2;0;;"})
                << c.what << ", pieces of " << piece;
            // A count of exactly one shows that the refused body was not taken for further
            // headers, which would add drops of their own.
            EXPECT_EQ(reader.Dropped(), 1u) << c.what;
        }
    }
}

TEST(PipeFrame, ReceiverTakesTheLongestTextItsBufferHolds) {
    // A receiver accepts what fits MESSAGE_SIZE with its zero, more than a
    // sender of this library builds.
    const std::string text(MESSAGE_SIZE - 1, 'k');
    PipeFrameReader reader;
    // The whole frame is used up here, so the same reader can start on another stream below.
    EXPECT_EQ(read_all(good_frame(text), 100, reader), std::vector<std::string>{text});
    // Bytes after the zero belong to the frame and are passed over.
    EXPECT_EQ(read_all(raw_frame(6, std::string("ab\0cd\0", 6)), 1, reader),
              std::vector<std::string>{"ab"});
}

} // namespace
