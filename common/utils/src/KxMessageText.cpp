#include "KxMessageText.h"

#include <cstdio>
#include <cstring>
#include <string>

using KxErrors::KxErrorT;

namespace {

constexpr uint16_t kBom = 0xFEFF;
constexpr uint16_t kSwappedBom = 0xFFFE;

// Appends a number and its ";" at `pos` when digits, separator and the zero
// fit; 124 otherwise.
KxErrorT AppendNumberItem(char* out, unsigned size, unsigned& pos, long value) {
    char digits[24];
    const int n = std::snprintf(digits, sizeof digits, "%ld", value);
    if (pos + static_cast<unsigned>(n) + 1 >= size) return KxErrors::e_BufferTooSmall;
    std::memcpy(out + pos, digits, static_cast<std::size_t>(n));
    out[pos + n] = ';';
    out[pos + n + 1] = 0;
    pos += static_cast<unsigned>(n) + 1;
    return KxErrors::e_NoError;
}

// Appends a string, with its ";" unless it is the last item; 2113 when it
// does not fit with the zero.
KxErrorT AppendStringItem(char* out, unsigned size, unsigned& pos, const char* s, bool separator) {
    const std::size_t n = s ? std::strlen(s) : 0;
    const std::size_t need = pos + n + (separator ? 1 : 0);
    if (need >= size) return KxErrors::e_BufferHasOverflowed;
    if (n) std::memcpy(out + pos, s, n);
    pos += static_cast<unsigned>(n);
    if (separator) out[pos++] = ';';
    out[pos] = 0;
    return KxErrors::e_NoError;
}

// A decimal field as "%d" reads it: blanks, an optional sign and digits; the
// value keeps its low 32 bits. Anything else gives 0.
int32_t ParseNumber(const char* p, const char* end) {
    while (p < end &&
           (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f'))
        ++p;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    uint32_t v = 0;
    while (p < end && *p >= '0' && *p <= '9')
        v = v * 10u + static_cast<uint32_t>(*p++ - '0');
    return static_cast<int32_t>(negative ? 0u - v : v);
}

KxErrorT CopyField(const char* begin, const char* end, char* out, uint16_t capacity) {
    const std::size_t n = static_cast<std::size_t>(end - begin);
    // Mend: a null string buffer gives 124 instead of being written through.
    if (!out || n >= capacity) return KxErrors::e_BufferTooSmall;
    std::memcpy(out, begin, n);
    out[n] = 0;
    return KxErrors::e_NoError;
}

KxErrorT ParseEightBit(const char* text, std::size_t length, int* msgClass, int* msgCode,
                       uint16_t* senderId, int* parameter, char* string1, uint16_t string1Size,
                       char* string2, uint16_t string2Size) {
    const char* end = text + length;
    // Start of each field: the four numbers, then the two strings.
    const char* field[6] = {text, end, end, end, end, end};
    const char* stop[6] = {end, end, end, end, end, end};
    int found = 0;
    for (const char* p = text; p < end && found < 5; ++p) {
        if (*p == ';') {
            stop[found] = p;
            field[++found] = p + 1;
        }
    }
    *msgClass = ParseNumber(field[0], stop[0]);
    *msgCode = ParseNumber(field[1], stop[1]);
    *senderId = static_cast<uint16_t>(ParseNumber(field[2], stop[2]));
    *parameter = ParseNumber(field[3], stop[3]);
    if (KxErrorT r = CopyField(field[4], stop[4], string1, string1Size)) return r;
    return CopyField(field[5], end, string2, string2Size);
}

} // namespace

KxErrorT KxCreateMessage(int msgClass, int msgCode, uint16_t senderId, int parameter,
                         const char* string1, const char* string2, char* output,
                         uint16_t outputSize) {
    if (!output || outputSize == 0) return KxErrors::e_BufferTooSmall;
    output[0] = 0;
    unsigned pos = 0;
    for (long v : {static_cast<long>(msgClass), static_cast<long>(msgCode),
                   static_cast<long>(senderId), static_cast<long>(parameter)}) {
        if (KxErrorT r = AppendNumberItem(output, outputSize, pos, v)) return r;
    }
    const KxErrorT first = AppendStringItem(output, outputSize, pos, string1, true);
    // The second string is tried even when the first did not fit.
    const KxErrorT second = AppendStringItem(output, outputSize, pos, string2, false);
    return first ? first : second;
}

KxErrorT KxCreateMessageFromPacket(const KxErrors::KxMessagePacketT* packet, char* output,
                                   uint16_t outputSize) {
    // Mend: a null packet gives 124 instead of being read through.
    if (!packet) return KxErrors::e_BufferTooSmall;
    return KxCreateMessage(packet->nClass, packet->nCode, packet->nSenderID, packet->nParameter,
                           packet->pString1, packet->pString2, output, outputSize);
}

KxErrorT KxExtractMessageN(const char* text, std::size_t length, int* msgClass, int* msgCode,
                           uint16_t* senderId, int* parameter, char* string1, uint16_t string1Size,
                           char* string2, uint16_t string2Size) {
    // Mend: a null number receiver is parsed into a local instead of being
    // written through.
    int cls = 0, code = 0, param = 0;
    uint16_t sender = 0;
    int* pc = msgClass ? msgClass : &cls;
    int* pd = msgCode ? msgCode : &code;
    uint16_t* ps = senderId ? senderId : &sender;
    int* pp = parameter ? parameter : &param;
    if (!text) length = 0;

    if (length >= 2) {
        const uint16_t mark = static_cast<uint16_t>(static_cast<unsigned char>(text[0]) |
                                                    (static_cast<unsigned char>(text[1]) << 8));
        if (mark == kSwappedBom) return KxErrors::KxErrorT(2116);
        if (mark == kBom) {
            // Wide text: convert at most the first string's capacity in
            // characters, stopping at a wide zero; 7-bit characters only.
            std::string narrow;
            for (std::size_t i = 2; i + 1 < length && narrow.size() < string1Size; i += 2) {
                const uint16_t c =
                    static_cast<uint16_t>(static_cast<unsigned char>(text[i]) |
                                          (static_cast<unsigned char>(text[i + 1]) << 8));
                if (c == 0) break;
                if (c >= 128) return KxErrors::e_ErrorNameNotAscii;
                narrow += static_cast<char>(c);
            }
            return ParseEightBit(narrow.data(), narrow.size(), pc, pd, ps, pp, string1, string1Size,
                                 string2, string2Size);
        }
    }
    return ParseEightBit(text ? text : "", length, pc, pd, ps, pp, string1, string1Size, string2,
                         string2Size);
}

KxErrorT KxExtractMessage(const char* text, int* msgClass, int* msgCode, uint16_t* senderId,
                          int* parameter, char* string1, uint16_t string1Size, char* string2,
                          uint16_t string2Size) {
    std::size_t length = 0;
    if (text) {
        const auto* b = reinterpret_cast<const unsigned char*>(text);
        if (b[0] == 0xFF && b[1] == 0xFE) {
            // A wide text ends at a wide zero; its length is counted in whole
            // characters so that the parser never reads past that zero.
            length = 2;
            while (b[length] != 0 || b[length + 1] != 0)
                length += 2;
        } else if (b[0] == 0xFE && b[1] == 0xFF) {
            length = 2;
        } else {
            length = std::strlen(text);
        }
    }
    return KxExtractMessageN(text, length, msgClass, msgCode, senderId, parameter, string1,
                             string1Size, string2, string2Size);
}

namespace {

// Stores the four numbers of a parse into the packet.
KxErrorT IntoPacket(KxErrors::KxMessagePacketT* packet, int cls, int code, uint16_t sender,
                    int param, KxErrorT r) {
    packet->nClass = cls;
    packet->nCode = code;
    packet->nSenderID = sender;
    packet->nParameter = param;
    return r;
}

} // namespace

KxErrorT KxExtractMessagePacket(const char* text, KxErrors::KxMessagePacketT* packet) {
    // Mend: a null packet gives 124 instead of being written through.
    if (!packet) return KxErrors::e_BufferTooSmall;
    int cls = 0, code = 0, param = 0;
    uint16_t sender = 0;
    const KxErrorT r =
        KxExtractMessage(text, &cls, &code, &sender, &param, packet->pString1, packet->nString1Size,
                         packet->pString2, packet->nString2Size);
    return IntoPacket(packet, cls, code, sender, param, r);
}

KxErrorT KxExtractMessagePacketN(const char* text, std::size_t length,
                                 KxErrors::KxMessagePacketT* packet) {
    // Mend: a null packet gives 124 instead of being written through.
    if (!packet) return KxErrors::e_BufferTooSmall;
    int cls = 0, code = 0, param = 0;
    uint16_t sender = 0;
    const KxErrorT r =
        KxExtractMessageN(text, length, &cls, &code, &sender, &param, packet->pString1,
                          packet->nString1Size, packet->pString2, packet->nString2Size);
    return IntoPacket(packet, cls, code, sender, param, r);
}
