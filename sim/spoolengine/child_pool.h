#pragma once
// The stand-in engine's own reading of the machine-wide message pool that
// its children talk over: the mapping "Vandrel_Comms_Queue" of 54412 bytes
// (a 12-byte header: 16-bit count, 32-bit magic 0x27111996 at 4, 16-bit
// first and last list index at 8 and 10; then 200 slots of 272 bytes: text
// 256, 16-bit destination at 256, 32-bit in-use word at 260, 16-bit next,
// previous and own index at 264, 266, 268), the mutex "Vandrel_Comms_Mutex"
// and the manual-reset event "Vandrel_Comms_Event". Written from the pool's
// description on top of the platform layer only, so that a child that
// misreads the pool disagrees with it. All fields little-endian, read and
// written byte by byte.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/named.h"

namespace spoolengine {

class ChildPool {
public:
    static constexpr std::size_t kPoolBytes = 54412;

    // Joins (or makes) the pool under `id`; messages left for the id are
    // removed. False when a named object cannot be had or the pool carries
    // another magic.
    bool open(uint16_t id);
    void close();
    bool is_open() const { return mapping_ != nullptr; }
    uint16_t id() const { return id_; }

    // Queues `text` (cut to 255 characters) for `dest`; false when the pool
    // is full or its mutex is busy for 1000 ms.
    bool send(const std::string& text, uint16_t dest);
    // Takes the oldest message for this id; other messages stay.
    std::optional<std::string> take();

private:
    uint8_t* at(std::size_t offset) const;
    uint16_t u16(std::size_t offset) const;
    uint32_t u32(std::size_t offset) const;
    void put16(std::size_t offset, uint16_t v);
    void put32(std::size_t offset, uint32_t v);
    bool lock(uint32_t ms);
    void unlink(uint16_t slot);

    uint16_t id_ = 0;
    std::shared_ptr<plat::NamedMutex> mutex_;
    std::shared_ptr<plat::NamedEvent> event_;
    std::unique_ptr<plat::NamedMapping> mapping_;
};

} // namespace spoolengine
