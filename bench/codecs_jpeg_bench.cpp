// The image file library's JPEG codec beside libjpeg-turbo on the 4000 x
// 3000 contone image: decoding the baseline files bench_make_inputs made (grey, 4:2:0,
// 4:4:4) and encoding the grey and RGB source, in megapixels per second.
// Both work from memory to memory with their default (integer) transforms.
// The encoders do the same work: libjpeg-turbo is given the quantisation
// tables and restart interval our encoder writes at level 5, 4:4:4 for RGB,
// and both code with the standard Huffman tables.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <map>
#include <string>
#include <vector>

#include "codecs_bench_inputs.h"
#include "jpeg/JpegCodec.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The codec is handed its allocator as a pair of callbacks; this one and heapFree must be set
// together, because a block from malloc has to go back through free.
void* heapAlloc(uint32_t size) {
    return std::malloc(size);
}
void heapFree(void* block) {
    std::free(block);
}

// Loads each input once and hands out a reference into the static map. Map nodes stay put when
// others are added, so the reference, and the pixel pointer pnm derives from it, holds for the
// whole run. A missing input is cached too, as an empty buffer, which the benchmarks take as their
// signal to skip.
const Bytes& file(const std::string& name) {
    static std::map<std::string, Bytes> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    const auto path = codecbench::input(name);
    return cache[name] = path.empty() ? Bytes() : codecbench::readFile(path);
}

// A view of a parsed image: pixels points into the buffer cached by file() and is not owned. A
// null pixels means there was no usable image, and callers test that before the sizes.
struct Pnm {
    uint32_t width = 0, height = 0, components = 0;
    const unsigned char* pixels = nullptr;
};

// Parses the text header in place and points past it. %n stores how many characters were read and
// does not count towards the result, hence the comparison with 4. For "P6\n4000 3000\n255\n" used
// is 16, the single whitespace byte after the maximum is skipped, and the pixels start at offset
// 17. A header with a comment line fails the match and yields the empty Pnm.
Pnm pnm(const std::string& name) {
    const Bytes& f = file(name);
    Pnm p;
    if (f.size() < 16) return p;
    unsigned w = 0, h = 0, max = 0;
    int used = 0;
    char magic[3] = {};
    if (std::sscanf(reinterpret_cast<const char*>(f.data()), "%2s %u %u %u%n", magic, &w, &h, &max,
                    &used) != 4)
        return p;
    p.width = w;
    p.height = h;
    p.components = magic[1] == '5' ? 1 : 3;
    p.pixels = f.data() + used + 1;
    return p;
}

// Room for the decoded image, sized and touched before the timing starts so
// that neither side pays for the first touch of fresh pages.
Bytes outputFor(const Bytes& jpeg) {
    // Reading the header is enough to learn the size, so nothing is decoded here. Subsampling does
    // not matter: the decoders deliver full-size rows, so a 4000 x 3000 file with three components
    // needs 36,000,000 bytes even at 4:2:0.
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    const size_t size = size_t{cinfo.image_width} * cinfo.image_height * cinfo.num_components;
    jpeg_destroy_decompress(&cinfo);
    return Bytes(size, 0);
}

void ourDecode(benchmark::State& state, const std::string& name) {
    const Bytes& jpeg = file(name);
    if (jpeg.empty()) return state.SkipWithError("no input: set PLATE_BENCH_INPUTS");
    Bytes out = outputFor(jpeg);
    uint64_t pixels = 0;
    for (auto _ : state) {
        // The parameters are built afresh for each pass, so setup and teardown are timed here just
        // as turboDecode times creating and destroying its decompressor.
        JpegDecodeParams p{};
        p.allocFn = heapAlloc;
        p.freeFn = heapFree;
        p.input = jpeg.data();
        p.inputCount = static_cast<uint32_t>(jpeg.size());
        // JPEG_E_NO_RESOLUTION does not stop the run, since the loop needs only the dimensions and
        // the pixels; any other status ends the benchmark.
        const int32_t init = InitJPEGDecomp(&p);
        if (init != JPEG_OK && init != JPEG_E_NO_RESOLUTION)
            return state.SkipWithError("init failed");
        // The dimensions are known only after the init call. As outputFor sized the buffer from
        // the same header, this normally changes nothing and costs no allocation inside the
        // timing.
        out.resize(size_t{p.width} * p.height * p.components);
        // A call ends where the compressed data it took in run out inside an
        // MCU row; the next one takes more. The call after the last rows
        // answers 1.
        int32_t rc = JPEG_OK;
        // done is the offset of the next free output byte. It grows by what each call produced, so
        // the following call continues exactly where the last one stopped and the room shrinks by
        // the same amount.
        for (uint32_t done = 0; rc == JPEG_OK;) {
            p.output = out.data() + done;
            p.outputRoom = static_cast<uint32_t>(out.size()) - done;
            rc = DoJPEGDecomp(&p);
            done += p.produced;
            // A call that neither takes input nor gives output would repeat forever. Leaving with
            // rc still at JPEG_OK makes the check for JPEG_DONE below report it as a failure.
            if (rc == JPEG_OK && p.produced == 0 && p.consumed == 0) break;
        }
        // Runs before rc is examined, so that a failed decode gives its memory back as well.
        TermJPEGDecomp(&p);
        if (rc != JPEG_DONE) return state.SkipWithError("decoding failed");
        pixels = uint64_t{p.width} * p.height;
        benchmark::DoNotOptimize(out.data());
    }
    // The total over all passes is handed over and kIsRate divides it by the measured time. With
    // 12 megapixels an image, 100 passes in 5 seconds give 1200 / 5 = 240 Mpx/s.
    state.counters["Mpx/s"] =
        benchmark::Counter(double(pixels) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void turboDecode(benchmark::State& state, const std::string& name) {
    const Bytes& jpeg = file(name);
    if (jpeg.empty()) return state.SkipWithError("no input: set PLATE_BENCH_INPUTS");
    Bytes out = outputFor(jpeg);
    uint64_t pixels = 0;
    for (auto _ : state) {
        jpeg_decompress_struct cinfo;
        // The standard error manager prints a message and exits the process on a fatal error,
        // which is why the calls below have no status to check.
        jpeg_error_mgr err;
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
        jpeg_read_header(&cinfo, TRUE);
        // Has to come after jpeg_read_header, which fills in the default decoding parameters, and
        // before jpeg_start_decompress, which acts on them.
        cinfo.dct_method = JDCT_ISLOW;
        jpeg_start_decompress(&cinfo);
        const size_t stride = size_t{cinfo.output_width} * cinfo.output_components;
        out.resize(stride * cinfo.output_height);
        // The library advances output_scanline by the rows it delivered, so it serves both as the
        // loop counter and as the row index into out.
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = out.data() + stride * cinfo.output_scanline;
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        pixels = uint64_t{cinfo.output_width} * cinfo.output_height;
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["Mpx/s"] =
        benchmark::Counter(double(pixels) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

// Our encoder's settings for the benchmark, before InitJPEGComp.
JpegEncodeParams ourParams(const Pnm& image) {
    // Shared by ourEncode and ourEncodeOnce. The two must use the same settings, because
    // turboEncode takes its tables from a stream made by the second and is compared with the
    // timing of the first.
    JpegEncodeParams p{};
    p.width = image.width;
    p.height = image.height;
    p.components = image.components;
    p.qualityLevel = 5;
    p.colourTransform = 1;
    p.colourKind = 4;
    p.jfifFlag = 1;
    p.xResNumerator = p.yResNumerator = 300;
    p.xResDenominator = p.yResDenominator = 1;
    p.allocFn = heapAlloc;
    p.freeFn = heapFree;
    return p;
}

// Encodes the image with our encoder into out; returns the size, 0 on failure.
size_t ourEncodeOnce(const Pnm& image, Bytes& out) {
    // Expects out to be large enough for the whole stream: the encoder gets one call with all the
    // input, and any answer but JPEG_DONE counts as failure.
    JpegEncodeParams p = ourParams(image);
    if (InitJPEGComp(&p) != JPEG_OK) return 0;
    p.input = image.pixels;
    p.inputCount = image.width * image.height * image.components;
    p.output = out.data();
    p.outputRoom = static_cast<uint32_t>(out.size());
    const int32_t rc = DoJPEGComp(&p);
    const size_t size = p.produced;
    TermJPEGComp(&p);
    return rc == JPEG_DONE ? size : 0;
}

// Natural (row-major) index of each zig-zag position.
constexpr int kNaturalOrder[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The quantisation tables (natural order) and restart interval a stream
// carries before its scan.
struct StreamTables {
    // Indexed by table slot and kept in natural order, the order in which jpeg_add_quant_table
    // expects its values.
    std::array<unsigned int, 64> quant[2] = {};
    // Tells a slot the stream defined from one still holding its initial zeros.
    bool present[2] = {};
    unsigned int restartInterval = 0;
};

// Walks the marker segments from the start of the stream and succeeds only on reaching the start
// of scan; a bad length, a missing 0xFF or running out of data gives false. It does not insist on
// finding tables, so the caller checks present.
bool readTables(const unsigned char* data, size_t size, StreamTables& t) {
    size_t at = 2; // after SOI
    while (at + 4 <= size) {
        if (data[at] != 0xFF) return false;
        const unsigned marker = data[at + 1];
        // The length is big-endian and counts its own two bytes but not the marker. A segment with
        // one 8-bit table has length 67, so its body is 65 bytes and the next marker lies 69 bytes
        // on. A length below 2 would make bodySize wrap around.
        const size_t length = size_t{data[at + 2]} << 8 | data[at + 3];
        if (length < 2 || at + 2 + length > size) return false;
        const unsigned char* body = data + at + 4;
        const size_t bodySize = length - 2;
        // Entropy-coded data follows the scan header and is not divided into segments, so the walk
        // has to end here.
        if (marker == 0xDA) return true;
        if (marker == 0xDD && bodySize >= 2) t.restartInterval = unsigned{body[0]} << 8 | body[1];
        if (marker == 0xDB) {
            // One segment may carry several tables. Each takes 65 bytes with 8-bit values or 129
            // with 16-bit values, so a body of 130 bytes can hold two 8-bit tables.
            for (size_t i = 0; i < bodySize;) {
                // The high nibble selects 16-bit values and the low nibble the slot: 0x01 is an
                // 8-bit table for slot 1.
                const unsigned precision = body[i] >> 4, slot = body[i] & 15;
                const size_t need = 1 + 64 * (precision ? 2 : 1);
                if (slot > 1 || i + need > bodySize) return false;
                // The stream stores the values in zig-zag order. The one at k = 2, for instance,
                // goes to index 8, the start of the second row.
                for (int k = 0; k < 64; ++k)
                    t.quant[slot][kNaturalOrder[k]] =
                        precision ? unsigned{body[i + 1 + 2 * k]} << 8 | body[i + 2 + 2 * k]
                                  : body[i + 1 + k];
                t.present[slot] = true;
                i += need;
            }
        }
        at += 2 + length;
    }
    return false;
}

void ourEncode(benchmark::State& state, const std::string& name) {
    const Pnm image = pnm(name);
    if (image.pixels == nullptr) return state.SkipWithError("no input: set PLATE_BENCH_INPUTS");
    // Raw size plus 64 KiB, so that the stream fits in a single call; for 4000 x 3000 RGB that is
    // 36,065,536 bytes.
    Bytes out(size_t{image.width} * image.height * image.components + 65536);
    size_t size = 0;
    for (auto _ : state) {
        JpegEncodeParams p = ourParams(image);
        if (InitJPEGComp(&p) != JPEG_OK) return state.SkipWithError("init failed");
        p.input = image.pixels;
        p.inputCount = image.width * image.height * image.components;
        p.output = out.data();
        p.outputRoom = static_cast<uint32_t>(out.size());
        const int32_t rc = DoJPEGComp(&p);
        size = p.produced;
        TermJPEGComp(&p);
        if (rc != JPEG_DONE) return state.SkipWithError("encoding failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = double(size);
    state.counters["Mpx/s"] = benchmark::Counter(
        double(image.width) * image.height * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

// libjpeg-turbo with the tables our encoder writes (taken from one of our
// streams before the timing starts): baseline, 4:4:4, standard Huffman tables.
void turboEncode(benchmark::State& state, const std::string& name) {
    const Pnm image = pnm(name);
    if (image.pixels == nullptr) return state.SkipWithError("no input: set PLATE_BENCH_INPUTS");
    // A buffer as large as ours, so that the memory destination never grows it.
    Bytes room(size_t{image.width} * image.height * image.components + 65536);
    // Untimed. The buffer serves twice: once the tables have been copied out of our stream, the
    // timed loop overwrites it.
    const size_t oursSize = ourEncodeOnce(image, room);
    StreamTables tables;
    // A grey stream needs slot 0 alone, while RGB also needs the chroma table in slot 1.
    if (oursSize == 0 || !readTables(room.data(), oursSize, tables) || !tables.present[0] ||
        (image.components == 3 && !tables.present[1]))
        return state.SkipWithError("no tables from our encoder");
    unsigned long size = 0;
    for (auto _ : state) {
        jpeg_compress_struct cinfo;
        jpeg_error_mgr err;
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_compress(&cinfo);
        unsigned char* buffer = room.data();
        // The size is the capacity going in and the stream length coming out, so it must be reset
        // for each pass. Left at the last length, it would make the library believe the buffer is
        // that small.
        size = room.size();
        jpeg_mem_dest(&cinfo, &buffer, &size);
        cinfo.image_width = image.width;
        cinfo.image_height = image.height;
        cinfo.input_components = static_cast<int>(image.components);
        cinfo.in_color_space = image.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
        // Needs the input colour space set beforehand, and resets tables, sampling and restart
        // interval, so the settings that depart from the defaults have to follow it.
        jpeg_set_defaults(&cinfo);
        // Our tables as they stand (scale 100), slot 0 luminance, slot 1 chroma.
        for (int slot = 0; slot < (image.components == 3 ? 2 : 1); ++slot)
            jpeg_add_quant_table(&cinfo, slot, tables.quant[slot].data(), 100, TRUE);
        cinfo.optimize_coding = FALSE;
        cinfo.restart_interval = tables.restartInterval;
        cinfo.dct_method = JDCT_ISLOW;
        // For RGB input the defaults would sample luminance 2 x 2, which is 4:2:0, and leave the
        // encoder less chroma to code than ours.
        for (int c = 0; c < cinfo.num_components; ++c)
            cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor =
                1; // 4:4:4 as ours
        jpeg_start_compress(&cinfo, TRUE);
        const size_t stride = size_t{image.width} * image.components;
        while (cinfo.next_scanline < cinfo.image_height) {
            // The row type is not const, hence the cast; the compressor only reads the samples.
            JSAMPROW row = const_cast<unsigned char*>(image.pixels) + stride * cinfo.next_scanline;
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
        jpeg_destroy_compress(&cinfo);
        benchmark::DoNotOptimize(buffer);
        // Had the stream outgrown the room, the library would have replaced the buffer with one
        // from malloc, which falls to the caller to free. The vector's own storage must not be
        // freed here.
        if (buffer != room.data()) std::free(buffer);
    }
    // Putting both sizes side by side shows whether the two encoders really produced a similar
    // amount of data.
    state.counters["bytes"] = double(size);
    state.counters["ours_bytes"] = double(oursSize);
    state.counters["Mpx/s"] = benchmark::Counter(
        double(image.width) * image.height * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

} // namespace

// Both sides of a comparison use the same case name and the same input, so ourDecode/rgb_420_q75
// is to be read against turboDecode/rgb_420_q75.
BENCHMARK_CAPTURE(ourDecode, rgb_420_q75, "contone_rgb_q75_420.jpg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(turboDecode, rgb_420_q75, "contone_rgb_q75_420.jpg")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ourDecode, rgb_444_q75, "contone_rgb_q75_444.jpg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(turboDecode, rgb_444_q75, "contone_rgb_q75_444.jpg")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ourDecode, grey_q75, "contone_gray_q75.jpg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(turboDecode, grey_q75, "contone_gray_q75.jpg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ourEncode, rgb, "contone.ppm")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(turboEncode, rgb, "contone.ppm")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ourEncode, grey, "contone.pgm")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(turboEncode, grey, "contone.pgm")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
