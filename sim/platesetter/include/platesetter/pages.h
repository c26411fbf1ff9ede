#pragma once
// Parameter pages: fixed-size records the host reads and writes whole with
// vendor request 0xB0. Each device registers the pages it serves; the USB
// chip looks them up here. Multi-byte numbers inside pages are big-endian.
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace psim {

struct PageHandler {
    uint16_t size = 4;
    // Served by the chip's firmware alone: answered whether or not the board
    // logic is ready.
    bool chip_local = false;
    std::function<void(uint8_t* out)> read;
    // Null for a page that cannot be written (the request stalls). Returns
    // false to stall.
    std::function<bool(const uint8_t* in)> write;
};

class PageRegistry {
public:
    // A second registration of the same id replaces the first, so that a
    // later, fuller device can take over a placeholder page.
    void add(uint8_t id, PageHandler handler) { pages_[id] = std::move(handler); }
    const PageHandler* find(uint16_t id) const {
        auto it = pages_.find(id);
        return it == pages_.end() ? nullptr : &it->second;
    }
    std::vector<uint8_t> ids() const {
        std::vector<uint8_t> out;
        for (const auto& [id, h] : pages_)
            out.push_back(id);
        return out;
    }

private:
    std::map<uint16_t, PageHandler> pages_;
};

inline void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
    put_be16(p, static_cast<uint16_t>(v >> 16));
    put_be16(p + 2, static_cast<uint16_t>(v));
}
inline uint16_t get_be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t get_be32(const uint8_t* p) {
    return static_cast<uint32_t>(get_be16(p)) << 16 | get_be16(p + 2);
}

// Page ids the board serves.
enum PageId : uint8_t {
    kPageBallScrewCommand = 32,
    kPageBallScrewStatus = 33,
    kPageBallScrewPosition = 34,
    kPageBallScrewParameters = 35,
    kPageSpinnerCommandAndStatus = 36,
    kPageLaserCommandAndStatus = 37,
    kPageLaserSetUp = 38,
    kPageCarriageBoardStatus = 39,
    kPageLineStartSetUp = 56,
    kPageVideoCommandAndStatus = 57,
    kPageVideoPageFormat = 58,
    kPageUsbBoardCommandAndStatus = 59,
    kPageIoPorts = 128,
    kPageArmVideo = 129,
    kPageManageEndPoint = 130,
    kPageCypressStatus = 131,
    kPageCypressInstruction = 132,
};

} // namespace psim
