#pragma once
// Group 4 (T.6) encoder behind compression 4.
//
// Each source row is turned into the positions of its changing elements and
// coded against the previous row (pass, vertical and horizontal modes). The
// codes of one row are gathered in a pending buffer that is handed out as the
// caller offers room; after the last row comes the end-of-block (two EOL
// codes) and the last byte, padded with 0 bits. The working memory comes from
// the library's own heap.
#include <memory>

#include "codec.h"

namespace sq2 {

class G4Encoder final : public Coder {
public:
    int32_t step(const Setup& setup, bool first, Io& io) override;
    void release(const Setup& setup) override;

private:
    struct Context;
    Context* context_ = nullptr;
};

} // namespace sq2
