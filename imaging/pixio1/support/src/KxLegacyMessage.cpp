// The concatenating message-text builder of the legacy libraries.
#include <cstdio>
#include <cstring>

#include "KxLegacy.h"

namespace kxlegacy {
namespace {

constexpr int32_t kBufferTooSmall = 124;

// Appends one item when it fits with room for a separator and the end.
bool Append(char* output, uint16_t size, const char* item) {
    const std::size_t have = std::strlen(output);
    const std::size_t add = std::strlen(item);
    if (have + add + 2 >= size) return false;
    std::memcpy(output + have, item, add + 1);
    return true;
}

bool AppendNumber(char* output, uint16_t size, long value) {
    char text[24];
    std::snprintf(text, sizeof text, "%ld", value);
    return Append(output, size, text);
}

// The separator behind an item that fitted always has room.
void Separator(char* output) {
    std::strcat(output, ";");
}

} // namespace

int32_t KxCreateMessage(int32_t msgClass, int32_t msgCode, uint16_t senderId, int32_t value,
                        const char* text1, const char* text2, char* output, uint16_t size) {
    // Mend: no output, or none with room for the terminator, is "Buffer too
    // small" rather than a write through a null or empty buffer.
    if (!output || size == 0) return kBufferTooSmall;
    output[0] = '\0';
    const long numbers[] = {msgClass, msgCode, senderId, value};
    for (long n : numbers) {
        if (!AppendNumber(output, size, n)) return kBufferTooSmall;
        Separator(output);
    }
    if (text1 && !Append(output, size, text1)) return kBufferTooSmall;
    Separator(output);
    if (text2 && !Append(output, size, text2)) return kBufferTooSmall;
    return 0;
}

int32_t KxCreateMessageFromPacket(const KxErrors::KxMessagePacketT* packet, char* output,
                                  uint16_t size) {
    // Mend: a missing packet is refused with the builder's code rather than
    // read through a null pointer.
    if (!packet) return kBufferTooSmall;
    return KxCreateMessage(packet->nClass, packet->nCode, packet->nSenderID, packet->nParameter,
                           packet->pString1, packet->pString2, output, size);
}

} // namespace kxlegacy
