// squeeze2 beside libtiff on the plate-sized 1-bit raster: Group 4, LZW and
// PackBits, decoding and encoding, in bytes of raw data per second. Each
// coder works from memory; libtiff reads its strips from the memory-mapped
// file, which costs it no copy.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "codecs_bench_inputs.h"
#include "squeeze2/squeeze2.h"

namespace {

using Bytes = std::vector<uint8_t>;

void* heapAlloc(uint32_t size) {
    return std::malloc(size);
}
// The codec passes the block size along; free has no use for it.
void heapFree(void* block, uint32_t) {
    std::free(block);
}

// unique_ptr does not call its deleter on null, so a failed open needs no special care here.
struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// The warning handler is global to the library, so from the first call on, warnings are silenced
// for the whole process. Errors are still reported.
TiffPtr openTiff(const std::filesystem::path& path) {
    TIFFSetWarningHandler(nullptr);
    return TiffPtr(TIFFOpen(path.c_str(), "rm"));
}

// One variant of the plate: its raw strips and its geometry.
struct Plate {
    uint32_t width = 0, height = 0, rowsPerStrip = 0, bytesPerRow = 0;
    // Starts at 1, the TIFF default, with the most significant bit of a byte as the leftmost
    // pixel.
    uint16_t fillOrder = 1;
    // The bytes as stored in the file, still compressed. Empty strips are the sign that there is
    // no input.
    std::vector<Bytes> strips;
    std::filesystem::path path;
    // Set once loading has been tried, whether or not it worked.
    bool loaded = false;
};

// Reads a variant on first use and returns the cached entry afterwards. The reference stays valid
// when other variants are added, which ourEncode relies on when it holds one plate while raster()
// asks for another. A variant that could not be opened is not tried again and keeps its empty
// strips.
const Plate& plate(const std::string& variant) {
    static std::map<std::string, Plate> cache;
    Plate& p = cache[variant];
    if (p.loaded) return p;
    p.loaded = true;
    p.path = codecbench::input("plate_" + variant + ".tif");
    if (p.path.empty()) return p;
    TiffPtr tif = openTiff(p.path);
    if (!tif) return p;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &p.width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &p.height);
    // Without this tag the library reports the largest 32-bit value, meaning one strip for
    // everything; the min below brings that down to the image height.
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &p.rowsPerStrip);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_FILLORDER, &p.fillOrder);
    p.rowsPerStrip = std::min(p.rowsPerStrip, p.height);
    // Rows are padded to whole bytes: 10 pixels take (10 + 7) / 8 = 2 bytes.
    p.bytesPerRow = (p.width + 7) / 8;
    const tstrip_t n = TIFFNumberOfStrips(tif.get());
    // The array belongs to the open TIFF, so it may be used only while tif lives.
    uint64_t* counts = nullptr;
    TIFFGetField(tif.get(), TIFFTAG_STRIPBYTECOUNTS, &counts);
    for (tstrip_t s = 0; s < n; ++s) {
        Bytes strip(counts[s]);
        // Copies the strip without decoding it or reordering its bits, which is why the fill order
        // is kept and handed to the coder.
        TIFFReadRawStrip(tif.get(), s, strip.data(), static_cast<tmsize_t>(strip.size()));
        p.strips.push_back(std::move(strip));
    }
    return p;
}

// The raw raster, decoded once by libtiff from the uncompressed file.
const Bytes& raster() {
    // Uncompressed strips already are the raster, so joining them in order is all it takes. The
    // result stays empty when that variant is missing.
    static Bytes data;
    static bool loaded = false;
    if (loaded) return data;
    loaded = true;
    const Plate& none = plate("none_r64");
    if (none.strips.empty()) return data;
    for (const Bytes& s : none.strips)
        data.insert(data.end(), s.begin(), s.end());
    return data;
}

// Describes a single strip as a small image of its own, one sample of one bit per pixel. The
// caller still has to set the input size, and for decoding the output size too.
Squeeze2Params params(uint32_t compression, const Plate& p) {
    Squeeze2Params q{};
    q.magic = SQUEEZE2_MAGIC;
    q.compression = compression;
    q.fillOrder = p.fillOrder;
    q.bitsPerRow = p.width;
    q.bytesPerRow = p.bytesPerRow;
    q.stripCount = 1;
    q.planarConfig = 1;
    q.samplesPerPixel = 1;
    q.bitsPerSample = 1;
    q.allocFn = heapAlloc;
    q.freeFn = heapFree;
    return q;
}

// The last strip may be shorter. With 1000 rows in strips of 64, strip 15 gets min(64, 1000 - 960)
// = 40. The index must be that of an existing strip, or the unsigned subtraction wraps around.
uint32_t stripRows(const Plate& p, size_t strip) {
    return std::min<uint32_t>(p.rowsPerStrip,
                              p.height - static_cast<uint32_t>(strip) * p.rowsPerStrip);
}

void ourDecode(benchmark::State& state, uint32_t compression, const std::string& variant) {
    const Plate& p = plate(variant);
    if (p.strips.empty()) return state.SkipWithError("no input: set PLATE_BENCH_INPUTS");
    Bytes out(static_cast<size_t>(p.bytesPerRow) * p.height);
    for (auto _ : state) {
        uint8_t* dest = out.data();
        // Strips are compressed independently of each other, so each one gets a fresh coder state,
        // and its setup is part of the timing.
        for (size_t s = 0; s < p.strips.size(); ++s) {
            Squeeze2Params q = params(compression, p);
            q.inputSize = static_cast<uint32_t>(p.strips[s].size());
            q.outputSize = stripRows(p, s) * p.bytesPerRow;
            int32_t rc = 0;
            Squeeze2State* st = squeeze2_init(&q, &rc, 0);
            const uint8_t* in = p.strips[s].data();
            uint32_t inCount = q.inputSize;
            // Goes in as the room available and comes back as the bytes written, which must be
            // exactly the rows of this strip.
            uint32_t outCount = q.outputSize;
            rc = squeeze2(st, &in, &inCount, dest, &outCount);
            // Closed before the result is checked, so that the error return leaves no state
            // behind.
            squeeze2_close(st);
            if (rc != 0 || outCount != q.outputSize) return state.SkipWithError("decoding failed");
            dest += outCount;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Checked after the timed loop, so the comparison costs the result nothing. It needs the
    // uncompressed variant as well: without that the raster is empty and the run is reported as
    // differing.
    if (out != raster()) state.SkipWithError("decoded raster differs from the uncompressed file");
    // Counts raw bytes rather than compressed ones, which makes the rates of different
    // compressions comparable.
    state.SetBytesProcessed(state.iterations() * int64_t(out.size()));
}

void libtiffDecode(benchmark::State& state, const std::string& variant) {
    const Plate& p = plate(variant);
    if (p.strips.empty()) return state.SkipWithError("no input: set PLATE_BENCH_INPUTS");
    TiffPtr tif = openTiff(p.path);
    Bytes out(static_cast<size_t>(p.bytesPerRow) * p.height);
    for (auto _ : state) {
        uint8_t* dest = out.data();
        for (tstrip_t s = 0; s < p.strips.size(); ++s) {
            // A size of -1 asks for the whole strip. The return value is the number of bytes
            // decoded, so a short last strip advances dest correctly.
            const tmsize_t n = TIFFReadEncodedStrip(tif.get(), s, dest, -1);
            if (n < 0) return state.SkipWithError("libtiff decoding failed");
            dest += n;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(out.size()));
}

void ourEncode(benchmark::State& state, uint32_t compression) {
    const Plate& p = plate("none_r64");
    const Bytes& raw = raster();
    if (raw.empty()) return state.SkipWithError("no input: set PLATE_BENCH_INPUTS");
    // The size of a full strip. It also gives the start of each strip in the raster, as only the
    // last one can be shorter.
    const uint32_t stripBytes = p.rowsPerStrip * p.bytesPerRow;
    // Data that compresses badly can grow, hence the generous room. Every strip is written over
    // the one before; only the sizes are added up.
    Bytes out(stripBytes * 2 + 1024);
    size_t total = 0;
    for (auto _ : state) {
        // Restarted on each pass, so that the ratio below is that of one plate and not of all
        // passes together.
        total = 0;
        for (size_t s = 0; s < p.strips.size(); ++s) {
            Squeeze2Params q = params(compression, p);
            q.inputSize = stripRows(p, s) * p.bytesPerRow;
            int32_t rc = 0;
            Squeeze2State* st = squeeze2_init(&q, &rc, SQUEEZE2_ENCODE);
            const uint8_t* in = raw.data() + s * stripBytes;
            uint32_t inCount = q.inputSize;
            uint32_t outCount = static_cast<uint32_t>(out.size());
            rc = squeeze2(st, &in, &inCount, out.data(), &outCount);
            squeeze2_close(st);
            // inCount comes back as the input left over, so anything but 0 means the strip was not
            // fully coded.
            if (rc != 0 || inCount != 0) return state.SkipWithError("encoding failed");
            total += outCount;
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.counters["ratio"] = double(raw.size()) / double(total);
    state.SetBytesProcessed(state.iterations() * int64_t(raw.size()));
}

// libtiff writing into memory.
struct MemoryFile {
    // The length of the vector is the length of the file; pos may lie anywhere in it.
    Bytes data;
    uint64_t pos = 0;
};
// Answers as at the end of the file; libtiffEncode opens it for writing from scratch.
tmsize_t memRead(thandle_t, void*, tmsize_t) {
    return 0;
}
// Overwrites in place and grows the data only when the write passes its end. Four bytes written at
// position 4 of a 100-byte file leave it at 100, as when the library goes back to fill in the
// directory offset in the header.
tmsize_t memWrite(thandle_t h, void* buf, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    if (f->pos + size > f->data.size()) f->data.resize(f->pos + size);
    std::memcpy(f->data.data() + f->pos, buf, size);
    f->pos += size;
    return size;
}
// Moves the position without resizing. Should a write follow beyond the end, the resize there
// fills the gap with zeros.
toff_t memSeek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    f->pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? f->pos + off : f->data.size() + off;
    return f->pos;
}
// Keeps the data, because the benchmark reads its size after TIFFClose.
int memClose(thandle_t) {
    return 0;
}
toff_t memSize(thandle_t h) {
    return static_cast<MemoryFile*>(h)->data.size();
}
// Zero tells the library that the file cannot be mapped.
int memMap(thandle_t, tdata_t*, toff_t*) {
    return 0;
}
void memUnmap(thandle_t, tdata_t, toff_t) {}

void libtiffEncode(benchmark::State& state, uint16_t compression) {
    const Plate& p = plate("none_r64");
    const Bytes& raw = raster();
    if (raw.empty()) return state.SkipWithError("no input: set PLATE_BENCH_INPUTS");
    const uint32_t stripBytes = p.rowsPerStrip * p.bytesPerRow;
    MemoryFile file;
    // Reserved before the timing, and clear() keeps the capacity, so the passes need no
    // reallocation while the file is no larger than the raw data.
    file.data.reserve(raw.size());
    for (auto _ : state) {
        file.data.clear();
        file.pos = 0;
        TIFF* tif = TIFFClientOpen("memory", "w", &file, memRead, memWrite, memSeek, memClose,
                                   memSize, memMap, memUnmap);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
        // The same strip height as the source, so that strip s here covers the same rows as in
        // ourEncode.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rowsPerStrip);
        for (size_t s = 0; s < p.strips.size(); ++s)
            TIFFWriteEncodedStrip(tif, static_cast<tstrip_t>(s),
                                  const_cast<uint8_t*>(raw.data() + s * stripBytes),
                                  stripRows(p, s) * p.bytesPerRow);
        // Closing writes out the directory, so it belongs inside the timing. The ratio below
        // therefore includes header and directory, whereas ourEncode adds up strip data alone.
        TIFFClose(tif);
        benchmark::DoNotOptimize(file.data.data());
    }
    state.counters["ratio"] = double(raw.size()) / double(file.data.size());
    state.SetBytesProcessed(state.iterations() * int64_t(raw.size()));
}

} // namespace

BENCHMARK_CAPTURE(ourDecode, g4_strips, SQUEEZE2_COMPRESSION_G4, "g4_r64")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(libtiffDecode, g4_strips, "g4_r64")->Unit(benchmark::kMillisecond);
// The same compression as the pair above but from another variant, plate_g4_strip1.tif.
BENCHMARK_CAPTURE(ourDecode, g4_one_strip, SQUEEZE2_COMPRESSION_G4, "g4_strip1")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(libtiffDecode, g4_one_strip, "g4_strip1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ourDecode, lzw_strips, SQUEEZE2_COMPRESSION_LZW, "lzw_r64")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(libtiffDecode, lzw_strips, "lzw_r64")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ourDecode, packbits_strips, SQUEEZE2_COMPRESSION_PACKBITS, "packbits_r64")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(libtiffDecode, packbits_strips, "packbits_r64")->Unit(benchmark::kMillisecond);
// The encoders take no variant: both sides start from the uncompressed plate and its strip layout.
BENCHMARK_CAPTURE(ourEncode, g4_strips, SQUEEZE2_COMPRESSION_G4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(libtiffEncode, g4_strips, COMPRESSION_CCITTFAX4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ourEncode, lzw_strips, SQUEEZE2_COMPRESSION_LZW)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(libtiffEncode, lzw_strips, COMPRESSION_LZW)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ourEncode, packbits_strips, SQUEEZE2_COMPRESSION_PACKBITS)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(libtiffEncode, packbits_strips, COMPRESSION_PACKBITS)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
