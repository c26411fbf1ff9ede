/*
 * Keeps packed display buffers in an unnamed temporary file, so that a view drawn before can be
 * brought back without rendering. The file is a chain of records, each found by adding the length
 * of the one before: length at byte 0, dead flag at 4, header at 5, packed size at 53, packed
 * bytes from kRecordFixed. Store overwrites a matching record or marks it dead and appends, and
 * compacts once dead records fill half the file. Restore walks the same chain for a live record
 * with an equal key. Without a file both return false.
 */
#include "platescope/display_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platescope {

namespace {

constexpr uint8_t kEscape = 0xAA;

void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
    // The top byte is widened to unsigned first, because shifting a promoted int by 24 could reach
    // its sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

CacheHeader MakeHeader(const CacheKey& k, const CacheState& s) {
    CacheHeader h{};
    h.invert = k.invert ? 1 : 0;
    h.orientation = k.orientation;
    h.scrollX = k.scrollX;
    h.scrollY = k.scrollY;
    h.zoom = k.zoom;
    h.step = s.step;
    h.progress = s.progress;
    h.rowStep = s.rowStep;
    h.width = k.width;
    h.height = k.height;
    return h;
}

// Step, progress and row step stay out of the key, so a lookup finds a view however far its render
// had come.
CacheKey KeyOf(const CacheHeader& h) {
    return {h.invert != 0, h.orientation, h.scrollX, h.scrollY, h.zoom, h.width, h.height};
}

} // namespace

size_t DisplayBufferBytes(uint32_t width, uint32_t height) {
    // Rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes 16.
    return ((static_cast<size_t>(width) * 3 + 3) / 4) * 4 * height;
}

// Run-length packing with 0xAA as the escape. Five zero bytes become AA 04 00, two bytes of AA
// become AA 01, and a run of one to three other bytes is written as it is, since a code of three
// bytes would save nothing.
void PackBytes(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    out.clear();
    for (size_t i = 0; i < size;) {
        const uint8_t b = data[i];
        size_t n = 1;
        while (i + n < size && data[i + n] == b)
            ++n;
        i += n;
        // One count byte reaches 256 at most, so longer runs are split: 300 gives AA FF b, and the
        // 44 left give AA 2B b.
        for (; n >= 256; n -= 256)
            out.insert(out.end(), {kEscape, 0xFF, b});
        // A run that is an exact multiple of 256 is finished here; going on with n at 0 would
        // write a count of 255 for an escape byte.
        if (n == 0) continue;
        // From four on the count byte is at least 3, which is how the reader tells this form from
        // the two-byte escape form with counts 0 to 2.
        if (n >= 4) {
            out.insert(out.end(), {kEscape, static_cast<uint8_t>(n - 1), b});
        } else if (b == kEscape) {
            out.insert(out.end(), {kEscape, static_cast<uint8_t>(n - 1)});
        } else {
            out.insert(out.end(), n, b);
        }
    }
}

// Succeeds only when the packed bytes are well formed and fill exactly size bytes. On failure part
// of out may already be written, so callers that must keep their old contents unpack into a spare
// buffer.
bool UnpackBytes(const uint8_t* packed, size_t packedSize, uint8_t* out, size_t size) {
    size_t o = 0;
    for (size_t i = 0; i < packedSize;) {
        const uint8_t b = packed[i++];
        if (b != kEscape) {
            if (o >= size) return false;
            out[o++] = b;
            continue;
        }
        if (i >= packedSize) return false;
        const uint8_t n = packed[i++];
        size_t count;
        uint8_t value;
        if (n <= 2) {
            count = n + 1u;
            value = kEscape;
        } else {
            if (i >= packedSize) return false;
            count = n + 1u;
            value = packed[i++];
        }
        // o never exceeds size, so the subtraction cannot wrap, and comparing this way avoids an
        // overflow of o + count.
        if (count > size - o) return false;
        std::memset(out + o, value, count);
        o += count;
    }
    return o == size;
}

int DisplayCache::MakeFile(const std::string& folder) {
    std::string dir = folder;
    if (dir.empty()) {
        const char* t = std::getenv("TMPDIR");
        dir = (t && *t) ? t : "/tmp";
    }
    int fd = -1;
#ifdef O_TMPFILE
    fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    // File systems without nameless files: a unique name removed at once.
    std::string pattern = dir + "/platescope-cache-XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    // The open descriptor keeps the data alive; with the name gone the system frees the space when
    // it is closed, even after a crash.
    unlink(pattern.c_str());
    return fd;
}

DisplayCache::DisplayCache(const std::string& folder, uint64_t limit)
    : folder_(folder), limit_(limit), fd_(MakeFile(folder)) {}

DisplayCache::~DisplayCache() {
    if (fd_ >= 0) close(fd_);
}

// Loops because pread may deliver less than asked. The end of the file counts as failure, so true
// means that all n bytes arrived.
bool DisplayCache::ReadAt(uint64_t off, void* p, size_t n) const {
    auto* c = static_cast<uint8_t*>(p);
    while (n > 0) {
        const ssize_t r = pread(fd_, c, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return true;
}

bool DisplayCache::WriteAt(uint64_t off, const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    while (n > 0) {
        const ssize_t r = pwrite(fd_, c, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return true;
}

// A failed query looks like an empty file, which makes Records return nothing.
uint64_t DisplayCache::FileSize() const {
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

std::vector<DisplayCache::RecordInfo> DisplayCache::Records() const {
    std::vector<RecordInfo> out;
    if (fd_ < 0) return out;
    const uint64_t size = FileSize();
    uint64_t off = 0;
    while (off + kRecordFixed <= size) {
        uint8_t fixed[kRecordFixed];
        if (!ReadAt(off, fixed, sizeof fixed)) break;
        const uint32_t len = GetU32(fixed);
        // A zero or impossible length ends the records (an unfinished append).
        if (len < kRecordFixed || off + len > size) break;
        CacheHeader h;
        // The header starts at the odd offset 5, so it is copied out rather than read through a
        // cast pointer.
        std::memcpy(&h, fixed + 5, sizeof h);
        out.push_back({off, len, fixed[4] != 0, KeyOf(h)});
        off += len;
    }
    return out;
}

bool DisplayCache::Restore(const CacheKey& key, uint8_t* buffer, CacheState& state) {
    if (fd_ < 0) return false;
    const size_t bytes = DisplayBufferBytes(key.width, key.height);
    for (const RecordInfo& r : Records()) {
        if (r.dead || !(r.key == key)) continue;
        uint8_t fixed[kRecordFixed];
        if (!ReadAt(r.offset, fixed, sizeof fixed)) return false;
        const uint32_t packedLen = GetU32(fixed + 53);
        // Records has checked that the length is at least kRecordFixed, so the subtraction cannot
        // wrap. A packed size larger than the record's room marks it as damaged, and the search
        // goes on.
        if (packedLen > r.length - kRecordFixed) continue;
        std::vector<uint8_t> packed(packedLen);
        if (!ReadAt(r.offset + kRecordFixed, packed.data(), packedLen)) continue;
        // Unpacking into a spare buffer leaves the caller's picture and state untouched when the
        // record turns out to be bad.
        std::vector<uint8_t> tmp(bytes);
        if (!UnpackBytes(packed.data(), packed.size(), tmp.data(), bytes)) continue;
        std::memcpy(buffer, tmp.data(), bytes);
        CacheHeader h;
        std::memcpy(&h, fixed + 5, sizeof h);
        state = {h.step, h.progress, h.rowStep};
        return true;
    }
    return false;
}

bool DisplayCache::Store(const CacheKey& key, const CacheState& state, const uint8_t* buffer) {
    if (fd_ < 0) return false;
    std::vector<uint8_t> packed;
    PackBytes(buffer, DisplayBufferBytes(key.width, key.height), packed);
    const CacheHeader h = MakeHeader(key, state);
    for (const RecordInfo& r : Records()) {
        if (r.dead || !(r.key == key)) continue;
        // This asks whether the new bytes fit the room behind the fixed part. The record's own
        // length stays unchanged, so later records keep their offsets, and the packed size tells
        // how much of the room is in use.
        if (packed.size() + 4 <= r.length - (kRecordFixed - 4)) {
            uint8_t len[4];
            PutU32(len, static_cast<uint32_t>(packed.size()));
            if (WriteAt(r.offset + 5, &h, sizeof h) && WriteAt(r.offset + 53, len, 4) &&
                WriteAt(r.offset + kRecordFixed, packed.data(), packed.size()))
                return true;
        }
        // The dead flag takes a match that could not be overwritten out of later lookups; its
        // bytes stay in the chain until compaction.
        const uint8_t dead = 1;
        WriteAt(r.offset + 4, &dead, 1);
    }
    const uint64_t recordLen = kRecordFixed + packed.size();
    if (recordLen > UINT32_MAX) return false;
    uint64_t end = FileSize();
    // Mend: what an unfinished append left (a record whose length is still
    // 0) is cut off before appending. Appended behind it, every later record
    // would sit past the zero-length record, where the visit of the records
    // stops, and would never be found.
    const auto recs = Records();
    const uint64_t used = recs.empty() ? 0 : recs.back().offset + recs.back().length;
    if (used != end) {
        if (ftruncate(fd_, static_cast<off_t>(used)) != 0) return false;
        end = used;
    }
    // Once the existing records reach the limit the file is emptied as a whole and filled again
    // from the start.
    if (end + kRecordFixed - 4 > limit_) {
        if (ftruncate(fd_, 0) != 0) return false;
        end = 0;
    }
    std::vector<uint8_t> rec(recordLen);
    // The record goes out with length 0 and gets its real length only after all its bytes are
    // written. Records stops at a zero length, so a half-written record is never taken for a whole
    // one.
    PutU32(rec.data(), 0);
    rec[4] = 0;
    std::memcpy(rec.data() + 5, &h, sizeof h);
    PutU32(rec.data() + 53, static_cast<uint32_t>(packed.size()));
    std::memcpy(rec.data() + kRecordFixed, packed.data(), packed.size());
    if (!WriteAt(end, rec.data(), rec.size())) {
        if (ftruncate(fd_, static_cast<off_t>(end)) != 0) return false;
        return false;
    }
    uint8_t len[4];
    PutU32(len, static_cast<uint32_t>(recordLen));
    if (!WriteAt(end, len, 4)) return false;
    CompactIfNeeded();
    return true;
}

void DisplayCache::CompactIfNeeded() {
    const auto recs = Records();
    uint64_t deadBytes = 0;
    for (const RecordInfo& r : recs)
        if (r.dead) deadBytes += r.length;
    const uint64_t size = FileSize();
    // Rewriting pays only when dead records make up at least half: of 1000 bytes, 400 dead leave
    // the file alone and 500 dead trigger it.
    if (deadBytes == 0 || deadBytes * 2 < size) return;
    const int nfd = MakeFile(folder_);
    if (nfd < 0) return;
    uint64_t out = 0;
    std::vector<uint8_t> rec;
    bool ok = true;
    for (const RecordInfo& r : recs) {
        if (r.dead) continue;
        rec.resize(r.length);
        if (!ReadAt(r.offset, rec.data(), rec.size())) {
            ok = false;
            break;
        }
        const uint32_t packedLen = GetU32(rec.data() + 53);
        // Room left over by an overwrite with fewer bytes is dropped here, and the length is
        // rewritten to match. The minimum keeps a damaged packed size from reaching past the bytes
        // read.
        const uint32_t len = kRecordFixed + std::min<uint32_t>(packedLen, r.length - kRecordFixed);
        PutU32(rec.data(), len);
        const uint8_t* p = rec.data();
        size_t n = len;
        uint64_t o = out;
        while (n > 0) {
            const ssize_t w = pwrite(nfd, p, n, static_cast<off_t>(o));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            p += w;
            n -= static_cast<size_t>(w);
            o += static_cast<uint64_t>(w);
        }
        if (!ok) break;
        out += len;
    }
    // The old file was only read so far, so giving up leaves the cache as it was.
    if (!ok) {
        close(nfd);
        return;
    }
    close(fd_);
    fd_ = nfd;
}

} // namespace platescope
