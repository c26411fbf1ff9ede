#pragma once
// The viewer's image: one handle of the image file library with the lock
// round every call into it, the open checks and their messages, and the
// rows the renderers read.
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platescope/image_info.h"
#include "platescope/render.h"

struct PixIO2Image;

namespace platescope {

struct OpenResult {
    int error = 0;       // 0 when open
    std::string message; // what the user is told
    std::string notice;  // told first, on its own (a raw width not valid)
};

class ImageFile : public ImageSource {
public:
    ImageFile();
    ~ImageFile() override;
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // Asks for the width of a raw bitmap: false when cancelled.
    using WidthAsker = std::function<bool(uint32_t& width)>;
    // Opens `path` (a job file is resolved to the image it names); an empty
    // path closes. On failure the image is closed.
    // `mode` is the library's open mode (1 reads forward only).
    OpenResult Open(const std::string& path, const WidthAsker& askWidth = {},
                    uint32_t mode = 0x601);
    void Close();
    // Opens the image's file again on the same handle in `mode`, as the
    // type it has: what the library cached for the image is let go. 0 or
    // the library's error.
    int Reopen(uint32_t mode);
    bool IsOpen();
    std::string FileName();
    void SetCacheMemory(uint64_t bytes);
    // The budget the library holds for the image's cache.
    uint64_t CacheMemory();
    uint64_t CacheMemoryUsed();
    // What the image's cache holds, the image's decoded size and its strip
    // count, read together.
    void CacheLoadOf(uint64_t& used, uint64_t& totalBytes, uint32_t& strips);

    SourceInfo Info() override;
    // The geometry with the library's texts for compression and photometric.
    ImageFacts Facts();
    int ReadRow(uint32_t plane, uint32_t row, uint64_t first, uint32_t count,
                uint8_t* out) override;
    // Reads made so far (for tests and the status of the cache).
    uint64_t ReadCount() const { return reads_; }

private:
    std::mutex lock_;
    PixIO2Image* image_ = nullptr;
    int32_t (*seek64_)(PixIO2Image*, int64_t, int32_t) = nullptr;
    SourceInfo info_;
    uint64_t reads_ = 0;
};

// The resolution taken for an image that states none.
inline constexpr double kAssumedDpi = 72.0;
inline constexpr const char* kMsgCannotOpen = "The file cannot be opened as an image.";
inline constexpr const char* kMsgNotPlainFile = "It is not a plain file.";
inline constexpr const char* kMsgBadWidth = "The width is not valid.";
inline constexpr const char* kMsgOneFile = "Please drop one file at a time.";
std::string ModuleMessage(int type);
// The text of an image library error code, as the system's error table has
// it; "" for a code the viewer does not name.
std::string LibraryErrorText(int error);
// Why `path` cannot be opened: the general message, the cause in words
// (`cause` when given, else found from the code and the file) and the
// library's code with its text.
std::string CannotOpenMessage(const std::string& path, int error, const std::string& cause = {});
std::string MemoryMessage(int minRamMB);
// True when `image` is a TIFF some of whose strips, as its header places
// them, run past the end of a file of `fileSize` bytes (the file is cut
// short).
bool TiffDataEndEarly(PixIO2Image* image, uint64_t fileSize);
// The message of a read error while the image is drawn or printed, naming
// the image's path when given.
std::string ReadErrorMessage(int error, const std::string& path = {});

// The image file library's functions looked up by name when the viewer
// starts: its debug registration (given the viewer's log and a level of 0)
// and its 64-bit seek, every positioned read going through the latter.
using Seek64Fn = int32_t (*)(PixIO2Image* image, int64_t offset, int32_t origin);
// Binds from the module `moduleName`; a module or seek that is missing
// gives SeekRow64.
Seek64Fn BindImageLibrary(const std::string& moduleName);
// The viewer's own 64-bit seek: 20 when the offset does not fit in 32
// signed bits, else the library's 32-bit seek.
int32_t SeekRow64(PixIO2Image* image, int64_t offset, int32_t origin);
// The log writer given to the image file library: its first call, of any
// level, deletes the old log in the program's folder; a message above the
// current level (0) is dropped, any other is written with its time.
void LogPrint(int level, const char* format, va_list arguments);
inline constexpr const char* kImageModule = "libPixIO2.so";
inline constexpr const char* kLogFileName = "platescope.log";

} // namespace platescope
