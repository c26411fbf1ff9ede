// The decoder against libjpeg-turbo: baseline files that cjpeg wrote decode
// close to djpeg's integer DCT (see expectNearDjpeg), and the files the decoder does
// not take are refused with their codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "support/jpeg_test_support.h"

namespace jpegtest {
namespace {

struct Variant {
    const char* name;
    uint32_t components;
    std::vector<std::string> options; // of cjpeg
};

class DecoderOracle : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        if (!haveTool("cjpeg") || !haveTool("djpeg"))
            GTEST_SKIP() << "cjpeg and djpeg are not on PATH";
    }

    // Writes the source image, compresses it with cjpeg, and returns the file.
    Bytes compress(const Image& source, const std::vector<std::string>& options) {
        const auto pnm = dir_.path() / "source.pnm";
        const auto jpg = dir_.path() / "source.jpg";
        writePnm(pnm, source);
        std::vector<std::string> args = {"cjpeg"};
        if (baseline_) args.push_back("-baseline");
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-outfile", jpg.string(), pnm.string()});
        std::string errors;
        EXPECT_EQ(runTool(args, &errors), 0) << errors;
        return readFile(jpg);
    }

    Image reference(const Bytes& jpeg) {
        const auto jpg = dir_.path() / "ref.jpg";
        const auto out = dir_.path() / "ref.pnm";
        writeFile(jpg, jpeg);
        std::string errors;
        EXPECT_EQ(runTool({"djpeg", "-nosmooth", "-dct", "int", "-pnm", "-outfile", out.string(),
                           jpg.string()},
                          &errors),
                  0)
            << errors;
        return readPnm(out);
    }

    // A file djpeg refuses is refused by our decoder too, with `code`, and
    // everything it obtained is given back.
    void expectRefusedAsDjpegRefusesIt(const Bytes& jpeg, int32_t code) {
        const auto jpg = dir_.path() / "refused.jpg";
        const auto out = dir_.path() / "refused.pnm";
        writeFile(jpg, jpeg);
        std::string errors;
        EXPECT_NE(runTool({"djpeg", "-outfile", out.string(), jpg.string()}, &errors), 0);
        Heap::reset();
        const Decoded ours = decode(jpeg);
        EXPECT_EQ(ours.init, code);
        EXPECT_EQ(Heap::outstanding(), 0u);
    }

    TempDir dir_;
    bool baseline_ = true;
};

// Our samples beside djpeg's: its integer transform rounds to within about a
// level of the exact one, and its colour conversion rounds where ours rounds
// down; beyond those two levels, the decoder's shortfall.
void expectNearDjpeg(const Image& ours, const Image& djpeg, bool grey) {
    ASSERT_EQ(ours.pixels.size(), djpeg.pixels.size());
    Image read = ours;
    // Grey leaves the decoder inverted, as the image file library reads it.
    if (grey)
        for (uint8_t& v : read.pixels)
            v = static_cast<uint8_t>(255 - v);
    const uint32_t kind = grey ? 1 : 3;
    EXPECT_LE(worstDifference(read, djpeg), decoderShortfall(kind) + 2);
    EXPECT_LE(meanDifference(read, djpeg), decoderMeanShortfall(kind));
}

TEST_P(DecoderOracle, DecodesNearTheIntegerDct) {
    const Variant& v = GetParam();
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{123, 77}, {64, 48}, {17, 300}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const Image source = photo(w, h, v.components, w + h);
        const Bytes jpeg = compress(source, v.options);
        const Image expected = reference(jpeg);
        const Decoded ours = decode(jpeg);
        ASSERT_TRUE(ours.init == JPEG_OK || ours.init == JPEG_E_NO_RESOLUTION) << ours.init;
        ASSERT_EQ(ours.result, JPEG_DONE);
        EXPECT_EQ(ours.params.bandHeight,
                  std::string(v.name).find("420") != std::string::npos ? 16u : 8u);
        ASSERT_EQ(ours.image.width, expected.width);
        ASSERT_EQ(ours.image.height, expected.height);
        ASSERT_EQ(ours.image.components, expected.components);
        expectNearDjpeg(ours.image, expected, v.components == 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cjpeg, DecoderOracle,
    ::testing::Values(Variant{"grey", 1, {"-grayscale", "-quality", "85"}},
                      Variant{"grey_restarts", 1, {"-grayscale", "-restart", "1"}},
                      Variant{"colour_444", 3, {"-sample", "1x1", "-quality", "90"}},
                      Variant{"colour_420", 3, {"-sample", "2x2", "-quality", "75"}},
                      Variant{"colour_420_restarts", 3, {"-sample", "2x2", "-restart", "3B"}},
                      Variant{"colour_444_low_quality", 3, {"-sample", "1x1", "-quality", "20"}}),
    [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

struct Refusal {
    const char* name;
    uint32_t components;
    std::vector<std::string> options;
    int32_t code;
};

class DecoderRefusal : public DecoderOracle {};

TEST_F(DecoderRefusal, FramesOtherThanBaselineAndOtherSamplingsAreRefused) {
    const Refusal cases[] = {
        {"progressive", 3, {"-progressive"}, JPEG_E_PROGRESSIVE},
        {"sampling_2x1", 3, {"-sample", "2x1"}, JPEG_E_SAMPLING},
        {"sampling_1x2", 3, {"-sample", "1x2"}, JPEG_E_SAMPLING},
        {"arithmetic", 3, {"-arithmetic"}, JPEG_E_ARITHMETIC},
    };
    baseline_ = false;
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        Heap::reset();
        const Bytes jpeg = compress(photo(40, 40, c.components, 1), c.options);
        if (jpeg.empty()) continue; // this cjpeg cannot write the variant
        const Decoded ours = decode(jpeg);
        EXPECT_EQ(ours.init, c.code);
        EXPECT_EQ(Heap::outstanding(), 0u);
    }
    // Without -baseline a low quality needs 16-bit quantisation tables.
    const Decoded wide = decode(compress(photo(40, 40, 3, 2), {"-quality", "5"}));
    EXPECT_TRUE(wide.init == JPEG_E_DQT_SIZE || wide.init == JPEG_E_EXTENDED) << wide.init;
}

// Files with optimised Huffman tables, from cjpeg and from ImageMagick, at
// several sizes and qualities: every one decodes as djpeg decodes it.
TEST_F(DecoderRefusal, OptimisedTablesDecodeAsDjpegDoes) {
    const struct {
        const char* tool;
        uint32_t components;
        uint32_t width, height;
        const char* quality;
    } cases[] = {
        {"cjpeg", 1, 96, 64, "30"},    {"cjpeg", 3, 104, 64, "42"},
        {"cjpeg", 3, 200, 120, "90"},  {"cjpeg", 1, 333, 41, "95"},
        {"convert", 3, 64, 48, "90"},  {"convert", 3, 257, 131, "90"},
        {"convert", 3, 640, 32, "75"}, {"convert", 3, 123, 77, "98"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height) + " q" + c.quality);
        if (!haveTool(c.tool)) {
            ADD_FAILURE() << c.tool << " is not on PATH";
            continue;
        }
        const Image source = photo(c.width, c.height, c.components, c.width * 7 + c.height);
        Bytes jpeg;
        if (std::string(c.tool) == "cjpeg") {
            jpeg = compress(source, {"-optimize", "-quality", c.quality});
        } else {
            const auto pnm = dir_.path() / "magick.pnm";
            const auto jpg = dir_.path() / "magick.jpg";
            writePnm(pnm, source);
            std::string errors;
            ASSERT_EQ(runTool({"convert", pnm.string(), "-quality", c.quality, "-sampling-factor",
                               "1x1", jpg.string()},
                              &errors),
                      0)
                << errors;
            jpeg = readFile(jpg);
        }
        const Decoded ours = decode(jpeg);
        ASSERT_TRUE(ours.init == JPEG_OK || ours.init == JPEG_E_NO_RESOLUTION) << ours.init;
        ASSERT_EQ(ours.result, JPEG_DONE);
        const Image expected = reference(jpeg);
        expectNearDjpeg(ours.image, expected, c.components == 1);
    }
}

// The quantisation tables of a file's DQT segments, 65 bytes each
// (identifier, then 64 values).
std::vector<Bytes> quantisationTables(const Bytes& jpeg) {
    std::vector<Bytes> tables;
    for (const Segment& s : segments(jpeg))
        if (s.marker == 0xDB)
            for (size_t at = 0; at + 65 <= s.payload.size(); at += 65)
                tables.emplace_back(s.payload.begin() + at, s.payload.begin() + at + 65);
    return tables;
}

// A DQT segment that redefines a table already held replaces it, as djpeg
// takes it: a stale table 0 before cjpeg's own; a first segment holding a
// stale table 0 and the real table 1, then the real table 0 on its own.
TEST_F(DecoderRefusal, ARedefinedQuantisationTableReplacesTheOneHeld) {
    Bytes stale(65, 1); // all quantisers 1: coefficients read far too small
    stale[0] = 0;
    const Bytes grey = compress(photo(64, 48, 1, 5), {"-grayscale", "-quality", "80"});
    const Bytes colour = compress(photo(64, 48, 3, 5), {"-sample", "1x1", "-quality", "80"});
    const std::vector<Bytes> tables = quantisationTables(colour);
    ASSERT_EQ(tables.size(), 2u);
    ASSERT_EQ(tables[0][0], 0);
    ASSERT_EQ(tables[1][0], 1);
    Bytes pair = stale;
    pair.insert(pair.end(), tables[1].begin(), tables[1].end());
    const Bytes colourEdited = insertSegment(
        insertSegment(removeSegments(colour, 0xDB), 0xDA, 0xDB, pair), 0xDA, 0xDB, tables[0]);
    const struct {
        const char* name;
        Bytes original, edited;
    } cases[] = {
        {"grey: 65 then 65", grey, insertSegment(grey, 0xDB, 0xDB, stale)},
        {"colour: 130 then 65", colour, colourEdited},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Heap::reset();
        ASSERT_EQ(quantisationTables(c.edited).size(), quantisationTables(c.original).size() + 1);
        const Image expected = reference(c.edited);
        // The edited file is the original one to djpeg.
        EXPECT_EQ(expected.pixels, reference(c.original).pixels);
        const Decoded ours = decode(c.edited);
        ASSERT_TRUE(ours.init == JPEG_OK || ours.init == JPEG_E_NO_RESOLUTION) << ours.init;
        ASSERT_EQ(ours.result, JPEG_DONE);
        expectNearDjpeg(ours.image, expected, expected.components == 1);
        EXPECT_EQ(Heap::outstanding(), 0u);
    }
}

// The payload of a file's first segment with this marker.
Bytes segmentPayload(const Bytes& jpeg, uint8_t marker) {
    for (const Segment& s : segments(jpeg))
        if (s.marker == marker) return s.payload;
    ADD_FAILURE() << "no segment " << int(marker);
    return {};
}

// A scan must list its components in the frame's order: one that does not
// (here the frame's chroma entries swapped, the scan unchanged) is refused,
// as djpeg refuses it, not decoded with its blocks in the wrong planes.
TEST_F(DecoderRefusal, AScanOutOfTheFramesOrderIsRefused) {
    const Bytes colour = compress(photo(64, 48, 3, 5), {"-sample", "1x1", "-quality", "80"});
    Bytes frame = segmentPayload(colour, 0xC0);
    ASSERT_EQ(frame.size(), 6u + 3 * 3);
    std::swap_ranges(frame.begin() + 9, frame.begin() + 12, frame.begin() + 12);
    expectRefusedAsDjpegRefusesIt(replaceSegment(colour, 0xC0, frame), JPEG_E_SAMPLING);
}

// A scan that names a table identifier no table was declared with (only
// one of that kind held) is refused, as djpeg refuses it, not decoded
// through the table that is held.
TEST_F(DecoderRefusal, AScanNamingATableNeverDeclaredIsRefused) {
    const Bytes grey = compress(photo(64, 48, 1, 5), {"-grayscale", "-quality", "80"});
    Bytes sos = segmentPayload(grey, 0xDA);
    ASSERT_EQ(sos[0], 1);
    sos[2] = 0x11; // DC and AC table 1: never declared
    expectRefusedAsDjpegRefusesIt(replaceSegment(grey, 0xDA, sos), JPEG_E_HUFFMAN_TABLE);
}

namespace {
// Bits of entropy-coded data, most significant first, with 0xFF stuffed.
class BitWriter {
public:
    void put(uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) {
            acc_ = static_cast<uint8_t>(acc_ << 1 | ((code >> i) & 1));
            if (++used_ == 8) flush();
        }
    }
    Bytes finish() {
        while (used_ != 0)
            put(1, 1);
        return std::move(out_);
    }

private:
    void flush() {
        out_.push_back(acc_);
        if (acc_ == 0xFF) out_.push_back(0);
        acc_ = 0;
        used_ = 0;
    }
    Bytes out_;
    uint8_t acc_ = 0;
    int used_ = 0;
};

void segment(Bytes& out, uint8_t marker, const Bytes& payload) {
    const size_t length = payload.size() + 2;
    out.insert(out.end(), {0xFF, marker, uint8_t(length >> 8), uint8_t(length)});
    out.insert(out.end(), payload.begin(), payload.end());
}

// A grey 32 by 24 image whose AC table has two codes of 2 bits and then
// codes of 8, 12 and 16 bits that all begin with the bits 10 (the end of
// block among the 16-bit ones), with coefficients that use every code.
Bytes longCodeJpeg() {
    const uint8_t counts[16] = {0, 2, 0, 0, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 6};
    const uint8_t acSymbols[16] = {0x01, 0x02, 0x11, 0x03, 0xF0, 0x21, 0x04, 0x12,
                                   0x31, 0x05, 0x00, 0x13, 0x22, 0x41, 0x06, 0x14};
    uint32_t acCode[256] = {};
    int acLength[256] = {};
    uint32_t code = 0;
    for (int length = 1, k = 0; length <= 16; ++length, code <<= 1)
        for (int i = 0; i < counts[length - 1]; ++i, ++code, ++k) {
            acCode[acSymbols[k]] = code;
            acLength[acSymbols[k]] = length;
        }
    Bytes jpeg = {0xFF, 0xD8};
    Bytes dqt = {0x00};
    for (int i = 0; i < 64; ++i)
        dqt.push_back(static_cast<uint8_t>(2 + i / 8));
    segment(jpeg, 0xDB, dqt);
    segment(jpeg, 0xC0, {8, 0, 24, 0, 32, 1, 1, 0x11, 0});
    // DC: categories 0 ("0") and 1 ("10").
    segment(jpeg, 0xC4, {0x00, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    Bytes dht = {0x10};
    dht.insert(dht.end(), counts, counts + 16);
    dht.insert(dht.end(), acSymbols, acSymbols + 16);
    segment(jpeg, 0xC4, dht);
    segment(jpeg, 0xDA, {1, 1, 0x00, 0, 63, 0});

    BitWriter bits;
    uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    const uint8_t values[] = {0x01, 0x02, 0x11, 0x03, 0xF0, 0x21, 0x04, 0x12,
                              0x31, 0x05, 0x13, 0x22, 0x41, 0x06, 0x14};
    for (int block = 0; block < 12; ++block) {
        // DC difference +1, -1 or 0.
        const uint32_t dc = next() % 3;
        if (dc == 0)
            bits.put(0, 1);
        else
            bits.put(0b10, 2), bits.put(dc == 1 ? 1 : 0, 1);
        int k = 1;
        while (true) {
            const uint8_t symbol = values[next() % sizeof values];
            const int run = symbol >> 4, size = symbol & 15;
            const int step = symbol == 0xF0 ? 16 : run + 1;
            // Sixteen zeros are always followed by a value here.
            if (k + step > (symbol == 0xF0 ? 63 : 64)) break;
            bits.put(acCode[symbol], acLength[symbol]);
            if (size > 0) {
                // Extra bits: a positive or a negative value of the category.
                const uint32_t extra = next() % (1u << size);
                bits.put(extra, size);
            }
            k += step;
            if (k == 64) break;
        }
        if (k < 64) bits.put(acCode[0x00], acLength[0x00]);
    }
    const Bytes data = bits.finish();
    jpeg.insert(jpeg.end(), data.begin(), data.end());
    jpeg.insert(jpeg.end(), {0xFF, 0xD9});
    return jpeg;
}
} // namespace

// The decoder's block and where its rows went, for the output callback.
struct RowSink {
    JpegDecodeParams params{}; // first: the callback's context is the block
    Bytes rows;
};

int16_t sinkRows(int32_t, void* a, void* b, void* context) {
    auto* sink = static_cast<RowSink*>(context);
    const auto* bytes = static_cast<const uint8_t*>(b);
    sink->rows.insert(sink->rows.end(), bytes, bytes + *static_cast<uint32_t*>(a));
    return 0;
}

class DecoderEnd : public DecoderOracle {};

// The call that hands out the last rows answers 0; the next call answers 1
// and hands out nothing, and so does every call after it. A caller that
// stops at 1 has had every row, in order.
TEST_F(DecoderEnd, TheCallAfterTheLastRowsAnswersOne) {
    const struct {
        const char* name;
        uint32_t components;
        std::vector<std::string> options;
        size_t rowsPerCall; // 0: through the output callback
    } cases[] = {
        {"grey, room for the whole image", 1, {"-grayscale"}, SIZE_MAX},
        {"grey, a row a call", 1, {"-grayscale"}, 1},
        {"4:2:0, three rows a call", 3, {"-sample", "2x2"}, 3},
        {"4:4:4, through the output callback", 3, {"-sample", "1x1"}, 0},
    };
    // The last MCU row lies partly outside the image.
    const uint32_t width = 37, height = 29;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes jpeg = compress(photo(width, height, c.components, 5), c.options);
        const Decoded whole = decode(jpeg);
        const size_t rowBytes = size_t{width} * c.components, total = rowBytes * height;
        ASSERT_EQ(whole.image.pixels.size(), total);

        RowSink sink;
        JpegDecodeParams& p = sink.params;
        p.allocFn = &Heap::alloc;
        p.freeFn = &Heap::release;
        p.input = jpeg.data();
        p.inputCount = static_cast<uint32_t>(jpeg.size());
        if (c.rowsPerCall == 0) p.outputCallback = sinkRows;
        const int32_t init = InitJPEGDecomp(&p);
        ASSERT_TRUE(init == JPEG_OK || init == JPEG_E_NO_RESOLUTION) << init;
        Bytes room(std::min(total, c.rowsPerCall == SIZE_MAX ? total : c.rowsPerCall * rowBytes));
        std::vector<int32_t> results;
        std::vector<size_t> handed; // bytes handed out by each call
        for (int calls = 0; calls < 200; ++calls) {
            const size_t had = sink.rows.size();
            if (c.rowsPerCall != 0) {
                p.output = room.data();
                p.outputRoom = static_cast<uint32_t>(room.size());
            }
            results.push_back(DoJPEGDecomp(&p));
            if (c.rowsPerCall != 0)
                sink.rows.insert(sink.rows.end(), room.begin(), room.begin() + p.produced);
            handed.push_back(sink.rows.size() - had);
            if (results.back() != JPEG_OK) break;
        }
        const size_t n = results.size();
        EXPECT_EQ(results[n - 1], JPEG_DONE);
        EXPECT_EQ(handed[n - 1], 0u) << "the call that answers 1 hands out nothing";
        EXPECT_GE(n, 2u) << "the last rows and the 1 came in one call";
        if (n >= 2) {
            EXPECT_EQ(results[n - 2], JPEG_OK) << "the call with the last rows";
            EXPECT_GT(handed[n - 2], 0u);
        }
        EXPECT_EQ(sink.rows, whole.image.pixels) << "every row, in order, before the 1";
        // And 1 from then on, with nothing more.
        if (c.rowsPerCall != 0) p.outputRoom = static_cast<uint32_t>(room.size());
        EXPECT_EQ(DoJPEGDecomp(&p), JPEG_DONE);
        EXPECT_EQ(p.produced, 0u);
        EXPECT_EQ(sink.rows.size(), total);
        EXPECT_EQ(TermJPEGDecomp(&p), JPEG_OK);
    }
}

// Compressed data that reach the decoder in pieces. A call decodes whole MCU
// rows from the data it has; where they run out inside a row, the call ends
// (0) with that row undelivered, and the next call takes more data and
// decodes the row again from its start.
class DecoderFeed : public DecoderOracle {};

// An input callback that gives `piece` bytes a request, from a file whose
// headers end at `headerEnd`, and the output callback's rows.
struct PieceSource {
    JpegDecodeParams params{}; // first: the callbacks' context is the block
    const Bytes* jpeg = nullptr;
    size_t piece = 0, pos = 0, headerEnd = 0;
    int dataRequests = 0; // requests for bytes past the headers
    Bytes rows;
};

int16_t pieceInput(int32_t event, void* a, void* b, void* context) {
    auto* s = static_cast<PieceSource*>(context);
    if (event == JPEG_EVENT_REWIND) {
        s->pos = 0;
        return 0;
    }
    auto* count = static_cast<uint32_t*>(a);
    if (s->pos >= s->headerEnd) ++s->dataRequests;
    const size_t n = std::min<size_t>({*count, s->jpeg->size() - s->pos, s->piece});
    std::memcpy(b, s->jpeg->data() + s->pos, n);
    s->pos += n;
    *count = static_cast<uint32_t>(n);
    return 0;
}

int16_t pieceOutput(int32_t, void* a, void* b, void* context) {
    auto* s = static_cast<PieceSource*>(context);
    const auto* bytes = static_cast<const uint8_t*>(b);
    s->rows.insert(s->rows.end(), bytes, bytes + *static_cast<uint32_t*>(a));
    return 0;
}

// Where the scan's coded data begin: after the SOS segment.
size_t scanStart(const Bytes& jpeg) {
    const std::vector<size_t> sos = findMarkers(jpeg, 0xDA);
    if (sos.empty()) return jpeg.size();
    return sos[0] + 2 + (size_t{jpeg[sos[0] + 2]} << 8 | jpeg[sos[0] + 3]);
}

// Grey noise: every block full of coefficients, so that the coded data of
// the whole image are many times those of one MCU row.
Image noise(uint32_t width, uint32_t height) {
    Image image{width, height, 1, Bytes(size_t{width} * height)};
    uint32_t x = 12345;
    for (uint8_t& v : image.pixels) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 23);
    }
    return image;
}

TEST_F(DecoderFeed, DataRunningOutInsideARowEndTheCallAndTheNextCallTakesMore) {
    const Bytes jpeg = compress(photo(64, 48, 3, 9), {"-sample", "2x2"});
    const Decoded whole = decode(jpeg);
    ASSERT_EQ(whole.result, JPEG_DONE);
    expectNearDjpeg(whole.image, reference(jpeg), false);
    const size_t rowBytes = 64 * 3;

    // Through the input callback, 61 bytes a request: each call asks for
    // data once, and ends where they run out.
    PieceSource s;
    s.jpeg = &jpeg;
    s.piece = 61;
    s.headerEnd = scanStart(jpeg);
    JpegDecodeParams& p = s.params;
    p.allocFn = &Heap::alloc;
    p.freeFn = &Heap::release;
    p.inputCallback = pieceInput;
    p.outputCallback = pieceOutput;
    const int32_t init = InitJPEGDecomp(&p);
    ASSERT_TRUE(init == JPEG_OK || init == JPEG_E_NO_RESOLUTION) << init;
    int32_t rc = JPEG_OK;
    int calls = 0;
    while (rc == JPEG_OK && calls < 10000) {
        const int before = s.dataRequests;
        const size_t had = s.rows.size();
        rc = DoJPEGDecomp(&p);
        ++calls;
        EXPECT_LE(s.dataRequests - before, 1) << "call " << calls;
        EXPECT_EQ((s.rows.size() - had) % rowBytes, 0u) << "whole rows only";
    }
    EXPECT_EQ(rc, JPEG_DONE);
    EXPECT_GT(calls, static_cast<int>((jpeg.size() - s.headerEnd) / 61)) << "a call per piece";
    EXPECT_EQ(s.rows, whole.image.pixels);
    EXPECT_EQ(TermJPEGDecomp(&p), JPEG_OK);

    // A file in the block that outgrows what the decoder holds of it: the
    // first call takes what it can hold, ends with the rest of the input
    // left and the rows delivered whole, and later calls take the rest.
    const Bytes dense = compress(noise(16, 4096), {"-grayscale", "-quality", "100"});
    const Decoded denseWhole = decode(dense);
    ASSERT_EQ(denseWhole.result, JPEG_DONE);
    expectNearDjpeg(denseWhole.image, reference(dense), true);
    JpegDecodeParams q{};
    q.allocFn = &Heap::alloc;
    q.freeFn = &Heap::release;
    q.input = dense.data();
    q.inputCount = static_cast<uint32_t>(dense.size());
    const int32_t denseInit = InitJPEGDecomp(&q);
    ASSERT_TRUE(denseInit == JPEG_OK || denseInit == JPEG_E_NO_RESOLUTION) << denseInit;
    Bytes out(16 * 4096);
    size_t done = 0;
    q.output = out.data();
    q.outputRoom = static_cast<uint32_t>(out.size());
    EXPECT_EQ(DoJPEGDecomp(&q), JPEG_OK);
    done += q.produced;
    EXPECT_GT(q.inputCount, 0u) << "the rest of the input is left for the next call";
    EXPECT_GT(done, 0u);
    EXPECT_LT(done, out.size());
    EXPECT_EQ(done % 16, 0u);
    rc = JPEG_OK;
    for (calls = 0; rc == JPEG_OK && calls < 10000; ++calls) {
        q.output = out.data() + done;
        q.outputRoom = static_cast<uint32_t>(out.size() - done);
        rc = DoJPEGDecomp(&q);
        done += q.produced;
    }
    EXPECT_EQ(rc, JPEG_DONE);
    EXPECT_EQ(q.inputCount, 0u);
    EXPECT_EQ(out, denseWhole.image.pixels);
    EXPECT_EQ(TermJPEGDecomp(&q), JPEG_OK);
}

// However the data come, every row comes once and as the single feed of the
// whole file gives it, and that one is djpeg's: pieces of fixed sizes (with
// restart markers inside the rows, and without), a file fed in two parts
// cut inside an MCU row, and the callbacks.
TEST_F(DecoderFeed, PiecesGiveEveryRowOnceAsTheWholeFileDoes) {
    const struct {
        const char* name;
        uint32_t components;
        std::vector<std::string> options;
    } files[] = {
        {"grey", 1, {"-grayscale"}},
        {"4:2:0 with restarts every 3 MCUs", 3, {"-sample", "2x2", "-restart", "3B"}},
        {"4:4:4", 3, {"-sample", "1x1"}},
    };
    const uint32_t width = 83, height = 45; // the last MCU row and column partly outside
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const Bytes jpeg = compress(photo(width, height, f.components, 4), f.options);
        const Decoded whole = decode(jpeg);
        ASSERT_EQ(whole.result, JPEG_DONE);
        expectNearDjpeg(whole.image, reference(jpeg), f.components == 1);
        for (size_t in : {size_t{1}, size_t{7}, size_t{61}, size_t{509}}) {
            for (size_t out : {size_t{13}, SIZE_MAX}) {
                DecodeOptions o;
                o.inPiece = in;
                o.outPiece = out;
                const Decoded pieces = decode(jpeg, o);
                EXPECT_EQ(pieces.result, JPEG_DONE) << in << " " << out;
                EXPECT_EQ(pieces.image.pixels, whole.image.pixels) << in << " " << out;
            }
            DecodeOptions o;
            o.callbacks = true;
            o.inPiece = in;
            const Decoded called = decode(jpeg, o);
            EXPECT_EQ(called.result, JPEG_DONE) << in;
            EXPECT_EQ(called.image.pixels, whole.image.pixels) << in;
        }

        // Two parts, cut in the middle of the coded data: the first call
        // delivers the rows before the cut and keeps the one it falls in.
        const size_t rowBytes = size_t{width} * f.components;
        const size_t cut = (scanStart(jpeg) + jpeg.size()) / 2;
        JpegDecodeParams p{};
        p.allocFn = &Heap::alloc;
        p.freeFn = &Heap::release;
        p.input = jpeg.data();
        p.inputCount = static_cast<uint32_t>(cut);
        const int32_t init = InitJPEGDecomp(&p);
        ASSERT_TRUE(init == JPEG_OK || init == JPEG_E_NO_RESOLUTION) << init;
        Bytes rows(whole.image.pixels.size());
        p.output = rows.data();
        p.outputRoom = static_cast<uint32_t>(rows.size());
        EXPECT_EQ(DoJPEGDecomp(&p), JPEG_OK);
        size_t done = p.produced;
        int32_t rc = JPEG_OK;
        for (int calls = 0; rc == JPEG_OK && p.inputCount > 0 && calls < 100; ++calls) {
            p.output = rows.data() + done;
            p.outputRoom = static_cast<uint32_t>(rows.size() - done);
            rc = DoJPEGDecomp(&p);
            done += p.produced;
        }
        EXPECT_EQ(rc, JPEG_OK);
        EXPECT_EQ(p.inputCount, 0u) << "the first part taken whole";
        EXPECT_EQ(done % rowBytes, 0u);
        EXPECT_LT(done, rows.size()) << "the rows from the cut on wait for the rest";
        EXPECT_TRUE(std::equal(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(done),
                               whole.image.pixels.begin()));
        // The rest: the input goes on where the block's pointer stands.
        p.inputCount = static_cast<uint32_t>(jpeg.data() + jpeg.size() - p.input);
        for (int calls = 0; rc == JPEG_OK && calls < 100; ++calls) {
            p.output = rows.data() + done;
            p.outputRoom = static_cast<uint32_t>(rows.size() - done);
            rc = DoJPEGDecomp(&p);
            done += p.produced;
        }
        EXPECT_EQ(rc, JPEG_DONE);
        EXPECT_EQ(rows, whole.image.pixels);
        EXPECT_EQ(TermJPEGDecomp(&p), JPEG_OK);
    }
}

// Long codes that do not begin with 1111, a 16-bit end of block among them.
TEST_F(DecoderRefusal, LongHuffmanCodesDecodeAsDjpegDoes) {
    const Bytes jpeg = longCodeJpeg();
    const Image expected = reference(jpeg);
    const Decoded ours = decode(jpeg);
    ASSERT_TRUE(ours.init == JPEG_OK || ours.init == JPEG_E_NO_RESOLUTION) << ours.init;
    ASSERT_EQ(ours.result, JPEG_DONE);
    expectNearDjpeg(ours.image, expected, true);
}

// Coded data with a stretch of 1-bits where a code stands: no code of the
// standard tables is sixteen 1-bits (nor is nine for the luminance DC table),
// so the decoder meets a code that matches none of its table.
class DecoderDamage : public DecoderOracle {
protected:
    // The witness: djpeg reads the same file as corrupt (a bad Huffman code,
    // or, where it reads the miss as a zero symbol, data left over at the
    // end of the scan).
    void expectDjpegCallsItCorrupt(const Bytes& jpeg) {
        const auto jpg = dir_.path() / "damaged.jpg";
        const auto out = dir_.path() / "damaged.pnm";
        writeFile(jpg, jpeg);
        std::string errors;
        EXPECT_NE(runTool({"djpeg", "-outfile", out.string(), jpg.string()}, &errors), 0);
        EXPECT_NE(errors.find("Corrupt JPEG data"), std::string::npos) << errors;
    }
};

// Four stuffed pairs 0xFF 0x00 (thirty-two 1-bits) over the coded bytes from
// `at` on.
Bytes withOnes(Bytes jpeg, size_t at) {
    for (size_t i = 0; i < 8; ++i)
        jpeg.at(at + i) = i % 2 == 0 ? 0xFF : 0x00;
    return jpeg;
}

TEST_F(DecoderDamage, ACodeMatchingNoCodeOfItsTableFailsTheDecode) {
    // A flat mid-grey image codes every block as the DC code 00 and the end
    // of block 1010: six bits, so every third byte starts a block (its DC
    // code) and the byte after it starts the block's AC codes.
    Image flat{64, 64, 1, Bytes(64 * 64, 128)};
    const Bytes flatJpeg = compress(flat, {"-grayscale"});
    const size_t flatScan = scanStart(flatJpeg);
    ASSERT_LT(flatScan + 40, flatJpeg.size());
    const Bytes pattern = {0x28, 0xA2, 0x8A};
    ASSERT_TRUE(std::equal(pattern.begin(), pattern.end(), flatJpeg.begin() + flatScan + 30));
    ASSERT_EQ(decode(flatJpeg).result, JPEG_DONE);

    // Photo-like images: the ones land in the middle of the coded data, in a
    // byte that follows no 0xFF (which would make them a marker).
    const auto middle = [](const Bytes& jpeg) {
        size_t at = scanStart(jpeg) + (jpeg.size() - scanStart(jpeg)) / 2;
        while (jpeg[at - 1] == 0xFF)
            ++at;
        return at;
    };
    const Bytes grey = compress(photo(123, 77, 1, 5), {"-grayscale", "-quality", "85"});
    const Bytes colour = compress(photo(96, 80, 3, 6), {"-sample", "2x2", "-restart", "1"});

    const struct {
        const char* name;
        Bytes jpeg;
    } cases[] = {
        {"luminance DC code", withOnes(flatJpeg, flatScan + 30)},
        {"luminance AC code", withOnes(flatJpeg, flatScan + 31)},
        {"grey photo", withOnes(grey, middle(grey))},
        {"colour 2x2 with restarts", withOnes(colour, middle(colour))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectDjpegCallsItCorrupt(c.jpeg);
        DecodeOptions pieces;
        pieces.inPiece = 7;
        pieces.outPiece = 100;
        DecodeOptions callbacks;
        callbacks.callbacks = true;
        for (const DecodeOptions& o : {DecodeOptions{}, pieces, callbacks}) {
            const Decoded ours = decode(c.jpeg, o);
            ASSERT_TRUE(ours.init == JPEG_OK || ours.init == JPEG_E_NO_RESOLUTION) << ours.init;
            EXPECT_EQ(ours.result, JPEG_E_ROW_TOO_BIG);
            EXPECT_LT(ours.image.pixels.size(),
                      size_t{ours.image.width} * ours.image.height * ours.image.components)
                << "the rows from the damage on are not delivered";
        }

        // The failure stands: a later call fails alike and delivers nothing.
        JpegDecodeParams p{};
        p.allocFn = &Heap::alloc;
        p.freeFn = &Heap::release;
        p.input = c.jpeg.data();
        p.inputCount = static_cast<uint32_t>(c.jpeg.size());
        const int32_t init = InitJPEGDecomp(&p);
        ASSERT_TRUE(init == JPEG_OK || init == JPEG_E_NO_RESOLUTION) << init;
        Bytes rows(size_t{p.width} * p.height * p.components);
        p.output = rows.data();
        p.outputRoom = static_cast<uint32_t>(rows.size());
        int32_t rc = JPEG_OK;
        for (int calls = 0; rc == JPEG_OK && calls < 100; ++calls)
            rc = DoJPEGDecomp(&p);
        EXPECT_EQ(rc, JPEG_E_ROW_TOO_BIG);
        EXPECT_EQ(DoJPEGDecomp(&p), JPEG_E_ROW_TOO_BIG);
        EXPECT_EQ(p.produced, 0u);
        EXPECT_EQ(TermJPEGDecomp(&p), JPEG_OK);
    }
}

// A scan whose coded data end early, closed by its EOI (or an interval
// whose restart marker is missing), is damaged: the rows behind the end are
// never delivered as decoded from zeros, as djpeg warns of them.
TEST_F(DecoderDamage, AScanCutShortBeforeItsEndFailsTheDecode) {
    const Bytes grey = compress(photo(123, 77, 1, 5), {"-grayscale", "-quality", "85"});
    const Bytes colour = compress(photo(96, 80, 3, 6), {"-sample", "2x2", "-restart", "1"});
    const auto cut = [](const Bytes& jpeg) {
        size_t at = scanStart(jpeg) + (jpeg.size() - scanStart(jpeg)) / 2;
        while (jpeg[at - 1] == 0xFF)
            ++at;
        Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
        out.insert(out.end(), {0xFF, 0xD9});
        return out;
    };
    const struct {
        const char* name;
        Bytes jpeg;
    } cases[] = {{"grey", cut(grey)}, {"colour 2x2 with restarts", cut(colour)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto jpg = dir_.path() / "cut.jpg";
        const auto out = dir_.path() / "cut.pnm";
        writeFile(jpg, c.jpeg);
        std::string errors;
        EXPECT_NE(runTool({"djpeg", "-outfile", out.string(), jpg.string()}, &errors), 0);
        EXPECT_NE(errors.find("Corrupt JPEG data"), std::string::npos) << errors;
        for (const bool callbacks : {false, true}) {
            DecodeOptions o;
            o.callbacks = callbacks;
            const Decoded ours = decode(c.jpeg, o);
            ASSERT_TRUE(ours.init == JPEG_OK || ours.init == JPEG_E_NO_RESOLUTION) << ours.init;
            EXPECT_EQ(ours.result, JPEG_E_ROW_TOO_BIG) << callbacks;
            EXPECT_LT(ours.image.pixels.size(),
                      size_t{ours.image.width} * ours.image.height * ours.image.components);
        }
    }
}

} // namespace
} // namespace jpegtest
