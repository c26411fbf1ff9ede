#pragma once
// Job tickets: small text files (".tkt") describing one plate job by named
// entries, one a line: the tag, one blank, the value, CR LF. Tags are compared
// exactly; the first entry of a tag counts. A valid ticket holds "VERSION"
// with a non-zero decimal value. Tags the system reads: "VERSION", "JOBPATH",
// "DISPLAYNAME", "LAYOUTNAME", "LRGPATH", "ICFFILEPATH".
//
// In memory a ticket is a singly linked list of entries owned by the
// functions below. The caller keeps a pointer to the first entry (null for
// an empty ticket) and hands its address, the JT pointer, to every call.
//
// Results are codes of the system table (KxErrors.h): 2100 null JT pointer,
// 2015 not a ticket (or an entry a ticket cannot hold), 2113 an entry too long for a ticket line,
// 1001, 1015, 2001 and 2056 from the file reader, and operating-system errors with bit 0x20000000.
#include <cstdint>

#include "KxErrors.h"

namespace kxsup {

struct JobTicketEntry {
    JobTicketEntry* next;
    char* tag;
    char* value;
};

// A tag and its value share one line of at most this many characters.
constexpr uint32_t kJobTicketLineRoom = 256;

// 1 when the file name's extension is ".tkt" (case ignored).
int32_t JT_IsTicketFile(const char* path);
// 1 when the file is a ticket whose "VERSION" is `version`.
int32_t JT_IsTicketVersion(const char* path, int32_t version);

// Reads the file into the (empty) ticket; on 2015 the ticket stays empty.
KxErrors::KxErrorT ReadJobTicket(JobTicketEntry** jt, const char* path);
// Writes every entry in order. Entries are checked before anything is
// written: a tag and value together longer than kJobTicketLineRoom characters
// give 2113, an entry without a tag or a value 2015. Tags and values are
// written as they are. The file is replaced as a whole, so a failure leaves
// an existing file as it was.
KxErrors::KxErrorT WriteJobTicket(JobTicketEntry** jt, const char* path);
// Cuts the text (in place, `length` characters or up to its first zero) into
// entries added to the ticket. 0, or 2015 when the ticket then holds no
// non-zero "VERSION".
KxErrors::KxErrorT DecodeBuffer(JobTicketEntry** jt, char* text, uint32_t length);

// The first entry's value as a signed decimal; 0 when absent; 2100 for a null
// JT pointer.
int32_t JT_GetIntegerEntry(JobTicketEntry** jt, const char* tag);
// The first entry's value (owned by the ticket); null when absent.
char* JT_GetStringEntry(JobTicketEntry** jt, const char* tag);
// Replaces the first entry's value or appends an entry. Returns the value, 0
// when out of memory, 2100 for a null JT pointer.
int32_t JT_SetIntegerEntry(JobTicketEntry** jt, const char* tag, int32_t value);
// Returns `text` when an entry was replaced, the new entry's own copy when
// one was appended, null on failure.
const char* JT_SetStringEntry(JobTicketEntry** jt, const char* tag, const char* text);
// Removes the first entry of the tag, if any; 0, or 2100.
int32_t JT_RemoveEntry(JobTicketEntry** jt, const char* tag);
// Frees every entry; the ticket ends empty.
void JT_FreeTicket(JobTicketEntry** jt);
// Prints every entry through the debug print (level 3, output type 1).
void JT_DumpTicket(JobTicketEntry** jt);

// The list itself.
JobTicketEntry* AddEntry(JobTicketEntry** jt, const char* tag, const char* value);
void RemoveEntry(JobTicketEntry** jt, JobTicketEntry* entry);
JobTicketEntry* FindTail(JobTicketEntry** jt);
int32_t SetEntryValue(JobTicketEntry* entry, const char* text);

// Reads a whole file into a new buffer followed by two zero bytes. 0, or a
// code with the record (may be null) filled.
KxErrors::KxErrorT ReadFileIntoBuffer(const char* path, char** buffer, uint32_t* size,
                                      KxErrors::KxERROR_ST* record);
void FreeFileBuffer(char* buffer);

} // namespace kxsup
