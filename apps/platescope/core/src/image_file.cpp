#include "platescope/image_file.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "pixio2/PixIO2.h"
#include "platform/module.h"
#include "platescope/log.h"
#include "platescope/startup.h"

namespace platescope {

std::string ModuleMessage(int type) {
    const ImageType* t = FindType(type);
    const std::string name = t ? t->name : "image";
    const std::string module = t ? t->module : "";
    return "The module " + module + " that reads " + name + " files cannot be loaded.";
}

std::string MemoryMessage(int minRamMB) {
    return "At least " + std::to_string(minRamMB) +
           " MB of free memory are needed to open an image.";
}

std::string ReadErrorMessage(int error) {
    if (error == 2009) return "The image cannot be read: the disk failed.";
    return "The image cannot be read (error " + std::to_string(error) + ").";
}

namespace {

// The viewer's log, made on the first line the library writes: the file in
// the program's folder, emptied first.
void LogPrint(int level, const char* format, va_list arguments) {
    if (level > 0) return;
    static std::mutex lock;
    static std::unique_ptr<LogWriter> log;
    std::lock_guard<std::mutex> l(lock);
    if (!log) log = std::make_unique<LogWriter>(plat::program_folder() + "/" + kLogFileName);
    char text[1024] = "";
    if (format) std::vsnprintf(text, sizeof text, format, arguments);
    log->Write(text);
}

int LogLevel() {
    return 0;
}

} // namespace

int32_t SeekRow64(PixIO2Image* image, int64_t offset, int32_t origin) {
    if (offset < INT32_MIN || offset > INT32_MAX) return 20;
    return PixIO2Seek(image, static_cast<int32_t>(offset), origin);
}

Seek64Fn BindImageLibrary(const std::string& moduleName) {
    using RegisterFn = PixIO2DebugLevelFn (*)(PixIO2DebugPrintFn, PixIO2DebugLevelFn);
    // Each look-up loads the module and lets it go again: the viewer links
    // the library, so it stays loaded and its functions stay valid.
    {
        plat::Module module;
        if (module.load(moduleName))
            if (auto reg = module.function<RegisterFn>("PixIO2RegisterDebugFn"))
                reg(LogPrint, LogLevel);
    }
    plat::Module module;
    Seek64Fn seek = nullptr;
    if (module.load(moduleName)) seek = module.function<Seek64Fn>("PixIO2Seek64");
    return seek ? seek : SeekRow64;
}

ImageFile::ImageFile() {
    static const Seek64Fn bound = BindImageLibrary(kImageModule);
    seek64_ = bound;
    image_ = PixIO2Create(nullptr, nullptr);
    if (image_) PixIO2SetCacheMemory(image_, 10485760);
}

ImageFile::~ImageFile() {
    if (image_) PixIO2Destroy(image_);
}

void ImageFile::Close() {
    std::lock_guard<std::mutex> l(lock_);
    if (image_) PixIO2Close(image_);
    info_ = {};
}

bool ImageFile::IsOpen() {
    std::lock_guard<std::mutex> l(lock_);
    return image_ && PixIO2IsOpen(image_) == 1;
}

std::string ImageFile::FileName() {
    std::lock_guard<std::mutex> l(lock_);
    const char* n = image_ ? PixIO2GetFileNameA(image_) : nullptr;
    return n ? n : "";
}

void ImageFile::SetCacheMemory(uint64_t bytes) {
    std::lock_guard<std::mutex> l(lock_);
    if (image_) PixIO2SetCacheMemory(image_, bytes);
}

uint64_t ImageFile::CacheMemoryUsed() {
    std::lock_guard<std::mutex> l(lock_);
    return image_ ? PixIO2GetCacheMemoryUsed(image_) : 0;
}

OpenResult ImageFile::Open(const std::string& requested, const WidthAsker& askWidth,
                           uint32_t mode) {
    std::string path = requested;
    if (path.empty() || !image_) {
        Close();
        return {};
    }
    if (HasJobExtension(path))
        if (auto resolved = ResolveJobImagePath(path)) path = *resolved;
    std::lock_guard<std::mutex> l(lock_);
    info_ = {};
    auto fail = [&](int error, std::string message) {
        PixIO2Close(image_);
        info_ = {};
        return OpenResult{error ? error : 20, std::move(message)};
    };
    const int type = GuessType(path);
    if (!IsSupportedType(type)) return fail(20, kMsgCannotOpen);
    int err = PixIO2OpenA(image_, path.c_str(), mode, type);
    if (err == 2032)
        return fail(err, ModuleMessage(PixIO2GetType(image_) ? PixIO2GetType(image_) : type));
    if (err != 0) return fail(err, kMsgCannotOpen);
    if (!IsSupportedType(PixIO2GetType(image_))) return fail(20, kMsgCannotOpen);
    // A test read, then back to the start; a copy opened for forward
    // reading only cannot go back and is not probed.
    if (mode & (PIXIO2_MODE_CACHE_BUDGET | PIXIO2_MODE_SPILL_FILE)) {
        uint8_t probe[8];
        uint32_t got = 0;
        err = PixIO2Read(image_, probe, 8, &got);
        if (err == 0) err = PixIO2Seek(image_, 0, PIXIO2_SEEK_SET);
        if (err != 0) return fail(err, kMsgCannotOpen);
    }
    const int photometric = PixIO2GetPhotometric(image_);
    if (photometric != 0 && photometric != 1 && photometric != 2 && photometric != 5)
        return fail(20, kMsgCannotOpen);
    if (type == 7) {
        uint32_t width = 0;
        if (!askWidth || !askWidth(width)) return fail(20, kMsgCannotOpen);
        if (width < 1) return fail(20, kMsgBadWidth);
        PixIO2SetWidthPixels(image_, width);
    }
    SourceInfo s;
    s.width = PixIO2GetWidthPixels(image_);
    s.height = PixIO2GetHeightPixels(image_);
    s.bitsPerSample = PixIO2GetBitsPerSample(image_);
    s.samplesPerPixel = PixIO2GetSamplesPerPixel(image_);
    s.photometric = photometric;
    s.planar = PixIO2GetMultiplane(image_) != 0 && s.samplesPerPixel > 1;
    s.stripCount = PixIO2GetStripCount(image_);
    double x = 0, y = 0;
    if (PixIO2GetResolutionDPI(image_, &x, &y) == 0 && x > 0 && y > 0) {
        s.dpiX = x;
        s.dpiY = y;
    } else {
        // No resolution unit: taken as square pixels at 72 dpi.
        s.dpiX = s.dpiY = 72;
    }
    s.bytesPerLine = PixIO2GetBytesPerLine(image_);
    s.compression = PixIO2GetCompression(image_);
    info_ = s;
    return {};
}

ImageFacts ImageFile::Facts() {
    std::lock_guard<std::mutex> l(lock_);
    ImageFacts f;
    f.info = info_;
    if (image_ && PixIO2IsOpen(image_) == 1) {
        const char* c = PixIO2GetCompressionStringA(image_);
        const char* p = PixIO2GetPhotometricStringA(image_);
        f.compression = c ? c : "";
        f.photometric = p ? p : "";
    }
    return f;
}

SourceInfo ImageFile::Info() {
    std::lock_guard<std::mutex> l(lock_);
    return info_;
}

int ImageFile::ReadRow(uint32_t plane, uint32_t row, uint64_t first, uint32_t count, uint8_t* out) {
    std::lock_guard<std::mutex> l(lock_);
    ++reads_;
    if (!image_ || row >= info_.height || first + count > info_.bytesPerLine) return 20;
    int err = 0;
    if (info_.planar) err = PixIO2SeekPlane(image_, static_cast<int32_t>(plane), PIXIO2_SEEK_SET);
    if (err == 0)
        err = seek64_(image_, static_cast<int64_t>(row * info_.bytesPerLine + first),
                      PIXIO2_SEEK_SET);
    uint32_t got = 0;
    if (err == 0) err = PixIO2Read(image_, out, count, &got);
    if (err == 0 && got != count) err = 2042;
    return err;
}

} // namespace platescope
