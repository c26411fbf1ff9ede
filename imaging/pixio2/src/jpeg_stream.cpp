// The JPEG codec's stream entry points: the caller's reader fills an input
// buffer, the codec works between that and an output buffer, and the
// caller's writer takes what the codec made. One stream at a time.
#include <atomic>
#include <cstring>

#include "pixio2/PixIO2Jpeg.h"

namespace {

constexpr char kVersion[] = "Corvane Designs JPEG Libraries:Version 1.2.1, May 2002";

std::atomic<bool> g_busy{false};

// Holds the one-stream flag for a call.
class StreamSlot {
public:
    StreamSlot() : held_(!g_busy.exchange(true)) {}
    ~StreamSlot() {
        if (held_) g_busy = false;
    }
    bool held() const { return held_; }

private:
    bool held_;
};

// Buffers from the caller's routines, released on every way out.
class Buffer {
public:
    Buffer(JpegAllocFn alloc, JpegFreeFn release, uint32_t size)
        : data_(static_cast<uint8_t*>(alloc(size))), release_(release), size_(size) {}
    ~Buffer() {
        if (data_ && release_) release_(data_);
    }
    uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }

private:
    uint8_t* data_;
    JpegFreeFn release_;
    uint32_t size_;
};

// Asks the reader for up to `room` bytes; false when it refused.
template <typename Params>
bool Read(JpegCallback reader, Params* params, uint8_t* buffer, uint32_t room, uint32_t& got) {
    got = room;
    if (reader(JPEG_EVENT_INPUT, &got, buffer, params) != 0) return false;
    if (got > room) got = room;
    return true;
}

// Reads the next piece of input into `input` and offers it to the codec.
template <typename Params, typename Buffer>
bool ReadInto(JpegCallback reader, Params* params, Buffer& input) {
    uint32_t got = 0;
    if (!Read(reader, params, input.data(), static_cast<uint32_t>(input.size()), got)) return false;
    params->input = input.data();
    params->inputCount = got;
    return true;
}

template <typename Params>
bool Write(JpegCallback writer, Params* params, uint8_t* bytes, uint32_t count) {
    if (count == 0) return true;
    uint32_t n = count;
    return writer(JPEG_EVENT_OUTPUT, &n, bytes, params) == 0;
}

} // namespace

extern "C" {

uint32_t JPEGLibraryVersion(char* text, uint32_t size) {
    const uint32_t length = sizeof kVersion - 1;
    if (text && size > 0) {
        const uint32_t n = std::min(length, size - 1);
        std::memcpy(text, kVersion, n);
        text[n] = '\0';
    }
    return length;
}

int32_t CompressToJPEG(JpegEncodeParams* params) {
    if (!params) return PIXIO2_JPEG_NO_PARAMETERS;
    if (!params->inputCallback) return PIXIO2_JPEG_NO_READER;
    if (!params->outputCallback) return PIXIO2_JPEG_NO_WRITER;
    StreamSlot slot;
    if (!slot.held()) return PIXIO2_JPEG_BUSY;
    if (!params->allocFn) return JPEG_E_NO_ALLOC;
    // Mend: without a free routine the encoder refuses the block (-26);
    // asked first, the two buffers below could never be given back.
    if (!params->freeFn) return JPEG_E_NO_FREE;

    const JpegCallback reader = params->inputCallback;
    const JpegCallback writer = params->outputCallback;
    Buffer input(params->allocFn, params->freeFn, PIXIO2_JPEG_COMPRESS_BUFFER);
    Buffer output(params->allocFn, params->freeFn, PIXIO2_JPEG_COMPRESS_BUFFER);
    if (!input.data() || !output.data()) return JPEG_E_ALLOCATION;

    params->inputCallback = nullptr;
    params->outputCallback = nullptr;
    params->input = nullptr;
    params->inputCount = 0;
    int32_t result = InitJPEGComp(params);
    if (result == JPEG_OK) {
        for (;;) {
            if (params->inputCount == 0 && !ReadInto(reader, params, input)) {
                result = JPEG_E_INPUT;
                break;
            }
            const uint32_t offered = params->inputCount;
            params->output = output.data();
            params->outputRoom = output.size();
            result = DoJPEGComp(params);
            if (result < 0) break;
            // The encoder leaves input and its count as given and reports
            // what it took in consumed; the rest is offered again.
            const uint32_t taken = std::min(params->consumed, offered);
            params->input += taken;
            params->inputCount = offered - taken;
            if (!Write(writer, params, output.data(), params->produced)) {
                result = JPEG_E_OUTPUT;
                break;
            }
            if (result == JPEG_DONE) {
                result = JPEG_OK;
                break;
            }
            // Mend: nothing offered, nothing taken and nothing made: the
            // rows have ended before the image. Reading on would give
            // nothing again, and the loop would never end.
            if (offered == 0 && params->consumed == 0 && params->produced == 0) {
                result = JPEG_E_INPUT;
                break;
            }
        }
        TermJPEGComp(params);
    }
    params->inputCallback = reader;
    params->outputCallback = writer;
    params->input = nullptr;
    params->inputCount = 0;
    params->output = nullptr;
    params->outputRoom = 0;
    return result;
}

int32_t DecompressToJPEG(JpegDecodeParams* params) {
    if (!params) return PIXIO2_JPEG_NO_PARAMETERS;
    if (!params->inputCallback) return PIXIO2_JPEG_NO_READER;
    if (!params->outputCallback) return PIXIO2_JPEG_NO_WRITER;
    StreamSlot slot;
    if (!slot.held()) return PIXIO2_JPEG_BUSY;
    if (!params->allocFn) return JPEG_E_NO_ALLOC;
    if (!params->freeFn) return JPEG_E_NO_FREE;

    const JpegCallback reader = params->inputCallback;
    const JpegCallback writer = params->outputCallback;
    Buffer input(params->allocFn, params->freeFn, PIXIO2_JPEG_DECOMPRESS_BUFFER);
    Buffer output(params->allocFn, params->freeFn, PIXIO2_JPEG_DECOMPRESS_BUFFER);
    if (!input.data() || !output.data()) return JPEG_E_ALLOCATION;

    // The decoder works from the input buffer; the callbacks stay here. Its
    // headers are read from the first buffer of the data, filled as far as
    // the reader goes, so that headers handed over in pieces are whole.
    params->inputCallback = nullptr;
    params->outputCallback = nullptr;
    uint32_t filled = 0;
    int32_t result = JPEG_OK;
    while (filled < input.size()) {
        uint32_t got = 0;
        if (!Read(reader, params, input.data() + filled, input.size() - filled, got)) {
            result = JPEG_E_INPUT;
            break;
        }
        if (got == 0) break;
        filled += got;
    }
    params->input = input.data();
    params->inputCount = filled;
    if (result == JPEG_OK) result = InitJPEGDecomp(params);
    // No data at all: the reader ended before the image began.
    if (result == JPEG_E_NO_INPUT) result = JPEG_E_INPUT;
    // A file without a resolution is still decoded.
    if (result == JPEG_E_NO_RESOLUTION) result = JPEG_OK;
    if (result == JPEG_OK) {
        for (;;) {
            params->output = output.data();
            params->outputRoom = output.size();
            result = DoJPEGDecomp(params);
            // The decoder has taken all of the input buffer: read on.
            const bool readOn = result == JPEG_E_NO_INPUT;
            if (readOn) result = JPEG_OK;
            if (result < 0) break;
            if (!Write(writer, params, output.data(), params->produced)) {
                result = JPEG_E_OUTPUT;
                break;
            }
            if (result == JPEG_DONE) {
                result = JPEG_OK;
                break;
            }
            const uint32_t produced = params->produced;
            const uint32_t consumed = params->consumed;
            if (readOn) {
                if (!ReadInto(reader, params, input)) {
                    result = JPEG_E_INPUT;
                    break;
                }
                // Mend: the reader has ended before the image did. The
                // decoder would ask for more input for ever; the stream ends
                // as cut short instead.
                if (params->inputCount == 0 && produced == 0) {
                    result = JPEG_E_INPUT;
                    break;
                }
            } else if (produced == 0 && consumed == 0) {
                // Mend: the decoder neither took nor gave anything; calling
                // it again would not change that, and the loop would never
                // end.
                result = JPEG_E_INPUT;
                break;
            }
        }
        TermJPEGDecomp(params);
    }
    params->inputCallback = reader;
    params->outputCallback = writer;
    params->input = nullptr;
    params->inputCount = 0;
    params->output = nullptr;
    params->outputRoom = 0;
    return result;
}

} // extern "C"
