/*
 * Holds page contents as plain bytes, zeroed at the start, and registers a handler pair for each
 * that copies the whole page out or in.
 */
#include "platesetter/stored_pages.h"

#include <string>

#include "platesetter/pages.h"

namespace psim {

StoredPages::StoredPages() {
    pages_[kPageBallScrewParameters] = std::vector<uint8_t>(4, 0);
}

void StoredPages::register_pages(PageRegistry& registry) {
    for (auto& [id, bytes] : pages_) {
        PageHandler h;
        h.size = static_cast<uint16_t>(bytes.size());
        // The handlers keep this pointer, so pages_ must outlive the registry's use of them.
        std::vector<uint8_t>* page = &bytes;
        h.read = [page](uint8_t* out) { std::copy(page->begin(), page->end(), out); };
        h.write = [page](const uint8_t* in) {
            std::copy(in, in + page->size(), page->begin());
            return true;
        };
        registry.add(id, std::move(h));
    }
}

bool StoredPages::get(std::string_view, std::string&) const {
    return false;
}

} // namespace psim
