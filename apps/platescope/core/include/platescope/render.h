#pragma once
// Progressive rendering of the visible part of an image into a 24-bit display
// buffer (B, G, R, rows padded to 4 bytes): coarse rows first, then every
// row, then sub-sampled (anti-aliased) passes. A worker thread renders; the
// window thread copies finished rows out with CopyBuffer, which takes the
// same short lock the worker takes to publish each row.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platescope/display_cache.h"

namespace platescope {

struct SourceInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitsPerSample = 1;
    uint32_t samplesPerPixel = 1;
    int photometric = 0; // 0 min-is-white, 1 min-is-black, 2 RGB, 5 CMYK
    bool planar = false;
    uint32_t stripCount = 1;
    double dpiX = 0;
    double dpiY = 0;
    uint64_t bytesPerLine = 0; // of one plane when planar
    int compression = 1;       // 1 uncompressed
};

// The image as the renderers see it. Implementations serialise their calls
// (one library call, or one seek and read, at a time).
class ImageSource {
public:
    virtual ~ImageSource() = default;
    virtual SourceInfo Info() = 0;
    // Reads `count` bytes of `row` of `plane` from byte `first`; 0 or an
    // error code of the image library.
    virtual int ReadRow(uint32_t plane, uint32_t row, uint64_t first, uint32_t count,
                        uint8_t* out) = 0;
};

void CmykToRgb(uint8_t c, uint8_t m, uint8_t y, uint8_t k, uint8_t rgb[3]);
using CmykConverter = std::function<void(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t rgb[3])>;

// The byte outside the image and the byte of the image area not yet drawn.
inline constexpr uint8_t kBackground = 0x88;
inline constexpr uint8_t kNotDrawn = 0xCC;

struct RenderParams {
    bool imageOpen = true;
    bool invert = false;
    int32_t scrollX = 0;
    int32_t scrollY = 0;
    double zoom = 1.0;
    int orientation = 0;
    uint32_t width = 0; // target buffer in pixels
    uint32_t height = 0;
};

enum class Converter { Bits, Grey, Rgb, CmykFormula, CmykTable };
struct PassRecord {
    uint32_t step;
    int rowStep;
    Converter converter;
    bool completed;
};

// The memory budget of the image library's cache in bytes.
uint64_t CacheBudgetBytes(int minRamMB, int maxRamMB, int cacheBalance);

class RenderJob {
public:
    // `source` and `cache` may be null (no image / no display cache); both
    // must outlive the job.
    RenderJob(ImageSource* source, DisplayCache* cache);
    ~RenderJob();
    RenderJob(const RenderJob&) = delete;
    RenderJob& operator=(const RenderJob&) = delete;

    void SetSource(ImageSource* source);
    void SetCache(DisplayCache* cache);
    // The colour table's converter (used by the final CMYK passes).
    void SetCmykTable(CmykConverter table);
    // Called by the worker before its next row after RequestBudget, on its
    // thread.
    void SetBudgetHandler(std::function<void()> handler);

    // Stops a running worker, takes the geometry and starts a new worker.
    void Start(const RenderParams& p);
    // Stops the worker and waits for it.
    void Stop();
    // Runs the passes on the calling thread (nothing else may run).
    void RunHere(const RenderParams& p);

    bool Active() const { return active_.load(); }
    // True once after a worker ended.
    bool TakeFinished() { return finished_.exchange(false); }
    int Error() const { return error_.load(); }
    int Progress() const { return progress_.load(); }
    void RequestBudget() { budgetRequest_.store(true); }
    // The geometry of the last start.
    const RenderParams& Params() const { return params_; }

    // Copies the buffer (with every row published so far) out.
    void CopyBuffer(std::vector<uint8_t>& out) const;
    size_t Stride() const { return (static_cast<size_t>(params_.width) * 3 + 3) / 4 * 4; }
    std::vector<PassRecord> Passes() const;

private:
    void Prepare(const RenderParams& p);
    void Run();
    void RunPass(const SourceInfo& info, uint32_t S, int rowStep, Converter conv);
    void PublishLine(int line, const uint8_t* pixels, int lines, int copies, int dir,
                     uint32_t along);
    void FillExtent(uint8_t value);

    ImageSource* source_;
    DisplayCache* cache_;
    CmykConverter table_;
    std::function<void()> budgetHandler_;

    RenderParams params_;
    mutable std::mutex bufMu_;
    std::vector<uint8_t> buffer_;
    std::vector<PassRecord> passes_;

    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> active_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> budgetRequest_{false};
    std::atomic<int> error_{0};
    std::atomic<int> progress_{-1};
    bool cleared_ = false;
    bool resumed_ = false;
    int countX_ = 0, countY_ = 0;
};

} // namespace platescope
