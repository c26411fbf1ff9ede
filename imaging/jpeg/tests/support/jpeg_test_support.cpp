/*
 * Drives the codec's init, step and term calls to the end for the tests, and makes and inspects
 * the data they use. decode and encode fill a parameter block, hand over input and output room in
 * pieces or through callbacks, and gather the bytes until a call answers something other than
 * JPEG_OK; decode also stops when a call makes no progress. Both take memory from one shared heap
 * that tracks blocks and release order and can refuse a chosen request, so a test that checks it
 * resets it first. The segment functions split a file's headers and rebuild the file with segments
 * changed.
 */
#include "support/jpeg_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

namespace jpegtest {
namespace {

struct HeapState {
    std::map<void*, uint32_t> blocks;
    std::vector<void*> held; // in the order obtained
    bool reverse = true;
    size_t requests = 0;
    // Number of the request to refuse, counted from 0; a negative value refuses none.
    int failAt = -1;
};
HeapState& heap() {
    static HeapState state;
    return state;
}

} // namespace

// Frees what is still held, so a codec set up before the reset must not be ended after it: release
// would no longer know its blocks and would throw.
void Heap::reset(int failAt) {
    HeapState& h = heap();
    for (auto& [block, size] : h.blocks)
        std::free(block);
    h.blocks.clear();
    h.held.clear();
    h.reverse = true;
    h.requests = 0;
    h.failAt = failAt;
}
size_t Heap::outstanding() {
    return heap().blocks.size();
}

void* Heap::alloc(uint32_t size) {
    HeapState& h = heap();
    // The counter moves on past the refused request, so one request fails and later ones succeed:
    // with failAt 2 the third returns null, the fourth does not. While failAt is negative the test
    // stops short and nothing is counted.
    if (h.failAt >= 0 && static_cast<size_t>(h.failAt) == h.requests++) return nullptr;
    void* block = std::malloc(size);
    // A nonzero fill shows up code that expects fresh memory to be zero.
    std::memset(block, 0xA5, size);
    h.blocks[block] = size;
    h.held.push_back(block);
    return block;
}

void Heap::release(void* block) {
    HeapState& h = heap();
    auto it = h.blocks.find(block);
    // A second release of a block ends here too, since the first one took it out of the map. Past
    // this check held has at least this block, which back() below needs.
    if (it == h.blocks.end()) throw std::logic_error("release of a block the heap did not give");
    h.blocks.erase(it);
    // Once false it stays so until reset. With A, B, C obtained in turn, releasing C, B, A keeps
    // it true; releasing B first clears it.
    if (h.held.back() != block) h.reverse = false;
    h.held.erase(std::find(h.held.begin(), h.held.end(), block));
    std::free(block);
}

bool Heap::releasedInReverse() {
    return heap().reverse;
}

// The same size and seed give the same samples, because the noise is drawn once per sample in
// storage order. Components are interleaved, as the codec's input is in these tests.
Image photo(uint32_t width, uint32_t height, uint32_t components, uint32_t seed) {
    Image image{width, height, components, Bytes(size_t{width} * height * components)};
    // The upper half of the constant is nonzero and the seed has 32 bits, so the state cannot
    // start at 0, where the shifts and exclusive ors would stay for good.
    uint64_t s = 0x243F6A8885A308D3ull ^ seed;
    auto noise = [&] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<int>(s % 9) - 4;
    };
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < components; ++c) {
                // Smooth shading, a disc with a sharp edge, fine texture.
                double v =
                    128 + 90 * std::sin((x + 3.0 * c) / 23.0) * std::cos((y + 5.0 * c) / 31.0);
                const double dx = x - width * 0.6, dy = y - height * 0.4;
                // The disc covers about pi/20 of the area unless the edges cut it: at 40 x 24 its
                // squared radius is 48, centred on (24, 9.6). Components 0 to 3 get 40, 100, 160
                // and 220 there.
                if (dx * dx + dy * dy < (width * height) / 20.0) v = 40 + 60 * c;
                // Brightens 4 x 4 squares along diagonals, one in seven, so that edges fall inside
                // the 8 x 8 blocks as well as on their borders.
                if ((x / 4 + y / 4) % 7 == 0) v += 25;
                v += noise();
                image.pixels[(size_t{y} * width + x) * components + c] =
                    static_cast<uint8_t>(std::clamp(static_cast<int>(v), 0, 255));
            }
    return image;
}

// Both images need the same number of samples: the loop runs over a's and indexes b with them.
// Widening to int keeps the differences signed.
int worstDifference(const Image& a, const Image& b) {
    int worst = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i)
        worst = std::max(worst, std::abs(int{a.pixels[i]} - b.pixels[i]));
    return worst;
}

double meanDifference(const Image& a, const Image& b) {
    double total = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i)
        total += std::abs(int{a.pixels[i]} - b.pixels[i]);
    return a.pixels.empty() ? 0 : total / static_cast<double>(a.pixels.size());
}

// Takes images of one or three components, since P6 stands for three samples a pixel. Binary mode
// keeps sample bytes equal to a newline from being translated.
void writePnm(const std::filesystem::path& path, const Image& image) {
    std::ofstream out(path, std::ios::binary);
    out << (image.components == 1 ? "P5" : "P6") << "\n"
        << image.width << " " << image.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(image.pixels.data()),
              static_cast<std::streamsize>(image.pixels.size()));
}

Image readPnm(const std::filesystem::path& path) {
    const Bytes file = readFile(path);
    size_t pos = 0;
    // Skips white space and comments up to the end of their line, then reads to the next white
    // space and leaves pos on it.
    auto token = [&]() {
        while (pos < file.size() && (std::isspace(file[pos]) || file[pos] == '#')) {
            if (file[pos] == '#')
                while (pos < file.size() && file[pos] != '\n')
                    ++pos;
            else
                ++pos;
        }
        std::string t;
        while (pos < file.size() && !std::isspace(file[pos]))
            t += static_cast<char>(file[pos++]);
        return t;
    };
    const std::string magic = token();
    if (magic != "P5" && magic != "P6") throw std::runtime_error("not a binary PNM file");
    Image image;
    image.components = magic == "P5" ? 1 : 3;
    image.width = std::stoul(token());
    image.height = std::stoul(token());
    if (token() != "255") throw std::runtime_error("PNM with other than 8 bits");
    // Exactly one white-space byte parts the header from the samples. Skipping more would swallow
    // first samples that happen to have such a value.
    ++pos;
    const size_t size = size_t{image.width} * image.height * image.components;
    if (file.size() - pos < size) throw std::runtime_error("short PNM file");
    image.pixels.assign(file.begin() + pos, file.begin() + pos + size);
    return image;
}

// A file that cannot be opened gives empty bytes, not an exception; readPnm then rejects them for
// want of a magic number.
Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

namespace {

// Callback context: the block comes last, so the driver finds its data
// through a record that begins with the block.
struct CallbackDecode {
    // Must stay the first member: the callbacks cast the context, the block's address, to the
    // whole record.
    JpegDecodeParams params;
    const Bytes* jpeg;
    size_t pos = 0;
    size_t piece;
    Bytes* out;
};

int16_t decodeInput(int32_t event, void* a, void* b, void* context) {
    auto* c = static_cast<CallbackDecode*>(context);
    // The decoder may ask to start over; the next read then begins at the first byte of the file.
    if (event == JPEG_EVENT_REWIND) {
        c->pos = 0;
        return 0;
    }
    auto* count = static_cast<uint32_t*>(a);
    // The count comes in as the bytes wanted and goes back as the bytes given. With 100 wanted, 30
    // left and pieces of 11, it gives 11; at the end of the file it gives 0 and still answers
    // success.
    const size_t n = std::min({size_t{*count}, c->jpeg->size() - c->pos, c->piece});
    std::memcpy(b, c->jpeg->data() + c->pos, n);
    c->pos += n;
    *count = static_cast<uint32_t>(n);
    return 0;
}

int16_t decodeOutput(int32_t, void* a, void* b, void* context) {
    auto* c = static_cast<CallbackDecode*>(context);
    const uint32_t n = *static_cast<uint32_t*>(a);
    const auto* bytes = static_cast<const uint8_t*>(b);
    c->out->insert(c->out->end(), bytes, bytes + n);
    return 0;
}

} // namespace

// Init's answer and the last decoding call's are kept apart in init and result, so a test can tell
// a refused header from a failure in the image data.
Decoded decode(const Bytes& jpeg, const DecodeOptions& o) {
    Decoded d;
    CallbackDecode cb{};
    JpegDecodeParams& p = cb.params;
    p.allocFn = &Heap::alloc;
    p.freeFn = &Heap::release;
    p.invert = o.invert;
    p.assumeNoTransform = o.assumeNoTransform;
    cb.jpeg = &jpeg;
    cb.piece = o.inPiece;
    cb.out = &d.image.pixels;
    if (o.callbacks) {
        p.inputCallback = decodeInput;
        p.outputCallback = decodeOutput;
    } else {
        p.input = jpeg.data();
        p.inputCount = static_cast<uint32_t>(jpeg.size());
    }
    d.init = InitJPEGDecomp(&p);
    d.params = p;
    // A missing resolution is reported in init but does not keep the image from being decoded.
    if (d.init != JPEG_OK && d.init != JPEG_E_NO_RESOLUTION) {
        // A failed start keeps no decoder; one left behind all the same is
        // asked to decode and ended, so that a test sees it in the results.
        if (p.state != nullptr) {
            d.result = DoJPEGDecomp(&p);
            d.term = TermJPEGDecomp(&p);
        }
        return d;
    }
    d.image.width = p.width;
    d.image.height = p.height;
    d.image.components = p.components;
    const size_t total = size_t{p.width} * p.height * p.components;
    // The header bytes stay in front of the input pointer, outside the count.
    const size_t headerBytes = jpeg.size() - p.inputCount;
    // At least one byte, so that data() points at real storage even for an empty image or a piece
    // of 0; outputRoom below still tells the true size.
    Bytes room(std::max<size_t>(o.outPiece == SIZE_MAX ? total : o.outPiece, 1));
    for (size_t guard = 0; guard < 50'000'000; ++guard) {
        size_t offered = 0;
        if (!o.callbacks) {
            // The loop sets the count but not p.input, which the decoder advances itself. For a
            // file of 1000 bytes with 400 left in the count after Init, the first call is offered
            // bytes from 600 on; later calls go by where the pointer stands.
            const size_t next =
                d.calls == 0 ? headerBytes : static_cast<size_t>(p.input - jpeg.data());
            offered = std::min(o.inPiece, jpeg.size() - next);
            p.inputCount = static_cast<uint32_t>(offered);
            p.output = room.data();
            p.outputRoom = static_cast<uint32_t>(o.outPiece == SIZE_MAX ? total : o.outPiece);
        }
        // Taken before the call, since the output callback appends to the same pixels during it.
        const size_t had = d.image.pixels.size();
        d.result = DoJPEGDecomp(&p);
        ++d.calls;
        // Copied before the result is looked at, so rows written by a call that then fails are
        // kept.
        if (!o.callbacks)
            d.image.pixels.insert(d.image.pixels.end(), room.begin(), room.begin() + p.produced);
        // JPEG_OK asks for another call. A file cut short leaves the loop by the test below with
        // JPEG_OK still in result, which sets it apart from JPEG_DONE.
        if (d.result != JPEG_OK) break;
        // No progress: the data at hand have ended (through the callbacks
        // the rows leave by the output callback, not counted in produced).
        if (p.consumed == 0 && d.image.pixels.size() == had) break;
    }
    // Copied before Term, so the test sees the block as the last decoding call left it.
    d.params = p;
    TermJPEGDecomp(&p);
    return d;
}

namespace {

struct CallbackEncode {
    JpegEncodeParams params;
    const Bytes* pixels;
    size_t pos = 0;
    size_t piece;
    Bytes* out;
};

// Does not look at the event: reading runs forward through the pixels once, with no rewind as in
// decodeInput.
int16_t encodeInput(int32_t, void* a, void* b, void* context) {
    auto* c = static_cast<CallbackEncode*>(context);
    auto* count = static_cast<uint32_t*>(a);
    const size_t n = std::min({size_t{*count}, c->pixels->size() - c->pos, c->piece});
    std::memcpy(b, c->pixels->data() + c->pos, n);
    c->pos += n;
    *count = static_cast<uint32_t>(n);
    return 0;
}

int16_t encodeOutput(int32_t, void* a, void* b, void* context) {
    auto* c = static_cast<CallbackEncode*>(context);
    const auto* bytes = static_cast<const uint8_t*>(b);
    c->out->insert(c->out->end(), bytes, bytes + *static_cast<uint32_t*>(a));
    return 0;
}

} // namespace

// Leaves the callbacks, input and output to the caller, and expects a block that was cleared
// beforehand.
void setEncodeParams(JpegEncodeParams& p, const Image& image, const EncodeOptions& o) {
    p.width = image.width;
    p.height = image.height;
    p.components = image.components;
    p.qualityLevel = o.level;
    p.reduce = o.reduce;
    p.invert = o.invert;
    p.colourTransform = o.colourTransform;
    p.colourKind = o.colourKind;
    p.jfifFlag = o.jfif;
    p.adobeFlag = o.adobe;
    p.ownSegmentFlag = o.own;
    p.xResNumerator = p.yResNumerator = o.resolution;
    p.xResDenominator = p.yResDenominator = 1;
    // A longer text is cut to fit. The last byte is not written here, so the terminator of a
    // full-length text is the zero already in the cleared block.
    std::strncpy(p.text, o.text.c_str(), sizeof p.text - 1);
    p.allocFn = &Heap::alloc;
    p.freeFn = &Heap::release;
}

Encoded encode(const Image& image, const EncodeOptions& o) {
    Encoded result;
    CallbackEncode cb{};
    JpegEncodeParams& p = cb.params;
    setEncodeParams(p, image, o);
    cb.pixels = &image.pixels;
    cb.piece = o.inPiece;
    cb.out = &result.jpeg;
    if (o.callbacks) {
        p.inputCallback = encodeInput;
        p.outputCallback = encodeOutput;
    }
    result.result = InitJPEGComp(&p);
    if (result.result != JPEG_OK) return result;
    // The piece is allocated as it is, so unlike in decode SIZE_MAX cannot stand for the whole
    // output.
    Bytes room(o.outPiece);
    size_t pos = 0;
    for (size_t guard = 0; guard < 50'000'000; ++guard) {
        if (!o.callbacks) {
            // Input the last call did not consume is offered again, as pos advances by consumed
            // and not by the count offered.
            p.input = image.pixels.data() + pos;
            p.inputCount = static_cast<uint32_t>(std::min(image.pixels.size() - pos, o.inPiece));
            p.output = room.data();
            p.outputRoom = static_cast<uint32_t>(room.size());
        }
        result.result = DoJPEGComp(&p);
        if (!o.callbacks) {
            pos += p.consumed;
            result.jpeg.insert(result.jpeg.end(), room.begin(), room.begin() + p.produced);
        }
        // There is no test for progress as in decode; an encoder that kept answering JPEG_OK would
        // run until the guard ends the loop.
        if (result.result != JPEG_OK) break;
    }
    TermJPEGComp(&p);
    return result;
}

// Searches the raw bytes, coded data included, which is how restart markers are found. Coded data
// has a 0 stuffed after a 0xFF of its own, so it gives no false match for them; a segment's
// payload could.
std::vector<size_t> findMarkers(const Bytes& jpeg, uint8_t code) {
    std::vector<size_t> found;
    for (size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == code) found.push_back(i);
    return found;
}

namespace {

// Offset of the first segment after SOI and, per segment, its extent.
struct Extent {
    uint8_t marker;
    size_t start, end; // of the whole segment
};

std::vector<Extent> extents(const Bytes& jpeg) {
    std::vector<Extent> list;
    size_t pos = 2;
    // Four bytes are needed to read a marker and its length. The length is used as written, so
    // callers must pass headers whose segments end within the file.
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
        const uint8_t marker = jpeg[pos + 1];
        const size_t length = size_t{jpeg[pos + 2]} << 8 | jpeg[pos + 3];
        list.push_back({marker, pos, pos + 2 + length});
        // The length counts its own two bytes but not the marker's. FF DD 00 04 00 10 has length
        // 4, takes 6 bytes and carries a payload of 2.
        pos += 2 + length;
        // Coded data follows the scan header without a length, so the walk cannot go on past it.
        if (marker == 0xDA) break;
    }
    return list;
}

// The length field has 16 bits and includes itself, so the payload may have at most 65533 bytes.
Bytes encodeSegment(uint8_t marker, const Bytes& payload) {
    Bytes s = {0xFF, marker, static_cast<uint8_t>((payload.size() + 2) >> 8),
               static_cast<uint8_t>(payload.size() + 2)};
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

} // namespace

std::vector<Segment> segments(const Bytes& jpeg) {
    std::vector<Segment> list;
    for (const Extent& e : extents(jpeg))
        list.push_back({e.marker, Bytes(jpeg.begin() + e.start + 4, jpeg.begin() + e.end)});
    return list;
}

// Changes the first segment with this marker and copies the rest as it is; the new payload may
// differ in length. A missing marker throws, so a test cannot go on with an unchanged file by
// mistake.
Bytes replaceSegment(const Bytes& jpeg, uint8_t marker, const Bytes& payload) {
    for (const Extent& e : extents(jpeg)) {
        if (e.marker != marker) continue;
        Bytes out(jpeg.begin(), jpeg.begin() + e.start);
        const Bytes s = encodeSegment(marker, payload);
        out.insert(out.end(), s.begin(), s.end());
        out.insert(out.end(), jpeg.begin() + e.end, jpeg.end());
        return out;
    }
    throw std::logic_error("no such segment");
}

Bytes insertSegment(const Bytes& jpeg, uint8_t before, uint8_t marker, const Bytes& payload) {
    for (const Extent& e : extents(jpeg)) {
        if (e.marker != before) continue;
        Bytes out(jpeg.begin(), jpeg.begin() + e.start);
        const Bytes s = encodeSegment(marker, payload);
        out.insert(out.end(), s.begin(), s.end());
        // Resumes at the start of the segment found, not its end as replaceSegment does, so that
        // segment follows the new one.
        out.insert(out.end(), jpeg.begin() + e.start, jpeg.end());
        return out;
    }
    throw std::logic_error("no such segment");
}

// Takes out all segments with the marker up to the scan header; when there are none, the result is
// a plain copy.
Bytes removeSegments(const Bytes& jpeg, uint8_t marker) {
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    size_t last = 2;
    for (const Extent& e : extents(jpeg)) {
        if (e.marker != marker) out.insert(out.end(), jpeg.begin() + e.start, jpeg.begin() + e.end);
        // Moves on for removed segments too, so the copy after the loop starts at the coded data
        // and does not bring a removed one back.
        last = e.end;
    }
    out.insert(out.end(), jpeg.begin() + last, jpeg.end());
    return out;
}

} // namespace jpegtest
