#pragma once
// The engine's source of video memory buffers: each buffer is preceded, in
// the same allocation, by the 50-byte header (magic, size, driver transfer
// record) that lets one bulk transfer carry record and data together.
#include "Buslink.h"

class BrakkaVideoMemoryBufferProviderC : public VideoMemoryBufferProviderC {
public:
    BrakkaVideoMemoryBufferProviderC(AllocateFnT allocate, ReleaseFnT release)
        : VideoMemoryBufferProviderC(allocate, release) {}
    // Allocates size + 50 bytes, writes magic and size, and hands out the
    // address of the data. 2001 when the allocation fails.
    KxErrors::KxErrorT AllocateBuffer(void*& buffer, unsigned size) override;
    // Checks magic and size and releases the whole allocation; 24326 for a
    // pointer that is not such a buffer.
    KxErrors::KxErrorT FreeBuffer(void*& buffer, unsigned size) override;
};
