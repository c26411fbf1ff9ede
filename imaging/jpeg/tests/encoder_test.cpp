// The encoder on its own: the segments it writes, quantisation levels,
// restart markers, the caller's segments, pieces and callbacks, cancelling.
#include <gtest/gtest.h>

#include <cstring>

#include "support/jpeg_test_support.h"

namespace jpegtest {
namespace {

const Segment& find(const std::vector<Segment>& list, uint8_t marker) {
    for (const Segment& s : list)
        if (s.marker == marker) return s;
    throw std::logic_error("segment missing");
}

TEST(JpegEncoderInit, ChecksItsRoutinesFirst) {
    JpegEncodeParams p{};
    p.width = p.height = 16;
    p.components = 1;
    EXPECT_EQ(InitJPEGComp(nullptr), JPEG_E_NO_STATE);
    EXPECT_EQ(InitJPEGComp(&p), JPEG_E_NO_ALLOC) << "the allocation routine is checked first";
    p.freeFn = &Heap::release;
    EXPECT_EQ(InitJPEGComp(&p), JPEG_E_NO_ALLOC);
    p.freeFn = nullptr;
    p.allocFn = &Heap::alloc;
    EXPECT_EQ(InitJPEGComp(&p), JPEG_E_NO_FREE);
    EXPECT_EQ(TermJPEGComp(&p), JPEG_E_NO_STATE);
    EXPECT_EQ(DoJPEGComp(&p), JPEG_E_NO_STATE);
    uint32_t notAnEncoder[64] = {};
    p.state = reinterpret_cast<JpegEncoder*>(notAnEncoder);
    EXPECT_EQ(DoJPEGComp(&p), JPEG_E_WRONG_TAG);
    EXPECT_EQ(TermJPEGComp(&p), JPEG_E_WRONG_TAG);
}

TEST(JpegEncoder, OneComponentIsInvertedWithOneTableSet) {
    const Image source = photo(21, 19, 1, 1);
    const Encoded e = encode(source);
    ASSERT_EQ(e.result, JPEG_DONE);
    const auto list = segments(e.jpeg);
    EXPECT_EQ(find(list, 0xEE).payload.back(), 0) << "APP14 transform";
    EXPECT_EQ(find(list, 0xC4).payload.size() + 2, 210u);
    EXPECT_EQ(find(list, 0xDB).payload.size() + 2, 67u);
    const Bytes& sof = find(list, 0xC0).payload;
    EXPECT_EQ(sof[5], 1);
    EXPECT_EQ(Bytes(sof.begin() + 6, sof.end()), (Bytes{0, 0x11, 0}));
    // Inverted on both sides: the decoder gives back the source's values.
    const Decoded d = decode(e.jpeg);
    ASSERT_EQ(d.result, JPEG_DONE);
    int worst = 0;
    for (size_t i = 0; i < source.pixels.size(); ++i)
        worst = std::max(worst, std::abs(int{d.image.pixels[i]} - source.pixels[i]));
    EXPECT_LE(worst, 12);
}

TEST(JpegEncoder, ThreeComponentsAreLuminanceAndChromaWithTwoTableSets) {
    const Encoded e = encode(photo(21, 19, 3, 1));
    ASSERT_EQ(e.result, JPEG_DONE);
    const auto list = segments(e.jpeg);
    EXPECT_EQ(find(list, 0xEE).payload.back(), 1) << "APP14 transform";
    EXPECT_EQ(find(list, 0xC4).payload.size() + 2, 418u);
    EXPECT_EQ(find(list, 0xDB).payload.size() + 2, 132u);
    const Bytes& sof = find(list, 0xC0).payload;
    EXPECT_EQ(Bytes(sof.begin() + 6, sof.end()), (Bytes{0, 0x11, 0, 1, 0x11, 1, 2, 0x11, 1}));
    const Bytes& sos = find(list, 0xDA).payload;
    EXPECT_EQ(sos, (Bytes{3, 0, 0x00, 1, 0x11, 2, 0x11, 0, 63, 0}));
    EXPECT_EQ(find(list, 0xDD).payload, (Bytes{0, 16}));
}

// Two components with the colour transform on: the second is chroma class,
// so both table sets are written and the decoder reads the image back.
TEST(JpegEncoder, TwoComponentsAreLuminanceAndChromaWithTwoTableSets) {
    const Image source = photo(21, 19, 2, 1);
    const Encoded e = encode(source);
    ASSERT_EQ(e.result, JPEG_DONE);
    const auto list = segments(e.jpeg);
    EXPECT_EQ(find(list, 0xC4).payload.size() + 2, 418u);
    EXPECT_EQ(find(list, 0xDB).payload.size() + 2, 132u);
    const Bytes& sof = find(list, 0xC0).payload;
    EXPECT_EQ(Bytes(sof.begin() + 6, sof.end()), (Bytes{0, 0x11, 0, 1, 0x11, 1}));
    EXPECT_EQ(find(list, 0xDA).payload, (Bytes{2, 0, 0x00, 1, 0x11, 0, 63, 0}));
    // Written as given and read back inverted, as every plane the decoder
    // does not convert.
    const Decoded d = decode(e.jpeg);
    ASSERT_EQ(d.result, JPEG_DONE);
    ASSERT_EQ(d.image.pixels.size(), source.pixels.size());
    int worst = 0;
    for (size_t i = 0; i < source.pixels.size(); ++i)
        worst = std::max(worst, std::abs(255 - int{d.image.pixels[i]} - source.pixels[i]));
    EXPECT_LE(worst, 12);
}

// What the encoder writes, the decoder reads back as the source: grey and
// four components without transform inverted on both sides, RGB through
// luminance and chroma, CMYK through YCCK, RGB as coded without transform.
TEST(JpegEncoder, TheDecoderReadsBackTheSource) {
    struct Case {
        uint32_t components, transform;
    };
    for (Case c : {Case{1, 1}, Case{3, 1}, Case{3, 0}, Case{4, 1}, Case{4, 0}}) {
        SCOPED_TRACE(std::to_string(c.components) + " components, transform " +
                     std::to_string(c.transform));
        const Image source = photo(40, 24, c.components, 9);
        EncodeOptions o;
        o.level = 0;
        o.colourTransform = c.transform;
        const Encoded e = encode(source, o);
        ASSERT_EQ(e.result, JPEG_DONE);
        const Decoded d = decode(e.jpeg);
        ASSERT_EQ(d.result, JPEG_DONE);
        ASSERT_EQ(d.image.pixels.size(), source.pixels.size());
        // The quantiser's and both colour conversions' error, and the
        // decoder's shortfall.
        EXPECT_LE(worstDifference(d.image, source), 7 + decoderShortfall(c.components));
        EXPECT_LE(meanDifference(d.image, source), 1 + decoderMeanShortfall(c.components));
    }
}

TEST(JpegEncoder, QuantisesByTheLevelsBands) {
    EncodeOptions o;
    o.level = 1;
    Bytes dqt = find(segments(encode(photo(16, 16, 3, 1), o).jpeg), 0xDB).payload;
    Bytes expected(1, 0);
    expected.insert(expected.end(), 64, 4);
    expected.push_back(1);
    expected.insert(expected.end(), 64, 6);
    EXPECT_EQ(dqt, expected);

    o.level = 10;
    dqt = find(segments(encode(photo(16, 16, 1, 1), o).jpeg), 0xDB).payload;
    ASSERT_EQ(dqt.size(), 65u);
    EXPECT_EQ(dqt[1], 24);   // zig-zag 0, band 1
    EXPECT_EQ(dqt[11], 60);  // zig-zag 10, band 2
    EXPECT_EQ(dqt[22], 160); // zig-zag 21, band 3
    EXPECT_EQ(dqt[64], 144); // zig-zag 63, band 4
}

TEST(JpegEncoder, WritesTheResolutionSegments) {
    EncodeOptions o;
    o.resolution = 2400;
    o.text = "ink duct";
    const auto list = segments(encode(photo(16, 16, 3, 1), o).jpeg);
    const Bytes& app0 = find(list, 0xE0).payload;
    EXPECT_EQ(Bytes(app0.begin(), app0.begin() + 12),
              (Bytes{'J', 'F', 'I', 'F', 0, 1, 2, 1, 0x09, 0x60, 0x09, 0x60}));
    const Bytes& app13 = find(list, 0xED).payload;
    EXPECT_EQ(app13.size() + 2, 44u);
    EXPECT_EQ(Bytes(app13.begin() + 26, app13.begin() + 30), (Bytes{0x09, 0x60, 0, 0}));
    const Bytes& own = find(list, 0xEA).payload;
    EXPECT_EQ(own.size() + 2, 7u + 8 + 20);
    EXPECT_EQ(std::string(own.end() - 9, own.end() - 1), "ink duct");
}

TEST(JpegEncoder, RestartsBeforeEvery16thMcu) {
    // 17 MCUs in one band: one restart marker, before the 17th.
    const Encoded one = encode(photo(17 * 8, 8, 1, 2));
    ASSERT_EQ(one.result, JPEG_DONE);
    EXPECT_EQ(findMarkers(one.jpeg, 0xD0).size(), 1u);
    EXPECT_TRUE(findMarkers(one.jpeg, 0xD1).empty());
    // 20 x 20: three MCU columns, three bands; the last ones repeat the edge.
    const Encoded small = encode(photo(20, 20, 3, 2));
    ASSERT_EQ(small.result, JPEG_DONE);
    const Decoded d = decode(small.jpeg);
    ASSERT_EQ(d.result, JPEG_DONE);
    EXPECT_EQ(d.image.pixels.size(), 20u * 20 * 3);
    // Many MCUs: the numbers run 0 to 7 and round again.
    const Encoded many = encode(photo(8 * (16 * 9 + 1), 8, 1, 2)); // 9 markers
    EXPECT_EQ(findMarkers(many.jpeg, 0xD0).size(), 2u);
    EXPECT_EQ(findMarkers(many.jpeg, 0xD7).size(), 1u);
}

struct SegmentScript {
    std::vector<std::pair<int16_t, uint32_t>> answers; // marker and size per event 1
    size_t next = 0;
    int fills = 0;
};

int16_t scriptedSegments(int32_t event, void* a, void* b, void* user) {
    auto* s = static_cast<SegmentScript*>(user);
    if (event == JPEG_EVENT_SEGMENT_CODE) {
        EXPECT_EQ(a, nullptr);
        if (s->next == s->answers.size()) return JPEG_SEGMENT_LIST_END;
        *static_cast<uint32_t*>(b) = s->answers[s->next].second;
        return s->answers[s->next++].first;
    }
    ++s->fills;
    std::memset(a, 'z', *static_cast<uint32_t*>(b));
    return 0;
}

Encoded encodeWithSegments(SegmentScript& script) {
    const Image image = photo(16, 16, 1, 1);
    JpegEncodeParams p{};
    p.width = p.height = 16;
    p.components = 1;
    p.allocFn = &Heap::alloc;
    p.freeFn = &Heap::release;
    p.segmentCallback = scriptedSegments;
    p.segmentUser = &script;
    Encoded e;
    EXPECT_EQ(InitJPEGComp(&p), JPEG_OK);
    Bytes room(8192);
    p.input = image.pixels.data();
    p.inputCount = static_cast<uint32_t>(image.pixels.size());
    p.output = room.data();
    p.outputRoom = 8192;
    e.result = DoJPEGComp(&p);
    e.jpeg.assign(room.begin(), room.begin() + p.produced);
    TermJPEGComp(&p);
    return e;
}

TEST(JpegEncoder, AddsTheCallersSegments) {
    Heap::reset();
    SegmentScript none;
    const Encoded plain = encodeWithSegments(none);
    EXPECT_EQ(plain.result, JPEG_DONE);
    EXPECT_TRUE(findMarkers(plain.jpeg, 0xE5).empty());

    SegmentScript two{{{0xE5, 10}, {0xE1, 3}}};
    const Encoded added = encodeWithSegments(two);
    ASSERT_EQ(added.result, JPEG_DONE);
    EXPECT_EQ(two.fills, 2);
    const auto list = segments(added.jpeg);
    const Segment& app5 = find(list, 0xE5);
    EXPECT_EQ(app5.payload, Bytes(10, 'z'));
    EXPECT_EQ(added.jpeg.size(), plain.jpeg.size() + 14 + 7);

    // The headers of this image take 374 bytes of its 700-byte coded-output
    // buffer: a segment of 322 bytes (326 with marker and length) fills it,
    // one byte more finds no room.
    SegmentScript filling{{{0xE5, 322}}};
    const Encoded full = encodeWithSegments(filling);
    ASSERT_EQ(full.result, JPEG_DONE);
    EXPECT_EQ(find(segments(full.jpeg), 0xE5).payload.size(), 322u);
    SegmentScript over{{{0xE5, 323}}};
    const Encoded refused = encodeWithSegments(over);
    EXPECT_EQ(refused.result, JPEG_E_HEADER_WRITE);
    EXPECT_TRUE(refused.jpeg.empty()) << "no part of the headers is handed out";

    SegmentScript empty{{{0xE5, 0}}};
    EXPECT_EQ(encodeWithSegments(empty).result, JPEG_E_SEGMENT_SIZE);
    // The length field counts itself, so 65533 bytes of data are the most.
    SegmentScript huge{{{0xE5, 65534}}};
    EXPECT_EQ(encodeWithSegments(huge).result, JPEG_E_SEGMENT_SIZE);
    SegmentScript notApp{{{0xC0, 4}}};
    EXPECT_EQ(encodeWithSegments(notApp).result, JPEG_E_SEGMENT_MARKER);
    EXPECT_EQ(Heap::outstanding(), 0u);
}

TEST(JpegEncoder, PiecesOfAnySizeAndTheCallbacksGiveTheSameBytes) {
    for (uint32_t components : {1u, 3u, 4u}) {
        SCOPED_TRACE(components);
        const Image source = photo(37, 21, components, 4);
        const Encoded whole = encode(source);
        ASSERT_EQ(whole.result, JPEG_DONE);
        for (auto [in, out] :
             {std::pair<size_t, size_t>{1, 65536}, {SIZE_MAX, 1}, {1, 1}, {50, 7}}) {
            EncodeOptions o;
            o.inPiece = in;
            o.outPiece = out;
            const Encoded pieces = encode(source, o);
            EXPECT_EQ(pieces.result, JPEG_DONE) << in << " " << out;
            EXPECT_EQ(pieces.jpeg, whole.jpeg) << in << " " << out;
        }
        EncodeOptions o;
        o.callbacks = true;
        o.inPiece = 11;
        const Encoded called = encode(source, o);
        EXPECT_EQ(called.result, JPEG_DONE);
        EXPECT_EQ(called.jpeg, whole.jpeg);
    }
}

TEST(JpegEncoder, NoiseAtTheFinestLevelFitsItsBuffer) {
    Image noise = photo(64, 64, 3, 5);
    uint32_t s = 12345;
    for (uint8_t& px : noise.pixels)
        px = static_cast<uint8_t>((s = s * 1103515245u + 12345u) >> 23);
    EncodeOptions o;
    o.level = -1;
    const Encoded e = encode(noise, o);
    ASSERT_EQ(e.result, JPEG_DONE);
    EXPECT_GT(e.jpeg.size(), noise.pixels.size()) << "noise does not compress";
    EXPECT_EQ(decode(e.jpeg).result, JPEG_DONE);
}

// Samples of 0 or 255 at random: every coefficient of every block is
// large, the codes longest.
Image binaryNoise(uint32_t width, uint32_t height, uint32_t components) {
    Image image = photo(width, height, components, 1);
    uint32_t s = 2463534242u;
    for (uint8_t& px : image.pixels) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        px = (s >> 16 & 1) ? 255 : 0;
    }
    return image;
}

// The headers go into the coded-output buffer of twice the band buffer, at
// least 700 bytes, and fail with -34 when they do not fit; the codes of a
// band may take that size less 200 bytes, past which the call fails with
// -5. Neither is ever reported as a complete image. With three components
// and all three segments the headers take 704 bytes and the text.
TEST(JpegEncoder, HeadersAndBandsMustFitTheCodedOutputBuffer) {
    const struct {
        const char* name;
        uint32_t width, components;
        int32_t level;
        uint16_t own;
        size_t textLength;
        bool noise, callbacks;
        int32_t result;
    } cases[] = {
        {"3 x 14: 704 header bytes in 700", 14, 3, 1, 1, 0, false, false, JPEG_E_HEADER_WRITE},
        {"3 x 14, no own segment: 675 in 700", 14, 3, 1, 0, 0, false, false, JPEG_DONE},
        {"3 x 14 through the output callback", 14, 3, 1, 1, 0, false, true, JPEG_DONE},
        {"3 x 1: 704 in 700", 1, 3, 1, 1, 0, false, false, JPEG_E_HEADER_WRITE},
        {"3 x 15: 704 in 720", 15, 3, 1, 1, 0, false, false, JPEG_DONE},
        {"3 x 15, a text of 16: 720 in 720", 15, 3, 1, 1, 16, false, false, JPEG_DONE},
        {"3 x 15, a text of 17: 721 in 720", 15, 3, 1, 1, 17, false, false, JPEG_E_HEADER_WRITE},
        {"1 x 8, a text of 49: 470 in 700", 8, 1, 1, 1, 49, false, false, JPEG_DONE},
        // Noise codes to about 120 bytes a block at level -1: past the room
        // in narrow bands, within it in wide ones.
        {"1 x 64, noise at level -1: 8 blocks in 824", 64, 1, -1, 1, 0, true, false,
         JPEG_E_BAND_TOO_BIG},
        {"1 x 64, noise at level -1, callbacks", 64, 1, -1, 1, 0, true, true, JPEG_E_BAND_TOO_BIG},
        {"1 x 48, noise at level -1: 6 blocks in 568", 48, 1, -1, 1, 0, true, false,
         JPEG_E_BAND_TOO_BIG},
        {"1 x 8, noise at level -1: 1 block in 500", 8, 1, -1, 1, 0, true, false, JPEG_DONE},
        {"1 x 64, noise at level 3", 64, 1, 3, 1, 0, true, false, JPEG_DONE},
        {"3 x 64, noise at level -1: 24 blocks in 2872", 64, 3, -1, 1, 0, true, false, JPEG_DONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Heap::reset();
        const Image source =
            c.noise ? binaryNoise(c.width, 20, c.components) : photo(c.width, 20, c.components, 4);
        EncodeOptions o;
        o.level = c.level;
        o.own = c.own;
        o.text = std::string(c.textLength, 't');
        o.callbacks = c.callbacks;
        const Encoded e = encode(source, o);
        EXPECT_EQ(e.result, c.result);
        if (c.result == JPEG_DONE) {
            const Decoded d = decode(e.jpeg);
            EXPECT_EQ(d.result, JPEG_DONE);
            EXPECT_EQ(d.image.pixels.size(), source.pixels.size());
        } else {
            EXPECT_TRUE(findMarkers(e.jpeg, 0xD9).empty()) << "no end of image";
        }
        EXPECT_EQ(Heap::outstanding(), 0u);
    }
}

int16_t cancelAtOnce(int32_t, void*, void*, void* user) {
    ++*static_cast<int*>(user);
    return 0;
}

TEST(JpegEncoder, AProgressCallbackBelow1CancelsForGood) {
    Heap::reset();
    const Image image = photo(16, 24, 3, 1);
    JpegEncodeParams p{};
    p.width = 16;
    p.height = 24;
    p.components = 3;
    p.colourTransform = 1;
    p.colourKind = 4;
    p.allocFn = &Heap::alloc;
    p.freeFn = &Heap::release;
    int calls = 0;
    p.progressCallback = cancelAtOnce;
    p.progressUser = &calls;
    ASSERT_EQ(InitJPEGComp(&p), JPEG_OK);
    Bytes room(65536);
    p.input = image.pixels.data();
    p.inputCount = static_cast<uint32_t>(image.pixels.size());
    p.output = room.data();
    p.outputRoom = 65536;
    EXPECT_EQ(DoJPEGComp(&p), JPEG_E_CANCELLED);
    p.input += p.consumed;
    p.inputCount -= p.consumed;
    EXPECT_EQ(DoJPEGComp(&p), JPEG_E_CANCELLED);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(TermJPEGComp(&p), JPEG_OK);
    EXPECT_EQ(Heap::outstanding(), 0u);
}

int16_t cancelWhenArmed(int32_t, void*, void*, void* user) {
    return *static_cast<bool*>(user) ? 0 : 1;
}

// consumed and produced tell what the last call took and wrote: a call that
// is refused at once (no state, wrong tag, cancelled, failed for good) tells
// 0 for both, not what the call before it did.
TEST(JpegEncoder, ACallRefusedAtOnceTakesAndWritesNothing) {
    const auto expectNothing = [](const JpegEncodeParams& p) {
        EXPECT_EQ(p.consumed, 0u);
        EXPECT_EQ(p.produced, 0u);
    };
    {
        Heap::reset();
        const Image image = photo(16, 24, 3, 1);
        JpegEncodeParams p{};
        p.width = 16;
        p.height = 24;
        p.components = 3;
        p.colourTransform = 1;
        p.colourKind = 4;
        p.allocFn = &Heap::alloc;
        p.freeFn = &Heap::release;
        bool armed = false;
        p.progressCallback = cancelWhenArmed;
        p.progressUser = &armed;
        ASSERT_EQ(InitJPEGComp(&p), JPEG_OK);
        Bytes room(65536);
        p.input = image.pixels.data();
        p.inputCount = static_cast<uint32_t>(image.pixels.size());
        p.output = room.data();
        p.outputRoom = 100;
        ASSERT_EQ(DoJPEGComp(&p), 0);
        ASSERT_EQ(p.produced, 100u);

        JpegEncoder* const encoder = p.state;
        uint32_t notAnEncoder[64] = {};
        p.state = reinterpret_cast<JpegEncoder*>(notAnEncoder);
        EXPECT_EQ(DoJPEGComp(&p), JPEG_E_WRONG_TAG);
        expectNothing(p);
        p.state = encoder;

        armed = true;
        p.outputRoom = 65536;
        ASSERT_EQ(DoJPEGComp(&p), JPEG_E_CANCELLED);
        ASSERT_GT(p.produced + p.consumed, 0u);
        EXPECT_EQ(DoJPEGComp(&p), JPEG_E_CANCELLED);
        expectNothing(p);

        ASSERT_EQ(TermJPEGComp(&p), JPEG_OK);
        p.consumed = p.produced = 1;
        EXPECT_EQ(DoJPEGComp(&p), JPEG_E_NO_STATE);
        expectNothing(p);
        EXPECT_EQ(Heap::outstanding(), 0u);
    }
    {
        // A band too large for the coded-output buffer fails for good; the
        // call that failed had written the headers and taken rows.
        Heap::reset();
        const Image image = binaryNoise(64, 20, 1);
        JpegEncodeParams p{};
        p.width = 64;
        p.height = 20;
        p.components = 1;
        p.qualityLevel = -1;
        p.colourKind = 4;
        p.allocFn = &Heap::alloc;
        p.freeFn = &Heap::release;
        ASSERT_EQ(InitJPEGComp(&p), JPEG_OK);
        Bytes room(65536);
        p.input = image.pixels.data();
        p.inputCount = static_cast<uint32_t>(image.pixels.size());
        p.output = room.data();
        p.outputRoom = 65536;
        ASSERT_EQ(DoJPEGComp(&p), JPEG_E_BAND_TOO_BIG);
        ASSERT_GT(p.produced + p.consumed, 0u);
        EXPECT_EQ(DoJPEGComp(&p), JPEG_E_BAND_TOO_BIG);
        expectNothing(p);
        EXPECT_EQ(TermJPEGComp(&p), JPEG_OK);
        EXPECT_EQ(Heap::outstanding(), 0u);
    }
}

struct FlakyOutput {
    JpegEncodeParams params{};
    Bytes out;
    int failures = 0;    // calls of the output callback still to refuse
    int16_t refusal = 1; // what a refusing call answers
};

int16_t flakyOutput(int32_t, void* a, void* b, void* context) {
    auto* f = static_cast<FlakyOutput*>(context);
    if (f->failures > 0) {
        --f->failures;
        return f->refusal;
    }
    const auto* bytes = static_cast<const uint8_t*>(b);
    f->out.insert(f->out.end(), bytes, bytes + *static_cast<uint32_t*>(a));
    return 0;
}

JpegEncodeParams& flakyEncoder(FlakyOutput& f, const Image& image) {
    JpegEncodeParams& p = f.params;
    p.width = image.width;
    p.height = image.height;
    p.components = image.components;
    p.qualityLevel = 1;
    p.colourTransform = 1;
    p.colourKind = 4;
    p.allocFn = &Heap::alloc;
    p.freeFn = &Heap::release;
    p.outputCallback = flakyOutput;
    p.input = image.pixels.data();
    p.inputCount = static_cast<uint32_t>(image.pixels.size());
    return p;
}

TEST(JpegEncoder, OnlyFailuresThatDamageTheFileAreFinal) {
    const Image image = photo(16, 24, 3, 1);
    FlakyOutput clean;
    JpegEncodeParams& c = flakyEncoder(clean, image);
    ASSERT_EQ(InitJPEGComp(&c), JPEG_OK);
    ASSERT_EQ(DoJPEGComp(&c), JPEG_DONE);
    TermJPEGComp(&c);

    // Coded bytes the output refused are offered again by the next call. A
    // negative answer is the call's failure code, a positive one (which
    // would read as a success code) gives -43; the state stays as it was.
    const struct {
        int16_t answer;
        int32_t result;
    } refusals[] = {{1, JPEG_E_OUTPUT},
                    {300, JPEG_E_OUTPUT},
                    {-1, -1},
                    {-44, -44},
                    {JPEG_E_CANCELLED, JPEG_E_CANCELLED},
                    {-9999, -9999}};
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.answer);
        FlakyOutput refused;
        refused.refusal = refusal.answer;
        JpegEncodeParams& r = flakyEncoder(refused, image);
        ASSERT_EQ(InitJPEGComp(&r), JPEG_OK);
        r.progressCallback = [](int32_t, void*, void*, void* user) -> int16_t {
            static_cast<FlakyOutput*>(user)->failures = 1; // refuse the band just coded
            return 1;
        };
        r.progressUser = &refused;
        EXPECT_EQ(DoJPEGComp(&r), refusal.result);
        r.progressCallback = nullptr;
        int32_t again = JPEG_OK;
        for (int calls = 0; calls < 10 && again == JPEG_OK; ++calls) {
            r.input += r.consumed;
            r.inputCount -= r.consumed;
            again = DoJPEGComp(&r);
        }
        EXPECT_EQ(again, JPEG_DONE);
        EXPECT_EQ(refused.out, clean.out);
        TermJPEGComp(&r);
    }

    // Headers the output refused are not written twice: that failure stays.
    FlakyOutput early;
    early.failures = 1;
    JpegEncodeParams& e = flakyEncoder(early, image);
    ASSERT_EQ(InitJPEGComp(&e), JPEG_OK);
    EXPECT_EQ(DoJPEGComp(&e), JPEG_E_HEADER_WRITE);
    EXPECT_EQ(DoJPEGComp(&e), JPEG_E_HEADER_WRITE);
    TermJPEGComp(&e);
}

// The sizes the encoder asks the caller's routine for, in order.
std::vector<uint32_t> requests;
void* countingAlloc(uint32_t size) {
    requests.push_back(size);
    return Heap::alloc(size);
}

// After its state the encoder obtains the band buffer, the coded-output
// buffer and its four table areas, in this order and these sizes; every
// block goes back at the end.
TEST(JpegEncoder, ObtainsItsBuffersAndAreasThroughTheCaller) {
    const struct { uint32_t width, components; } cases[] = {{30, 3}, {45, 1}, {17, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.components));
        Heap::reset();
        requests.clear();
        JpegEncodeParams p{};
        p.width = c.width;
        p.height = 20;
        p.components = c.components;
        p.allocFn = &countingAlloc;
        p.freeFn = &Heap::release;
        ASSERT_EQ(InitJPEGComp(&p), JPEG_OK);
        ASSERT_GE(requests.size(), 7u);
        EXPECT_EQ(requests[1], 8 * c.width * c.components); // the band
        EXPECT_GE(requests[2], 2 * requests[1]);            // coded output, worst case
        EXPECT_EQ(requests[3], 10000u);
        EXPECT_EQ(requests[4], 128u);
        EXPECT_EQ(requests[5], 230320u);
        EXPECT_EQ(requests[6], 131120u);
        EXPECT_EQ(Heap::outstanding(), requests.size());
        // The encoder works from its areas.
        const Image source = photo(c.width, 20, c.components, 11);
        p.input = source.pixels.data();
        p.inputCount = static_cast<uint32_t>(source.pixels.size());
        Bytes out(1 << 16);
        p.output = out.data();
        p.outputRoom = static_cast<uint32_t>(out.size());
        EXPECT_EQ(DoJPEGComp(&p), JPEG_DONE);
        out.resize(p.produced);
        const Decoded d = decode(out);
        ASSERT_EQ(d.result, JPEG_DONE);
        EXPECT_LE(worstDifference(d.image, source), 7 + decoderShortfall(c.components));
        EXPECT_EQ(TermJPEGComp(&p), JPEG_OK);
        EXPECT_EQ(Heap::outstanding(), 0u);
    }
    Heap::reset();
}

// Each request of Init fails in turn until Init succeeds: a failed Init, and
// Term after a successful one, give every block back in the reverse order of
// obtaining.
TEST(JpegEncoder, AFailedAllocationReleasesEverythingInReverse) {
    bool succeeded = false;
    for (int failAt = 0; failAt < 100 && !succeeded; ++failAt) {
        SCOPED_TRACE(failAt);
        Heap::reset(failAt);
        JpegEncodeParams p{};
        p.width = p.height = 30;
        p.components = 3;
        p.allocFn = &Heap::alloc;
        p.freeFn = &Heap::release;
        const int32_t rc = InitJPEGComp(&p);
        if (rc == JPEG_OK) {
            EXPECT_EQ(TermJPEGComp(&p), JPEG_OK);
            succeeded = true;
        } else {
            EXPECT_EQ(rc, JPEG_E_ALLOCATION);
        }
        EXPECT_EQ(Heap::outstanding(), 0u);
        EXPECT_TRUE(Heap::releasedInReverse());
    }
    EXPECT_TRUE(succeeded);
    Heap::reset();
}

} // namespace
} // namespace jpegtest
