/*
 * Feeds the engine image rows from vectors and gathers its output rows in another, through an
 * ImageLineFuncs table whose functions work on the one MemLayer singleton. RunEngine builds the
 * two image records and calls MakeLowRes, handing it UseMemLayer to install the functions. A test
 * sets the input, the output size and the failure knobs before the run and reads the recorded rows
 * and counters afterwards; nothing here clears them, so a reused layer must be Reset first.
 * InitPrivate makes the read and write states and ClearPrivate releases them, or ReadHeader on its
 * failure path, with liveStates counting both kinds.
 */
#include "mem_layer.h"

#include <algorithm>

namespace lowrestest {

namespace {

struct ReadState {
    // Next line to read for each buffer of the list. Planes advance on their own, and a list may
    // have at most four buffers.
    int32_t counters[4] = {0, 0, 0, 0};
};
struct WriteState {
    int32_t writes = 0;
};

uint8_t g_invert[256];
uint8_t g_inputMaps[4][256];
uint8_t g_outputMaps[4][256];

int ReadHeader(LRSimage* image) {
    MemLayer& m = MemLayer::Get();
    if (m.failHeader) {
        // The layer frees its own state when the header cannot be read.
        delete static_cast<ReadState*>(image->imagePrivate);
        --m.liveStates;
        // With the pointer cleared, a ClearPrivate given it returns at its null test and does not
        // free and count the state twice.
        image->imagePrivate = nullptr;
        return -1;
    }
    image->width = m.in.width;
    image->height = m.in.height;
    image->bits = m.in.bits;
    std::memset(image->sepSpec, 0, sizeof image->sepSpec);
    std::memcpy(image->sepSpec, m.in.spec.c_str(), std::min<std::size_t>(m.in.spec.size(), 7));
    image->interleave = m.in.interleave;
    image->sepPad = 0;
    image->linePad = 0;
    if (m.in.minIsBlack && image->maps) {
        for (int i = 0; i < 256; ++i)
            g_invert[i] = static_cast<uint8_t>(255 - i);
        image->maps[0] = g_invert;
    } else {
        image->maps = nullptr;
    }
    return 0;
}

int StopRead(LRSimage*) {
    ++MemLayer::Get().stopReads;
    return 0;
}

int StartWrite(LRSimage* input, LRSimage* output) {
    MemLayer& m = MemLayer::Get();
    if (m.failStartWrite) return -1;
    output->width = m.outWidth;
    output->height = m.outHeight;
    output->maps = nullptr;
    std::memset(output->sepSpec, 0, sizeof output->sepSpec);
    // A spec of one character or none gives a single separation, 8-bit unless the input is 1-bit,
    // when outBits decides. Longer specs become pixel-interleaved RGB or CMYK by cmykOutput alone,
    // whatever letters the input has.
    if (std::strlen(input->sepSpec) < 2) {
        std::strcpy(output->sepSpec, input->bits == 1 ? "L" : "K");
        output->bits = input->bits == 1 ? m.outBits : 8;
        output->interleave = 0;
    } else {
        std::strcpy(output->sepSpec, m.cmykOutput ? "CMYK" : "RGB");
        output->bits = 8;
        output->interleave = kInterleavePixel;
    }
    return 1;
}

int WriteHeader(LRSimage*, LRSimage*) {
    return MemLayer::Get().headerResult;
}

int ReadBand(LRSbufferList* list, void* state, int32_t firstRow, int32_t rows, int32_t* rowsRead) {
    MemLayer& m = MemLayer::Get();
    auto* rs = static_cast<ReadState*>(state);
    int result = rows > 0 ? 1 : 0;
    *rowsRead = 0;
    m.rowsRead.push_back(rows);
    // A request wider than a stored line is noted for the test, and the copy below is cut to the
    // shorter length.
    if (list->bytesPerLine > m.in.lineBytes) m.overread = true;
    const int32_t take = std::min(list->bytesPerLine, m.in.lineBytes);
    for (int32_t p = 0; p < list->bufferCount; ++p) {
        const int32_t plane = std::min<int32_t>(p, static_cast<int32_t>(m.in.planes.size()) - 1);
        int32_t kept = 0;
        auto readLine = [&](uint8_t* into) -> int {
            // The end is tested before the failure, so a failReadAtLine at or past the height has
            // no effect; the default -1 matches no counter.
            if (rs->counters[p] >= m.in.height) return 0;
            if (rs->counters[p] == m.failReadAtLine) return -1;
            const uint8_t* line = m.in.planes[plane].data() +
                                  static_cast<std::size_t>(rs->counters[p]) * m.in.lineBytes;
            if (into) std::memcpy(into, line, take);
            ++rs->counters[p];
            ++m.linesRead;
            return 1;
        };
        bool ended = false;
        // Skipped lines go to a null target but still count in linesRead and can still fail. A
        // counter already past firstRow is not moved back, so reads must go forward.
        while (rs->counters[p] < firstRow && !ended) {
            const int r = readLine(nullptr);
            if (r < 0) return -1;
            if (r == 0) ended = true;
        }
        for (int32_t row = 0; row < rows && !ended; ++row) {
            const int r =
                readLine(list->buffers[p] + static_cast<std::size_t>(row) * list->bytesPerLine);
            if (r < 0) return -1;
            if (r == 0)
                ended = true;
            else
                ++kept;
        }
        // Rows copied before the end still count: 4 rows asked with 2 left give result 0 and
        // *rowsRead 2.
        if (ended) result = 0;
        *rowsRead = kept;
    }
    return result;
}

int WriteBand(LRSbufferList* list, void*, void* state, int32_t, int32_t rows) {
    MemLayer& m = MemLayer::Get();
    auto* ws = static_cast<WriteState*>(state);
    if (rows <= 0) return 0;
    // The count belongs to the write state, so a new state starts at 0. With a limit of 2 the
    // third write fails before its rows are stored.
    if (m.writesBeforeFailure >= 0 && ws->writes >= m.writesBeforeFailure) return -1;
    ++ws->writes;
    m.writtenBytesPerLine = list->bytesPerLine;
    const uint8_t* data = list->buffers[0];
    m.written.insert(m.written.end(), data,
                     data + static_cast<std::size_t>(rows) * list->bytesPerLine);
    return 1;
}

void* InitPrivate(int readFlag, LRSerrorRec*, void*) {
    ++MemLayer::Get().liveStates;
    // The flag decides the type behind the void pointer, so ClearPrivate must get the same flag to
    // delete the right one.
    if (readFlag) return new ReadState;
    return new WriteState;
}

void ClearPrivate(void* state, int readFlag) {
    if (!state) return;
    --MemLayer::Get().liveStates;
    if (readFlag)
        delete static_cast<ReadState*>(state);
    else
        delete static_cast<WriteState*>(state);
}

} // namespace

MemLayer& MemLayer::Get() {
    static MemLayer layer;
    return layer;
}

ImageLineFuncs* UseMemLayer(ImageLineFuncs* table) {
    table->readDataHeader = ReadHeader;
    table->stopRead = StopRead;
    table->startWrite = StartWrite;
    table->writeDataHeader = WriteHeader;
    table->readBandData = ReadBand;
    table->writeBandData = WriteBand;
    table->initPrivate = InitPrivate;
    table->clearPrivate = ClearPrivate;
    return table;
}

RunResult RunEngine(const RunOptions& o) {
    static char inputName[64];
    static char outputName[64] = "page";
    std::snprintf(inputName, sizeof inputName, "%s", o.inputPath);
    static uint8_t* inMaps[4];
    static uint8_t* outMaps[4];
    for (int s = 0; s < 4; ++s) {
        for (int i = 0; i < 256; ++i) {
            g_inputMaps[s][i] = static_cast<uint8_t>(i);
            g_outputMaps[s][i] = static_cast<uint8_t>(i);
        }
        inMaps[s] = g_inputMaps[s];
        outMaps[s] = g_outputMaps[s];
    }
    LRSimage input{};
    input.fileCount = 1;
    input.fileNames[0] = inputName;
    input.reserved1 = 1;
    input.cropX = o.cropX;
    input.cropY = o.cropY;
    input.cropWidth = o.cropWidth;
    input.cropHeight = o.cropHeight;
    input.bits = 8;
    input.width = input.height = 1;
    std::strcpy(input.sepSpec, "....");
    input.maps = inMaps;
    LRSimage output{};
    output.fileCount = 1;
    output.fileNames[0] = outputName;
    output.reserved1 = 1;
    output.bits = 8;
    output.width = output.height = 1;
    std::strcpy(output.sepSpec, "....");
    output.maps = outMaps;

    RunResult run;
    run.result =
        MakeLowRes(&input, &output, o.inputBandRows, o.outputBandRows, o.averageRows,
                   o.averageColumns, nullptr, nullptr, o.progress, UseMemLayer, &run.error);
    // The text can be null, which a std::string must not be assigned from; run.text then stays
    // empty.
    if (run.error.text) run.text = run.error.text;
    return run;
}

} // namespace lowrestest
