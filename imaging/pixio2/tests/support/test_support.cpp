/*
 * Supports the PixIO2 tests with file helpers, a child-process runner, a reference decode through
 * libtiff and an in-memory TIFF assembler. ReadAllLines and DecodeWithLibtiff return the same
 * shape, one buffer per line with planes one after another, so a test can compare the two
 * directly. TiffBuilder gathers fields and strips in little-endian item order; Build then lays out
 * header, strips, directory and long values and converts to the file's byte order on the way.
 * PatternLine and SmoothLine depend on their arguments alone, so expected lines can be computed
 * again instead of stored.
 */
#include "support/test_support.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <tiffio.h>

extern char** environ;

namespace pixio2_test {

// An existing file is replaced, and the stream's destructor flushes and closes it, so a tool can
// open the path as soon as this returns.
void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened gives an empty buffer, the same as an empty file.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<Bytes> ReadAllLines(PixIO2Image* image, int32_t* error) {
    std::vector<Bytes> lines;
    const uint32_t planes = PixIO2GetPlanesPerPixel(image);
    const uint32_t height = PixIO2GetHeightPixels(image);
    const uint32_t size = PixIO2GetBytesPerLine(image);
    if (error) *error = 0;
    for (uint32_t p = 0; p < planes; ++p) {
        // A failed seek leaves r non-zero, which skips the line loop and drops into the error
        // branch below.
        int32_t r = PixIO2SeekPlane(image, static_cast<int32_t>(p), PIXIO2_SEEK_SET);
        if (r == 0) r = PixIO2SeekLine(image, 0, PIXIO2_SEEK_SET);
        for (uint32_t y = 0; y < height && r == 0; ++y) {
            Bytes line(size);
            r = PixIO2ReadLine(image, line.data());
            if (r == 0) lines.push_back(std::move(line));
        }
        if (r != 0) {
            if (error) *error = r;
            // Lines read before the failure are dropped too: the caller gets the whole image or
            // nothing.
            return {};
        }
    }
    return lines;
}

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0, 0);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this end left open the parent itself would count as a writer, and the read loop would
    // wait for an end of file that never comes.
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Reading comes before waitpid because a child whose output fills the pipe would block on its
    // write and never exit.
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    if (output) *output = text;
    // A child ended by a signal has no exit code and counts as not run.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // find gives npos when no colon is left, and min turns that into the end of the text. For
    // "/a:/b", size 5, end is 2 and then 5, and start goes 0, 3, 6, which ends the loop.
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

bool HaveModule(const std::string& name) {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    if (!bin) {
        ADD_FAILURE() << "PLATE_BIN_DIR is not set; " << name << " cannot be found";
        return false;
    }
    const std::string path = std::string(bin) + "/" + name + ".so";
    // RTLD_NOW resolves the module's functions here, so a missing symbol fails this load and not a
    // later call.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = dlerror();
        ADD_FAILURE() << name << " does not load: " << (why ? why : path);
        return false;
    }
    dlclose(module);
    return true;
}

std::vector<Bytes> DecodeWithLibtiff(const std::string& path) {
    std::vector<Bytes> lines;
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return lines;
    uint32_t height = 0;
    uint16_t samples = 1, planar = 1;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    // The defaulted form fills in TIFF's default when the tag is absent: one sample, interleaved.
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    // Separate planes take one pass per sample; interleaved data take one pass, as a scanline then
    // holds all samples.
    const uint16_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    const tmsize_t size = TIFFScanlineSize(tif);
    for (uint16_t p = 0; p < planes; ++p) {
        for (uint32_t y = 0; y < height; ++y) {
            Bytes line(static_cast<std::size_t>(size));
            if (TIFFReadScanline(tif, line.data(), y, p) < 0) {
                TIFFClose(tif);
                return {};
            }
            lines.push_back(std::move(line));
        }
    }
    TIFFClose(tif);
    return lines;
}

namespace {

// The unit to byte-swap, which is not always the item's size: types 5 and 10, the rationals, are
// two 32-bit halves swapped one by one, hence 4 and not 8.
unsigned ItemSize(uint16_t type) {
    switch (type) {
    case 3:
    case 8:
        return 2;
    case 4:
    case 9:
    case 5:
    case 10:
    case 11:
        return 4;
    case 12:
        return 8;
    default:
        return 1;
    }
}

// Overwrites `size` bytes that must already exist in out. Value 42 in 2 bytes gives 0, 42 in
// big-endian order and 42, 0 in little-endian.
void Put(Bytes& out, std::size_t at, uint64_t value, unsigned size, bool bigEndian) {
    for (unsigned i = 0; i < size; ++i) {
        const unsigned shift = 8 * (bigEndian ? size - 1 - i : i);
        out[at + i] = static_cast<uint8_t>(value >> shift);
    }
}

// Items of a little-endian value in the file's byte order.
Bytes InFileOrder(const Bytes& value, uint16_t type, bool bigEndian) {
    Bytes out = value;
    const unsigned item = ItemSize(type);
    // A LONG of 300, held as 2C 01 00 00, becomes 00 00 01 2C in a big-endian file.
    if (bigEndian && item > 1)
        for (std::size_t i = 0; i + item <= out.size(); i += item)
            std::reverse(out.begin() + static_cast<long>(i),
                         out.begin() + static_cast<long>(i + item));
    return out;
}

} // namespace

TiffBuilder& TiffBuilder::Field(uint16_t tag, uint16_t type, uint32_t count, Bytes value) {
    // Dropping the tag first keeps one entry per tag, so a later call overrides what Basic set.
    // The count is stored as given and need not match the value's size, which lets a test state a
    // false one.
    Remove(tag);
    entries_.push_back({tag, type, count, std::move(value)});
    return *this;
}

TiffBuilder& TiffBuilder::Short(uint16_t tag, std::vector<uint16_t> values) {
    Bytes value;
    for (uint16_t v : values)
        value.insert(value.end(), {uint8_t(v), uint8_t(v >> 8)});
    return Field(tag, 3, static_cast<uint32_t>(values.size()), value);
}

TiffBuilder& TiffBuilder::Long(uint16_t tag, std::vector<uint32_t> values) {
    Bytes value;
    for (uint32_t v : values)
        value.insert(value.end(),
                     {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    return Field(tag, 4, static_cast<uint32_t>(values.size()), value);
}

TiffBuilder& TiffBuilder::Rational(uint16_t tag, uint32_t numerator, uint32_t denominator) {
    Bytes value;
    for (uint32_t v : {numerator, denominator})
        value.insert(value.end(),
                     {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    return Field(tag, 5, 1, value);
}

TiffBuilder& TiffBuilder::Ascii(uint16_t tag, const std::string& text) {
    Bytes value(text.begin(), text.end());
    // The closing zero is part of the count: "ab" is stored with count 3.
    value.push_back(0);
    return Field(tag, 2, static_cast<uint32_t>(value.size()), value);
}

TiffBuilder& TiffBuilder::Remove(uint16_t tag) {
    std::erase_if(entries_, [tag](const Entry& e) { return e.tag == tag; });
    return *this;
}

TiffBuilder& TiffBuilder::Strip(Bytes data) {
    strips_.push_back(std::move(data));
    return *this;
}

TiffBuilder TiffBuilder::Basic(uint32_t width, uint32_t height, uint16_t bits, uint16_t samples,
                               uint32_t rowsPerStrip, bool bigEndian) {
    TiffBuilder b(bigEndian);
    b.Long(256, {width}).Long(257, {height});
    b.Short(258, std::vector<uint16_t>(samples, bits));
    b.Short(259, {1});
    // One 1-bit sample gets 0 (white is zero), one deeper sample 1 (black is zero), three samples
    // 2 (RGB) and other counts 5 (separated inks).
    b.Short(262, {static_cast<uint16_t>(samples == 1   ? (bits == 1 ? 0 : 1)
                                        : samples == 3 ? 2
                                                       : 5)});
    b.Short(277, {samples});
    b.Long(278, {rowsPerStrip});
    b.Rational(282, 300, 1).Rational(283, 300, 1).Short(296, {2});
    return b;
}

Bytes TiffBuilder::Build() const {
    Bytes out(8, 0);
    out[0] = out[1] = bigEndian_ ? 'M' : 'I';
    Put(out, 2, 42, 2, bigEndian_);
    std::vector<uint32_t> offsets, counts;
    for (const Bytes& strip : strips_) {
        offsets.push_back(static_cast<uint32_t>(out.size()));
        counts.push_back(static_cast<uint32_t>(strip.size()));
        out.insert(out.end(), strip.begin(), strip.end());
    }
    // The default offsets and counts go into a copy, so Build leaves the builder as it was and can
    // run again.
    TiffBuilder all = *this;
    const bool haveOffsets =
        std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.tag == 273; });
    const bool haveCounts =
        std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.tag == 279; });
    if (!haveOffsets) all.Long(273, offsets);
    if (!haveCounts) all.Long(279, counts);
    std::vector<Entry> entries = all.entries_;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    // TIFF wants the directory on an even offset.
    if (out.size() % 2) out.push_back(0);
    const std::size_t ifd = out.size();
    Put(out, 4, ifd, 4, bigEndian_);
    // Two bytes of entry count, 12 per entry and 4 for the next directory. The zero fill ends the
    // directory chain and pads values shorter than 4 bytes.
    out.resize(ifd + 2 + 12 * entries.size() + 4, 0);
    Put(out, ifd, entries.size(), 2, bigEndian_);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const std::size_t at = ifd + 2 + 12 * i;
        Put(out, at, e.tag, 2, bigEndian_);
        Put(out, at + 2, e.type, 2, bigEndian_);
        Put(out, at + 4, e.count, 4, bigEndian_);
        const Bytes value = InFileOrder(e.value, e.type, bigEndian_);
        // A value of up to 4 bytes sits in the entry itself, at its first bytes; a longer one is
        // appended and the entry holds its offset.
        if (value.size() <= 4) {
            std::copy(value.begin(), value.end(), out.begin() + static_cast<long>(at + 8));
        } else {
            if (out.size() % 2) out.push_back(0);
            Put(out, at + 8, out.size(), 4, bigEndian_);
            out.insert(out.end(), value.begin(), value.end());
        }
    }
    return out;
}

Bytes PatternLine(uint32_t y, uint32_t plane, uint32_t bytes) {
    Bytes line(bytes);
    for (uint32_t x = 0; x < bytes; ++x) {
        // Runs and changes, so that every codec has something to do.
        const uint32_t v = (x / (1 + (y % 7))) * 31 + y * 17 + plane * 101;
        line[x] = static_cast<uint8_t>(((x + y) % 23 < 11) ? v : (v >> 3));
    }
    return line;
}

// The sine swings by 100 around 128, so values stay within 28 to 228 and the cast cannot wrap.
Bytes SmoothLine(uint32_t y, uint32_t width, uint32_t samples) {
    Bytes line(width * samples);
    for (uint32_t x = 0; x < width; ++x)
        for (uint32_t s = 0; s < samples; ++s)
            line[x * samples + s] =
                static_cast<uint8_t>(128 + 100 * std::sin((x + 2.0 * y) / 23.0 + s));
    return line;
}

} // namespace pixio2_test
