#pragma once
// TIFF LZW decoder behind compression 5, with the horizontal predictor.
//
// Each table entry knows its string's length, its first eight bytes and
// where in the output stream it last appeared. A string of up to eight bytes
// is written from the entry in one store; a longer one is copied from where
// it appeared when that lies in the caller's output of the current call,
// otherwise it is spelled from the table by following the prefix links. A string that
// does not fit the room left waits on a stack for the next call.
#include "codec.h"
#include "predictor.h"

namespace sq2 {

class LzwDecoder final : public Coder {
public:
    int32_t step(const Setup& setup, bool first, Io& io) override;
    void release(const Setup&) override {}

private:
    static constexpr uint32_t kHeadBytes = 8;
    // 16 bytes, so that the table stays small in the cache.
    struct Entry {
        // A string of up to eight bytes: the string (zeros after it). A longer
        // one: its first byte, then its last byte.
        uint64_t head;
        uint32_t pos;    // output stream position of an occurrence
        uint16_t length; // bytes of the string
        uint16_t prefix; // code of the string without its last byte
        uint8_t first() const { return static_cast<uint8_t>(head); }
        uint8_t last() const {
            return static_cast<uint8_t>(head >> (length <= kHeadBytes ? 8 * (length - 1) : 8));
        }
    };
    static constexpr uint32_t kNone = 0xFFFF;
    // Room the fast path needs: the longest string and the slack it copies with.
    static constexpr uint32_t kFastRoom = 4096 + 16;

    static void learn(Entry* table, uint32_t code, uint32_t pos, uint8_t first, uint32_t& next,
                      uint32_t& width, uint32_t& previous, uint32_t& previousPos);
    int32_t setUp(const Setup& setup);
    void resetTable();
    void endStrip(const Setup& setup);
    void takeFromStrip(uint32_t taken);
    uint32_t spell(uint32_t code, uint8_t* end) const;
    bool fastTranslate(Io& io, uint32_t room, uint8_t* callOut, uint32_t callStart);
    void emitLong(uint32_t code, uint8_t* out, const uint8_t* callOut, uint32_t callStart);
    int32_t translate(const Setup& setup, Io& io, uint8_t* callOut, uint32_t callStart);
    enum class Read : uint8_t { Code, NeedInput, StripOver };
    bool drainStack(Io& io, uint32_t& room);
    Read readCode(bool reverse, Io& io, uint32_t& code);
    void emitString(uint32_t code, Io& io, uint32_t room, uint8_t* callOut, uint32_t callStart);

    Entry table_[4096];
    uint8_t stack_[4096];
    uint32_t stackPos_ = 0;
    uint32_t stackEnd_ = 0;

    uint64_t bits_ = 0; // from the top
    uint32_t bitCount_ = 0;
    uint32_t width_ = 9;
    uint32_t next_ = 257;
    uint32_t previous_ = kNone;
    uint32_t previousPos_ = 0;
    uint32_t streamPos_ = 0; // bytes produced so far

    uint32_t imageLeft_ = 0;
    uint64_t stripOutLeft_ = 0;
    uint32_t stripInLeft_ = 0;
    bool stripBounded_ = true; // the rest of the strip is passed over
    bool readBounded_ = true;  // codes are read only within the strip (several strips)
    uint32_t strip_ = 0;
    uint32_t skipLeft_ = 0;
    bool done_ = false;

    bool predict_ = false;
    Predictor predictor_;
};

} // namespace sq2
