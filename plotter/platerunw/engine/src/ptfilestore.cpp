// The engine's file store: file-store command pages, list requests and their
// reply records, host copies of engine files (archive, retrieve, logs).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fnmatch.h>
#include <vector>

#include "KxFileUtils.h"
#include "platform/atomic_file.h"
#include "ptengine.h"
#include "ptengine_private.h"
#include "ptscsi.h"
#include "pttexts.h"

namespace fs = std::filesystem;
using ptengine::logl;

namespace {

// Moves named files and calibration sets between the engine's file store and host folders. A
// request starts as a vendor page that names one or two engine files, and the outcome of a receive
// is read back from the file-store status byte. Listings come in rounds: RequestEngineData fetches
// a reply buffer, NextReplyRecord walks its records, and the round repeats until the engine
// reports the end of its data. Host copies first ask the engine for a copy to or from device 2,
// then move the bytes with the block length set to 1, which ByteBlocks puts back afterwards.
// Failures travel up as numeric codes, and where several steps fail the first code is kept.
std::atomic<uint32_t> g_piece{1u << 20};

// The same page number serves both ways: selected, it carries a command; sensed, it holds the
// status byte.
constexpr uint8_t kFileStorePage = 0x3E;
// The kinds below appear in decimal in the listing code: 0xFE is 254, 0xFC is 252 and 0xFB is 251.
constexpr uint8_t kKindSet = 0xFE;
constexpr uint8_t kKindArchive = 0xFC;
constexpr uint8_t kKindLog = 0xFB;
// This status turns error 2021 of a receive into a normal end of data. FileStoreErrorText words
// the same value as "End of File Reached".
constexpr uint8_t kStatusEndOfData = 48;

// One MODE SELECT of a vendor page: `fill` writes the page of a zeroed
// parameter block of `length` bytes. The select's result is returned; with
// `freeFails` a refused free of the block after a good select gives 20.
template <typename Fill> uint32_t select_page(uint32_t length, Fill fill, bool freeFails = false) {
    AlignedBuffer block;
    uint8_t* page = nullptr;
    if (const uint32_t rc = AllocParameterBlock(length, &block, &page)) return rc;
    fill(page);
    const uint32_t rc = ptModeSelect(block.data, length);
    // The free stands first in the condition so that it runs whatever the select returned; a
    // select error still wins over a refused free.
    if (!FreeBuffer(&block) && rc == 0 && freeFails) return 20;
    return rc;
}

// Writes only the five fixed bytes of a reference. The name in `ref` is not written: the caller
// copies it right behind them, so a reference at page + 6 has its name at page + 11.
void put_ref(uint8_t* at, const PtFileRef& ref) {
    at[0] = ref.device;
    at[1] = ref.sub_device;
    at[2] = 0;
    at[3] = ref.kind;
    at[4] = 0;
}

// A host file name that stays inside its folder.
bool safe_host_name(const char* name) {
    if (!name || !*name) return false;
    // These two names hold no separator, so the search below would let them through although they
    // name folders.
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strpbrk(name, "/\\") == nullptr;
}

// An empty or null folder adds no slash, so the result stays relative to the current folder
// instead of pointing at the root. "logs" and "a.txt" give "logs/a.txt", and "logs/" gives the
// same. `name` must not be null.
std::string join(const char* folder, const char* name) {
    std::string path = folder ? folder : "";
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
    return path + name;
}

// Remembers the engine's block length, sets it to 1 byte and puts it back.
class ByteBlocks {
public:
    // When setting the length to 1 fails, `set_` stays false and end() has nothing to put back.
    uint32_t begin() {
        if (const uint32_t rc = ptScsiGetBlockSize(&saved_)) return rc;
        if (const uint32_t rc = ptScsiSetBlockSize(1)) return rc;
        set_ = true;
        return 0;
    }
    // Call it explicitly where the result matters. The flag is cleared before the command, so the
    // destructor does not send it a second time, even after a failure here.
    uint32_t end() {
        if (!set_) return 0;
        set_ = false;
        return ptScsiSetBlockSize(saved_);
    }
    // Covers the early returns taken after begin(), where an earlier error is already on its way
    // to the caller and this result can be dropped.
    ~ByteBlocks() { (void)end(); }

private:
    uint32_t saved_ = 0;
    bool set_ = false;
};

} // namespace

namespace ptengine {

uint32_t engine_name(const char* name, char (&out)[64], const char* who) {
    std::memset(out, 0, sizeof out);
    if (!name) return 20;
    // The conversion's own error goes out unchanged; the length is judged only after it succeeded.
    if (const int rc = TchrToAscii(out, name, static_cast<int>(sizeof out)))
        return static_cast<uint32_t>(rc);
    // 63 characters and the terminator just fill `out`; a name of 64 is refused and `out` is
    // cleared, so no shortened name can select another engine file.
    if (std::strlen(name) >= sizeof out) {
        logl(0, "%s ERROR: name \"%.64s...\" is longer than 63 characters", who, name);
        std::memset(out, 0, sizeof out);
        return 20;
    }
    return 0;
}

} // namespace ptengine

// A zero piece is raised to 1, because a zero-byte read in RetrieveFromFile would look like the
// end of the file. Each transfer loads the value once at its start, so a change applies from the
// next file on.
void PtSetTransferPiece(uint32_t bytes) {
    g_piece.store(bytes ? bytes : 1);
}

uint32_t GetFileStoreStatus(uint8_t* status) {
    uint8_t data[255];
    uint32_t at = 0, length = 0;
    if (const uint32_t rc = ptengine::sense_page(kFileStorePage, data, sizeof data, &at, &length))
        return rc;
    // Mends a status the engine never sent: a page cut short before its
    // status byte is refused.
    if (length < 7) {
        logl(0, "GetFileStoreStatus ERROR: page of %u bytes is too short", length);
        return 20;
    }
    // `status` may be null when only the log line is wanted; on an error it is left unchanged.
    if (status) *status = data[at + 6];
    logl(1, "FileStoreStatus = 0x%02X", data[at + 6]);
    return 0;
}

// The result is one of three things: a literal, the caller's `buffer`, or a per-thread string that
// holds until this thread's next call that rewrites it. Callers must therefore use the returned
// pointer and not assume that `buffer` was filled.
const char* FileStoreErrorText(char* buffer, uint32_t size, const char* text1, const char* text2) {
    static thread_local std::string fixed;
    uint8_t status = 0;
    if (GetFileStoreStatus(&status) != 0) {
        fixed = PtText(39, "Failed to get filestore status", "ID_PLATERUN_FILESTORE_STATUS");
        return fixed.c_str();
    }
    const char* text = nullptr;
    switch (status) {
    case 0:
        text = "";
        break;
    case 17:
        text = "Operation Failed";
        break;
    case 18:
        text = "Operation Not Supported";
        break;
    case 21:
        text = "Disk Full";
        break;
    case 28:
        text = "Bad Node";
        break;
    case 29:
        text = "Bad Path Name";
        break;
    case 30:
    case 49:
    case 50:
        text = "Bad File Name";
        break;
    case 31:
        text = "File Exists";
        break;
    case 33:
        text = "Access Denied";
        break;
    case 48:
        text = "End of File Reached";
        break;
    default:
        break;
    }
    if (!text) {
        fixed = PtText(40, "Unknown Filestore Error", "ID_PLATERUN_FILESTORE_UNKNOWN");
        text = fixed.c_str();
    }
    // The buffer must hold the text, a colon and the terminator: "Disk Full" has 9 characters and
    // needs 11 bytes. With less room, or no buffer, the bare text is returned without names.
    if (!buffer || size < std::strlen(text) + 2) return text;
    std::string out = std::string(text) + ":";
    const std::string t1 = text1 ? text1 : "", t2 = text2 ? text2 : "";
    if (status == 29 || status == 30 || status == 31) {
        out += t1;
        // The second name is added whole or not at all, while the first may be cut by snprintf.
        // "File Exists:" with "a" makes 13 characters, so adding ",b" needs a buffer of 16 bytes.
        if (!t2.empty() && out.size() + 1 + t2.size() < size) out += "," + t2;
    } else if (status == 49) {
        out += t1;
    } else if (status == 50) {
        out += t2;
    }
    std::snprintf(buffer, size, "%s", out.c_str());
    return buffer;
}

// The caller picks the command by `code`; the set's name is the only operand. For "abc" the block
// has 31 bytes and page byte 1 holds 30. The name's terminator comes from the zeroed block, and
// since a name has at most 63 characters the length fits its single byte.
uint32_t SendCalNameCommand(const char* set, uint8_t code) {
    char name[64];
    if (const uint32_t rc = ptengine::engine_name(set, name, "SendCalNameCommand")) return rc;
    const uint32_t n = static_cast<uint32_t>(std::strlen(name));
    const uint32_t length = n + 28;
    return select_page(length, [&](uint8_t* page) {
        page[0] = kFileStorePage;
        page[1] = static_cast<uint8_t>(length - 1);
        page[2] = code;
        put_ref(page + 6, PtFileRef{1, 0, kKindSet, ""});
        std::memcpy(page + 11, name, n);
    });
}

uint32_t RenameCalibration(const char* old_name, const char* new_name) {
    char a[64], b[64];
    if (const uint32_t rc = ptengine::engine_name(old_name, a, "RenameCalibration")) return rc;
    if (const uint32_t rc = ptengine::engine_name(new_name, b, "RenameCalibration")) return rc;
    const uint32_t na = static_cast<uint32_t>(std::strlen(a));
    const uint32_t nb = static_cast<uint32_t>(std::strlen(b));
    const uint32_t length = na + nb + 31;
    return select_page(length, [&](uint8_t* page) {
        page[0] = kFileStorePage;
        page[1] = static_cast<uint8_t>(length - 1);
        page[2] = 12;
        put_ref(page + 6, PtFileRef{1, 0, kKindSet, ""});
        std::memcpy(page + 11, a, na);
        // The second name follows the first one's terminator and has a shorter prefix than put_ref
        // writes: kind, a zero, then the text. With the old name "abc" the prefix is at page + 15
        // and the new name at page + 17.
        uint8_t* second = page + 11 + na + 1;
        second[0] = kKindSet;
        second[1] = 0;
        std::memcpy(second + 2, b, nb);
    });
}

// Starts a copy between two references. Device 2 with an empty name stands for the host side in
// ArchiveToFile and RetrieveFromFile, which must then move the data themselves with receives or
// sends.
uint32_t FileStoreCopy(const PtFileRef& source, const PtFileRef& destination) {
    char a[64], b[64];
    if (const uint32_t rc = ptengine::engine_name(source.name, a, "FileStoreCopy")) return rc;
    if (const uint32_t rc = ptengine::engine_name(destination.name, b, "FileStoreCopy")) return rc;
    const uint32_t na = static_cast<uint32_t>(std::strlen(a));
    const uint32_t nb = static_cast<uint32_t>(std::strlen(b));
    const uint32_t length = na + nb + 34;
    return select_page(length, [&](uint8_t* page) {
        page[0] = kFileStorePage;
        page[1] = static_cast<uint8_t>(length - 1);
        page[2] = 14;
        put_ref(page + 6, source);
        std::memcpy(page + 11, a, na);
        // Unlike the rename page, the second operand has a full five-byte reference. With a source
        // named "abc" it starts at page + 15 and its name at page + 20.
        uint8_t* second = page + 11 + na + 1;
        put_ref(second, destination);
        std::memcpy(second + 5, b, nb);
    });
}

uint32_t CopyCalibration(const char* source, const char* destination) {
    return FileStoreCopy(PtFileRef{1, 0, kKindSet, source}, PtFileRef{1, 0, kKindSet, destination});
}

namespace {
// A command without a name: byte 6 is the device, as put_ref would write it, and the rest of the
// reference stays zero.
uint32_t in_engine(uint8_t code) {
    return select_page(25, [&](uint8_t* page) {
        page[0] = kFileStorePage;
        page[1] = 24;
        page[2] = code;
        page[6] = 1;
    });
}
} // namespace

uint32_t CalArchiveInEngine() {
    return in_engine(241);
}
uint32_t CalRetrieveInEngine() {
    return in_engine(242);
}

uint32_t DoLoadCalibration(const char* set) {
    // A skipped load counts as success. IsVandrel also answers true when the autoloader state
    // cannot be read, so in that case the load is still sent.
    if (!IsVandrel()) {
        logl(0,
             "DoLoadCalibration INFO: Ignoring request to load %s because Machine is NOT Vandrel",
             set ? set : "");
        return 0;
    }
    char name[64];
    if (const uint32_t rc = ptengine::engine_name(set, name, "DoLoadCalibration")) return rc;
    const uint32_t n = static_cast<uint32_t>(std::strlen(name));
    const uint32_t length = n + 28;
    return select_page(length, [&](uint8_t* page) {
        page[0] = 0x3C;
        page[1] = static_cast<uint8_t>(length - 1);
        // Bytes 6 and 9 are the device and kind positions of put_ref, here on a different page.
        page[6] = 1;
        page[9] = kKindSet;
        std::memcpy(page + 11, name, n);
    });
}

// Returns the text of the record at the cursor and steps past it, or null at the end. A record is
// five header bytes, with the kind in the fourth, then a text with its terminator. With 12 valid
// bytes and "abc" at offset 0 the cursor moves to 9, where too little is left for another record.
// The text points into the reply buffer, so it must be used before that buffer is freed.
const char* NextReplyRecord(PtReplyCursor* cursor, uint8_t* kind) {
    if (!cursor || !cursor->data) return nullptr;
    const uint32_t at = cursor->offset;
    // Testing for the end first keeps the unsigned subtraction from wrapping.
    if (at >= cursor->length || cursor->length - at <= 5) return nullptr;
    const uint8_t* text = cursor->data + at + 5;
    const uint32_t room = cursor->length - at - 5;
    const void* nul = std::memchr(text, 0, room);
    // An empty text ends the list; in the zero-filled rest of a reply this is what stops the walk.
    if (!nul || nul == text) return nullptr;
    const uint32_t size = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - text);
    // The text, its NUL and two further bytes lie inside the valid data.
    if (size + 3 > room) return nullptr;
    if (kind) *kind = cursor->data[at + 3];
    cursor->offset = at + 5 + size + 1;
    return reinterpret_cast<const char*>(text);
}

// Fetches one buffer of a listing. Code 255 sends no new request and only receives further data of
// the one already made. A return of 0 means the buffer came back full and more may follow; 2007
// means the data ended, with `valid` telling how much arrived. In both cases the caller must free
// the buffer; after other results of the receive it is already freed.
uint32_t RequestEngineData(const char* pattern, uint8_t code, uint8_t flag, uint8_t kind,
                           uint32_t size, AlignedBuffer* buffer, uint32_t* valid) {
    if (!buffer || !valid || size == 0) return 20;
    *valid = 0;
    if (code != 255) {
        char name[64];
        if (const uint32_t rc = ptengine::engine_name(pattern, name, "RequestEngineData"))
            return rc;
        const uint32_t n = static_cast<uint32_t>(std::strlen(name));
        const uint32_t length = n + 28;
        if (const uint32_t rc = select_page(
                length,
                [&](uint8_t* page) {
                    page[0] = kFileStorePage;
                    page[1] = static_cast<uint8_t>(length - 1);
                    page[2] = code;
                    put_ref(page + 6, PtFileRef{flag, 0, kind, ""});
                    std::memcpy(page + 11, name, n);
                },
                true))
            return rc;
    }
    uint32_t block = 0;
    if (const uint32_t rc = ptScsiGetBlockSize(&block)) return rc;
    // A reported block length of 0 would divide by zero when the block count is worked out below.
    if (block == 0) block = 1;
    if (!AllocateBuffer(block, block, size, buffer)) return 2001;
    std::memset(buffer->data, 0, buffer->size);
    // The count is taken from the size the buffer really has, which need not be the size asked
    // for.
    const uint32_t full = buffer->size;
    *valid = full;
    uint32_t rc = ptScsiReceive(buffer->data, 4, 0, full / block);
    if (rc == 2021) {
        uint8_t status = 0;
        if (GetFileStoreStatus(&status) == 0 && status == kStatusEndOfData) {
            // The residue counts the blocks not moved; never more than the buffer.
            const uint64_t missing = uint64_t(ptGetScsiResidue()) * block;
            *valid = missing >= full ? 0 : static_cast<uint32_t>(full - missing);
            return 2007;
        }
    }
    if (rc == 0 || rc == 2007) return rc;
    FreeBuffer(buffer);
    *valid = 0;
    return rc;
}

// Sends the listed names to the parent or, when `result` is given, stores them there instead. Each
// entry overwrites the one before, so `result` ends with the last name, or empty when nothing was
// listed.
uint32_t ListEngineFiles(const char* pattern, uint8_t code, uint8_t kind, char* result,
                         uint32_t result_size) {
    if (result && result_size) result[0] = '\0';
    // The first round makes the request; later rounds use 255 to go on receiving the same listing.
    for (uint8_t request = code;; request = 255) {
        AlignedBuffer buffer;
        uint32_t valid = 0;
        const uint32_t rc = RequestEngineData(pattern, request, 1, kind, 65536, &buffer, &valid);
        if (rc != 0 && rc != 2007) return rc;
        if (rc == 2007 && valid == 0) {
            FreeBuffer(&buffer);
            return 0;
        }
        PtReplyCursor cursor{buffer.data, valid, 0};
        uint8_t entry_kind = 0;
        while (const char* text = NextReplyRecord(&cursor, &entry_kind)) {
            char entry[1025];
            std::snprintf(entry, sizeof entry, "%s", text);
            if (result) {
                if (result_size) std::snprintf(result, result_size, "%s", entry);
                // With a result buffer no message is sent, even if its size is 0.
                continue;
            }
            int message = 85;
            if (entry_kind == 1 || entry_kind == 2)
                message = 86;
            else if (entry_kind == 250 || entry_kind == 252 || entry_kind == 253 ||
                     entry_kind == 254)
                message = 25;
            // Message 25 goes out as a message, the other two as status lines.
            if (message == 25)
                ptSendParentMessage(0, message, 0, entry, "");
            else
                ptSendParentStatus(0, message, 0, entry, "");
        }
        if (!FreeBuffer(&buffer)) return 20;
        if (rc == 2007) return 0;
    }
}

// A null `text` changes the effect: the names then go to the parent as in any listing.
uint32_t GetFilterFromCal(const char* set, char* text, uint32_t size) {
    const uint32_t rc = ListEngineFiles(set, 7, 250, text, size);
    if (rc == 0) logl(1, "GetFilterFromCal %s", text ? text : "");
    return rc;
}

uint32_t ArchiveToFile(const char* folder, const char* name, uint8_t kind) {
    // Mends unsafe input: the host file is named by the engine's reply, and a
    // name with a folder part or ".." would write outside the folder asked
    // for. Such a name is refused before anything is opened.
    if (!safe_host_name(name)) {
        logl(0, "ArchiveToFile ERROR: engine file name \"%s\" is not a plain file name",
             name ? name : "");
        return 20;
    }
    ByteBlocks blocks;
    if (const uint32_t rc = blocks.begin()) return rc;
    const std::string path = join(folder, name);
    logl(1, "archiving to: %s", path.c_str());
    // The copy goes to a temporary file beside the host file, which replaces
    // it only when every byte arrived.
    const std::string temp = join(folder, (std::string(".") + name + ".part").c_str());
    // The host file is opened before the engine is asked to copy, so a folder that cannot be
    // written to costs no engine command.
    FILE* file = std::fopen(temp.c_str(), "wb");
    if (!file) {
        logl(0, "Failed to open %s \r\nError %s\r\n", path.c_str(), std::strerror(errno));
        return 1001;
    }
    uint32_t result = FileStoreCopy(PtFileRef{1, 0, kind, name}, PtFileRef{2, 0xFF, 0, ""});
    const uint32_t piece = g_piece.load();
    std::vector<uint8_t> data;
    uint64_t written = 0;
    if (result == 0) {
        // The exception is caught here because leaving the function would skip closing the file
        // and removing the temporary one.
        try {
            data.resize(piece);
        } catch (...) {
            result = 2001;
        }
    }
    while (result == 0) {
        uint32_t count = piece;
        // Blocks are 1 byte long at this point, so `piece` and the residue below both count bytes.
        // With a piece of 1048576 and a residue of 1048000, the last write has 576 bytes.
        uint32_t rc = ptScsiReceive(data.data(), 0x90, 4, piece);
        if (rc == 2021) {
            uint8_t status = 0;
            if (GetFileStoreStatus(&status) == 0 && status == kStatusEndOfData) {
                const uint32_t missing = ptGetScsiResidue();
                count = missing >= piece ? 0 : piece - missing;
                // Marks the last piece; its bytes must still be written before the loop ends.
                rc = 2007;
            }
        }
        if (rc != 0 && rc != 2007) {
            result = rc;
            break;
        }
        if (count && std::fwrite(data.data(), 1, count, file) != count) {
            result = 20;
            break;
        }
        written += count;
        if (rc == 2007) break;
    }
    // Buffered bytes may reach the disk only at the close, so a failed close must stop the commit
    // below.
    if (std::fclose(file) != 0 && result == 0) result = 20;
    if (result == 0) {
        if (plat::commit_file(temp, path) != 0) {
            logl(0, "Failed to open %s \r\nError %s\r\n", path.c_str(), std::strerror(errno));
            result = 1001;
        }
    }
    if (result != 0) {
        // The error code form keeps a failed removal from throwing, and its outcome does not
        // replace the error already held.
        std::error_code ec;
        fs::remove(temp, ec);
    }
    // Restoring the block length comes after the commit: a failure here is returned, but the
    // finished host file stays.
    if (const uint32_t rc = blocks.end(); rc && result == 0) result = rc;
    logl(1, "ArchiveToFileTotalBytesWritten=%llu", static_cast<unsigned long long>(written));
    return result;
}

uint32_t RetrieveFromFile(const char* folder, const char* name) {
    char ascii[64];
    // The converted name is not used again, as FileStoreCopy converts it itself. The call is here
    // to refuse a bad name before the block length is changed or a file opened.
    if (const uint32_t rc = ptengine::engine_name(name, ascii, "RetrieveFromFile")) return rc;
    ByteBlocks blocks;
    if (const uint32_t rc = blocks.begin()) return rc;
    const std::string path = join(folder, name);
    logl(1, "retrieving from: %s", path.c_str());
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        logl(0, "Failed to open %s \r\nError %s\r\n", path.c_str(), std::strerror(errno));
        return 1001;
    }
    uint32_t result = FileStoreCopy(PtFileRef{2, 0xFF, 0, ""}, PtFileRef{1, 0, kKindArchive, name});
    const uint32_t piece = g_piece.load();
    std::vector<uint8_t> data;
    if (result == 0) {
        try {
            data.resize(piece);
        } catch (...) {
            result = 2001;
        }
    }
    while (result == 0) {
        const size_t n = std::fread(data.data(), 1, piece, file);
        if (n == 0) {
            // End of file after whole pieces (or an empty file): every byte went.
            if (std::ferror(file)) result = 20;
            break;
        }
        result = ptScsiSend(data.data(), 0x90, 4, static_cast<uint32_t>(n));
        // A short read marks the last piece. With a piece of 1048576 a file of 2500000 bytes goes
        // out as two full pieces and one of 402848. A file of exactly two pieces ends through the
        // empty read above.
        if (n < piece) break;
    }
    if (std::fclose(file) != 0 && result == 0) result = 20;
    if (const uint32_t rc = blocks.end(); rc && result == 0) result = rc;
    return result;
}

namespace {

// Archives each listed file into `folder`, stopping at the first failure. Files are requested with
// the `kind` passed in, not the kind found in the record.
uint32_t copy_listed(const char* pattern, const char* folder, uint8_t code, uint8_t kind,
                     const char* who) {
    std::error_code ec;
    if (!folder || !fs::is_directory(folder, ec)) {
        logl(0, "%s Path is not a directory", who);
        return 20;
    }
    for (uint8_t request = code;; request = 255) {
        AlignedBuffer buffer;
        uint32_t valid = 0;
        const uint32_t rc = RequestEngineData(pattern, request, 1, kind, 4096, &buffer, &valid);
        if (rc != 0 && rc != 2007) return rc;
        if (rc == 2007 && valid == 0) {
            FreeBuffer(&buffer);
            return 0;
        }
        uint32_t result = 0;
        PtReplyCursor cursor{buffer.data, valid, 0};
        uint8_t entry_kind = 0;
        while (const char* text = NextReplyRecord(&cursor, &entry_kind)) {
            // `text` still points into the reply buffer, which is why the buffer is freed only
            // after this inner loop. ArchiveToFile puts the block length back before it returns,
            // so the next listing request measures in the engine's usual blocks.
            result = ArchiveToFile(folder, text, kind);
            if (result) break;
        }
        if (!FreeBuffer(&buffer) && result == 0) result = 20;
        if (result || rc == 2007) return result;
    }
}

// Whether a host file search for the pattern finds the name. Mends a
// plainly wrong result of a bare file-name match: the host's search also
// lets a trailing ".*" match a name without a dot, so "*.*" finds every
// file and "name.*" finds "name" itself.
bool host_search_matches(const char* pattern, const std::string& name) {
    if (fnmatch(pattern, name.c_str(), FNM_CASEFOLD) == 0) return true;
    const size_t length = std::strlen(pattern);
    // The length test comes first because a one-character pattern would put the pointer before its
    // start.
    if (length < 2 || std::strcmp(pattern + length - 2, ".*") != 0) return false;
    if (name.find('.') != std::string::npos) return false;
    // For "cal*.*" the stem is "cal*", which finds "CAL1"; a name such as "CAL1.dat" was already
    // matched above.
    const std::string stem(pattern, length - 2);
    return fnmatch(stem.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

} // namespace

uint32_t GetLog(const char* pattern, const char* folder) {
    return copy_listed(pattern, folder, 8, kKindLog, "GetLog");
}

uint32_t DoCalArchive2(const char* pattern, const char* folder) {
    // Without a folder the engine makes the archive by itself, and `pattern` is not used.
    if (!folder || !*folder) return CalArchiveInEngine();
    return copy_listed(pattern, folder, 7, kKindArchive, "DoCalArchive2");
}

// Sends matching host files to the engine in name order. The names are collected before the first
// transfer, and the first failure ends the run with the earlier files already sent. No match gives
// 20; matches that are all folders give 0.
uint32_t DoCalRetrieve2(const char* pattern, const char* folder) {
    if (!folder || !*folder) return CalRetrieveInEngine();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        logl(0, "DoCalRetrieve2 Path is not a directory");
        return 20;
    }
    std::vector<std::string> found;
    // Mends a crash: the folder is walked with the non-throwing step, so a
    // folder that cannot be read to its end (removed or made unreadable
    // during the walk) ends the search with 20 instead of ending the process
    // on an uncaught exception.
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (host_search_matches(pattern ? pattern : "*", name)) found.push_back(name);
    }
    if (ec) {
        logl(0, "DoCalRetrieve2 ERROR: failed to read %s: %s", folder, ec.message().c_str());
        return 20;
    }
    if (found.empty()) return 20;
    // A directory walk has no set order; sorting makes the transfer order the same on each run.
    std::sort(found.begin(), found.end());
    for (const std::string& name : found) {
        // A failed check counts as "not a folder", so RetrieveFromFile gets to report why the file
        // cannot be opened.
        if (fs::is_directory(join(folder, name.c_str()), ec)) continue;
        if (const uint32_t rc = RetrieveFromFile(folder, name.c_str())) return rc;
    }
    return 0;
}
