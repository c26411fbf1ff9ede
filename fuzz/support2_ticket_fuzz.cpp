// Job ticket decoding of arbitrary bytes: the text is handed over without a
// terminator, so any read past the length given is caught; every entry read
// must then be found again by its tag.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "KxJobTicket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    std::memcpy(text.get(), data, size);
    kxsup::JobTicketEntry* ticket = nullptr;
    const int32_t result = kxsup::DecodeBuffer(&ticket, text.get(), static_cast<uint32_t>(size));
    if (result != 0 && result != 2015) __builtin_trap();
    for (kxsup::JobTicketEntry* e = ticket; e; e = e->next) {
        if (!*e->tag || std::strpbrk(e->tag, " \r\n") || !*e->value ||
            std::strpbrk(e->value, "\r\n"))
            __builtin_trap();
        if (!kxsup::JT_GetStringEntry(&ticket, e->tag)) __builtin_trap();
    }
    kxsup::JT_GetIntegerEntry(&ticket, "VERSION");
    kxsup::JT_SetStringEntry(&ticket, "JOBPATH", "/jobs/fuzz");
    kxsup::JT_RemoveEntry(&ticket, "DISPLAYNAME");
    kxsup::JT_FreeTicket(&ticket);
    return 0;
}
