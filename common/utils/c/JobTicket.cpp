// Job tickets: the whole-file reader, the decoder, the list of entries and
// the writer.
#include "KxJobTicket.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KxDBWIN.h"
#include "KxFileIO.h"
#include "KxMonitor.h"
#include "KxPathInternal.h"
#include "platform/atomic_file.h"
#include "platform/error.h"

namespace kxsup {
namespace {

constexpr const char* kCrLf = "\r\n";

using KxErrors::KxErrorT;

constexpr KxErrorT kNullObject = KxErrorT(2100);
constexpr KxErrorT kFormatError = KxErrorT(2015);
constexpr KxErrorT kOverflow = KxErrors::e_BufferHasOverflowed;

char* CopyText(const char* text) {
    const std::size_t len = std::strlen(text);
    char* copy = static_cast<char*>(std::calloc(len + 1, 1));
    if (copy) std::memcpy(copy, text, len);
    return copy;
}

JobTicketEntry* FindEntry(JobTicketEntry** jt, const char* tag) {
    if (!tag) return nullptr;
    for (JobTicketEntry* e = *jt; e; e = e->next)
        if (std::strcmp(e->tag, tag) == 0) return e;
    return nullptr;
}

void FreeEntry(JobTicketEntry* entry) {
    std::free(entry->value);
    std::free(entry->tag);
    std::free(entry);
}

bool IsTagEnd(char c) {
    return c == ' ' || c == '\r' || c == '\n';
}

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

KxErrorT OsError(uint32_t error) {
    return error ? KxErrors::KxOSErrorCode(error) : KxErrors::e_NoError;
}

} // namespace

int32_t JT_IsTicketFile(const char* path) {
    if (!path) return 0;
    const char* sep = detail::LastSep(path);
    const char* name = sep ? sep + 1 : path;
    const char* dot = std::strrchr(name, '.');
    return (dot && ::strcasecmp(dot, ".tkt") == 0) ? 1 : 0;
}

int32_t JT_IsTicketVersion(const char* path, int32_t version) {
    if (!JT_IsTicketFile(path)) return 0;
    JobTicketEntry* ticket = nullptr;
    int32_t result = 0;
    if (ReadJobTicket(&ticket, path) == 0)
        result = JT_GetIntegerEntry(&ticket, "VERSION") == version ? 1 : 0;
    JT_FreeTicket(&ticket);
    return result;
}

KxErrorT ReadFileIntoBuffer(const char* path, char** buffer, uint32_t* size,
                            KxErrors::KxERROR_ST* record) {
    if (!buffer || !size) return KxFillError(record, kNullObject, 0, __FILE__, __LINE__);
    *buffer = nullptr;
    char found[4096];
    const char* name = path ? KxResolveFileName(path, found, sizeof found) : "";
    // Not blocking: a pipe or device in place of a file must not hang the
    // reader (it is refused below as having no size).
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const long error = static_cast<long>(plat::set_last_error_from_errno());
        KxDBprintf(0, 1, "Failed to open file <%s>, Error %ld%s", path ? path : "(null)", error,
                   kCrLf);
        return KxFillError(record, KxErrorT(1001), error, __FILE__, __LINE__);
    }
    struct stat st {};
    // Mend: each error number below is the one its own call set, never one
    // left over from an earlier call.
    errno = 0;
    const bool statted = ::fstat(fd, &st) == 0;
    if (statted && S_ISDIR(st.st_mode)) {
        // A folder opens here, but not as a file to read: it is refused as
        // such an open is, access denied (5).
        ::close(fd);
        plat::set_last_error(5);
        KxDBprintf(0, 1, "Failed to open file <%s>, Error %ld%s", path ? path : "(null)", 5L,
                   kCrLf);
        return KxFillError(record, KxErrorT(1001), 5, __FILE__, __LINE__);
    }
    if (!statted || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > UINT32_MAX - 2u) {
        // A device, a pipe or a file beyond what one buffer may hold has no
        // size this reader can take.
        const long error = static_cast<long>(errno ? plat::from_errno(errno) : 0);
        ::close(fd);
        KxDBprintf(0, 1, "Failed to determine file size, Error %ld%s", error, kCrLf);
        return KxFillError(record, KxErrorT(1015), error, __FILE__, __LINE__);
    }
    const uint32_t length = static_cast<uint32_t>(st.st_size);
    char* data = static_cast<char*>(std::calloc(static_cast<std::size_t>(length) + 2, 1));
    if (!data) {
        ::close(fd);
        KxDBprintf(0, 1, "Failed to allocate memory to read filem Error %ld%s", 0L, kCrLf);
        return KxFillError(record, KxErrors::e_MemoryAllocationFailed, 0, __FILE__, __LINE__);
    }
    uint32_t done = 0;
    errno = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint32_t>(n);
    }
    if (done < length) {
        const long error = static_cast<long>(errno ? plat::set_last_error_from_errno() : 0);
        std::free(data);
        ::close(fd);
        KxDBprintf(0, 1, "Failed to read file, Error %ld%s", error, kCrLf);
        return KxFillError(record, KxErrorT(2056), error, __FILE__, __LINE__);
    }
    ::close(fd);
    *buffer = data;
    *size = length;
    return KxErrors::e_NoError;
}

void FreeFileBuffer(char* buffer) {
    std::free(buffer);
}

KxErrorT DecodeBuffer(JobTicketEntry** jt, char* text, uint32_t length) {
    if (!jt) {
        p("DecodeBuffer() NULL JT pointer supplied%s", kCrLf);
        return kFormatError;
    }
    if (text) {
        const std::size_t end = strnlen(text, length);
        std::size_t at = 0;
        for (;;) {
            // Tag: a run without blank, CR or LF; the character behind it is
            // overwritten and the value starts after it.
            while (at < end && IsTagEnd(text[at]))
                ++at;
            if (at >= end) break;
            const std::size_t tag = at;
            while (at < end && !IsTagEnd(text[at]))
                ++at;
            if (at >= end) break; // a tag with nothing behind it has no value
            text[at++] = '\0';
            // Value: behind any line ends, up to the next line end.
            while (at < end && IsLineEnd(text[at]))
                ++at;
            if (at >= end) break;
            const std::size_t value = at;
            while (at < end && !IsLineEnd(text[at]))
                ++at;
            const std::string valueText(text + value, at - value);
            if (at < end) text[at++] = '\0';
            if (!AddEntry(jt, text + tag, valueText.c_str()))
                p("DecodeBuffer() failed to add entry [ %s, %s ]%s", text + tag, valueText.c_str(),
                  kCrLf);
        }
    }
    return JT_GetIntegerEntry(jt, "VERSION") != 0 ? KxErrors::e_NoError : kFormatError;
}

KxErrorT ReadJobTicket(JobTicketEntry** jt, const char* path) {
    if (!jt) {
        p("%sReadJobTicket() NULL JT pointer supplied: %s", kCrLf, kCrLf);
        return kNullObject;
    }
    char* buffer = nullptr;
    uint32_t size = 0;
    KxErrors::KxERROR_ST record{};
    const KxErrorT read = ReadFileIntoBuffer(path, &buffer, &size, &record);
    if (read != 0) {
        p("Failed to Read Job Ticket File%s", kCrLf);
        return read;
    }
    *jt = nullptr;
    const KxErrorT result = DecodeBuffer(jt, buffer, size);
    if (result != 0) {
        p("Failed to Extract Job Ticket Information%s", kCrLf);
        JT_FreeTicket(jt);
    }
    FreeFileBuffer(buffer);
    return result;
}

KxErrorT WriteJobTicket(JobTicketEntry** jt, const char* path) {
    if (!jt) {
        p("%sWriteJobTicket() NULL JT pointer supplied: %s", kCrLf, kCrLf);
        return kNullObject;
    }
    // Every line is checked and built before the file is touched.
    std::vector<std::string> lines;
    for (const JobTicketEntry* e = *jt; e; e = e->next) {
        KxErrorT refused = KxErrors::e_NoError;
        // Mend: an entry without a tag or a value (one not made by the ticket
        // functions) is refused with 2015; its line would be built from a
        // null text. A line longer than its 256 characters is refused with
        // 2113 where it would overrun the line buffer.
        // Mend: a line break in a tag or a value, a blank in a tag, an empty
        // tag or an empty value is refused with 2015: written as it is, the
        // line would read back as other entries than the one that was set (a
        // line holding only a tag takes the next line as its value).
        if (!e->tag || !e->value || !*e->tag || !*e->value || std::strpbrk(e->tag, "\r\n ") ||
            std::strpbrk(e->value, "\r\n"))
            refused = kFormatError;
        else if (std::strlen(e->tag) + std::strlen(e->value) > kJobTicketLineRoom)
            refused = kOverflow;
        if (refused != 0) {
            p("Failed to write '%s' to job ticket file - %s%s", e->tag ? e->tag : "",
              KxErrToStr(refused), kCrLf);
            return refused;
        }
        lines.push_back(std::string(e->tag).append(" ").append(e->value).append(kCrLf));
    }
    // The ticket is written beside its name and then put in its place, so a
    // failed write leaves the old ticket whole.
    const std::string target = path ? path : "";
    std::string temporary = target + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        const KxErrorT code = OsError(plat::set_last_error_from_errno());
        p("Failed to create Job Ticket file - %s%s", KxErrToStr(code), kCrLf);
        return code;
    }
    struct stat old {};
    ::fchmod(fd, ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
    const JobTicketEntry* e = *jt;
    for (const std::string& line : lines) {
        if (KxwriteFile(fd, line.data(), static_cast<uint32_t>(line.size())) !=
            static_cast<int32_t>(line.size())) {
            const KxErrorT code = OsError(plat::last_error());
            p("Failed to write '%s' to job ticket file - %s%s", e->tag, KxErrToStr(code), kCrLf);
            ::close(fd);
            ::unlink(temporary.c_str());
            return code;
        }
        e = e->next;
    }
    ::close(fd);
    const uint32_t error = plat::commit_file(temporary, target);
    if (error != 0) {
        const KxErrorT code = OsError(error);
        p("Failed to create Job Ticket file - %s%s", KxErrToStr(code), kCrLf);
        ::unlink(temporary.c_str());
        return code;
    }
    return KxErrors::e_NoError;
}

int32_t JT_GetIntegerEntry(JobTicketEntry** jt, const char* tag) {
    if (!jt) {
        p("JT_GetIntegerEntry() NULL JT pointer supplied: %s", kCrLf);
        return 2100;
    }
    const JobTicketEntry* e = FindEntry(jt, tag);
    if (!e) return 0;
    const long value = std::strtol(e->value, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

char* JT_GetStringEntry(JobTicketEntry** jt, const char* tag) {
    if (!jt) {
        p("JT_GetStringEntry() NULL JT pointer supplied: %s", kCrLf);
        return nullptr;
    }
    JobTicketEntry* e = FindEntry(jt, tag);
    return e ? e->value : nullptr;
}

int32_t JT_SetIntegerEntry(JobTicketEntry** jt, const char* tag, int32_t value) {
    if (!jt) {
        p("JT_SetIntegerEntry() NULL JT pointer supplied: %s", kCrLf);
        return 2100;
    }
    const std::string text = std::to_string(value);
    if (JobTicketEntry* e = FindEntry(jt, tag)) return SetEntryValue(e, text.c_str()) ? value : 0;
    return AddEntry(jt, tag, text.c_str()) ? value : 0;
}

const char* JT_SetStringEntry(JobTicketEntry** jt, const char* tag, const char* text) {
    if (!jt) {
        p("JT_SetStringEntry() NULL JT pointer supplied: %s", kCrLf);
        return nullptr;
    }
    if (!text) return nullptr;
    if (JobTicketEntry* e = FindEntry(jt, tag)) return SetEntryValue(e, text) ? text : nullptr;
    JobTicketEntry* added = AddEntry(jt, tag, text);
    return added ? added->value : nullptr;
}

int32_t JT_RemoveEntry(JobTicketEntry** jt, const char* tag) {
    if (!jt) {
        p("JT_RemoveEntry() NULL JT pointer supplied: %s", kCrLf);
        return 2100;
    }
    if (JobTicketEntry* e = FindEntry(jt, tag)) RemoveEntry(jt, e);
    return 0;
}

void JT_FreeTicket(JobTicketEntry** jt) {
    if (!jt) return;
    while (JobTicketEntry* e = *jt) {
        *jt = e->next;
        FreeEntry(e);
    }
}

void JT_DumpTicket(JobTicketEntry** jt) {
    if (!jt) {
        p("JT_DumpTicket() NULL JT pointer supplied: %s", kCrLf);
        return;
    }
    for (const JobTicketEntry* e = *jt; e; e = e->next)
        KxDBprintf(3, 1, "%s -> '%s'%s", e->tag, e->value, kCrLf);
}

JobTicketEntry* AddEntry(JobTicketEntry** jt, const char* tag, const char* value) {
    if (!jt || !tag || !value) return nullptr;
    auto* entry = static_cast<JobTicketEntry*>(std::calloc(1, sizeof(JobTicketEntry)));
    if (!entry || !(entry->value = CopyText(value))) {
        std::free(entry);
        p("AddEntry() failed to allocate space for JT entry%s", kCrLf);
        return nullptr;
    }
    if (!(entry->tag = CopyText(tag))) {
        FreeEntry(entry);
        p("AddEntry() failed to allocate space for JT tag%s", kCrLf);
        return nullptr;
    }
    if (JobTicketEntry* tail = FindTail(jt))
        tail->next = entry;
    else
        *jt = entry;
    return entry;
}

void RemoveEntry(JobTicketEntry** jt, JobTicketEntry* entry) {
    if (!jt) {
        p("RemoveEntry() NULL JT pointer supplied%s", kCrLf);
        return;
    }
    for (JobTicketEntry** link = jt; *link; link = &(*link)->next) {
        if (*link == entry) {
            *link = entry->next;
            FreeEntry(entry);
            return;
        }
    }
}

JobTicketEntry* FindTail(JobTicketEntry** jt) {
    if (!jt) {
        p("FindTail() NULL JT pointer supplied%s", kCrLf);
        return nullptr;
    }
    JobTicketEntry* e = *jt;
    while (e && e->next)
        e = e->next;
    return e;
}

int32_t SetEntryValue(JobTicketEntry* entry, const char* text) {
    if (!entry || !text) return 0;
    char* copy = CopyText(text);
    if (!copy) return 0;
    std::free(entry->value);
    entry->value = copy;
    return 1;
}

} // namespace kxsup
