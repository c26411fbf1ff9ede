#include "platesetter/stored_pages.h"

#include <cstdio>
#include <string>

#include "platesetter/pages.h"

namespace psim {

StoredPages::StoredPages() {
    for (uint8_t id :
         {kPageBallScrewCommand, kPageBallScrewStatus, kPageBallScrewPosition,
          kPageBallScrewParameters, kPageSpinnerCommandAndStatus, kPageLaserCommandAndStatus,
          kPageLaserSetUp, kPageLineStartSetUp, kPageArmVideo})
        pages_[id] = std::vector<uint8_t>(4, 0);
    pages_[kPageCypressInstruction] = std::vector<uint8_t>(64, 0);
    // Idle machine: spinner stopped; laser shut down; interpreter not started.
    pages_[kPageSpinnerCommandAndStatus][0] = 0x80;
}

void StoredPages::register_pages(PageRegistry& registry) {
    for (auto& [id, bytes] : pages_) {
        PageHandler h;
        h.size = static_cast<uint16_t>(bytes.size());
        std::vector<uint8_t>* page = &bytes;
        h.read = [page](uint8_t* out) { std::copy(page->begin(), page->end(), out); };
        h.write = [page](const uint8_t* in) {
            std::copy(in, in + page->size(), page->begin());
            return true;
        };
        registry.add(id, std::move(h));
    }
    PageHandler format;
    format.read = [this](uint8_t* out) {
        out[0] = selected_register_;
        uint32_t v =
            selected_register_ < video_registers_.size() ? video_registers_[selected_register_] : 0;
        out[1] = static_cast<uint8_t>(v >> 16);
        put_be16(out + 2, static_cast<uint16_t>(v));
    };
    format.write = [this](const uint8_t* in) {
        selected_register_ = in[0] & 0x0F;
        if (!(in[0] & 0x80) && selected_register_ < video_registers_.size())
            video_registers_[selected_register_] =
                static_cast<uint32_t>(in[1]) << 16 | get_be16(in + 2);
        return true;
    };
    registry.add(kPageVideoPageFormat, std::move(format));
}

bool StoredPages::get(std::string_view name, std::string& value) const {
    if (name.substr(0, 15) == "video.register.") {
        unsigned id = 0;
        if (std::sscanf(std::string(name.substr(15)).c_str(), "%u", &id) != 1 ||
            id >= video_registers_.size())
            return false;
        value = std::to_string(video_registers_[id]);
        return true;
    }
    return false;
}

} // namespace psim
