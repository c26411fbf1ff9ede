#pragma once
// Small plain routines that the legacy image libraries (and the programs
// that compile in their line code) share: bit runs on packed pixel lines in
// both bit orders, byte reversal, processor count and affinity, and the
// concatenating form of the message-text builder, and the list operations
// whose results differ from the support library's.
//
// Bit orders: "most significant first" means bit offset 0 is the 0x80 bit
// of the first byte (TIFF fill order 1); "least significant first" means it
// is the 0x01 bit (fill order 2). Every bit-run routine changes exactly the
// bits of the run: the other bits of the destination's edge bytes keep their
// values, the bytes in between are written whole.
//
// Everything lives in namespace kxlegacy: the foundation library exports a
// message builder of the same name with other result codes, and an error
// text that shows the system's message for a system error number.
#include <cstdint>

#include "KxErrors.h"
#include "KxMessageText.h"
#include "kxlist.h"

namespace kxlegacy {

// Masks of the top (high) or bottom (low) n bits of a byte, n = 0..8; index
// 0 stands for a whole byte.
extern const uint8_t kHighBitMask[9];
extern const uint8_t kLowBitMask[9];
// Entry v is v with its eight bits in reverse order.
extern const uint8_t kBitReverse[256];

// Copies `count` bits. The source bit offset must be a multiple of 8,
// otherwise nothing is copied.
void CopyBits(uint8_t* dst, uint32_t dstBit, const uint8_t* src, uint32_t srcBit, uint32_t count);
void CopyBitsLsb(uint8_t* dst, uint32_t dstBit, const uint8_t* src, uint32_t srcBit,
                 uint32_t count);
// Least significant first, each source byte first replaced through `table`.
void CopyBitsTranslated(uint8_t* dst, uint32_t dstBit, const uint8_t* src, uint32_t srcBit,
                        uint32_t count, const uint8_t* table);
// Copies from the byte that holds the source bit offset (the offset within
// that byte is ignored); most significant first.
void CopyBitsByteSource(uint8_t* dst, uint32_t dstBit, const uint8_t* src, uint32_t srcBit,
                        uint32_t count);
// ORs the run into the destination; the source run may start at any bit.
void OrBits(uint8_t* dst, uint32_t dstBit, const uint8_t* src, uint32_t srcBit, uint32_t count);
// Copies the source bytes that cover the run, skipping zero bytes (zero is
// transparent). A count of 0 copies nothing.
void CopyNonZeroBytes(uint8_t* dst, uint32_t dstBit, const uint8_t* src, uint32_t srcBit,
                      uint32_t count);
// Sets the run to the fill byte's pattern.
void FillBits(uint8_t* dst, uint8_t fill, uint32_t bit, uint32_t count);
void FillBitsLsb(uint8_t* dst, uint8_t fill, uint32_t bit, uint32_t count);

// The destination receives the source's bytes in reverse order; the same
// buffer for both reverses in place.
void ReverseBytes(uint8_t* dst, const uint8_t* src, uint32_t length);
void ReverseBytesInPlace(uint8_t* buffer, uint32_t length);

// Number of processors; the mask of those present when asked for.
uint32_t GetProcessorCount(uint64_t* activeMask);
// Binds a thread (operating-system id, 0 = the calling thread) to one
// processor of the process's set. Non-zero on success.
int32_t SetThreadProcessor(uint32_t threadId, uint32_t cpuId);
// Binds the calling thread to the processor; the process's own affinity is
// left as it is. Always 0.
int32_t SetProcessProcessor(uint32_t cpuId);

// Builds "class;code;sender;value;text 1;text 2" by appending: before each
// number or text the routine checks that the current length + the item's
// length + 2 stays below size, else 124 with the output holding what was
// built so far. Null texts are left out; their separators are written.
int32_t KxCreateMessage(int32_t msgClass, int32_t msgCode, uint16_t senderId, int32_t value,
                        const char* text1, const char* text2, char* output, uint16_t size);
int32_t KxCreateMessageFromPacket(const KxErrors::KxMessagePacketT* packet, char* output,
                                  uint16_t size);

// The text of the code in the system's error table followed by ": " and
// the code; a code not in the table (also one that carries a system or
// run-time error number) gives "Unrecognised Error Code: " and the code.
// The text stays valid until the calling thread's next call.
const char* KxErrToStr(KxErrors::KxErrorT code);

// List operations with this generation's results: 0 success, 20 for a
// missing argument or a half-made ring (the support library's forms give
// 2100, 2120 and 2121). The others (sort, run deletion) are the support
// library's.
// Appends the sublist (with its chain) to the list, or makes it the list
// when the list is empty.
int32_t KxAddSubList(kxsup::Kx_LISTHDR** ppList, kxsup::Kx_LISTHDR* sublist);
// Links the tail to the head; a ring already gives 0.
int32_t KxListMakeCircular(kxsup::Kx_LISTHDR* element);
// Opens the ring before the element; a linear list gives 0.
int32_t KxListMakeNormal(kxsup::Kx_LISTHDR* element);
// Inserts the whole list that `list` belongs to, head to tail, after the
// element.
int32_t KxInsertIntoList(kxsup::Kx_LISTHDR* element, kxsup::Kx_LISTHDR* list);
// The new element takes the place (and the links) of the one the list
// pointer holds and becomes the list pointer.
int32_t KxListSubstitute(kxsup::Kx_LISTHDR** ppList, kxsup::Kx_LISTHDR* pNew);
// Deletes every element from the tail back with the callback; the list
// pointer becomes null. The last callback result.
int32_t KxDestroyList(kxsup::Kx_LISTHDR** ppList, kxsup::KxListFreeFn freeFn, uintptr_t user);
// Unlinks the element the list pointer holds; the list pointer moves to its
// next element (its previous when it has no next), null when it was alone.
// Then the callback's result for the element (0 without a callback); 20
// when the list pointer or the element it holds is missing.
int32_t KxDeleteFromList(kxsup::Kx_LISTHDR** ppList, kxsup::KxListFreeFn freeFn, uintptr_t user);

} // namespace kxlegacy
