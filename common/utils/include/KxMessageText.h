#pragma once
// The message text that every process of the system exchanges over the
// message queue and the console's pipe: four integers and two strings joined
// by ";" with nothing else around them:
//
//     class;code;sender;parameter;first string;second string
//
// The first string ends at the fifth ";", so it cannot hold one; the second
// string runs to the end of the text and may hold any number of them.
// These are plain functions over caller-owned buffers: programs that do not
// use the class library build and parse byte-identical texts with them.
#include <cstdint>

#include "KxErrors.h"

namespace KxErrors {

// One message in memory. The packet never owns its string buffers; the
// capacities are read only when a text is parsed into the packet.
struct KxMessagePacketT {
    int32_t nClass;
    int32_t nCode;
    uint16_t nSenderID;
    int32_t nParameter;
    char* pString1;
    uint16_t nString1Size;
    char* pString2;
    uint16_t nString2Size;
};

} // namespace KxErrors

// Size of the buffer that callers use for a whole text (a queue slot's text).
constexpr unsigned KX_MESSAGE_TEXT_SIZE = 256;

// Builds the text into `output` (at most outputSize - 1 characters and a
// zero). A null string is written as an empty field. 124 when there is no
// output or a number does not fit, 2113 when a string does not fit; the
// output then holds the items written before and is no valid message.
KxErrors::KxErrorT KxCreateMessage(int msgClass, int msgCode, uint16_t senderId, int parameter,
                                   const char* string1, const char* string2, char* output,
                                   uint16_t outputSize);
KxErrors::KxErrorT KxCreateMessageFromPacket(const KxErrors::KxMessagePacketT* packet, char* output,
                                             uint16_t outputSize);

// Parses a text (8-bit, or 16-bit wide text behind the mark 0xFEFF). The
// four numbers are always stored; a field that is not a number gives 0 and
// missing strings are empty. 124 when a string does not fit its buffer
// (its length must be below the capacity), 2116 for a byte-swapped mark,
// 2035 for a wide character above 127.
// A text that starts with the wide mark is read up to a pair of zeros on an
// even offset: an 8-bit text that merely starts with those bytes may be
// read past its own zero. Receivers therefore parse with the length they
// received (KxExtractMessageN); a text from the message queue is the
// buffer's characters up to its first zero, strnlen(buffer, size).
KxErrors::KxErrorT KxExtractMessage(const char* text, int* msgClass, int* msgCode,
                                    uint16_t* senderId, int* parameter, char* string1,
                                    uint16_t string1Size, char* string2, uint16_t string2Size);
KxErrors::KxErrorT KxExtractMessagePacket(const char* text, KxErrors::KxMessagePacketT* packet);

// The parser over a text of known length in bytes (no terminator needed,
// nothing at or past `length` is read): what every receiver calls.
KxErrors::KxErrorT KxExtractMessageN(const char* text, std::size_t length, int* msgClass,
                                     int* msgCode, uint16_t* senderId, int* parameter,
                                     char* string1, uint16_t string1Size, char* string2,
                                     uint16_t string2Size);
KxErrors::KxErrorT KxExtractMessagePacketN(const char* text, std::size_t length,
                                           KxErrors::KxMessagePacketT* packet);
