// The decoder on its own: entry-point checks, resolution and colour segments,
// damaged and refused headers, input and output in pieces or through the
// callbacks, restart markers, cancellation and memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "support/jpeg_test_support.h"

namespace jpegtest {
namespace {

// Checks the decoder by coding small test photos, changing the coded bytes and comparing what
// decoding gives: result codes, out fields, or pixels against an unchanged decode. Many tests go
// through the decode helper. Those that need control of single calls fill a JpegDecodeParams block
// themselves and run InitJPEGDecomp, DoJPEGDecomp and TermJPEGDecomp in that order, with small
// callbacks standing in for the input, output, progress and marker sides. Heap is shared by the
// tests and tracks the decoder's allocations, so a test that looks at outstanding memory resets it
// first and looks after the decoder has been ended or refused.
Bytes sample(uint32_t components = 3, uint32_t width = 45, uint32_t height = 37,
             EncodeOptions o = {}) {
    const Encoded e = encode(photo(width, height, components, 7), o);
    // Throws because a gtest ASSERT can only be used in a function returning void; the exception
    // fails the calling test before it works on an empty or partial file.
    if (e.result != JPEG_DONE) throw std::runtime_error("encoding the sample failed");
    return e.jpeg;
}

// A test photo coded with the default options and decoded as it stands:
// the reference an edited copy of the data is held against.
struct Reference {
    // Callers unpack this with auto [jpeg, plain], which goes by position, so the order of the two
    // members matters.
    Bytes jpeg;
    Decoded plain;
};
// The photo is 45x37, and tests that swap in a new frame header repeat that size, so that an
// edited copy can be compared with plain pixel by pixel.
Reference reference(uint32_t components, uint32_t seed) {
    const Encoded e = encode(photo(45, 37, components, seed));
    if (e.result != JPEG_DONE) throw std::runtime_error("encoding the reference failed");
    Reference r{e.jpeg, decode(e.jpeg)};
    if (r.plain.result != JPEG_DONE) throw std::runtime_error("decoding the reference failed");
    return r;
}

// The block borrows the bytes and does not own them: jpeg must outlive every call made with the
// block and must not be resized meanwhile. The other fields start at zero, so there is no state,
// output or callback until the test sets one.
JpegDecodeParams block(const Bytes& jpeg) {
    JpegDecodeParams p{};
    p.allocFn = &Heap::alloc;
    p.freeFn = &Heap::release;
    p.input = jpeg.data();
    p.inputCount = static_cast<uint32_t>(jpeg.size());
    return p;
}

TEST(JpegDecoderInit, ChecksItsRoutinesAndInputFirst) {
    Heap::reset();
    const Bytes jpeg = sample();
    // The fields are filled in one at a time, so each call gets past one more check and shows
    // which comes next: allocator, releaser, then input.
    JpegDecodeParams p{};
    EXPECT_EQ(InitJPEGDecomp(nullptr), JPEG_E_NO_STATE);
    EXPECT_EQ(InitJPEGDecomp(&p), JPEG_E_NO_ALLOC) << "before anything else";
    p.allocFn = &Heap::alloc;
    EXPECT_EQ(InitJPEGDecomp(&p), JPEG_E_NO_FREE);
    p.freeFn = &Heap::release;
    EXPECT_EQ(InitJPEGDecomp(&p), JPEG_E_NO_INPUT);
    EXPECT_EQ(p.state, nullptr);
    EXPECT_EQ(TermJPEGDecomp(&p), JPEG_E_NO_STATE);
    EXPECT_EQ(DoJPEGDecomp(&p), JPEG_E_NO_STATE);
    // Real memory stands behind the false state pointer, so the tag can be read and found wrong.
    // The pointer has to be refused before the decoder uses or frees anything through it.
    uint32_t notADecoder[64] = {};
    p.state = reinterpret_cast<JpegDecoder*>(notADecoder);
    EXPECT_EQ(DoJPEGDecomp(&p), JPEG_E_WRONG_TAG);
    EXPECT_EQ(TermJPEGDecomp(&p), JPEG_E_WRONG_TAG);
    EXPECT_EQ(Heap::outstanding(), 0u);
}

TEST(JpegDecoderInit, ReportsTheFrameAndTheOwnSegment) {
    EncodeOptions o;
    o.text = "plate 7 cyan";
    o.resolution = 2400;
    const Decoded d = decode(sample(3, 45, 37, o));
    ASSERT_EQ(d.init, JPEG_OK);
    EXPECT_EQ(d.params.width, 45u);
    EXPECT_EQ(d.params.height, 37u);
    EXPECT_EQ(d.params.components, 3u);
    EXPECT_EQ(d.params.interleaved, 1u);
    // The band is 8 rows times the largest vertical sampling factor. It is 8 here, and 16 for the
    // frame with a 0x22 component further down.
    EXPECT_EQ(d.params.bandHeight, 8u);
    EXPECT_EQ(d.params.ownSegmentSeen, 1u);
    EXPECT_STREQ(d.params.text, "plate 7 cyan");
    EXPECT_EQ(d.params.colourKind, 4u);
    EXPECT_EQ(d.params.xResNumerator, 2400u);
    EXPECT_EQ(d.params.xResDenominator, 1u);
}

// Resolution from the segments that carry it, in the order they come.
struct ResolutionCase {
    const char* name;
    // Takes the coded sample and returns the changed copy that is decoded.
    std::function<Bytes(const Bytes&)> edit;
    // The expected code from Init. JPEG_E_NO_RESOLUTION is among them, although a decoder is still
    // made in that case.
    int32_t init;
    // One expected numerator serves both directions, since the segments built here carry the same
    // value for x and y. 0 over 0 stands for no resolution found.
    uint32_t numerator, denominator;
};

class JpegResolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(JpegResolution, IsReadFromItsSegment) {
    const ResolutionCase& c = GetParam();
    EncodeOptions o;
    // With these two switched off, nothing but the 0xE0 segment gives a resolution. The "none"
    // case depends on it: removing 0xE0 must leave none at all.
    o.adobe = 0;
    o.own = 0;
    const Decoded d = decode(c.edit(sample(3, 45, 37, o)));
    ASSERT_EQ(d.init, c.init);
    EXPECT_EQ(d.params.xResNumerator, c.numerator);
    EXPECT_EQ(d.params.xResDenominator, c.denominator);
    EXPECT_EQ(d.params.yResNumerator, c.numerator);
    EXPECT_EQ(d.result, JPEG_DONE) << "the decoder is usable either way";
}

// Builds the body of the segment without marker or length. The density goes in twice, for x and
// for y, high byte first: 1200 is 0x04B0 and becomes 4, 0xB0. The last two zeros declare a
// thumbnail of no size.
Bytes jfif(uint8_t units, uint16_t density) {
    return {'J',
            'F',
            'I',
            'F',
            0,
            1,
            2,
            units,
            uint8_t(density >> 8),
            uint8_t(density),
            uint8_t(density >> 8),
            uint8_t(density),
            0,
            0};
}

// Densities per inch come back over 1. Per centimetre they are turned into a fraction to stay
// exact: 100 gives 254000 over 1000, which is 254 per inch. With no units the density given is
// ignored and 300 is reported.
INSTANTIATE_TEST_SUITE_P(
    Segments, JpegResolution,
    ::testing::Values(
        ResolutionCase{"jfif_per_inch",
                       [](const Bytes& j) { return replaceSegment(j, 0xE0, jfif(1, 1200)); },
                       JPEG_OK, 1200, 1},
        ResolutionCase{"jfif_no_units_is_300",
                       [](const Bytes& j) { return replaceSegment(j, 0xE0, jfif(0, 1)); }, JPEG_OK,
                       300, 1},
        ResolutionCase{"jfif_per_centimetre",
                       [](const Bytes& j) { return replaceSegment(j, 0xE0, jfif(2, 100)); },
                       JPEG_OK, 254000, 1000},
        ResolutionCase{"none", [](const Bytes& j) { return removeSegments(j, 0xE0); },
                       JPEG_E_NO_RESOLUTION, 0, 0},
        ResolutionCase{"photoshop_resource_1005",
                       [](const Bytes& j) {
                           Bytes s = {'P', 'h', 'o', 't', 'o', 's', 'h',
                                      'o', 'p', ' ', '3', '.', '0', 0};
                           // A different resource placed ahead of the wanted one, so the parser
                           // has to step over it. Its name is a length byte and three letters, and
                           // its 3 data bytes are followed by a pad byte; without counting the
                           // pad, the next resource would be looked for one byte too early.
                           const Bytes other = {'8', 'B', 'I', 'M', 0x04, 0x04, 3, 'a', 'b',
                                                'c', 0,   0,   0,   3,    1,    2, 3,   0};
                           // Resource 0x03ED is 1005. The values are 16.16 fixed point, high byte
                           // first, so 0x02 0x58 0 0 is 600. The data is 16 bytes: value and two
                           // 16-bit unit fields for x, then the same for y.
                           const Bytes res = {'8',  'B',  'I',  'M',  0x03, 0xED, 0, 0, 0, 0,
                                              0,    16,   0x02, 0x58, 0,    0,    0, 1, 0, 1,
                                              0x02, 0x58, 0,    0,    0,    1,    0, 1};
                           s.insert(s.end(), other.begin(), other.end());
                           s.insert(s.end(), res.begin(), res.end());
                           // The 0xE0 segment is taken out first, so the 600 can only come from
                           // the inserted 0xED segment. The second argument names the segment that
                           // the new one is put in front of.
                           return insertSegment(removeSegments(j, 0xE0), 0xDB, 0xED, s);
                       },
                       JPEG_OK, 600, 1},
        // A resource that declares fewer bytes than the resolution's ten,
        // the ten still in the segment: the resolution is taken.
        ResolutionCase{"photoshop_resource_1005_short_size",
                       [](const Bytes& j) {
                           Bytes s = {'P', 'h', 'o', 't', 'o', 's', 'h',
                                      'o', 'p', ' ', '3', '.', '0', 0};
                           // The same layout with 0x012C, which is 300, but the size field says 4,
                           // covering just the first value.
                           const Bytes res = {'8',  'B',  'I',  'M',  0x03, 0xED, 0, 0, 0, 0,
                                              0,    4,    0x01, 0x2C, 0,    0,    0, 1, 0, 1,
                                              0x01, 0x2C, 0,    0,    0,    1,    0, 1};
                           s.insert(s.end(), res.begin(), res.end());
                           return insertSegment(removeSegments(j, 0xE0), 0xDB, 0xED, s);
                       },
                       JPEG_OK, 300, 1}),
    [](const ::testing::TestParamInfo<ResolutionCase>& info) {
        // gtest builds the test name from this string, so case names must be unique and made of
        // letters, digits and underscores.
        return std::string(info.param.name);
    });

// Headers the decoder does not take, each refused with its code and
// nothing kept.
struct HeaderCase {
    const char* name;
    // Starts from a sound three-component sample of 45x37, so the edit is the one reason for a
    // refusal.
    std::function<Bytes(const Bytes&)> edit;
    int32_t code;
};

class JpegHeaders : public ::testing::TestWithParam<HeaderCase> {};

// Each case must fail in Init, before any row is decoded, and must leave neither a state pointer
// nor allocated memory behind.
TEST_P(JpegHeaders, AreRefusedWithTheirCode) {
    Heap::reset();
    const Bytes edited = GetParam().edit(sample(3, 45, 37));
    const Decoded d = decode(edited);
    EXPECT_EQ(d.init, GetParam().code);
    EXPECT_EQ(d.params.state, nullptr);
    EXPECT_EQ(Heap::outstanding(), 0u);
}

// Builds the body of a frame header: precision 8, height before width, the number of components,
// then three bytes for each component. A factor byte holds the horizontal factor in its high half
// and the vertical in its low half. So frame(45, 37, {0x22, 0x11}) gives 8, 0, 37, 0, 45, 2, then
// 0, 0x22, 0 and 1, 0x11, 0. An empty list makes a frame that declares no components.
Bytes frame(uint16_t width, uint16_t height, std::initializer_list<uint8_t> factors) {
    Bytes s = {8,
               uint8_t(height >> 8),
               uint8_t(height),
               uint8_t(width >> 8),
               uint8_t(width),
               static_cast<uint8_t>(factors.size())};
    // Identifiers count up from 0, so a scan header written by hand must name its components 0, 1
    // and so on to match. The last byte of each entry points every component at quantisation table
    // 0.
    uint8_t id = 0;
    for (uint8_t f : factors)
        s.insert(s.end(), {id++, f, 0});
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Refused, JpegHeaders,
    ::testing::Values(
        HeaderCase{"eight_by_eight",
                   [](const Bytes& j) {
                       // Both sides are 8, just under the limit of 9 that applies when the two are
                       // small together.
                       return replaceSegment(j, 0xC0, frame(8, 8, {0x11, 0x11, 0x11}));
                   },
                   JPEG_E_TOO_SMALL},
        HeaderCase{"sampling_2x1",
                   [](const Bytes& j) {
                       // 0x21 means two blocks across and one down for the first component, beside
                       // 1x1 for the others.
                       return replaceSegment(j, 0xC0, frame(45, 37, {0x21, 0x11, 0x11}));
                   },
                   JPEG_E_SAMPLING},
        HeaderCase{
            "progressive",
            [](const Bytes& j) { return insertSegment(j, 0xC0, 0xC2, frame(45, 37, {0x11})); },
            JPEG_E_PROGRESSIVE},
        HeaderCase{
            "extended",
            [](const Bytes& j) { return insertSegment(j, 0xC0, 0xC1, frame(45, 37, {0x11})); },
            JPEG_E_EXTENDED},
        HeaderCase{
            "lossless",
            [](const Bytes& j) { return insertSegment(j, 0xC0, 0xC3, frame(45, 37, {0x11})); },
            JPEG_E_LOSSLESS},
        HeaderCase{"hierarchical", [](const Bytes& j) { return insertSegment(j, 0xC0, 0xDE, {0}); },
                   JPEG_E_SOF6},
        HeaderCase{
            "arithmetic",
            [](const Bytes& j) { return insertSegment(j, 0xC0, 0xC9, frame(45, 37, {0x11})); },
            JPEG_E_ARITHMETIC},
        HeaderCase{
            "arithmetic_sof12",
            [](const Bytes& j) { return insertSegment(j, 0xC0, 0xCC, frame(45, 37, {0x11})); },
            JPEG_E_ARITHMETIC},
        HeaderCase{"ac_table_over_164",
                   [](const Bytes& j) {
                       // Class 1, identifier 0, and 165 codes of 16 bits. That many codes fit
                       // easily into 16 bits, so the count, one above 164, is what must be
                       // refused.
                       Bytes s = {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 165};
                       // Appends the 165 symbols the counts promise, so that the table is not
                       // refused for being cut short.
                       s.resize(s.size() + 165, 1);
                       return insertSegment(j, 0xDA, 0xC4, s);
                   },
                   JPEG_E_AC_TABLE_SIZE},
        HeaderCase{"length_overflow",
                   [](const Bytes& j) {
                       // Three codes of one bit, where one bit can tell only two apart. The three
                       // symbols are present, so the lengths alone make the table impossible.
                       Bytes s = {0x10, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
                       return insertSegment(j, 0xDA, 0xC4, s);
                   },
                   JPEG_E_HUFFMAN_TABLE},
        HeaderCase{"dc_symbol_above_11",
                   [](const Bytes& j) {
                       // A valid table shape, one code of one bit, whose symbol 12 is one above
                       // the largest accepted for DC.
                       return insertSegment(
                           j, 0xDA, 0xC4,
                           {0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12});
                   },
                   JPEG_E_HUFFMAN_TABLE},
        HeaderCase{"third_dc_table",
                   [](const Bytes& j) {
                       // The table is well formed: one code of one bit for symbol 0, with
                       // identifier 2. Identifiers 7 and 15 are accepted with the one-component
                       // sample in TablesOfOtherClassesAreDcTables, so a high identifier is not in
                       // itself the reason for the refusal.
                       return insertSegment(
                           j, 0xDA, 0xC4,
                           {0x02, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
                   },
                   JPEG_E_HUFFMAN_TABLE},
        HeaderCase{"third_dqt",
                   [](const Bytes& j) {
                       // One byte for precision and identifier, then 64 values. Both inserted
                       // segments define table 0 again, so it is the number of segments that
                       // counts: the sample brings one and these make three.
                       Bytes q(65, 1);
                       q[0] = 0;
                       return insertSegment(insertSegment(j, 0xDA, 0xDB, q), 0xDA, 0xDB, q);
                   },
                   JPEG_E_THIRD_DQT},
        HeaderCase{"third_quantisation_table",
                   [](const Bytes& j) {
                       // Here there are just two segments, and the limit is reached through the
                       // number of tables instead.
                       Bytes q(65, 1);
                       q[0] = 2; // after the tables 0 and 1 of the first DQT
                       return insertSegment(j, 0xDA, 0xDB, q);
                   },
                   JPEG_E_THIRD_DQT},
        HeaderCase{"dqt_size",
                   [](const Bytes& j) { return insertSegment(j, 0xDA, 0xDB, Bytes(64, 1)); },
                   JPEG_E_DQT_SIZE},
        HeaderCase{"short_length",
                   [](const Bytes& j) {
                       Bytes out = j;
                       // A length of 1 cannot be right, because the length counts its own two
                       // bytes. The segment is spliced in by hand, straight after the two-byte
                       // start marker, so that the false length can be written as it is.
                       const Bytes bad = {0xFF, 0xE3, 0x00, 0x01};
                       out.insert(out.begin() + 2, bad.begin(), bad.end());
                       return out;
                   },
                   JPEG_E_SHORT_SEGMENT},
        HeaderCase{"end_before_scan",
                   [](const Bytes& j) { return Bytes(j.begin(), j.begin() + 40); },
                   JPEG_E_END_BEFORE_SCAN},
        HeaderCase{"eoi_before_scan",
                   [](const Bytes& j) {
                       // An end marker directly after the start marker. The whole file still
                       // follows it, so the decoder must stop at the marker and not search on for
                       // a scan.
                       Bytes out = j;
                       const Bytes eoi = {0xFF, 0xD9};
                       out.insert(out.begin() + 2, eoi.begin(), eoi.end());
                       return out;
                   },
                   JPEG_E_END_BEFORE_SCAN}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// A description the decoder cannot use (no size, no components, a band of
// no height) is answered once the headers are read, in that order, with the
// out fields filled, so that the caller sees what the file declared; no
// decoder is kept: everything obtained is given back in reverse order, the
// state is null, and decoding or ending it answers that there is none.
TEST(JpegDecoderInit, AnUnusableDescriptionFillsTheOutFieldsAndKeepsNothing) {
    EncodeOptions o;
    o.text = "plate 3";
    o.resolution = 2400;
    const Bytes colour = sample(3, 45, 37, o), grey = sample(1, 45, 37, o);
    // A scan header that lists no components, to agree with a frame that has none; 0, 63, 0 are
    // the usual baseline values for the coefficient range and bit positions.
    const Bytes noScan = {0, 0, 63, 0};
    // The case names give the order of the checks. Width 0 together with no components answers
    // JPEG_E_NO_SIZE, and no components answers before the scan's own list is compared with the
    // frame. The band height follows the factors even in a refusal: 0x22 gives 16, 0x11 gives 8
    // and 0x10 gives 0.
    const struct {
        const char* name;
        Bytes jpeg;
        int32_t code;
        uint32_t width, height, components, bandHeight;
    } cases[] = {
        {"width_0", replaceSegment(colour, 0xC0, frame(0, 37, {0x22, 0x11, 0x11})), JPEG_E_NO_SIZE,
         0, 37, 3, 16},
        {"height_0", replaceSegment(grey, 0xC0, frame(45, 0, {0x11})), JPEG_E_NO_SIZE, 45, 0, 1, 8},
        {"no_size_before_no_components",
         replaceSegment(replaceSegment(colour, 0xC0, frame(0, 37, {})), 0xDA, noScan),
         JPEG_E_NO_SIZE, 0, 37, 0, 0},
        {"no_components",
         replaceSegment(replaceSegment(colour, 0xC0, frame(45, 37, {})), 0xDA, noScan),
         JPEG_E_NO_COMPONENTS, 45, 37, 0, 0},
        {"no_components_before_the_scans_checks", replaceSegment(colour, 0xC0, frame(45, 37, {})),
         JPEG_E_NO_COMPONENTS, 45, 37, 0, 0},
        {"no_band", replaceSegment(grey, 0xC0, frame(45, 37, {0x10})), JPEG_E_NO_BAND, 45, 37, 1,
         0},
        // No frame at all: nothing is described.
        {"scan_before_any_frame", removeSegments(colour, 0xC0), JPEG_E_NO_SIZE, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Heap::reset();
        JpegDecodeParams p = block(c.jpeg);
        ASSERT_EQ(InitJPEGDecomp(&p), c.code);
        EXPECT_EQ(p.state, nullptr);
        EXPECT_EQ(Heap::outstanding(), 0u);
        EXPECT_TRUE(Heap::releasedInReverse());
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.components, c.components);
        // Interleaved means more than one component, so a frame that declares none reports 0 here.
        EXPECT_EQ(p.interleaved, c.components > 1 ? 1u : 0u);
        EXPECT_EQ(p.bandHeight, c.bandHeight);
        // The resolution and text survive because the own segment stands ahead of the frame and
        // has been read by the time the description is judged.
        EXPECT_EQ(p.xResNumerator, 2400u);
        EXPECT_EQ(p.yResDenominator, 1u);
        EXPECT_STREQ(p.text, "plate 3");
        EXPECT_EQ(p.colourKind, 4u);
        EXPECT_EQ(p.ownSegmentSeen, 1u);
        // A real buffer with room is supplied, so the refusal below is due to the missing state
        // and not to a lack of room.
        Bytes out(4096);
        p.output = out.data();
        p.outputRoom = static_cast<uint32_t>(out.size());
        EXPECT_EQ(DoJPEGDecomp(&p), JPEG_E_NO_STATE) << "never complete, nothing decoded";
        EXPECT_EQ(p.produced, 0u);
        EXPECT_EQ(TermJPEGDecomp(&p), JPEG_E_NO_STATE);
        EXPECT_EQ(Heap::outstanding(), 0u);
    }
}

// A header the decoder refuses still leaves the out fields describing what
// was read before it: the frame's size and components when the frame came
// first, the own segment's resolution and text. No decoder is kept.
TEST(JpegDecoderInit, AParseFailureFillsTheOutFieldsFromWhatWasRead) {
    EncodeOptions o;
    o.text = "plate 3";
    o.resolution = 2400;
    const Bytes colour = sample(3, 45, 37, o);
    // The foreign frame is 61x29 with one component, unlike the sample's 45x37 with three, so any
    // value taken from it by mistake would show. The refused sampling keeps the size and component
    // count but leaves the band height at 0, as it is not worked out for factors that are not
    // taken.
    const struct {
        const char* name;
        Bytes jpeg;
        int32_t code;
        uint32_t width, height, components, bandHeight;
    } cases[] = {
        {"progressive_after_the_frame", insertSegment(colour, 0xDA, 0xC2, frame(61, 29, {0x11})),
         JPEG_E_PROGRESSIVE, 45, 37, 3, 8},
        {"progressive_before_the_frame", insertSegment(colour, 0xC0, 0xC2, frame(61, 29, {0x11})),
         JPEG_E_PROGRESSIVE, 0, 0, 0, 0},
        {"sampling_2x1", replaceSegment(colour, 0xC0, frame(45, 37, {0x21, 0x11, 0x11})),
         JPEG_E_SAMPLING, 45, 37, 3, 0},
        {"arithmetic_after_the_frame", insertSegment(colour, 0xDA, 0xC9, frame(61, 29, {0x11})),
         JPEG_E_ARITHMETIC, 45, 37, 3, 8},
        {"arithmetic_before_the_frame", insertSegment(colour, 0xC0, 0xC9, frame(61, 29, {0x11})),
         JPEG_E_ARITHMETIC, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Heap::reset();
        JpegDecodeParams p = block(c.jpeg);
        ASSERT_EQ(InitJPEGDecomp(&p), c.code);
        EXPECT_EQ(p.state, nullptr);
        EXPECT_EQ(Heap::outstanding(), 0u);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.components, c.components);
        EXPECT_EQ(p.interleaved, c.components > 1 ? 1u : 0u);
        EXPECT_EQ(p.bandHeight, c.bandHeight);
        EXPECT_EQ(p.xResNumerator, 2400u);
        EXPECT_EQ(p.xResDenominator, 1u);
        EXPECT_EQ(p.yResNumerator, 2400u);
        EXPECT_EQ(p.yResDenominator, 1u);
        EXPECT_STREQ(p.text, "plate 3");
        EXPECT_EQ(p.colourKind, 4u);
        EXPECT_EQ(p.ownSegmentSeen, 1u);
        EXPECT_EQ(TermJPEGDecomp(&p), JPEG_E_NO_STATE);
    }
}

// A frame is too small only when both sides are below 9 pixels; one side
// below 9 decodes.
TEST(JpegDecoder, OnlyAFrameWithBothSidesBelow9IsTooSmall) {
    const struct {
        uint32_t components, width, height;
        bool taken;
    } cases[] = {{3, 16, 8, true}, {3, 8, 16, true}, {1, 9, 1, true},
                 {1, 1, 40, true}, {3, 8, 8, false}, {1, 1, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Heap::reset();
        const Image source = photo(c.width, c.height, c.components, 3);
        EncodeOptions o;
        o.level = 0;
        // Narrow colour images leave out the own segment: with all three
        // segments their headers pass the encoder's coded-output buffer.
        o.own = c.components == 3 && c.width < 15 ? 0 : 1;
        // The encoder takes the sizes that the decoder refuses, so 8x8 and 1x1 files exist to be
        // tested.
        const Encoded e = encode(source, o);
        ASSERT_EQ(e.result, JPEG_DONE);
        const Decoded d = decode(e.jpeg);
        if (!c.taken) {
            // EXPECT rather than ASSERT, so the memory check at the end of the loop still runs for
            // a refused frame.
            EXPECT_EQ(d.init, JPEG_E_TOO_SMALL);
        } else {
            ASSERT_EQ(d.result, JPEG_DONE);
            // The sizes must agree first, since a pixel difference means nothing between images of
            // different shape.
            ASSERT_EQ(d.image.pixels.size(), source.pixels.size());
            // The quantiser's and both colour conversions' error, and the
            // decoder's shortfall.
            EXPECT_LE(worstDifference(d.image, source), 7 + decoderShortfall(c.components));
        }
        EXPECT_EQ(Heap::outstanding(), 0u);
    }
}

// 0xC8 is a marker without a length: it is passed over, and the image
// decodes as without it.
TEST(JpegDecoder, MarkerC8HasNoLength) {
    const auto [jpeg, plain] = reference(3, 7);
    Bytes marked = jpeg;
    const Bytes bare = {0xFF, 0xC8};
    // Offset 2 is just behind the start marker. The next bytes begin another marker with 0xFF, so
    // a decoder that read a length here would take it as 65280 or more and skip the headers.
    marked.insert(marked.begin() + 2, bare.begin(), bare.end());
    Heap::reset();
    const Decoded d = decode(marked);
    EXPECT_EQ(d.init, plain.init);
    ASSERT_EQ(d.result, JPEG_DONE);
    EXPECT_EQ(d.image.pixels, plain.image.pixels);
    EXPECT_EQ(Heap::outstanding(), 0u);
}

// One component: a horizontal factor of 3 is refused, others decode as one
// block per MCU.
TEST(JpegDecoder, OneComponentWithAHorizontalFactorOf3IsRefused) {
    const auto [jpeg, plain] = reference(1, 5);
    // The high half is the horizontal factor, so 0x31, 0x32 and 0x33 are refused while 0x41 and
    // 0x14 are taken.
    for (uint8_t factors : {0x31, 0x33, 0x32, 0x22, 0x41, 0x14}) {
        SCOPED_TRACE(int(factors));
        Heap::reset();
        const Decoded d = decode(replaceSegment(jpeg, 0xC0, frame(45, 37, {factors})));
        if (factors >> 4 == 3) {
            EXPECT_EQ(d.init, JPEG_E_SAMPLING);
        } else {
            ASSERT_EQ(d.result, JPEG_DONE);
            // The coded data was written one block after another. Equal pixels therefore show that
            // the factors changed nothing; read as 2x2, the same blocks would land in other
            // places.
            EXPECT_EQ(d.image.pixels, plain.image.pixels);
        }
        EXPECT_EQ(Heap::outstanding(), 0u);
    }
}

// Sampling factors of 0: with every vertical factor 0 the band has no height
// and the decoder answers so once the headers are read; a horizontal factor
// of 0, or a vertical 0 beside a component with rows of blocks, is refused
// as a sampling the decoder cannot take. Neither keeps anything.
TEST(JpegDecoder, ZeroSamplingFactorsAreRefused) {
    const struct {
        const char* name;
        uint32_t components;
        // An initializer_list does not own its elements. The braced lists written in place here
        // live as long as cases does; a list taken from elsewhere could be left pointing at
        // nothing.
        std::initializer_list<uint8_t> factors;
        // Three components with every vertical factor 0 answer JPEG_E_SAMPLING, where one or two
        // answer JPEG_E_NO_BAND. For a single component, a horizontal factor of 0 or 3 is also
        // reported ahead of the missing band, as 0x00 and 0x30 show.
        int32_t code;
    } cases[] = {
        {"one_vertical_0", 1, {0x10}, JPEG_E_NO_BAND},
        {"one_vertical_0_wide", 1, {0x20}, JPEG_E_NO_BAND},
        {"one_horizontal_0", 1, {0x01}, JPEG_E_SAMPLING},
        {"one_both_0", 1, {0x00}, JPEG_E_SAMPLING},
        {"one_horizontal_3_vertical_0", 1, {0x30}, JPEG_E_SAMPLING},
        {"two_vertical_0", 2, {0x10, 0x20}, JPEG_E_NO_BAND},
        {"two_one_vertical_0", 2, {0x11, 0x10}, JPEG_E_SAMPLING},
        {"two_one_horizontal_0", 2, {0x11, 0x01}, JPEG_E_SAMPLING},
        {"three_vertical_0", 3, {0x10, 0x10, 0x10}, JPEG_E_SAMPLING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Heap::reset();
        // Two-component cases borrow the three-component sample and have its frame and scan
        // rewritten.
        Bytes jpeg = replaceSegment(sample(c.components == 1 ? 1 : 3, 45, 37), 0xC0,
                                    frame(45, 37, c.factors));
        // The scan must name the same components as the new frame: two entries, component 0 with
        // tables 0 and component 1 with tables 1, followed by 0, 63, 0.
        if (c.components == 2) jpeg = replaceSegment(jpeg, 0xDA, {2, 0, 0x00, 1, 0x11, 0, 63, 0});
        const Decoded d = decode(jpeg);
        EXPECT_EQ(d.init, c.code);
        EXPECT_EQ(d.params.state, nullptr);
        EXPECT_EQ(Heap::outstanding(), 0u);
    }
}

// A Huffman table of any class but 1 is a DC table, with any identifier.
TEST(JpegDecoder, TablesOfOtherClassesAreDcTables) {
    const auto [jpeg, plain] = reference(1, 5);
    // Table K.3 (luminance DC).
    const Bytes k3 = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0,  0,
                      0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // The high half is the class and the low half the identifier: class 2 with 0 and 15, class 15
    // with 0, class 0 with 7. Where such a table replaces the one the scan uses, the pixels stay
    // the same only if it holds the same codes, which is why a complete standard table is
    // inserted.
    for (uint8_t classAndId : {0x20, 0x2F, 0xF0, 0x07}) {
        SCOPED_TRACE(int(classAndId));
        Heap::reset();
        Bytes s = {classAndId};
        s.insert(s.end(), k3.begin(), k3.end());
        const Decoded d = decode(insertSegment(jpeg, 0xDA, 0xC4, s));
        ASSERT_EQ(d.result, JPEG_DONE);
        EXPECT_EQ(d.image.pixels, plain.image.pixels);
        EXPECT_EQ(Heap::outstanding(), 0u);
    }
}

// Two-component frames: subsampled ones are taken, except with a largest
// horizontal factor of 3 or one the rows cannot be built from.
TEST(JpegDecoder, TwoComponentSamplingIsTakenUnlessTheRowsCannotBeBuilt) {
    const struct {
        std::initializer_list<uint8_t> factors;
        bool taken;
    } cases[] = {{{0x22, 0x11}, true},  {{0x22, 0x22}, true},  {{0x12, 0x11}, true},
                 {{0x31, 0x11}, false}, {{0x41, 0x11}, false}, {{0x44, 0x34}, false}};
    for (const auto& c : cases) {
        Heap::reset();
        const Bytes scan = {2, 0, 0x00, 1, 0x11, 0, 63, 0};
        const Decoded d = decode(replaceSegment(
            replaceSegment(sample(3, 45, 37), 0xC0, frame(45, 37, c.factors)), 0xDA, scan));
        SCOPED_TRACE(std::to_string(*c.factors.begin()));
        if (c.taken) {
            // Just the sampling verdict is checked. The coded data still belongs to a
            // three-component image, so decoding it as two components gives nothing to compare.
            EXPECT_NE(d.init, JPEG_E_SAMPLING);
        } else {
            EXPECT_EQ(d.init, JPEG_E_SAMPLING);
        }
        EXPECT_EQ(Heap::outstanding(), 0u);
    }
}

TEST(JpegDecoder, PiecesOfAnySizeAndTheCallbacksGiveTheSameRows) {
    for (uint32_t components : {1u, 3u, 4u}) {
        SCOPED_TRACE(components);
        const Bytes jpeg = sample(components, 61, 29);
        const Decoded whole = decode(jpeg);
        ASSERT_EQ(whole.result, JPEG_DONE);
        // Checked against the true size, so that the comparisons below cannot pass on two equally
        // short images.
        ASSERT_EQ(whole.image.pixels.size(), 61u * 29 * components);
        // Pairs of input and output piece sizes, with SIZE_MAX leaving that side uncut. Single
        // bytes split every marker and length between calls. 13 divides none of the row lengths
        // 61, 183 and 244, so output pieces end inside rows.
        for (auto [in, out] :
             {std::pair<size_t, size_t>{1, SIZE_MAX}, {SIZE_MAX, 1}, {1, 1}, {97, 13}}) {
            DecodeOptions o;
            o.inPiece = in;
            o.outPiece = out;
            const Decoded pieces = decode(jpeg, o);
            EXPECT_EQ(pieces.result, JPEG_DONE) << in << " " << out;
            EXPECT_EQ(pieces.image.pixels, whole.image.pixels) << in << " " << out;
        }
        DecodeOptions o;
        o.callbacks = true;
        o.inPiece = 5;
        const Decoded called = decode(jpeg, o);
        EXPECT_EQ(called.result, JPEG_DONE);
        EXPECT_EQ(called.image.pixels, whole.image.pixels);
    }
}

TEST(JpegDecoder, AcceptsRestartMarkersWithTheWrongNumber) {
    const Bytes jpeg = sample(3, 200, 16); // 25 MCUs per row: restart markers inside rows
    Bytes renumbered = jpeg;
    size_t found = 0;
    // The bound is written as i + 1 < size and not i < size - 1, which would wrap round for empty
    // data.
    for (size_t i = 0; i + 1 < renumbered.size(); ++i)
        if (renumbered[i] == 0xFF && renumbered[i + 1] >= 0xD0 && renumbered[i + 1] <= 0xD7) {
            // Every restart marker gets number 5, whatever its place in the cycle of 0 to 7.
            renumbered[i + 1] = 0xD5;
            ++found;
        }
    // Without a marker to renumber, the comparison would pass without testing anything.
    ASSERT_GT(found, 0u);
    const Decoded a = decode(jpeg), b = decode(renumbered);
    ASSERT_EQ(b.result, JPEG_DONE);
    EXPECT_EQ(a.image.pixels, b.image.pixels);
}

TEST(JpegDecoder, InversionFollowsTheInvertField) {
    const Image source = photo(30, 20, 1, 3);
    const Bytes jpeg = encode(source).jpeg;
    DecodeOptions o;
    const Decoded plain = decode(jpeg, o);
    o.invert = 1;
    const Decoded flipped = decode(jpeg, o);
    ASSERT_EQ(plain.result, JPEG_DONE);
    ASSERT_EQ(flipped.result, JPEG_DONE);
    // Inversion is 255 minus the value for each byte, so a pair such as 10 and 245 must come from
    // the same place in both images.
    for (size_t i = 0; i < plain.image.pixels.size(); ++i)
        ASSERT_EQ(plain.image.pixels[i], 255 - flipped.image.pixels[i]) << i;
}

// Returns 1 to go on and 0 to cancel. The value behind a must be at most 8 on the first call and
// above 8 on the second, or the count of 2 that the test expects would not come out.
int16_t cancelAfterFirst(int32_t event, void* a, void*, void* user) {
    EXPECT_EQ(event, JPEG_EVENT_PROGRESS);
    ++*static_cast<int*>(user);
    return *static_cast<uint32_t*>(a) > 8 ? 0 : 1;
}

TEST(JpegDecoder, AProgressCallbackBelow1CancelsForGood) {
    Heap::reset();
    const Bytes jpeg = sample(3, 40, 40);
    JpegDecodeParams p = block(jpeg);
    int calls = 0;
    p.progressCallback = cancelAfterFirst;
    p.progressUser = &calls;
    ASSERT_EQ(InitJPEGDecomp(&p), JPEG_OK);
    // Room for the whole image, so the decoder cannot stop for lack of space before the callback
    // cancels it.
    Bytes out(40 * 40 * 3);
    p.output = out.data();
    p.outputRoom = static_cast<uint32_t>(out.size());
    EXPECT_EQ(DoJPEGDecomp(&p), JPEG_E_CANCELLED);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(DoJPEGDecomp(&p), JPEG_E_CANCELLED);
    // Still 2: the second call answers from the remembered cancellation without asking the
    // callback again. The decoder must still be ended to give its memory back.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(TermJPEGDecomp(&p), JPEG_OK);
    EXPECT_EQ(Heap::outstanding(), 0u);
}

// Room with no output buffer is no room: nothing is written and the rows
// wait for a call that brings a buffer.
TEST(JpegDecoder, RoomWithoutAnOutputBufferIsNoRoom) {
    Heap::reset();
    const Bytes jpeg = sample(1, 40, 40);
    JpegDecodeParams p = block(jpeg);
    ASSERT_EQ(InitJPEGDecomp(&p), JPEG_OK);
    p.output = nullptr;
    p.outputRoom = 40 * 40;
    ASSERT_EQ(DoJPEGDecomp(&p), 0);
    EXPECT_EQ(p.produced, 0u);
    Bytes out(40 * 40);
    // The room set earlier is left as it was, and the pointer is the one thing that changes
    // between the two calls.
    p.output = out.data();
    ASSERT_EQ(DoJPEGDecomp(&p), 0);
    EXPECT_GT(p.produced, 0u);
    EXPECT_EQ(TermJPEGDecomp(&p), JPEG_OK);
    EXPECT_EQ(Heap::outstanding(), 0u);
}

// Lets decoding run until the test sets the flag, so the moment of cancelling is chosen from
// outside.
int16_t cancelWhenArmed(int32_t, void*, void*, void* user) {
    return *static_cast<bool*>(user) ? 0 : 1;
}

// consumed and produced tell what the last call took and wrote: a call that
// is refused at once (no state, wrong tag, cancelled) tells 0 for both, not
// what the call before it did.
TEST(JpegDecoder, ACallRefusedAtOnceTakesAndWritesNothing) {
    Heap::reset();
    const Bytes jpeg = sample(1, 40, 40);
    JpegDecodeParams p = block(jpeg);
    bool armed = false;
    p.progressCallback = cancelWhenArmed;
    p.progressUser = &armed;
    ASSERT_EQ(InitJPEGDecomp(&p), JPEG_OK);
    Bytes out(40 * 40);
    p.output = out.data();
    // Room for 3 of the 8 rows in the first band, which leaves 5 decoded rows waiting inside the
    // decoder.
    p.outputRoom = 3 * 40;
    ASSERT_EQ(DoJPEGDecomp(&p), 0);
    ASSERT_EQ(p.produced, 3u * 40);
    ASSERT_GT(p.consumed, 0u);
    const auto expectNothing = [&p] {
        EXPECT_EQ(p.consumed, 0u);
        EXPECT_EQ(p.produced, 0u);
    };

    // The real pointer is kept aside and must be put back, since without it the decoder could be
    // neither continued nor ended.
    JpegDecoder* const decoder = p.state;
    uint32_t notADecoder[64] = {};
    p.state = reinterpret_cast<JpegDecoder*>(notADecoder);
    EXPECT_EQ(DoJPEGDecomp(&p), JPEG_E_WRONG_TAG);
    expectNothing();
    p.state = decoder;

    // The rows still pending go out before the next band is decoded and
    // the progress callback cancels.
    armed = true;
    p.output = out.data() + 3 * 40;
    // Ten rows of room is more than the 5 still waiting, so the call has to go on to the next
    // band, where the armed callback cancels.
    p.outputRoom = 10 * 40;
    ASSERT_EQ(DoJPEGDecomp(&p), JPEG_E_CANCELLED);
    // The call that meets the cancellation did work first and reports it; just the calls after it
    // report 0 for both.
    ASSERT_GT(p.produced + p.consumed, 0u);
    EXPECT_EQ(DoJPEGDecomp(&p), JPEG_E_CANCELLED);
    expectNothing();

    ASSERT_EQ(TermJPEGDecomp(&p), JPEG_OK);
    // Non-zero values are planted so that the zeros found afterwards must have been written by the
    // refused call.
    p.consumed = p.produced = 1;
    EXPECT_EQ(DoJPEGDecomp(&p), JPEG_E_NO_STATE);
    expectNothing();
    EXPECT_EQ(Heap::outstanding(), 0u);
}

struct MarkerLog {
    std::vector<uint32_t> markers;
    Bytes ownSegment;
    bool scribble = false; // the callback writes over the bytes it is given
};

// Serves two kinds of event. For a marker it records the code and asks for the contents of 0xEA
// alone; any other event is taken to be that delivery, with the segment length behind a and the
// bytes behind b.
int16_t logMarkers(int32_t event, void* a, void* b, void* user) {
    auto* log = static_cast<MarkerLog*>(user);
    if (event == JPEG_EVENT_MARKER) {
        log->markers.push_back(*static_cast<uint32_t*>(a));
        return *static_cast<uint32_t*>(a) == 0xEA ? JPEG_MARKER_WANT_DATA : 0;
    }
    const uint32_t length = *static_cast<uint32_t*>(a);
    const auto* bytes = static_cast<const uint8_t*>(b);
    // The length counts its own two bytes, which are not handed over, so length - 2 bytes are
    // there. They are logged before scribbling wipes them.
    log->ownSegment.assign(bytes, bytes + length - 2);
    if (log->scribble) std::memset(b, 0, length - 2);
    return 0;
}

TEST(JpegDecoder, OffersEverySegmentToTheMarkerCallback) {
    EncodeOptions o;
    o.text = "x";
    const Bytes jpeg = sample(3, 20, 20, o);
    JpegDecodeParams p = block(jpeg);
    MarkerLog log;
    p.markerCallback = logMarkers;
    p.markerUser = &log;
    // Init alone is enough, since it reads the headers up to and including the scan header, 0xDA,
    // the last marker in the list.
    ASSERT_EQ(InitJPEGDecomp(&p), JPEG_OK);
    TermJPEGDecomp(&p);
    EXPECT_EQ(log.markers,
              (std::vector<uint32_t>{0xE0, 0xED, 0xEE, 0xEA, 0xDD, 0xC0, 0xC4, 0xDB, 0xDA}));
    // Guards the slice of seven bytes in the next check.
    ASSERT_GE(log.ownSegment.size(), 7u);
    EXPECT_EQ(std::string(log.ownSegment.begin(), log.ownSegment.begin() + 7), "Corvane");

    // The callback is given a copy of the segment: writing over it leaves
    // the caller's input as it was.
    const Bytes before = jpeg;
    MarkerLog scribbler;
    scribbler.scribble = true;
    JpegDecodeParams q = block(jpeg);
    q.markerCallback = logMarkers;
    q.markerUser = &scribbler;
    ASSERT_EQ(InitJPEGDecomp(&q), JPEG_OK);
    TermJPEGDecomp(&q);
    EXPECT_EQ(jpeg, before);
}

TEST(JpegDecoder, DamagedOrCutDataEndWithoutHarm) {
    const Bytes jpeg = sample(3, 64, 64);
    // One cut falls in the middle of the file, the other takes the last three bytes and with them
    // the end marker.
    for (size_t cut : {jpeg.size() / 2, jpeg.size() - 3}) {
        const Bytes shorter(jpeg.begin(), jpeg.begin() + cut);
        const Decoded buffered = decode(shorter);
        EXPECT_NE(buffered.result, JPEG_DONE);
        DecodeOptions o;
        o.callbacks = true;
        const Decoded called = decode(shorter, o);
        // Through the callback, running dry means waiting for more, so the answer stays JPEG_OK,
        // while with the data in the block the same cut must merely not be reported as done.
        EXPECT_EQ(called.result, JPEG_OK) << "a cut file through the callback is never complete";
        EXPECT_LT(called.image.pixels.size(), 64u * 64 * 3);
    }
    Bytes garbled = jpeg;
    // Every seventh byte from one third on is changed, up to but not including the last two. XOR
    // with a value other than 0 is sure to alter the byte.
    for (size_t i = jpeg.size() / 3; i < jpeg.size() - 2; i += 7)
        garbled[i] ^= 0x5A;
    const Decoded d = decode(garbled);
    // No particular code is expected, since damaged data may decode to something or be refused.
    // The bound is that no more than one image's worth of bytes comes out.
    EXPECT_LE(d.image.pixels.size(), 64u * 64 * 3);
}

// A source that has delivered `available` bytes so far.
struct GrowingSource {
    // Must stay the first member. The input and output callbacks are given no user pointer of
    // their own and turn their context into a GrowingSource, which works because the block lies at
    // the start of this structure.
    JpegDecodeParams params{};
    const Bytes* jpeg = nullptr;
    size_t available = 0, pos = 0;
    Bytes out;
};

// Hands over at most the bytes asked for and writes the true number back to the count. Once
// available is used up it answers success with a count of 0, which tells the decoder to wait. A
// rewind starts the reading again from the first byte.
int16_t growingInput(int32_t event, void* a, void* b, void* context) {
    auto* s = static_cast<GrowingSource*>(context);
    if (event == JPEG_EVENT_REWIND) {
        s->pos = 0;
        return 0;
    }
    auto* count = static_cast<uint32_t*>(a);
    // pos cannot pass available, because each read is capped by the difference and the tests only
    // ever raise available; otherwise the subtraction would wrap round.
    const size_t n = std::min<size_t>(*count, s->available - s->pos);
    std::memcpy(b, s->jpeg->data() + s->pos, n);
    s->pos += n;
    *count = static_cast<uint32_t>(n);
    return 0;
}

int16_t growingOutput(int32_t, void* a, void* b, void* context) {
    auto* s = static_cast<GrowingSource*>(context);
    const auto* bytes = static_cast<const uint8_t*>(b);
    s->out.insert(s->out.end(), bytes, bytes + *static_cast<uint32_t*>(a));
    return 0;
}

TEST(JpegDecoder, ACallbackWithNoMoreDataIsWaitedForNotTakenAsTheEnd) {
    const Bytes jpeg = sample(3, 64, 64);
    const Decoded whole = decode(jpeg);
    ASSERT_EQ(whole.result, JPEG_DONE);
    GrowingSource s;
    s.jpeg = &jpeg;
    // Half the file is enough for Init to read the headers and for some rows, but not for the
    // whole image.
    s.available = jpeg.size() / 2;
    JpegDecodeParams& p = s.params;
    p.allocFn = &Heap::alloc;
    p.freeFn = &Heap::release;
    p.inputCallback = growingInput;
    p.outputCallback = growingOutput;
    ASSERT_EQ(InitJPEGDecomp(&p), JPEG_OK);
    EXPECT_EQ(DoJPEGDecomp(&p), JPEG_OK);
    EXPECT_GT(p.consumed, 0u);
    EXPECT_LT(s.out.size(), whole.image.pixels.size());
    EXPECT_EQ(DoJPEGDecomp(&p), JPEG_OK) << "still waiting";
    // Nothing new has arrived, so the repeated call takes no bytes.
    EXPECT_EQ(p.consumed, 0u);
    // The rest arrives: decoding goes on from where it waited.
    s.available = jpeg.size();
    int32_t rc = JPEG_OK;
    // The limit of 10 calls turns a decoder that keeps waiting into a failed check instead of an
    // endless loop.
    for (int calls = 0; calls < 10 && rc == JPEG_OK; ++calls)
        rc = DoJPEGDecomp(&p);
    EXPECT_EQ(rc, JPEG_DONE);
    // Equal output shows that no row was lost or repeated across the wait.
    EXPECT_EQ(s.out, whole.image.pixels);
    EXPECT_EQ(TermJPEGDecomp(&p), JPEG_OK);
}

int16_t failOutputOnce(int32_t, void* a, void* b, void* context) {
    auto* s = static_cast<GrowingSource*>(context);
    // Here available is no byte count but a switch: at 0 the output refuses, at any other value it
    // appends the rows. For this callback a result of 1 means failure, the reverse of the progress
    // callbacks above, where 0 cancels.
    if (s->available == 0) return 1;
    return growingOutput(0, a, b, context);
}

TEST(JpegDecoder, AFailureOtherThanCancellingLetsALaterCallTryAgain) {
    const Bytes jpeg = sample(3, 40, 40);
    const Decoded whole = decode(jpeg);
    ASSERT_EQ(whole.result, JPEG_DONE);
    GrowingSource s;
    s.jpeg = &jpeg;
    JpegDecodeParams& p = s.params;
    p.allocFn = &Heap::alloc;
    p.freeFn = &Heap::release;
    p.input = jpeg.data();
    p.inputCount = static_cast<uint32_t>(jpeg.size());
    p.outputCallback = failOutputOnce;
    ASSERT_EQ(InitJPEGDecomp(&p), JPEG_OK);
    // The refused rows were not appended, so s.out is still empty after this call.
    EXPECT_EQ(DoJPEGDecomp(&p), JPEG_E_OUTPUT);
    s.available = 1; // the output takes rows again
    int32_t rc = JPEG_OK;
    for (int calls = 0; calls < 10 && rc == JPEG_OK; ++calls)
        rc = DoJPEGDecomp(&p);
    EXPECT_EQ(rc, JPEG_DONE);
    // The rows that were refused must be offered again, or the collected output would have a gap
    // at its start.
    EXPECT_EQ(s.out, whole.image.pixels);
    EXPECT_EQ(TermJPEGDecomp(&p), JPEG_OK);
}

// Each request of Init fails in turn, with the data in the block and through
// the input callback, until Init succeeds: a failed Init, and Term after a
// successful one, give every block back in the reverse order of obtaining.
TEST(JpegDecoder, AFailedAllocationReleasesEverythingInReverse) {
    const Bytes jpeg = sample(3, 30, 30);
    for (bool callbacks : {false, true}) {
        SCOPED_TRACE(callbacks ? "input callback" : "input in the block");
        bool succeeded = false;
        // failAt chooses which request fails, counted from 0. If Init made five requests, rounds 0
        // to 4 would fail and round 5 would succeed and end the loop.
        for (int failAt = 0; failAt < 100 && !succeeded; ++failAt) {
            SCOPED_TRACE(failAt);
            Heap::reset(failAt);
            // A fresh source each round, so the read position and the block are back at zero and
            // nothing carries over from the failed Init.
            GrowingSource s;
            s.jpeg = &jpeg;
            s.available = jpeg.size();
            JpegDecodeParams& p = s.params;
            p.allocFn = &Heap::alloc;
            p.freeFn = &Heap::release;
            if (callbacks) {
                p.inputCallback = growingInput;
            } else {
                p.input = jpeg.data();
                p.inputCount = static_cast<uint32_t>(jpeg.size());
            }
            const int32_t rc = InitJPEGDecomp(&p);
            if (rc == JPEG_OK) {
                EXPECT_EQ(TermJPEGDecomp(&p), JPEG_OK);
                succeeded = true;
            } else {
                EXPECT_EQ(rc, JPEG_E_ALLOCATION);
                EXPECT_EQ(p.state, nullptr);
            }
            EXPECT_EQ(Heap::outstanding(), 0u);
            EXPECT_TRUE(Heap::releasedInReverse());
        }
        // Fails if Init did not get through within 100 rounds, so the loop cannot end without
        // having covered every request.
        EXPECT_TRUE(succeeded);
    }
    // Clears the failure still set from the last round, so it cannot strike an allocation in a
    // later test.
    Heap::reset();
}

} // namespace
} // namespace jpegtest
