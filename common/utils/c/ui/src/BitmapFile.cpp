// Loading ".BMP" files. The two headers are read and checked against the
// file's own size before the image is decoded, so a file can neither ask for
// more memory than its pixels justify nor point outside itself.
#include <QImageReader>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "KxBrowse.h"
#include "platform/error.h"

namespace kxsup {
namespace {

// Loads one bitmap through a single else-if chain in LoadBitmapFile: the first step that fails
// composes the message, and the later steps are skipped. Success and failure meet again at the
// shared end, which closes the descriptor and copies the message out. The helpers read raw header
// bytes through that descriptor, while the decoding itself is left to Qt, which opens the path
// again. Error numbers in the messages are system codes, either mapped from errno or one of the
// two constants below.
constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr int kInvalidData = 13; // the system's "The data is invalid."
constexpr int kHandleEof = 38;   // the system's "Reached the end of the file."

uint16_t U16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
// Assembles little-endian bytes, so neither host byte order nor alignment matters. The bytes 36 04
// 00 00 give 0x436, which is 1078. Widening before the shift keeps a top byte of 0x80 or more out
// of a signed int's sign bit.
uint32_t U32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Formats without an error placeholder would also work, but text beyond 1023 bytes is cut.
std::string Format(const char* format, const char* path, int error) {
    char text[1024];
    std::snprintf(text, sizeof text, format, path, error);
    return text;
}

// Reads exactly `size` bytes; false with errno set (0 at the end of the file).
bool ReadExactly(int fd, unsigned char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of file leaves errno as it was, so it is cleared here; ErrorOf depends on the
            // zero to report kHandleEof.
            if (n == 0) errno = 0;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int ErrorOf() {
    return errno ? static_cast<int>(plat::from_errno(errno)) : kHandleEof;
}

// What is wrong with the information header, or empty.
bool InfoHeaderValid(const unsigned char* info, uint32_t fileSize, uint32_t offBits) {
    // True means the header is accepted. The signed casts below keep a negative height, which
    // marks rows stored top-down, negative after widening.
    const uint32_t size = U32(info);
    const int64_t width = static_cast<int32_t>(U32(info + 4));
    const int64_t height = static_cast<int32_t>(U32(info + 8));
    const uint16_t planes = U16(info + 12);
    const uint16_t bits = U16(info + 14);
    const uint32_t compression = U32(info + 16);
    const uint32_t colours = U32(info + 32);
    if (size != 40 && size != 52 && size != 56 && size != 108 && size != 124) return false;
    if (uint64_t(kFileHeaderSize) + size > fileSize) return false;
    if (width < 1 || height == 0) return false;
    if (planes != 1) return false;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
    const bool rle = compression == 1 || compression == 2;
    if (compression > 3 || (compression == 1 && bits != 8) || (compression == 2 && bits != 4) ||
        (compression == 3 && bits != 16 && bits != 32) || (rle && height < 0))
        return false;
    // A colour count of 0 means a full table up to 8 bits: at 8 bits that is 256 entries of 4
    // bytes, so with a 40-byte header the file needs at least 14 + 40 + 1024 = 1078 bytes.
    const uint64_t tableLimit = bits <= 8 ? (uint64_t(1) << bits) : 256;
    if (colours > tableLimit) return false;
    const uint64_t table = (colours ? colours : (bits <= 8 ? tableLimit : 0)) * 4 +
                           (compression == 3 && size == 40 ? 12 : 0);
    if (offBits < kFileHeaderSize + size || offBits > fileSize) return false;
    if (uint64_t(kFileHeaderSize) + size + table > fileSize) return false;
    // Run-length data has no fixed row size, so only the other kinds can be measured.
    if (!rle) {
        // One row must fit before the rows are multiplied: a row of up to
        // 2^33 bytes times 2^31 rows would pass 64 bits.
        const uint64_t stride = (uint64_t(width) * bits + 31) / 32 * 4;
        // Cannot wrap, because offBits was checked against fileSize above. Rows are padded to 4
        // bytes: 3 pixels of 24 bits take (72 + 31) / 32 * 4 = 12 bytes.
        const uint64_t room = fileSize - offBits;
        if (stride > room || stride * uint64_t(height < 0 ? -height : height) > room) return false;
    }
    return true;
}

} // namespace

HBITMAP LoadBitmapFile(const char* path, char* text, uint32_t size) {
    std::string message;
    HBITMAP bitmap = nullptr;
    struct stat st {};
    int fd = -1;
    unsigned char fileHeader[kFileHeaderSize];
    unsigned char info[kInfoHeaderSize];
    if (!path || !*path) {
        message = "No bitmap file path specified for the bitmap loading function.  Cannot retrieve "
                  "resource without a valid path for a \".BMP\" file.";
    } else if (::stat(path, &st) != 0) {
        message = "The bitmap file path passed to the bitmap loading function is invalid.  Cannot "
                  "retrieve resource without a valid path for a \".BMP\" file.";
    } else if ((fd = ::open(path, O_RDONLY | O_CLOEXEC)) < 0) {
        message =
            Format("Could not open the bitmap file \"%s\".  System Error %d.", path, ErrorOf());
    } else if (!ReadExactly(fd, fileHeader, sizeof fileHeader)) {
        message = Format("Could not retrieve the bitmap file header from \"%s\".  System Error %d.",
                         path, ErrorOf());
    } else if (fileHeader[0] != 'B' || fileHeader[1] != 'M' || !S_ISREG(st.st_mode) ||
               st.st_size > INT32_MAX) {
        // The INT32_MAX limit in this condition is what makes the later cast of st_size to 32 bits
        // lossless.
        message = Format("Could not retrieve the bitmap file header from \"%s\".  System Error %d.",
                         path, kInvalidData);
    } else if (!ReadExactly(fd, info, sizeof info)) {
        message = Format("Could not retrieve the bitmap info header from \"%s\".  System Error %d.",
                         path, ErrorOf());
    } else if (!InfoHeaderValid(info, static_cast<uint32_t>(st.st_size), U32(fileHeader + 10))) {
        message = Format("Could not retrieve the bitmap info header from \"%s\".  System Error %d.",
                         path, kInvalidData);
    } else {
        QImageReader reader(QString::fromUtf8(path), "bmp");
        // A failed decode yields a null image, for which KxCreateBitmap returns null.
        bitmap = KxCreateBitmap(reader.read());
        if (!bitmap)
            message = Format("Could not retrieve the bitmap bits from \"%s\".  System Error %d.",
                             path, kInvalidData);
    }
    // A failed close only adds text; a bitmap already created is still returned.
    if (fd >= 0 && ::close(fd) != 0) message += "Could not close file handle.";
    // With a size of 0 the subtraction below would wrap, so nothing is written then.
    if (text && size) {
        const std::size_t n = std::min<std::size_t>(message.size(), size - 1);
        std::memcpy(text, message.data(), n);
        text[n] = '\0';
    }
    return bitmap;
}

} // namespace kxsup
