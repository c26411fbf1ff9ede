#include "platescope/image_file.h"

#include <sys/stat.h>

#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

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

std::string LibraryErrorText(int error) {
    struct Text {
        int code;
        const char* text;
    };
    static const Text kTexts[] = {
        {20, "Unknown error"},
        {1001, "Failed to Open File"},
        {2001, "Memory allocation failed"},
        {2002, "Bad Magic Number"},
        {2006, "Bad Command Line arguments"},
        {2009, "Disk write failure"},
        {2015, "File format error"},
        {2032, "Unable to Open Library"},
        {2034, "Unable to Locate Library Process"},
        {2042, "Error Premature File End"},
        {2056, "Failed to read from file"},
        {2069, "Unsuitable image type"},
        {2073, "File seek failed"},
        {2076, "No cache folder"},
        {2078, "No cache file"},
        {8998, "Unsupported Compression Type"},
        {8999, "Unsupported Decompression Type"},
        {9001, "Invalid combination of paramiters passed to Compression Lib"},
        {9002, "LZW Decompression Read Error"},
        {9003, "LZW Decompression Translation Error"},
        {9005, "CCITT G4 Decompression Translation Error"},
        {9006, "Uncompressed File"},
        {9007, "Unknown Decompression Type"},
        {9008, "Error: reading Compressed file"},
        {9009, "Error: Unknown compression"},
    };
    for (const Text& t : kTexts)
        if (t.code == error) return t.text;
    return "";
}

namespace {

// The cause in words, from the library's code and what the file is.
std::string CauseOf(const std::string& path, int error) {
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return "It is a folder, not a file.";
    switch (error) {
    case 1001:
        if (!exists) return "It does not exist.";
        return "It cannot be read (no permission, or not a plain file).";
    case 2056:
    case 2042:
        if (exists && st.st_size == 0) return "It is empty.";
        return "Its data end early: the file is cut short.";
    case 2015:
        // The library also refuses valid files in forms it does not read.
        return "It is not an image of its type, it uses a form the viewer does not read (such "
               "as 16 bits per sample), or its header is damaged.";
    case 8998:
    case 8999:
    case 9007:
    case 9009:
        // CCITT G3 (fax) among them: the codec library reads G4, LZW and
        // PackBits.
        return "Its compression is not one the viewer reads.";
    case 9002:
    case 9003:
    case 9005:
    case 9008:
        return "Its image data cannot be decoded.";
    case 2002:
    case 9001:
    case 9006:
        return "The codec library cannot read its image data.";
    case 2001:
        return "There is not enough memory.";
    case 2076:
    case 2078:
    case 2009:
        return "The viewer's cache folder cannot be used.";
    default:
        // Every refusal says why in words, even for a code not named here.
        return "The image library cannot read it.";
    }
}

} // namespace

std::string CannotOpenMessage(const std::string& path, int error, const std::string& cause) {
    std::string m = kMsgCannotOpen;
    m += "\n\n" + path;
    const std::string why = cause.empty() ? CauseOf(path, error) : cause;
    if (!why.empty()) m += "\n" + why;
    const std::string text = LibraryErrorText(error);
    if (error != 0 && error != 20)
        m += "\n(Image library error " + std::to_string(error) + (text.empty() ? "" : ": " + text) +
             ")";
    return m;
}

std::string MemoryMessage(int minRamMB) {
    return "At least " + std::to_string(minRamMB) +
           " MB of free memory are needed to open an image.";
}

std::string ReadErrorMessage(int error, const std::string& path) {
    std::string m = error == 2009
                        ? "The image cannot be read: the disk failed."
                        : "The image cannot be read (error " + std::to_string(error) + ").";
    if (!path.empty()) m += "\n\n" + path;
    return m;
}

namespace {

int LogLevel() {
    return 0;
}

// The values of a strip table tag (SHORT or LONG) as the library read them.
std::vector<uint64_t> StripTable(PixIO2Image* image, uint16_t tag) {
    const int32_t index = PixIO2IndexOfTIFFTag(image, tag);
    uint16_t type = 0;
    uint32_t count = 0, size = 0;
    if (index < 0 || PixIO2GetTIFFTag(image, index, nullptr, &type, &count, nullptr, &size) != 0)
        return {};
    if ((type != 3 && type != 4) || count == 0) return {};
    std::vector<uint8_t> bytes(size);
    if (PixIO2GetTIFFTag(image, index, nullptr, nullptr, nullptr, bytes.data(), &size) != 0)
        return {};
    std::vector<uint64_t> values(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (type == 3) {
            uint16_t v;
            std::memcpy(&v, bytes.data() + i * 2, 2);
            values[i] = v;
        } else {
            uint32_t v;
            std::memcpy(&v, bytes.data() + i * 4, 4);
            values[i] = v;
        }
    }
    return values;
}

} // namespace

bool TiffDataEndEarly(PixIO2Image* image, uint64_t fileSize) {
    if (PixIO2GetType(image) != 1) return false;
    const PixIO2TiffDescriptor* d = PixIO2GetTIFFStruct(image);
    if (!d) return false;
    const std::vector<uint64_t> offsets = StripTable(image, 273);
    const std::vector<uint64_t> counts = StripTable(image, 279);
    const size_t strips = std::min(offsets.size(), counts.size());
    // The bytes each strip's reading takes from the file: a compressed
    // strip all its byte count; an uncompressed one no more than its rows
    // hold, and a lone uncompressed strip exactly the image's lines. A lone
    // compressed strip is decoded from its start to the end of the file
    // whatever its byte count says (one-strip files with the uncompressed
    // size as that count are met), so only a start past the end tells.
    const bool compressed = PixIO2GetCompression(image) != 1;
    const uint64_t height = PixIO2GetHeightPixels(image);
    const uint64_t planes = PixIO2GetMultiplane(image) ? PixIO2GetSamplesPerPixel(image) : 1;
    const uint64_t line = (uint64_t{PixIO2GetWidthPixels(image)} * PixIO2GetBitsPerSample(image) *
                               PixIO2GetSamplesPerPixel(image) / planes +
                           7) /
                          8;
    const uint64_t rows = d->rowsPerStrip ? std::min<uint64_t>(d->rowsPerStrip, height) : height;
    if (compressed && strips == 1) return offsets[0] >= fileSize;
    for (size_t i = 0; i < strips; ++i) {
        uint64_t bytes = counts[i];
        if (!compressed)
            bytes = strips == 1
                        ? line * height
                        : std::min<uint64_t>(bytes, uint64_t{PixIO2GetBytesPerLine(image)} * rows);
        if (offsets[i] + bytes > fileSize) return true;
    }
    return false;
}

// The viewer's log, made on the first line the library writes, whatever
// its level: the file in the program's folder, emptied first.
void LogPrint(int level, const char* format, va_list arguments) {
    static std::mutex lock;
    static std::unique_ptr<LogWriter> log;
    std::lock_guard<std::mutex> l(lock);
    if (!log) log = std::make_unique<LogWriter>(plat::program_folder() + "/" + kLogFileName);
    if (level > LogLevel()) return;
    char text[1024] = "";
    if (format) std::vsnprintf(text, sizeof text, format, arguments);
    // The time goes before every message that has a format, even one that
    // formats to nothing.
    log->Write(format ? text : nullptr);
}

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

int ImageFile::Reopen(uint32_t mode) {
    std::lock_guard<std::mutex> l(lock_);
    if (!image_ || PixIO2IsOpen(image_) != 1) return 20;
    const char* n = PixIO2GetFileNameA(image_);
    const std::string path = n ? n : "";
    const int type = PixIO2GetType(image_);
    const int err = PixIO2OpenA(image_, path.c_str(), mode, type);
    // A raw bitmap keeps the width it was given.
    if (err == 0 && type == 7) PixIO2SetWidthPixels(image_, info_.width);
    return err;
}

void ImageFile::SetCacheMemory(uint64_t bytes) {
    std::lock_guard<std::mutex> l(lock_);
    if (image_) PixIO2SetCacheMemory(image_, bytes);
}

uint64_t ImageFile::CacheMemory() {
    std::lock_guard<std::mutex> l(lock_);
    return image_ ? PixIO2GetCacheMemory(image_) : 0;
}

uint64_t ImageFile::CacheMemoryUsed() {
    std::lock_guard<std::mutex> l(lock_);
    return image_ ? PixIO2GetCacheMemoryUsed(image_) : 0;
}

void ImageFile::CacheLoadOf(uint64_t& used, uint64_t& totalBytes, uint32_t& strips) {
    std::lock_guard<std::mutex> l(lock_);
    const bool open = image_ && PixIO2IsOpen(image_) == 1;
    used = image_ ? PixIO2GetCacheMemoryUsed(image_) : 0;
    totalBytes = open ? PixIO2GetTotalBytes(image_) : 0;
    strips = open ? PixIO2GetStripCount(image_) : 1;
}

OpenResult ImageFile::Open(const std::string& requested, const WidthAsker& askWidth,
                           uint32_t mode) {
    std::string path = requested;
    if (path.empty()) {
        Close();
        return {};
    }
    // Without the library's handle (its creation failed for want of memory)
    // nothing can be opened: that is a failure, not an empty view.
    if (!image_) return {20, CannotOpenMessage(path, 2001, ""), {}};
    std::lock_guard<std::mutex> l(lock_);
    info_ = {};
    auto fail = [&](int error, std::string message) {
        PixIO2Close(image_);
        info_ = {};
        return OpenResult{error ? error : 20, std::move(message), {}};
    };
    // Only a regular file is opened, the job file and the image it names
    // alike: the library's open of a pipe with no writer waited without end
    // and hung the viewer.
    auto notPlain = [](const std::string& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    };
    auto refuseNotPlain = [&](const std::string& p) {
        struct stat st {};
        const bool folder = stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        return fail(20, CannotOpenMessage(p, 20, folder ? "" : kMsgNotPlainFile));
    };
    if (notPlain(path)) return refuseNotPlain(path);
    if (HasJobExtension(path))
        if (auto resolved = ResolveJobImagePath(path)) path = *resolved;
    if (notPlain(path)) return refuseNotPlain(path);
    const int type = GuessType(path);
    if (!IsSupportedType(type))
        return fail(20, CannotOpenMessage(
                            path, 20,
                            "Its name does not end in an extension of an image type the viewer "
                            "reads (" +
                                AllExtensions() + ")."));
    int err = PixIO2OpenA(image_, path.c_str(), mode, type);
    if (err == 2032)
        return fail(err, ModuleMessage(PixIO2GetType(image_) ? PixIO2GetType(image_) : type));
    if (err != 0) return fail(err, CannotOpenMessage(path, err));
    if (!IsSupportedType(PixIO2GetType(image_)))
        return fail(20,
                    CannotOpenMessage(path, 2069, "Its image type is not one the viewer shows."));
    // The file is probed unless it is a copy opened for forward reading
    // only, which cannot go back.
    if (mode & (PIXIO2_MODE_CACHE_BUDGET | PIXIO2_MODE_SPILL_FILE)) {
        // Mends an image shown as if sound: a TIFF cut short after its header
        // opened and passed the test read, and failed only when the missing
        // rows were drawn, with a bare read error, the view left empty and,
        // through File Open, the image that was open let go. Its strips are
        // held against the file's size at the open instead.
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && TiffDataEndEarly(image_, uint64_t(st.st_size)))
            return fail(2042, CannotOpenMessage(path, 2042));
        // A test read, then back to the start.
        uint8_t probe[8];
        uint32_t got = 0;
        err = PixIO2Read(image_, probe, 8, &got);
        if (err == 0) err = PixIO2Seek(image_, 0, PIXIO2_SEEK_SET);
        // The module that decodes a compressed image is loaded at its first
        // read: its absence is told by name here as at the open.
        if (err == 2032)
            return fail(err, ModuleMessage(PixIO2GetType(image_) ? PixIO2GetType(image_) : type));
        if (err != 0) return fail(err, CannotOpenMessage(path, err));
    }
    const int photometric = PixIO2GetPhotometric(image_);
    if (photometric != 0 && photometric != 1 && photometric != 2 && photometric != 5) {
        const char* name = PixIO2GetPhotometricStringA(image_);
        return fail(20, CannotOpenMessage(path, 20,
                                          std::string("Its colour model (") + (name ? name : "?") +
                                              ") is not one the viewer shows."));
    }
    if (type == 7) {
        uint32_t width = 0;
        if (!askWidth || !askWidth(width))
            return fail(20, CannotOpenMessage(path, 20, "A raw bitmap needs its width."));
        if (width < 1) {
            OpenResult r = fail(20, CannotOpenMessage(path, 20, kMsgBadWidth));
            r.notice = kMsgBadWidth;
            return r;
        }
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
        // The file states no resolution: square pixels at 72 dpi.
        s.dpiX = s.dpiY = kAssumedDpi;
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
    // A read that ends early without an error is one: the bytes not read
    // would otherwise be drawn as image.
    if (err == 0 && got != count) err = 2042;
    return err;
}

} // namespace platescope
